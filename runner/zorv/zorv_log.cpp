#include "zorv_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace {
std::atomic<int> log_level{ZORV_LOG_INFO};
}

extern "C" {

void zorv_log_set_level(int level)
{
    log_level = level;
    // The media libraries' own chatter (encoder banners and statistics) only
    // shows from the verbose level on; their errors always do, unless quiet.
    av_log_set_level(level >= ZORV_LOG_VERBOSE ? level : level < ZORV_LOG_ERROR ? level : AV_LOG_ERROR);
}

int zorv_log_get_level(void)
{
    return log_level;
}

void zorv_log(int level, const char *format, ...)
{
    if (level > log_level || log_level == ZORV_LOG_QUIET)
        return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

}
