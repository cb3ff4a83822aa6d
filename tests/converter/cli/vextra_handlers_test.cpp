// The option handlers: -map and views, -fps_mode, -target, presets and the
// special per-file and global handlers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/resource.h>

#include "vextra_fixtures.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Views and fps modes.

TEST(ViewSpec, ParsesEveryForm)
{
    // A row with an error text is checked for its return code and log line alone, so type, val and
    // rest are fillers there. The other rows also fix where parsing stops: "view:0x10?" gives the
    // value 16 and leaves "?" for the caller.
    struct Case {
        const char *text;
        int ret;
        int type;
        unsigned val;
        const char *rest;
        const char *error;
    } cases[] = {
        { "view:all", 0, VIEW_SPECIFIER_TYPE_ALL, 0, "", nullptr },
        { "view:3", 0, VIEW_SPECIFIER_TYPE_ID, 3, "", nullptr },
        { "view:0x10?", 0, VIEW_SPECIFIER_TYPE_ID, 16, "?", nullptr },
        { "vidx:1", 0, VIEW_SPECIFIER_TYPE_IDX, 1, "", nullptr },
        { "vpos:left", 0, VIEW_SPECIFIER_TYPE_POS, 1, "", nullptr },
        { "vpos:right?", 0, VIEW_SPECIFIER_TYPE_POS, 2, "?", nullptr },
        { "vpos:leftx", AVERROR(EINVAL), 0, 0, nullptr, "Invalid view position: leftx" },
        { "view:x", AVERROR(EINVAL), 0, 0, nullptr, "Invalid view ID: x" },
        { "vidx:", AVERROR(EINVAL), 0, 0, nullptr, "Invalid view index: " },
        { "other", 0, VIEW_SPECIFIER_TYPE_NONE, 0, "other", nullptr },
        { "", 0, VIEW_SPECIFIER_TYPE_NONE, 0, "", nullptr },
    };
    // Each case gets its own LogCapture, so a message logged by an earlier row cannot satisfy a
    // later one.
    for (const Case &c : cases) {
        LogCapture log;
        const char *p = c.text;
        // Starting from -1 and 99 proves that the parser writes both fields itself, even for
        // "other" and "", where it must report type NONE and value 0.
        ViewSpecifier vs{ -1, 99 };
        // The parser takes the address of p and moves it past what it has used. For "other" it
        // uses nothing, and p still points at the whole word.
        int ret = view_spec_parse(&p, &vs);
        EXPECT_EQ(ret, c.ret) << c.text;
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error, AV_LOG_ERROR)) << c.text << log.dump();
            // After an error the contents of vs and the position of p are not part of the
            // contract.
            continue;
        }
        EXPECT_EQ(vs.type, c.type) << c.text;
        EXPECT_EQ(vs.val, c.val) << c.text;
        EXPECT_STREQ(p, c.rest) << c.text;
    }
}

// Mode names match in any mix of case, and a name that is not known leaves the caller's variable
// alone and names the stream in the message.
TEST(FpsMode, ParsesCaseInsensitively)
{
    struct Case {
        const char *text;
        int mode;
    } cases[] = { { "CFR", VSYNC_CFR }, { "vfr", VSYNC_VFR }, { "PassThrough", VSYNC_PASSTHROUGH },
                  { "auto", VSYNC_AUTO } };
    for (const Case &c : cases) {
        // 42 is a marker: if the parser returned 0 without storing a mode, the comparison below
        // would fail.
        int mode = 42;
        EXPECT_EQ(fps_mode_parse(c.text, &mode, 0, 0), 0);
        EXPECT_EQ(mode, c.mode) << c.text;
    }
    LogCapture log;
    int mode = 42;
    // The last two arguments show up as the "#0:0" of the message. The mode must still be 42
    // afterwards, so a caller can keep its default after a failure.
    EXPECT_EQ(fps_mode_parse("bogus", &mode, 0, 0), AVERROR(EINVAL));
    EXPECT_EQ(mode, 42);
    EXPECT_TRUE(log.contains("Invalid value bogus specified for fps_mode of #0:0.", AV_LOG_FATAL));
}

// ---------------------------------------------------------------------------
// -map

