// Unit tests of the decoder and encoder helpers: error rate, audio time-base
// joins, the subtitle duration fix, forced key frames, statistics and -vstats
// lines, matrices, rate-control overrides, presets, pass-log names, the
// frame-rate mode, and decoder opening with its option checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "log_capture.h"
#include "vextra.h"

extern "C" {
#include <libavutil/eval.h>
}

namespace {

// mkdtemp fills in the X characters in place, so the template is a writable array. The name is
// copied into the returned string. If no directory can be made, the shared /tmp is used instead.
std::string temp_dir()
{
    char tmpl[] = "/tmp/vextra_codec_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// An unopenable file gives an empty string, so a missing output shows up as a failed comparison in
// the test.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces earlier content. The stream's destructor flushes and closes the file, so the text is
// complete before the code under test opens it.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

} // namespace

// ---------------------------------------------------------------------------

TEST(CodecErrorRate, SinglePrecisionAgainstTheDefaultLimit)
{
    // The rate is errors / (frames + errors): 201 / 301 is just over two thirds, 180 / 270 is the
    // limit itself, and 5 errors without a frame give 1.
    struct Case { uint64_t frames, errors; bool above; } cases[] = {
        {100, 201, true},   // 0.668
        {90, 180, false},   // exactly 2/3 in single precision
        {0, 0, false},
        {10, 0, false},
        {0, 5, true},
    };
    // Must be a float. Two thirds rounded to single precision is slightly larger than in double
    // precision, so with a double limit the 90/180 row would count as above it.
    const float limit = 2.0 / 3;
    for (const auto &c : cases) {
        float r = decode_error_rate(c.frames, c.errors);
        EXPECT_EQ(r > limit, c.above) << c.frames << "/" << c.errors << " -> " << r;
    }
    // Nothing decoded and nothing failed has to give exactly 0, not the NaN of a 0 / 0 division.
    EXPECT_EQ(decode_error_rate(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(decode_error_rate(1, 1), 0.5f);
}

TEST(CodecAudioTimeBase, JoinsRatesOrFallsBack)
{
    // The wanted denominator is the least common multiple of p and s, so a tick of either rate is
    // a whole number of units. For 44100 and 48000 the common divisor is 300, giving 147 * 48000 =
    // 7056000. In the last row the rates share no factor, and their multiple of about 94.7 billion
    // doesn't fit an int, hence the fixed fallback and the inexact flag.
    struct Case { int p, s, frame_den; int want_den; int inexact; } cases[] = {
        {1, 44100, 44100, 44100, 0},           // first frame: 1/s
        {1, 48000, 0, 48000, 0},
        {44100, 48000, 0, 44100 / 300 * 48000, 0},
        {48000, 48000, 96000, 96000, 0},       // frame's own finer base, a multiple
        {48000, 48000, 90000, 48000, 0},       // not a multiple: unchanged
        {2147483, 44101, 0, 28224000, 1},      // cannot be represented
    };
    for (const auto &c : cases) {
        // Starts at a value that is neither 0 nor 1, so the check below also proves that the flag
        // is written for exact results.
        int inexact = -1;
        AVRational tb = audio_internal_time_base(c.p, c.s, c.frame_den, &inexact);
        EXPECT_EQ(tb.num, 1);
        EXPECT_EQ(tb.den, c.want_den) << c.p << " -> " << c.s;
        EXPECT_EQ(inexact, c.inexact);
    }
}

TEST(CodecSubtitleFix, CutsToTheNextStartAndDropsEqualStarts)
{
    // Reused by all four calls. The second and fourth start with it set by the call before, so
    // their checks prove that it is cleared as well as set. Start times are in microseconds,
    // durations and results in milliseconds.
    int changed = 0;
    // shown at 1 s for 5000 ms, next at 3 s: cut to 2000 ms
    EXPECT_EQ(subtitle_fixed_end(1000000, 3000000, 5000, &changed), 2000);
    EXPECT_TRUE(changed);
    // next starts after the end: left as it was
    EXPECT_EQ(subtitle_fixed_end(1000000, 9000000, 5000, &changed), 8000);
    EXPECT_FALSE(changed);
    // equal starts: reduced to 0, which drops it
    EXPECT_EQ(subtitle_fixed_end(1000000, 1000000, 5000, &changed), 0);
    EXPECT_TRUE(changed);
    // a later subtitle that starts earlier: negative, compared unsigned
    EXPECT_LT(subtitle_fixed_end(3000000, 1000000, 5000, &changed), 0);
    EXPECT_FALSE(changed);
}

// ---------------------------------------------------------------------------
// Forced key frames.

static KeyframeForcing kf_fresh()
{
    // Zeroing sets all other state, but the reference time needs the explicit "no timestamp"
    // marker because 0 is a valid time.
    KeyframeForcing kf = {};
    kf.ref_pts = AV_NOPTS_VALUE;
    return kf;
}

// List entries are in microseconds, frame times in 1/25 s: 5000000 is 5 s, which is frame 125, and
// 10 s is frame 250.
TEST(CodecForcedKeyFrames, ListedTimesForceTheFirstFrameAtOrAfterEach)
{
    KeyframeForcing kf = kf_fresh();
    int64_t times[] = {0, 5000000, 10000000};
    kf.pts = times;
    kf.nb_pts = 3;
    AVFrame *f = av_frame_alloc();
    std::vector<int> forced;
    // 300 frames last 12 s, so the loop runs on past the last listed time and shows that an
    // exhausted list forces nothing more.
    for (int n = 0; n < 300; n++) {
        f->pts = n;
        if (keyframe_force_check(nullptr, &kf, AVRational{1, 25}, f))
            forced.push_back(n);
    }
    EXPECT_EQ(forced, (std::vector<int>{0, 125, 250}));
    av_frame_free(&f);
    // The list is a local array, not heap memory, so the pointer is dropped rather than freed.
    kf.pts = nullptr;
}

// The expression counts its own hits: frame 0 passes with t = 0 and n_forced = 0, after which t
// must reach 2 (frame 50), then 4 (frame 100). The next hit would be frame 150, just past the
// loop.
TEST(CodecForcedKeyFrames, ExpressionEveryTwoSecondsWithTraceLine)
{
    // The evaluator pairs names with values by position, so this order has to agree with the FKF_
    // indices used to fill expr_const_values. The null entry ends the list.
    static const char *const names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
    KeyframeForcing kf = kf_fresh();
    ASSERT_GE(av_expr_parse(&kf.pexpr, "gte(t,n_forced*2)", names, nullptr, nullptr, nullptr, nullptr,
                            0, nullptr), 0);
    // The counters start at 0, but the previous forced frame starts as NAN because there is none
    // yet. The trace line expected below prints these as nan.
    kf.expr_const_values[FKF_N] = 0;
    kf.expr_const_values[FKF_N_FORCED] = 0;
    kf.expr_const_values[FKF_PREV_FORCED_N] = NAN;
    kf.expr_const_values[FKF_PREV_FORCED_T] = NAN;

    // Has to exist before the loop, since the first line checked belongs to frame 0.
    LogCapture cap;
    AVFrame *f = av_frame_alloc();
    std::vector<int> forced;
    for (int n = 0; n < 150; n++) {
        f->pts = n;
        if (keyframe_force_check(nullptr, &kf, AVRational{1, 25}, f))
            forced.push_back(n);
    }
    EXPECT_EQ(forced, (std::vector<int>{0, 50, 100}));
    auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, AV_LOG_TRACE);
    // Shows the values as they were before frame 0 was counted: n_forced is still 0 although the
    // result is 1.
    EXPECT_EQ(lines[0].text, "force_key_frame: n:0.000000 n_forced:0.000000 prev_forced_n:nan "
                             "t:0.000000 prev_forced_t:nan -> res:1.000000");
    EXPECT_TRUE(cap.contains("Forced keyframe at time 2.000000", AV_LOG_DEBUG));
    av_frame_free(&f);
    // The parsed expression is heap memory owned by this test, as the struct is a plain local.
    av_expr_free(kf.pexpr);
}

TEST(CodecForcedKeyFrames, SourceAndSceneMetadataModes)
{
    AVFrame *f = av_frame_alloc();
    KeyframeForcing kf = kf_fresh();
    // In this mode the decision follows the key flag of the incoming frame: the same pts gives
    // both answers as the flag changes.
    kf.mode = KF_FORCE_SOURCE;
    f->pts = 0;
    f->key_frame = 1;
    EXPECT_TRUE(keyframe_force_check(nullptr, &kf, AVRational{1, 25}, f));
    f->key_frame = 0;
    EXPECT_FALSE(keyframe_force_check(nullptr, &kf, AVRational{1, 25}, f));

    // A fresh state keeps anything recorded in the source mode out of this one. The frame's key
    // flag is still 0, so only the metadata entry can turn the answer to true.
    kf = kf_fresh();
    kf.mode = KF_FORCE_SCD_METADATA;
    EXPECT_FALSE(keyframe_force_check(nullptr, &kf, AVRational{1, 25}, f));
    av_dict_set(&f->metadata, "lavfi.scd.time", "1", 0);
    EXPECT_TRUE(keyframe_force_check(nullptr, &kf, AVRational{1, 25}, f));
    av_frame_free(&f);
}

// ---------------------------------------------------------------------------
// Matrices, overrides, names, modes.

TEST(CodecMatrix, SixtyFourCoefficientsInRange)
{
    // Joins n copies of v with commas and leaves no trailing comma: make(3, "8") gives "8,8,8".
    auto make = [](int n, const char *v) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += std::string(i ? "," : "") + v;
        return s;
    };
    // coeff is the zero-based index the error must name, and is ignored for valid rows. With 63
    // values the error names 62, the last one present; with 65 it names 63, the last one that
    // fits. Values must lie in 1 to 65535, the non-zero range of uint16_t.
    struct Case { std::string text; bool ok; int coeff; } cases[] = {
        {make(64, "16"), true, 0},
        {make(64, "65535"), true, 0},
        {make(64, "0"), false, 0},          // a zero would make the encoder divide by it
        {make(63, "8") + ",0", false, 63},
        {make(63, "8"), false, 62},
        {make(65, "8"), false, 63},
        {make(10, "8") + ",x," + make(53, "8"), false, 10},
        {make(63, "8") + ",65536", false, 63},
    };
    for (const auto &c : cases) {
        uint16_t m[64] = {};
        LogCapture cap;
        int ret = matrix_parse(nullptr, c.text.c_str(), m);
        EXPECT_EQ(ret >= 0, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(ret, AVERROR(EINVAL));
            char want[64];
            // The wanted text begins with the quote that closes the echoed matrix. The message is
            // checked in two pieces because the whole input stands between them.
            snprintf(want, sizeof(want), "\" at coeff %d", c.coeff);
            EXPECT_TRUE(cap.contains("Syntax error in matrix \"", AV_LOG_FATAL)) << cap.dump();
            EXPECT_TRUE(cap.contains(want, AV_LOG_FATAL)) << cap.dump();
        } else {
            // The array started zeroed and 0 is not an accepted coefficient, so a non-zero last
            // entry proves that parsing got to the end.
            EXPECT_NE(m[63], 0);
        }
    }
}

// Entries are start,end,q separated by slashes. A positive q becomes a fixed qscale with factor 1.
// A negative one leaves qscale at 0 and becomes a percentage: -50 gives a quality factor of 0.5.
TEST(CodecRcOverride, EntriesAndErrors)
{
    AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    ASSERT_EQ(rc_override_parse(nullptr, "0,10,5/11,20,-50", ctx), 0);
    ASSERT_EQ(ctx->rc_override_count, 2);
    EXPECT_EQ(ctx->rc_override[0].start_frame, 0);
    EXPECT_EQ(ctx->rc_override[0].end_frame, 10);
    EXPECT_EQ(ctx->rc_override[0].qscale, 5);
    EXPECT_DOUBLE_EQ(ctx->rc_override[0].quality_factor, 1.0);
    EXPECT_EQ(ctx->rc_override[1].qscale, 0);
    EXPECT_DOUBLE_EQ(ctx->rc_override[1].quality_factor, 0.5);
    avcodec_free_context(&ctx);

    ctx = avcodec_alloc_context3(nullptr);
    LogCapture cap;
    // Two fields instead of three make an incomplete entry, which is an error and not an override
    // with a default value.
    EXPECT_EQ(rc_override_parse(nullptr, "0,10", ctx), AVERROR(EINVAL));
    EXPECT_TRUE(cap.contains("error parsing rc_override", AV_LOG_FATAL));
    avcodec_free_context(&ctx);
}

// The name is prefix, dash, index and ".log". A null prefix selects the built-in one.
TEST(CodecPassLog, NameFromPrefixAndGlobalIndex)
{
    char buf[64];
    passlog_name(buf, sizeof(buf), nullptr, 0);
    EXPECT_STREQ(buf, "vextra2pass-0.log");
    passlog_name(buf, sizeof(buf), "run", 3);
    EXPECT_STREQ(buf, "run-3.log");
}

TEST(CodecFpsMode, ChoiceByMuxerRateAndSource)
{
    const AVOutputFormat *avi = av_guess_format("avi", nullptr, nullptr);
    const AVOutputFormat *mkv = av_guess_format("matroska", nullptr, nullptr);
    const AVOutputFormat *null = av_guess_format("null", nullptr, nullptr);
    const AVOutputFormat *mp4 = av_guess_format("mp4", nullptr, nullptr);
    // The rows read the formats' flags and names, so a library built without one of these muxers
    // should stop the test here.
    ASSERT_TRUE(avi && mkv && null && mp4);
    // rate says whether a frame rate option was given, single whether the stream is a lone source.
    // A given rate turns the automatic choice into cfr and conflicts with vfr and passthrough,
    // while mode 3 is accepted with it.
    struct Case { const AVOutputFormat *fmt; int mode, rate, single; int want; int err; } cases[] = {
        {avi, VSYNC_AUTO, 0, 0, VSYNC_VFR, 0},
        {avi, VSYNC_AUTO, 1, 0, VSYNC_CFR, 0},     // -r alone on avi: cfr
        {mkv, VSYNC_AUTO, 1, 0, VSYNC_CFR, 0},
        {mkv, VSYNC_VFR, 1, 0, 0, 1},              // contradiction
        {mkv, VSYNC_PASSTHROUGH, 1, 0, 0, 1},
        {mkv, 3, 1, 0, 3, 0},
        {mkv, VSYNC_VFR, 0, 0, VSYNC_VFR, 0},
        {null, VSYNC_AUTO, 0, 0, VSYNC_PASSTHROUGH, 0},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        // A value no row expects, so a successful call that fails to store its choice is noticed.
        int out = -99;
        int ret = fps_mode_choose(nullptr, c.mode, c.rate, c.fmt, c.single, &out);
        if (c.err) {
            EXPECT_EQ(ret, AVERROR(EINVAL));
            EXPECT_TRUE(cap.contains("One of -r/-fpsmax was specified together a non-CFR "
                                     "-vsync/-fps_mode. This is contradictory.", AV_LOG_FATAL));
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(out, c.want) << c.fmt->name << " mode " << c.mode;
        }
    }
    // a muxer without variable frame rates gets cfr, or 3 for a lone source stream
    const AVOutputFormat *cfr_fmt = nullptr;
    void *it = nullptr;
    // Takes the first registered muxer without the variable-rate flag, whichever the library
    // lists. avi is passed over because the table above shows it getting vfr by default.
    while ((cfr_fmt = av_muxer_iterate(&it)))
        if (!(cfr_fmt->flags & AVFMT_VARIABLE_FPS) && strcmp(cfr_fmt->name, "avi"))
            break;
    ASSERT_TRUE(cfr_fmt);
    int out = 0;
    EXPECT_EQ(fps_mode_choose(nullptr, VSYNC_AUTO, 0, cfr_fmt, 0, &out), 0);
    // copy_ts is global program state, so the expected mode follows its current value instead of
    // assuming it is off.
    EXPECT_EQ(out, copy_ts ? 3 : VSYNC_CFR);
    // With a lone source stream the answer is 3 whatever copy_ts holds.
    EXPECT_EQ(fps_mode_choose(nullptr, VSYNC_AUTO, 0, cfr_fmt, 1, &out), 0);
    EXPECT_EQ(out, 3);
}

// ---------------------------------------------------------------------------
// Presets.

TEST(CodecPreset, EncoderSpecificFileUnderHomeWins)
{
    std::string home = temp_dir();
    std::string dir = home + "/.kopral";
    // Must come before the writes, as opening an output file doesn't create its directory.
    mkdir(dir.c_str(), 0700);
    write_file(dir + "/mpeg4-p.avpreset", "# comment\n\nb=200k\ng=12\n");
    // Invalid on purpose. If the general file were read for mpeg4 the first call would fail, so
    // its success proves that the encoder's own file was chosen.
    write_file(dir + "/p.avpreset", "garbage\n");
    write_file(dir + "/bad.avpreset", "b=1\nno equals here\n");
    const char *old_home = getenv("HOME");
    // Copied because setenv may invalidate the pointer from getenv. After that, old_home serves
    // only to tell whether the variable was set.
    std::string saved = old_home ? old_home : "";
    // A value inherited from the environment could lead the search to other presets.
    unsetenv("KOPRAL_DATADIR");
    setenv("HOME", home.c_str(), 1);

    AVDictionary *d = nullptr;
    // Options already in the dictionary win over the preset: g stays 99 although the file says 12,
    // while b is new and is taken.
    av_dict_set(&d, "g", "99", 0); // already there: not overwritten
    EXPECT_EQ(avpreset_apply(nullptr, "p", "mpeg4", &d), 0);
    EXPECT_STREQ(av_dict_get(d, "b", nullptr, 0)->value, "200k");
    EXPECT_STREQ(av_dict_get(d, "g", nullptr, 0)->value, "99");
    av_dict_free(&d);

    {
        LogCapture cap;
        // There is no file for this encoder, so the search falls back to the general one, whose
        // only line has no equals sign.
        EXPECT_EQ(avpreset_apply(nullptr, "p", "libx264", &d), AVERROR(EINVAL));
        EXPECT_TRUE(cap.contains("Invalid line found in the preset file.", AV_LOG_FATAL));
        av_dict_free(&d);
    }
    // The first line of this file is valid and the second is not. One bad line fails the whole
    // preset, and the dictionary is freed in case the good line was already stored.
    EXPECT_EQ(avpreset_apply(nullptr, "bad", "mpeg4", &d), AVERROR(EINVAL));
    av_dict_free(&d);
    // Only a negative result is required here, not a particular error code.
    EXPECT_LT(avpreset_apply(nullptr, "missing", "mpeg4", &d), 0);
    av_dict_free(&d);

    // the data-directory variable is searched first
    std::string data = temp_dir();
    // The file lies directly in the data directory, with no subdirectory as under HOME. This name
    // exists nowhere under the test's HOME, so finding it proves that the variable is used.
    write_file(data + "/q.avpreset", "bf=2\n");
    setenv("KOPRAL_DATADIR", data.c_str(), 1);
    EXPECT_EQ(avpreset_apply(nullptr, "q", "mpeg4", &d), 0);
    EXPECT_STREQ(av_dict_get(d, "bf", nullptr, 0)->value, "2");
    av_dict_free(&d);
    unsetenv("KOPRAL_DATADIR");

    if (old_home)
        setenv("HOME", saved.c_str(), 1);
}

// ---------------------------------------------------------------------------
// Statistics lines and -vstats.

struct FakeOutput {
    // File index 1 and stream index 2 differ so that a swap shows in the printed lines.
    OutputFile of = {};
    OutputStream ost = {};
    Encoder *enc = nullptr;
    // ost points at the member of, and enc and ost.enc are the same encoder. An object must
    // therefore not be copied: the copy would refer to the original's file and release the encoder
    // a second time.
    FakeOutput()
    {
        of.index = 1;
        ost.file = &of;
        ost.index = 2;
        ost.type = AVMEDIA_TYPE_VIDEO;
        encoder_instance_new(&enc, avcodec_find_encoder(AV_CODEC_ID_MPEG4), nullptr, 0, &ost);
        ost.enc = enc;
    }
    // Releases through ost.enc, so enc must not be used afterwards.
    ~FakeOutput() { encoder_release(&ost.enc); }
};

// One output is used for two component lists: first a frame line, then a packet line, each call
// ending its line with a newline.
TEST(CodecStatsLine, DirectivesForFramesAndPackets)
{
    std::string dir = temp_dir();
    std::string path = dir + "/s.txt";
    FakeOutput fo;
    StatsFormat sf = {};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_GE(avio_open2(&sf.io, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    sf.lock = &lock;
    // Literals carry their length in the third field; directives leave text and length empty.
    StatsComponent comps[] = {
        {STATS_FILE_IDX, nullptr, 0}, {STATS_LITERAL, (char *)" ", 1}, {STATS_STREAM_IDX, nullptr, 0},
        {STATS_LITERAL, (char *)" ", 1}, {STATS_FRAME_NUM, nullptr, 0}, {STATS_LITERAL, (char *)" ", 1},
        {STATS_TIME, nullptr, 0}, {STATS_LITERAL, (char *)" ", 1}, {STATS_TIMEBASE, nullptr, 0},
        {STATS_LITERAL, (char *)" ", 1}, {STATS_PTS_IN, nullptr, 0}, {STATS_LITERAL, (char *)" ", 1},
        {STATS_FRAME_NUM_IN, nullptr, 0},
    };
    sf.components = comps;
    sf.nb_components = sizeof(comps) / sizeof(comps[0]);

    AVFrame *f = av_frame_alloc();
    f->pts = 50;
    f->time_base = AVRational{1, 25};
    // The last argument is the frame number, printed as 7. The time is 50 * 1/25 = 2 s.
    stats_line_write(&fo.ost, &sf, f, nullptr, 7);

    StatsComponent post[] = {
        {STATS_PKT_SIZE, nullptr, 0}, {STATS_LITERAL, (char *)" ", 1}, {STATS_KEYFRAME, nullptr, 0},
        {STATS_LITERAL, (char *)" ", 1}, {STATS_DTS, nullptr, 0}, {STATS_LITERAL, (char *)" ", 1},
        {STATS_BITRATE, nullptr, 0},
    };
    // Only the component list changes. The file stays open, so the packet line follows the frame
    // line.
    sf.components = post;
    sf.nb_components = sizeof(post) / sizeof(post[0]);
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, 100);
    p->pts = p->dts = 3;
    // The bitrate needs a duration: 100 bytes are 800 bits, and over 1/25 s that makes 20000
    // bits/s.
    p->duration = 1;
    p->flags = AV_PKT_FLAG_KEY;
    p->time_base = AVRational{1, 25};
    stats_line_write(&fo.ost, &sf, nullptr, p, 0);
    // Closing flushes the buffered output, so it has to come before the file is read back.
    avio_closep(&sf.io);

    // The two huge numbers are the largest int64_t and uint64_t values, printed because the bare
    // frame carries no input timestamp or input frame number.
    EXPECT_EQ(read_file(path), "1 2 7 2 1/25 9223372036854775807 18446744073709551615\n"
                               "100 K 3 20000\n");
    av_frame_free(&f);
    av_packet_free(&p);
}

TEST(CodecVstats, VersionOneAndTwoLines)
{
    std::string dir = temp_dir();
    FakeOutput fo;
    // Supplies the frame duration for the bitrate: 8000 bits in 1/25 s are 200 kbits/s. The packet
    // itself has no duration set.
    fo.enc->enc_ctx->time_base = AVRational{1, 25};
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, 1000);
    p->dts = 25;
    p->time_base = AVRational{1, 25};

    std::string path = dir + "/v.log";
    // Name and version are globals shared with the rest of the program, so they are put back at
    // the end.
    char *saved_name = vstats_filename;
    int saved_version = vstats_version;
    // Allocated with the library's allocator because av_freep releases it below.
    vstats_filename = av_strdup(path.c_str());
    vstats_version = 2;
    // Quality is in lambda units, so 2 * FF_QP2LAMBDA prints as q= 2.0. A PSNR of -1 means none
    // and leaves the field out, as the first expected line shows.
    ASSERT_EQ(vstats_line_write(&fo.ost, p, 2 * FF_QP2LAMBDA, AV_PICTURE_TYPE_I, -1), 0);
    vstats_version = 1;
    // The file is already open, so this line is appended to the same log. Version 1 lacks the out
    // and st fields.
    ASSERT_EQ(vstats_line_write(&fo.ost, p, 3 * FF_QP2LAMBDA, AV_PICTURE_TYPE_P, 40.5), 0);
    fclose(vstats_file);
    // The open handle is global. Without this reset the call with the bad path would find a handle
    // and not try to open anything.
    vstats_file = nullptr;
    av_freep(&vstats_filename);

    EXPECT_EQ(read_file(path),
              "out=  1 st=  2 frame=     0 q= 2.0 f_size=   1000 s_size=        0KiB time= 1.000 "
              "br=   200.0kbits/s avg_br=     0.0kbits/s type= I\n"
              "frame=     0 q= 3.0 PSNR=  40.50 f_size=   1000 s_size=        0KiB time= 1.000 "
              "br=   200.0kbits/s avg_br=     0.0kbits/s type= P\n");

    // an unopenable file: the system error, negated
    vstats_filename = av_strdup("/nonexistent-dir/v.log");
    EXPECT_EQ(vstats_line_write(&fo.ost, p, 0, AV_PICTURE_TYPE_I, -1), AVERROR(ENOENT));
    av_freep(&vstats_filename);
    vstats_filename = saved_name;
    vstats_version = saved_version;
    av_packet_free(&p);
}

// ---------------------------------------------------------------------------
// Decoder opening.

TEST(CodecDecoderOpen, OptionsThreadsAndUnknownKeys)
{
    Scheduler *sch = scheduler_create();
    ASSERT_TRUE(sch);
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_MPEG4;
    par->width = 64;
    par->height = 48;
    // The container's aspect ratio should arrive in the decoder as last_sar_override, checked
    // below by its numerator.
    par->sample_aspect_ratio = AVRational{4, 3};

    DecoderOptions o = {};
    o.name = "0:0";
    o.codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    o.par = par;
    o.time_base = AVRational{1, 25};
    // Set explicitly because the zero left by the initialiser is a real pixel format, not "none".
    o.hwaccel_output_format = AV_PIX_FMT_NONE;

    {
        Decoder *dec = nullptr;
        AVDictionary *opts = nullptr;
        // Receives the parameters of the opened decoder. The later blocks pass null instead, so it
        // is optional.
        AVFrame *param = av_frame_alloc();
        int idx = decoder_instance_new(&dec, sch, &opts, &o, param);
        ASSERT_GE(idx, 0);
        EXPECT_STREQ(dec->log_name, "dec:mpeg4");
        EXPECT_EQ(dec->last_sar_override.num, 4);
        EXPECT_EQ(param->width, 64);
        EXPECT_EQ(param->time_base.den, 25);
        // Cropping is switched off in the library's context while the wrapper's own flag stays on,
        // so the library doesn't apply it during decoding.
        EXPECT_EQ(dec->dec_ctx->apply_cropping, 0);
        EXPECT_EQ(dec->apply_cropping, 1);
        NodeRef n;
        // No view specifier and an explicit index 0 both match, and after the two requests just
        // one view is counted.
        EXPECT_EQ(view_spec_match(dec, nullptr, &n), 0);
        EXPECT_EQ(n.idx_stream, 0u);
        ViewSpecifier v0 = {VIEW_SPECIFIER_TYPE_IDX, 0};
        EXPECT_EQ(view_spec_match(dec, &v0, &n), 0);
        EXPECT_EQ(dec->nb_views_requested, 1);
        av_dict_free(&opts);
        av_frame_free(&param);
        decoder_release(&dec);
    }
    {
        Decoder *dec = nullptr;
        AVDictionary *opts = nullptr;
        // An option that nothing consumes has to fail the opening and leave the decoder pointer
        // null. The dictionary still belongs to the test and is freed here.
        av_dict_set(&opts, "nosuchoption", "1", 0);
        LogCapture cap;
        EXPECT_EQ(decoder_instance_new(&dec, sch, &opts, &o, nullptr), AVERROR_OPTION_NOT_FOUND);
        EXPECT_TRUE(cap.contains("Option nosuchoption not found.", AV_LOG_FATAL)) << cap.dump();
        EXPECT_EQ(dec, nullptr);
        av_dict_free(&opts);
    }
    {
        // an automatic hardware choice without devices decodes in software
        Decoder *dec = nullptr;
        AVDictionary *opts = nullptr;
        // A shallow copy: h.par is the same object as par, so the codec id set below is seen
        // through both. It is put back at the end of the block.
        DecoderOptions h = o;
        h.codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        par->codec_id = AV_CODEC_ID_H264;
        h.hwaccel_id = HWACCEL_AUTO;
        LogCapture cap;
        ASSERT_GE(decoder_instance_new(&dec, sch, &opts, &h, nullptr), 0);
        EXPECT_TRUE(cap.contains("Auto hwaccel disabled: no device found.", AV_LOG_INFO)) << cap.dump();
        EXPECT_EQ(dec->hwaccel_id, HWACCEL_NONE);
        av_dict_free(&opts);
        decoder_release(&dec);
        par->codec_id = AV_CODEC_ID_MPEG4;
    }
    avcodec_parameters_free(&par);
    // Each successfully opened decoder was released in its own block, before the scheduler it was
    // created with goes away.
    scheduler_destroy(&sch);
}
