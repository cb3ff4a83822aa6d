// Stand-ins for opening input files, which this build does not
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

int input_file_create(PerFileOptions *o, const char *filename, Scheduler *sch)
{
    return step_missing("Opening input files");
}

void input_file_release(InputFile **pif)
{
    av_freep(pif);
}