TEST(Map, NoMatchingStreamFailsUnlessOptional)
{
    // The inputs are never passed to apply(), so the map handler reaches them through shared
    // state. They must be set up before an option that refers to them is applied.
    FakeInputs in;
    in.add({ AVMEDIA_TYPE_AUDIO });
    // One capture serves all the blocks below. That works because each block looks for a text that
    // the others do not log; even '0:v:0?' and '0:v:0' differ inside the quotes.
    LogCapture log;
    {
        // The single input has one audio stream, so v:0 finds nothing. With the trailing "?" the
        // option still counts as handled: it returns 1, the number of arguments used, and records
        // no map.
        FileGroup g;
        EXPECT_EQ(g.apply("map", "0:v:0?"), 1);
        EXPECT_EQ(g.o.nb_stream_maps, 0);
        EXPECT_TRUE(log.contains("Stream map '0:v:0?' matches no streams; ignoring.", AV_LOG_VERBOSE));
    }
    {
        FileGroup g;
        EXPECT_EQ(g.apply("map", "0:v:0"), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Stream map '0:v:0' matches no streams.\n"
                                 "To ignore this, add a trailing '?' to the map.",
                                 AV_LOG_FATAL))
            << log.dump();
    }
    {
        // The one input has index 0, so 7 is refused before any stream is looked at.
        FileGroup g;
        EXPECT_EQ(g.apply("map", "7"), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Invalid input file index: 7.", AV_LOG_FATAL));
    }
    {
        // The specifier a:0 is read in full and would match the audio stream. What remains,
        // "junk", is what makes the map fail.
        FileGroup g;
        EXPECT_EQ(g.apply("map", "0:a:0junk"), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Trailing garbage after stream specifier: junk", AV_LOG_ERROR));
    }
    {
        // A type letter followed directly by another letter is not taken as a type, so the whole
        // "va" is reported as left over and not just the "a".
        FileGroup g;
        EXPECT_EQ(g.apply("map", "0:va"), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Trailing garbage after stream specifier: va", AV_LOG_ERROR))
            << log.dump();
    }
    {
        // A program specifier needs a number after "p:". Here the specifier itself is malformed,
        // which gives another message than text left behind a good one. Any negative code will do.
        FileGroup g;
        EXPECT_LT(g.apply("map", "0:p:x"), 0);
        EXPECT_TRUE(log.contains("Invalid stream specifier: p:x", AV_LOG_ERROR)) << log.dump();
    }
}

// Shows how a list of maps is built up: a positive map appends one entry per matching stream, and
// a negative map marks entries that are already there.
TEST(Map, PositiveThenNegativeMaps)
{
    FakeInputs in;
    in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO });
    FileGroup g;
    // A bare file index takes the whole file, so its three streams become entries 0, 1 and 2 in
    // stream order.
    ASSERT_EQ(g.apply("map", "0"), 1);
    ASSERT_EQ(g.o.nb_stream_maps, 3);
    // The negative map neither appends nor removes. It sets `disabled` on the two audio entries,
    // so the indexes of the entries stay the same.
    ASSERT_EQ(g.apply("map", "-0:a"), 1);
    EXPECT_EQ(g.o.stream_maps[0].disabled, 0);
    EXPECT_EQ(g.o.stream_maps[1].disabled, 1);
    EXPECT_EQ(g.o.stream_maps[2].disabled, 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(g.o.stream_maps[i].file_index, 0);
        EXPECT_EQ(g.o.stream_maps[i].stream_index, i);
        // A group index of -1 and a null link label are what tell a plain stream map from one made
        // with brackets.
        EXPECT_EQ(g.o.stream_maps[i].group_index, -1);
        EXPECT_EQ(g.o.stream_maps[i].linklabel, nullptr);
    }
    // a:1 is the second audio stream, which is stream 2 of the file, and the rest selects view
    // index 1. The entry is appended although an earlier entry for the same stream is disabled.
    ASSERT_EQ(g.apply("map", "0:a:1:vidx:1"), 1);
    ASSERT_EQ(g.o.nb_stream_maps, 4);
    EXPECT_EQ(g.o.stream_maps[3].stream_index, 2);
    EXPECT_EQ(g.o.stream_maps[3].vs.type, VIEW_SPECIFIER_TYPE_IDX);
    EXPECT_EQ(g.o.stream_maps[3].vs.val, 1u);
}

