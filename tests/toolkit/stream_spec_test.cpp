// Stream specifiers: parsing into fields, errors, and matching over a file
// built in memory.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cmdutils.h"
#include "log_capture.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// A line counts only if its level and its whole text both match, so an expected message must be
// spelled out to the last character, trailing spaces included.
bool has_line(const LogCapture &cap, int level, const std::string &text)
{
    for (const auto &l : cap.lines())
        if (l.level == level && l.text == text)
            return true;
    return false;
}

// Streams:
//  0 video 64x64 yuv420p, id 0x1011, language=eng, title=Main
//  1 audio 44100 Hz stereo fltp, language=eng, default+forced
//  2 audio 48000 Hz mono s16, language=fra, default
//  3 video attached picture 32x32 rgb24
//  4 subtitle, title=Subs
//  5 audio without sample rate (incomplete)
//  6 unknown media type
//  7..17 data
// Programs: id 2 holds streams 2, 0, 1 (in that order); id 1 holds 4.
class SpecFile : public ::testing::Test {
protected:
    // Owned by the fixture: SetUp allocates a new context for every test and TearDown frees it, so
    // no test sees changes made by another.
    AVFormatContext *s = nullptr;

    void SetUp() override
    {
        s = avformat_alloc_context();
        ASSERT_NE(s, nullptr);
        // All 18 streams are made before any is filled in, because the code below reaches them by
        // index. A failed ASSERT ends SetUp and the test body is not run.
        for (int i = 0; i < 18; i++)
            ASSERT_NE(avformat_new_stream(s, nullptr), nullptr);
        auto par = [&](int i) { return s->streams[i]->codecpar; };
        par(0)->codec_type = AVMEDIA_TYPE_VIDEO;
        par(0)->width = par(0)->height = 64;
        par(0)->format = AV_PIX_FMT_YUV420P;
        // 0x1011 is 4113 in decimal, so "#0x1011" and "i:4113" both have to find this stream,
        // while "#4114" misses it by one.
        s->streams[0]->id = 0x1011;
        av_dict_set(&s->streams[0]->metadata, "language", "eng", 0);
        av_dict_set(&s->streams[0]->metadata, "title", "Main", 0);

        par(1)->codec_type = AVMEDIA_TYPE_AUDIO;
        par(1)->sample_rate = 44100;
        av_channel_layout_default(&par(1)->ch_layout, 2);
        par(1)->format = AV_SAMPLE_FMT_FLTP;
        av_dict_set(&s->streams[1]->metadata, "language", "eng", 0);
        s->streams[1]->disposition = AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED;

        par(2)->codec_type = AVMEDIA_TYPE_AUDIO;
        par(2)->sample_rate = 48000;
        av_channel_layout_default(&par(2)->ch_layout, 1);
        par(2)->format = AV_SAMPLE_FMT_S16;
        av_dict_set(&s->streams[2]->metadata, "language", "fra", 0);
        s->streams[2]->disposition = AV_DISPOSITION_DEFAULT;

        par(3)->codec_type = AVMEDIA_TYPE_VIDEO;
        par(3)->width = par(3)->height = 32;
        par(3)->format = AV_PIX_FMT_RGB24;
        // The disposition is what separates "v" from "V": "v" selects streams 0 and 3, "V" leaves
        // this one out and selects only 0.
        s->streams[3]->disposition = AV_DISPOSITION_ATTACHED_PIC;

        par(4)->codec_type = AVMEDIA_TYPE_SUBTITLE;
        av_dict_set(&s->streams[4]->metadata, "title", "Subs", 0);

        par(5)->codec_type = AVMEDIA_TYPE_AUDIO;
        // sample_rate is left at 0 on purpose of the table: "a" still selects this stream, but "u"
        // and "a:u" must not.
        av_channel_layout_default(&par(5)->ch_layout, 1);
        par(5)->format = AV_SAMPLE_FMT_S16;

        par(6)->codec_type = AVMEDIA_TYPE_UNKNOWN;
        for (int i = 7; i < 18; i++)
            par(i)->codec_type = AVMEDIA_TYPE_DATA;

        // Program 2 is added before program 1, so a program's ID never equals its position plus
        // one, and a lookup by position would give wrong results.
        AVProgram *p2 = av_new_program(s, 2);
        ASSERT_NE(p2, nullptr);
        // The second argument is a program ID, so the program must exist first. The order 2, 0, 1
        // differs from file order, which makes the two kinds of counting visible: "p:2:0" is
        // stream 2 and "p:2:2" is stream 1.
        av_program_add_stream_index(s, 2, 2);
        av_program_add_stream_index(s, 2, 0);
        av_program_add_stream_index(s, 2, 1);
        ASSERT_NE(av_new_program(s, 1), nullptr);
        av_program_add_stream_index(s, 1, 4);
    }
    // Freeing the context also frees its streams, metadata and programs. A null pointer is
    // accepted, which matters when the allocation in SetUp failed.
    void TearDown() override { avformat_free_context(s); }

