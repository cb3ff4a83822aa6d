// Decoders and encoders.
#pragma once

#include "vextra_records_fwd.h"

struct Decoder {
    const AVClass *av_class;
    enum AVMediaType type;
};

struct Encoder {
    const AVClass *av_class;
    const AVCodec *codec;      // the chosen encoder
};