// A negative map is matched against the maps recorded so far and not against the input's streams,
// so it fails here even though the input does have an audio stream.
TEST(Map, NegativeMapWithoutEarlierMapsMatchesNothing)
{
    FakeInputs in;
    in.add({ AVMEDIA_TYPE_AUDIO });
    LogCapture log;
    FileGroup g;
    EXPECT_EQ(g.apply("map", "-0:a"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Stream map '-0:a' matches no streams.", AV_LOG_FATAL));
    // A fresh group keeps the two cases apart. The "?" makes the same empty match acceptable.
    FileGroup g2;
    EXPECT_EQ(g2.apply("map", "-0:a?"), 1);
}

// A stream that matches but was discarded by the user gives its own message, so that it is not
// mistaken for a wrong specifier.
TEST(Map, DiscardedStreamsAreReported)
{
    FakeInputs in;
    InputFile *f = in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO });
    // Discarding is set directly on the stream, in place of the input option that would do it.
    f->streams[1]->user_set_discard = AVDISCARD_ALL;
    LogCapture log;
    FileGroup g;
    EXPECT_EQ(g.apply("map", "0:1"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Stream map '0:1' matches disabled streams.\n"
                             "To ignore this, add a trailing '?' to the map.",
                             AV_LOG_FATAL))
        << log.dump();
    // The other streams still map; the discarded one is left out.
    EXPECT_EQ(g.apply("map", "0"), 1);
    // The count of 1 also shows that the failed map above, made on the same group, left no entry
    // behind.
    ASSERT_EQ(g.o.nb_stream_maps, 1);
    EXPECT_EQ(g.o.stream_maps[0].stream_index, 0);
}

