// Tests of the converter's outputs: opening output files (times, stream
// choice, attachments, descriptive steps), the timestamp checks before a
// write, the latency text, statistics templates, and whole stream-copy runs
// through the scheduler with a generated source, read back by an outside
// reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "../vextra/vextra_fixtures.h"
#include "log_capture.h"
#include "vextra.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

// ---------------------------------------------------------------------------
// A generated source: stream copy takes its packets from a demuxer node whose
// thread sends numbered packets of every used stream.

Scheduler *g_sch = nullptr;
std::map<InputFile *, int> g_demux;            // file -> scheduler demuxer
std::map<InputStream *, int> g_demux_stream;   // stream -> scheduler stream
int g_packets = 25;                            // per stream
// Frames 0, 5, 10 and so on are key frames; the cutting test counts on this.
int g_key_every = 5;

// Body of the generated demuxer, run by the scheduler. Each round sends packet n of every
// registered stream, so the streams advance side by side; streams that no output uses are skipped.
// The maps are read without a lock, which works because the tests open their outputs before run()
// starts the scheduler.
int fake_demux_thread(void *arg)
{
    InputFile *f = static_cast<InputFile *>(arg);
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;
    for (int n = 0; n < g_packets && ret >= 0; n++) {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream *ist = f->streams[i];
            auto it = g_demux_stream.find(ist);
            if (it == g_demux_stream.end())
                continue;
            AVStream *st = ist->st;
            // An audio packet is 1920 samples of 16-bit stereo, 7680 bytes. At 48 kHz that lasts
            // 40 ms, the same as one video frame at 25 per second.
            int size = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1920 * 4 : 1000;
            av_new_packet(pkt, size);
            memset(pkt->data, n & 0xff, size);
            int64_t dur = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1920 : 1;
            pkt->pts = pkt->dts = n * dur;
            pkt->duration = dur;
            pkt->time_base = st->time_base;
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || n % g_key_every == 0)
                pkt->flags |= AV_PKT_FLAG_KEY;
            FrameSideRecord *fd = packet_side_record_get(pkt);
            fd->dts_est = av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q);
            // The latency text counts its total from this time.
            fd->wallclock[FRAME_SIDE_STAGE_DEMUX] = av_gettime_relative();
            pkt->stream_index = it->second;
            ret = scheduler_demux_send(g_sch, g_demux[f], pkt, 0);
            av_packet_unref(pkt);
            // End of file from the scheduler concerns this one stream, so the loop goes on with
            // the others. Another error ends both loops, and AVERROR_EXIT is then reported as a
            // normal end.
            if (ret == AVERROR_EOF)
                ret = 0;
        }
    }
    av_packet_free(&pkt);
    return ret == AVERROR_EXIT ? 0 : ret;
}

// In these tests the inputs are generated: a stream put to use for copy gets
// a stream of the generated source.
int fake_input_stream_use(InputStream *ist, int decode, const ViewSpecifier *vs, NodeRef *src)
{
    if (decode)
        return AVERROR(ENOSYS);
    // One demuxer is added per file and one scheduler stream per input stream, both at first use.
    // Mapping the same stream twice therefore gives two outputs fed by a single source. The node
    // is written to src only when both exist.
    if (!g_demux.count(ist->file)) {
        int idx = scheduler_add_demuxer(g_sch, fake_demux_thread, ist->file);
        if (idx < 0)
            return idx;
        g_demux[ist->file] = idx;
    }
    if (!g_demux_stream.count(ist)) {
        int s = scheduler_add_demuxer_stream(g_sch, g_demux[ist->file]);
        if (s < 0)
            return s;
        g_demux_stream[ist] = s;
    }
    *src = sch_demux_stream(g_demux[ist->file], g_demux_stream[ist]);
    return 0;
}

void video_stream(InputFile *f, int i, int w, int h, int disposition = 0)
{
    AVCodecParameters *p = f->streams[i]->st->codecpar;
    p->codec_id = AV_CODEC_ID_MPEG4;
    p->width = w;
    p->height = h;
    f->streams[i]->st->disposition = disposition;
    f->streams[i]->st->avg_frame_rate = AVRational{25, 1};
}

void audio_stream(InputFile *f, int i, int channels, int disposition = 0)
{
    AVStream *st = f->streams[i]->st;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 48000;
    av_channel_layout_default(&st->codecpar->ch_layout, channels);
    st->codecpar->block_align = 2 * channels;
    st->codecpar->bits_per_coded_sample = 16;
    // One tick per sample, so that the packet numbers times 1920 are valid timestamps.
    st->time_base = AVRational{1, 48000};
    st->disposition = disposition;
}