    // Runs the specifier against each stream in turn and collects the indexes with a positive
    // result. Zero means no match; a negative result is an error, which fails the test here and
    // leaves the stream out of the set.
    std::set<int> selected(const char *spec)
    {
        std::set<int> out;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            int r = stream_spec_check(s, s->streams[i], spec);
            EXPECT_GE(r, 0) << spec;
            if (r > 0)
                out.insert((int)i);
        }
        return out;
    }
};

// Complement over the stream indexes 0 to 17; the limit must follow the number of streams made in
// SetUp. For example, leaving out 5 and 6 gives 16 indexes, and an empty argument gives all 18.
std::set<int> all_but(std::set<int> except)
{
    std::set<int> out;
    for (int i = 0; i < 18; i++)
        if (!except.count(i))
            out.insert(i);
    return out;
}

// Compares whole sets, so a stream selected by mistake fails as surely as a missing one. Numbers
// follow C prefixes: "0x10" is 16 and "010" is 8. An index after other items counts only the
// streams those items let through: "a:disp:default:1" goes over streams 1 and 2 and picks 2, while
// "V:1" is empty because "V" leaves just one stream.
TEST_F(SpecFile, SelectionTable)
{
    struct Case {
        const char *spec;
        std::set<int> expect;
    };
    // Built from the same range that SetUp marks as data, so "d" is checked against all eleven of
    // them.
    std::set<int> data;
    for (int i = 7; i < 18; i++)
        data.insert(i);
    const Case cases[] = {
        { "a:1", { 2 } },
        { "a", { 1, 2, 5 } },
        { "1", { 1 } },
        { "0x10", { 16 } },
        { "010", { 8 } },
        { "V", { 0 } },
        { "v", { 0, 3 } },
        { "v:1", { 3 } },
        { "V:1", {} },
        { "s", { 4 } },
        { "t", {} },
        { "d", data },
        { "d:0", { 7 } },
        { "p:2:a", { 1, 2 } },
        { "p:2:a:0", { 2 } },
        { "p:2:0", { 2 } },
        { "p:2:2", { 1 } },
        { "p:2", { 0, 1, 2 } },
        { "p:1", { 4 } },
        { "p:7", {} },
        { "#0x1011", { 0 } },
        { "i:4113", { 0 } },
        { "#4114", {} },
        { "m:language:eng", { 0, 1 } },
        { "m:LANGUAGE:eng", { 0, 1 } },
        { "m:language:ENG", {} },
        { "a:m:language:fra", { 2 } },
        { "m:title", { 0, 4 } },
        { "disp:default+forced", { 1 } },
        { "disp:default", { 1, 2 } },
        { "a:disp:default:1", { 2 } },
        { "u", all_but({ 5, 6 }) },
        { "a:u", { 1, 2 } },
        { "", all_but({}) },
        { "g:0", {} },
        { "g:#1", {} },
        { "99", {} },
    };
    for (const auto &c : cases)
        EXPECT_EQ(selected(c.spec), c.expect) << "specifier " << c.spec;
}

// A scope that does not exist in the file is no error: the check returns 0 like any other mismatch
// and adds a warning. One capture serves all three calls because each message has its own text.
TEST_F(SpecFile, MissingScopesWarn)
{
    LogCapture cap;
    EXPECT_EQ(stream_spec_check(s, s->streams[0], "p:7"), 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_WARNING,
                         "No program with ID 7 exists, stream specifier can never match"));
    // A bare number after "g:" is looked up as a group index and "g:i:" as a group ID; the two
    // warnings differ in that word.
    EXPECT_EQ(stream_spec_check(s, s->streams[0], "g:0"), 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_WARNING,
                         "No stream group with group index 0 exists, stream specifier can never "
                         "match"));
    EXPECT_EQ(stream_spec_check(s, s->streams[0], "g:i:5"), 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_WARNING,
                         "No stream group with group ID 5 exists, stream specifier can never "
                         "match"));
}

// The matching call hands on the parser's negative code, so a caller can tell a malformed
// specifier from one that merely does not match, which gives 0.
TEST_F(SpecFile, ParseErrorsPropagate)
{
    LogCapture cap;
    EXPECT_EQ(stream_spec_check(s, s->streams[0], "#1:v"), AVERROR(EINVAL));
    EXPECT_TRUE(has_line(cap, AV_LOG_ERROR, "Trailing garbage at the end of a stream specifier: :v"));
}