// A bracketed map keeps the text between the brackets as a link label. If that text also names an
// input stream, the stream is resolved as well.
TEST(Map, BracketMapsAreLabelMaps)
{
    FakeInputs in;
    in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_VIDEO });
    FileGroup g;
    ASSERT_EQ(g.apply("map", "[out]"), 1);
    ASSERT_EQ(g.apply("map", "[0:v:1]"), 1);
    ASSERT_EQ(g.o.nb_stream_maps, 2);
    EXPECT_STREQ(g.o.stream_maps[0].linklabel, "out");
    EXPECT_EQ(g.o.stream_maps[0].group_index, -1);
    // "0:v:1" is kept as a label and also resolved to file 0, stream 1, the second of the two
    // video streams.
    EXPECT_STREQ(g.o.stream_maps[1].linklabel, "0:v:1");
    EXPECT_EQ(g.o.stream_maps[1].file_index, 0);
    EXPECT_EQ(g.o.stream_maps[1].stream_index, 1);
    // A negative mark has no effect on a label map.
    ASSERT_EQ(g.apply("map", "-[x]"), 1);
    EXPECT_EQ(g.o.stream_maps[2].disabled, 0);

    LogCapture log;
    // An opening bracket without a label and a closing bracket is an error, and the list keeps its
    // three entries.
    EXPECT_EQ(g.apply("map", "["), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid output link label: [.", AV_LOG_ERROR)) << log.dump();
    EXPECT_EQ(g.o.nb_stream_maps, 3);
}

// The group specifier "g:0" is accepted as syntax, but no stream matches it. The map therefore
// ends in the ordinary message for an empty match and not in a syntax error.
TEST(Map, StreamGroupSpecifiersMatchNothing)
{
    FakeInputs in;
    in.add({ AVMEDIA_TYPE_VIDEO });
    LogCapture log;
    FileGroup g;
    EXPECT_EQ(g.apply("map", "0:g:0"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("matches no streams", AV_LOG_FATAL));
}

// ---------------------------------------------------------------------------
// -target

TEST(Target, GuessesThePalNormFromTheInput)
{
    FakeInputs in;
    // The pair {1, 25} inverts to 25 per second, the PAL rate, and this is what settles the norm
    // when the target has no prefix.
    in.add({ AVMEDIA_TYPE_VIDEO }, { 1, 25 });
    LogCapture log;
    FileGroup g;
    av_dict_set(&g.group.codec_dict, "g", "99", 0); // given by the user: kept
    AVDictionary *before = nullptr;
    // A marker in the process-wide dictionary. Applying the target must not wipe it, and must not
    // leave the target's own entries such as b:v beside it.
    av_dict_set(&route_codec, "trailing", "1", 0);
    ASSERT_EQ(g.apply("target", "dvd"), 1) << log.dump();
    EXPECT_TRUE(log.contains("Assuming PAL for target.", AV_LOG_INFO));
    // The target records its codecs under the specifiers "v" and "a", as the user's own -c:v and
    // -c:a would be.
    EXPECT_EQ(list_value(g.o.codec_names, "v"), "mpeg2video");
    EXPECT_EQ(list_value(g.o.codec_names, "a"), "ac3");
    EXPECT_STREQ(g.o.format, "dvd");
    // Size, rate and pixel format are stored with an empty specifier, so they are not bound to one
    // media type.
    EXPECT_EQ(list_value(g.o.frame_sizes, ""), "720x576");
    EXPECT_EQ(list_value(g.o.frame_rates, ""), "25");
    EXPECT_EQ(list_value(g.o.frame_pix_fmts, ""), "yuv420p");
    ASSERT_EQ(g.o.audio_sample_rate.nb_opt, 1);
    EXPECT_EQ(g.o.audio_sample_rate.opt[0].value.i, 48000);
    // The value set beforehand wins over the one the target would bring, while the bit rates below
    // were not given and so come from the target.
    EXPECT_STREQ(g.codec_opt("g"), "99");
    EXPECT_STREQ(g.codec_opt("b:v"), "6000000");
    EXPECT_STREQ(g.codec_opt("maxrate:v"), "9000000");
    EXPECT_STREQ(g.codec_opt("b:a"), "448000");
    EXPECT_STREQ(g.format_opt("packetsize"), "2048");
    EXPECT_STREQ(g.format_opt("muxrate"), "10080000");
    // The process-wide routing dictionaries are left as they were.
    EXPECT_TRUE(av_dict_get(route_codec, "trailing", nullptr, 0));
    EXPECT_FALSE(av_dict_get(route_codec, "b:v", nullptr, 0));
    // Freed so that the marker does not stay in the process for the tests that follow.
    av_dict_free(&route_codec);
    av_dict_free(&before);
}

// With a prefix the norm comes from the name alone. No inputs are set up in this test, so nothing
// could be guessed.
TEST(Target, PrefixesChooseTheNorm)
{
    struct Case {
        const char *arg;
        const char *size, *rate, *gop, *pix_fmt;
    } cases[] = {
        { "ntsc-dvd", "720x480", "30000/1001", "18", "yuv420p" },
        { "film-svcd", "480x480", "24000/1001", "18", "yuv420p" },
        { "pal-vcd", "352x288", "25", "15", "<none>" },
        { "ntsc-dv", "720x480", "30000/1001", nullptr, "yuv411p" },
        { "pal-dv", "720x576", "25", nullptr, "yuv420p" },
        { "pal-dv50", "720x576", "25", nullptr, "yuv422p" },
    };
    for (const Case &c : cases) {
        FileGroup g;
        ASSERT_EQ(g.apply("target", c.arg), 1) << c.arg;
        EXPECT_EQ(list_value(g.o.frame_sizes, ""), c.size) << c.arg;
        EXPECT_EQ(list_value(g.o.frame_rates, ""), c.rate) << c.arg;
        EXPECT_EQ(list_value(g.o.frame_pix_fmts, ""), c.pix_fmt) << c.arg;
        // The DV rows have no GOP size. EXPECT_STREQ with the expected value null would also
        // report a match only for null, but the separate branch states the intent in the failure
        // text.
        if (c.gop)
            EXPECT_STREQ(g.codec_opt("g"), c.gop) << c.arg;
        else
            EXPECT_EQ(g.codec_opt("g"), nullptr) << c.arg;
    }
    // VCD also sets multiplexer values: the preload is a field of the record, the mux rate a
    // library option kept as text.
    FileGroup vcd;
    ASSERT_EQ(vcd.apply("target", "ntsc-vcd"), 1);
    EXPECT_FLOAT_EQ(vcd.o.mux_preload, 0.44f);
    EXPECT_STREQ(vcd.format_opt("muxrate"), "1411200");
}

TEST(Target, UnknownTypeOrNormFails)
{
    LogCapture log;
    {
        // The norm prefix is taken off before the type is looked up, so the message names "xyz"
        // and not "pal-xyz".
        FileGroup g;
        EXPECT_EQ(g.apply("target", "pal-xyz"), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Unknown target: xyz", AV_LOG_ERROR));
    }
    {
        FakeInputs in;
        // 90000 per second is the rate of no norm, so guessing fails. The advice that follows is
        // spread over three log entries, each checked by itself.
        in.add({ AVMEDIA_TYPE_VIDEO }, { 1, 90000 });
        FileGroup g;
        EXPECT_EQ(g.apply("target", "dvd"), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Could not determine norm (PAL/NTSC/NTSC-Film) for target.",
                                 AV_LOG_FATAL));
        EXPECT_TRUE(log.contains("Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",",
                                 AV_LOG_FATAL));
        EXPECT_TRUE(log.contains("or set a framerate with \"-r xxx\".", AV_LOG_FATAL));
    }
    {
        FakeInputs in;
        // 1001/30000 inverts to about 29.97 per second and selects NTSC. The input of the block
        // before has gone out of scope and plays no part.
        in.add({ AVMEDIA_TYPE_VIDEO }, { 1001, 30000 });
        FileGroup g;
        EXPECT_EQ(g.apply("target", "dvd"), 1);
        EXPECT_TRUE(log.contains("Assuming NTSC for target.", AV_LOG_INFO));
    }
}

// ---------------------------------------------------------------------------
// Presets

struct PresetDir : ::testing::Test {
    // Each test gets its own directory, so presets written by one test cannot be found by another.
    fs::path dir;
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vextra-presets-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        // Undoes the setting made by the test of named presets. Without this, later lookups would
        // search a directory that no longer exists.
        unsetenv("VEXTRA_DATADIR");
    }
    std::string write(const char *name, const std::string &text)
    {
        fs::path p = dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // preset can be read as soon as the path is returned.
        std::ofstream(p) << text;
        return p.string();
    }
};

// One preset mixes options of the converter with options of the libraries, and each line ends up
// where the same option on the command line would.
TEST_F(PresetDir, LinesApplyConverterAndLibraryOptions)
{
    // The file also holds a comment, an empty line and a line ending in "\r\n". The carriage
    // return must go, or the value would not compare equal to "1000" below.
    std::string path = write("good.zqpreset", "# comment\n\nvcodec=mpeg4\nar=44100\ncrf=20\n"
                                              "b=1000\r\n");
    LogCapture log;
    FileGroup g;
    ASSERT_EQ(g.apply("fpre", path.c_str()), 1) << log.dump();
    EXPECT_EQ(list_value(g.o.codec_names, "v"), "mpeg4");
    ASSERT_EQ(g.o.audio_sample_rate.nb_opt, 1);
    EXPECT_EQ(g.o.audio_sample_rate.opt[0].value.i, 44100);
    // crf is no row of the converter's table, so it goes to the codec dictionary. b is a row, and
    // its handler adds the ":v".
    EXPECT_STREQ(g.codec_opt("crf"), "20");
    EXPECT_STREQ(g.codec_opt("b:v"), "1000");
    EXPECT_TRUE(log.contains("zqpreset[" + path + "]: set 'vcodec' = 'mpeg4'", AV_LOG_DEBUG));
    // The nesting depth is back at 0 once the preset is done, so presets applied one after another
    // do not add up.
    EXPECT_EQ(g.o.depth, 0);
}

// A preset that names itself would recurse without end. The depth kept in the record stops it.
TEST_F(PresetDir, SelfApplyingPresetStopsAtThreeLevels)
{
    // The path is worked out before the file is written, because the file has to contain its own
    // path.
    std::string path = (dir / "a.zqpreset").string();
    write("a.zqpreset", "fpre=" + path + "\n");
    LogCapture log;
    FileGroup g;
    EXPECT_LT(g.apply("fpre", path.c_str()), 0);
    EXPECT_TRUE(log.contains("too deep recursion", AV_LOG_ERROR)) << log.dump();
    // Each level logs a "set 'fpre'" line for the entry it reads, so counting these lines gives
    // the number of levels reached: three, after which the next is refused.
    int reads = 0;
    for (const CapturedLine &l : log.lines())
        reads += l.text.find("set 'fpre'") != std::string::npos;
    EXPECT_EQ(reads, 3);
    // The depth must be unwound on the error path too, or the record would refuse later presets.
    EXPECT_EQ(g.o.depth, 0);
}

TEST_F(PresetDir, BadLinesAndMissingFiles)
{
    LogCapture log;
    {
        // A line without "=" cannot be split into option and value and fails the whole preset.
        std::string path = write("junk.zqpreset", "junk\n");
        FileGroup g;
        EXPECT_EQ(g.apply("fpre", path.c_str()), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains(path + ": Invalid syntax: 'junk'", AV_LOG_FATAL)) << log.dump();
    }
    {
        // A global option in a preset is refused, never run with the file's record.
        std::string path = write("glob.zqpreset", "filter_complex=null\n");
        FileGroup g;
        EXPECT_EQ(g.apply("fpre", path.c_str()), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains(path + ": Invalid option or argument: 'filter_complex=null', "
                                        "parsed as 'filter_complex' = 'null'",
                                 AV_LOG_FATAL))
            << log.dump();
    }
    {
        // A missing file gives ENOENT and the name as it was given, which sets it apart from a
        // file that exists but has a bad line.
        FileGroup g;
        EXPECT_EQ(g.apply("fpre", (dir / "nope.zqpreset").c_str()), AVERROR(ENOENT));
        EXPECT_TRUE(log.contains("File for preset '" + (dir / "nope.zqpreset").string() +
                                     "' not found",
                                 AV_LOG_FATAL));
        // This name is not found either, but the lossless x264 presets get an extra hint at the
        // options that take their place.
        EXPECT_EQ(g.apply("vpre", "libx264-lossless-fast"), AVERROR(ENOENT));
        EXPECT_TRUE(log.contains("Please use -preset <speed> -qp 0", AV_LOG_FATAL));
    }
}

// The short name "fast" is joined to the codec recorded for the same media kind, which gives
// libx264-fast.zqpreset.
TEST_F(PresetDir, NamedPresetsUseTheCodecOfTheirKind)
{
    write("libx264-fast.zqpreset", "crf=23\n");
    setenv("VEXTRA_DATADIR", dir.c_str(), 1);
    FileGroup g;
    // The codec has to be applied before the preset, since the preset handler looks it up in the
    // record as it stands at that moment.
    ASSERT_EQ(g.apply("c:v", "libx264"), 1);
    LogCapture log;
    ASSERT_EQ(g.apply("vpre", "fast"), 1) << log.dump();
    EXPECT_STREQ(g.codec_opt("crf"), "23");
    // No audio codec: the audio preset is looked for without one.
    EXPECT_EQ(g.apply("apre", "fast"), AVERROR(ENOENT));
}

// ---------------------------------------------------------------------------
// Per-file handlers

TEST(Handlers, QualityBitRateAndProfileAliases)
{
    LogCapture log;
    FileGroup g;
    // Without a specifier the quality goes to video: the handler warns and stores the entry under
    // "v".
    ASSERT_EQ(g.apply("qscale", "3"), 1);
    EXPECT_TRUE(log.contains("Please use -q:a or -q:v, -qscale is ambiguous", AV_LOG_WARNING));
    ASSERT_EQ(g.o.qscale.nb_opt, 1);
    EXPECT_STREQ(g.o.qscale.opt[0].spec_text, "v");
    EXPECT_DOUBLE_EQ(g.o.qscale.opt[0].value.dbl, 3.0);

    // The value is passed on as text, so "1M" is not expanded to a number here.
    ASSERT_EQ(g.apply("b", "1M"), 1);
    EXPECT_TRUE(log.contains("Please use -b:a or -b:v, -b is ambiguous", AV_LOG_WARNING));
    EXPECT_STREQ(g.codec_opt("b:v"), "1M");
    ASSERT_EQ(g.apply("ab", "128k"), 1);
    EXPECT_STREQ(g.codec_opt("b:a"), "128k");
    // A specifier given by the user is kept whole, including the stream index, and is not cut down
    // to the media type.
    ASSERT_EQ(g.apply("b:a:1", "64k"), 1);
    EXPECT_STREQ(g.codec_opt("b:a:1"), "64k");

    ASSERT_EQ(g.apply("profile", "main"), 1);
    EXPECT_TRUE(log.contains("Please use -profile:a or -profile:v, -profile is ambiguous",
                             AV_LOG_WARNING));
    EXPECT_STREQ(g.codec_opt("profile:v"), "main");
    ASSERT_EQ(g.apply("profile:a", "aac_low"), 1);
    EXPECT_STREQ(g.codec_opt("profile:a"), "aac_low");
}

// Both options are turned into metadata. The timecode goes to the global tags and to a codec
// option, so both places must agree.
TEST(Handlers, TimecodeAndTimestampBecomeMetadata)
{
    LogCapture log;
    FileGroup g;
    ASSERT_EQ(g.apply("timecode", "01:00:00:00"), 1);
    EXPECT_EQ(list_value(g.o.metadata, "g"), "timecode=01:00:00:00");
    EXPECT_STREQ(g.codec_opt("gop_timecode"), "01:00:00:00");

    // The date is parsed and written again in one fixed form, so the "Z" comes back as "+0000".
    // Text that is no date fails below instead of being stored.
    ASSERT_EQ(g.apply("timestamp", "2020-01-02T03:04:05Z"), 1);
    EXPECT_EQ(list_value(g.o.metadata, ""), "creation_time=2020-01-02T03:04:05+0000");
    EXPECT_TRUE(log.contains("timestamp is deprecated, set the 'creation_time' metadata tag "
                             "instead.",
                             AV_LOG_WARNING));
    EXPECT_EQ(g.apply("timestamp", "not a date"), AVERROR(EINVAL));
}

TEST(Handlers, StreamIdsAndAttachments)
{
    LogCapture log;
    FileGroup g;
    // The part before the colon becomes the dictionary key and the part after it the value, both
    // as text.
    ASSERT_EQ(g.apply("streamid", "0:33"), 1);
    EXPECT_STREQ(av_dict_get(g.o.streamid, "0", nullptr, 0)->value, "33");
    EXPECT_EQ(g.apply("streamid", "033"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid value '033' for option 'streamid', required syntax is "
                             "'index:value'",
                             AV_LOG_FATAL));
    // Too long to keep whole: refused rather than cut.
    EXPECT_EQ(g.apply("streamid", "1:1234567890123456"), AVERROR(EINVAL));
    EXPECT_EQ(av_dict_count(g.o.streamid), 1);

    // Attachments add up in the order given; a second one does not replace the first.
    ASSERT_EQ(g.apply("attach", "cover.png"), 1);
    ASSERT_EQ(g.apply("attach", "font.ttf"), 1);
    ASSERT_EQ(g.o.nb_attachments, 2);
    EXPECT_STREQ(g.o.attachments[1], "font.ttf");
}

TEST(Handlers, StreamGroupsAreStoredAsText)
{
    FileGroup g;
    // The argument has colons and equals signs of its own. It must still arrive as one argument
    // and make one entry.
    ASSERT_EQ(g.apply("stream_group", "type=tile_grid:st=0"), 1);
    EXPECT_EQ(g.o.stream_groups.nb_opt, 1);
}

// ---------------------------------------------------------------------------
// Global handlers

TEST(GlobalHandlers, GraphDescriptionsAndTexts)
{
    // filter_complex and lavfi append to the same list, so the order of the options on the command
    // line is the order of the graphs.
    GlobalOptions go{};
    ASSERT_EQ(option_parse_one(&go, "filter_complex", "null", vextra_options), 1);
    ASSERT_EQ(option_parse_one(&go, "lavfi", "anull", vextra_options), 1);
    ASSERT_EQ(go.nb_filtergraphs, 2);
    EXPECT_STREQ(go.filtergraphs[1], "anull");
    // The strings and the array belong to the caller once parsed, so the test frees both.
    for (int i = 0; i < go.nb_filtergraphs; i++)
        av_free(go.filtergraphs[i]);
    av_free(go.filtergraphs);

    ASSERT_EQ(option_parse_one(&go, "filter_threads", "4", vextra_options), 1);
    EXPECT_STREQ(filter_nbthreads, "4");
    // av_freep also sets the variable to null, which leaves no dangling pointer for later tests.
    av_freep(&filter_nbthreads);
    ASSERT_EQ(option_parse_one(&go, "vstats_file", "v.log", vextra_options), 1);
    EXPECT_STREQ(vstats_filename, "v.log");
    // vstats takes no argument, hence the 0, and it replaces the name set just before with one
    // made from the time of day.
    ASSERT_EQ(option_parse_one(&go, "vstats", nullptr, vextra_options), 0);
    std::string name = vstats_filename;
    ASSERT_EQ(name.size(), strlen("vstats_HHMMSS.log")) << name;
    EXPECT_EQ(name.substr(0, 7), "vstats_");
    // The digits start at offset 7, right after "vstats_", and six of them put the first other
    // character at 13, where ".log" begins.
    EXPECT_EQ(name.find_first_not_of("0123456789", 7), 13u) << name;
    EXPECT_EQ(name.substr(13), ".log");
    av_freep(&vstats_filename);
}

TEST(GlobalHandlers, StatsPeriodMustBePositive)
{
    GlobalOptions go{};
    LogCapture log;
    // The period is a process-wide variable, so it is saved here and put back at the end.
    int64_t saved = stats_period;
    // Two messages are expected: the handler gives its reason, then the option parser names the
    // option and the value.
    EXPECT_EQ(option_parse_one(&go, "stats_period", "0", vextra_options), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("stats_period 0 must be positive.", AV_LOG_ERROR));
    EXPECT_TRUE(log.contains("Failed to set value '0' for option 'stats_period': Invalid argument",
                             AV_LOG_ERROR));
    EXPECT_EQ(stats_period, saved);
    ASSERT_EQ(option_parse_one(&go, "stats_period", "2", vextra_options), 1);
    // The argument is in seconds and the variable in microseconds: 2 becomes 2000000.
    EXPECT_EQ(stats_period, 2000000);
    EXPECT_TRUE(log.contains("vextra stats and -progress period set to 2.", AV_LOG_INFO));
    stats_period = saved;
}

TEST(GlobalHandlers, AbortOnFlags)
{
    GlobalOptions go{};
    ASSERT_EQ(option_parse_one(&go, "abort_on", "empty_output+empty_output_stream",
                               vextra_options),
              1);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT | ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM);
    // A second use replaces the flags instead of adding to them, so the stream flag set above is
    // gone.
    ASSERT_EQ(option_parse_one(&go, "abort_on", "empty_output", vextra_options), 1);
    EXPECT_EQ(abort_on_flags, ABORT_ON_FLAG_EMPTY_OUTPUT);
    LogCapture log;
    EXPECT_LT(option_parse_one(&go, "abort_on", "bogus", vextra_options), 0);
    abort_on_flags = 0;
}