// One run's process-wide state, reset around each test.
struct OutputRun {
    // Members are destroyed after the destructor's body has run, so the inputs outlive the outputs
    // and the scheduler that refer to them.
    FakeInputs in;
    Scheduler *sch;
    // The maps are keyed by address, and a later test may get the same addresses again, so they
    // are emptied here. g_packets is reset as well, which means a test has to change it after
    // creating its OutputRun.
    OutputRun()
    {
        sch = scheduler_create();
        g_sch = sch;
        g_demux.clear();
        g_demux_stream.clear();
        g_packets = 25;
        input_stream_use_hook = fake_input_stream_use;
        file_overwrite = 1;
        stdin_interaction = 0;
    }
    // The scheduler is stopped first, since its threads may still use the outputs, and it is
    // destroyed after they are released. The output list is process-wide: without the reset,
    // output_files[0] in the next test would not be that test's own file.
    ~OutputRun()
    {
        scheduler_stop_if_running(sch, nullptr);
        for (int i = 0; i < nb_output_files; i++)
            output_file_release(&output_files[i]);
        av_freep(&output_files);
        nb_output_files = 0;
        scheduler_destroy(&sch);
        g_sch = nullptr;
        stats_files_close();
        exit_on_error = 0;
        abort_on_flags = 0;
    }
    int open(FileGroup &g, const std::string &url) { return output_file_create(&g.o, url.c_str(), sch); }
    // Runs the scheduler to its end and finishes every output.
    int run()
    {
        int ret = scheduler_start(sch);
        if (ret < 0)
            return ret;
        int64_t ts;
        // The wait returns zero each time it runs out of time and nonzero once the scheduler is
        // done.
        while (!scheduler_wait(sch, 100000, &ts)) {
        }
        ret = scheduler_stop(sch, nullptr);
        // Every output is finished even if stopping failed. The first real error is kept, while an
        // end-of-file result gives way to an error from finishing.
        for (int i = 0; i < nb_output_files; i++) {
            int err = output_file_finish(output_files[i]);
            if ((!ret || ret == AVERROR_EOF) && err < 0)
                ret = err;
        }
        return ret;
    }
};

// The process id keeps test programs that run at the same time apart; within one process each
// caller needs its own name.
std::string tmp_path(const std::string &name)
{
    return std::string(::testing::TempDir()) + "vextra_out_" + std::to_string(getpid()) + "_" + name;
}

// The exit status is not looked at. A command that fails to run gives empty or short text, which
// the callers' searches then reject.
std::string read_cmd(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Timestamp checks.

struct TsCase {
    const char *name;
    const char *muxer;
    AVMediaType type;
    int64_t last, dts, pts;
    int xerror;
    // Compared only when the call returns 0; a refused packet's timestamps are not checked.
    int64_t want_dts, want_pts;
    int want_ret;
    // Null demands that nothing at all is logged, and want_level is then unused.
    const char *want_msg;
    int want_level;
};

class TimestampChecks : public ::testing::TestWithParam<TsCase> {};

TEST_P(TimestampChecks, RepairOrRefuse)
{
    const TsCase &c = GetParam();
    AVFormatContext *fc = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&fc, nullptr, c.muxer, nullptr), 0);
    AVStream *st = avformat_new_stream(fc, nullptr);
    st->codecpar->codec_type = c.type;
    // Only the fields set here are filled in and the rest are zero, so the check runs without an
    // opened output or a scheduler. The muxer's name matters because its format flags decide which
    // rule applies.
    OutputFile of{};
    of.fc = fc;
    snprintf(of.log_name, sizeof(of.log_name), "out#0/%s", c.muxer);
    OutputStream ost{};
    ost.st = st;
    ost.type = c.type;
    ost.last_mux_dts = c.last;
    exit_on_error = c.xerror;
    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, 10);
    pkt->dts = c.dts;
    pkt->pts = c.pts;
    // Capturing starts after the setup, so that log lines from there cannot break the cases that
    // expect silence.
    LogCapture log;
    int ret = mux_fix_timestamps(&of, &ost, pkt);
    exit_on_error = 0;
    EXPECT_EQ(ret, c.want_ret);
    if (!ret) {
        EXPECT_EQ(pkt->dts, c.want_dts);
        EXPECT_EQ(pkt->pts, c.want_pts);
    }
    if (c.want_msg)
        EXPECT_TRUE(log.contains(c.want_msg, c.want_level)) << log.dump();
    else
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    av_packet_free(&pkt);
    avformat_free_context(fc);
}

