// Test-only driver: starts up the way every media program does (early scan,
// report, banner, the common rows through the simple parser), then does what
// its positional arguments ask:
//   emit     log one line at each of the levels error, info, verbose and debug
//   threads  log 1600 debug lines from 8 threads at once
//   ask      read an answer with ask_yes_no and print "answer: N"
//   state    print "hide_banner: N" and "report_level: N"
// Any other positional argument is ignored. Exit status: 0, or the low byte of
// the negative error (1 when that byte is 0).
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "opt_common.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

const char program_short_name[] = "tk_startup";

void print_program_help(const char *topic, const char *arg)
{
    printf("tk_startup help: %s %s\n", topic ? topic : "", arg ? arg : "");
}

static const CmdOptionDef options[] = {
    CMDUTILS_COMMON_OPTIONS,
    { nullptr },
};

static int positional(void *optctx, const char *arg)
{
    if (!strcmp(arg, "emit")) {
        av_log(nullptr, AV_LOG_ERROR, "emit error line\n");
        av_log(nullptr, AV_LOG_INFO, "emit info line\n");
        av_log(nullptr, AV_LOG_VERBOSE, "emit verbose line\n");
        av_log(nullptr, AV_LOG_DEBUG, "emit debug line\n");
    } else if (!strcmp(arg, "threads")) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; i++)
                    av_log(nullptr, AV_LOG_DEBUG, "thread %d line %d of the report test\n", t,
                           i);
            });
        for (auto &th : threads)
            th.join();
    } else if (!strcmp(arg, "ask")) {
        printf("answer: %d\n", ask_yes_no());
    } else if (!strcmp(arg, "state")) {
        printf("hide_banner: %d\nreport_level: %d\n", hide_banner, report_level);
    }
    return 0;
}

int main(int argc, char **argv)
{
    dll_search_path_restrict();
    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    cmdline_preparse(argc, argv, options);
    avdevice_register_all();
    avformat_network_init();
    print_banner(argc, argv, options);

    int ret = options_parse_simple(nullptr, argc, argv, options, positional);
    if (ret == AVERROR_EXIT)
        ret = 0;
    fflush(stdout);
    avoption_dicts_free();
    avformat_network_deinit();
    if (ret < 0)
        return (ret & 0xff) ? (ret & 0xff) : 1;
    return 0;
}
