// Small stand-ins for opened input files: a format context with streams of
// chosen types, registered in the converter's input-file list.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "vextra.h"

struct FakeInputs {
    std::vector<InputFile *> files;

    InputFile *add(const std::vector<AVMediaType> &types, AVRational tb = { 1, 25 },
                   const char *demuxer = nullptr, const char *url = nullptr)
    {
        InputFile *f = (InputFile *)av_mallocz(sizeof(InputFile));
        f->index = (int)files.size();
        f->ctx = avformat_alloc_context();
        f->input_sync_ref = -1;
        f->start_time = AV_NOPTS_VALUE;
        if (demuxer)
            f->ctx->iformat = av_find_input_format(demuxer);
        if (url)
            f->ctx->url = av_strdup(url);
        for (AVMediaType t : types) {
            AVStream *st = avformat_new_stream(f->ctx, nullptr);
            st->codecpar->codec_type = t;
            st->time_base = tb;
            InputStream *ist = (InputStream *)av_mallocz(sizeof(InputStream));
            ist->file = f;
            ist->index = st->index;
            ist->st = st;
            ist->user_set_discard = AVDISCARD_NONE;
            av_dynarray_add(&f->streams, &f->nb_streams, ist);
        }
        files.push_back(f);
        input_files = files.data();
        nb_input_files = (int)files.size();
        return f;
    }

    ~FakeInputs()
    {
        for (InputFile *f : files) {
            for (int i = 0; i < f->nb_streams; i++)
                av_free(f->streams[i]);
            av_free(f->streams);
            f->ctx->iformat = nullptr;
            avformat_free_context(f->ctx);
            av_free(f);
        }
        input_files = nullptr;
        nb_input_files = 0;
    }
};

// A per-file record for one group, released at the end of the test.
struct FileGroup {
    CmdOptionGroup group{};
    PerFileOptions o;
    FileGroup() { per_file_options_reset(&o, &group); }
    ~FileGroup()
    {
        per_file_options_release(&o);
        av_dict_free(&group.codec_dict);
        av_dict_free(&group.format_dict);
        av_dict_free(&group.scaler_dict);
        av_dict_free(&group.resampler_dict);
    }
    int apply(const char *opt, const char *arg)
    {
        return option_parse_one(&o, opt, arg, vextra_options);
    }
    const char *codec_opt(const char *key)
    {
        const AVDictionaryEntry *e = av_dict_get(group.codec_dict, key, nullptr, 0);
        return e ? e->value : nullptr;
    }
    const char *format_opt(const char *key)
    {
        const AVDictionaryEntry *e = av_dict_get(group.format_dict, key, nullptr, 0);
        return e ? e->value : nullptr;
    }
};

// The value stored for specifier spec in a string list (last one wins).
inline std::string list_value(const StreamSpecifiedValueList &l, const char *spec)
{
    std::string v = "<none>";
    for (int i = 0; i < l.nb_opt; i++)
        if (!strcmp(l.opt[i].spec_text, spec))
            v = (const char *)l.opt[i].value.str;
    return v;
}
