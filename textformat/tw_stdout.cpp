// Writer to standard output.
#include "avtextwriters.h"

#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

struct stdout_writer_priv {
    const AVClass *av_class;
};

static const AVClass stdoutwriter_class = {
    .class_name = "stdoutwriter",
    .item_name = av_default_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
};

static void stdout_w8(AVTextWriterContext *wctx, int b)
{
    putchar(b);
}

static void stdout_put_str(AVTextWriterContext *wctx, const char *str)
{
    fputs(str, stdout);
}

static void stdout_vprintf(AVTextWriterContext *wctx, const char *fmt, va_list vl)
{
    vprintf(fmt, vl);
}

const AVTextWriterDef avtextwriter_stdout = {
    .priv_class = &stdoutwriter_class,
    .priv_size = sizeof(stdout_writer_priv),
    .name = "stdoutwriter",
    .init = nullptr,
    .uninit = nullptr,
    .write_byte = stdout_w8,
    .write_string = stdout_put_str,
    .vprintf = stdout_vprintf,
};

int avtextwriter_create_stdio(AVTextWriterContext **pwctx)
{
    return avtextwriter_open(pwctx, &avtextwriter_stdout);
}
