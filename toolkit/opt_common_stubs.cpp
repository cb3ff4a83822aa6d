// Stand-ins for the help and listing handlers that this build does not
// provide yet: each one reports that it is missing and fails,
// so every program and test links. Each is removed when the real one lands.
#include <cerrno>

#include "opt_common.h"

static int not_available(const char *what)
{
    av_log(nullptr, AV_LOG_ERROR, "%s: not available in this build\n", what);
    return AVERROR(ENOSYS);
}

#define HANDLER_STUB(name)                                   \
    int name(void *optctx, const char *opt, const char *arg) \
    {                                                        \
        return not_available(#name);                         \
    }

HANDLER_STUB(print_help_topic)
HANDLER_STUB(print_formats)
HANDLER_STUB(print_muxers)
HANDLER_STUB(print_demuxers)
HANDLER_STUB(print_devices)
HANDLER_STUB(print_codecs)
HANDLER_STUB(print_decoders)
HANDLER_STUB(print_encoders)
HANDLER_STUB(print_bsfs)
HANDLER_STUB(print_protocols)
HANDLER_STUB(print_filters)
HANDLER_STUB(print_pix_fmts)
HANDLER_STUB(print_layouts)
HANDLER_STUB(print_sample_fmts)
HANDLER_STUB(print_dispositions)
HANDLER_STUB(print_colors)
HANDLER_STUB(print_sources)
HANDLER_STUB(print_sinks)

void help_print_options(const CmdOptionDef *table, const char *header, int req_flags,
                        int rej_flags)
{
    not_available("help_print_options");
}

void help_print_class_options(const AVClass *cls, int flags)
{
    not_available("help_print_class_options");
}

void print_codec_help(const char *name, int encoder)
{
    not_available("print_codec_help");
}

void print_codec_details(const AVCodec *codec)
{
    not_available("print_codec_details");
}
