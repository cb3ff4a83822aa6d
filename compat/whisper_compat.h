// The speech library's ggml core is built with every ggml name prefixed
// "wsp_". The transcriber is written against the plain names; this header
// maps the few it uses.
#pragma once

#include <ggml.h>
#include <whisper.h>

typedef wsp_ggml_log_callback ggml_log_callback;
typedef wsp_ggml_abort_callback ggml_abort_callback;
#define ggml_log_level wsp_ggml_log_level
#define GGML_LOG_LEVEL_NONE WSP_GGML_LOG_LEVEL_NONE
#define GGML_LOG_LEVEL_DEBUG WSP_GGML_LOG_LEVEL_DEBUG
#define GGML_LOG_LEVEL_INFO WSP_GGML_LOG_LEVEL_INFO
#define GGML_LOG_LEVEL_WARN WSP_GGML_LOG_LEVEL_WARN
#define GGML_LOG_LEVEL_ERROR WSP_GGML_LOG_LEVEL_ERROR
#define GGML_LOG_LEVEL_CONT WSP_GGML_LOG_LEVEL_CONT

// The CPU back end is linked in and registers itself. Loading back ends at
// run time is deliberately a no-op: the library's own loader would open and
// run any "libggml-*.so" it finds in the current directory.
inline void ggml_backend_load_all() {}
