// The command-line driver's helpers: pickers, codec lookup, the overwrite
// check, unused codec options, start-time correction and -isync, usage and
// help; and the entry's exit rules, signals and stream iterators.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "vextra_fixtures.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Pickers

TEST(Picker, LastMatchingValueWinsWithAWarning)
{
    FakeInputs in;
    InputFile *f = in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO });
    FileGroup g;
    ASSERT_EQ(g.apply("c:v", "libx264"), 1);
    ASSERT_EQ(g.apply("c:a", "aac"), 1);
    ASSERT_EQ(g.apply("c:v", "mpeg4"), 1);
    LogCapture log;
    const char *name = nullptr;
    per_stream_option_pick_string(nullptr, &g.o.codec_names, f->ctx, f->ctx->streams[0], &name);
    EXPECT_STREQ(name, "mpeg4");
    EXPECT_TRUE(log.contains("Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options "
                             "specified for stream 0, only the last option '-codec:v mpeg4' "
                             "will be used.",
                             AV_LOG_WARNING))
        << log.dump();
    log.clear();
    per_stream_option_pick_string(nullptr, &g.o.codec_names, f->ctx, f->ctx->streams[1], &name);
    EXPECT_STREQ(name, "aac");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(per_stream_option_pick(nullptr, OPT_TYPE_STRING, &g.o.codec_names, f->ctx,
                                     f->ctx->streams[1]),
              2);
}

TEST(Picker, TypedFormsLeaveTheValueWhenNothingMatches)
{
    FakeInputs in;
    InputFile *f = in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO });
    FileGroup g;
    ASSERT_EQ(g.apply("ar:a", "48000"), 1);
    ASSERT_EQ(g.apply("frames:v", "10"), 1);
    ASSERT_EQ(g.apply("itsscale:1", "2.5"), 1);
    ASSERT_EQ(g.apply("noautorotate:v", nullptr), 0);
    int ar = -1, rot = 1;
    int64_t frames = -1;
    double scale = 1.0;
    per_stream_option_pick_int(nullptr, &g.o.audio_sample_rate, f->ctx, f->ctx->streams[0], &ar);
    EXPECT_EQ(ar, -1);
    per_stream_option_pick_int(nullptr, &g.o.audio_sample_rate, f->ctx, f->ctx->streams[1], &ar);
    EXPECT_EQ(ar, 48000);
    per_stream_option_pick_int64(nullptr, &g.o.max_frames, f->ctx, f->ctx->streams[0], &frames);
    EXPECT_EQ(frames, 10);
    per_stream_option_pick_double(nullptr, &g.o.ts_scale, f->ctx, f->ctx->streams[1], &scale);
    EXPECT_DOUBLE_EQ(scale, 2.5);
    per_stream_option_pick_int(nullptr, &g.o.autorotate, f->ctx, f->ctx->streams[0], &rot);
    EXPECT_EQ(rot, 0);
    // Without stream groups no group ever matches.
    const char *s = "kept";
    per_group_option_pick_string(nullptr, &g.o.codec_names, f->ctx, nullptr, &s);
    EXPECT_STREQ(s, "kept");
}

TEST(Picker, PerTypePickTakesTheExactLetterOnly)
{
    FileGroup g;
    ASSERT_EQ(g.apply("c:v", "mpeg4"), 1);
    ASSERT_EQ(g.apply("c:v:0", "libx264"), 1);
    ASSERT_EQ(g.apply("c:a", "aac"), 1);
    ASSERT_EQ(g.apply("c", "copy"), 1);
    EXPECT_STREQ(per_type_option_pick_string(&g.o.codec_names, 'v'), "mpeg4");
    EXPECT_STREQ(per_type_option_pick_string(&g.o.codec_names, 'a'), "aac");
    EXPECT_EQ(per_type_option_pick_string(&g.o.codec_names, 's'), nullptr);
}

TEST(PickerDeathTest, TypeMismatchIsAProgrammingError)
{
    FakeInputs in;
    InputFile *f = in.add({ AVMEDIA_TYPE_VIDEO });
    FileGroup g;
    ASSERT_EQ(g.apply("c:v", "mpeg4"), 1);
    EXPECT_DEATH(per_stream_option_pick(nullptr, OPT_TYPE_INT, &g.o.codec_names, f->ctx,
                                        f->ctx->streams[0]),
                 "Assertion .* failed at zqtools/vextra_opt:");
}

