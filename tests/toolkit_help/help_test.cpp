// Help printers and help topics: the option list shape, class option
// listings with their children, every topic kind and its error lines, codec
// details, the sorted codec descriptors and the device listing's argument.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "opt_common.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavutil/opt.h>
}

// Program hook: records how the toolkit called the program's help routine.
const char program_short_name[] = "toolkit_help_tests";
// One entry per call, written as "topic|arg". The fixture empties it before each test, and tests
// that loop over cases empty it themselves.
std::vector<std::string> program_help_calls;

// Leaves two traces, an entry in the list and a printed line, so a test can check the arguments as
// well as the place of the call in the output. Null pointers become "(null)", because building a
// std::string from null is undefined.
void print_program_help(const char *topic, const char *arg)
{
    program_help_calls.push_back(std::string(topic ? topic : "(null)") + "|" +
                                 (arg ? arg : "(null)"));
    printf("program help\n");
}

namespace {

// Everything written to standard output (file descriptor 1) while it lives.
class StdoutCapture {
public:
    // Works on the file descriptor, so output from any library in the process is caught. The flush
    // comes first; otherwise text still buffered from before would land in the temporary file. The
    // original target is kept in saved_ for finish to restore.
    StdoutCapture()
    {
        fflush(stdout);
        saved_ = dup(1);
        tmp_ = tmpfile();
        dup2(fileno(tmp_), 1);
    }
    // Restores standard output even when a failed ASSERT leaves the test early; without this,
    // later test output would vanish into the temporary file.
    ~StdoutCapture() { finish(); }
    // Ends the capture on the first call and returns the text. Later calls, including the one from
    // the destructor, skip the block and find the text already stored.
    std::string finish()
    {
        if (tmp_) {
            // Has to happen while descriptor 1 still points at the temporary file, or the buffered
            // rest would go to the real output and be missing from the text.
            fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            // Descriptor 1 shared its file position with tmp_, so the position is now at the end
            // of what was written.
            rewind(tmp_);
            char buf[65536];
            size_t n;
            // Reads in blocks until nothing is left, so output longer than the buffer is kept
            // whole.
            while ((n = fread(buf, 1, sizeof(buf), tmp_)) > 0)
                text_.append(buf, n);
            fclose(tmp_);
            // Null marks the capture as finished.
            tmp_ = nullptr;
        }
        return text_;
    }

private:
    // Duplicate of the original standard output, open from the constructor until finish closes it.
    int saved_ = -1;
    FILE *tmp_ = nullptr;
    std::string text_;
};

// Empty lines inside the text are kept, but the final newline adds no entry: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The help callback stays installed after a topic; put the default back so
// later tests log as usual.
class Help : public ::testing::Test {
protected:
    void SetUp() override { program_help_calls.clear(); }
    // The help callback is process-wide state, so it has to be undone for the tests that follow,
    // whether or not this one installed it.
    void TearDown() override { av_log_set_callback(av_log_default_callback); }
};

// Runs one topic under a capture and returns all it printed; the result code goes to ret when the
// caller asks for it.
std::string topic_output(const char *topic, int *ret = nullptr)
{
    StdoutCapture cap;
    int r = print_help_topic(nullptr, "h", topic);
    if (ret)
        *ret = r;
    return cap.finish();
}

// ---------------------------------------------------------------------------
// help_print_options

int noop(void *, const char *, const char *)
{
    return 0;
}

// Defined before rows, which keeps a pointer to its characters. It must stay unchanged for as long
// as the table is in use.
const std::string long_name(150, 'n');

// Only printed, never parsed, so the null target and the zero offsets are not followed. The rows
// differ in flags, which is what the cases below filter on.
const CmdOptionDef rows[] = {
    { "plain", OPT_TYPE_FUNC, 0, { .func_arg = noop }, "plain row", nullptr },
    { "witharg", OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_VIDEO, { .func_arg = noop },
      "row with argument", "value" },
    { "perspec", OPT_TYPE_INT, OPTF_PER_SPEC | OPTF_OFFSET | OPTF_VIDEO, { .offset = 0 },
      "per spec row", "n" },
    { "perstream", OPT_TYPE_STRING, OPTF_PER_SPEC | OPTF_PER_STREAM | OPTF_OFFSET | OPTF_AUDIO,
      { .offset = 0 }, "per stream row", "text" },
    { "expert", OPT_TYPE_BOOL, OPTF_EXPERT | OPTF_VIDEO, { .target = nullptr }, "expert row",
      nullptr },
    { long_name.c_str(), OPT_TYPE_FUNC, OPTF_DATA | OPTF_TAKES_ARG, { .func_arg = noop },
      "long row", "arg" },
    { nullptr },
};

struct OptionsCase {
    const char *what;
    // A row is shown only if it has every flag in req; a flag in rej hides it.
    int req, rej;
    // The exact output, one entry per line; the "" at the end stands for the empty line that
    // closes the listing.
    std::vector<std::string> lines;
};

// Short names are padded so that the description starts 20 characters in: "-plain" gets 14 spaces
// and "-witharg <value>" gets 4. Longer names are followed by two spaces. In the last case the
// 150-letter name is cut to 127 characters, so its "<arg>" part is lost too. When no row matches,
// even the header is left out and a lone empty line remains.
const OptionsCase options_cases[] = {
    { "no row has the flag", OPTF_SUBTITLE, 0, { "" } },
    { "every row but the long one", 0, OPTF_DATA,
      { "Header:", "-plain              plain row", "-witharg <value>    row with argument",
        "-perspec[:<spec>] <n>  per spec row",
        "-perstream[:<stream_spec>] <text>  per stream row", "-expert             expert row",
        "" } },
    { "video without experts", OPTF_VIDEO, OPTF_EXPERT,
      { "Header:", "-witharg <value>    row with argument",
        "-perspec[:<spec>] <n>  per spec row", "" } },
    { "all required flags", OPTF_VIDEO | OPTF_EXPERT, 0,
      { "Header:", "-expert             expert row", "" } },
    { "name column cut at 127 characters", OPTF_DATA, 0,
      { "Header:", "-" + std::string(127, 'n') + "  long row", "" } },
};

// Compares the complete text, so an extra row, a missing blank line or a changed column width all
// fail.
TEST_F(Help, PrintOptionsTable)
{
    for (const OptionsCase &c : options_cases) {
        StdoutCapture cap;
        help_print_options(rows, "Header:", c.req, c.rej);
        std::string out = cap.finish();
        std::string want;
        for (const std::string &l : c.lines)
            want += l + "\n";
        EXPECT_EQ(out, want) << c.what;
    }
}

// ---------------------------------------------------------------------------
// help_print_class_options: the class, then its children depth first.

const AVOption grandchild_opts[] = {
    { "gc_opt", "grandchild option", 0, AV_OPT_TYPE_INT, { .i64 = 0 }, 0, 9,
      AV_OPT_FLAG_ENCODING_PARAM },
    { nullptr },
};
// Has no child iterator, so the walk down the tree ends here.
const AVClass grandchild_class = { .class_name = "grandchild", .item_name = av_default_item_name,
                                   .option = grandchild_opts,
                                   .version = LIBAVUTIL_VERSION_INT };

// Follows FFmpeg's iterator rule: the cursor starts as null, and the call returns null once there
// are no more children. Any non-null value in the cursor means that the one child has been handed
// out.
const AVClass *one_child(void **iter, const AVClass *child)
{
    if (*iter)
        return nullptr;
    *iter = (void *)1;
    return child;
}
// Gives the shared helper the signature that an AVClass needs for its iterator.
const AVClass *child_iterate_grandchild(void **iter)
{
    return one_child(iter, &grandchild_class);
}

const AVOption child_opts[] = {
    { "c_opt", "child option", 0, AV_OPT_TYPE_INT, { .i64 = 0 }, 0, 9,
      AV_OPT_FLAG_ENCODING_PARAM },
    { nullptr },
};
// The middle level: its own options must be listed before those of the class below it.
const AVClass child_class = { .class_name = "child", .item_name = av_default_item_name,
                              .option = child_opts, .version = LIBAVUTIL_VERSION_INT,
                              .child_class_iterate = child_iterate_grandchild };

// A second child without options of its own: only its own child would print.
const AVClass empty_child_class = { .class_name = "emptychild",
                                    .item_name = av_default_item_name, .option = nullptr,
                                    .version = LIBAVUTIL_VERSION_INT };

// Keeps the index of the next child in the cursor itself: null is 0 and yields child_class, 1
// yields empty_child_class, and 2 ends the walk.
const AVClass *parent_children(void **iter)
{
    uintptr_t i = (uintptr_t)*iter;
    const AVClass *list[] = { &child_class, &empty_child_class };
    if (i >= 2)
        return nullptr;
    *iter = (void *)(i + 1);
    return list[i];
}

// One option for encoding and one for decoding, so the test can see whether the requested flag
// filters the listing.
const AVOption parent_opts[] = {
    { "p_opt", "parent option", 0, AV_OPT_TYPE_INT, { .i64 = 0 }, 0, 9,
      AV_OPT_FLAG_ENCODING_PARAM },
    { "p_dec", "decoding only", 0, AV_OPT_TYPE_INT, { .i64 = 0 }, 0, 9,
      AV_OPT_FLAG_DECODING_PARAM },
    { nullptr },
};
const AVClass parent_class = { .class_name = "parent", .item_name = av_default_item_name,
                               .option = parent_opts, .version = LIBAVUTIL_VERSION_INT,
                               .child_class_iterate = parent_children };

// Checks order by comparing positions in the text: the parent's heading, the parent's option, the
// child's heading, then the grandchild's.
TEST_F(Help, ClassOptionsDepthFirst)
{
    // Set by hand because the printer is called directly here, not through print_help_topic.
    av_log_set_callback(help_log_callback);
    StdoutCapture cap;
    help_print_class_options(&parent_class, AV_OPT_FLAG_ENCODING_PARAM);
    std::string out = cap.finish();
    // "child AVOptions:" also occurs inside "grandchild AVOptions:", but find returns the first
    // hit. If the child's own heading were missing, c would be g + 5 and the check that c is less
    // than g would fail.
    size_t p = out.find("parent AVOptions:"), po = out.find("-p_opt"),
           c = out.find("child AVOptions:"), g = out.find("grandchild AVOptions:");
    ASSERT_NE(p, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    ASSERT_NE(g, std::string::npos) << out;
    EXPECT_LT(p, po);
    EXPECT_LT(po, c);
    EXPECT_LT(c, g);
    EXPECT_EQ(out.find("p_dec"), std::string::npos) << "decoding option shown";
    // A class without options gets no heading either.
    EXPECT_EQ(out.find("emptychild"), std::string::npos) << out;
    // Each listing is followed by an empty line.
    EXPECT_NE(out.find("\n\nchild AVOptions:"), std::string::npos) << out;
    // The last listing ends with its empty line as well, not just those with another one after
    // them.
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

// ---------------------------------------------------------------------------
// print_help_topic

struct TopicCase {
    // A topic is a kind, optionally followed by "=" and an argument. Only the first "=" splits, so
    // "full=x=y" has the argument "x=y".
    const char *topic;
    std::vector<std::string> lines; // must appear in this order
    const char *program_call;       // expected program help call, or null
};

// A null topic and an empty one both reach the program's routine as an empty topic with no
// argument, and a kind the toolkit does not know is passed on with its argument. The codec, format
// and filter rows depend on the linked FFmpeg: libx264, for instance, must be built in.
const TopicCase topic_cases[] = {
    { nullptr, { "program help" }, "|(null)" },
    { "", { "program help" }, "|(null)" },
    { "long", { "program help" }, "long|(null)" },
    { "full=x=y", { "program help" }, "full|x=y" },
    { "decoder=nosuchcodec", { "Codec 'nosuchcodec' is not recognized by Vextra." }, nullptr },
    { "decoder", { "No codec name specified." }, nullptr },
    { "encoder=012v",
      { "Codec '012v' is known to Vextra, but no encoders for it are available. Vextra might "
        "need to be recompiled with additional external libraries." },
      nullptr },
    { "encoder=libx264",
      { "Encoder libx264 [libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:" }, nullptr },
    { "demuxer=nosuch", { "Unknown format 'nosuch'." }, nullptr },
    { "demuxer=matroska",
      { "Demuxer matroska,webm [Matroska / WebM]:", "    Common extensions: mkv,mk3d,mka,mks,webm." },
      nullptr },
    { "muxer=nosuch", { "Unknown format 'nosuch'." }, nullptr },
    { "muxer=mp4",
      { "Muxer mp4 [MP4 (MPEG-4 Part 14)]:", "    Common extensions: mp4.",
        "    Mime type: video/mp4.", "    Default video codec: h264.",
        "    Default audio codec: aac.", "mov/mp4/tgp/psp/tg2/ipod/ismv/f4v muxer AVOptions:" },
      nullptr },
    { "muxer=matroska", { "Muxer matroska [Matroska]:", "    Default subtitle codec: ass." },
      nullptr },
    { "protocol", { "No protocol name specified." }, nullptr },
    { "protocol=zz", { "Unknown protocol 'zz'." }, nullptr },
    { "protocol=file", { "file AVOptions:" }, nullptr },
    { "filter", { "No filter name specified." }, nullptr },
    { "filter=zz", { "Unknown filter 'zz'." }, nullptr },
    { "filter=scale",
      { "Filter scale", "  Scale the input video size and/or convert the image format.",
        "    Inputs:", "       #0: default (video)", "    Outputs:", "       #0: default (video)",
        "scale(2ref) AVOptions:" },
      nullptr },
    { "filter=testsrc",
      { "Filter testsrc", "    Inputs:", "        none (source filter)", "    Outputs:",
        "       #0: default (video)" },
      nullptr },
    { "filter=nullsink",
      { "Filter nullsink", "    Inputs:", "       #0: default (video)", "    Outputs:",
        "        none (sink filter)" },
      nullptr },
    { "filter=amix",
      { "Filter amix", "    Inputs:", "        dynamic (depending on the options)",
        "    Outputs:", "       #0: default (audio)" },
      nullptr },
    { "filter=overlay",
      { "Filter overlay", "    slice threading supported", "    Inputs:",
        "       #0: main (video)", "       #1: overlay (video)",
        "This filter has support for timeline through the 'enable' option." },
      nullptr },
    { "bsf", { "No bitstream filter name specified." }, nullptr },
    { "bsf=zz", { "Unknown bit stream filter 'zz'." }, nullptr },
    { "bsf=h264_mp4toannexb",
      { "Bit stream filter h264_mp4toannexb", "    Supported codecs: h264" }, nullptr },
    { "bsf=null", { "Bit stream filter null" }, nullptr },
    { "other=thing", { "program help" }, "other|thing" },
};

// Each wanted line must equal a whole output line, and the lines must come in the given order, but
// other lines may stand between them. Every topic returns 0, even one that names something
// unknown.
TEST_F(Help, TopicTable)
{
    for (const TopicCase &c : topic_cases) {
        // The fixture empties the list once per test, not once per row.
        program_help_calls.clear();
        int ret = -1;
        std::string out = topic_output(c.topic, &ret);
        EXPECT_EQ(ret, 0) << (c.topic ? c.topic : "(null)");
        std::vector<std::string> lines = split_lines(out);
        size_t at = 0;
        for (const std::string &want : c.lines) {
            while (at < lines.size() && lines[at] != want)
                at++;
            EXPECT_LT(at, lines.size())
                << "topic " << (c.topic ? c.topic : "(null)") << ": missing line '" << want
                << "' in\n"
                << out;
            // The failed expectation above does not leave the loop, and the remaining lines could
            // not be found past the end.
            if (at >= lines.size())
                break;
            // Moves past the match, so a line wanted twice must be printed twice. The scale filter
            // needs this: "#0: default (video)" is expected once under its inputs and again under
            // its outputs.
            at++;
        }
        if (c.program_call) {
            // Stops the test when the count is wrong, since the next line reads the first entry.
            ASSERT_EQ(program_help_calls.size(), 1u) << c.topic;
            EXPECT_EQ(program_help_calls[0], c.program_call);
        } else {
            EXPECT_TRUE(program_help_calls.empty()) << c.topic;
        }
    }
}

TEST_F(Help, TopicErrorsAreLoggedAtErrorLevel)
{
    // The topic installs the help callback; a capture installed afterwards
    // sees the level of each message.
    LogCapture cap;
    // Calls the printer directly, because going through a topic would replace the capture's
    // callback. The null name stands for a topic given without an argument.
    print_codec_help(nullptr, 0);
    print_codec_help("nosuchcodec", 1);
    EXPECT_TRUE(cap.contains("No codec name specified.", AV_LOG_ERROR)) << cap.dump();
    EXPECT_TRUE(cap.contains("Codec 'nosuchcodec' is not recognized by Vextra.", AV_LOG_ERROR));
}

// The timeline line depends on the filter, as the overlay row above shows. The heading is checked
// too, so that empty output cannot pass.
TEST_F(Help, FilterWithoutTimelineHasNoTimelineLine)
{
    std::string out = topic_output("filter=format");
    EXPECT_EQ(out.find("support for timeline"), std::string::npos) << out;
    EXPECT_NE(out.find("Filter format\n"), std::string::npos) << out;
}

// The null muxer has no default subtitle codec, so no such line may appear; the heading proves
// that the muxer was found at all.
TEST_F(Help, MuxerWithoutDefaultsPrintsNoDefaultLines)
{
    std::string out = topic_output("muxer=null");
    EXPECT_EQ(out.find("Default subtitle codec"), std::string::npos) << out;
    EXPECT_NE(out.find("Muxer null [raw null video]:\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// print_codec_details: the shape of every block, for every codec.

TEST_F(Help, CodecDetailsShapes)
{
    // Each capability word is followed by a space, including the last one, as in "delay small ".
    // The pattern also accepts a line with no words, so a codec without capabilities is checked
    // separately for "none".
    const std::regex caps_re(
        "    General capabilities: (none|((horizband|dr1|delay|small|exp|chconf|paramchange|"
        "variable|threads|avoidprobe|hardware|hybrid|reorderedopaque|flush) )*)");
    // Matched against the whole line, so nothing may follow the word or words listed here.
    const std::regex threads_re("    Threading capabilities: (frame and slice|frame|slice|other|none)");
    // Cursor of the codec iteration; it must start as null.
    void *iter = nullptr;
    const AVCodec *c;
    int checked = 0;
    while ((c = av_codec_iterate(&iter))) {
        // One capture per codec. It is finished before the checks, so their failure messages reach
        // the real output.
        StdoutCapture cap;
        print_codec_details(c);
        std::vector<std::string> lines = split_lines(cap.finish());
        // Guards the access to the first two lines; a codec that printed less ends the test.
        ASSERT_GE(lines.size(), 2u) << c->name;
        std::string head = std::string(av_codec_is_encoder(c) ? "Encoder " : "Decoder ") +
                           c->name + " [" + (c->long_name ? c->long_name : "") + "]:";
        EXPECT_EQ(lines[0], head);
        EXPECT_TRUE(std::regex_match(lines[1], caps_re)) << c->name << ": " << lines[1];
        if (!c->capabilities) {
            EXPECT_EQ(lines[1], "    General capabilities: none");
        }
        // The threading line belongs to video and audio codecs. For other types a third line is
        // optional, and it must be something else.
        bool av = c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO;
        if (av) {
            ASSERT_GE(lines.size(), 3u) << c->name;
            EXPECT_TRUE(std::regex_match(lines[2], threads_re)) << c->name << ": " << lines[2];
        } else if (lines.size() > 2) {
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the line begins with the text.
            EXPECT_NE(lines[2].rfind("    Threading", 0), 0u) << c->name;
        }
        checked++;
    }
    // Keeps the test from passing on an empty or nearly empty iteration; it expects an FFmpeg
    // build with most codecs enabled.
    EXPECT_GT(checked, 300);
}

struct DetailCase {
    const char *name;
    // Non-zero looks the name up among encoders, zero among decoders; "h264" and "aac" can name
    // either.
    int encoder;
    std::vector<std::string> lines;
};

// Lines must match exactly, including the space at the end of a capabilities line. Lines may be
// left out, as the mpeg4 row does with its capabilities. The sample rates and formats are those of
// the linked FFmpeg.
const DetailCase detail_cases[] = {
    { "ass", 0, { "Decoder ass [ASS (Advanced SubStation Alpha) subtitle]:",
                  "    General capabilities: none" } },
    { "aac", 1, { "Encoder aac [AAC (Advanced Audio Coding)]:",
                  "    General capabilities: delay small ", "    Threading capabilities: none",
                  "    Supported sample rates: 96000 88200 64000 48000 44100 32000 24000 22050 "
                  "16000 12000 11025 8000 7350",
                  "    Supported sample formats: fltp" } },
    { "h264", 0, { "Decoder h264 [H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:",
                   "    General capabilities: dr1 delay threads ",
                   "    Threading capabilities: frame and slice" } },
    { "mpeg4", 1, { "Encoder mpeg4 [MPEG-4 part 2]:",
                    "    Threading capabilities: slice",
                    "    Supported pixel formats: yuv420p" } },
};

// Searches forward as the topic test does, but stays on a matched line, so a line listed twice
// would match the same output twice. After a missing line the position is at the end, and the
// row's remaining lines are reported as missing too.
TEST_F(Help, CodecDetailsTable)
{
    for (const DetailCase &c : detail_cases) {
        const AVCodec *codec = c.encoder ? avcodec_find_encoder_by_name(c.name)
                                         : avcodec_find_decoder_by_name(c.name);
        // Stops here if the build lacks the codec, because the printer needs a real one.
        ASSERT_NE(codec, nullptr) << c.name;
        StdoutCapture cap;
        print_codec_details(codec);
        std::vector<std::string> lines = split_lines(cap.finish());
        size_t at = 0;
        for (const std::string &want : c.lines) {
            while (at < lines.size() && lines[at] != want)
                at++;
            EXPECT_LT(at, lines.size()) << c.name << ": missing '" << want << "'";
        }
    }
}

// Checks both ends of a long list without fixing its middle: it starts with mono and stereo, and
// 5.1 is followed directly by the line end, with no space.
TEST_F(Help, ChannelLayoutList)
{
    const AVCodec *ac3 = avcodec_find_encoder_by_name("ac3");
    ASSERT_NE(ac3, nullptr);
    StdoutCapture cap;
    print_codec_details(ac3);
    std::string out = cap.finish();
    size_t at = out.find("    Supported channel layouts: mono stereo ");
    ASSERT_NE(at, std::string::npos) << out;
    // The search starts at the list's heading, so text before it cannot match.
    EXPECT_NE(out.find(" 5.1\n", at), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// codecs_sorted

TEST_F(Help, CodecsSortedByTypeThenName)
{
    // Receives an array allocated by codecs_sorted, which the caller frees. The descriptors it
    // points to belong to libavcodec and are not freed.
    const AVCodecDescriptor **list = nullptr;
    int n = codecs_sorted(&list);
    ASSERT_GT(n, 0);
    int total = 0;
    // Counts the descriptors independently, to show that sorting neither drops nor adds any.
    for (const AVCodecDescriptor *d = nullptr; (d = avcodec_descriptor_next(d));)
        total++;
    EXPECT_EQ(n, total);
    for (int i = 1; i < n; i++) {
        // The name comparison is strict, so the same descriptor appearing twice within a type
        // would fail as well.
        bool ordered = list[i - 1]->type < list[i]->type ||
                       (list[i - 1]->type == list[i]->type &&
                        strcmp(list[i - 1]->name, list[i]->name) < 0);
        EXPECT_TRUE(ordered) << list[i - 1]->name << " before " << list[i]->name;
    }
    // Video has the lowest value among the known media types, so it comes first when sorting by
    // type.
    EXPECT_EQ(list[0]->type, AVMEDIA_TYPE_VIDEO);
    av_free(list);
}

// ---------------------------------------------------------------------------
// Small listings whose whole text is known.

TEST_F(Help, SampleFormats)
{
    StdoutCapture cap;
    EXPECT_EQ(print_sample_fmts(nullptr, "sample_fmts", nullptr), 0);
    std::vector<std::string> lines = split_lines(cap.finish());
    // One heading and twelve formats; the count is asserted because the last line is read by
    // index.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "name   depth");
    EXPECT_EQ(lines[1], "u8        8 ");
    EXPECT_EQ(lines[12], "s64p     64 ");
}

// Compares the full list, so both the names and their order are fixed. The order is that of the
// disposition bits, from the lowest up.
TEST_F(Help, Dispositions)
{
    StdoutCapture cap;
    EXPECT_EQ(print_dispositions(nullptr, "dispositions", nullptr), 0);
    EXPECT_EQ(split_lines(cap.finish()),
              (std::vector<std::string>{ "default", "dub", "original", "comment", "lyrics",
                                         "karaoke", "forced", "hearing_impaired",
                                         "visual_impaired", "clean_effects", "attached_pic",
                                         "timed_thumbnails", "captions", "descriptions",
                                         "metadata", "dependent", "still_image" }));
}

// ---------------------------------------------------------------------------
// Device listings: the argument and the log level.

TEST_F(Help, DeviceArgumentErrorsAreReturnedAndLevelRestored)
{
    // Devices have to be registered before a listing can find them.
    avdevice_register_all();
    // A level other than the default, so that a listing which changed it and did not put it back
    // would be noticed below.
    av_log_set_level(AV_LOG_DEBUG);
    {
        StdoutCapture cap;
        // What follows the comma must be key=value pairs; "novalue" has no "=", so the call fails
        // before anything is printed.
        EXPECT_EQ(print_sources(nullptr, "sources", "alsa,novalue"), AVERROR(EINVAL));
        EXPECT_EQ(print_sinks(nullptr, "sinks", "alsa,novalue"), AVERROR(EINVAL));
        EXPECT_EQ(cap.finish(), "");
    }
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    {
        StdoutCapture cap;
        // A well-formed argument that names no known device is not an error: it selects nothing
        // and prints nothing.
        EXPECT_EQ(print_sources(nullptr, "sources", "nosuchdevice"), 0);
        EXPECT_EQ(print_sinks(nullptr, "sinks", "nosuchdevice,a=b"), 0);
        EXPECT_EQ(cap.finish(), "");
    }
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    // TearDown resets only the callback, so the level has to be put back here.
    av_log_set_level(AV_LOG_INFO);
}

// One name is enough to select a device that has several: "v4l2" finds the device whose full name
// is "video4linux2,v4l2". The linked FFmpeg must include that output device.
TEST_F(Help, DevicePatternSelectsOneDevice)
{
    avdevice_register_all();
    StdoutCapture cap;
    EXPECT_EQ(print_sinks(nullptr, "sinks", "v4l2"), 0);
    std::vector<std::string> lines = split_lines(cap.finish());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Auto-detected sinks for video4linux2,v4l2:");
    // The lines after the heading depend on the machine, so the test only demands that no second
    // device heading follows.
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_NE(lines[i].rfind("Auto-detected", 0), 0u) << lines[i];
}

} // namespace
