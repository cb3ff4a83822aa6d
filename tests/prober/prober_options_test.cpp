// The prober's own option rows and their handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "scopix.h"

namespace {

// Checks the command-line layer: the option table, single handlers, a full parse of an argument
// vector, and the capture of log messages. Handlers store their results in global variables such
// as input_url and show_log, so tests built on this fixture reset that state before and after they
// run. Most tests read messages through a LogCapture object. The capture tests install
// capture_log_message as the library's callback and put back the level and the default callback
// before checking what was stored.
class ProberOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { scopix_reset_state(); }
    void TearDown() override { scopix_reset_state(); }
};

} // namespace

TEST(ProberOptionTable, HasTheCommonRowsThenItsOwn)
{
    // Fatal on a mismatch, because the lines below index the table up to entry 74.
    ASSERT_EQ(prober_option_count, 74);
    // Names are pinned at both ends of the shared rows, 0 to 31, and of the prober's own, 32 to
    // 73. Adding or moving a row means updating these indexes.
    EXPECT_STREQ(prober_option_table[0].name, "L");
    EXPECT_STREQ(prober_option_table[31].name, "sinks");
    EXPECT_STREQ(prober_option_table[32].name, "f");
    EXPECT_STREQ(prober_option_table[49].name, "show_entries");
    EXPECT_STREQ(prober_option_table[67].name, "read_intervals");
    EXPECT_STREQ(prober_option_table[73].name, "codec");
    // With 74 rows the last is 73, and the entry after it is the terminator with a null name.
    EXPECT_EQ(prober_option_table[74].name, nullptr);
    // The flags are compared as a whole, so an additional flag on these rows fails the test too.
    EXPECT_EQ(prober_option_table[42].flags, (uint32_t)OPTF_EXIT);
    EXPECT_EQ(prober_option_table[71].flags, (uint32_t)(OPTF_EXPERT | OPTF_INPUT));
    EXPECT_STREQ(prober_option_table[38].help_text,
                 "set the output printing format (available formats are: default, compact, csv, "
                 "flat, ini, json, xml)");
    option_table_check(prober_option_table); // aborts on a broken rule
}

TEST_F(ProberOptionsTest, InputAndOutputNames)
{
    LogCapture log;
    EXPECT_EQ(handle_input_argument(nullptr, "a.mkv"), 0);
    EXPECT_STREQ(input_url, "a.mkv");
    // A second positional name is an error, while a second -i below returns 0. Both log the same
    // kind of message and keep the first name.
    EXPECT_EQ(handle_input_argument(nullptr, "b.mkv"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Argument 'b.mkv' provided as input filename, but 'a.mkv' was already specified.",
        AV_LOG_ERROR));
    log.clear();
    // A second -i is reported and ignored.
    EXPECT_EQ(handle_input_option(nullptr, "i", "c.mkv"), 0);
    EXPECT_STREQ(input_url, "a.mkv");
    EXPECT_TRUE(log.contains(
        "Argument 'c.mkv' provided as input filename, but 'a.mkv' was already specified.",
        AV_LOG_ERROR));

    // A dash is stored as "pipe:", and that stored form is what the message about a second output
    // name shows.
    EXPECT_EQ(handle_output_option(nullptr, "o", "-"), 0);
    EXPECT_STREQ(output_url, "pipe:");
    EXPECT_EQ(handle_output_option(nullptr, "o", "x.json"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Argument 'x.json' provided as output filename, but 'pipe:' was already specified.",
        AV_LOG_ERROR));

    // The input name is still a.mkv here, so without a reset the dash would be reported and
    // ignored.
    scopix_reset_state();
    EXPECT_EQ(handle_input_option(nullptr, "i", "-"), 0);
    EXPECT_STREQ(input_url, "pipe:");

    // Unlike the input and output names, a repeated print_filename replaces the earlier value.
    EXPECT_EQ(handle_print_filename_option(nullptr, "print_filename", "one"), 0);
    EXPECT_EQ(handle_print_filename_option(nullptr, "print_filename", "two"), 0);
    EXPECT_STREQ(print_filename, "two");
}

