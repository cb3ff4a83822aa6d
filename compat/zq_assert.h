// Broken internal rules (a malformed table, an index out of range, a state
// the code never reaches with user input) log the condition at panic level
// with a stable source name and line, then abort. Every program and library
// uses this one form so the message reads the same everywhere.
#pragma once

#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

[[noreturn]] inline void zq_assert_fail(const char *cond, const char *source, int line)
{
    av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", cond, source, line);
    abort();
}

// The condition text is printed as written.
#define ZQ_ASSERT_AT(source, cond)                                  \
    do {                                                            \
        if (!(cond))                                                \
            zq_assert_fail(#cond, (source), __LINE__);              \
    } while (0)

// For callers whose message names the rule in other words than the code
// (a limit spelled as its value, say).
#define ZQ_ASSERT_TEXT_AT(source, cond, text)                       \
    do {                                                            \
        if (!(cond))                                                \
            zq_assert_fail((text), (source), __LINE__);             \
    } while (0)
