// Unit tests of the progress report (stats line, -progress block, gating),
// the keyboard commands read from a pipe or a file on standard input, and
// the execution-graph printer over hand-built run records and a real
// configured filter graph (documents read back with jq and xmllint).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "avtextformat.h"
#include "log_capture.h"
#include "vextra.h"
#include "vextra_graphprint.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
}

namespace {

std::string temp_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/vextra_report_" + std::to_string(getpid()) + "_" + name;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The joined text of every captured line at info level.
std::string info_text(const LogCapture &log)
{
    std::string s;
    for (const CapturedLine &l : log.lines())
        if (l.level == AV_LOG_INFO)
            s += l.text;
    return s;
}

// ---------------------------------------------------------------------------
// Run records for the report: one output file with the given stream types.

struct FakeOutputs {
    OutputFile of{};
    std::vector<OutputStream *> streams;
    OutputFile *files[1] = { &of };
    OutputFilter filter{};
    int encoder_dummy = 0;

    explicit FakeOutputs(std::vector<AVMediaType> types)
    {
        for (size_t i = 0; i < types.size(); i++) {
            OutputStream *ost = new OutputStream{};
            ost->type = types[i];
            ost->file = &of;
            ost->index = (int)i;
            streams.push_back(ost);
        }
        of.index = 0;
        of.streams = streams.data();
        of.nb_streams = (int)streams.size();
        of.last_filesize = -1;
        output_files = files;
        nb_output_files = 1;
        nb_output_dumped.store(1);
        progress_report_state_reset();
    }
    ~FakeOutputs()
    {
        for (OutputStream *ost : streams)
            delete ost;
        output_files = nullptr;
        nb_output_files = 0;
        nb_output_dumped.store(0);
        progress_report_state_reset();
    }
    void encoded(int idx, int quality)
    {
        streams[idx]->enc = reinterpret_cast<Encoder *>(&encoder_dummy);
        streams[idx]->quality = quality;
    }
};

struct GlobalsGuard {
    int stats = print_stats;
    int64_t period = stats_period;
    int cts = copy_ts;
    ~GlobalsGuard()
    {
        print_stats = stats;
        stats_period = period;
        copy_ts = cts;
        if (progress_avio)
            avio_closep(&progress_avio);
    }
};

const int64_t S = 1000000;

TEST(ProgressLine, StreamCopyLastReportExact)
{
    GlobalsGuard g;
    FakeOutputs o({ AVMEDIA_TYPE_VIDEO });
    o.streams[0]->packets_written = 50;
    o.of.last_filesize = 1024 * 1024;
    LogCapture log;
    progress_report_print(1, 0, 2 * S, 2 * S);
    EXPECT_EQ(info_text(log),
              "frame=   50 fps= 25 q=-1.0 Lsize=    1024KiB time=00:00:02.00 "
              "bitrate=4194.3kbits/s speed=   1x elapsed=0:00:02.00    ")
        << "the logger keeps the line end; the capture drops it";
}

TEST(ProgressLine, RunningReportEndsWithCarriageReturn)
{
    GlobalsGuard g;
    FakeOutputs o({ AVMEDIA_TYPE_VIDEO });
    o.streams[0]->packets_written = 10;
    LogCapture log;
    progress_report_print(0, 0, S / 2, AV_NOPTS_VALUE);
    EXPECT_EQ(info_text(log), "frame=   10 fps=0.0 q=-1.0 size=N/A time=N/A bitrate=N/A "
                              "speed=N/A elapsed=0:00:00.50    \r");
}

TEST(ProgressLine, FpsDecimalsAroundTen)
{
    struct Case { uint64_t frames; const char *fps; } cases[] = {
        { 994, "fps=9.9 " }, { 996, "fps= 10 " }, { 1234, "fps= 12 " }, { 50, "fps=0.5 " },
    };
    for (const Case &c : cases) {
        GlobalsGuard g;
        FakeOutputs o({ AVMEDIA_TYPE_VIDEO });
        o.streams[0]->packets_written = c.frames;
        LogCapture log;
        progress_report_print(1, 0, 100 * S, 100 * S);
        EXPECT_NE(info_text(log).find(c.fps), std::string::npos) << c.frames << ": "
                                                                   << info_text(log);
    }
}

TEST(ProgressLine, NoVideoStreamStartsWithSize)
{
    GlobalsGuard g;
    FakeOutputs o({ AVMEDIA_TYPE_AUDIO });
    o.of.last_filesize = 2048;
    LogCapture log;
    progress_report_print(1, 0, S, S);
    EXPECT_EQ(info_text(log).rfind("size=       2KiB time=00:00:01.00 bitrate=  16.4kbits/s", 0),
              0u)
        << info_text(log);
}

TEST(ProgressLine, LaterVideoStreamsQualityAndDupDrop)
{
    GlobalsGuard g;
    FakeOutputs o({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO });
    o.encoded(0, 118 * 3);
    o.encoded(2, 118 * 5 / 2);
    o.streams[0]->filter = &o.filter;
    o.filter.nb_frames_dup = 3;
    o.filter.nb_frames_drop = 1;
    LogCapture log;
    progress_report_print(1, 0, S, S);
    std::string line = info_text(log);
    EXPECT_EQ(line.rfind("frame=    0 fps=0.0 q=3.0 Lq=2.5 size=", 0), 0u) << line;
    EXPECT_NE(line.find(" dup=3 drop=1 speed="), std::string::npos) << line;
}

TEST(ProgressLine, TimeSignAndCopyTsStart)
{
    {
        GlobalsGuard g;
        FakeOutputs o({});
        LogCapture log;
        progress_report_print(1, 0, S, -(3 * S / 2));
        EXPECT_NE(info_text(log).find("time=-00:00:01.50 "), std::string::npos) << info_text(log);
    }
    {
        GlobalsGuard g;
        FakeOutputs o({});
        copy_ts = 1;
        stats_period = 0;
        LogCapture log;
        progress_report_print(0, 0, S, 3600 * S);
        progress_report_print(0, 0, 2 * S, 3600 * S + 3723 * S + 450000);
        std::string text = info_text(log);
        EXPECT_NE(text.find("time=00:00:00.00 "), std::string::npos) << text;
        EXPECT_NE(text.find("time=01:02:03.45 "), std::string::npos) << text;
    }
}

TEST(ProgressLine, StatsWithQuietLoggerGoesStraightToStderr)
{
    GlobalsGuard g;
    FakeOutputs o({});
    print_stats = 1;
    LogCapture log;
    av_log_set_level(AV_LOG_WARNING);
    testing::internal::CaptureStderr();
    progress_report_print(1, 0, S, S);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info_text(log), "");
    EXPECT_EQ(err.rfind("size=N/A time=00:00:01.00 bitrate=N/A speed=   1x", 0), 0u) << err;
    EXPECT_EQ(err.substr(err.size() - 5), "    \n");
}

