// Option rows, single options, the simple parser, group application, the
// number rule, the array helpers and file reading.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmdutils.h"
#include "log_capture.h"
#include "opt_common.h"
#include "test_table.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

struct Parsed {
    int ret;
    TestCtx ctx{};
    std::vector<std::string> positionals;
};

// The callback below has no use for its context argument, so the target list goes through this
// global. parse_simple() sets it before each parse, and the list must live until that parse
// returns.
std::vector<std::string> *g_positionals;

int collect_positional(void *, const char *arg)
{
    g_positionals->push_back(arg);
    return 0;
}

// Takes the words by value because it puts a program name in front and hands out writable pointers
// to them. Those pointers hold since args isn't changed after argv is built.
int parse_simple(std::vector<std::string> args, TestCtx *ctx, std::vector<std::string> *pos)
{
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // The array ends with a null pointer like a real argv, but the count passed on leaves it out.
    argv.push_back(nullptr);
    g_positionals = pos;
    return options_parse_simple(ctx, (int)args.size(), argv.data(), test_table,
                                collect_positional);
}

// One run of the simple parser. An empty msg means that no message is checked, and a null check
// means that the stored values aren't looked at.
struct SimpleCase {
    const char *label;
    std::vector<std::string> args;
    int ret;
    int level;           // level of the expected message (ignored when msg is empty)
    std::string msg;     // expected message text (a whole line)
    std::function<void(const TestCtx &, const std::vector<std::string> &)> check;
};

// Parameterised test names show the case label, not the record's bytes.
void PrintTo(const SimpleCase &c, std::ostream *os)
{
    *os << c.label;
}

// Handler calls, the banner flag and the option dictionaries are global, so each case clears them
// to keep the results of one from reaching the next.
class SimpleParse : public ::testing::TestWithParam<SimpleCase> {
protected:
    void SetUp() override
    {
        handler_calls.clear();
        hide_banner = 0;
    }
    void TearDown() override { avoption_dicts_free(); }
};

// Level and text must both match exactly, so a message logged at another level or with extra words
// doesn't count.
bool has_line(const LogCapture &cap, int level, const std::string &text)
{
    for (const auto &l : cap.lines())
        if (l.level == level && l.text == text)
            return true;
    return false;
}

TEST_P(SimpleParse, Case)
{
    const SimpleCase &c = GetParam();
    // The capture must exist before the parse, or messages from it would be missed.
    LogCapture cap;
    TestCtx ctx{};
    std::vector<std::string> pos;
    int ret = parse_simple(c.args, &ctx, &pos);
    EXPECT_EQ(ret, c.ret) << av_err2str(ret) << "\n" << cap.dump();
    if (!c.msg.empty()) {
        EXPECT_TRUE(has_line(cap, c.level, c.msg)) << cap.dump();
    }
    // The check runs before the context is freed, as it reads strings and lists that the context
    // holds.
    if (c.check)
        c.check(ctx, pos);
    test_ctx_free(&ctx);
}

using V = std::vector<std::string>;
// EINVAL is a macro and can't be used as a name, hence the underscore. This is the negative error
// code that the parser returns.
const int EINVAL_ = AVERROR(EINVAL);