// The limit applies to the whole test process and outlasts this test. 100000 seconds of CPU time,
// nearly 28 hours, leaves the other tests room to run.
TEST(GlobalHandlers, TimelimitSetsTheCpuLimit)
{
    GlobalOptions go{};
    ASSERT_EQ(option_parse_one(&go, "timelimit", "100000", vextra_options), 1);
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_CPU, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, (rlim_t)100000);
    LogCapture log;
    EXPECT_EQ(option_parse_one(&go, "timelimit", "soon", vextra_options), AVERROR(EINVAL));
}

TEST(GlobalHandlers, ProgressOutput)
{
    GlobalOptions go{};
    char tmpl[] = "/tmp/vextra-progress-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // mkstemp is used for a unique name. Its descriptor is closed because the option opens the
    // file again by name.
    close(fd);
    ASSERT_EQ(option_parse_one(&go, "progress", tmpl, vextra_options), 1);
    ASSERT_TRUE(progress_avio);
    // avio_closep also nulls the pointer. The last check depends on this, as it expects null after
    // an open that failed.
    avio_closep(&progress_avio);
    unlink(tmpl);

    LogCapture log;
    EXPECT_LT(option_parse_one(&go, "progress", "/nonexistent-dir/p.txt", vextra_options), 0);
    EXPECT_TRUE(log.contains("Failed to open progress URL \"/nonexistent-dir/p.txt\": ",
                             AV_LOG_ERROR));
    EXPECT_EQ(progress_avio, nullptr);
}