// With last 45, dts 50 and pts 40, the candidates are 50, 40 and 45 + 1 = 46; the median, 46,
// replaces both. MP4 needs a rising dts, so 100 after 100 becomes 101, and pts is lifted with it
// to stay at or above dts. Audio that is off by this one step is repaired at debug level, but dts
// 90 after 100 is a warning. Matroska accepts equal values, and the null muxer uses no timestamps,
// so even 50 over 40 stays.
INSTANTIATE_TEST_SUITE_P(
    VextraOut, TimestampChecks,
    ::testing::Values(
        TsCase{"DtsAbovePtsTakesTheMedian", "matroska", AVMEDIA_TYPE_VIDEO, 45, 50, 40, 0, 46, 46, 0,
               "Invalid DTS: 50 PTS: 40, replacing by guess", AV_LOG_WARNING},
        TsCase{"StrictMuxerRepairsEqualVideoDts", "mp4", AVMEDIA_TYPE_VIDEO, 100, 100, 100, 0, 101, 101,
               0, "Non-monotonic DTS; previous: 100, current: 100; ", AV_LOG_WARNING},
        TsCase{"StrictMuxerRepairsEqualAudioDtsQuietly", "mp4", AVMEDIA_TYPE_AUDIO, 100, 100, 100, 0,
               101, 101, 0,
               "changing to 101. This may result in incorrect timestamps in the output file.",
               AV_LOG_DEBUG},
        TsCase{"LargeAudioGapIsAWarning", "mp4", AVMEDIA_TYPE_AUDIO, 100, 90, 95, 0, 101, 101, 0,
               "Non-monotonic DTS; previous: 100, current: 90; ", AV_LOG_WARNING},
        TsCase{"NonStrictMuxerAllowsEqualDts", "matroska", AVMEDIA_TYPE_VIDEO, 100, 100, 100, 0, 100,
               100, 0, nullptr, 0},
        TsCase{"ExitOnErrorRefuses", "mp4", AVMEDIA_TYPE_VIDEO, 100, 100, 100, 1, 0, 0, AVERROR(EINVAL),
               "Non-monotonic DTS; previous: 100, current: 100; ", AV_LOG_ERROR},
        TsCase{"NoTimestampMuxerIsLeftAlone", "null", AVMEDIA_TYPE_VIDEO, 100, 50, 40, 0, 50, 40, 0,
               nullptr, 0},
        TsCase{"FirstPacketIsKept", "mp4", AVMEDIA_TYPE_VIDEO, AV_NOPTS_VALUE, 0, 0, 0, 0, 0, 0,
               nullptr, 0}),
    [](const ::testing::TestParamInfo<TsCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Latency text.

TEST(VextraOutLatency, WithoutRecordIsNotAvailable)
{
    AVPacket *pkt = av_packet_alloc();
    char buf[256];
    latency_text_format(pkt, 1000, buf, sizeof(buf));
    EXPECT_STREQ(buf, "N/A");
    av_packet_free(&pkt);
}

// Demuxing is at 0 and encoding ends at 1000 microseconds, so at 100000 the total is 100 ms. The
// first step took 1 ms, or 1%, and is left out; the remaining 99 ms are listed.
TEST(VextraOutLatency, ListsOnlyStepsAboveFivePercent)
{
    AVPacket *pkt = av_packet_alloc();
    FrameSideRecord *fd = packet_side_record_get(pkt);
    ASSERT_NE(fd, nullptr);
    fd->wallclock[FRAME_SIDE_STAGE_DEMUX] = 0;
    fd->wallclock[FRAME_SIDE_STAGE_ENCODE_END] = 1000;  // 1 ms of 100 ms
    char buf[256];
    latency_text_format(pkt, 100000, buf, sizeof(buf));
    EXPECT_STREQ(buf, "total:100ms, encode-mux: 99ms/99%");
    av_packet_free(&pkt);
}

// ---------------------------------------------------------------------------
// Statistics templates.

struct StatsCase {
    const char *name;
    const char *tmpl;
    // Nonzero opens the file for statistics taken before encoding, which permits a different set
    // of directives.
    int pre;
    int want_ret;
    // Null means that the log is not checked, unlike in TsCase.
    const char *want_msg;
    int nb_components;
};

class StatsTemplates : public ::testing::TestWithParam<StatsCase> {};

TEST_P(StatsTemplates, Parse)
{
    const StatsCase &c = GetParam();
    OutputStream ost{};
    snprintf(ost.log_name, sizeof(ost.log_name), "vost#0:0/test");
    StatsFormat sf{};
    std::string path = tmp_path(std::string("stats_") + c.name);
    LogCapture log;
    int ret = stats_file_open(&ost, &sf, c.pre, path.c_str(), c.tmpl);
    EXPECT_EQ(ret, c.want_ret) << log.dump();
    if (c.want_msg) {
        EXPECT_TRUE(log.contains(c.want_msg)) << log.dump();
    }
    if (ret >= 0) {
        EXPECT_EQ(sf.nb_components, c.nb_components);
        EXPECT_TRUE(sf.initialized);
    }
    // Also runs after a failed open, so it has to cope with a format that was only partly built.
    stats_format_uninit(&sf);
    stats_files_close();
    unlink(path.c_str());
}

// Components are directives and the runs of text around them. In a\{n} {n} the escaped brace makes
// "a{n} " one piece of text, and the last {n} is the second component. The {ni} case still
// succeeds with a warning, because the stream made by the test has no input stream to take the
// value from.
INSTANTIATE_TEST_SUITE_P(
    VextraOut, StatsTemplates,
    ::testing::Values(
        StatsCase{"Default", STATS_DEFAULT_TEMPLATE, 0, 0, nullptr, 7},
        StatsCase{"EscapedBraceIsText", "a\\{n} {n}", 1, 0, nullptr, 2},
        StatsCase{"Empty", "{}", 0, AVERROR(EINVAL), "Empty formatting directive in: {}", 0},
        StatsCase{"Unclosed", "{n", 0, AVERROR(EINVAL), "Missing closing brace in: {n", 0},
        StatsCase{"Unknown", "{bogus}", 0, AVERROR(EINVAL), "Invalid format directive: bogus", 0},
        StatsCase{"PostOnlyInPre", "{key}", 1, AVERROR(EINVAL),
                  "Format directive 'key' may only be used post-encoding", 0},
        StatsCase{"PreOnlyInPost", "{samp}", 0, AVERROR(EINVAL),
                  "Format directive 'samp' may only be used pre-encoding", 0},
        StatsCase{"NeedsInputWarns", "{ni}", 0, 0,
                  "Format directive 'ni' is unavailable, because this output stream has no "
                  "associated input stream", 1}),
    [](const ::testing::TestParamInfo<StatsCase> &i) { return std::string(i.param.name); });

TEST(VextraOutStats, SamePathSharesFileAndLock)
{
    OutputStream a{}, b{};
    StatsFormat sa{}, sb{};
    std::string path = tmp_path("shared_stats");
    ASSERT_EQ(stats_file_open(&a, &sa, 0, path.c_str(), "{n}"), 0);
    ASSERT_EQ(stats_file_open(&b, &sb, 0, path.c_str(), "{n}"), 0);
    // Two streams writing to one path have to share the handle and the lock; separate handles
    // could overwrite or mix each other's lines. The formats are released first, and the shared
    // file is closed once by stats_files_close.
    EXPECT_EQ(sa.io, sb.io);
    EXPECT_EQ(sa.lock, sb.lock);
    stats_format_uninit(&sa);
    stats_format_uninit(&sb);
    stats_files_close();
    unlink(path.c_str());
}

TEST(VextraOutStats, UnwritablePathIsAnError)
{
    OutputStream a{};
    StatsFormat sa{};
    LogCapture log;
    EXPECT_LT(stats_file_open(&a, &sa, 0, "/nonexistent-dir/x.txt", "{n}"), 0);
    EXPECT_TRUE(log.contains("Error opening stats file '/nonexistent-dir/x.txt': ", AV_LOG_ERROR))
        << log.dump();
    stats_format_uninit(&sa);
}

// ---------------------------------------------------------------------------
// Small helpers.

TEST(VextraOutMeta, MetadataSpecifiers)
{
    // An empty specifier means global, the same as "g". What follows "s:" is handed on as a stream
    // specifier, so "s:a:1" gives "a:1" and a bare "s" gives an empty one, while "c:3" yields an
    // index. A null stream_spec leaves that result unchecked, and for failing cases just the
    // return code is compared.
    struct {
        const char *spec;
        int ret;
        char type;
        int index;
        const char *stream_spec;
    } cases[] = {
        {"", 0, 'g', 0, nullptr}, {"g", 0, 'g', 0, nullptr}, {"s", 0, 's', 0, ""},
        {"s:a:1", 0, 's', 0, "a:1"}, {"c:3", 0, 'c', 3, nullptr}, {"p", 0, 'p', 0, nullptr},
        {"sx", AVERROR(EINVAL), 's', 0, nullptr}, {"x", AVERROR(EINVAL), 'x', 0, nullptr},
    };
    for (auto &c : cases) {
        char type = 0;
        int index = 0;
        const char *ss = nullptr;
        LogCapture log;
        EXPECT_EQ(metadata_spec_parse(nullptr, c.spec, &type, &index, &ss), c.ret) << c.spec;
        if (c.ret == 0) {
            EXPECT_EQ(type, c.type) << c.spec;
            EXPECT_EQ(index, c.index) << c.spec;
            if (c.stream_spec) {
                EXPECT_STREQ(ss, c.stream_spec) << c.spec;
            }
        }
    }
    LogCapture log;
    char t;
    int i = 0;
    const char *ss;
    metadata_spec_parse(nullptr, "sx", &t, &i, &ss);
    EXPECT_TRUE(log.contains("Invalid metadata specifier x.", AV_LOG_FATAL)) << log.dump();
    metadata_spec_parse(nullptr, "q", &t, &i, &ss);
    EXPECT_TRUE(log.contains("Invalid metadata type q.", AV_LOG_FATAL)) << log.dump();
}

// A plain sum in the first two cases would be signed overflow, which is undefined; the result
// stays at the limit instead.
TEST(VextraOutMeta, SaturatingAddition)
{
    EXPECT_EQ(ts_add_saturated(INT64_MAX, 5), INT64_MAX);
    EXPECT_EQ(ts_add_saturated(INT64_MIN, -5), INT64_MIN);
    EXPECT_EQ(ts_add_saturated(10, -3), 7);
}

TEST(VextraOutMeta, DispositionFlagText)
{
    int d = AV_DISPOSITION_DEFAULT;
    // A leading plus adds to the flags already in d and a minus removes from them, so the order of
    // these calls matters. A name without a sign, as in attached_pic below, replaces the whole
    // set.
    EXPECT_EQ(disposition_eval("+forced", &d), 0);
    EXPECT_EQ(d, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED);
    EXPECT_EQ(disposition_eval("-default", &d), 0);
    EXPECT_EQ(d, AV_DISPOSITION_FORCED);
    EXPECT_EQ(disposition_eval("attached_pic", &d), 0);
    EXPECT_EQ(d, AV_DISPOSITION_ATTACHED_PIC);
    LogCapture log;
    EXPECT_LT(disposition_eval("bogus", &d), 0);
}

// ---------------------------------------------------------------------------
// Opening outputs.

TEST(VextraOutOpen, ToNotAfterSsIsFatal)
{
    OutputRun r;
    FileGroup g;
    ASSERT_GE(g.apply("ss", "2"), 0);
    // Equal to -ss, which would leave a length of zero and is refused just as a smaller value is.
    ASSERT_GE(g.apply("to", "2"), 0);
    LogCapture log;
    EXPECT_EQ(r.open(g, tmp_path("a.mkv")), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("-to value smaller than -ss; aborting.", AV_LOG_FATAL)) << log.dump();
}

TEST(VextraOutOpen, NoStreamsIsFatal)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    FileGroup g;
    ASSERT_GE(g.apply("t", "1"), 0);
    ASSERT_GE(g.apply("to", "2"), 0);
    // The one input stream is video, so turning video off leaves nothing to map.
    ASSERT_GE(g.apply("vn", nullptr), 0);
    LogCapture log;
    EXPECT_EQ(r.open(g, tmp_path("b.mkv")), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("-t and -to cannot be used together; using -t.", AV_LOG_WARNING));
    EXPECT_TRUE(log.contains("Output file does not contain any stream", AV_LOG_FATAL)) << log.dump();
    // The failed open still left its entry in output_files, which makes this check possible: -t
    // won over -to, and 1 s is stored as 1000000 microseconds.
    EXPECT_EQ(output_files[0]->recording_time, 1000000);
}

TEST(VextraOutOpen, UnknownMuxerIsFatal)
{
    OutputRun r;
    FileGroup g;
    LogCapture log;
    EXPECT_LT(r.open(g, tmp_path("c.unknownext")), 0);
    EXPECT_TRUE(log.contains("Error initializing the muxer for ", AV_LOG_FATAL)) << log.dump();
}

TEST(VextraOutOpen, AutomaticChoiceByAreaChannelsAndFiles)
{
    OutputRun r;
    // The first picture has 1920 x 1080 = 2073600 pixels and the second 921600, yet the second
    // wins through its default flag. Between files the flag gives no such advantage: the six
    // channels of the other file beat the default stereo stream.
    InputFile *f0 = r.in.add({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f0, 0, 1920, 1080);
    video_stream(f0, 1, 1280, 720, AV_DISPOSITION_DEFAULT);
    audio_stream(f0, 2, 2, AV_DISPOSITION_DEFAULT);
    InputFile *f1 = r.in.add({AVMEDIA_TYPE_AUDIO}, AVRational{1, 25}, nullptr, "generated-input");
    audio_stream(f1, 0, 6);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    LogCapture log;
    ASSERT_EQ(r.open(g, tmp_path("d.mkv")), 0) << log.dump();
    OutputFile *of = output_files[0];
    ASSERT_EQ(of->nb_streams, 2);
    // within one file the default bonus counts: the smaller default picture wins
    EXPECT_EQ(of->streams[0]->ist, f0->streams[1]);
    EXPECT_EQ(of->streams[1]->ist, f1->streams[0]);  // 6 channels beat the default stereo
    EXPECT_STREQ(of->streams[0]->log_name, "vost#0:0/copy");
    EXPECT_TRUE(log.contains("No explicit maps, mapping streams automatically...", AV_LOG_VERBOSE));
    EXPECT_TRUE(log.contains("Created video stream from ", AV_LOG_VERBOSE)) << log.dump();
    EXPECT_TRUE(log.contains("input stream 0:1", AV_LOG_VERBOSE)) << log.dump();
}

TEST(VextraOutOpen, ExplicitMapsAndTheirErrors)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_UNKNOWN}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    {
        FileGroup g;
        ASSERT_GE(g.apply("map", "0:0"), 0);
        // Repeating a map is not an error. It makes a second output stream from the same input
        // stream.
        ASSERT_GE(g.apply("map", "0:0"), 0);
        ASSERT_GE(g.apply("c", "copy"), 0);
        ASSERT_EQ(r.open(g, tmp_path("e.mkv")), 0);
        EXPECT_EQ(output_files[0]->nb_streams, 2);
    }
    {
        FileGroup g;
        ASSERT_GE(g.apply("map", "0:1"), 0);
        LogCapture log;
        EXPECT_EQ(r.open(g, tmp_path("f.mkv")), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Cannot map stream #0:1 - unsupported type.", AV_LOG_FATAL));
        EXPECT_TRUE(log.contains("please use the -ignore_unknown option", AV_LOG_FATAL)) << log.dump();
    }
    {
        FileGroup g;
        // A name in brackets asks for the output of a filter graph, and this run defines none.
        ASSERT_GE(g.apply("map", "[nolabel]"), 0);
        LogCapture log;
        EXPECT_EQ(r.open(g, tmp_path("g.mkv")), AVERROR(EINVAL));
        EXPECT_TRUE(log.contains("Output with label 'nolabel' does not exist in any defined filter "
                                 "graph, or was already used elsewhere.", AV_LOG_FATAL)) << log.dump();
    }
}

TEST(VextraOutOpen, EmptyAttachmentIsInvalidData)
{
    OutputRun r;
    std::string att = tmp_path("empty.bin");
    { std::ofstream(att.c_str()); }
    FileGroup g;
    ASSERT_GE(g.apply("attach", att.c_str()), 0);
    LogCapture log;
    // The temporary ofstream above is closed at the end of its statement, so the empty file is
    // already on disk when the output opens it.
    EXPECT_EQ(r.open(g, tmp_path("h.mkv")), AVERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Could not get size of the attachment " + att + ".", AV_LOG_FATAL))
        << log.dump();
    unlink(att.c_str());
}

TEST(VextraOutOpen, AttachmentKeepsItsBaseName)
{
    OutputRun r;
    std::string att = tmp_path("font.ttf");
    { std::ofstream(att.c_str()) << "not really a font"; }
    FileGroup g;
    ASSERT_GE(g.apply("attach", att.c_str()), 0);
    ASSERT_EQ(r.open(g, tmp_path("i.mkv")), 0);
    OutputStream *ost = output_files[0]->streams[0];
    const AVDictionaryEntry *e = av_dict_get(ost->st->metadata, "filename", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->value), att.substr(att.rfind('/') + 1));
    // The whole file, 17 bytes of text, becomes the extradata of the stream. No input is needed,
    // since the attachment itself counts as a stream.
    EXPECT_EQ(ost->st->codecpar->extradata_size, 17);
    unlink(att.c_str());
}

TEST(VextraOutOpen, DescriptiveStepErrors)
{
    struct {
        const char *opt, *arg, *msg;
    } cases[] = {
        {"map_metadata", "5", "Invalid input file index 5 while processing metadata maps"},
        {"program", "foo=1:st=0", "Unknown program key foo."},
        {"program", "st=x", "Invalid stream index x for a program"},
        {"program", "st=3", "Invalid stream index 3 for a program"},
        {"metadata", "novalue", "No '=' character in metadata string novalue."},
        {"metadata:c:2", "a=b", "Invalid chapter index 2 in metadata specifier."},
        {"map_chapters", "4", "Invalid input file index 4 in chapter mapping."},
    };
    // apply accepts each of these options, and the error appears when the output is opened. Every
    // case has its own OutputRun, because a failed open leaves an entry behind. The valid copied
    // video stream makes sure that the option under test is what fails, not an output without
    // streams.
    for (auto &c : cases) {
        OutputRun r;
        InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
        video_stream(f, 0, 320, 240);
        FileGroup g;
        ASSERT_GE(g.apply("c", "copy"), 0);
        ASSERT_GE(g.apply(c.opt, c.arg), 0) << c.opt;
        LogCapture log;
        EXPECT_EQ(r.open(g, tmp_path("j.ts")), AVERROR(EINVAL)) << c.opt << " " << c.arg;
        EXPECT_TRUE(log.contains(c.msg, AV_LOG_FATAL)) << log.dump();
    }
}

TEST(VextraOutOpen, ProgramsMetadataAndDefaultDisposition)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    audio_stream(f, 1, 2);
    audio_stream(f, 2, 2);
    av_dict_set(&f->ctx->metadata, "title", "in", 0);
    av_dict_set(&f->ctx->metadata, "creation_time", "2020", 0);
    FileGroup g;
    ASSERT_GE(g.apply("map", "0"), 0);
    ASSERT_GE(g.apply("c", "copy"), 0);
    // Program 7 takes the output streams 0 and 1. With -map 0 the outputs keep the input order, so
    // "s:a:1" below, the second audio stream, is output stream 2.
    ASSERT_GE(g.apply("program", "program_num=7:title=P:st=0:st=1"), 0);
    ASSERT_GE(g.apply("metadata", "artist=Foo"), 0);
    ASSERT_GE(g.apply("metadata:s:a:1", "language=ger"), 0);
    LogCapture log;
    ASSERT_EQ(r.open(g, tmp_path("k.ts")), 0) << log.dump();
    AVFormatContext *oc = output_files[0]->fc;
    ASSERT_EQ(oc->nb_programs, 1u);
    EXPECT_EQ(oc->programs[0]->id, 7);
    EXPECT_EQ(oc->programs[0]->nb_stream_indexes, 2u);
    EXPECT_STREQ(av_dict_get(oc->programs[0]->metadata, "title", nullptr, 0)->value, "P");
    EXPECT_STREQ(av_dict_get(oc->metadata, "artist", nullptr, 0)->value, "Foo");
    EXPECT_STREQ(av_dict_get(oc->metadata, "title", nullptr, 0)->value, "in");
    // Global tags come over from the input, as the title does, but creation_time is dropped
    // because it describes the old file.
    EXPECT_EQ(av_dict_get(oc->metadata, "creation_time", nullptr, 0), nullptr);
    EXPECT_STREQ(av_dict_get(oc->streams[2]->metadata, "language", nullptr, 0)->value, "ger");
    // two audio streams without dispositions: the first becomes default
    EXPECT_TRUE(oc->streams[1]->disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_FALSE(oc->streams[2]->disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_FALSE(oc->streams[0]->disposition & AV_DISPOSITION_DEFAULT);
}

TEST(VextraOutOpen, ManualDispositionTurnsOffTheAutomaticDefault)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}, AVRational{1, 25}, nullptr, "generated-input");
    audio_stream(f, 0, 2);
    audio_stream(f, 1, 2);
    FileGroup g;
    ASSERT_GE(g.apply("map", "0"), 0);
    ASSERT_GE(g.apply("c", "copy"), 0);
    // One disposition set by hand is enough to keep the first audio stream from being made
    // default.
    ASSERT_GE(g.apply("disposition:a:1", "default"), 0);
    ASSERT_EQ(r.open(g, tmp_path("l.mkv")), 0);
    AVFormatContext *oc = output_files[0]->fc;
    EXPECT_FALSE(oc->streams[0]->disposition & AV_DISPOSITION_DEFAULT);
    EXPECT_TRUE(oc->streams[1]->disposition & AV_DISPOSITION_DEFAULT);
}