// ---------------------------------------------------------------------------
// Codec lookup

TEST(CodecFind, ByNameDescriptorAndType)
{
    struct Case {
        const char *name;
        AVMediaType type;
        int encoder;
        int ret;
        const char *found;
        const char *message;
        int level;
    } cases[] = {
        { "mpeg4", AVMEDIA_TYPE_VIDEO, 1, 0, "mpeg4", nullptr, 0 },
        { "h264", AVMEDIA_TYPE_VIDEO, 1, 0, "libx264", "Matched encoder 'libx264' for codec 'h264'.",
          AV_LOG_VERBOSE },
        { "nosuch", AVMEDIA_TYPE_VIDEO, 1, AVERROR_ENCODER_NOT_FOUND, nullptr,
          "Unknown encoder 'nosuch'", AV_LOG_FATAL },
        { "nosuch", AVMEDIA_TYPE_AUDIO, 0, AVERROR_DECODER_NOT_FOUND, nullptr,
          "Unknown decoder 'nosuch'", AV_LOG_FATAL },
        { "aac", AVMEDIA_TYPE_VIDEO, 1, AVERROR(EINVAL), nullptr, "Invalid encoder type 'aac'",
          AV_LOG_FATAL },
        { "flac", AVMEDIA_TYPE_AUDIO, 0, 0, "flac", nullptr, 0 },
    };
    for (const Case &c : cases) {
        LogCapture log;
        const AVCodec *codec = nullptr;
        EXPECT_EQ(codec_find_by_name(nullptr, c.name, c.type, c.encoder, &codec), c.ret) << c.name;
        if (c.found) {
            ASSERT_TRUE(codec) << c.name;
            EXPECT_STREQ(codec->name, c.found);
        }
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message, c.level)) << c.name << log.dump();
        }
    }
    recast_media = 1;
    const AVCodec *codec = nullptr;
    EXPECT_EQ(codec_find_by_name(nullptr, "aac", AVMEDIA_TYPE_VIDEO, 1, &codec), 0);
    recast_media = 0;
}

// ---------------------------------------------------------------------------
// Overwrite check

struct OverwriteCheck : ::testing::Test {
    fs::path dir;
    int saved_stdin = 1;
    void SetUp() override
    {
        char tmpl[] = "/tmp/vextra-overwrite-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        std::ofstream(dir / "exists.nut") << "x";
        saved_stdin = stdin_interaction;
        file_overwrite = no_file_overwrite = 0;
        overwrite_refused = 0;
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        stdin_interaction = saved_stdin;
        file_overwrite = no_file_overwrite = 0;
        overwrite_refused = 0;
        signal(SIGINT, SIG_DFL);
        if (!freopen("/dev/null", "r", stdin))
            ADD_FAILURE() << "cannot reopen stdin";
    }
    std::string path(const char *name) { return (dir / name).string(); }
};

TEST_F(OverwriteCheck, BothYesAndNeverIsRefused)
{
    file_overwrite = no_file_overwrite = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_overwrite_check(path("new.nut").c_str()), AVERROR(EINVAL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error, both -y and -n supplied. Exiting.\n");
}

TEST_F(OverwriteCheck, ExistingFileWithoutAskingIsKeptAndCountsAsFailure)
{
    LogCapture log;
    std::string p = path("exists.nut");
    no_file_overwrite = 1;
    EXPECT_EQ(output_overwrite_check(p.c_str()), AVERROR_EXIT);
    EXPECT_TRUE(log.contains("File '" + p + "' already exists. Exiting.", AV_LOG_FATAL));
    EXPECT_EQ(overwrite_refused, 1);

    overwrite_refused = 0;
    no_file_overwrite = 0;
    stdin_interaction = 0;
    EXPECT_EQ(output_overwrite_check(p.c_str()), AVERROR_EXIT);
    EXPECT_EQ(overwrite_refused, 1);

    stdin_interaction = 1;
    file_overwrite = 1;
    EXPECT_EQ(output_overwrite_check(p.c_str()), 0);
    EXPECT_EQ(output_overwrite_check(path("new.nut").c_str()), 0);
    EXPECT_EQ(output_overwrite_check("pipe:1"), 0);
}

TEST_F(OverwriteCheck, PromptAnswers)
{
    std::string p = path("exists.nut");
    {
        std::ofstream(dir / "answer") << "n\n";
        ASSERT_TRUE(freopen(path("answer").c_str(), "r", stdin));
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(output_overwrite_check(p.c_str()), AVERROR_EXIT);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("File '" + p + "' already exists. Overwrite? [y/N] "), std::string::npos);
        EXPECT_TRUE(log.contains("Not overwriting - exiting", AV_LOG_FATAL));
        EXPECT_EQ(overwrite_refused, 1);
    }
    {
        overwrite_refused = 0;
        std::ofstream(dir / "answer") << "Yes\n";
        ASSERT_TRUE(freopen(path("answer").c_str(), "r", stdin));
        testing::internal::CaptureStderr();
        EXPECT_EQ(output_overwrite_check(p.c_str()), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(overwrite_refused, 0);
        // The handlers are back after a yes.
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, signal_handler);
    }
}

