// Opening and closing of writer contexts, shared by the three writers.
#include "avtextwriters.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

// Allocates a writer context with the private data its writer definition asks for, and tears both
// down again. Opening sets the defaults and the writer before calling init, and a failure there
// goes through the same close function that callers use. The class callbacks let libavutil name a
// context and reach its private options.
const char *writer_context_item_name(void *ptr)
{
    AVTextWriterContext *wctx = static_cast<AVTextWriterContext *>(ptr);
    return wctx->writer ? wctx->writer->name : "textwriter";
}

void *writer_context_child_next(void *obj, void *prev)
{
    AVTextWriterContext *wctx = static_cast<AVTextWriterContext *>(obj);
    // Private data counts as a child only if it has a class; a non-null prev ends the walk after
    // it.
    if (!prev && wctx->writer && wctx->writer->priv_class && wctx->priv)
        return wctx->priv;
    return nullptr;
}

static const AVClass textwriter_class = {
    .class_name = "AVTextWriterContext",
    .item_name = writer_context_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .child_next = writer_context_child_next,
};

int avtextwriter_close(AVTextWriterContext **pwctx)
{
    if (!pwctx || !*pwctx)
        return AVERROR(EINVAL);
    AVTextWriterContext *wctx = *pwctx;
    int ret = 0;

    // Runs first, while the private data still exists; its error is returned, but the memory is
    // freed regardless.
    if (wctx->writer && wctx->writer->uninit)
        ret = wctx->writer->uninit(wctx);
    if (wctx->writer && wctx->writer->priv_class && wctx->priv)
        av_opt_free(wctx->priv);
    av_freep(&wctx->priv);
    av_freep(pwctx);
    return ret;
}

int avtextwriter_open(AVTextWriterContext **pwctx, const AVTextWriterDef *writer)
{
    if (!pwctx || !writer)
        return AVERROR(EINVAL);
    *pwctx = nullptr;

    AVTextWriterContext *wctx =
        static_cast<AVTextWriterContext *>(av_mallocz(sizeof(AVTextWriterContext)));
    if (!wctx)
        return AVERROR(ENOMEM);
    int ret = 0;

    if (writer->priv_size) {
        wctx->priv = av_mallocz(writer->priv_size);
        if (!wctx->priv) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        // The private struct must start with its AVClass pointer, through which
        // av_opt_set_defaults finds the options.
        if (writer->priv_class) {
            *static_cast<const AVClass **>(wctx->priv) = writer->priv_class;
            av_opt_set_defaults(wctx->priv);
        }
    }
    wctx->writer = writer;
    wctx->av_class = &textwriter_class;
    av_opt_set_defaults(wctx);

    if (writer->init) {
        ret = writer->init(wctx);
        if (ret < 0)
            goto fail;
    }
    *pwctx = wctx;
    return 0;

fail:
    // A failed private allocation jumps here before the writer was set, and close reads uninit
    // from it.
    wctx->writer = writer;
    avtextwriter_close(&wctx);
    return ret;
}