// The number cases sit at the limits. 9223372036854775808 is 2^63, one more than the int64
// maximum; as a double it equals the upper bound, so it passes the range test and must fail the
// integer test. Infinity fails the range test, and -2^63 fits exactly. NaN is refused for integers
// but stored for a double.
const SimpleCase simple_cases[] = {
    { "int", { "-tint", "42" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.i, 42); } },
    { "int_negative_hex", { "-tint", "-0x10" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.i, -16); } },
    { "int_fraction", { "-tint", "1.5" }, EINVAL_, AV_LOG_FATAL,
      "Expected int64 for tint but found 1.5", nullptr },
    { "int_range", { "-tint", "3000000000" }, EINVAL_, AV_LOG_FATAL,
      "The value for tint was 3000000000 which is not within -2147483648.000000 - "
      "2147483647.000000",
      nullptr },
    { "int_nan", { "-tint", "nan" }, EINVAL_, AV_LOG_FATAL, "Expected int64 for tint but found nan",
      nullptr },
    { "int_trailing", { "-tint", "12abc" }, EINVAL_, AV_LOG_FATAL,
      "Expected number for tint but found: 12abc", nullptr },
    { "int64_two_to_63", { "-tint64", "9223372036854775808" }, EINVAL_, AV_LOG_FATAL,
      "Expected int64 for tint64 but found 9223372036854775808", nullptr },
    { "int64_inf", { "-tint64", "inf" }, EINVAL_, AV_LOG_FATAL,
      "The value for tint64 was inf which is not within -9223372036854775808.000000 - "
      "9223372036854775808.000000",
      nullptr },
    { "int64_nan", { "-tint64", "nan" }, EINVAL_, AV_LOG_FATAL,
      "Expected int64 for tint64 but found nan", nullptr },
    { "int64_min", { "-tint64", "-9223372036854775808" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.i64, INT64_MIN); } },
    { "int64_suffix", { "-tint64", "2K" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.i64, 2000); } },
    { "float_text", { "-tfloat", "abc" }, EINVAL_, AV_LOG_FATAL,
      "Expected number for tfloat but found: abc", nullptr },
    { "float_inf", { "-tfloat", "inf" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_TRUE(std::isinf(c.f)); } },
    { "double_nan", { "-tdouble", "nan" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_TRUE(std::isnan(c.d)); } },
    { "double", { "-tdouble", "2.25" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.d, 2.25); } },
    { "time_seconds", { "-ttime", "1.5" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.t, 1500000); } },
    { "time_clock", { "-ttime", "00:01:02.5" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.t, 62500000); } },
    { "time_bad", { "-ttime", "bogus" }, EINVAL_, AV_LOG_ERROR,
      "Invalid duration for option ttime: bogus", nullptr },
    { "string_replaced", { "-tstr", "a", "-tstr", "b" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_STREQ(c.s, "b"); } },
    { "bool_leaves_next", { "-hide_banner", "0" }, 0, 0, "",
      [](const TestCtx &, const V &p) {
          // A boolean option takes no value: the flag is set to 1 and the "0" after it stays a
          // positional argument instead of clearing it.
          EXPECT_EQ(hide_banner, 1);
          EXPECT_EQ(p, V{ "0" });
      } },
    { "bool_no_prefix", { "-hide_banner", "-nohide_banner" }, 0, 0, "",
      [](const TestCtx &, const V &) { EXPECT_EQ(hide_banner, 0); } },
    { "bool_offset", { "-tbool" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.b, 1); } },
    { "no_prefix_non_bool", { "-notint", "5" }, 0, 0, "",
      [](const TestCtx &c, const V &) { EXPECT_EQ(c.i, 5); } },
    { "dashdash", { "--", "-x", "-tint", "3" }, 0, 0, "",
      [](const TestCtx &c, const V &p) {
          // The extra parentheses are needed because the commas inside the braces would split the
          // macro's arguments.
          EXPECT_EQ(p, (V{ "-x", "-tint", "3" }));
          // After "--" even a known option is plain text, so nothing was stored.
          EXPECT_EQ(c.i, 0);
      } },
    { "dash_alone", { "-", "in" }, 0, 0, "",
      [](const TestCtx &, const V &p) { EXPECT_EQ(p, (V{ "-", "in" })); } },
    { "help_last_null_topic", { "-h" }, AVERROR_EXIT, 0, "",
      [](const TestCtx &, const V &) {
          ASSERT_EQ(handler_calls.size(), 1u);
          // With no word after it, the help option passes a null topic on instead of failing for a
          // missing argument; the handler records it as this text.
          EXPECT_EQ(handler_calls[0].second, "<null>");
      } },
    { "help_topic", { "-h", "long", "x" }, AVERROR_EXIT, 0, "",
      [](const TestCtx &, const V &p) {
          ASSERT_EQ(handler_calls.size(), 1u);
          EXPECT_EQ(handler_calls[0].second, "long");
          // The exit code ends the parse at once, so the trailing "x" is never collected.
          EXPECT_TRUE(p.empty());
      } },
    { "flag_handler_sees_next", { "-tflag", "pos" }, 0, 0, "",
      [](const TestCtx &, const V &p) {
          ASSERT_EQ(handler_calls.size(), 1u);
          // The handler is shown the next word, but the option doesn't consume it, so "pos" also
          // turns up in the positional list below.
          EXPECT_EQ(handler_calls[0], std::make_pair(std::string("tflag"), std::string("pos")));
          EXPECT_EQ(p, V{ "pos" });
      } },
    { "handler_arg", { "-tfunc", "val", "pos" }, 0, 0, "",
      [](const TestCtx &, const V &p) {
          ASSERT_EQ(handler_calls.size(), 1u);
          EXPECT_EQ(handler_calls[0].second, "val");
          // This handler does take an argument: "val" is consumed and only "pos" is left over.
          EXPECT_EQ(p, V{ "pos" });
      } },
    { "unknown", { "-x", "1" }, AVERROR_OPTION_NOT_FOUND, AV_LOG_ERROR,
      "Failed to set value '1' for option 'x': Option not found", nullptr },
    { "missing_arg", { "-tint" }, EINVAL_, AV_LOG_ERROR, "Missing argument for option 'tint'",
      nullptr },
    { "handler_fails", { "-tfail", "z" }, AVERROR(EIO), AV_LOG_ERROR,
      "Failed to set value 'z' for option 'tfail': Input/output error", nullptr },
    { "exit_row_with_arg", { "-texit", "a", "b" }, AVERROR_EXIT, 0, "",
      [](const TestCtx &, const V &p) { EXPECT_TRUE(p.empty()); } },
    { "per_spec", { "-tspec:a:0", "3", "-tspec", "4" }, 0, 0, "",
      [](const TestCtx &c, const V &) {
          // Both uses are kept in the order given. The text after the first ':' is the specifier,
          // so "tspec:a:0" stores "a:0" and the plain form stores an empty string.
          ASSERT_EQ(c.spec.nb_opt, 2);
          EXPECT_STREQ(c.spec.opt[0].spec_text, "a:0");
          EXPECT_EQ(c.spec.opt[0].value.i, 3);
          EXPECT_STREQ(c.spec.opt[1].spec_text, "");
          EXPECT_EQ(c.spec.opt[1].value.i, 4);
          EXPECT_EQ(c.spec.type, OPT_TYPE_INT);
          ASSERT_NE(c.spec.def, nullptr);
          EXPECT_STREQ(c.spec.def->name, "tspec");
          // Specifiers of per-spec rows are not parsed.
          EXPECT_EQ(c.spec.opt[0].spec.media_type, 0);
      } },
    { "per_stream", { "-tstream:a:1", "x" }, 0, 0, "",
      [](const TestCtx &c, const V &) {
          ASSERT_EQ(c.stream.nb_opt, 1);
          // Unlike the per-spec row above, this one parses its specifier: "a:1" becomes the audio
          // type and index 1.
          EXPECT_EQ(c.stream.opt[0].spec.media_type, AVMEDIA_TYPE_AUDIO);
          EXPECT_EQ(c.stream.opt[0].spec.idx, 1);
          EXPECT_STREQ(c.stream.opt[0].value.str, "x");
          EXPECT_EQ(c.stream.type, OPT_TYPE_STRING);
      } },
    { "per_stream_bad_spec", { "-tstream:vv", "x" }, EINVAL_, AV_LOG_ERROR,
      "Trailing garbage at the end of a stream specifier: vv",
      [](const TestCtx &c, const V &) {
          // The grown entry stays in the list.
          EXPECT_EQ(c.stream.nb_opt, 1);
      } },
    { "canonical_row", { "-tcanon:v", "y" }, 0, 0, "",
      [](const TestCtx &c, const V &) {
          // The option is spelled "tcanon", but its value lands in the list of "tstrs", and the
          // list's definition names that row.
          ASSERT_EQ(c.strs.nb_opt, 1);
          ASSERT_NE(c.strs.def, nullptr);
          EXPECT_STREQ(c.strs.def->name, "tstrs");
      } },
    { "file_on_bool", { "-/hide_banner", "/nonexistent/value" }, EINVAL_, AV_LOG_FATAL,
      "Requested to load an argument from file for an option 'hide_banner' which does not take "
      "an argument",
      nullptr },
    { "file_missing", { "-/tstr", "/nonexistent/value" }, EINVAL_, AV_LOG_FATAL,
      "Error reading the value for option 'tstr' from file: /nonexistent/value", nullptr },
    { "passthrough_routes", { "-threads", "4", "in" }, 0, 0, "",
      [](const TestCtx &, const V &p) {
          EXPECT_EQ(p, V{ "in" });
          // The option isn't stored in the context; it goes to a global dictionary, which TearDown
          // frees after this check.
          const AVDictionaryEntry *e = av_dict_get(route_codec, "threads", nullptr, 0);
          ASSERT_NE(e, nullptr);
          EXPECT_STREQ(e->value, "4");
      } },
};

