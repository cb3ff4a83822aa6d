// Broken internal rules of the converter core: log the condition text with a
// stable source path and line at panic level, then abort. User input never
// reaches one of these.
#pragma once

#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

#define vx_assert_at(cond, where)                                                   \
    do {                                                                            \
        if (!(cond)) {                                                              \
            av_log(NULL, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", #cond,     \
                   where, __LINE__);                                                \
            abort();                                                                \
        }                                                                           \
    } while (0)
