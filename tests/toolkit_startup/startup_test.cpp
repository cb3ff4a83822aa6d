// Start-up: log level words, allocation and CPU limits, version, build
// configuration and license texts, the banner, the early scan and the
// report file written from many threads.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "opt_common.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
}

namespace {

// getline drops the line end and gives no entry for one that closes the text, so "a\nb\n" yields
// two lines. Empty lines in front or in between are kept, which the build configuration test needs
// for its blank first line.
std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The entry with a null name ends the table; no length is passed with it to print_banner or
// cmdline_preparse.
const CmdOptionDef table[] = {
    CMDUTILS_COMMON_OPTIONS,
    { nullptr },
};

// Log level and flags are global to the process. The member initializers save both when the guard
// is made, and the destructor puts them back even when a failed ASSERT leaves the test early.
struct LevelGuard {
    int level = av_log_get_level();
    int flags = av_log_get_flags();
    ~LevelGuard()
    {
        av_log_set_level(level);
        av_log_set_flags(flags);
    }
};

} // namespace

// The flags are bits: 1 skips repeated lines, 2 prints the level, 4 the time, 8 the date and time.
// The word "repeat" works in reverse, as it clears bit 1. A first flag word without a sign starts
// from zero, so "level" turns 1 into 2, while "+level" keeps the 1 and gives 3. A bare level such
// as "verbose" leaves the flags as they were, and "-8" is read as a number, not as a flag to
// remove.
TEST(SetLoglevel, FlagWordsAndLevels)
{
    LevelGuard guard;
    struct Case {
        const char *arg;
        int start_flags, start_level;
        int flags, level;
    } cases[] = {
        { "repeat+level+debug", 1, 32, 2, 48 },
        { "+level+debug", 1, 32, 3, 48 },
        { "+time", 1, 32, 5, 32 },
        { "+datetime", 1, 32, 9, 32 },
        { "time", 1, 32, 4, 32 },
        { "-repeat", 0, 32, 1, 32 },
        { "+repeat", 1, 32, 0, 32 },
        { "repeat", 3, 32, 0, 32 },
        { "level", 1, 32, 2, 32 },
        { "-level+warning", 3, 32, 1, 24 },
        { "datetime+quiet", 1, 32, 8, -8 },
        { "verbose", 3, 32, 3, 40 },
        { "+trace", 1, 32, 1, 56 },
        { "99", 1, 32, 1, 99 },
        { "-8", 1, 32, 1, -8 },
        { "quiet", 1, 32, 1, -8 },
        { "panic", 1, 32, 1, 0 },
        { "fatal", 1, 32, 1, 8 },
        { "error", 1, 32, 1, 16 },
        { "warning", 1, 32, 1, 24 },
        { "info", 1, 48, 1, 32 },
        { "debug", 1, 32, 1, 48 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        // Both values are set anew for each case, since the call before has changed them.
        av_log_set_flags(c.start_flags);
        av_log_set_level(c.start_level);
        EXPECT_EQ(set_loglevel(nullptr, "loglevel", c.arg), 0);
        EXPECT_EQ(av_log_get_flags(), c.flags);
        EXPECT_EQ(av_log_get_level(), c.level);
    }
}

// A bad word must leave flags and level untouched, even when a valid flag word came first: in
// "level+loud" the flag is recognised, only "loud" is quoted, and the flags stay at 1.
TEST(SetLoglevel, InvalidListsLevelsAndFlags)
{
    LevelGuard guard;
    struct Case {
        const char *arg;
        const char *shown; // the text the message quotes
    } cases[] = {
        { "loud", "loud" },
        { "level+loud", "loud" },
        { "12x", "12x" },
        { "99999999999", "99999999999" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        // A fresh capture for each case keeps the line count exact, as the messages of an earlier
        // case would otherwise add to it.
        LogCapture cap;
        av_log_set_flags(1);
        av_log_set_level(AV_LOG_TRACE);
        EXPECT_EQ(set_loglevel(nullptr, "v", c.arg), AVERROR(EINVAL));
        EXPECT_EQ(av_log_get_flags(), 1);
        EXPECT_EQ(av_log_get_level(), AV_LOG_TRACE);
        std::vector<std::string> expected = {
            std::string("Invalid loglevel \"") + c.shown + "\". Possible levels are numbers or:",
            "\"quiet\"", "\"panic\"", "\"fatal\"", "\"error\"", "\"warning\"", "\"info\"",
            "\"verbose\"", "\"debug\"", "\"trace\"", "Possible flags are:", "\"repeat\"",
            "\"level\"", "\"time\"", "\"datetime\"",
        };
        auto lines = cap.lines();
        // The sizes must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(lines.size(), expected.size()) << cap.dump();
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].level, AV_LOG_FATAL);
            EXPECT_EQ(lines[i].text, expected[i]);
        }
    }
}