// The label becomes the test's name, so labels must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Options, SimpleParse, ::testing::ValuesIn(simple_cases),
                         [](const auto &tp) { return std::string(tp.param.label); });

TEST(SimpleParseExtra, FileOnBoolOpensNothing)
{
    LogCapture cap;
    TestCtx ctx{};
    std::vector<std::string> pos;
    EXPECT_EQ(parse_simple({ "-/hide_banner", "/nonexistent/value" }, &ctx, &pos),
              AVERROR(EINVAL));
    // The path doesn't exist, so any attempt to open it would log this. Its absence shows that the
    // option is refused first.
    EXPECT_FALSE(cap.contains("Error opening file")) << cap.dump();
}

TEST(SimpleParseExtra, FileMissingLogsOpenError)
{
    LogCapture cap;
    TestCtx ctx{};
    std::vector<std::string> pos;
    parse_simple({ "-/tstr", "/nonexistent/value" }, &ctx, &pos);
    // The reader logs this line itself; the "file_missing" case in the table covers the second
    // line, which names the option.
    EXPECT_TRUE(has_line(cap, AV_LOG_ERROR, "Error opening file /nonexistent/value.")) << cap.dump();
}

TEST(SimpleParseExtra, InitHwDeviceListIsQuiet)
{
    LogCapture cap;
    TestCtx ctx{};
    std::vector<std::string> pos;
    // Both words fail with the same code. For "list" the general failure message must stay away,
    // while for "cuda" it must appear.
    EXPECT_EQ(parse_simple({ "-init_hw_device", "list" }, &ctx, &pos), AVERROR(EIO));
    EXPECT_FALSE(cap.contains("Failed to set value")) << cap.dump();
    // Without this, the second search would also see the lines of the first run.
    cap.clear();
    EXPECT_EQ(parse_simple({ "-init_hw_device", "cuda" }, &ctx, &pos), AVERROR(EIO));
    EXPECT_TRUE(cap.contains("Failed to set value 'cuda' for option 'init_hw_device'"));
}

