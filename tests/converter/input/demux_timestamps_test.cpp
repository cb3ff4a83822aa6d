// The demuxer's timestamp arithmetic on hand-made file and stream records:
// offset and scale, loop shift with min/max tracking, wrap correction,
// discontinuities in formats that declare them and invalid jumps in formats
// that do not, and the dts prediction.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "vextra.h"

namespace {

struct Fixture {
    AVFormatContext *fc = nullptr;
    AVStream *st = nullptr;
    InputFile f = {};
    InputStream ist = {};

    Fixture(const char *format, enum AVMediaType type, AVRational tb)
    {
        fc = avformat_alloc_context();
        fc->iformat = av_find_input_format(format);
        st = avformat_new_stream(fc, nullptr);
        st->time_base = tb;
        st->codecpar->codec_type = type;
        f.ctx = fc;
        f.start_time_effective = AV_NOPTS_VALUE;
        f.start_time = AV_NOPTS_VALUE;
        f.last_ts = AV_NOPTS_VALUE;
        f.time_base = { 1, 1 };
        f.min_pts = f.max_pts = AV_NOPTS_VALUE;
        f.min_pts_tb = f.max_pts_tb = { 1, 1 };
        f.recording_time = INT64_MAX;
        ist.file = &f;
        ist.st = st;
        ist.par = st->codecpar;
        ist.ts_scale = 1.0;
        ist.first_dts = ist.next_dts = AV_NOPTS_VALUE;
        ist.discard = 0;
    }
    ~Fixture() { avformat_free_context(fc); }

    // Runs one packet through the fix-up; returns it in *pts/*dts.
    void run(int64_t pts, int64_t dts, int64_t duration, int64_t *opts, int64_t *odts)
    {
        AVPacket *pkt = av_packet_alloc();
        pkt->pts = pts;
        pkt->dts = dts;
        pkt->duration = duration;
        pkt->time_base = st->time_base;
        demux_packet_timestamps_fix(&f, &ist, pkt);
        *opts = pkt->pts;
        *odts = pkt->dts;
        av_packet_free(&pkt);
    }
};

} // namespace

TEST(DemuxTimestamps, OffsetThenScale)
{
    struct { int64_t offset_us; double scale; int64_t in; int64_t want; } rows[] = {
        { 2000000, 1.0, 1000, 3000 },
        { 2000000, 0.5, 1000, 1500 },
        { 0, 2.0, 1000, 2000 },
        { -500000, 1.0, 1000, 500 },
    };
    for (auto &r : rows) {
        Fixture x("matroska", AVMEDIA_TYPE_VIDEO, { 1, 1000 });
        x.f.ts_offset = r.offset_us;
        x.ist.ts_scale = r.scale;
        int64_t pts, dts;
        x.run(r.in, r.in, 40, &pts, &dts);
        EXPECT_EQ(pts, r.want);
        EXPECT_EQ(dts, r.want);
    }
}

TEST(DemuxTimestamps, LoopShiftAndPtsRange)
{
    Fixture x("matroska", AVMEDIA_TYPE_VIDEO, { 1, 1000 });
    int64_t pts, dts;
    x.run(0, 0, 40, &pts, &dts);
    x.run(40, 40, 40, &pts, &dts);
    EXPECT_EQ(x.f.min_pts, 0);
    EXPECT_EQ(x.f.max_pts, 80); // pts + duration
    x.f.audio_dec = 1;
    x.run(80, 80, 40, &pts, &dts);
    EXPECT_EQ(x.f.max_pts, 120); // a video stream's end counts beside an audio decoder's
    x.f.duration = 2;            // 2 s in 1/1
    x.f.time_base = { 1, 1 };
    x.run(0, 0, 40, &pts, &dts);
    EXPECT_EQ(pts, 2000);
    EXPECT_EQ(dts, 2000);
}