TEST(ProgressGate, FirstReportWaitsForHeadersThenOncePerPeriod)
{
    GlobalsGuard g;
    FakeOutputs o({ AVMEDIA_TYPE_VIDEO });
    stats_period = 500000;
    nb_output_dumped.store(0);
    LogCapture log;
    progress_report_print(0, 0, 100000, AV_NOPTS_VALUE); // header not written yet
    EXPECT_EQ(info_text(log), "");
    nb_output_dumped.store(1);
    progress_report_print(0, 0, 200000, AV_NOPTS_VALUE); // first report
    progress_report_print(0, 0, 600000, AV_NOPTS_VALUE); // too early
    progress_report_print(0, 0, 700000, AV_NOPTS_VALUE); // one period later
    std::string text = info_text(log);
    EXPECT_NE(text.find("elapsed=0:00:00.20"), std::string::npos) << text;
    EXPECT_EQ(text.find("elapsed=0:00:00.60"), std::string::npos) << text;
    EXPECT_NE(text.find("elapsed=0:00:00.70"), std::string::npos) << text;
}

TEST(ProgressGate, NostatsWithoutProgressPrintsOnlyTheLastReport)
{
    GlobalsGuard g;
    FakeOutputs o({});
    print_stats = 0;
    LogCapture log;
    progress_report_print(0, 0, S, S);
    EXPECT_EQ(info_text(log), "");
    progress_report_print(1, 0, 2 * S, S);
    EXPECT_NE(info_text(log).find("elapsed=0:00:02.00    "), std::string::npos) << info_text(log);
}