// Creates a file and returns its path, which the caller must unlink. It uses EXPECT because ASSERT
// contains a plain return, which doesn't compile in a function with a result.
std::string write_temp(const std::string &content)
{
    char path[] = "/tmp/tkoptXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    return path;
}

TEST(SimpleParseExtra, ValueFromFileKeepsEverything)
{
    LogCapture cap;
    std::string path = write_temp("hello\nworld\n");
    TestCtx ctx{};
    std::vector<std::string> pos;
    // Both options read the same file. The text is fine for the string but is no number, so the
    // parse fails at the second option while the first value is already stored.
    EXPECT_EQ(parse_simple({ "-/tstr", path, "-/tint", path.c_str() }, &ctx, &pos),
              AVERROR(EINVAL));
    // The final newline is kept as well, since the file's text isn't trimmed.
    EXPECT_STREQ(ctx.s, "hello\nworld\n");
    test_ctx_free(&ctx);

    std::string num = write_temp("17");
    // The leading '/' also works together with a specifier: the name is "tstrs", the specifier
    // "a", and the value comes from the file.
    EXPECT_EQ(parse_simple({ "-/tint", num, "-/tstrs:a", path }, &ctx, &pos), 0);
    EXPECT_EQ(ctx.i, 17);
    ASSERT_EQ(ctx.strs.nb_opt, 1);
    EXPECT_STREQ(ctx.strs.opt[0].value.str, "hello\nworld\n");
    EXPECT_STREQ(ctx.strs.opt[0].spec_text, "a");
    test_ctx_free(&ctx);
    unlink(path.c_str());
    unlink(num.c_str());
}

// The result tells the caller how many following words were used: 1 if the argument was taken, 0
// if not, and a negative code on failure.
TEST(ParseOne, ConsumedCounts)
{
    LogCapture cap;
    TestCtx ctx{};
    handler_calls.clear();
    EXPECT_EQ(option_parse_one(&ctx, "tbool", nullptr, test_table), 0);
    EXPECT_EQ(option_parse_one(&ctx, "tint", "3", test_table), 1);
    EXPECT_EQ(option_parse_one(&ctx, "tfunc", "3", test_table), 1);
    // The handler was given "3", but the count is still 0, so the caller must treat that word as
    // the next argument.
    EXPECT_EQ(option_parse_one(&ctx, "tflag", "3", test_table), 0);
    EXPECT_EQ(option_parse_one(&ctx, "tflag", nullptr, test_table), 0);
    // A handler that needs an argument fails without one, unlike the flag handler just before it.
    EXPECT_EQ(option_parse_one(&ctx, "tfunc", nullptr, test_table), AVERROR(EINVAL));
    // "notbool" is "no" plus "tbool": it clears the flag set by the first call and ignores the
    // "7".
    EXPECT_EQ(option_parse_one(&ctx, "notbool", "7", test_table), 0);
    EXPECT_EQ(ctx.b, 0);
    // A '/' right after "no" is skipped by the row lookup.
    EXPECT_EQ(option_parse_one(&ctx, "no/tint", "9", test_table), 1);
    EXPECT_EQ(ctx.i, 9);
    test_ctx_free(&ctx);
}