TEST_F(ProberOptionsTest, ForcedDecoders)
{
    // A null message or slot means that check is skipped. The slot is the address of the global
    // pointer, so it is read after the handler has stored the name.
    struct Case {
        const char *opt, *arg;
        int result;
        const char *message;
        char **slot;
    };
    // The letter after the colon selects the slot, whichever way the option is spelled. A missing,
    // empty or unknown letter is refused, each with its own message. The rows run in order without
    // a reset between them, which the last one relies on.
    const std::vector<Case> cases = {
        { "c", "mpeg4", AVERROR(EINVAL),
          "No media specifier was specified for 'mpeg4' in option 'c'. Use -c:<media_spec> where "
          "<media_spec> can be one of: 'a' (audio), 'v' (video), 's' (subtitle), 'd' (data)",
          nullptr },
        { "codec", "flac", AVERROR(EINVAL),
          "No media specifier was specified for 'flac' in option 'codec'. Use -codec:<media_spec>",
          nullptr },
        { "c:x", "mpeg4", AVERROR(EINVAL),
          "Invalid media specifier 'x' in option 'c:x'. Must be one of: 'a' (audio), 'v' "
          "(video), 's' (subtitle), 'd' (data)",
          nullptr },
        { "c:", "mpeg4", AVERROR(EINVAL), "Invalid media specifier '' in option 'c:'", nullptr },
        { "c:v", "mpeg4", 0, nullptr, &forced_decoder_names.video },
        { "codec:a", "flac", 0, nullptr, &forced_decoder_names.audio },
        { "c:s", "subrip", 0, nullptr, &forced_decoder_names.subtitle },
        { "c:d", "bin_data", 0, nullptr, &forced_decoder_names.data },
        { "c:v", "h264", 0, nullptr, &forced_decoder_names.video }, // replaces mpeg4
    };
    for (const Case &c : cases) {
        // Made anew for each row so that the message is looked for among that row's output.
        LogCapture log;
        EXPECT_EQ(handle_codec_option(nullptr, c.opt, c.arg), c.result) << c.opt;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << log.dump();
        }
        if (c.slot) {
            EXPECT_STREQ(*c.slot, c.arg);
        }
    }
}

