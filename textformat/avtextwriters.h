// Byte sinks behind a text context: the media library's I/O layer (a file or
// any URL), a growable memory buffer, or standard output.
#pragma once

#include <cstdarg>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/bprint.h>
#include <libavutil/log.h>
}

struct AVTextWriterContext;

struct AVTextWriterDef {
    const AVClass *priv_class;
    int priv_size;
    const char *name;
    int (*init)(AVTextWriterContext *wctx);
    int (*uninit)(AVTextWriterContext *wctx);
    void (*write_byte)(AVTextWriterContext *wctx, int c);
    void (*write_string)(AVTextWriterContext *wctx, const char *str);
    void (*vprintf)(AVTextWriterContext *wctx, const char *fmt, va_list vl);
};

struct AVTextWriterContext {
    const AVClass *av_class;
    const AVTextWriterDef *writer;
    const char *unused; // kept for the record's layout; nothing reads it
    void *priv;         // the writer's private data
};

extern const AVTextWriterDef avtextwriter_avio;
extern const AVTextWriterDef avtextwriter_buffer;
extern const AVTextWriterDef avtextwriter_stdout;

int avtextwriter_open(AVTextWriterContext **pwctx, const AVTextWriterDef *writer);
int avtextwriter_close(AVTextWriterContext **pwctx);

int avtextwriter_create_url(AVTextWriterContext **pwctx, const char *output_filename);
int avtextwriter_create_from_avio(AVTextWriterContext **pwctx, AVIOContext *avio_ctx,
                                  int close_on_uninit);
int avtextwriter_create_buffer(AVTextWriterContext **pwctx, AVBPrint *buffer);
int avtextwriter_create_stdio(AVTextWriterContext **pwctx);

const char *writer_context_item_name(void *ptr);
void *writer_context_child_next(void *obj, void *prev);