TEST(RowLookup, PrefixAndColon)
{
    // The name has to match in full up to the end or a ':'. "tint" therefore doesn't find
    // "tint64", and "tspec:a:0" finds "tspec".
    EXPECT_STREQ(option_find_row(test_table, "tint")->name, "tint");
    EXPECT_STREQ(option_find_row(test_table, "tint64")->name, "tint64");
    EXPECT_STREQ(option_find_row(test_table, "tspec:a:0")->name, "tspec");
    EXPECT_STREQ(option_find_row(test_table, "/tstr")->name, "tstr");
    // One leading '/' is skipped, not two. A failed lookup returns the closing row with a null
    // name, not a null pointer, so callers test the name.
    EXPECT_EQ(option_find_row(test_table, "//tstr")->name, nullptr);
    EXPECT_EQ(option_find_row(test_table, "tin2")->name, nullptr);
}

// A null msg marks a case that must succeed, and only then is value compared.
struct NumberCase {
    const char *text;
    int type;
    double min, max;
    int ret;
    const char *msg;
    double value;
};

TEST(NumberRule, Table)
{
    // The integer types have limits of their own: 5e9 fails as an int even with infinite bounds. A
    // type that isn't an integer, here the string type, accepts 1.5. "1KiB" is 1 * 1024 * 8 =
    // 8192, because the suffix B multiplies by eight.
    const NumberCase cases[] = {
        { "1.5", OPT_TYPE_INT, -INFINITY, INFINITY, AVERROR(EINVAL),
          "Expected int for n but found 1.5", 0 },
        { "5e9", OPT_TYPE_INT, -INFINITY, INFINITY, AVERROR(EINVAL),
          "Expected int for n but found 5e9", 0 },
        { "nan", OPT_TYPE_INT, -INFINITY, INFINITY, AVERROR(EINVAL),
          "Expected int for n but found nan", 0 },
        { "nan", OPT_TYPE_INT64, -INFINITY, INFINITY, AVERROR(EINVAL),
          "Expected int64 for n but found nan", 0 },
        { "7", OPT_TYPE_FLOAT, 0, 5, AVERROR(EINVAL),
          "The value for n was 7 which is not within 0.000000 - 5.000000", 0 },
        { "x7", OPT_TYPE_DOUBLE, 0, 5, AVERROR(EINVAL), "Expected number for n but found: x7", 0 },
        { "2.5", OPT_TYPE_DOUBLE, 0, 5, 0, nullptr, 2.5 },
        { "1.5", OPT_TYPE_STRING, 0, 5, 0, nullptr, 1.5 },
        { "-3", OPT_TYPE_INT, -5, 5, 0, nullptr, -3 },
        { "1KiB", OPT_TYPE_INT64, 0, 1e9, 0, nullptr, 8192 },
    };
    for (const auto &c : cases) {
        LogCapture cap;
        // No case expects -1, so a call that reports success without storing a result is noticed.
        double out = -1;
        int ret = option_parse_number("n", c.text, c.type, c.min, c.max, &out);
        EXPECT_EQ(ret, c.ret) << c.text;
        if (c.msg) {
            EXPECT_TRUE(has_line(cap, AV_LOG_FATAL, c.msg)) << c.text << "\n" << cap.dump();
        } else {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
}

TEST(Arrays, GrowLimitsAndZeroFill)
{
    LogCapture cap;
    int *arr = nullptr;
    int n = 0;
    ASSERT_EQ(array_grow((void **)&arr, sizeof(int), &n, 2), 0);
    arr[0] = 5;
    arr[1] = 6;
    // Growing from 2 to 5 keeps the old elements and sets the new ones, indexes 2 to 4, to zero.
    ASSERT_EQ(array_grow((void **)&arr, sizeof(int), &n, 5), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(arr[0], 5);
    EXPECT_EQ(arr[2], 0);
    EXPECT_EQ(arr[4], 0);
    // A request for fewer elements than there are succeeds and changes nothing, so the array never
    // shrinks.
    EXPECT_EQ(array_grow((void **)&arr, sizeof(int), &n, 3), 0);
    EXPECT_EQ(n, 5);
    // INT_MAX / 16 is 134217727 elements, or 2147483632 bytes with 16 bytes each. That is just
    // below INT_MAX and already refused, with the array and its count left as they were.
    EXPECT_EQ(array_grow((void **)&arr, 16, &n, INT_MAX / 16), AVERROR(ERANGE));
    EXPECT_TRUE(has_line(cap, AV_LOG_ERROR, "Array too big."));
    EXPECT_EQ(n, 5);
    av_freep(&arr);

    struct Elem {
        int a;
        double b;
    };
    Elem **elems = nullptr;
    int nb = 0;
    // Each element is a block of its own and the array holds pointers to them, so e0 stays valid
    // when the second call grows the array.
    Elem *e0 = (Elem *)array_append_new(&elems, sizeof(Elem), &nb);
    Elem *e1 = (Elem *)array_append_new(&elems, sizeof(Elem), &nb);
    ASSERT_NE(e0, nullptr);
    ASSERT_NE(e1, nullptr);
    EXPECT_NE(e0, e1);
    EXPECT_EQ(nb, 2);
    EXPECT_EQ(elems[1], e1);
    EXPECT_EQ(e1->a, 0);
    EXPECT_EQ(e1->b, 0.0);
    // Freeing the array doesn't free the elements, so they go first.
    av_free(e0);
    av_free(e1);
    av_freep(&elems);
}

TEST(FileReadAll, ContentAndErrors)
{
    // The length is given because the string would otherwise end at the embedded zero byte; the
    // literal has exactly 8 characters.
    std::string path = write_temp(std::string("a\0b\nlast", 8) + "\n");
    char *s = file_read_all(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a");  // NUL-terminated text: stops at the embedded NUL
    av_free(s);
    unlink(path.c_str());

    std::string empty = write_temp("");
    s = file_read_all(empty.c_str());
    ASSERT_NE(s, nullptr);
    // An empty file gives an empty string, which leaves null to mean that reading failed.
    EXPECT_STREQ(s, "");
    av_free(s);
    unlink(empty.c_str());

    LogCapture cap;
    EXPECT_EQ(file_read_all("/nonexistent/file"), nullptr);
    EXPECT_TRUE(has_line(cap, AV_LOG_ERROR, "Error opening file /nonexistent/file."));
}

// ---------------------------------------------------------------------------
// Group application.

CmdOptionGroup make_group(const CmdOptionGroupDef *def, const char *arg,
                          std::vector<CmdOption> &opts)
{
    // The group borrows the vector's storage and notes its size once, so the vector must outlive
    // the group and must not reallocate while the group is in use.
    CmdOptionGroup g{};
    g.def = def;
    g.arg = arg;
    g.options = opts.data();
    g.nb_options = (int)opts.size();
    return g;
}

TEST(GroupApply, AppliesInOrderWithDebugLines)
{
    LogCapture cap;
    TestCtx ctx{};
    std::vector<CmdOption> opts = {
        { option_find_row(test_table, "tout"), "tout", "7" },
        { option_find_row(test_table, "tstr"), "tstr", "x" },
        { option_find_row(test_table, "tstr"), "tstr", "y" },
    };
    // A row without the group's flags is refused only when the group restricts flags.
    CmdOptionGroup g = make_group(&test_group_defs[0], "out.mkv", opts);
    // Leaves only the first option. Erasing from the end doesn't move the storage, so the pointer
    // in the group still holds, but its count was taken earlier and is set again below.
    opts.erase(opts.begin() + 1, opts.end());
    g.nb_options = 1;
    EXPECT_EQ(option_group_apply(&ctx, &g, test_table), 0) << cap.dump();
    EXPECT_EQ(ctx.out_i, 7);
    // The line joins the group's name, "output url", with its argument; the next one shows the
    // option's name, help text and value.
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG, "Parsing a group of options: output url out.mkv."));
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG, "Applying option tout (output int) with argument 7."));
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG, "Successfully parsed a group of options."));

    std::vector<CmdOption> global = {
        { option_find_row(test_table, "tstr"), "tstr", "x" },
        { option_find_row(test_table, "h"), "h", nullptr },
        { option_find_row(test_table, "tint"), "tint", "1" },
    };
    CmdOptionGroup gg = make_group(&global_option_group, "", global);
    cap.clear();
    // The help option ends the group with the exit code: the string before it was applied, the
    // integer after it is not, and the closing success line is missing.
    EXPECT_EQ(option_group_apply(&ctx, &gg, test_table), AVERROR_EXIT);
    EXPECT_STREQ(ctx.s, "x");
    EXPECT_EQ(ctx.i, 0);  // never reached
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG, "Applying option h (show help) with argument (null)."))
        << cap.dump();
    EXPECT_FALSE(cap.contains("Successfully parsed"));
    test_ctx_free(&ctx);
}