struct ParseError {
    const char *spec;
    // Passed on to the parser. Non-zero permits text left after the last item, yet the rows that
    // set it still fail, since their error is not about leftover text.
    int allow_remainder;
    // Looked up in the capture at error level.
    const char *msg;
};

// Covers leftover text, items given twice, missing or malformed values and numbers out of range.
// 2147483648 is one more than the largest 32-bit int, and 4294967296 would become 0 if it were cut
// to 32 bits, so both show that the range is checked before the index is stored.
TEST(SpecParse, Errors)
{
    const ParseError cases[] = {
        { "#1:v", 0, "Trailing garbage at the end of a stream specifier: :v" },
        { "va", 0, "Trailing garbage at the end of a stream specifier: va" },
        { "v:0:extra", 0, "Trailing garbage at the end of a stream specifier: :extra" },
        { "p:1:g:2", 0,
          "Cannot combine multiple program/group designators in a single stream specifier" },
        { "g:1:#3", 1,
          "Cannot combine multiple program/group designators in a single stream specifier" },
        { "v:a", 0, "Stream type specified multiple times" },
        { "disp:default:disp:forced", 0, "Multiple disposition specifiers" },
        { "disp:bogus", 0, "Invalid disposition specifier" },
        { "g:x", 0, "Expected stream group idx/ID, got: x" },
        { "g:#", 0, "Expected stream group idx/ID, got: " },
        { "p:x", 0, "Expected program ID, got: x" },
        { "#x", 0, "Expected stream ID, got: x" },
        { "i:", 0, "Expected stream ID, got: " },
        { "4294967296", 0, "Invalid stream index in stream specifier: 4294967296" },
        { "a:2147483648", 1, "Invalid stream index in stream specifier: a:2147483648" },
        { "99999999999999999999999", 0,
          "Invalid stream index in stream specifier: 99999999999999999999999" },
    };
    for (const auto &c : cases) {
        // A new capture for each row, so that a message logged for an earlier row cannot satisfy
        // this one.
        LogCapture cap;
        StreamSpec ss;
        // The non-zero fill makes the checks below meaningful: a field reads as 0 or null
        // afterwards only if the parser wrote it, even on failure.
        memset(&ss, 0x55, sizeof(ss));
        int ret = stream_spec_parse(&ss, c.spec, c.allow_remainder, nullptr);
        EXPECT_LT(ret, 0) << c.spec;
        EXPECT_TRUE(cap.contains(c.msg, AV_LOG_ERROR)) << c.spec << "\n" << cap.dump();
        // The record is cleared on every error.
        EXPECT_EQ(ss.meta_key, nullptr);
        EXPECT_EQ(ss.meta_val, nullptr);
        EXPECT_EQ(ss.remainder, nullptr);
        // A cleared record holds 0 here, not the -1 that a successful parse leaves when no index
        // was given.
        EXPECT_EQ(ss.idx, 0);
        EXPECT_EQ(ss.scope, 0);
    }
}