TEST(Limits, MaxAlloc)
{
    LogCapture cap;
    EXPECT_EQ(set_max_alloc(nullptr, "max_alloc", "12x"), AVERROR(EINVAL));
    EXPECT_TRUE(cap.contains("Invalid max_alloc \"12x\".", AV_LOG_FATAL)) << cap.dump();

    // The limit is in bytes and holds for the whole process: with 4096 set, a request for 8192
    // returns null.
    EXPECT_EQ(set_max_alloc(nullptr, "max_alloc", "4096"), 0);
    void *p = av_malloc(8192);
    EXPECT_EQ(p, nullptr);
    av_free(p);
    // Lifts the limit to the libavutil default again; without this, large allocations in later
    // tests would fail.
    av_max_alloc(INT_MAX);
    p = av_malloc(8192);
    EXPECT_NE(p, nullptr);
    av_free(p);
}

TEST(Limits, CpuFlagsAndCount)
{
    LogCapture cap;
    EXPECT_LT(set_cpuflags(nullptr, "cpuflags", "bogus"), 0);
#if defined(__x86_64__)
    // The minus sign takes one flag out of the detected set and leaves the others alone.
    ASSERT_EQ(set_cpuflags(nullptr, "cpuflags", "-sse2"), 0);
    EXPECT_EQ(av_get_cpu_flags() & AV_CPU_FLAG_SSE2, 0);
#endif
    // Minus one returns to detection, so the forced set does not outlive this test.
    av_force_cpu_flags(-1);

    // The argument is evaluated as an expression, so "2*2" gives 4. For the rejected cases the
    // count field is unused and just the sign of the result is checked.
    struct Case {
        const char *arg;
        bool ok;
        int count;
    } cases[] = {
        { "3", true, 3 }, { "2*2", true, 4 }, { "-2", false, 0 }, { "abc", false, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        int ret = set_cpucount(nullptr, "cpucount", c.arg);
        if (c.ok) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(av_cpu_count(), c.count);
        } else {
            EXPECT_LT(ret, 0);
        }
    }
    // Zero drops the forced count, and av_cpu_count detects the processors again.
    av_cpu_force_count(0);
}

TEST(VersionTexts, VersionGoesToStdoutWithoutIndent)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_version(nullptr, "version", nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The default callback goes back before the first ASSERT, so that a failure cannot leave a
    // different one in place for later tests.
    av_log_set_callback(av_log_default_callback);
    auto lines = split_lines(out);
    // Ten lines are the version, the compiler, the configuration and one for each of the seven
    // libraries.
    ASSERT_EQ(lines.size(), 10u) << out;
    EXPECT_EQ(lines[0], "toolkit_startup_tests version 0.1.0");
    EXPECT_EQ(lines[1].rfind("built with ", 0), 0u);
    EXPECT_EQ(lines[2], std::string("configuration: ") + avutil_configuration());
    const char *names[] = { "avutil", "avcodec", "avformat", "avdevice",
                            "avfilter", "swscale", "swresample" };
    for (int i = 0; i < 7; i++) {
        char name[32];
        int v[6];
        // The width 31 leaves room for the terminating zero in name. %d skips the padding in front
        // of a number, so this checks the values but not the spacing.
        int n = sscanf(lines[3 + i].c_str(), "lib%31s %d.%d.%d / %d.%d.%d", name, &v[0], &v[1],
                       &v[2], &v[3], &v[4], &v[5]);
        // All seven conversions must succeed before v is read, because a partial match leaves its
        // later elements unset.
        ASSERT_EQ(n, 7) << lines[3 + i];
        EXPECT_STREQ(name, names[i]);
        // The left triple is the version compiled against and the right one the version loaded at
        // run time; they have to agree.
        EXPECT_EQ(v[0], v[3]);
        EXPECT_EQ(v[1], v[4]);
        EXPECT_EQ(v[2], v[5]);
    }
    // Compares one line literally, padding included, which the scan above lets pass.
    EXPECT_EQ(lines[3], "libavutil      " + std::to_string(LIBAVUTIL_VERSION_MAJOR) + ". " +
                            std::to_string(LIBAVUTIL_VERSION_MINOR) + "." +
                            std::to_string(LIBAVUTIL_VERSION_MICRO) + " / " +
                            std::to_string(LIBAVUTIL_VERSION_MAJOR) + ". " +
                            std::to_string(LIBAVUTIL_VERSION_MINOR) + "." +
                            std::to_string(LIBAVUTIL_VERSION_MICRO));
    EXPECT_EQ(out.find("WARNING"), std::string::npos);
}