TEST(GroupApply, RefusesOptionOfOtherFileKind)
{
    LogCapture cap;
    TestCtx ctx{};
    std::vector<CmdOption> opts = {
        { option_find_row(test_table, "tin"), "tin", "7" },
    };
    CmdOptionGroup g = make_group(&test_group_defs[0], "out.mkv", opts);
    // The row is meant for input files and the group is an output, so the option is refused before
    // anything is stored.
    EXPECT_EQ(option_group_apply(&ctx, &g, test_table), AVERROR(EINVAL));
    EXPECT_TRUE(has_line(cap, AV_LOG_ERROR,
                         "Option tin (input int) cannot be applied to output url out.mkv -- you "
                         "are trying to apply an input option to an output file or vice versa. "
                         "Move this option before the file it belongs to."))
        << cap.dump();
    EXPECT_EQ(ctx.in_i, 0);
}

// ---------------------------------------------------------------------------
// The 32 common rows.

TEST(CommonRows, NamesFlagsAndTexts)
{
    struct Row {
        const char *name;
        uint32_t flags;
        const char *arg_name;
        const char *help;
    };
    // Short names for the flags, to keep the table below readable.
    const uint32_t X = OPTF_EXIT, E = OPTF_EXPERT, A = OPTF_TAKES_ARG;
    // The order counts as well as the contents: row i here is compared with row i of the real
    // table.
    const Row rows[] = {
        { "L", X, nullptr, "show license" },
        { "license", X, nullptr, "show license" },
        { "h", X, "topic", "show help" },
        { "?", X | E, "topic", "show help" },
        { "help", X | E, "topic", "show help" },
        { "-help", X | E, "topic", "show help" },
        { "version", X, nullptr, "show version" },
        { "buildconf", X | E, nullptr, "show build configuration" },
        { "formats", X | E, nullptr, "show available formats" },
        { "muxers", X, nullptr, "show available muxers" },
        { "demuxers", X, nullptr, "show available demuxers" },
        { "devices", X, nullptr, "show available devices" },
        { "codecs", X | E, nullptr, "show available codecs" },
        { "decoders", X, nullptr, "show available decoders" },
        { "encoders", X, nullptr, "show available encoders" },
        { "bsfs", X | E, nullptr, "show available bit stream filters" },
        { "protocols", X | E, nullptr, "show available protocols" },
        { "filters", X, nullptr, "show available filters" },
        { "pix_fmts", X, nullptr, "show available pixel formats" },
        { "layouts", X, nullptr, "show standard channel layouts" },
        { "sample_fmts", X, nullptr, "show available audio sample formats" },
        { "dispositions", X | E, nullptr, "show available stream dispositions" },
        { "colors", X | E, nullptr, "show available color names" },
        { "loglevel", A | E, "loglevel", "set logging level" },
        { "v", A, "loglevel", "set logging level" },
        { "report", E, nullptr, "generate a report" },
        { "max_alloc", A | E, "bytes", "set maximum size of a single allocated block" },
        { "cpuflags", A | E, "flags", "force specific cpu flags" },
        { "cpucount", A | E, "count", "force specific cpu count" },
        { "hide_banner", E, "hide_banner", "do not show program banner" },
        { "sources", X | E, "device", "list sources of the input device" },
        { "sinks", X | E, "device", "list sinks of the output device" },
    };
    // Adding or removing a common row without updating this list stops the build.
    static_assert(sizeof(rows) / sizeof(rows[0]) == CMDUTILS_COMMON_OPTIONS_COUNT);
    for (int i = 0; i < CMDUTILS_COMMON_OPTIONS_COUNT; i++) {
        const CmdOptionDef &r = common_option_rows[i];
        // Adds the option's name to any failure below, which would otherwise give only a line
        // inside the loop.
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(r.name, rows[i].name);
        EXPECT_EQ(r.flags, rows[i].flags);
        // The string comparison accepts null on both sides as equal, which the rows without an
        // argument name rely on.
        EXPECT_STREQ(r.arg_name, rows[i].arg_name);
        EXPECT_STREQ(r.help_text, rows[i].help);
        // Row 29 is hide_banner, the only one that writes a variable; all the others call a
        // handler, which must not be null. Moving rows means changing this index and the two
        // below.
        if (i == 29) {
            EXPECT_EQ(r.type, OPT_TYPE_BOOL);
            EXPECT_EQ(r.u.target, (void *)&hide_banner);
        } else {
            EXPECT_EQ(r.type, OPT_TYPE_FUNC);
            EXPECT_NE(r.u.func_arg, nullptr);
        }
    }
    // The closing row sits one past the counted ones; lookups stop at its null name.
    EXPECT_EQ(common_option_rows[CMDUTILS_COMMON_OPTIONS_COUNT].name, nullptr);
    EXPECT_EQ(common_option_rows[2].u.func_arg, &print_help_topic);
    EXPECT_EQ(common_option_rows[24].u.func_arg, &set_loglevel);
    // Aborts if a row breaks a rule, so simply returning is the check.
    option_table_check(common_option_rows);
}