TEST_F(OverwriteCheck, OutputSameAsInputIsRefusedEvenWithYes)
{
    std::string in_path = path("exists.nut");
    fs::create_symlink(in_path, dir / "link.nut");
    FakeInputs in;
    in.add({ AVMEDIA_TYPE_VIDEO }, { 1, 25 }, "nut", in_path.c_str());
    file_overwrite = 1;
    struct Case {
        std::string out;
    } cases[] = { { in_path }, { path("link.nut") }, { "file:" + in_path },
                  { dir.string() + "/./exists.nut" } };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(output_overwrite_check(c.out.c_str()), AVERROR(EINVAL)) << c.out;
        EXPECT_TRUE(log.contains("Output " + c.out + " same as Input #0 - exiting", AV_LOG_FATAL))
            << c.out << log.dump();
        EXPECT_TRUE(log.contains("Vextra cannot edit existing files in-place.", AV_LOG_WARNING));
    }
    EXPECT_EQ(output_overwrite_check(path("other.nut").c_str()), 0);
}

TEST(UrlForPrint, MasksThePasswordOnly)
{
    EXPECT_EQ(url_for_print("rtsp://user:secret@host:554/path"), "rtsp://user:***@host:554/path");
    EXPECT_EQ(url_for_print("http://user@host/a:b@c"), "http://user@host/a:b@c");
    EXPECT_EQ(url_for_print("http://host/x?a=b:c@d"), "http://host/x?a=b:c@d");
    EXPECT_EQ(url_for_print("/tmp/a:b@c.nut"), "/tmp/a:b@c.nut");
    EXPECT_EQ(url_for_print(nullptr), "(null)");
}

// ---------------------------------------------------------------------------
// Unused codec options

TEST(CodecOptionsCheck, WrongDirectionFailsUnusedWarns)
{
    AVDictionary *opts = nullptr, *used = nullptr;
    av_dict_set(&opts, "b:v", "1M", 0);
    av_dict_set(&opts, "probesize", "32", 0);
    LogCapture log;
    EXPECT_EQ(codec_options_check_used(opts, used, nullptr, 1), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Codec AVOption b:v (set bitrate (in bits/s)) is not a decoding "
                             "option.",
                             AV_LOG_ERROR))
        << log.dump();
    log.clear();
    EXPECT_EQ(codec_options_check_used(opts, used, nullptr, 0), 0);
    EXPECT_TRUE(log.contains("Codec AVOption b:v (set bitrate (in bits/s)) has not been used for "
                             "any stream. The most likely reason is either wrong type (e.g. a "
                             "video option with no video streams) or that it is a private "
                             "option of some decoder which was not actually used for any stream.",
                             AV_LOG_WARNING));
    log.clear();
    av_dict_set(&used, "b:v", "", 0);
    EXPECT_EQ(codec_options_check_used(opts, used, nullptr, 1), 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    av_dict_free(&opts);
    av_dict_free(&used);
}

// ---------------------------------------------------------------------------
// Start-time correction and -isync

