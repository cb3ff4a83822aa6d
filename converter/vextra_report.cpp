// The progress report (the stats line on standard error and the key=value
// block of -progress) and the keyboard commands read from the terminal or
// from a standard-input pipe while the run goes on. Both run on the main
// thread only.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/bprint.h>
#include <libavutil/time.h>
}

// ---------------------------------------------------------------------------
// The progress report.

static int first_report = 1;
static int64_t last_report_time = -1;
static int64_t copy_ts_first_pts = AV_NOPTS_VALUE;

// The library's QP-to-lambda factor.
static const int qp2lambda = 118;

void progress_report_state_reset(void)
{
    first_report = 1;
    last_report_time = -1;
    copy_ts_first_pts = AV_NOPTS_VALUE;
}

static uint64_t abs_u64(int64_t v)
{
    return v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
}

void progress_report_print(int is_last, int64_t t0, int64_t cur_time, int64_t pts)
{
    if (!print_stats && !is_last && !progress_avio)
        return;

    if (!is_last) {
        if (last_report_time == -1)
            last_report_time = cur_time;
        if ((cur_time - last_report_time < stats_period && !first_report) ||
            (first_report && nb_output_dumped.load() < nb_output_files))
            return;
        last_report_time = cur_time;
    }

    float t = (cur_time - t0) / 1000000.0f;
    int64_t total_size = nb_output_files > 0 ? output_file_size(output_files[0]) : -1;

    AVBPrint line, block;
    av_bprint_init(&line, 0, AV_BPRINT_SIZE_AUTOMATIC);
    av_bprint_init(&block, 0, AV_BPRINT_SIZE_AUTOMATIC);

    int vid = 0;
    uint64_t nb_frames_dup = 0, nb_frames_drop = 0;
    for (OutputStream *ost = output_stream_next(nullptr); ost; ost = output_stream_next(ost)) {
        float q = ost->enc ? std::atomic_ref<int>(ost->quality).load() / (float)qp2lambda : -1;

        if (vid && ost->type == AVMEDIA_TYPE_VIDEO) {
            av_bprintf(&line, "q=%2.1f ", q);
            av_bprintf(&block, "stream_%d_%d_q=%.1f\n", ost->file->index, ost->index, q);
        }
        if (!vid && ost->type == AVMEDIA_TYPE_VIDEO) {
            uint64_t frame_number = std::atomic_ref<uint64_t>(ost->packets_written).load();
            float fps = t > 1 ? frame_number / t : 0;
            av_bprintf(&line, "frame=%5" PRIu64 " fps=%3.*f q=%3.1f ", frame_number,
                       fps < 9.95, fps, q);
            av_bprintf(&block, "frame=%" PRIu64 "\n", frame_number);
            av_bprintf(&block, "fps=%.2f\n", fps);
            av_bprintf(&block, "stream_%d_%d_q=%.1f\n", ost->file->index, ost->index, q);
            if (is_last)
                av_bprintf(&line, "L");
            if (ost->filter) {
                nb_frames_dup = ost->filter->nb_frames_dup.load();
                nb_frames_drop = ost->filter->nb_frames_drop.load();
            }
            vid = 1;
        }
    }

    if (copy_ts && pts != AV_NOPTS_VALUE) {
        if (copy_ts_first_pts == AV_NOPTS_VALUE && pts > 1)
            copy_ts_first_pts = pts;
        if (copy_ts_first_pts != AV_NOPTS_VALUE)
            pts -= copy_ts_first_pts;
    }

    uint64_t apts = pts == AV_NOPTS_VALUE ? 0 : abs_u64(pts);
    int us = (int)(apts % AV_TIME_BASE);
    int secs = (int)(apts / AV_TIME_BASE % 60);
    int mins = (int)(apts / AV_TIME_BASE / 60 % 60);
    uint64_t hours = apts / AV_TIME_BASE / 3600;
    const char *hours_sign = pts != AV_NOPTS_VALUE && pts < 0 ? "-" : "";

    double bitrate = pts != AV_NOPTS_VALUE && pts && total_size >= 0
                         ? total_size * 8 / (pts / 1000.0)
                         : -1;
    double speed = pts != AV_NOPTS_VALUE && t != 0.0 ? (double)pts / AV_TIME_BASE / t : -1;

    if (total_size < 0)
        av_bprintf(&line, "size=N/A time=");
    else
        av_bprintf(&line, "size=%8.0fKiB time=", total_size / 1024.0);
    if (pts == AV_NOPTS_VALUE)
        av_bprintf(&line, "N/A ");
    else
        av_bprintf(&line, "%s%02" PRIu64 ":%02d:%02d.%02d ", hours_sign, hours, mins, secs,
                   (100 * us) / AV_TIME_BASE);

    if (bitrate < 0) {
        av_bprintf(&line, "bitrate=N/A");
        av_bprintf(&block, "bitrate=N/A\n");
    } else {
        av_bprintf(&line, "bitrate=%6.1fkbits/s", bitrate);
        av_bprintf(&block, "bitrate=%6.1fkbits/s\n", bitrate);
    }

    if (total_size < 0)
        av_bprintf(&block, "total_size=N/A\n");
    else
        av_bprintf(&block, "total_size=%" PRId64 "\n", total_size);
    if (pts == AV_NOPTS_VALUE) {
        av_bprintf(&block, "out_time_us=N/A\n");
        av_bprintf(&block, "out_time_ms=N/A\n");
        av_bprintf(&block, "out_time=N/A\n");
    } else {
        // Both keys carry microseconds; readers rely on that.
        av_bprintf(&block, "out_time_us=%" PRId64 "\n", pts);
        av_bprintf(&block, "out_time_ms=%" PRId64 "\n", pts);
        av_bprintf(&block, "out_time=%s%02" PRIu64 ":%02d:%02d.%06d\n", hours_sign, hours, mins,
                   secs, us);
    }

    if (nb_frames_dup || nb_frames_drop)
        av_bprintf(&line, " dup=%" PRIu64 " drop=%" PRIu64, nb_frames_dup, nb_frames_drop);
    av_bprintf(&block, "dup_frames=%" PRIu64 "\n", nb_frames_dup);
    av_bprintf(&block, "drop_frames=%" PRIu64 "\n", nb_frames_drop);

    if (speed < 0) {
        av_bprintf(&line, " speed=N/A");
        av_bprintf(&block, "speed=N/A\n");
    } else {
        av_bprintf(&line, " speed=%4.3gx", speed);
        av_bprintf(&block, "speed=%4.3gx\n", speed);
    }

    int64_t ms = (int64_t)(t * 1000);
    av_bprintf(&line, " elapsed=%" PRId64 ":%02d:%02d.%02d", ms / 3600000, (int)(ms / 60000 % 60),
               (int)(ms / 1000 % 60), (int)(ms % 1000 / 10));

    if (print_stats || is_last) {
        const char end = is_last ? '\n' : '\r';
        if (print_stats == 1 && av_log_get_level() < AV_LOG_INFO)
            fprintf(stderr, "%s    %c", line.str, end);
        else
            av_log(nullptr, AV_LOG_INFO, "%s    %c", line.str, end);
        fflush(stderr);
    }
    av_bprint_finalize(&line, nullptr);

    if (progress_avio) {
        av_bprintf(&block, "progress=%s\n", is_last ? "end" : "continue");
        avio_write(progress_avio, (const unsigned char *)block.str,
                   FFMIN(block.len, block.size - 1));
        avio_flush(progress_avio);
        if (is_last) {
            int ret = avio_closep(&progress_avio);
            if (ret < 0)
                av_log(nullptr, AV_LOG_ERROR,
                       "Error closing progress log, loss of information possible: %s\n",
                       av_err2str(ret));
        }
    }
    av_bprint_finalize(&block, nullptr);

    first_report = 0;
}