TEST(VextraOutOpen, ChaptersShiftWithTheOutputStart)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    f->ts_offset = 0;
    // The chapters cover 0 to 2000, 2000 to 4000 and 4000 to 6000 ms. With -ss 1 they move back by
    // 1000: the first start would be -1000 and is held at 0, the second becomes 1000, and the last
    // end becomes 5000.
    for (int i = 0; i < 3; i++) {
        AVChapter *ch = (AVChapter *)av_mallocz(sizeof(AVChapter));
        ch->id = i;
        ch->time_base = AVRational{1, 1000};
        ch->start = i * 2000;
        ch->end = (i + 1) * 2000;
        char title[16];
        snprintf(title, sizeof(title), "C%d", i);
        av_dict_set(&ch->metadata, "title", title, 0);
        av_dynarray_add(&f->ctx->chapters, (int *)&f->ctx->nb_chapters, ch);
    }
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    ASSERT_GE(g.apply("ss", "1"), 0);
    ASSERT_EQ(r.open(g, tmp_path("m.mkv")), 0);
    AVFormatContext *oc = output_files[0]->fc;
    ASSERT_EQ(oc->nb_chapters, 3u);  // no recording time: nothing is cut at the end
    EXPECT_EQ(oc->chapters[0]->start, 0);
    EXPECT_EQ(oc->chapters[1]->start, 1000);
    EXPECT_EQ(oc->chapters[2]->end, 5000);
    EXPECT_STREQ(av_dict_get(oc->chapters[2]->metadata, "title", nullptr, 0)->value, "C2");
    // These chapters were allocated by the test, so it frees them and sets the count to 0 before
    // the inputs are torn down.
    for (unsigned i = 0; i < f->ctx->nb_chapters; i++) {
        av_dict_free(&f->ctx->chapters[i]->metadata);
        av_freep(&f->ctx->chapters[i]);
    }
    av_freep(&f->ctx->chapters);
    f->ctx->nb_chapters = 0;
}

