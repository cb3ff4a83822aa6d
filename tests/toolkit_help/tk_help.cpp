// tk_help [OPTIONS]: starts up the way the prober and the player do (early
// scan, devices, the simple parser over the common rows and a few test rows)
// so the help topics and the listings can be run as a user runs them. Its
// help routine prints the kind and name it was given, then the test rows.
// Exit status: 0, or the low byte of the negative error (1 when that is 0).
#include <cstddef>
#include <cstdio>

#include "opt_common.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

const char program_short_name[] = "tk_help";

namespace {

int dummy_handler(void *, const char *, const char *)
{
    return 0;
}

int tint;
char *tstr;

const CmdOptionDef options[] = {
    CMDUTILS_COMMON_OPTIONS,
    { "tint", OPT_TYPE_INT, OPTF_EXPERT, { .target = &tint }, "test int", "n" },
    { "tstr", OPT_TYPE_STRING, 0, { .target = &tstr }, "test string", nullptr },
    { "tfn", OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_VIDEO, { .func_arg = dummy_handler },
      "test handler", "arg" },
    { nullptr },
};

} // namespace

void print_program_help(const char *topic, const char *arg)
{
    av_log_set_callback(help_log_callback);
    printf("program help kind=%s name=%s\n", topic ? topic : "(null)", arg ? arg : "(null)");
    help_print_options(options + CMDUTILS_COMMON_OPTIONS_COUNT, "Test options:", 0,
                       OPTF_EXPERT);
    help_print_options(options + CMDUTILS_COMMON_OPTIONS_COUNT, "Advanced test options:",
                       OPTF_EXPERT, 0);
}

int main(int argc, char **argv)
{
    dll_search_path_restrict();
    cmdline_preparse(argc, argv, options);
    avdevice_register_all();
    avformat_network_init();

    int ret = options_parse_simple(nullptr, argc, argv, options, nullptr);
    if (ret == AVERROR_EXIT)
        ret = 0;
    fflush(stdout);
    av_freep(&tstr);
    avoption_dicts_free();
    avformat_network_deinit();
    if (ret < 0)
        return (ret & 0xff) ? (ret & 0xff) : 1;
    return 0;
}