TEST(VersionTexts, BuildconfOneOptionPerLine)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_buildconf(nullptr, "buildconf", nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    av_log_set_callback(av_log_default_callback);
    auto lines = split_lines(out);
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "  configuration:");
    std::string joined;
    // The options start at index 2, after the blank line and the heading. Cutting the four-column
    // indent and joining with single spaces must give back the configuration string exactly.
    for (size_t i = 2; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].rfind("    --", 0), 0u) << lines[i];
        if (i > 2)
            joined += ' ';
        joined.append(lines[i], 4, std::string::npos);
    }
    EXPECT_EQ(joined, avutil_configuration());
}

// print_license leaves a log callback in place that writes to stdout whatever the level is. That
// is why a trace line still shows up with the level at quiet, and why the default callback is
// restored afterwards.
TEST(VersionTexts, LicenseAndHelpCallbackGoToStdout)
{
    LevelGuard guard;
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_license(nullptr, "L", nullptr), 0);
    av_log_set_level(AV_LOG_QUIET);
    av_log(nullptr, AV_LOG_TRACE, "any level %d\n", 7);
    std::string out = testing::internal::GetCapturedStdout();
    av_log_set_callback(av_log_default_callback);
    EXPECT_NE(out.find("toolkit_startup_tests is part of"), std::string::npos) << out;
    EXPECT_NE(out.find("Permission is hereby granted"), std::string::npos);
    EXPECT_NE(out.find("any level 7\n"), std::string::npos);
}