TEST(ProgressBlock, KeysInOrderAndClosedAfterTheEnd)
{
    GlobalsGuard g;
    FakeOutputs o({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_VIDEO });
    o.streams[0]->packets_written = 25;
    o.encoded(1, 236);
    o.of.last_filesize = 5000;
    print_stats = 0;
    std::string path = temp_path("progress.txt");
    ASSERT_GE(avio_open(&progress_avio, path.c_str(), AVIO_FLAG_WRITE), 0);
    LogCapture log;
    progress_report_print(0, 0, 2 * S, 1500000);
    progress_report_print(1, 0, 2 * S, 1500000);
    EXPECT_EQ(progress_avio, nullptr);
    const std::string block =
        "frame=25\nfps=12.50\nstream_0_0_q=-1.0\nstream_0_1_q=2.0\n"
        "bitrate=  26.7kbits/s\ntotal_size=5000\nout_time_us=1500000\nout_time_ms=1500000\n"
        "out_time=00:00:01.500000\ndup_frames=0\ndrop_frames=0\nspeed=0.75x\n";
    EXPECT_EQ(file_text(path), block + "progress=continue\n" + block + "progress=end\n");
    EXPECT_EQ(info_text(log).find('\r'), std::string::npos) << "no running line with -nostats";
    unlink(path.c_str());
}

TEST(ProgressBlock, UnknownValues)
{
    GlobalsGuard g;
    FakeOutputs o({});
    std::string path = temp_path("progress_na.txt");
    ASSERT_GE(avio_open(&progress_avio, path.c_str(), AVIO_FLAG_WRITE), 0);
    progress_report_print(1, 0, 0, AV_NOPTS_VALUE);
    EXPECT_EQ(file_text(path), "bitrate=N/A\ntotal_size=N/A\nout_time_us=N/A\nout_time_ms=N/A\n"
                               "out_time=N/A\ndup_frames=0\ndrop_frames=0\nspeed=N/A\n"
                               "progress=end\n");
    unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// Keys from standard input.

class KeyboardTest : public testing::Test {
protected:
    int saved_stdin = -1;
    int writer = -1;
    int level = 0;

    void SetUp() override
    {
        saved_stdin = dup(0);
        level = av_log_get_level();
        keyboard_state_reset();
    }
    void TearDown() override
    {
        if (writer >= 0)
            close(writer);
        dup2(saved_stdin, 0);
        close(saved_stdin);
        keyboard_state_reset();
        received_nb_signals.store(0);
        av_log_set_level(level);
    }
    // Standard input becomes a pipe holding `text`; the write end stays open
    // unless close_writer.
    void pipe_stdin(const std::string &text, bool close_writer)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size());
        dup2(fds[0], 0);
        close(fds[0]);
        if (close_writer)
            close(fds[1]);
        else
            writer = fds[1];
    }
};

const int64_t T = 1000000000; // a poll time well past the first-poll guard

TEST_F(KeyboardTest, QuitFromPipe)
{
    pipe_stdin("q", false);
    LogCapture log;
    EXPECT_EQ(keyboard_poll(T), AVERROR_EXIT);
    EXPECT_TRUE(log.contains("\n\n[q] command received. Exiting.\n", AV_LOG_INFO)) << log.dump();
}

TEST_F(KeyboardTest, PollsCloserThanATenthOfASecondReadNothing)
{
    pipe_stdin("xq", false);
    EXPECT_EQ(keyboard_poll(T), 0);              // reads 'x'
    EXPECT_EQ(keyboard_poll(T + 99999), 0);      // too soon: 'q' stays
    EXPECT_EQ(keyboard_poll(T + 100000), AVERROR_EXIT);
}

TEST_F(KeyboardTest, PlusAndMinusChangeTheLogLevel)
{
    pipe_stdin("+-", false);
    av_log_set_level(AV_LOG_INFO);
    keyboard_poll(T);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO + 10);
    keyboard_poll(2 * T);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
}