TEST(StartTimes, CorrectedOnlyForDiscontinuousFormatsWithStreamStarts)
{
    FakeInputs in;
    InputFile *ts = in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO }, { 1, 90000 }, "mpegts");
    ts->ctx->start_time = 1000000;
    ts->ctx->streams[0]->start_time = 2 * 90000;
    ts->ctx->streams[1]->start_time = 3 * 90000;
    ts->input_ts_offset = 500;
    InputFile *mkv = in.add({ AVMEDIA_TYPE_VIDEO }, { 1, 1000 }, "matroska");
    mkv->ctx->start_time = 1000000;
    mkv->ctx->streams[0]->start_time = 5000;
    InputFile *none = in.add({ AVMEDIA_TYPE_VIDEO }, { 1, 90000 }, "mpegts");
    none->ctx->start_time = 1000000;
    none->ts_offset = 77;

    LogCapture log;
    input_start_times_correct();
    EXPECT_TRUE(log.contains("Correcting start time of Input #0 by 1000000 us.", AV_LOG_VERBOSE));
    EXPECT_EQ(ts->start_time_effective, 2000000);
    EXPECT_EQ(ts->ts_offset, -2000000 + 500);
    EXPECT_EQ(mkv->start_time_effective, 1000000);
    EXPECT_EQ(mkv->ts_offset, 0);
    // No stream has a start time: nothing changes.
    EXPECT_EQ(none->start_time_effective, 1000000);
    EXPECT_EQ(none->ts_offset, 77);
}

TEST(InputSync, AdjustsOffsetsAndRejectsBadReferences)
{
    FakeInputs in;
    InputFile *a = in.add({ AVMEDIA_TYPE_VIDEO });
    InputFile *b = in.add({ AVMEDIA_TYPE_VIDEO });
    a->ctx->start_time_realtime = b->ctx->start_time_realtime = AV_NOPTS_VALUE;
    a->start_time_effective = 1000;
    b->start_time_effective = 4000;
    a->input_ts_offset = 10;
    b->input_sync_ref = 0;
    a->input_sync_ref = 0; // itself: ignored
    LogCapture log;
    EXPECT_EQ(input_sync_apply(), 0);
    EXPECT_EQ(b->ts_offset, 3000 + 10);
    EXPECT_TRUE(log.contains("Adjusted ts offset for Input #1 by 3010 us to sync with Input #0.",
                             AV_LOG_INFO));

    b->input_sync_ref = 5;
    EXPECT_EQ(input_sync_apply(), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("-isync for input 1 references non-existent input 5.", AV_LOG_FATAL));

    b->input_sync_ref = 0;
    copy_ts = 1;
    EXPECT_EQ(input_sync_apply(), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Use of -isync requires that start_at_zero be set if copyts is set.",
                             AV_LOG_FATAL));
    copy_ts = 0;

    a->input_sync_ref = 1;
    EXPECT_EQ(input_sync_apply(), 0);
    EXPECT_TRUE(log.contains("-isync for input 1 references a resynced input 0. Sync not set.",
                             AV_LOG_ERROR));

    a->input_sync_ref = -1;
    a->start_time_effective = AV_NOPTS_VALUE;
    EXPECT_EQ(input_sync_apply(), 0);
    EXPECT_TRUE(log.contains("Unable to identify start times for Inputs #1 and 0 both. No sync "
                             "adjustment made.",
                             AV_LOG_INFO));
}

// ---------------------------------------------------------------------------
// Usage and help

