// Writer that appends to a caller's growable text buffer.
#include "avtextwriters.h"

#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

struct buffer_writer_priv {
    const AVClass *av_class;
    AVBPrint *buffer;
};

static const AVClass bufferwriter_class = {
    .class_name = "bufferwriter",
    .item_name = av_default_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
};

static void buffer_w8(AVTextWriterContext *wctx, int b)
{
    buffer_writer_priv *ctx = static_cast<buffer_writer_priv *>(wctx->priv);
    av_bprintf(ctx->buffer, "%c", b);
}

static void buffer_put_str(AVTextWriterContext *wctx, const char *str)
{
    buffer_writer_priv *ctx = static_cast<buffer_writer_priv *>(wctx->priv);
    av_bprintf(ctx->buffer, "%s", str);
}

static void buffer_vprintf(AVTextWriterContext *wctx, const char *fmt, va_list vl)
{
    buffer_writer_priv *ctx = static_cast<buffer_writer_priv *>(wctx->priv);
    av_vbprintf(ctx->buffer, fmt, vl);
}

const AVTextWriterDef avtextwriter_buffer = {
    .priv_class = &bufferwriter_class,
    .priv_size = sizeof(buffer_writer_priv),
    .name = "bufferwriter",
    .init = nullptr,
    .uninit = nullptr,
    .write_byte = buffer_w8,
    .write_string = buffer_put_str,
    .vprintf = buffer_vprintf,
};

int avtextwriter_create_buffer(AVTextWriterContext **pwctx, AVBPrint *buffer)
{
    int ret = avtextwriter_open(pwctx, &avtextwriter_buffer);
    if (ret < 0)
        return ret;
    static_cast<buffer_writer_priv *>((*pwctx)->priv)->buffer = buffer;
    return 0;
}