// ---------------------------------------------------------------------------
// The terminal. Standard input that is a terminal is put into non-canonical,
// no-echo mode at the first poll (signals stay on, so Ctrl-C still stops the
// run) and restored at every exit. A process in the background never touches
// the terminal: it would be stopped by SIGTTOU or SIGTTIN.

enum StdinKind { STDIN_UNKNOWN = 0, STDIN_TTY, STDIN_PIPE, STDIN_NONE };

static StdinKind stdin_kind = STDIN_UNKNOWN;
static struct termios saved_tty;
static volatile sig_atomic_t tty_changed = 0;
static int64_t last_poll_time = 0;

static int is_foreground(void)
{
    pid_t fg = tcgetpgrp(0);
    return fg != -1 && fg == getpgrp();
}

// Async-signal-safe: called from the hard exit too.
static void terminal_restore(void)
{
    if (!tty_changed)
        return;
    if (tcgetpgrp(0) == getpgrp())
        tcsetattr(0, TCSANOW, &saved_tty);
    tty_changed = 0;
}

static void terminal_setup(void)
{
    if (tty_changed || !is_foreground())
        return;
    struct termios tty;
    if (tcgetattr(0, &tty) < 0)
        return;
    saved_tty = tty;
    tty.c_lflag &= ~(ICANON | ECHO);
    tty.c_lflag |= ISIG;
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;

    static int atexit_done = 0;
    if (!atexit_done) {
        atexit(terminal_restore);
        atexit_done = 1;
    }
    term_restore_hook = terminal_restore;
    if (tcsetattr(0, TCSANOW, &tty) == 0)
        tty_changed = 1;
}