TEST(VextraOutOpen, StreamGroupsAreRefused)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_AUDIO}, AVRational{1, 25}, nullptr, "generated-input");
    audio_stream(f, 0, 2);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    // The option is filled in directly instead of through apply, so the refusal tested here is the
    // one made while opening.
    g.o.stream_groups.opt = (StreamSpecifiedValue *)av_mallocz(sizeof(StreamSpecifiedValue));
    g.o.stream_groups.nb_opt = 1;
    g.o.stream_groups.opt[0].spec_text = av_strdup("");
    g.o.stream_groups.opt[0].value.str = av_strdup("type=iamf_audio_element:st=0");
    LogCapture log;
    EXPECT_EQ(r.open(g, tmp_path("n.mkv")), AVERROR(ENOSYS));
    EXPECT_TRUE(log.contains("Stream groups are not supported", AV_LOG_ERROR)) << log.dump();
}

// ---------------------------------------------------------------------------
// Whole stream-copy runs.

TEST(VextraOutRun, CopyWritesEveryPacketAndTheSummary)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    audio_stream(f, 1, 2);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    ASSERT_GE(g.apply("metadata", "title=Foo"), 0);
    std::string out = tmp_path("run.mkv");
    LogCapture log;
    ASSERT_EQ(r.open(g, out), 0) << log.dump();
    ASSERT_EQ(r.run(), 0) << log.dump();
    OutputFile *of = output_files[0];
    EXPECT_EQ(of->streams[0]->packets_written, 25u);
    EXPECT_EQ(of->streams[1]->packets_written, 25u);
    // Video is 25 x 1000 = 25000 bytes and audio 25 x 7680 = 192000, together 217000. Divided by
    // 1024 these are 24.4 and 187.5, which the summary rounds to 24 and 188 KiB. The file itself
    // must be larger because of the container's own data.
    EXPECT_TRUE(log.contains("  Total: 50 packets (217000 bytes) muxed", AV_LOG_VERBOSE)) << log.dump();
    EXPECT_TRUE(log.contains("video:24KiB audio:188KiB subtitle:0KiB other streams:0KiB global "
                             "headers:0KiB muxing overhead: ", AV_LOG_INFO)) << log.dump();
    EXPECT_TRUE(log.contains("All streams finished", AV_LOG_VERBOSE));
    EXPECT_GT(output_file_size(of), 217000);

    // read back by an outside reader
    std::string j = read_cmd("mkvmerge -J '" + out + "' 2>/dev/null");
    EXPECT_NE(j.find("\"pixel_dimensions\": \"320x240\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"audio_channels\": 2"), std::string::npos) << j;
    EXPECT_NE(j.find("\"title\": \"Foo\""), std::string::npos) << j;
    unlink(out.c_str());
}

