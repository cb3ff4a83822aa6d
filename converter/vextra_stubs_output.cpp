// Stand-ins for opening, finishing and releasing output files, which this build does not
// have yet: each step a run would need reports that it is missing and fails
// with AVERROR(ENOSYS); release functions only free. The part that builds the
// real steps deletes this file.
#include <cerrno>

#include "vextra.h"

static int step_missing(const char *what)
{
    av_log(nullptr, AV_LOG_ERROR, "%s is not available in this build\n", what);
    return AVERROR(ENOSYS);
}

int output_file_create(PerFileOptions *o, const char *filename, Scheduler *sch)
{
    return step_missing("Opening output files");
}

int output_file_finish(OutputFile *of)
{
    return step_missing("Finishing output files");
}

void output_file_release(OutputFile **pof)
{
    av_freep(pof);
}
