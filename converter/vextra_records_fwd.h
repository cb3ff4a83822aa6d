// Forward declarations of the converter's run-time records. Each record is
// defined in the header of the files that open and run it: inputs (vextra_input.h),
// outputs (vextra_output.h), decoders and encoders (vextra_codec.h), filter
// graphs (vextra_filter.h). vextra.h includes all of them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/rational.h>
}

struct InputFile;
struct InputStream;
struct OutputFile;
struct OutputStream;
struct Decoder;
struct Encoder;
struct FilterGraph;
struct FilterInput;
struct OutputFilter;
