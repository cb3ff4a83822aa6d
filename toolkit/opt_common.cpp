// Start-up of the media programs: the early scan of the command line, the
// log level, the report file, the banner and version lines, the build
// configuration and license texts, and the handlers of the common rows that
// set allocation, CPU and logging limits.
#include "opt_common.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#if __has_include("toolkit_buildconf.h")
#include "toolkit_buildconf.h"
#endif
#ifndef TOOLKIT_VERSION_TEXT
#define TOOLKIT_VERSION_TEXT "0.1.0"
#endif
#ifndef TOOLKIT_COMPILER_IDENT
#define TOOLKIT_COMPILER_IDENT "a C++20 compiler"
#endif
#ifndef TOOLKIT_HAVE_BUILD_CONFIGURATION
#define TOOLKIT_HAVE_BUILD_CONFIGURATION 0
#define TOOLKIT_BUILD_CONFIGURATION ""
#endif

FILE *report_file = nullptr;
int report_write_failed = 0;
int report_level = AV_LOG_DEBUG;

namespace {

// Line-prefix state of the library's line formatter for report lines.
int report_print_prefix = 1;
// Set after the first "library configuration mismatch" line of the process.
int warned_cfg = 0;
// Report lines come from every thread that logs: formatting with the shared
// prefix state and writing the FILE happen under this lock.
std::mutex report_mutex;

// The build configuration: the libraries' configuration as it was when the
// build was configured. Without that capture the loaded libraries' own text
// stands in, so no false mismatch is reported.
const char *build_configuration()
{
    if (TOOLKIT_HAVE_BUILD_CONFIGURATION)
        return TOOLKIT_BUILD_CONFIGURATION;
    return avutil_configuration();
}

constexpr int INDENT = 1;
constexpr int SHOW_VERSION = 2;
constexpr int SHOW_CONFIG = 4;

struct LibInfo {
    const char *name;
    int major, minor, micro;   // as built
    unsigned (*version)(void); // as loaded
    const char *(*configuration)(void);
};

const LibInfo libs[] = {
    { "avutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO,
      avutil_version, avutil_configuration },
    { "avcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO,
      avcodec_version, avcodec_configuration },
    { "avformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR,
      LIBAVFORMAT_VERSION_MICRO, avformat_version, avformat_configuration },
    { "avdevice", LIBAVDEVICE_VERSION_MAJOR, LIBAVDEVICE_VERSION_MINOR,
      LIBAVDEVICE_VERSION_MICRO, avdevice_version, avdevice_configuration },
    { "avfilter", LIBAVFILTER_VERSION_MAJOR, LIBAVFILTER_VERSION_MINOR,
      LIBAVFILTER_VERSION_MICRO, avfilter_version, avfilter_configuration },
    { "swscale", LIBSWSCALE_VERSION_MAJOR, LIBSWSCALE_VERSION_MINOR, LIBSWSCALE_VERSION_MICRO,
      swscale_version, swscale_configuration },
    { "swresample", LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MINOR,
      LIBSWRESAMPLE_VERSION_MICRO, swresample_version, swresample_configuration },
};

void print_all_libs_info(int flags, int level)
{
    const char *indent = (flags & INDENT) ? "  " : "";
    for (const LibInfo &lib : libs) {
        if (flags & SHOW_CONFIG) {
            const char *cfg = lib.configuration();
            if (strcmp(build_configuration(), cfg)) {
                if (!warned_cfg) {
                    av_log(nullptr, level, "%sWARNING: library configuration mismatch\n",
                           indent);
                    warned_cfg = 1;
                }
                av_log(nullptr, level, "%s%-11s configuration: %s\n", indent, lib.name, cfg);
            }
        }
        if (flags & SHOW_VERSION) {
            unsigned v = lib.version();
            av_log(nullptr, level, "%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d\n", indent, lib.name,
                   lib.major, lib.minor, lib.micro, (int)(v >> 16), (int)(v >> 8 & 0xff),
                   (int)(v & 0xff));
        }
    }
}

void print_program_info(int flags, int level)
{
    const char *indent = (flags & INDENT) ? "  " : "";
    av_log(nullptr, level, "%s version %s\n", program_short_name, TOOLKIT_VERSION_TEXT);
    av_log(nullptr, level, "%sbuilt with %s\n", indent, TOOLKIT_COMPILER_IDENT);
    av_log(nullptr, level, "%sconfiguration: %s\n", indent, build_configuration());
}

// The early scan honours an option only under its exact name: the "no" form
// that the row lookup also accepts (-nohide_banner, -noreport) is skipped,
// and the scan goes on after it. takes_arg: the row consumes one argument.
int early_find(int argc, char **argv, const CmdOptionDef *table, const char *name,
               bool takes_arg)
{
    int base = 0;
    while (base < argc) {
        int idx = cmdline_find_option(argc - base, argv + base, table, name);
        if (!idx)
            return 0;
        idx += base;
        const char *text = argv[idx] + 1;
        if (*text == '/')
            text++;
        size_t n = strlen(name);
        if (!strncmp(text, name, n) && (text[n] == '\0' || text[n] == ':'))
            return idx;
        // Resume after the "no" form and the argument it consumed; argv[base]
        // plays the program name for the next scan, which starts after it.
        base = idx + (takes_arg ? 1 : 0);
    }
    return 0;
}

bool report_bare_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("@+,-./:_", c) != nullptr;
}

