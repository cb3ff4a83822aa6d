// Splitting a command line into groups, routing library options, finding an
// option on a raw command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdutils.h"
#include "log_capture.h"
#include "test_table.h"

namespace {

// Owns the strings and builds the null-terminated char** that the toolkit takes. The pointers aim
// into args, so args must not change once the constructor is done, and a copied Argv would still
// point at the strings of its source.
struct Argv {
    std::vector<std::string> args;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> a) : args(std::move(a))
    {
        // The program name takes index 0, so the caller's first argument is at index 1. It goes in
        // before any pointer is taken, because inserting at the front moves every string.
        args.insert(args.begin(), "prog");
        for (auto &s : args)
            ptrs.push_back(s.data());
        // The terminator is an entry of ptrs alone; argc() counts args and so leaves it out.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)args.size(); }
    char **argv() { return ptrs.data(); }
};

bool has_line(const LogCapture &cap, int level, const std::string &text)
{
    for (const auto &l : cap.lines())
        if (l.level == level && l.text == text)
            return true;
    return false;
}

// The split logs "Reading option '%s' ..." without a line end, so a message
// logged while an argument is read completes that line, as on a console.
bool has_msg(const LogCapture &cap, const std::string &text)
{
    // Compares the tail of each line. The size test must come first: for a line shorter than text
    // the unsigned subtraction would wrap, and compare() would throw out_of_range.
    for (const auto &l : cap.lines())
        if (l.text.size() >= text.size() &&
            l.text.compare(l.text.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

// Returns a pointer owned by the dictionary, or null when the key is absent or the dictionary
// itself is null. EXPECT_STREQ reports such a null as a mismatch instead of crashing.
const char *dict_value(const AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : nullptr;
}

// Each test gets a fresh log capture and split, calls run() and then inspects the result. The
// capture is declared first, so it is already there when the split logs and is destroyed after it.
class Split : public ::testing::Test {
protected:
    LogCapture cap;
    // Zeroed, so that TearDown has a defined state to free even if a test never reaches run().
    CmdLineSplit split{};
    // The arguments are kept in a member, not a local, so that whatever the split points at in
    // them stays valid while the test reads groups and until TearDown has freed the split.
    int run(std::vector<std::string> args)
    {
        argv_ = std::make_unique<Argv>(std::move(args));
        return cmdline_split(&split, argv_->argc(), argv_->argv(), test_table, test_group_defs,
                             3);
    }
    void TearDown() override { cmdline_split_free(&split); }
    // The index is the position in test_group_defs: 0 holds outputs, 1 inputs opened by -i, and 2
    // loopback decoders opened by -dec.
    const CmdOptionGroupList &list(int i) const { return split.group_lists[i]; }
    std::unique_ptr<Argv> argv_;
};

// The separator -i takes "A" and closes a group in list 1, while the bare "B" closes one in list
// 0. With no option left over, there is no trailing warning.
TEST_F(Split, InputThenOutput)
{
    ASSERT_EQ(run({ "-i", "A", "B" }), 0) << cap.dump();
    EXPECT_EQ(split.global_group.nb_options, 0);
    EXPECT_STREQ(split.global_group.arg, "");
    EXPECT_EQ(split.global_group.def, &global_option_group);
    ASSERT_EQ(split.nb_group_lists, 3);
    ASSERT_EQ(list(1).nb_groups, 1);
    EXPECT_STREQ(list(1).groups[0].arg, "A");
    EXPECT_EQ(list(1).groups[0].def, &test_group_defs[1]);
    ASSERT_EQ(list(0).nb_groups, 1);
    EXPECT_STREQ(list(0).groups[0].arg, "B");
    EXPECT_EQ(list(2).nb_groups, 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG, "Splitting the commandline."));
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG,
                         "Reading option '-i' ... matched as input url with argument 'A'."))
        << cap.dump();
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG, "Reading option 'B' ... matched as output url."));
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG, "Finished splitting the commandline."));
    EXPECT_FALSE(cap.contains("Trailing"));
}

