// The converter's entry: start-up, the main loop that waits on the scheduler
// and reports progress, the trailers, the exit status and the clean-up in a
// fixed order; the signal handling and the stream iterators.
#include "devices.h"
#include "vextra.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

extern "C" {
#include <libavutil/time.h>
}

// ---------------------------------------------------------------------------
// Process-wide state.

InputFile **input_files = nullptr;
int nb_input_files = 0;
OutputFile **output_files = nullptr;
int nb_output_files = 0;
FilterGraph **filtergraphs = nullptr;
int nb_filtergraphs = 0;
Decoder **decoders = nullptr;
int nb_decoders = 0;

std::atomic<int> transcode_init_done{0};
std::atomic<int> received_sigterm{0};
std::atomic<int> received_nb_signals{0};
std::atomic<int> main_finished{0};
void (*volatile term_restore_hook)(void) = nullptr;

static_assert(std::atomic<int>::is_always_lock_free, "signal state must be lock-free");

const AVIOInterruptCB int_cb = { [](void *) { return signal_interrupt_check(); }, nullptr };
const AVIOInterruptCB output_int_cb = { [](void *) { return output_interrupt_check(); },
                                        nullptr };
int outputs_unfinished = 0;

struct BenchmarkTimeStamps {
    int64_t real_usec;
    int64_t user_usec;
    int64_t sys_usec;
};
static BenchmarkTimeStamps current_time;

// ---------------------------------------------------------------------------
// Signals.

int signal_interrupt_check(void)
{
    return received_nb_signals.load() > transcode_init_done.load();
}

int output_interrupt_check(void)
{
    // Once the run has started, a signal must not cut an output short: the
    // buffered data and the trailer are what make the file readable. Only the
    // hard exit after more signals gives an output up.
    if (transcode_init_done.load())
        return 0;
    return received_nb_signals.load() > 0;
}

void hard_exit(void)
{
    static const char msg[] = "Received > 3 system signals, hard exiting\n";
    if (term_restore_hook)
        term_restore_hook();
    ssize_t r = write(2, msg, sizeof(msg) - 1);
    (void)r;
    _exit(123);
}

void signal_handler(int sig)
{
    // Past the -timelimit soft limit the system repeats SIGXCPU every second
    // of CPU time: only the first one asks for the orderly stop.
    static std::atomic<int> cpu_limit_seen{0};
    if (sig == SIGXCPU && cpu_limit_seen.exchange(1))
        return;
    received_sigterm.store(sig);
    int n = received_nb_signals.fetch_add(1) + 1;
    if (n > 3)
        hard_exit();
}

void signal_handlers_install(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = signal_handler;
    // No SA_RESTART: a signal interrupts blocking reads and writes, so the
    // interrupt callback gets to see it.
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The -timelimit soft limit stops the run as SIGTERM does (trailers
    // written); the hard limit a few seconds later stays the backstop.
    sigaction(SIGXCPU, &action, nullptr);

    // A closed output pipe is a write error of that output, reported like
    // any other, rather than a signal that kills the process at once.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    // A file-size limit makes the write fail with EFBIG, which the output's
    // error path reports, instead of killing the process without a word.
    sigaction(SIGXFSZ, &ignore, nullptr);
}

// ---------------------------------------------------------------------------
// Stream iterators.

InputStream *input_stream_next(InputStream *prev)
{
    int if_idx = prev ? prev->file->index : 0;
    int ist_idx = prev ? prev->index + 1 : 0;

    for (; if_idx < nb_input_files; if_idx++) {
        InputFile *f = input_files[if_idx];
        if (ist_idx < f->nb_streams)
            return f->streams[ist_idx];
        ist_idx = 0;
    }
    return nullptr;
}

OutputStream *output_stream_next(OutputStream *prev)
{
    int of_idx = prev ? prev->file->index : 0;
    int ost_idx = prev ? prev->index + 1 : 0;

    for (; of_idx < nb_output_files; of_idx++) {
        OutputFile *of = output_files[of_idx];
        if (ost_idx < of->nb_streams)
            return of->streams[ost_idx];
        ost_idx = 0;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Benchmark stamps.

static BenchmarkTimeStamps benchmark_time_stamps_get(void)
{
    BenchmarkTimeStamps t = { av_gettime_relative(), 0, 0 };
    struct rusage ru;
    if (!getrusage(RUSAGE_SELF, &ru)) {
        t.user_usec = ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec;
        t.sys_usec = ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec;
    }
    return t;
}

static int64_t peak_memory_kib(void)
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru))
        return 0;
    return ru.ru_maxrss; // already KiB
}