void dump_argument(FILE *f, const char *arg)
{
    const std::string masked = mask_url_passwords(arg);
    const unsigned char *p;
    for (p = (const unsigned char *)masked.c_str(); *p; p++)
        if (!report_bare_char(*p))
            break;
    if (!*p) {
        fputs(masked.c_str(), f);
        return;
    }
    fputc('"', f);
    for (p = (const unsigned char *)masked.c_str(); *p; p++) {
        if (*p == '\\' || *p == '"' || *p == '$' || *p == '`')
            fprintf(f, "\\%c", *p);
        else if (*p < ' ' || *p > '~')
            fprintf(f, "\\x%02x", *p);
        else
            fputc(*p, f);
    }
    fputc('"', f);
}

FILE *open_report_for_writing(const char *name)
{
    // Owner-only: the report holds the command line and debug logs.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // A file left by an earlier run may have wider rights; narrow them.
    (void)fchmod(fd, 0600);
    FILE *f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

} // namespace

// Replaces the password of every URL's user info ("scheme://user:pass@host")
// by "***", so neither the console nor the report keeps it in the clear. The
// text may be a whole log line: the authority also ends at white space or a
// quote, which user info never holds unescaped.
std::string mask_url_passwords(const char *arg)
{
    std::string s(arg ? arg : "");
    size_t from = 0;
    for (;;) {
        size_t sep = s.find("://", from);
        if (sep == std::string::npos)
            break;
        size_t auth = sep + 3;
        size_t end = s.find_first_of("/?#'\" \t\r\n", auth);
        if (end == std::string::npos)
            end = s.size();
        size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= auth && at < end) {
            size_t colon = s.find(':', auth);
            if (colon != std::string::npos && colon < at) {
                s.replace(colon + 1, at - colon - 1, "***");
                end = colon + 1 + 3 + (end - at);
            }
        }
        from = end;
    }
    return s;
}

void dll_search_path_restrict(void)
{
    // The dynamic loader never searches the current directory unless the
    // environment asks for it; the environment is left alone.
}

void cmdline_preparse(int argc, char **argv, const CmdOptionDef *table)
{
    option_table_check(table);

    int idx = early_find(argc, argv, table, "loglevel", true);
    if (!idx)
        idx = early_find(argc, argv, table, "v", true);
    if (idx && argv[idx + 1])
        set_loglevel(nullptr, "loglevel", argv[idx + 1]);

    idx = early_find(argc, argv, table, "report", false);
    const char *env = getenv("ZQREPORT");
    if (idx || env) {
        FILE *f = nullptr;
        int ret = report_open(env, &f);
        if (ret >= 0 && f) {
            fprintf(f, "Command line:\n");
            for (int i = 0; i < argc; i++) {
                dump_argument(f, argv[i]);
                fputc(i < argc - 1 ? ' ' : '\n', f);
            }
            fflush(f);
        }
    }

    if (early_find(argc, argv, table, "hide_banner", false))
        hide_banner = 1;
}