TEST(DemuxTimestamps, WrapCorrection)
{
    Fixture x("mpegts", AVMEDIA_TYPE_VIDEO, { 1, 90000 });
    x.st->pts_wrap_bits = 33;
    x.f.start_time_effective = 0;
    int64_t pts, dts;
    x.run((1LL << 33) - 900, (1LL << 33) - 900, 3600, &pts, &dts);
    EXPECT_EQ(pts, -900);
    EXPECT_EQ(dts, -900);
    EXPECT_EQ(x.ist.wrap_correction_done, 0); // still in the upper half: keeps correcting
    x.run(900, 900, 3600, &pts, &dts);
    EXPECT_EQ(pts, 900);
    EXPECT_EQ(x.ist.wrap_correction_done, 1);
}

TEST(DemuxTimestamps, DiscontinuityInDiscontinuousFormat)
{
    struct { int64_t jump_s; int warns; } rows[] = { { 20, 1 }, { 5, 0 }, { -1, 1 } };
    for (auto &r : rows) {
        LogCapture log;
        Fixture x("mpegts", AVMEDIA_TYPE_VIDEO, { 1, 90000 });
        x.st->id = 256;
        int64_t pts, dts;
        x.run(0, 0, 3600, &pts, &dts);
        x.run(3600, 3600, 3600, &pts, &dts);
        int64_t jumped = 7200 + r.jump_s * 90000;
        x.run(jumped, jumped, 3600, &pts, &dts);
        bool warned = log.contains("timestamp discontinuity (stream id=256): ", AV_LOG_WARNING);
        EXPECT_EQ(warned, r.warns == 1) << r.jump_s << "\n" << log.dump();
        if (r.warns)
            EXPECT_EQ(dts, 7200) << r.jump_s; // continues where the prediction was
        else
            EXPECT_EQ(dts, jumped);
    }
}

TEST(DemuxTimestamps, InvalidJumpDroppedInOtherFormats)
{
    LogCapture log;
    Fixture x("matroska", AVMEDIA_TYPE_VIDEO, { 1, 1000 });
    int64_t pts, dts;
    x.run(0, 0, 40, &pts, &dts);
    int64_t far = 31LL * 3600 * 1000;
    x.run(far, far, 40, &pts, &dts);
    EXPECT_EQ(dts, AV_NOPTS_VALUE);
    EXPECT_EQ(pts, AV_NOPTS_VALUE);
    EXPECT_TRUE(log.contains("invalid dropping", AV_LOG_WARNING)) << log.dump();
    EXPECT_TRUE(log.contains("DTS 111600000, next:40000 st:0 invalid dropping", AV_LOG_WARNING))
        << log.dump();
}

TEST(DemuxTimestamps, DtsPrediction)
{
    {
        Fixture x("wav", AVMEDIA_TYPE_AUDIO, { 1, 48000 });
        x.st->codecpar->sample_rate = 48000;
        x.st->codecpar->frame_size = 1024;
        int64_t pts, dts;
        x.run(0, 0, 1024, &pts, &dts);
        EXPECT_EQ(x.ist.dts, 0);
        EXPECT_EQ(x.ist.next_dts, 21333);
    }
    {
        Fixture x("matroska", AVMEDIA_TYPE_VIDEO, { 1, 1000 });
        int64_t pts, dts;
        x.run(0, 0, 40, &pts, &dts);
        EXPECT_EQ(x.ist.next_dts, 40000);
        x.run(AV_NOPTS_VALUE, AV_NOPTS_VALUE, 40, &pts, &dts);
        EXPECT_EQ(x.ist.dts, 40000);
        EXPECT_EQ(x.ist.next_dts, 80000);
    }
    {
        // A forced input rate puts the next dts on its grid.
        Fixture x("matroska", AVMEDIA_TYPE_VIDEO, { 1, 1000 });
        x.ist.framerate = { 25, 1 };
        int64_t pts, dts;
        x.run(10, 10, 0, &pts, &dts);
        EXPECT_EQ(x.ist.next_dts, 40000);
    }
}