TEST(VextraOutRun, StartAndDurationCutAtKeyFrames)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    ASSERT_GE(g.apply("ss", "0.2"), 0);  // frame 5 is the first key frame at or after it
    ASSERT_GE(g.apply("t", "0.4"), 0);   // up to (not including) 0.6 s
    std::string out = tmp_path("cut.nut");
    LogCapture log;
    ASSERT_EQ(r.open(g, out), 0) << log.dump();
    ASSERT_EQ(r.run(), 0) << log.dump();
    // At 25 frames per second, 0.2 s is frame 5 and the end at 0.2 + 0.4 = 0.6 s is frame 15,
    // which is left out. That leaves 15 - 5 = 10 packets.
    EXPECT_EQ(output_files[0]->streams[0]->packets_written, 10u);  // frames 5..14
    unlink(out.c_str());
}

TEST(VextraOutRun, SizeLimitEndsNormally)
{
    OutputRun r;
    // The source offers 200 packets of 1000 bytes, ten times the limit of 20000. The bounds below
    // are wide because the exact stopping point depends on container overhead and on when the size
    // is looked at. Reaching the limit must not make run() fail.
    g_packets = 200;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    ASSERT_GE(g.apply("fs", "20000"), 0);
    std::string out = tmp_path("fs.nut");
    LogCapture log;
    ASSERT_EQ(r.open(g, out), 0);
    EXPECT_EQ(r.run(), 0) << log.dump();
    uint64_t n = output_files[0]->streams[0]->packets_written;
    EXPECT_GT(n, 10u);
    EXPECT_LT(n, 200u);
    EXPECT_TRUE(log.contains("Muxer returned EOF", AV_LOG_VERBOSE)) << log.dump();
    unlink(out.c_str());
}