int report_open(const char *env, FILE **out)
{
    if (report_file)
        return 0;

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);

    char *filename_template = nullptr;
    bool level_given = false;
    int count = 0;
    while (env && *env) {
        char *key = nullptr, *val = nullptr;
        int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &val);
        if (ret < 0) {
            if (count)
                av_log(nullptr, AV_LOG_ERROR,
                       "Failed to parse ZQREPORT environment variable: %s\n", av_err2str(ret));
            break;
        }
        if (*env)
            env++;
        count++;
        if (!strcmp(key, "file")) {
            av_free(filename_template);
            filename_template = val;
            val = nullptr;
        } else if (!strcmp(key, "level")) {
            char *tail;
            errno = 0;
            long lvl = strtol(val, &tail, 10);
            if (*tail || tail == val || errno == ERANGE || lvl < INT_MIN || lvl > INT_MAX) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                av_free(key);
                av_free(val);
                av_free(filename_template);
                return AVERROR(EINVAL);
            }
            report_level = (int)lvl;
            level_given = true;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in ZQREPORT\n", key);
        }
        av_free(val);
        av_free(key);
    }

    AVBPrint filename;
    av_bprint_init(&filename, 0, AV_BPRINT_SIZE_AUTOMATIC);
    const char *tmpl = filename_template ? filename_template : "%p-%t.log";
    for (const char *p = tmpl; *p; p++) {
        if (*p != '%') {
            av_bprint_chars(&filename, *p, 1);
            continue;
        }
        p++;
        if (!*p)
            break;
        switch (*p) {
        case 'p':
            av_bprintf(&filename, "%s", program_short_name);
            break;
        case 't':
            av_bprintf(&filename, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
        case '%':
            av_bprint_chars(&filename, '%', 1);
            break;
        default:
            break;
        }
    }
    av_free(filename_template);
    char *name = nullptr;
    if (!av_bprint_is_complete(&filename) || av_bprint_finalize(&filename, &name) < 0 ||
        !name) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
        return AVERROR(ENOMEM);
    }

    if (!level_given)
        report_level = FFMAX(report_level, av_log_get_level());

    FILE *f = open_report_for_writing(name);
    if (!f) {
        int ret = AVERROR(errno);
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", name,
               strerror(errno));
        av_free(name);
        return ret;
    }
    report_file = f;
    av_log_set_callback(report_log_callback);
    av_log(nullptr, AV_LOG_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n"
           "Log level: %d\n",
           program_short_name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec, name, report_level);
    av_free(name);
    if (out)
        *out = report_file;
    return 0;
}

void report_log_callback(void *ptr, int level, const char *fmt, va_list vl)
{
    va_list vl2;
    va_copy(vl2, vl);
    av_log_default_callback(ptr, level, fmt, vl);
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        char line[1024];
        av_log_format_line2(ptr, level, fmt, vl2, line, sizeof(line), &report_print_prefix);
        if (report_file && level <= report_level) {
            // Library lines quote URLs too: every line is masked.
            const std::string masked = mask_url_passwords(line);
            errno = 0;
            int failed = fputs(masked.c_str(), report_file) < 0;
            failed |= fflush(report_file) != 0;
            if (failed && !report_write_failed) {
                // Once, and straight to standard error: the log callback
                // must not call itself.
                report_write_failed = 1;
                fprintf(stderr, "Error writing the report file, loss of information "
                        "possible: %s\n", strerror(errno ? errno : EIO));
            }
        }
    }
    va_end(vl2);
}

