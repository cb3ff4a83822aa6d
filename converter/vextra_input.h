// Input files and input streams.
#pragma once

#include "vextra_records_fwd.h"

struct InputStream {
    const AVClass *av_class;
    InputFile *file;
    int index;
    AVStream *st;
    int user_set_discard;      // AVDISCARD_NONE unless disabled by the user
    AVCodecParameters *par;
    Decoder *decoder;
    const AVCodec *dec;        // the chosen decoder implementation, or none
    FilterInput **filters;     // graph inputs this stream feeds
    int nb_filters;
};

struct InputFile {
    const AVClass *av_class;
    int index;
    AVFormatContext *ctx;
    int64_t input_ts_offset;   // -itsoffset
    int input_sync_ref;        // -isync
    int64_t start_time_effective;
    int64_t ts_offset;
    int64_t start_time;        // -ss, or AV_NOPTS_VALUE
    InputStream **streams;
    int nb_streams;
};