TEST(VextraOutRun, EmptyOutputWarnsOrFails)
{
    for (int abort_empty = 0; abort_empty < 2; abort_empty++) {
        OutputRun r;
        InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
        video_stream(f, 0, 320, 240);
        FileGroup g;
        ASSERT_GE(g.apply("c", "copy"), 0);
        // The source lasts 25 frames, or 1 s, so a start at 100 s lets no packet through.
        ASSERT_GE(g.apply("ss", "100"), 0);
        abort_on_flags = abort_empty ? ABORT_ON_FLAG_EMPTY_OUTPUT : 0;
        std::string out = tmp_path("empty.nut");
        LogCapture log;
        ASSERT_EQ(r.open(g, out), 0);
        int ret = r.run();
        EXPECT_EQ(ret, abort_empty ? AVERROR(EINVAL) : 0);
        EXPECT_TRUE(log.contains("Output file is empty, nothing was encoded",
                                 abort_empty ? AV_LOG_FATAL : AV_LOG_WARNING)) << log.dump();
        unlink(out.c_str());
    }
}

TEST(VextraOutRun, DebugTsPrintsMuxerLines)
{
    OutputRun r;
    g_packets = 2;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    std::string out = tmp_path("dts.nut");
    // OutputRun does not reset this flag, so the test clears it itself once the run is over.
    debug_ts = 1;
    LogCapture log;
    ASSERT_EQ(r.open(g, out), 0);
    EXPECT_EQ(r.run(), 0);
    debug_ts = 0;
    bool found = false;
    for (auto &l : log.lines())
        if (l.text.find("muxer <- pts:0 pts_time:0 dts:0 dts_time:0 duration:") == 0 &&
            l.text.find("latency(total:") != std::string::npos)
            found = true;
    EXPECT_TRUE(found) << log.dump();
    unlink(out.c_str());
}