int set_loglevel(void *optctx, const char *opt, const char *arg)
{
    static const struct {
        const char *name;
        int level;
    } log_levels[] = {
        { "quiet", AV_LOG_QUIET },     { "panic", AV_LOG_PANIC }, { "fatal", AV_LOG_FATAL },
        { "error", AV_LOG_ERROR },     { "warning", AV_LOG_WARNING },
        { "info", AV_LOG_INFO },       { "verbose", AV_LOG_VERBOSE },
        { "debug", AV_LOG_DEBUG },     { "trace", AV_LOG_TRACE },
    };
    static const struct {
        const char *word;
        int flag;
    } flag_words[] = {
        { "repeat", AV_LOG_SKIP_REPEATED },
        { "level", AV_LOG_PRINT_LEVEL },
        { "time", AV_LOG_PRINT_TIME },
        { "datetime", AV_LOG_PRINT_DATETIME },
    };

    int flags = av_log_get_flags();
    int level = av_log_get_level();
    int words = 0;

    if (!arg)
        arg = "";
    while (*arg) {
        const char *token = arg;
        int cmd = 0;
        if (*token == '+' || *token == '-')
            cmd = *token++;
        // The first word without a sign makes the flags absolute.
        int new_flags = (!words && !cmd) ? 0 : flags;
        const char *rest = nullptr;
        int flag = 0;
        for (const auto &w : flag_words) {
            if (av_strstart(token, w.word, &rest)) {
                flag = w.flag;
                break;
            }
        }
        if (!flag)
            break;
        // "repeat" means: do not skip repeated lines.
        bool set = (flag == AV_LOG_SKIP_REPEATED) ? (cmd == '-') : (cmd != '-');
        flags = set ? (new_flags | flag) : (new_flags & ~flag);
        arg = rest;
        words++;
    }

    if (*arg) {
        if (*arg == '+')
            arg++;
        else if (!words)
            flags = av_log_get_flags();

        bool found = false;
        for (const auto &l : log_levels) {
            if (!strcmp(l.name, arg)) {
                level = l.level;
                found = true;
                break;
            }
        }
        if (!found) {
            char *tail;
            errno = 0;
            long n = strtol(arg, &tail, 10);
            if (!*arg || *tail || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
                av_log(nullptr, AV_LOG_FATAL,
                       "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
                for (const auto &l : log_levels)
                    av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", l.name);
                av_log(nullptr, AV_LOG_FATAL, "Possible flags are:\n");
                for (const auto &w : flag_words)
                    av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", w.word);
                return AVERROR(EINVAL);
            }
            level = (int)n;
        }
    }

    av_log_set_flags(flags);
    av_log_set_level(level);
    return 0;
}

int set_report(void *optctx, const char *opt, const char *arg)
{
    // The "no" form that the row lookup also admits (-noreport) asks for no
    // report: it opens none, as the early scan does.
    if (opt && *opt == '/')
        opt++;
    if (opt && !strncmp(opt, "no", 2))
        return 0;
    return report_open(nullptr, nullptr);
}

int set_max_alloc(void *optctx, const char *opt, const char *arg)
{
    char *tail;
    long max = strtol(arg, &tail, 10);
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
        return AVERROR(EINVAL);
    }
    // A negative value wraps to the largest size: no limit.
    av_max_alloc((size_t)max);
    return 0;
}

int set_cpuflags(void *optctx, const char *opt, const char *arg)
{
    unsigned flags = (unsigned)av_get_cpu_flags();
    int ret = av_parse_cpu_caps(&flags, arg);
    if (ret < 0)
        return ret;
    av_force_cpu_flags((int)flags);
    return 0;
}