static StdinKind stdin_kind_detect(void)
{
    struct stat st;
    if (isatty(0))
        return STDIN_TTY;
    if (fstat(0, &st) < 0)
        return STDIN_NONE;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return STDIN_PIPE;
    // A regular file, /dev/null or another device is never read as keys.
    return STDIN_NONE;
}

void keyboard_state_reset(void)
{
    terminal_restore();
    stdin_kind = STDIN_UNKNOWN;
    last_poll_time = 0;
}

// Results of one key read besides a key value.
enum { KEY_NONE = -1, KEY_END = -2 };

// One key if one is waiting (timeout_ms 0) or arrives within timeout_ms;
// KEY_NONE when none came, KEY_END when standard input can give no more keys
// (end of file, a read error, or no readable kind).
static int key_read(int timeout_ms)
{
    if (stdin_kind == STDIN_UNKNOWN)
        stdin_kind = stdin_kind_detect();
    if (stdin_kind == STDIN_NONE)
        return KEY_END;
    if (stdin_kind == STDIN_TTY) {
        if (!is_foreground()) {
            if (timeout_ms > 0)
                poll(nullptr, 0, timeout_ms);
            return KEY_NONE;
        }
        terminal_setup();
    }

    struct pollfd pfd = { 0, POLLIN, 0 };
    int n = poll(&pfd, 1, timeout_ms);
    if (n < 0)
        return errno == EINTR ? KEY_NONE : KEY_END;
    if (n == 0)
        return KEY_NONE;
    if (pfd.revents & POLLNVAL)
        return KEY_END;
    unsigned char c;
    ssize_t r = read(0, &c, 1);
    if (r == 1)
        return c;
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return KEY_NONE;
    return KEY_END;
}

// Reads the command line of the c/C keys. It ends at a line end, when the
// line is full, at the end of standard input or on a read error, and when a
// signal arrives; keys are waited for in short polls so that a signal is
// seen. Returns 1 when the line ended normally (line end, full line or end
// of input), 0 when it was cut off by a signal.
static int command_line_read(char *buf, size_t size)
{
    size_t i = 0;
    int complete = 1;
    while (i < size - 1) {
        if (received_nb_signals.load()) {
            complete = 0;
            break;
        }
        int k = key_read(100);
        if (k == KEY_NONE)
            continue;
        if (k == KEY_END)
            break;
        if (k == '\n' || k == '\r')
            break;
        if (k > 0)
            buf[i++] = (char)k;
    }
    buf[i] = 0;
    return complete;
}

static void command_send(int key)
{
    char buf[4096], target[64], command[256], arg[256] = { 0 };
    double time;

    fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
    int complete = command_line_read(buf, sizeof(buf));
    fprintf(stderr, "\n");

    int n = sscanf(buf, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
    if (n < 0)
        n = 0;
    if (n < 3) {
        av_log(nullptr, AV_LOG_ERROR,
               "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
               n, buf);
        return;
    }
    if (!complete)
        return; // the run is being stopped: the half-typed command is dropped

    av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s",
           target, time, command, arg);
    for (OutputStream *ost = output_stream_next(nullptr); ost; ost = output_stream_next(ost)) {
        if (ost->fg_simple)
            graph_command_post(ost->fg_simple, time, target, command, arg, key == 'C');
    }
    for (int i = 0; i < nb_filtergraphs; i++)
        graph_command_post(filtergraphs[i], time, target, command, arg, key == 'C');
}

static const char key_help[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Queue command to all matching filters\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";

int keyboard_poll(int64_t cur_time)
{
    if (cur_time - last_poll_time <= 99999)
        return 0;

    int key = key_read(0);
    last_poll_time = cur_time;
    if (key < 0)
        return 0;

    switch (key) {
    case 'q':
        av_log(nullptr, AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
        return AVERROR_EXIT;
    case '+':
        av_log_set_level(av_log_get_level() + 10);
        break;
    case '-':
        av_log_set_level(av_log_get_level() - 10);
        break;
    case 'c':
    case 'C':
        command_send(key);
        break;
    case '?':
        fputs(key_help, stderr);
        fflush(stderr);
        break;
    default:
        break;
    }
    return 0;
}