TEST(GlobalHandlers, HardwareListingsExit)
{
    GlobalOptions go{};
    LogCapture log;
    // The listings go to standard output and not to the log, so both are captured.
    testing::internal::CaptureStdout();
    // AVERROR_EXIT asks the caller to stop after a request that was met. It is negative like an
    // error, so the parser must not log it as a failed value.
    EXPECT_EQ(option_parse_one(&go, "init_hw_device", "list", vextra_options), AVERROR_EXIT);
    EXPECT_EQ(option_parse_one(&go, "hwaccels", nullptr, vextra_options), AVERROR_EXIT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Supported hardware device types:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Hardware acceleration methods:\n"), std::string::npos) << out;
    // The line breaks on both sides demand a line of its own and not a part of a longer name.
    EXPECT_NE(out.find("\nvaapi\n"), std::string::npos) << out;
    EXPECT_FALSE(log.contains("Failed to set value"));

    EXPECT_EQ(option_parse_one(&go, "filter_hw_device", "nosuch", vextra_options),
              AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid filter device nosuch.", AV_LOG_ERROR));
}

TEST(GlobalHandlers, SdpFileGoesToTheScheduler)
{
    Scheduler *sch = scheduler_create();
    ASSERT_TRUE(sch);
    // The handler finds the scheduler through the options record, so the scheduler has to exist
    // before the option is parsed.
    GlobalOptions go{ sch, nullptr, 0 };
    EXPECT_EQ(option_parse_one(&go, "sdp_file", "out.sdp", vextra_options), 1);
    scheduler_destroy(&sch);
}

} // namespace