TEST(CommonRows, DoubleDashHelpIsAnOption)
{
    // "--help" is the row "-help" after its first '-'.
    EXPECT_STREQ(option_find_row(common_option_rows, "-help")->name, "-help");
    EXPECT_STREQ(option_find_row(common_option_rows, "hide_banner")->name, "hide_banner");
}

// ---------------------------------------------------------------------------
// Broken tables abort with the rule text.

using TableDeathTest = ::testing::Test;

std::string assertion_regex(const char *rule)
{
    // The rule texts contain brackets, stars and bars, which mean something in a regular
    // expression, so the whole text is escaped. It ends at the colon, leaving whatever follows
    // open.
    return regex_literal(std::string("Assertion ") + rule + " failed at zqtools/cmdutils:");
}

TEST(TableDeathTest, RulesAbort)
{
    // The first row is valid and the second has no input or output flag, so the check must go on
    // past the first row to find it.
    static const CmdOptionDef per_file_without_kind[] = {
        { "ok", OPT_TYPE_INT, OPTF_PER_FILE | OPTF_INPUT, { .target = nullptr }, "fine", nullptr },
        { "bad", OPT_TYPE_INT, OPTF_PER_FILE, { .target = nullptr }, "broken", nullptr },
        { nullptr },
    };
    // The flag for taking an argument belongs to handler rows; a string row takes a value by its
    // type and must not carry it.
    static const CmdOptionDef takes_arg_on_value[] = {
        { "bad", OPT_TYPE_STRING, OPTF_TAKES_ARG, { .target = nullptr }, "broken", nullptr },
        { nullptr },
    };
    // A handler row has a function and no place to store a value, so neither an offset nor, in the
    // next table, a per-spec list is allowed.
    static const CmdOptionDef func_with_offset[] = {
        { "bad", OPT_TYPE_FUNC, OPTF_OFFSET, { .offset = 0 }, "broken", nullptr },
        { nullptr },
    };
    static const CmdOptionDef func_per_spec[] = {
        { "bad", OPT_TYPE_FUNC, OPTF_PER_SPEC, { .offset = 0 }, "broken", nullptr },
        { nullptr },
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text shows the flags as shifts because macros are expanded before the condition
    // becomes text. Changing the value of a flag means changing these strings.
    EXPECT_DEATH(option_table_check(per_file_without_kind),
                 assertion_regex("po->flags & ((1 << 11) | (1 << 12) | (1 << 15))"));
    EXPECT_DEATH(option_table_check(takes_arg_on_value),
                 assertion_regex("(po->type == OPT_TYPE_FUNC) || !(po->flags & (1 << 0))"));
    EXPECT_DEATH(option_table_check(func_with_offset),
                 assertion_regex("!(po->flags & ((1 << 8) | (1 << 9)))"));
    EXPECT_DEATH(option_table_check(func_per_spec),
                 assertion_regex("!(po->flags & ((1 << 8) | (1 << 9)))"));
    // The test table itself is sound.
    option_table_check(test_table);
}

TEST(TableDeathTest, WriteWithoutHandlerOrTypeAborts)
{
    // A handler row without a function, followed by a row with a type number that no branch knows.
    // Both end at the same last assertion, so one pattern serves for both.
    static const CmdOptionDef no_handler = { "bad", OPT_TYPE_FUNC, OPTF_TAKES_ARG,
                                             { .func_arg = nullptr }, "broken", nullptr };
    static const CmdOptionDef bad_type = { "bad", 42, 0, { .target = nullptr }, "broken",
                                           nullptr };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string re = assertion_regex("po->type == OPT_TYPE_FUNC && po->u.func_arg");
    // Called directly, without the table check, to show that writing a value guards itself against
    // such rows.
    EXPECT_DEATH(option_write_value(nullptr, &no_handler, "bad", "1", test_table), re);
    EXPECT_DEATH(option_write_value(nullptr, &bad_type, "bad", "1", test_table), re);
}

} // namespace
