// Diagnostics of the composition layer on standard error, filtered by level:
// quiet -8, panic 0, fatal 8, error 16, warning 24, info 32, verbose 40,
// timing 44, debug 48.
#pragma once

extern "C" {

enum {
    ZORV_LOG_QUIET = -8,
    ZORV_LOG_PANIC = 0,
    ZORV_LOG_FATAL = 8,
    ZORV_LOG_ERROR = 16,
    ZORV_LOG_WARNING = 24,
    ZORV_LOG_INFO = 32,
    ZORV_LOG_VERBOSE = 40,
    ZORV_LOG_TIMINGS = 44,
    ZORV_LOG_DEBUG = 48,
};

void zorv_log_set_level(int level);
int zorv_log_get_level(void);
void zorv_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

}