TEST_F(KeyboardTest, HelpBlockOnStderr)
{
    pipe_stdin("?", false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(keyboard_poll(T), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "key    function\n?      show this help\n+      increase verbosity\n"
              "-      decrease verbosity\nc      Send command to first matching filter supporting "
              "it\nC      Send/Queue command to all matching filters\nh      dump packets/hex "
              "press to cycle through the 3 states\nq      quit\ns      Show QP histogram\n");
}

TEST_F(KeyboardTest, CommandLines)
{
    struct Case {
        std::string input;
        bool close_writer;
        const char *error;   // expected error text, or null
        const char *debug;   // expected debug text, or null
    } cases[] = {
        { "call -1\n", false,
          "Parse error, at least 3 arguments were expected, only 2 given in string 'all -1'",
          nullptr },
        { "c\n", false,
          "Parse error, at least 3 arguments were expected, only 0 given in string ''", nullptr },
        // End of input ends the line: the prompt does not wait for more.
        { "call -1", true,
          "Parse error, at least 3 arguments were expected, only 2 given in string 'all -1'",
          nullptr },
        { "Call -1 volume 0.5\n", false, nullptr,
          "Processing command target:all time:-1.000000 command:volume arg:0.5" },
        { "cParsed_volume_0 2.5 volume\r", false, nullptr,
          "Processing command target:Parsed_volume_0 time:2.500000 command:volume arg:" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        TearDown();
        SetUp();
        pipe_stdin(c.input, c.close_writer);
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(keyboard_poll(T), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n\n");
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error, AV_LOG_ERROR)) << log.dump();
        }
        if (c.debug) {
            EXPECT_TRUE(log.contains(c.debug, AV_LOG_DEBUG)) << log.dump();
        }
        EXPECT_EQ(log.contains("Processing command"), c.debug != nullptr) << log.dump();
    }
}

TEST_F(KeyboardTest, PromptEndsOnASignal)
{
    // The writer stays open and sends no line end: only the signal ends it.
    pipe_stdin("call -1 volume", false);
    received_nb_signals.store(1);
    LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(keyboard_poll(T), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.contains("Processing command")) << log.dump();
}

TEST_F(KeyboardTest, RegularFileAndNullDeviceAreNeverRead)
{
    std::string path = temp_path("keys.txt");
    {
        std::ofstream out(path);
        out << "qqqq";
    }
    const char *paths[] = { path.c_str(), "/dev/null" };
    for (const char *p : paths) {
        TearDown();
        SetUp();
        int fd = open(p, O_RDONLY);
        ASSERT_GE(fd, 0);
        dup2(fd, 0);
        close(fd);
        EXPECT_EQ(keyboard_poll(T), 0) << p;
        EXPECT_EQ(keyboard_poll(2 * T), 0) << p;
        EXPECT_EQ(lseek(0, 0, SEEK_CUR), 0) << p;
    }
    unlink(path.c_str());
}

TEST_F(KeyboardTest, ClosedPipeIsNoKey)
{
    pipe_stdin("", true);
    EXPECT_EQ(keyboard_poll(T), 0);
    EXPECT_EQ(keyboard_poll(2 * T), 0);
}

// ---------------------------------------------------------------------------
// url_file_extension.