TEST(Banner, LinesAndSuppression)
{
    LevelGuard guard;
    char prog[] = "p", version[] = "-version", file[] = "in.mkv";
    struct Case {
        const char *what;
        // The pointers refer to the writable arrays above, which must outlive the cases.
        std::vector<char *> argv;
        int hide;
        bool shown;
    } cases[] = {
        { "plain", { prog }, 0, true },
        { "hidden", { prog, file }, 1, false },
        { "version anywhere", { prog, file, version }, 0, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap;
        hide_banner = c.hide;
        c.argv.push_back(nullptr);
        // The closing null is in the array but not in the count, as with the argv of main.
        print_banner((int)c.argv.size() - 1, c.argv.data(), table);
        auto lines = cap.lines();
        if (!c.shown) {
            EXPECT_TRUE(lines.empty()) << cap.dump();
            continue;
        }
        // The same ten lines as print_version gives, here logged at info level and with all but
        // the first indented by two spaces.
        ASSERT_EQ(lines.size(), 10u) << cap.dump();
        for (const auto &l : lines)
            EXPECT_EQ(l.level, AV_LOG_INFO);
        EXPECT_EQ(lines[0].text, "toolkit_startup_tests version 0.1.0");
        EXPECT_EQ(lines[1].text.rfind("  built with ", 0), 0u);
        EXPECT_EQ(lines[2].text, std::string("  configuration: ") + avutil_configuration());
        EXPECT_EQ(lines[3].text.rfind("  libavutil      ", 0), 0u);
        EXPECT_EQ(lines[9].text.rfind("  libswresample  ", 0), 0u);
        EXPECT_FALSE(cap.contains("WARNING"));
    }
    // hide_banner is a global, so the value of the last case must not leak into other tests.
    hide_banner = 0;
}

TEST(Preparse, EarlyScanHonoursExactNames)
{
    LevelGuard guard;
    // A report requested through the environment would open a file during the scan and break the
    // check that report_file stays null.
    unsetenv("ZQREPORT");
    // In the third case the result is 40, from -loglevel, and not 16, from -v. In the last one
    // -hide_banner is taken as the value of -loglevel, so it neither hides the banner nor changes
    // the level.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int hide;
        int level; // expected log level afterwards
    } cases[] = {
        { "loglevel applied at once", { "-loglevel", "debug" }, 0, 48 },
        { "v applied at once", { "x", "-v", "error" }, 0, 16 },
        { "loglevel before v", { "-v", "error", "-loglevel", "verbose" }, 0, 40 },
        { "no form of loglevel ignored", { "-nologlevel", "debug" }, 0, 32 },
        { "hide_banner after a file", { "in.mkv", "-hide_banner" }, 1, 32 },
        { "nohide_banner does not hide", { "-nohide_banner" }, 0, 32 },
        { "exact name after the no form", { "-nohide_banner", "-hide_banner" }, 1, 32 },
        { "value of loglevel is no option", { "-loglevel", "-hide_banner" }, 0, 32 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        av_log_set_level(AV_LOG_INFO);
        hide_banner = 0;
        // store owns the text and argv only points into it, so store must be complete before the
        // pointers are taken.
        std::vector<std::string> store = { "p" };
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        LogCapture cap;
        av_log_set_level(AV_LOG_INFO);
        cmdline_preparse((int)store.size(), argv.data(), table);
        EXPECT_EQ(hide_banner, c.hide);
        EXPECT_EQ(av_log_get_level(), c.level);
        EXPECT_EQ(report_file, nullptr);
    }
    hide_banner = 0;
}

// The report is state of the process and opens once, as the second open shows: it returns 0
// although its directory does not exist.
TEST(ReportFile, ManyThreadsWriteWholeLines)
{
    LevelGuard guard;
    char tmpl[] = "/tmp/tk2reportXXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    std::string path = (dir / "threads.log").string();
    std::string env = "file=" + path + ":level=48";
    // The ordinary level stays at 32 while the report takes 48, so debug lines reach the file
    // without being wanted on the console.
    av_log_set_level(AV_LOG_INFO);
    FILE *f = nullptr;
    ASSERT_EQ(report_open(env.c_str(), &f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(report_level, 48);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the report; the mask removes the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // A second open does nothing.
    EXPECT_EQ(report_open("file=/nonexistent/dir/x.log", nullptr), 0);

    const int nthreads = 8, nlines = 200;
    std::vector<std::thread> threads;
    // Each lambda copies t, because the loop changes it while earlier threads are already running.
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < nlines; i++)
                av_log(nullptr, AV_LOG_DEBUG, "thread %d line %d of the report test\n", t, i);
        });
    for (auto &th : threads)
        th.join();
    av_log(nullptr, AV_LOG_TRACE, "above the report level\n");
    av_log_set_callback(av_log_default_callback);

    // The report has not been closed here, so finding all 1600 lines depends on each having been
    // flushed.
    std::ifstream in(path);
    std::string line;
    int count = 0, first = -1, n = 0;
    bool started = false;
    while (std::getline(in, line)) {
        // Remembers the index of the first header line, which must be 0: nothing may precede it in
        // the file.
        if (line.find("started on") != std::string::npos && first < 0)
            started = true, first = n;
        n++;
        if (line.rfind("thread ", 0) != 0)
            continue;
        int t = -1, i = -1;
        char text[128];
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        // Rebuilds the line from its two numbers. A line mixed with text from another thread would
        // differ from the result or fail the scan.
        snprintf(text, sizeof(text), "thread %d line %d of the report test", t, i);
        EXPECT_EQ(line, text);
        count++;
        EXPECT_EQ(line.find("above the report level"), std::string::npos);
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, nthreads * nlines);
    std::filesystem::remove_all(dir);
}
