// Stand-ins for loopback decoders and decoder release, which this build does not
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

int loopback_decoder_new(PerFileOptions *o, const char *arg, Scheduler *sch)
{
    return step_missing("Loopback decoding");
}

void decoder_release(Decoder **pdec)
{
    av_freep(pdec);
}