// Options collect in an open group until the next file or separator closes it: -tin goes to A,
// -tout to 0:0 and -tdec to B. -tint is a global option, so it lands in global_group wherever it
// stands.
TEST_F(Split, PerFileOptionsGoToTheNextFile)
{
    ASSERT_EQ(run({ "-tint", "1", "-tin", "5", "-i", "A", "-tout", "6", "-dec", "0:0", "-tdec",
                    "2", "B" }),
              0)
        << cap.dump();
    ASSERT_EQ(split.global_group.nb_options, 1);
    EXPECT_STREQ(split.global_group.options[0].key, "tint");
    EXPECT_STREQ(split.global_group.options[0].value, "1");
    ASSERT_EQ(list(1).nb_groups, 1);
    ASSERT_EQ(list(1).groups[0].nb_options, 1);
    EXPECT_STREQ(list(1).groups[0].options[0].key, "tin");
    // -tout was read before -dec closed its group, so it belongs to that group.
    ASSERT_EQ(list(2).nb_groups, 1);
    EXPECT_STREQ(list(2).groups[0].arg, "0:0");
    ASSERT_EQ(list(2).groups[0].nb_options, 1);
    EXPECT_STREQ(list(2).groups[0].options[0].key, "tout");
    ASSERT_EQ(list(0).nb_groups, 1);
    ASSERT_EQ(list(0).groups[0].nb_options, 1);
    EXPECT_STREQ(list(0).groups[0].options[0].key, "tdec");

    // Applying them: the loopback decoder group refuses an output option.
    TestCtx ctx{};
    EXPECT_EQ(option_group_apply(&ctx, &list(1).groups[0], test_table), 0);
    EXPECT_EQ(ctx.in_i, 5);
    // The split accepted this placement and returned 0; whether an option suits its kind of group
    // is decided when the group is applied.
    EXPECT_EQ(option_group_apply(&ctx, &list(2).groups[0], test_table), AVERROR(EINVAL));
    EXPECT_TRUE(cap.contains("Option tout (output int) cannot be applied to loopback decoder 0:0",
                             AV_LOG_ERROR));
}

TEST_F(Split, TrailingOptionsWarn)
{
    ASSERT_EQ(run({ "-i", "A", "B", "-tout", "1" }), 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_WARNING,
                         "Trailing option(s) found in the command: may be ignored."));
    // -tout comes after the last file, so no group closes over it and it stays in open_group. That
    // is a warning, not an error, and the split still returns 0.
    EXPECT_EQ(split.open_group.nb_options, 1);
}

TEST_F(Split, TrailingLibraryOptionWarns)
{
    ASSERT_EQ(run({ "B", "-threads", "2" }), 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_WARNING,
                         "Trailing option(s) found in the command: may be ignored."));
    // Library options wait in the route_* dictionaries until a group closes and takes them. B had
    // closed before -threads was read, so the value is still waiting and B's own dictionary is
    // null.
    EXPECT_STREQ(dict_value(route_codec, "threads"), "2");
    EXPECT_EQ(list(0).groups[0].codec_dict, nullptr);
}

TEST_F(Split, MissingSeparatorArgument)
{
    EXPECT_EQ(run({ "-i" }), AVERROR(EINVAL));
    EXPECT_TRUE(has_msg(cap, "Missing argument for option 'i'."));
}

TEST_F(Split, MissingValueArgument)
{
    EXPECT_EQ(run({ "-tint" }), AVERROR(EINVAL));
    EXPECT_TRUE(has_msg(cap, "Missing argument for option 'tint'."));
}

// "--" covers just the argument after it: "-out" becomes an output name, but "-tbool" is read as
// an option again. Being a bool it stores "1" and takes no argument, which leaves "last" as a
// second output.
TEST_F(Split, DashDashMakesOneNonOption)
{
    ASSERT_EQ(run({ "--", "-out", "-tbool", "last" }), 0) << cap.dump();
    ASSERT_EQ(list(0).nb_groups, 2);
    EXPECT_STREQ(list(0).groups[0].arg, "-out");
    EXPECT_STREQ(list(0).groups[1].arg, "last");
    ASSERT_EQ(split.global_group.nb_options, 1);
    EXPECT_STREQ(split.global_group.options[0].key, "tbool");
    EXPECT_STREQ(split.global_group.options[0].value, "1");
}

