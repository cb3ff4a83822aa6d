// Pure rules of opening inputs: standard-input names, seek target, -tag,
// mastering display and content light, -discard and -apply_cropping values,
// attachment names from tags, the subtitle canvas, stream side data on
// decoded frames.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "log_capture.h"
#include "vextra.h"

extern "C" {
#include <libavutil/display.h>
}

TEST(InputRules, StandardInputNames)
{
    const char *yes[] = { "-", "pipe:", "pipe:0", "fd:", "/dev/stdin", "/dev/fd/0",
                          "/proc/self/fd/0", "file:/dev/stdin" };
    for (const char *n : yes)
        EXPECT_TRUE(input_url_is_stdin(n)) << n;
    const char *no[] = { "in.mkv", "file:in.mkv", "/dev/stdout", "pipe", "-x", "" };
    for (const char *n : no)
        EXPECT_FALSE(input_url_is_stdin(n)) << n;
}

TEST(InputRules, SeekTarget)
{
    struct { int64_t ts; int by_pts; int delay; int64_t want; } rows[] = {
        { 5000000, 0, 1, 5000000 - 130434 },
        { 5000000, 1, 1, 5000000 },
        { 5000000, 0, 0, 5000000 },
        { 0, 0, 1, -130434 },
    };
    for (auto &r : rows)
        EXPECT_EQ(input_seek_target(r.ts, r.by_pts, r.delay), r.want);
}

TEST(InputRules, TimestampOffset)
{
    const int64_t N = AV_NOPTS_VALUE;
    struct { int64_t its; int copyts, saz; int64_t cstart, seek, want; } rows[] = {
        { 0, 0, 0, 1400000, 1400000, -1400000 },      // start moved to 0
        { 2000000, 0, 0, 0, 0, 2000000 },             // -itsoffset 2
        { 2000000, 0, 0, 0, 5000000, -3000000 },      // with -ss 5
        { 0, 1, 0, 1400000, 1400000, 0 },             // -copyts keeps times
        { 0, 1, 1, 1400000, 1400000, -1400000 },      // -copyts -start_at_zero
        { 500000, 1, 1, N, 0, 500000 },
    };
    for (auto &r : rows)
        EXPECT_EQ(input_ts_offset_compute(r.its, r.copyts, r.saz, r.cstart, r.seek), r.want);
}

TEST(InputRules, TrimStart)
{
    const int64_t N = AV_NOPTS_VALUE;
    struct { int64_t start; int accurate, copyts, saz; int64_t cstart, want; } rows[] = {
        { N, 1, 0, 0, 0, N },
        { 5000000, 0, 0, 0, 0, N },
        { 5000000, 1, 0, 0, 1000, 0 },
        { 5000000, 1, 1, 0, 1000, 5001000 },
        { 5000000, 1, 1, 1, 1000, 5000000 },
        { 5000000, 1, 1, 0, N, 5000000 },
    };
    for (auto &r : rows)
        EXPECT_EQ(input_trim_start(r.start, r.accurate, r.copyts, r.saz, r.cstart), r.want);
}

TEST(InputRules, CodecTag)
{
    struct { const char *text; uint32_t want; } rows[] = {
        { "avc1", 0x31637661 },
        { "0x31637661", 0x31637661 },
        { "12", 12 },
        { "010", 8 },
        { "ab", 0x6261 },
        { "hvc1x", 0x31637668 },
    };
    for (auto &r : rows)
        EXPECT_EQ(input_codec_tag_parse(r.text), r.want) << r.text;
}

TEST(InputRules, MasteringDisplay)
{
    AVMasteringDisplayMetadata md = {};
    ASSERT_EQ(mastering_display_parse(
                  "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)", &md),
              0);
    EXPECT_EQ(md.display_primaries[0][0].num, 34000); // red
    EXPECT_EQ(md.display_primaries[1][1].num, 34500); // green y
    EXPECT_EQ(md.display_primaries[2][0].num, 7500);  // blue
    EXPECT_EQ(md.display_primaries[0][0].den, 50000);
    EXPECT_EQ(md.white_point[1].num, 16450);
    EXPECT_EQ(md.max_luminance.num, 10000000);
    EXPECT_EQ(md.max_luminance.den, 10000);
    EXPECT_EQ(md.min_luminance.num, 50);
    EXPECT_EQ(md.has_primaries, 1);
    EXPECT_EQ(md.has_luminance, 1);

    const char *bad[] = {
        "G(70000,1)B(1,1)R(1,1)WP(1,1)L(2,1)",          // chromaticity above 65535
        "G(1,1)B(1,1)R(1,1)WP(1,1)L(1,2)",              // max below min
        "G(1,1)B(1,1)R(1,1)WP(1,1)L(2147483648,1)",     // beyond int32
        "G(-1,1)B(1,1)R(1,1)WP(1,1)L(2,1)",             // sign
        "G(1,1)B(1,1)R(1,1)WP(1,1)",                    // too few numbers
        "G(99999999999999999999,1)B(1,1)R(1,1)WP(1,1)L(2,1)",
        "",
    };
    for (const char *b : bad)
        EXPECT_EQ(mastering_display_parse(b, &md), AVERROR(EINVAL)) << b;
}

TEST(InputRules, ContentLight)
{
    unsigned cll = 0, fall = 0;
    ASSERT_EQ(content_light_parse("1000,400", &cll, &fall), 0);
    EXPECT_EQ(cll, 1000u);
    EXPECT_EQ(fall, 400u);
    ASSERT_EQ(content_light_parse("65535,0", &cll, &fall), 0);
    const char *bad[] = { "65536,1", "-1,1", "1000", "1000;400", "x,1", "" };
    for (const char *b : bad)
        EXPECT_EQ(content_light_parse(b, &cll, &fall), AVERROR(EINVAL)) << b;
}