TEST(Help, UsageAndTheGettingHelpBlock)
{
    {
        LogCapture log;
        usage_print();
        EXPECT_TRUE(log.contains("Universal media converter", AV_LOG_INFO));
        EXPECT_TRUE(log.contains("usage: vextra [options] [[infile options] -i infile]... "
                                 "{[outfile options] outfile}...",
                                 AV_LOG_INFO));
    }
    LogCapture log; // restores the callback that the help routine replaces
    testing::internal::CaptureStdout();
    print_program_help("bogus", nullptr);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    size_t err = out.find("Unknown help option 'bogus'.");
    size_t usage = out.find("Universal media converter");
    size_t getting = out.find("Getting help:\n    -h      -- print basic options\n");
    EXPECT_NE(err, std::string::npos) << out;
    EXPECT_NE(getting, std::string::npos) << out;
    EXPECT_LT(err, usage);
    EXPECT_LT(usage, getting);
    EXPECT_NE(out.find("    See man vextra for detailed description of the options.\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Exit status

TEST(ExitStatus, RulesAndLowByte)
{
    received_nb_signals = 0;
    EXPECT_EQ(exit_status_from_result(0), 0);
    EXPECT_EQ(exit_status_from_result(AVERROR_EXIT), 0);
    EXPECT_EQ(exit_status_from_result(AVERROR_EOF), 0);
    EXPECT_EQ(exit_status_from_result(VEXTRA_ERROR_RATE_EXCEEDED), 69);
    EXPECT_EQ(exit_status_from_result(AVERROR(EIO)), AVERROR(EIO));
    received_nb_signals = 1;
    EXPECT_EQ(exit_status_from_result(0), 255);
    EXPECT_EQ(exit_status_after_setup(AVERROR_EXIT), 255);
    received_nb_signals = 0;

    EXPECT_EQ(exit_status_after_setup(AVERROR_EXIT), 0);
    EXPECT_EQ(exit_status_after_setup(AVERROR(EINVAL)), AVERROR(EINVAL));
    overwrite_refused = 1;
    EXPECT_EQ(exit_status_after_setup(AVERROR_EXIT), 1);
    overwrite_refused = 0;

    struct Case {
        int code, status;
    } cases[] = {
        { 0, 0 },
        { 1, 1 },
        { 255, 255 },
        { 69, 69 },
        { AVERROR(EINVAL), 234 },
        { AVERROR(ENOMEM), 244 },
        { AVERROR(ENOSYS), 218 },
        { AVERROR_OPTION_NOT_FOUND, 8 },
        { AVERROR_ENCODER_NOT_FOUND, 8 },
        { AVERROR_DECODER_NOT_FOUND, 8 },
        { AVERROR_MUXER_NOT_FOUND, 8 },
        { AVERROR_FILTER_NOT_FOUND, 8 },
        { AVERROR_INVALIDDATA, 183 },
        { AVERROR_EXTERNAL, 187 },
        { -256, 1 }, // a failure whose low byte is zero still fails
    };
    for (const Case &c : cases)
        EXPECT_EQ(exit_status_byte(c.code), c.status) << c.code;
}

// ---------------------------------------------------------------------------
// Signals

TEST(Signals, CountAndInterruptRule)
{
    signal_handlers_install();
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGINT, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, signal_handler);
    EXPECT_FALSE(sa.sa_flags & SA_RESTART);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, signal_handler);
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);

    received_nb_signals = 0;
    received_sigterm = 0;
    transcode_init_done = 0;
    EXPECT_EQ(signal_interrupt_check(), 0);
    raise(SIGTERM);
    EXPECT_EQ(received_nb_signals.load(), 1);
    EXPECT_EQ(received_sigterm.load(), SIGTERM);
    // Before the start the first signal interrupts blocking I/O ...
    EXPECT_EQ(signal_interrupt_check(), 1);
    EXPECT_EQ(int_cb.callback(int_cb.opaque), 1);
    // ... once started, only the second.
    transcode_init_done = 1;
    EXPECT_EQ(signal_interrupt_check(), 0);
    raise(SIGINT);
    EXPECT_EQ(received_sigterm.load(), SIGINT);
    EXPECT_EQ(signal_interrupt_check(), 1);

    received_nb_signals = 0;
    received_sigterm = 0;
    transcode_init_done = 0;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST(SignalsDeathTest, FourthSignalExitsAtOnce)
{
    EXPECT_EXIT(
        {
            signal_handlers_install();
            for (int i = 0; i < 4; i++)
                raise(SIGINT);
            _exit(0);
        },
        ::testing::ExitedWithCode(123), "^Received > 3 system signals, hard exiting\n$");
}

// ---------------------------------------------------------------------------
// Stream iterators

TEST(Iterators, WalkEveryStreamOfEveryFile)
{
    FakeInputs in;
    in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO });
    in.add({});
    in.add({ AVMEDIA_TYPE_SUBTITLE });
    std::vector<std::pair<int, int>> seen;
    for (InputStream *ist = input_stream_next(nullptr); ist; ist = input_stream_next(ist))
        seen.push_back({ ist->file->index, ist->index });
    std::vector<std::pair<int, int>> want = { { 0, 0 }, { 0, 1 }, { 2, 0 } };
    EXPECT_EQ(seen, want);

    // Output files the same way.
    OutputFile of[2] = {};
    OutputStream os[3] = {};
    OutputStream *s0[] = { &os[0], &os[1] };
    OutputStream *s1[] = { &os[2] };
    of[0].index = 0, of[0].streams = s0, of[0].nb_streams = 2;
    of[1].index = 1, of[1].streams = s1, of[1].nb_streams = 1;
    os[0].file = &of[0], os[0].index = 0;
    os[1].file = &of[0], os[1].index = 1;
    os[2].file = &of[1], os[2].index = 0;
    OutputFile *list[] = { &of[0], &of[1] };
    output_files = list;
    nb_output_files = 2;
    int n = 0;
    for (OutputStream *ost = output_stream_next(nullptr); ost; ost = output_stream_next(ost))
        EXPECT_EQ(ost, &os[n++]);
    EXPECT_EQ(n, 3);
    output_files = nullptr;
    nb_output_files = 0;
    EXPECT_EQ(output_stream_next(nullptr), nullptr);
}