TEST_F(Split, StrictRoutesToBothLayers)
{
    ASSERT_EQ(run({ "-strict", "1", "-i", "A", "B", "-strict", "2" }), 0) << cap.dump();
    // The routing message completes the open "Reading option" line. The joined line has the DEBUG
    // level of its first piece, although the same message logged by itself is VERBOSE.
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG,
                         "Reading option '-strict' ...Routing option strict to both codec and "
                         "muxer layer"))
        << cap.dump();
    const CmdOptionGroup &in = list(1).groups[0];
    EXPECT_STREQ(dict_value(in.codec_dict, "strict"), "1");
    EXPECT_STREQ(dict_value(in.format_dict, "strict"), "1");
    // The second -strict follows B, so it reaches no group and raises the trailing warning
    // instead.
    EXPECT_EQ(list(0).groups[0].codec_dict, nullptr);
    EXPECT_TRUE(has_line(cap, AV_LOG_WARNING,
                         "Trailing option(s) found in the command: may be ignored."));
    // The routing message has ended the line, so the rest of the split's own message starts a new
    // one, leading space included.
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG,
                         " matched as AVOption 'strict' with argument '1'."))
        << cap.dump();
}

TEST_F(Split, ScalerAndResamplerOptions)
{
    ASSERT_EQ(run({ "-sws_flags", "bicubic", "-osr", "48000", "-threads", "3", "-crf:v", "20",
                    "-ab", "64k", "out" }),
              0)
        << cap.dump();
    const CmdOptionGroup &g = list(0).groups[0];
    EXPECT_STREQ(dict_value(g.scaler_dict, "sws_flags"), "bicubic");
    EXPECT_STREQ(dict_value(g.resampler_dict, "osr"), "48000");
    // "threads" is known to the codec and the scaler class: the codec wins.
    EXPECT_STREQ(dict_value(g.codec_dict, "threads"), "3");
    EXPECT_EQ(dict_value(g.scaler_dict, "threads"), nullptr);
    // Found through the codec class's children; the key keeps its specifier.
    EXPECT_STREQ(dict_value(g.codec_dict, "crf:v"), "20");
    // "ab" is "b" with a media prefix, stored under the name as written.
    EXPECT_STREQ(dict_value(g.codec_dict, "ab"), "64k");
}

// A repeated flags value that starts with a sign is appended to the earlier one, whereas a plain
// value such as -b replaces it, so "1" then "2" leaves "2".
TEST_F(Split, FlagValuesAppend)
{
    ASSERT_EQ(run({ "-flags", "+global_header", "-flags", "+cgop", "-b", "1", "-b", "2", "o" }),
              0);
    const CmdOptionGroup &g = list(0).groups[0];
    EXPECT_STREQ(dict_value(g.codec_dict, "flags"), "+global_header+cgop");
    EXPECT_STREQ(dict_value(g.codec_dict, "b"), "2");
}