void benchmark_step(const char *fmt, ...)
{
    if (!do_benchmark_all)
        return;
    BenchmarkTimeStamps t = benchmark_time_stamps_get();
    if (fmt) {
        char buf[1024];
        va_list va;
        va_start(va, fmt);
        vsnprintf(buf, sizeof(buf), fmt, va);
        va_end(va);
        av_log(nullptr, AV_LOG_INFO, "bench: %8llu user %8llu sys %8llu real %s \n",
               (unsigned long long)(t.user_usec - current_time.user_usec),
               (unsigned long long)(t.sys_usec - current_time.sys_usec),
               (unsigned long long)(t.real_usec - current_time.real_usec), buf);
    }
    current_time = t;
}

// ---------------------------------------------------------------------------
// Exit status.

int exit_status_from_result(int ret)
{
    if (received_nb_signals.load())
        return 255;
    if (ret == VEXTRA_ERROR_RATE_EXCEEDED)
        return 69;
    // An orderly early end and the end of stream are no failures.
    if (ret == AVERROR_EXIT || ret == AVERROR_EOF)
        return 0;
    return ret;
}

int exit_status_after_setup(int ret)
{
    // A signal that interrupted the set-up ends the run like a signal during
    // it; keeping an existing output means nothing was made.
    if (received_nb_signals.load())
        return 255;
    if (ret == AVERROR_EXIT)
        return overwrite_refused ? 1 : 0;
    return ret;
}

int exit_status_byte(int code)
{
    if (!code)
        return 0;
    int b = code & 0xff;
    // A failure must never read as success.
    return b ? b : 1;
}

// ---------------------------------------------------------------------------
// Stream mapping printout.

static const char *codec_name_for_print(const AVCodec *codec, const AVCodecDescriptor *desc)
{
    if (codec && desc && !strcmp(codec->name, desc->name))
        return "native";
    return codec ? codec->name : "?";
}

void stream_mapping_print(void)
{
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
    for (InputStream *ist = input_stream_next(nullptr); ist; ist = input_stream_next(ist)) {
        for (int j = 0; j < ist->nb_filters; j++) {
            FilterInput *fi = ist->filters[j];
            if (!fi->graph || fi->graph->is_simple)
                continue;
            av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file->index,
                   ist->index, ist->dec ? ist->dec->name : "?", fi->name);
            if (nb_filtergraphs > 1)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", fi->graph->index);
            av_log(nullptr, AV_LOG_INFO, "\n");
        }
    }

    for (OutputStream *ost = output_stream_next(nullptr); ost; ost = output_stream_next(ost)) {
        if (ost->attachment_filename) {
            av_log(nullptr, AV_LOG_INFO, "  File %s -> Stream #%d:%d\n",
                   ost->attachment_filename, ost->file->index, ost->index);
            continue;
        }
        if (ost->filter && ost->filter->graph && !ost->filter->graph->is_simple) {
            av_log(nullptr, AV_LOG_INFO, "  %s", ost->filter->name);
            if (nb_filtergraphs > 1)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", ost->filter->graph->index);
            av_log(nullptr, AV_LOG_INFO, " -> Stream #%d:%d (%s)\n", ost->file->index,
                   ost->index, ost->enc && ost->enc->codec ? ost->enc->codec->name : "?");
            continue;
        }
        if (!ost->ist)
            continue;
        av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ost->ist->file->index,
               ost->ist->index, ost->file->index, ost->index);
        if (ost->enc) {
            const AVCodec *in_codec = ost->ist->dec;
            const AVCodec *out_codec = ost->enc->codec;
            const char *decoder_name = "?", *in_codec_name = "?";
            const char *encoder_name = "?", *out_codec_name = "?";
            if (in_codec) {
                const AVCodecDescriptor *desc = avcodec_descriptor_get(in_codec->id);
                decoder_name = codec_name_for_print(in_codec, desc);
                in_codec_name = desc ? desc->name : "?";
            }
            if (out_codec) {
                const AVCodecDescriptor *desc = avcodec_descriptor_get(out_codec->id);
                encoder_name = codec_name_for_print(out_codec, desc);
                out_codec_name = desc ? desc->name : "?";
            }
            av_log(nullptr, AV_LOG_INFO, " (%s (%s) -> %s (%s))", in_codec_name, decoder_name,
                   out_codec_name, encoder_name);
        } else {
            av_log(nullptr, AV_LOG_INFO, " (copy)");
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
}

// ---------------------------------------------------------------------------
// The run.