TEST(url_file_extension, Table)
{
    struct Case { const char *url; const char *ext; } cases[] = {
        { "clip.mp4?x=1", "mp4" },
        { "clip.mp4#frag", "mp4" },
        { "dir/clip.mkv", "mkv" },
        { "C:\\media\\a.b.wav", "wav" },
        { "rtsp://user:pw@host/live.sdp?a.b", "sdp" },
        { "dir.d/file", nullptr },
        { ".mp4", nullptr },
        { "a.", nullptr },
        { "dir/.x", nullptr },
        { "dir\\.x", nullptr },
        { "noext", nullptr },
        { "", nullptr },
        { "x?y.mp4", nullptr },
    };
    for (const Case &c : cases) {
        char *ext = url_file_extension(c.url);
        if (c.ext) {
            ASSERT_NE(ext, nullptr) << c.url;
            EXPECT_STREQ(ext, c.ext) << c.url;
        } else {
            EXPECT_EQ(ext, nullptr) << c.url << " -> " << ext;
        }
        av_free(ext);
    }
    EXPECT_EQ(url_file_extension(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// The graph printer.

TEST(GraphCatalogue, TwentyEightSectionsIndexedById)
{
    const AVTextSection *s = graph_printer_sections();
    const char *names[GRAPH_SECTION_COUNT] = {
        "root", "graphs", "graph", "graph_inputs", "graph_input", "graph_outputs", "graph_output",
        "filters", "filter", "filter_inputs", "filter_input", "filter_outputs", "filter_output",
        "hw_frames_context", "inputfiles", "inputfile", "inputstreams", "inputstream",
        "outputfiles", "outputfile", "outputstreams", "outputstream", "streamlinks", "streamlink",
        "decoders", "decoder", "encoders", "encoder",
    };
    const int flags[GRAPH_SECTION_COUNT] = { 0x1, 0x2, 0x4, 0x2, 0, 0x2, 0, 0x102, 0xa0, 0x2,
                                             0x40, 0x2, 0x40, 0, 0x102, 0x100, 0x102, 0xa0,
                                             0x102, 0x100, 0x102, 0xa0, 0x2, 0x40, 0x102, 0xe0,
                                             0x102, 0xe0 };
    for (int i = 0; i < GRAPH_SECTION_COUNT; i++) {
        EXPECT_EQ(s[i].id, i);
        EXPECT_STREQ(s[i].name, names[i]);
        EXPECT_EQ(s[i].flags, flags[i]) << names[i];
    }
    const int root_children[] = { 1, 14, 18, 24, 26, 22, -1 };
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(s[0].children_ids[i], root_children[i]);
    EXPECT_STREQ(s[2].element_name, "graph_info");
    EXPECT_STREQ(s[10].src_id_key, "source_filter_id");
    EXPECT_STREQ(s[12].dest_id_key, "dest_filter_id");
    EXPECT_STREQ(s[23].src_id_key, "source_stream_id");
    EXPECT_STREQ(s[25].src_id_key, "source_id");
    EXPECT_STREQ(s[27].dest_id_key, "dest_id");
}

int run(const std::string &cmd)
{
    int r = system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// A run of two inputs and one output with a configured filter graph
// buffer -> scale -> buffersink, built by hand.
class GraphDocTest : public testing::Test {
protected:
    AVFilterGraph *graph = nullptr;
    FilterGraph fg{};
    FilterInput ifp{};
    OutputFilter ofp{};
    FilterInput *ifps[1] = { &ifp };
    OutputFilter *ofps[1] = { &ofp };
    FilterGraph *fgs[1] = { &fg };

    InputFile in[2]{};
    InputStream ist[2]{};
    InputStream *ist_list[2][1] = { { &ist[0] }, { &ist[1] } };
    InputFile *in_list[2] = { &in[0], &in[1] };
    Decoder dec{};

    OutputFile of{};
    OutputStream ost[2]{};
    OutputStream *ost_list[2] = { &ost[0], &ost[1] };
    OutputFile *of_list[1] = { &of };
    Encoder enc{};

    char *saved_format = print_graphs_format;

    void SetUp() override
    {
        graph = avfilter_graph_alloc();
        AVFilterContext *src = nullptr, *scale = nullptr, *sink = nullptr;
        ASSERT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "graph 0 input from stream 0:0",
                                               "video_size=320x240:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1",
                                               nullptr, graph), 0);
        ASSERT_GE(avfilter_graph_create_filter(&scale, avfilter_get_by_name("scale"), "Parsed_scale_0",
                                               "160:120", nullptr, graph), 0);
        ASSERT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out_#0:0",
                                               nullptr, nullptr, graph), 0);
        ASSERT_GE(avfilter_link(src, 0, scale, 0), 0);
        ASSERT_GE(avfilter_link(scale, 0, sink, 0), 0);
        ASSERT_GE(avfilter_graph_config(graph, nullptr), 0);

        fg.index = 0;
        fg.graph_desc = av_strdup("scale=160:120 </pre><script>alert(1)</script> & more");
        av_bprint_init(&fg.graph_print_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
        fg.inputs = ifps;
        fg.nb_inputs = 1;
        fg.outputs = ofps;
        fg.nb_outputs = 1;
        ifp.graph = &fg;
        ifp.name = av_strdup("0:0");
        ifp.type = AVMEDIA_TYPE_VIDEO;
        ifp.filter = src;
        ofp.graph = &fg;
        ofp.name = av_strdup("#0:0");
        ofp.type = AVMEDIA_TYPE_VIDEO;
        ofp.filter = sink;

        const AVInputFormat *lavfi = av_find_input_format("lavfi");
        const char *urls[2] = { "testsrc=d=1", "rtsp://user:secret@host/clip.mp4?x=1" };
        for (int i = 0; i < 2; i++) {
            in[i].index = i;
            in[i].ctx = avformat_alloc_context();
            in[i].ctx->iformat = lavfi;
            in[i].ctx->url = av_strdup(urls[i]);
            in[i].streams = ist_list[i];
            in[i].nb_streams = 1;
            ist[i].file = &in[i];
            ist[i].index = 0;
            ist[i].par = avcodec_parameters_alloc();
            ist[i].par->codec_type = AVMEDIA_TYPE_VIDEO;
            ist[i].par->codec_id = AV_CODEC_ID_RAWVIDEO;
        }
        ist[1].decoder = &dec;
        ist[1].dec = avcodec_find_decoder(AV_CODEC_ID_RAWVIDEO);
        input_files = in_list;
        nb_input_files = 2;

        ASSERT_GE(avformat_alloc_output_context2(&of.fc, nullptr, "nut", "out.nut"), 0);
        of.index = 0;
        of.url = av_strdup("out.nut");
        of.streams = ost_list;
        of.nb_streams = 2;
        const AVCodec *mpeg4 = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        enc.codec = mpeg4;
        enc.enc_ctx = avcodec_alloc_context3(mpeg4);
        for (int i = 0; i < 2; i++) {
            ost[i].type = AVMEDIA_TYPE_VIDEO;
            ost[i].file = &of;
            ost[i].index = i;
            ost[i].st = avformat_new_stream(of.fc, nullptr);
            ost[i].st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        }
        ost[0].ist = &ist[0]; // stream copy
        ost[0].st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
        ost[1].ist = &ist[1]; // encoded without a graph
        ost[1].enc = &enc;
        ost[1].st->codecpar->codec_id = AV_CODEC_ID_MPEG4;
        output_files = of_list;
        nb_output_files = 1;
        filtergraphs = fgs;
        nb_filtergraphs = 1;
    }

    void TearDown() override
    {
        filtergraphs = nullptr;
        nb_filtergraphs = 0;
        input_files = nullptr;
        nb_input_files = 0;
        output_files = nullptr;
        nb_output_files = 0;
        avfilter_graph_free(&graph);
        av_bprint_finalize(&fg.graph_print_buf, nullptr);
        av_freep(&fg.graph_desc);
        av_freep(&ifp.name);
        av_freep(&ofp.name);
        for (int i = 0; i < 2; i++) {
            avformat_free_context(in[i].ctx);
            avcodec_parameters_free(&ist[i].par);
        }
        avcodec_free_context(&enc.enc_ctx);
        avformat_free_context(of.fc);
        av_freep(&of.url);
        print_graphs_format = saved_format;
    }

    // Prints the graph, then the document, in the given format.
    std::string document(const char *format)
    {
        std::string f = format;
        print_graphs_format = f.data();
        EXPECT_EQ(graph_printer_print_filter_graph(&fg, graph), 0);
        AVBPrint target;
        int ret = graph_printer_document(&target);
        EXPECT_EQ(ret, 0);
        std::string text = ret == 0 ? std::string(target.str, target.len) : "";
        av_bprint_finalize(&target, nullptr);
        print_graphs_format = saved_format;
        return text;
    }

    std::string document_file(const char *format, const char *name)
    {
        std::string path = temp_path(name);
        std::ofstream(path, std::ios::binary) << document(format);
        return path;
    }
};

TEST_F(GraphDocTest, JsonDocument)
{
    std::string path = document_file("json", "graph.json");
    const char *checks[] = {
        ".graphs|length==1",
        ".graphs[0].graph_index==0 and (.graphs[0].name|test(\"^Graph [0-9]+\\\\.0$\"))",
        ".graphs[0].graph_inputs[0].filter_name==\"buffer\" and "
        ".graphs[0].graph_inputs[0].media_type==\"video\"",
        ".graphs[0].graph_outputs[0].name==\"#0:0\" and "
        ".graphs[0].graph_outputs[0].filter_name==\"buffersink\"",
        "[.graphs[0].filters[].filter_name]==[\"buffer\",\"scale\",\"buffersink\"]",
        ".graphs[0].filters[1].filter_inputs[0].source_filter_id==\"in_0_0\"",
        ".graphs[0].filters[1].filter_outputs[0].dest_filter_id==\"out__0_0\"",
        ".graphs[0].filters[1].filter_outputs[0] | .format==\"yuv420p\" and .width==160 and "
        ".height==120 and .sar==\"1:1\" and .time_base==\"1/25\" and .media_type==\"video\"",
        ".graphs[0].filters[1].filter_inputs[0] | .width==320 and .height==240",
        "[.inputfiles[].index]==[1,0]",
        ".inputfiles[0].url==\"rtsp://user:***@host/clip.mp4?x=1\" and "
        ".inputfiles[0].file_extension==\"mp4\"",
        ".inputfiles[1].inputstreams[0].name==\"raw video\" and "
        "(.inputfiles[1].inputstreams[0]|has(\"media_type\")|not)",
        ".decoders==[{\"source_id\":\"r_in_1_0\",\"id\":\"in_1_0\",\"name\":\"rawvideo\","
        "\"media_type\":\"video\"}]",
        ".encoders==[{\"id\":\"out__0_1\",\"dest_id\":\"r_out__0_1\",\"name\":\"mpeg4\","
        "\"media_type\":\"video\"}]",
        ".outputfiles[0].muxer_name==\"nut\" and .outputfiles[0].file_extension==\"nut\" and "
        "[.outputfiles[0].outputstreams[].name]==[\"raw video\",\"MPEG-4 part 2\"]",
        ".streamlinks[0]=={\"dest_stream_id\":\"r_out__0_0\",\"source_stream_id\":\"r_in_0_0\","
        "\"operation\":\"Stream Copy\",\"media_type\":\"video\"}",
        ".streamlinks[1].operation==\"Transcode\" and .streamlinks[1].source_stream_id==\"in_1_0\" "
        "and .streamlinks[1].dest_stream_id==\"out__0_1\"",
    };
    for (const char *c : checks)
        EXPECT_EQ(run(std::string("jq -e '") + c + "' " + path + " >/dev/null"), 0) << c;
    EXPECT_EQ(file_text(path).find("secret"), std::string::npos);
    EXPECT_EQ(fg.graph_print_buf.len, 0u) << "the graph's printout is taken into the document";
    unlink(path.c_str());
}

TEST_F(GraphDocTest, XmlDocumentIsWellFormed)
{
    std::string path = document_file("xml", "graph.xml");
    EXPECT_EQ(run("xmllint --noout " + path), 0);
    std::string text = file_text(path);
    EXPECT_NE(text.find("filter_name=\"scale\""), std::string::npos) << text;
    EXPECT_NE(text.find("operation=\"Stream Copy\""), std::string::npos);
    unlink(path.c_str());
}

TEST_F(GraphDocTest, LineFormatsCarryTheSameEntries)
{
    const char *formats[] = { "default", "compact", "csv", "flat", "ini" };
    for (const char *f : formats) {
        std::string text = document(f);
        EXPECT_NE(text.find("scale"), std::string::npos) << f;
        EXPECT_NE(text.find("Stream Copy"), std::string::npos) << f;
        EXPECT_NE(text.find("r_out__0_0"), std::string::npos) << f;
    }
    std::string flat = document("flat=sep_char=+");
    EXPECT_NE(flat.find("+"), std::string::npos);
}

TEST_F(GraphDocTest, MermaidSkipsBufferFiltersAndEscapesValues)
{
    std::string text = document("mermaid");
    EXPECT_NE(text.find("Parsed_scale_0"), std::string::npos) << text;
    EXPECT_EQ(text.find("buffersink"), std::string::npos) << text;
    EXPECT_EQ(text.find("graph_0_input_from_stream"), std::string::npos) << text;
    EXPECT_EQ(text.find("<script>"), std::string::npos) << text;
    EXPECT_NE(text.find("160x120"), std::string::npos) << "diagrams show units";
    EXPECT_EQ(text.find("time_base"), std::string::npos) << "optional entries are left out";
}

TEST_F(GraphDocTest, MermaidHtmlIsAPage)
{
    std::string text = document("mermaidhtml");
    EXPECT_NE(text.find("<title>Vextra Graph</title>"), std::string::npos);
    EXPECT_EQ(text.find("<script>alert"), std::string::npos);
    EXPECT_NE(text.find("</html>"), std::string::npos);
}

TEST_F(GraphDocTest, UnknownFormatPrintsNothing)
{
    std::string f = "unknownfmt";
    print_graphs_format = f.data();
    LogCapture log;
    EXPECT_EQ(graph_printer_print_filter_graph(&fg, graph), AVERROR(EINVAL));
    AVBPrint target;
    EXPECT_EQ(graph_printer_document(&target), AVERROR(EINVAL));
    av_bprint_finalize(&target, nullptr);
    EXPECT_TRUE(log.contains("Unknown filter graph output format with name 'unknownfmt'",
                             AV_LOG_ERROR))
        << log.dump();
}

TEST_F(GraphDocTest, GraphWithoutConfiguredGraphHasNoFilters)
{
    print_graphs_format = nullptr;
    ASSERT_EQ(graph_printer_print_filter_graph(&fg, nullptr), 0);
    AVBPrint target;
    ASSERT_EQ(graph_printer_document(&target), 0);
    std::string path = temp_path("nofilters.json");
    std::ofstream(path, std::ios::binary) << std::string(target.str, target.len);
    av_bprint_finalize(&target, nullptr);
    EXPECT_EQ(run("jq -e '(.graphs|length)==1 and (.graphs[0]|has(\"filters\")|not)' " + path +
                  " >/dev/null"),
              0);
    unlink(path.c_str());
}

TEST_F(GraphDocTest, FinishWritesTheFileAndReportsOpenFailures)
{
    char *saved_file = print_graphs_file;
    int saved_print = print_graphs;
    std::string path = temp_path("finish.json");
    print_graphs_file = path.data();
    print_graphs = 0;
    ASSERT_EQ(graph_printer_print_filter_graph(&fg, graph), 0);
    graph_printer_finish();
    EXPECT_EQ(run("jq -e '.graphs|length==1' " + path + " >/dev/null"), 0);
    unlink(path.c_str());

    std::string bad = "/nonexistent-dir/x.json";
    print_graphs_file = bad.data();
    print_graphs = 1;
    LogCapture log;
    graph_printer_finish();
    EXPECT_TRUE(log.contains("Failed to open graph output file, \"/nonexistent-dir/x.json\": ",
                             AV_LOG_ERROR))
        << log.dump();
    EXPECT_FALSE(log.contains("\"streamlinks\"")) << "nothing goes to stderr after the failure";
    print_graphs_file = saved_file;
    print_graphs = saved_print;
}

} // namespace

