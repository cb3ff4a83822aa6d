// Output files and output streams.
#pragma once

#include "vextra_records_fwd.h"

struct OutputStream {
    const AVClass *av_class;
    enum AVMediaType type;
    struct OutputFile *file;
    int index;
    InputStream *ist;          // source stream, or none
    AVStream *st;
    Encoder *enc;              // none for stream copy and attachments
    OutputFilter *filter;      // the filter output feeding the encoder, or none
    char *attachment_filename;
};

struct OutputFile {
    const AVClass *av_class;
    int index;
    const char *url;
    OutputStream **streams;
    int nb_streams;
};