static int transcode(Scheduler *sch)
{
    int ret;
    int64_t transcode_ts = AV_NOPTS_VALUE;

    transcode_init_done.exchange(1);
    ret = scheduler_start(sch);
    if (ret < 0)
        return ret;

    if (stdin_interaction)
        av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");

    int64_t timer_start = av_gettime_relative();
    while (!scheduler_wait(sch, stats_period, &transcode_ts)) {
        int64_t cur_time = av_gettime_relative();
        if (received_nb_signals.load())
            break;
        if (stdin_interaction && keyboard_poll(cur_time))
            break;
        progress_report_print(0, timer_start, cur_time, transcode_ts);
    }

    ret = scheduler_stop_if_running(sch, &transcode_ts);

    for (int i = 0; i < nb_output_files; i++) {
        int err = output_file_finish(output_files[i]);
        if (err < 0 && err != AVERROR_EOF)
            outputs_unfinished = 1;
        if ((!ret || ret == AVERROR_EOF) && err < 0)
            ret = err;
    }

    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    progress_report_print(1, timer_start, av_gettime_relative(), transcode_ts);
    return ret;
}

int vextra_main(int argc, char **argv)
{
    Scheduler *sch = nullptr;
    int ret;
    BenchmarkTimeStamps ti;

    dll_search_path_restrict();
    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);

    cmdline_preparse(argc, argv, vextra_options);

    devices_on_demand();
    avformat_network_init();

    print_banner(argc, argv, vextra_options);

    sch = scheduler_create();
    if (!sch) {
        ret = AVERROR(ENOMEM);
        goto finish;
    }

    ret = command_line_process(argc, argv, sch);
    if (ret < 0) {
        ret = exit_status_after_setup(ret);
        goto finish;
    }

    if (nb_output_files <= 0 && nb_input_files == 0) {
        usage_print();
        av_log(nullptr, AV_LOG_WARNING,
               "Use -h to get full help or, even better, run 'man %s'\n", "vextra");
        ret = 1;
        goto finish;
    }
    if (nb_output_files <= 0) {
        av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        ret = 1;
        goto finish;
    }

    current_time = ti = benchmark_time_stamps_get();
    stream_mapping_print();

    ret = transcode(sch);
    if (ret >= 0 && do_benchmark) {
        current_time = benchmark_time_stamps_get();
        int64_t utime = current_time.user_usec - ti.user_usec;
        int64_t stime = current_time.sys_usec - ti.sys_usec;
        int64_t rtime = current_time.real_usec - ti.real_usec;
        av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
               utime / 1000000.0, stime / 1000000.0, rtime / 1000000.0);
    }
    ret = exit_status_from_result(ret);

finish:
    int graph_ret = 0;
    if ((print_graphs || print_graphs_file) && nb_output_files > 0)
        graph_ret = graph_printer_finish();

    if (do_benchmark)
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%" PRId64 "KiB\n", peak_memory_kib());

    for (int i = 0; i < nb_filtergraphs; i++)
        filter_graph_release(&filtergraphs[i]);
    av_freep(&filtergraphs);
    nb_filtergraphs = 0;
    for (int i = 0; i < nb_output_files; i++)
        output_file_release(&output_files[i]);
    for (int i = 0; i < nb_input_files; i++)
        input_file_release(&input_files[i]);
    for (int i = 0; i < nb_decoders; i++)
        decoder_release(&decoders[i]);
    av_freep(&decoders);
    nb_decoders = 0;

    if (vstats_file) {
        if (fclose(vstats_file))
            av_log(nullptr, AV_LOG_ERROR,
                   "Error closing vstats file, loss of information possible: %s\n",
                   strerror(errno));
        vstats_file = nullptr;
    }
    av_freep(&vstats_filename);
    // A statistics file the user asked for that could not be written fails
    // the run.
    if (statistics_files_close() < 0 && !ret)
        ret = 1;
    hw_devices_release();
    av_freep(&filter_nbthreads);
    av_freep(&print_graphs_file);
    av_freep(&print_graphs_format);
    av_freep(&input_files);
    nb_input_files = 0;
    av_freep(&output_files);
    nb_output_files = 0;
    avoption_dicts_free();
    avformat_network_deinit();

    if (received_sigterm.load() == SIGXCPU)
        av_log(nullptr, AV_LOG_ERROR, "The CPU time limit set by -timelimit was reached.\n");
    if (received_sigterm.load() && !outputs_unfinished)
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n",
               received_sigterm.load());
    else if (ret && transcode_init_done.load())
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");

    // The document asked for is part of the result.
    if (!ret && graph_ret < 0)
        ret = graph_ret;

    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    main_finished.store(1);
    scheduler_destroy(&sch);

    av_log(nullptr, AV_LOG_VERBOSE, "\n");
    av_log(nullptr, AV_LOG_VERBOSE, "Exiting with exit code %d\n", ret);
    return exit_status_byte(ret);
}

#ifndef VEXTRA_NO_MAIN
int main(int argc, char **argv)
{
    return vextra_main(argc, argv);
}
#endif