TEST(StreamMapping, PrintsCopyAndEncodedStreams)
{
    FakeInputs in;
    InputFile *f = in.add({ AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO });
    f->streams[0]->dec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    f->streams[1]->dec = nullptr;
    Encoder enc{ nullptr, avcodec_find_encoder_by_name("libx264") };
    Encoder enc2{ nullptr, avcodec_find_encoder(AV_CODEC_ID_FLAC) };
    OutputFile of{};
    OutputStream os[3] = {};
    OutputStream *streams[] = { &os[0], &os[1], &os[2] };
    of.streams = streams;
    of.nb_streams = 3;
    os[0] = { nullptr, AVMEDIA_TYPE_VIDEO, &of, 0, f->streams[0], nullptr, &enc };
    os[1] = { nullptr, AVMEDIA_TYPE_AUDIO, &of, 1, f->streams[1], nullptr, nullptr };
    os[2] = { nullptr, AVMEDIA_TYPE_AUDIO, &of, 2, f->streams[1], nullptr, &enc2 };
    OutputFile *list[] = { &of };
    output_files = list;
    nb_output_files = 1;
    LogCapture log;
    stream_mapping_print();
    EXPECT_TRUE(log.contains("Stream mapping:", AV_LOG_INFO));
    EXPECT_TRUE(log.contains("  Stream #0:0 -> #0:0 (mpeg4 (native) -> h264 (libx264))"))
        << log.dump();
    EXPECT_TRUE(log.contains("  Stream #0:1 -> #0:1 (copy)")) << log.dump();
    EXPECT_TRUE(log.contains("  Stream #0:1 -> #0:2 (? (?) -> flac (native))")) << log.dump();

    // Complex graphs and attachments.
    FilterGraph fg{};
    fg.index = 1;
    char in_name[] = "Parsed_null_0", out_name[] = "out0", att[] = "cover.png";
    FilterInput fi{ &fg, in_name };
    FilterInput *fis[] = { &fi };
    f->streams[0]->filters = fis;
    f->streams[0]->nb_filters = 1;
    OutputFilter ofl{ nullptr, &fg, out_name };
    os[0].filter = &ofl;
    os[0].ist = nullptr;
    os[2] = OutputStream{};
    os[2].type = AVMEDIA_TYPE_ATTACHMENT;
    os[2].file = &of;
    os[2].index = 2;
    os[2].attachment_filename = att;
    FilterGraph *graphs[] = { &fg, &fg };
    filtergraphs = graphs;
    nb_filtergraphs = 2;
    log.clear();
    stream_mapping_print();
    filtergraphs = nullptr;
    nb_filtergraphs = 0;
    f->streams[0]->filters = nullptr;
    f->streams[0]->nb_filters = 0;
    output_files = nullptr;
    nb_output_files = 0;
    EXPECT_TRUE(log.contains("  Stream #0:0 (mpeg4) -> Parsed_null_0 (graph 1)")) << log.dump();
    EXPECT_TRUE(log.contains("  out0 (graph 1) -> Stream #0:0 (libx264)")) << log.dump();
    EXPECT_TRUE(log.contains("  File cover.png -> Stream #0:2")) << log.dump();
}

TEST(Benchmark, StepLogsTheTimesSinceTheLastStep)
{
    LogCapture log;
    benchmark_step("ignored %d", 1); // off: nothing
    EXPECT_TRUE(log.lines().empty());
    do_benchmark_all = 1;
    benchmark_step(nullptr);
    EXPECT_TRUE(log.lines().empty());
    benchmark_step("decode_video %d", 3);
    do_benchmark_all = 0;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].level, AV_LOG_INFO);
    EXPECT_EQ(lines[0].text.rfind("bench: ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" user "), std::string::npos);
    EXPECT_NE(lines[0].text.find(" sys "), std::string::npos);
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 16), " decode_video 3 ") << lines[0].text;
}

} // namespace