TEST(VextraOutOpen, LargerPictureWinsWithoutDefaults)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
    // 921600 pixels against 2073600, with no default flag to outweigh the area this time.
    video_stream(f, 0, 1280, 720);
    video_stream(f, 1, 1920, 1080);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    ASSERT_EQ(r.open(g, tmp_path("o.mkv")), 0);
    ASSERT_EQ(output_files[0]->nb_streams, 1);
    EXPECT_EQ(output_files[0]->streams[0]->ist, f->streams[1]);
}

TEST(VextraOutRun, NoHeaderMeansNothingWritten)
{
    OutputRun r;
    InputFile *f = r.in.add({AVMEDIA_TYPE_VIDEO}, AVRational{1, 25}, nullptr, "generated-input");
    video_stream(f, 0, 320, 240);
    FileGroup g;
    ASSERT_GE(g.apply("c", "copy"), 0);
    std::string out = tmp_path("nohdr.nut");
    ASSERT_EQ(r.open(g, out), 0);
    LogCapture log;
    // the scheduler never started: no header was written
    EXPECT_EQ(output_file_finish(output_files[0]), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Nothing was written into output file, because at least one of its "
                             "streams received no packets.", AV_LOG_ERROR)) << log.dump();
    unlink(out.c_str());
}

TEST(VextraOutSdp, NoRtpOutputIsAnError)
{
    OutputRun r;
    LogCapture log;
    // No output is open in this run, so there is no stream to describe.
    EXPECT_EQ(sdp_print(nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("No output streams in the SDP.", AV_LOG_ERROR));
}
