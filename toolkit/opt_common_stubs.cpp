// Stand-ins for the common-row handlers and start-up helpers that this
// build does not provide yet: each one reports that it is missing and fails,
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

HANDLER_STUB(print_license)
HANDLER_STUB(print_help_topic)
HANDLER_STUB(print_version)
HANDLER_STUB(print_buildconf)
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
HANDLER_STUB(set_loglevel)
HANDLER_STUB(set_report)
HANDLER_STUB(set_max_alloc)
HANDLER_STUB(set_cpuflags)
HANDLER_STUB(set_cpucount)
HANDLER_STUB(print_sources)
HANDLER_STUB(print_sinks)

FILE *report_file = nullptr;
int report_level = AV_LOG_DEBUG;

void dll_search_path_restrict(void) {}

void cmdline_preparse(int argc, char **argv, const CmdOptionDef *table)
{
    option_table_check(table);
}

int report_open(const char *env, FILE **out)
{
    return not_available("report_open");
}

void report_log_callback(void *ptr, int level, const char *fmt, va_list vl)
{
    av_log_default_callback(ptr, level, fmt, vl);
}

void print_banner(int argc, char **argv, const CmdOptionDef *table) {}

FILE *fopen_utf8_path(const char *path)
{
    return fopen(path, "r");
}

int ask_yes_no(void)
{
    return 0;
}

void help_log_callback(void *ptr, int level, const char *fmt, va_list vl)
{
    vfprintf(stdout, fmt, vl);
}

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