namespace {

// An audio graph abuffer -> anull -> abuffersink at the given rate.
struct AudioGraph {
    AVFilterGraph *graph = avfilter_graph_alloc();
    FilterGraph fg{};
    FilterGraph *fgs[1] = { &fg };

    explicit AudioGraph(int rate)
    {
        AVFilterContext *src = nullptr, *mid = nullptr, *sink = nullptr;
        std::string args = "sample_rate=" + std::to_string(rate) +
                           ":sample_fmt=s16:channel_layout=stereo:time_base=1/" +
                           std::to_string(rate);
        EXPECT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "in",
                                               args.c_str(), nullptr, graph), 0);
        EXPECT_GE(avfilter_graph_create_filter(&mid, avfilter_get_by_name("anull"), "Parsed_anull_0",
                                               nullptr, nullptr, graph), 0);
        EXPECT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out",
                                               nullptr, nullptr, graph), 0);
        EXPECT_GE(avfilter_link(src, 0, mid, 0), 0);
        EXPECT_GE(avfilter_link(mid, 0, sink, 0), 0);
        EXPECT_GE(avfilter_graph_config(graph, nullptr), 0);
        fg.index = 0;
        av_bprint_init(&fg.graph_print_buf, 0, AV_BPRINT_SIZE_UNLIMITED);
        filtergraphs = fgs;
        nb_filtergraphs = 1;
    }
    ~AudioGraph()
    {
        filtergraphs = nullptr;
        nb_filtergraphs = 0;
        av_bprint_finalize(&fg.graph_print_buf, nullptr);
        avfilter_graph_free(&graph);
    }
    std::string document(const char *format)
    {
        std::string f = format;
        char *saved = print_graphs_format;
        print_graphs_format = f.data();
        EXPECT_EQ(graph_printer_print_filter_graph(&fg, graph), 0);
        AVBPrint target;
        EXPECT_EQ(graph_printer_document(&target), 0);
        std::string text(target.str, target.len);
        av_bprint_finalize(&target, nullptr);
        print_graphs_format = saved;
        return text;
    }
};

TEST(GraphAudioLinks, LayoutChannelsAndRate)
{
    struct Case { int rate; const char *shown; } cases[] = {
        { 48000, "48.0 kHz" }, { 44100, "44.1 kHz" }, { 8000, "8.0 kHz" },
    };
    for (const Case &c : cases) {
        AudioGraph g(c.rate);
        std::string json = g.document("json");
        std::string path = temp_path("audio.json");
        std::ofstream(path, std::ios::binary) << json;
        std::string expr = ".graphs[0].filters[] | select(.filter_name==\"anull\") | "
                           ".filter_outputs[0] | .channel_layout==\"stereo\" and .channels==\"2\" and "
                           ".sample_rate==\"" + std::to_string(c.rate) +
                           "\" and .media_type==\"audio\" and (has(\"format\")|not)";
        EXPECT_EQ(run("jq -e '" + expr + "' " + path + " >/dev/null"), 0) << json;
        unlink(path.c_str());
        // Values with a unit are texts; diagrams show the unit: the rate in
        // kHz with its first decimal.
        std::string mm = g.document("mermaid");
        EXPECT_NE(mm.find(c.shown), std::string::npos) << mm;
    }
}

} // namespace