// One record is reused for all parses. Each success is followed by stream_spec_free before the
// next parse, because the record holds strings such as remainder and meta_key that the next parse
// would overwrite.
TEST(SpecParse, Fields)
{
    LogCapture cap;
    StreamSpec ss;
    ASSERT_EQ(stream_spec_parse(&ss, "v:0:extra", 1, nullptr), 0);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(ss.idx, 0);
    // The colon between the last item and the remainder is not part of the remainder.
    EXPECT_STREQ(ss.remainder, "extra");
    stream_spec_free(&ss);

    ASSERT_EQ(stream_spec_parse(&ss, "g:i:7:a", 0, nullptr), 0);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_GROUP_ID);
    EXPECT_EQ(ss.scope_id, 7);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_AUDIO);
    stream_spec_free(&ss);

    // "#" is the short form of "i:" inside a group scope, and the number may carry a base prefix:
    // 0x10 is stored as 16.
    ASSERT_EQ(stream_spec_parse(&ss, "g:#0x10", 0, nullptr), 0);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_GROUP_ID);
    EXPECT_EQ(ss.scope_id, 16);
    stream_spec_free(&ss);

    // The parser stores a negative group index as it stands; whether such a group exists is not
    // its concern.
    ASSERT_EQ(stream_spec_parse(&ss, "g:-1", 0, nullptr), 0);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_GROUP_INDEX);
    EXPECT_EQ(ss.scope_id, -1);
    stream_spec_free(&ss);

    ASSERT_EQ(stream_spec_parse(&ss, "p:3V", 0, nullptr), 0);  // items may follow directly
    EXPECT_EQ(ss.scope, SPEC_SCOPE_PROGRAM);
    EXPECT_EQ(ss.scope_id, 3);
    EXPECT_EQ(ss.media_type, AVMEDIA_TYPE_VIDEO);
    // "V" is stored as the video type plus this flag, not as a media type of its own.
    EXPECT_EQ(ss.no_attached_pics, 1);
    stream_spec_free(&ss);

    // A scope ID beyond 64 bits is held at INT64_MAX and accepted, in contrast to a stream index
    // out of range, which is an error.
    ASSERT_EQ(stream_spec_parse(&ss, "#99999999999999999999", 0, nullptr), 0);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_STREAM_ID);
    EXPECT_EQ(ss.scope_id, INT64_MAX);
    stream_spec_free(&ss);

    // The quotes keep the colon inside the value and are themselves removed.
    ASSERT_EQ(stream_spec_parse(&ss, "m:title:'a:b'", 0, nullptr), 0);
    EXPECT_STREQ(ss.meta_key, "title");
    EXPECT_STREQ(ss.meta_val, "a:b");
    stream_spec_free(&ss);

    // The specifier holds a single backslash, which keeps the first colon in the key. The next
    // plain colon ends the key, and the one after "x" ends the value and leaves "rest".
    ASSERT_EQ(stream_spec_parse(&ss, "m:ti\\:tle:x:rest", 1, nullptr), 0);
    EXPECT_STREQ(ss.meta_key, "ti:tle");
    EXPECT_STREQ(ss.meta_val, "x");
    EXPECT_STREQ(ss.remainder, "rest");
    stream_spec_free(&ss);

    ASSERT_EQ(stream_spec_parse(&ss, "disp:default+forced", 0, nullptr), 0);
    EXPECT_EQ(ss.disposition_mask, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED);
    stream_spec_free(&ss);

    // "u" counts as an item only at the end of the text or before a colon, as here.
    ASSERT_EQ(stream_spec_parse(&ss, "u:x", 1, nullptr), 0);
    EXPECT_EQ(ss.usable_only, 1);
    EXPECT_STREQ(ss.remainder, "x");
    stream_spec_free(&ss);

    // 'u' followed by another character is no item.
    EXPECT_LT(stream_spec_parse(&ss, "ux", 0, nullptr), 0);

    // The empty specifier is valid and sets no condition. Index and media type are then -1, which
    // means "not given", since 0 is a real index and a real media type.
    ASSERT_EQ(stream_spec_parse(&ss, "", 0, nullptr), 0);
    EXPECT_EQ(ss.idx, -1);
    EXPECT_EQ(ss.media_type, -1);
    EXPECT_EQ(ss.scope, SPEC_SCOPE_NONE);
    stream_spec_free(&ss);
    // Freeing also zeroes the record, so the index goes from -1 to 0; a freed record is therefore
    // not the same as an empty specifier.
    EXPECT_EQ(ss.idx, 0);
}

// Follows the parser item by item: each trace line shows the value just read and the text still to
// be read, so "p:2:a:1" shrinks to ":a:1", then ":1", then nothing.
TEST(SpecParse, TraceLines)
{
    LogCapture cap;
    StreamSpec ss;
    ASSERT_EQ(stream_spec_parse(&ss, "p:2:a:1", 0, nullptr), 0);
    stream_spec_free(&ss);
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsing stream specifier: p:2:a:1"));
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed program ID: 2; remainder: :a:1"));
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed media type: audio; remainder: :1"));
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed index: 1; remainder: ")) << cap.dump();

    cap.clear();
    // The second scope makes the parse fail, but the items before it have been traced by then.
    // 0x40 is the bit of the forced disposition.
    ASSERT_LT(stream_spec_parse(&ss, "g:#3:disp:forced:#7", 0, nullptr), 0);
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed stream group ID: 3; remainder: :disp:forced:#7"));
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed disposition: 0x40; remainder: :#7"));

    cap.clear();
    ASSERT_EQ(stream_spec_parse(&ss, "m:language", 0, nullptr), 0);
    stream_spec_free(&ss);
    ASSERT_EQ(stream_spec_parse(&ss, "u", 0, nullptr), 0);
    stream_spec_free(&ss);
    // The metadata message and the start of the next parse are expected as one captured line, so
    // the two parses must follow each other with no clear between them.
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed metadata: language:<any value>; remainder: Parsing stream specifier: u"))
        << cap.dump();
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed 'usable only'"));
    ASSERT_EQ(stream_spec_parse(&ss, "#5", 0, nullptr), 0);
    stream_spec_free(&ss);
    EXPECT_TRUE(has_line(cap, AV_LOG_TRACE, "Parsed stream ID: 5; remainder: "));
}

} // namespace