int set_cpucount(void *optctx, const char *opt, const char *arg)
{
    static const AVOption opts[] = {
        { .name = "count", .help = nullptr, .offset = 0, .type = AV_OPT_TYPE_INT,
          .default_val = { .i64 = -1 }, .min = -1, .max = INT_MAX },
        { nullptr },
    };
    static const AVClass cls = {
        .class_name = "cpucount",
        .item_name = av_default_item_name,
        .option = opts,
        .version = LIBAVUTIL_VERSION_INT,
    };
    const AVClass *pclass = &cls;
    int count = 0;
    int ret = av_opt_eval_int(&pclass, opts, arg, &count);
    if (!ret)
        av_cpu_force_count(count);
    return ret;
}

int print_version(void *optctx, const char *opt, const char *arg)
{
    av_log_set_callback(help_log_callback);
    print_program_info(0, AV_LOG_INFO);
    print_all_libs_info(SHOW_VERSION, AV_LOG_INFO);
    return 0;
}

int print_buildconf(void *optctx, const char *opt, const char *arg)
{
    av_log_set_callback(help_log_callback);
    const char *indent = "  ";
    av_log(nullptr, AV_LOG_INFO, "\n%sconfiguration:\n", indent);

    // Cut before every " --", except where it follows "pkg-config" (an option
    // such as --pkg-config-flags="pkg-config --static" keeps its value).
    const std::string conf = build_configuration();
    size_t start = 0;
    while (start < conf.size()) {
        size_t cut = start;
        for (;;) {
            cut = conf.find(" --", cut);
            if (cut == std::string::npos)
                break;
            static const char pc[] = "pkg-config";
            const size_t pclen = sizeof(pc) - 1;
            if (cut >= pclen && conf.compare(cut - pclen, pclen, pc) == 0) {
                cut += 1;
                continue;
            }
            break;
        }
        size_t end = cut == std::string::npos ? conf.size() : cut;
        if (end > start)
            av_log(nullptr, AV_LOG_INFO, "%s%s%s\n", indent, indent,
                   conf.substr(start, end - start).c_str());
        start = end == conf.size() ? end : end + 1;
    }
    return 0;
}

int print_license(void *optctx, const char *opt, const char *arg)
{
    av_log_set_callback(help_log_callback);
    av_log(nullptr, AV_LOG_INFO,
           "%s is part of a suite of media command-line programs.\n"
           "Copyright (c) 2026 the developers of this media program suite\n"
           "\n"
           "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
           "of this software and associated documentation files (the \"Software\"), to deal\n"
           "in the Software without restriction, including without limitation the rights\n"
           "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
           "copies of the Software, and to permit persons to whom the Software is\n"
           "furnished to do so, subject to the following conditions:\n"
           "\n"
           "The above copyright notice and this permission notice shall be included in all\n"
           "copies or substantial portions of the Software.\n"
           "\n"
           "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
           "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
           "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
           "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
           "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
           "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
           "SOFTWARE.\n"
           "\n"
           "This program is linked with media libraries licensed under the terms of\n"
           "\"%s\"; a program distributed in that form is subject to those terms too.\n",
           program_short_name, avcodec_license());
    return 0;
}

void print_banner(int argc, char **argv, const CmdOptionDef *table)
{
    int idx = cmdline_find_option(argc, argv, table, "version");
    if (hide_banner || idx)
        return;
    // Asking every library for its version loads the ones that are loaded
    // on first use; a banner that neither the console nor the report would
    // show is skipped whole.
    if (av_log_get_level() < AV_LOG_INFO && !(report_file && report_level >= AV_LOG_INFO))
        return;
    print_program_info(INDENT, AV_LOG_INFO);
    print_all_libs_info(INDENT | SHOW_CONFIG, AV_LOG_INFO);
    print_all_libs_info(INDENT | SHOW_VERSION, AV_LOG_INFO);
}

FILE *fopen_utf8_path(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    // Paths are bytes here: no conversion, no length prefix.
    return fopen(path, "r");
}

int ask_yes_no(void)
{
    int c = getchar();
    if (c == '\n' || c == EOF)
        return 0;
    int yes = (c == 'y' || c == 'Y');
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}

void help_log_callback(void *ptr, int level, const char *fmt, va_list vl)
{
    vfprintf(stdout, fmt, vl);
}
