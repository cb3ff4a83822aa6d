// Writer on the media library's I/O layer: a file or any URL it can open.
#include "avtextwriters.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "compat.h"

// Sends text writer output to an AVIOContext that is either handed in by the caller or opened here
// from a URL. The writer callbacks pass bytes, strings and formatted text straight to that
// context, and the ownership flag set by the create functions decides whether uninit closes it.
struct avio_writer_priv {
    AVIOContext *avio_context;
    int close_on_uninit;
};

static int iowriter_uninit(AVTextWriterContext *wctx)
{
    avio_writer_priv *ctx = static_cast<avio_writer_priv *>(wctx->priv);
    int ret = 0;
    // A context that is not owned is neither flushed nor closed here, so buffered output stays the
    // caller's concern. For an owned one, the result of the close is passed on, and the pointer is
    // reset to null.
    if (ctx && ctx->close_on_uninit && ctx->avio_context) {
        avio_flush(ctx->avio_context);
        ret = avio_closep(&ctx->avio_context);
    }
    return ret;
}

static void io_w8(AVTextWriterContext *wctx, int b)
{
    avio_writer_priv *ctx = static_cast<avio_writer_priv *>(wctx->priv);
    avio_w8(ctx->avio_context, b);
}

static void io_put_str(AVTextWriterContext *wctx, const char *str)
{
    avio_writer_priv *ctx = static_cast<avio_writer_priv *>(wctx->priv);
    // The terminator is not written. The length is passed as an int, so a string has to fit that
    // range.
    avio_write(ctx->avio_context, reinterpret_cast<const unsigned char *>(str),
               static_cast<int>(strlen(str)));
}

static void io_vprintf(AVTextWriterContext *wctx, const char *fmt, va_list vl)
{
    avio_writer_priv *ctx = static_cast<avio_writer_priv *>(wctx->priv);
    avio_vprintf(ctx->avio_context, fmt, vl);
}

const AVTextWriterDef avtextwriter_avio = {
    .priv_class = nullptr,
    .priv_size = sizeof(avio_writer_priv),
    .name = "aviowriter",
    .init = nullptr,
    .uninit = iowriter_uninit,
    .write_byte = io_w8,
    .write_string = io_put_str,
    .vprintf = io_vprintf,
};

int avtextwriter_create_from_avio(AVTextWriterContext **pwctx, AVIOContext *avio_ctx,
                                  int close_on_uninit)
{
    // A null context is a programming error and ends the process, before any writer has been
    // allocated.
    if (!avio_ctx) {
        av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", "avio_ctx",
               "zqtools/textformat/tw_avio", __LINE__);
        abort();
    }
    int ret = avtextwriter_open(pwctx, &avtextwriter_avio);
    // On failure the caller's context is left open, even if close_on_uninit was requested.
    if (ret < 0)
        return ret;
    avio_writer_priv *ctx = static_cast<avio_writer_priv *>((*pwctx)->priv);
    ctx->avio_context = avio_ctx;
    ctx->close_on_uninit = close_on_uninit;
    return 0;
}

int avtextwriter_create_url(AVTextWriterContext **pwctx, const char *output_filename)
{
    if (!output_filename || !output_filename[0]) {
        av_log(nullptr, AV_LOG_ERROR, "The output_filename cannot be NULL or empty\n");
        return AVERROR(EINVAL);
    }
    int ret = avtextwriter_open(pwctx, &avtextwriter_avio);
    if (ret < 0)
        return ret;
    avio_writer_priv *ctx = static_cast<avio_writer_priv *>((*pwctx)->priv);
    ret = avio_open(&ctx->avio_context, output_filename, AVIO_FLAG_WRITE);
    if (ret < 0) {
        // Logged before the close, because the message still uses the writer as its log context.
        av_log(*pwctx, AV_LOG_ERROR, "Failed to open output '%s' with error: %s\n",
               output_filename, av_err2str(ret));
        avtextwriter_close(pwctx);
        return ret;
    }
    // Set only after the open succeeded, since only then is there a context for uninit to close.
    ctx->close_on_uninit = 1;
    return 0;
}