TEST_F(ProberOptionsTest, InputFormat)
{
    LogCapture log;
    EXPECT_EQ(handle_format_option(nullptr, "f", "matroska"), 0);
    EXPECT_NE(forced_input_format, nullptr);
    EXPECT_EQ(handle_format_option(nullptr, "f", "nosuchformat"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Unknown input format: nosuchformat", AV_LOG_ERROR));
}

TEST_F(ProberOptionsTest, OptionalFields)
{
    // The arguments are applied one after another. final_value is the variable at the end, and
    // last_result is what the last call returned.
    struct Case {
        std::vector<const char *> args;
        int final_value;
        int last_result;
    };
    // The numbers 0 and 1 take effect only while the value is still -1, meaning auto: "never" then
    // "1" stays 0, but "never", "auto", "1" ends at 1. Words are accepted in upper case, and a bad
    // value leaves the variable alone.
    const std::vector<Case> cases = {
        { { "always" }, 1, 0 },
        { { "NEVER" }, 0, 0 },
        { { "auto" }, -1, 0 },
        { { "1" }, 1, 0 },
        { { "0" }, 0, 0 },
        { { "never", "1" }, 0, 0 },
        { { "always", "0" }, 1, 0 },
        { { "never", "auto", "1" }, 1, 0 },
        { { "2" }, -1, AVERROR(EINVAL) },
        { { "x" }, -1, AVERROR(EINVAL) },
    };
    for (const Case &c : cases) {
        // The rows share one global and the fixture resets it only between tests, so it is set
        // back to auto by hand.
        show_optional_fields = -1;
        int result = 0;
        for (const char *arg : c.args)
            result = handle_optional_fields_option(nullptr, "show_optional_fields", arg);
        EXPECT_EQ(show_optional_fields, c.final_value) << c.args.back();
        EXPECT_EQ(result, c.last_result) << c.args.back();
    }
}

TEST_F(ProberOptionsTest, PrettySetsTheFourDisplayOptions)
{
    EXPECT_EQ(handle_pretty_option(nullptr, "pretty", nullptr), 0);
    EXPECT_EQ(unit, 1);
    EXPECT_EQ(prefix, 1);
    EXPECT_EQ(byte_binary_prefix, 1);
    EXPECT_EQ(sexagesimal, 1);
}

TEST_F(ProberOptionsTest, ParsingFillsTheVariables)
{
    // The "no" prefix switches a flag off, so -noprivate leaves show_private_data at 0. The last
    // word has no dash and goes to handle_input_argument.
    const char *argv_c[] = { "scopix", "-of", "json=c=1", "-show_log", "32", "-noprivate",
                             "-count_packets", "-select_streams", "v", "-show_entries",
                             "format=size", "in.mkv", nullptr };
    std::vector<char *> argv;
    for (const char **p = argv_c; *p; p++)
        argv.push_back(const_cast<char *>(*p));
    argv.push_back(nullptr);
    // The vector holds 12 words and a closing null pointer; the count passed leaves the null out.
    EXPECT_EQ(options_parse_simple(nullptr, (int)argv.size() - 1, argv.data(),
                                   prober_option_table, handle_input_argument),
              0);
    EXPECT_STREQ(output_format, "json=c=1");
    EXPECT_EQ(show_log, 32);
    EXPECT_EQ(show_private_data, 0);
    EXPECT_EQ(count_packets, 1);
    EXPECT_STREQ(select_streams, "v");
    EXPECT_STREQ(input_url, "in.mkv");
    EXPECT_NE(section_selection[SECTION_ID_FORMAT].entries, nullptr);
}

TEST(ProberReportFileError, LogsUrlAndText)
{
    LogCapture log;
    report_file_error("missing.mkv", AVERROR(ENOENT));
    EXPECT_TRUE(log.contains("missing.mkv: No such file or directory", AV_LOG_ERROR));
}

TEST(ProberLogCapture, CapturedEntriesKeepContextAndLevel)
{
    // The captured list is global and this test has no fixture, so it starts by emptying the list
    // itself.
    free_captured_logs();
    AVFormatContext *fmt = avformat_alloc_context();
    ASSERT_NE(fmt, nullptr);
    av_log_set_callback(capture_log_message);
    const int saved_level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET); // keep the console quiet; capture still sees everything
    av_log(fmt, AV_LOG_WARNING, "first %d\n\n", 1);
    av_log(nullptr, AV_LOG_INFO, "second\n");
    // Level and callback are restored before the first ASSERT, which could otherwise end the test
    // with the capture still installed.
    av_log_set_level(saved_level);
    av_log_set_callback(av_log_default_callback);

    ASSERT_EQ(captured_logs_count, 2);
    // A format context with neither an input nor an output format names itself with the string
    // "NULL" and counts as a muxer. A message logged without a context has a null pointer instead,
    // as checked for the second entry.
    EXPECT_STREQ(captured_logs[0].context_name, "NULL");
    EXPECT_EQ(captured_logs[0].log_level, AV_LOG_WARNING);
    EXPECT_EQ(captured_logs[0].category, AV_CLASS_CATEGORY_MUXER);
    EXPECT_NE(strstr(captured_logs[0].log_message, "first 1"), nullptr);
    // The message was logged with two line ends; none may remain at the end of the stored text.
    EXPECT_NE(captured_logs[0].log_message[strlen(captured_logs[0].log_message) - 1], '\n');
    EXPECT_EQ(captured_logs[1].context_name, nullptr);
    EXPECT_STREQ(captured_logs[1].log_message, "second");
    // Clearing drops the entries, while freeing also releases the array and sets the pointer to
    // null.
    clear_captured_logs();
    EXPECT_EQ(captured_logs_count, 0);
    free_captured_logs();
    EXPECT_EQ(captured_logs, nullptr);
    avformat_free_context(fmt);
}

TEST(ProberLogCapture, ThreadsLoggingAtOnceLoseNoEntry)
{
    free_captured_logs();
    av_log_set_callback(capture_log_message);
    const int saved_level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                av_log(nullptr, AV_LOG_DEBUG, "thread %d line %d\n", t, i);
        });
    }
    // All threads must finish before the callback is restored, or late messages would go to the
    // default one and be missing from the count.
    for (std::thread &th : threads)
        th.join();
    av_log_set_level(saved_level);
    av_log_set_callback(av_log_default_callback);
    // Four threads with 200 messages each make 800. The order between threads is not fixed, so
    // below only the common start of each text is checked.
    ASSERT_EQ(captured_logs_count, 800);
    for (int i = 0; i < captured_logs_count; i++)
        ASSERT_EQ(strncmp(captured_logs[i].log_message, "thread ", 7), 0) << i;
    free_captured_logs();
}