TEST(InputRules, DiscardLevels)
{
    struct { const char *name; int level; } rows[] = {
        { "none", -16 }, { "default", 0 }, { "noref", 8 }, { "bidir", 16 },
        { "nointra", 24 }, { "nokey", 32 }, { "all", 48 }, { "8", 8 },
    };
    for (auto &r : rows) {
        int level = 1234;
        ASSERT_EQ(discard_level_parse(r.name, &level), 0) << r.name;
        EXPECT_EQ(level, r.level) << r.name;
    }
    int level;
    EXPECT_LT(discard_level_parse("bogus", &level), 0);
}

TEST(InputRules, ApplyCropping)
{
    struct { const char *text; int mode; } rows[] = {
        { "none", CROP_DISABLED }, { "all", CROP_ALL }, { "codec", CROP_CODEC },
        { "container", CROP_CONTAINER }, { "2", CROP_CODEC }, { "codec+1", CROP_CONTAINER },
    };
    for (auto &r : rows) {
        int mode = -1;
        ASSERT_EQ(apply_cropping_parse(r.text, &mode), 0) << r.text;
        EXPECT_EQ(mode, r.mode) << r.text;
    }
    int mode;
    EXPECT_LT(apply_cropping_parse("4", &mode), 0);
    EXPECT_LT(apply_cropping_parse("sideways", &mode), 0);
}

TEST(InputRules, AttachmentNames)
{
    const char *safe[] = { "DejaVuSans.ttf", "font.ttf", "a-b_c.1", "COM", "console.txt",
                           "LPT", "x.CON" };
    for (const char *n : safe)
        EXPECT_TRUE(attachment_name_is_safe(n)) << n;
    const char *unsafe[] = { "../x", "CON.txt", "com5", ".hidden", "", "nul", "PRN",
                             "aux.ttf", "lpt9.bin", "dir/file", "sp ace", "a\\b", "\xc3\xa9" };
    for (const char *n : unsafe)
        EXPECT_FALSE(attachment_name_is_safe(n)) << n;
}

TEST(InputRules, SubtitleCanvas)
{
    struct { int pw, ph, vw, vh, w, h; } rows[] = {
        { 1920, 1080, 640, 480, 1920, 1080 },
        { 0, 0, 640, 480, 640, 480 },
        { 0, 0, 0, 0, 720, 576 },
        { 100, 0, 0, 0, 720, 576 },
        { 0, 0, 320, 0, 720, 576 },
    };
    for (auto &r : rows) {
        int w, h;
        subtitle_canvas_size(r.pw, r.ph, r.vw, r.vh, &w, &h);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
    }
}

// The stream's side data reaches decoded frames: an override replaces the
// frame's own entry, other entries are added only when missing.
TEST(InputRules, StreamSideDataOnFrames)
{
    AVFormatContext *fc = avformat_alloc_context();
    ASSERT_NE(fc, nullptr);
    AVStream *st = avformat_new_stream(fc, nullptr);
    ASSERT_NE(st, nullptr);
    uint8_t *dm = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 36);
    ASSERT_NE(dm, nullptr);
    av_display_rotation_set(reinterpret_cast<int32_t *>(dm), -90);

    InputStream ist = {};
    ist.st = st;

    for (int overridden = 0; overridden < 2; overridden++) {
        ist.dm_overridden = overridden;
        AVFrame *frame = av_frame_alloc();
        AVFrameSideData *own = av_frame_new_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX, 36);
        av_display_rotation_set(reinterpret_cast<int32_t *>(own->data), 0);
        ASSERT_EQ(input_stream_side_data_to_frame(&ist, frame), 0);
        AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
        ASSERT_NE(sd, nullptr);
        double angle = av_display_rotation_get(reinterpret_cast<int32_t *>(sd->data));
        double stream_angle = av_display_rotation_get(reinterpret_cast<int32_t *>(dm));
        EXPECT_NEAR(angle, overridden ? stream_angle : 0.0, 1e-6);
        EXPECT_NE(stream_angle, 0.0);
        av_frame_free(&frame);
    }

    AVFrame *bare = av_frame_alloc();
    ist.dm_overridden = 0;
    ASSERT_EQ(input_stream_side_data_to_frame(&ist, bare), 0);
    EXPECT_EQ(bare->nb_side_data, 1);
    av_frame_free(&bare);
    avformat_free_context(fc);
}

// A stream the user disabled (-an, -vn, ...) cannot be put to use, and a
// stream without a decoder cannot be decoded; neither touches the scheduler.
TEST(InputRules, UseRefusals)
{
    AVFormatContext *fc = avformat_alloc_context();
    AVStream *st = avformat_new_stream(fc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    InputFile f = {};
    f.ctx = fc;
    InputStream ist = {};
    ist.file = &f;
    ist.st = st;
    ist.par = st->codecpar;
    ist.sch_idx_stream = -1;
    ist.discard = 1;
    NodeRef src;

    struct { int discard; int decode; const char *msg; } rows[] = {
        { AVDISCARD_ALL, 0, "Cannot streamcopy a disabled input stream" },
        { AVDISCARD_ALL, 1, "Cannot decode a disabled input stream" },
        { AVDISCARD_NONE, 1, "Decoding requested, but no decoder found for: pcm_s16le" },
    };
    for (auto &r : rows) {
        LogCapture log;
        ist.user_set_discard = r.discard;
        EXPECT_EQ(input_stream_use(&ist, r.decode, nullptr, &src), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains(r.msg, AV_LOG_ERROR)) << log.dump();
        EXPECT_EQ(ist.sch_idx_stream, -1);
    }
    avformat_free_context(fc);
}