TEST_F(Split, DebugOptionRaisesLogLevel)
{
    // Starts from a lower level, so that finding DEBUG afterwards shows the split itself raised
    // it.
    av_log_set_level(AV_LOG_INFO);
    ASSERT_EQ(run({ "-debug", "1", "o" }), 0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
}

TEST_F(Split, ScalerDimensionsRefused)
{
    EXPECT_EQ(run({ "-srcw", "10", "out" }), AVERROR(EINVAL));
    EXPECT_TRUE(has_msg(cap,
                        "Directly using swscale dimensions/format options is not supported, "
                        "please use the -s or -pix_fmt options"));
    // The refusal above completed the "Reading option" line, so this second error stands on a line
    // of its own and can be matched whole.
    EXPECT_TRUE(has_line(cap, AV_LOG_ERROR, "Error parsing option 'srcw' with argument '10'."));
}

TEST_F(Split, UnrecognizedOption)
{
    EXPECT_EQ(run({ "-bogus", "1", "out" }), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(has_msg(cap, "Unrecognized option 'bogus'."));
}

// Differs from a table option: -tint without a value gives EINVAL, but a library option with
// nothing after it is reported as not found.
TEST_F(Split, LibraryOptionWithoutValueIsUnrecognized)
{
    EXPECT_EQ(run({ "-threads" }), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(has_msg(cap, "Unrecognized option 'threads'."));
}

// -h may come last, in which case its value is stored as a null pointer and not as an empty
// string.
TEST_F(Split, HelpLastStoresNull)
{
    ASSERT_EQ(run({ "-h" }), 0);
    ASSERT_EQ(split.global_group.nb_options, 1);
    EXPECT_EQ(split.global_group.options[0].value, nullptr);
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG,
                         "Reading option '-h' ... matched as option 'h' (show help) with argument "
                         "'(null)'."))
        << cap.dump();
}

// The next argument is taken even when it begins with a dash, so -tbool becomes the value of -h
// and is not counted as a second option.
TEST_F(Split, ExitRowTakesNextArgument)
{
    ASSERT_EQ(run({ "-h", "-tbool" }), 0);
    ASSERT_EQ(split.global_group.nb_options, 1);
    EXPECT_STREQ(split.global_group.options[0].value, "-tbool");
}

TEST_F(Split, NoPrefixOnBool)
{
    ASSERT_EQ(run({ "-notbool", "-no/tbool", "out" }), 0) << cap.dump();
    ASSERT_EQ(split.global_group.nb_options, 2);
    // The key keeps the spelling from the command line, while the log names the table row 'tbool'.
    // Applying has to resolve the prefix again from the key.
    EXPECT_STREQ(split.global_group.options[0].key, "notbool");
    EXPECT_STREQ(split.global_group.options[0].value, "0");
    EXPECT_STREQ(split.global_group.options[1].key, "no/tbool");
    EXPECT_TRUE(has_line(cap, AV_LOG_DEBUG,
                         "Reading option '-notbool' ... matched as option 'tbool' (a bool) with "
                         "argument 0."));
    TestCtx ctx{};
    // A nonzero start shows that applying really writes 0. Both options are applied in order, so
    // the last one must leave 0 as well.
    ctx.b = 5;
    EXPECT_EQ(option_group_apply(&ctx, &split.global_group, test_table), 0);
    EXPECT_EQ(ctx.b, 0);
}

TEST_F(Split, NoPrefixOnNonBoolIsUnrecognized)
{
    EXPECT_EQ(run({ "-notint", "4", "out" }), AVERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(has_msg(cap, "Unrecognized option 'notint'."));
}

// The slash asks for the value to be read from a file. The split just stores the path, so it
// succeeds although the file does not exist; the failure comes when the group is applied.
TEST_F(Split, FileValueKeyKeptAsWritten)
{
    ASSERT_EQ(run({ "-/tstr", "/nonexistent/v", "out" }), 0);
    ASSERT_EQ(split.global_group.nb_options, 1);
    EXPECT_STREQ(split.global_group.options[0].key, "/tstr");
    TestCtx ctx{};
    EXPECT_EQ(option_group_apply(&ctx, &split.global_group, test_table), AVERROR(EINVAL));
    EXPECT_TRUE(cap.contains("Error reading the value for option 'tstr' from file: /nonexistent/v",
                             AV_LOG_FATAL));
}

TEST_F(Split, FreeTwiceIsHarmless)
{
    // Fills every kind of storage first: -threads and -tin in the input group, -tout in the output
    // group, and a trailing -tout in the open group. TearDown then frees a third time.
    ASSERT_EQ(run({ "-tin", "1", "-threads", "1", "-i", "A", "-tout", "2", "B", "-tout", "3" }),
              0);
    cmdline_split_free(&split);
    cmdline_split_free(&split);
    EXPECT_EQ(route_codec, nullptr);
}

// Calls the router without a split, so no group ever collects the values and they pile up in the
// route_* dictionaries.
TEST(Route, LayersAndLevels)
{
    LogCapture cap;
    EXPECT_EQ(avoption_route(nullptr, "strict", "1"), 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_VERBOSE, "Routing option strict to both codec and muxer layer"));
    EXPECT_EQ(avoption_route(nullptr, "vb", "1M"), 0);  // "b" behind a media letter
    EXPECT_STREQ(dict_value(route_codec, "vb"), "1M");
    EXPECT_EQ(avoption_route(nullptr, "ich", "2"), 0);
    EXPECT_STREQ(dict_value(route_resampler, "ich"), "2");
    EXPECT_EQ(avoption_route(nullptr, "dstw", "2"), AVERROR(EINVAL));
    EXPECT_TRUE(has_line(cap, AV_LOG_ERROR,
                         "Directly using swscale dimensions/format options is not supported, "
                         "please use the -s or -pix_fmt options"));
    EXPECT_EQ(avoption_route(nullptr, "nosuchoption", "2"), AVERROR_OPTION_NOT_FOUND);
    // A name longer than the stripped buffer is cut, not overrun.
    std::string longname(300, 'x');
    EXPECT_EQ(avoption_route(nullptr, (longname + ":v").c_str(), "1"), AVERROR_OPTION_NOT_FOUND);
    // The dictionaries are shared by the whole program, so entries left here would be picked up by
    // the first group that a later split closes.
    avoption_dicts_free();
    EXPECT_EQ(route_codec, nullptr);
    EXPECT_EQ(route_resampler, nullptr);
}

// ---------------------------------------------------------------------------

struct FindCase {
    std::vector<std::string> args;
    const char *name;
    // Position in argv with the program name at 0, so 0 can stand for "not found".
    int index;
};

TEST(FindOption, Table)
{
    // The search skips option values. In the first row index 2 is the value of -loglevel, so the
    // match is 3; an unknown option is assumed to take a value too. Flags and bools take none,
    // hence 2 after -tbool, while -tint swallows "-report" and gives 0. Names are compared as
    // written, so -v is not found as "loglevel", though a "no" prefix is accepted.
    const FindCase cases[] = {
        { { "-loglevel", "report", "-report" }, "report", 3 },
        { { "-unknownopt", "-report", "-report" }, "report", 3 },
        { { "-tbool", "-report" }, "report", 2 },
        { { "-tflag", "-report" }, "report", 2 },
        { { "-tint", "-report", "x" }, "report", 0 },
        { { "in", "-report" }, "report", 2 },
        { { "-" , "-report" }, "report", 2 },
        { { "-nohide_banner" }, "hide_banner", 1 },
        { { "-v", "debug" }, "loglevel", 0 },
        { { "-v", "debug" }, "v", 1 },
        { { "-zzz" }, "zzz", 1 },
        { {}, "report", 0 },
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        EXPECT_EQ(cmdline_find_option(a.argc(), a.argv(), test_table, c.name), c.index)
            << c.name << " in " << ::testing::PrintToString(c.args);
    }
}

TEST(SplitDeathTest, NoDefinitionToClose)
{
    // This style runs the binary again for the child process instead of continuing from a bare
    // fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Argv a({ "file" });
    // A bare file name has to close a group of definition 0, but none are passed, so the index
    // check asserts.
    EXPECT_DEATH(
        {
            CmdLineSplit split;
            cmdline_split(&split, a.argc(), a.argv(), test_table, nullptr, 0);
        },
        regex_literal("Assertion def_index >= 0 && def_index < split->nb_group_lists failed at "
                      "zqtools/cmdutils:"));
}

TEST(Utf8Argv, PosixArgumentsUsedAsGiven)
{
    Argv a({ "-tstr", "caf\xc3\xa9" });
    int argc = a.argc();
    // The call may replace the pointer through its address, so a local copy is passed and then
    // compared with the original. Unchanged pointer, a count of 3 with the program name, and a
    // null utf8_argv together show that nothing was converted.
    char **argv = a.argv();
    argv_utf8_from_command_line(&argc, &argv);
    EXPECT_EQ(argc, 3);
    EXPECT_EQ(argv, a.argv());
    EXPECT_EQ(utf8_argv, nullptr);
}

} // namespace
