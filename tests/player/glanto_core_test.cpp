// Unit tests of the player's parts: queues, rings, clocks, the decoding
// step, pause, the audio path's arithmetic, device opening, options,
// placement, display timing and stream selection.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "glanto_audio.h"
#include "glanto_events.h"
#include "glanto_opts.h"
#include "glanto_queue.h"
#include "glanto_read.h"
#include "glanto_render.h"
#include "glanto_state.h"
#include "glanto_testgen.h"
#include "glanto_video.h"
#include "log_capture.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace {

// The caller owns the returned packet. Appending it to a queue moves only its data, so the packet
// itself still has to be freed.
AVPacket *make_packet(int size, int64_t duration)
{
    AVPacket *pkt = av_packet_alloc();
    EXPECT_EQ(av_new_packet(pkt, size), 0);
    pkt->duration = duration;
    return pkt;
}

// Ties the queue's lifetime to the test body, so it is destroyed on an early ASSERT return too.
struct Queue {
    PacketBuffer q;
    Queue() { EXPECT_EQ(packet_buffer_init(&q), 0); }
    ~Queue() { packet_buffer_destroy(&q); }
};

} // namespace

TEST(PacketBuffer, CountsBytesDurationAndSerials)
{
    Queue w;
    PacketBuffer *q = &w.q;
    EXPECT_EQ(q->abort_request, 1); // a new queue starts aborted
    packet_buffer_start(q);
    EXPECT_EQ(q->serial, 1);

    AVPacket *pkt = make_packet(100, 3);
    packet_buffer_append(q, pkt);
    EXPECT_EQ(pkt->data, nullptr); // the reference moved into the queue
    av_packet_free(&pkt);
    packet_buffer_append(q, pkt = make_packet(50, 2));
    av_packet_free(&pkt);
    EXPECT_EQ(q->nb_packets, 2);
    // Each packet counts 16 on top of its payload: 182 for both, and 66 once the first is taken.
    EXPECT_EQ(q->size, 100 + 16 + 50 + 16);
    EXPECT_EQ(q->duration, 5);

    AVPacket *out = av_packet_alloc();
    int serial = -1;
    // A take returns 1 with a packet and -1 after an abort, and reports the serial that was
    // current when the packet was appended.
    EXPECT_EQ(packet_buffer_take(q, out, &serial), 1);
    EXPECT_EQ(serial, 1);
    EXPECT_EQ(out->size, 100);
    EXPECT_EQ(q->size, 50 + 16);
    av_packet_unref(out);

    packet_buffer_flush(q);
    // Flushing raises the serial from 1 to 2, which is how packets and frames from before it are
    // recognised as stale.
    EXPECT_EQ(q->serial, 2);
    EXPECT_EQ(q->nb_packets, 0);
    EXPECT_EQ(q->size, 0);
    EXPECT_EQ(q->duration, 0);

    // Appending to an aborted queue frees the packet (checked by the
    // sanitizer builds) and queues nothing; a take reports the abort.
    packet_buffer_abort(q);
    packet_buffer_append(q, pkt = make_packet(10, 1));
    av_packet_free(&pkt);
    EXPECT_EQ(q->nb_packets, 0);
    EXPECT_EQ(packet_buffer_take(q, out, &serial), -1);
    av_packet_free(&out);
}

// The abort may come before the thread reaches its take or while it waits there; both have to end
// in -1, so the test needs no timing.
TEST(PacketBuffer, TakeWaitsUntilAppendOrAbort)
{
    Queue w;
    packet_buffer_start(&w.q);
    std::atomic<int> result{0};
    std::thread taker([&] {
        AVPacket *out = av_packet_alloc();
        int serial;
        result = packet_buffer_take(&w.q, out, &serial);
        av_packet_free(&out);
    });
    packet_buffer_abort(&w.q);
    taker.join();
    EXPECT_EQ(result, -1);
}

TEST(FrameRing, KeepLastShownAndPosition)
{
    Queue w;
    packet_buffer_start(&w.q);
    DecodedFrameRing f{};
    // Three slots, with the last argument asking the ring to keep the frame shown last.
    ASSERT_EQ(frame_ring_init(&f, &w.q, 3, 1), 0);

    DecodedFrame *vp = frame_ring_wait_writable(&f);
    ASSERT_NE(vp, nullptr);
    // The producer fills the slot in place; nothing is visible to the reader until the push.
    vp->pos = 4242;
    vp->serial = w.q.serial;
    frame_ring_push(&f);
    EXPECT_EQ(frame_ring_remaining(&f), 1);
    EXPECT_EQ(frame_ring_last_position(&f), -1); // not shown yet

    frame_ring_advance(&f); // keep-last: only marks it shown
    EXPECT_EQ(frame_ring_remaining(&f), 0);
    // The slot is still occupied although nothing remains to be shown, so the last picture stays
    // available.
    EXPECT_EQ(f.size, 1);
    EXPECT_EQ(frame_ring_last_position(&f), 4242);

    packet_buffer_flush(&w.q); // new serial: the kept slot is stale
    // The slot carries serial 1 and the queue is now at 2, so its position no longer counts.
    EXPECT_EQ(frame_ring_last_position(&f), -1);
    frame_ring_destroy(&f);
}

TEST(FrameRing, FullRingBlocksProducerUntilAdvanceOrAbort)
{
    Queue w;
    packet_buffer_start(&w.q);
    DecodedFrameRing f{};
    ASSERT_EQ(frame_ring_init(&f, &w.q, 3, 0), 0);
    // Takes all three slots, so the next wait has to block.
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(frame_ring_wait_writable(&f), nullptr);
        frame_ring_push(&f);
    }
    std::atomic<int> got{0};
    // got tells the outcomes apart: 0 still waiting, 1 got a slot, 2 was given null.
    std::thread producer([&] {
        got = frame_ring_wait_writable(&f) ? 1 : 2;
    });
    // The producer cannot get a slot while the ring is full.
    for (int i = 0; i < 20 && !got; i++)
        SDL_Delay(5);
    EXPECT_EQ(got, 0);
    // Without keep-last the first advance frees a slot at once.
    frame_ring_advance(&f);
    producer.join();
    EXPECT_EQ(got, 1);

    // Completes the slot the first producer obtained, so the ring is full again for the second
    // one.
    frame_ring_push(&f);
    got = 0;
    std::thread producer2([&] { got = frame_ring_wait_writable(&f) ? 1 : 2; });
    packet_buffer_abort(&w.q);
    // The abort is set on the packet queue, while the producer waits on the ring, so the ring is
    // woken separately to make it look again.
    frame_ring_wake(&f);
    producer2.join();
    EXPECT_EQ(got, 2);
    frame_ring_destroy(&f);
}

// The clocks share one serial counter; a clock set with another serial than the current one reads
// as NaN.
TEST(PlaybackClock, TimeSpeedPauseFollowAndStaleSerial)
{
    std::atomic<int> serial{1};
    PlaybackClock c, other;
    clock_init(&c, &serial);
    clock_init(&other, &serial);
    EXPECT_TRUE(std::isnan(clock_time(&c)));

    clock_set_at(&c, 5.0, 1, 100.0);
    // Set to 5.0 at time 100, one second later it reads 6.0. At speed 0.9 the same second adds
    // only 0.9, giving 5.9.
    EXPECT_DOUBLE_EQ(clock_time_at(&c, 101.0), 6.0);
    c.speed = 0.9;
    EXPECT_NEAR(clock_time_at(&c, 101.0), 5.9, 1e-9);
    c.paused = 1;
    // A paused clock stays at the value it was set to, however much time goes by.
    EXPECT_DOUBLE_EQ(clock_time_at(&c, 150.0), 5.0);
    c.paused = 0;
    c.speed = 1.0;

    serial = 2; // a flush: the clock is stale
    EXPECT_TRUE(std::isnan(clock_time_at(&c, 101.0)));
    serial = 1;

    // Following: nothing for a NaN source; re-set when more than 10 s apart
    // or when the follower is NaN; kept when close.
    clock_set(&c, 3.0, 1);
    // other has not been set yet, so it reads NaN and c keeps its 3.0.
    clock_follow(&c, &other);
    EXPECT_NEAR(clock_time(&c), 3.0, 0.05);
    clock_set(&other, 20.0, 1);
    // 3 and 20 are 17 s apart, so c jumps to 20. The next step, 20 against 25, is only 5 s apart
    // and leaves c alone.
    clock_follow(&c, &other);
    EXPECT_NEAR(clock_time(&c), 20.0, 0.05);
    clock_set(&other, 25.0, 1);
    clock_follow(&c, &other);
    EXPECT_NEAR(clock_time(&c), 20.0, 0.05);
    clock_set(&c, NAN, 1);
    clock_follow(&c, &other);
    EXPECT_NEAR(clock_time(&c), 25.0, 0.05);
}

namespace {

// Reads every packet of a file into a started queue.
struct DecoderFixture {
    AVFormatContext *ic = nullptr;
    PacketBuffer q;
    StreamDecoder d;
    SDL_cond *cond = SDL_CreateCond();

    // The queue is started before the decoder gets it, because a new queue is in the aborted state
    // and refuses packets. Only stream 0 is decoded.
    explicit DecoderFixture(const std::string &path)
    {
        EXPECT_EQ(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
        EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0);
        EXPECT_EQ(packet_buffer_init(&q), 0);
        packet_buffer_start(&q);
        AVStream *st = ic->streams[0];
        const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContext *avctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(avctx, st->codecpar);
        avctx->pkt_timebase = st->time_base;
        EXPECT_EQ(avcodec_open2(avctx, codec, nullptr), 0);
        EXPECT_EQ(stream_decoder_init(&d, avctx, &q, cond), 0);
    }
    // Queues all packets that are left in the file and returns how many there were. It does not
    // decode anything, so the calls to decoder_next_frame that follow run on one thread.
    int fill()
    {
        AVPacket *pkt = av_packet_alloc();
        int n = 0;
        while (av_read_frame(ic, pkt) >= 0) {
            packet_buffer_append(&q, pkt);
            n++;
        }
        // The empty packet for stream 0 marks the end of the data and lets the decoder deliver its
        // last frames. It is not included in the count.
        packet_buffer_append_empty(&q, pkt, 0);
        av_packet_free(&pkt);
        return n;
    }
    // The decoder goes first because it refers to the queue, the condition and the stream's time
    // base.
    ~DecoderFixture()
    {
        stream_decoder_destroy(&d);
        packet_buffer_destroy(&q);
        avformat_close_input(&ic);
        SDL_DestroyCond(cond);
    }
};

// The process id keeps test processes that run at the same time from sharing a file.
std::string temp_path(const char *name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/glanto_core_" + std::to_string(getpid()) + "_" + name;
}

} // namespace

TEST(DecoderNextFrame, DeliversEveryFrameThenEndOfStreamAndHonoursSerials)
{
    std::string path = temp_path("v25.mkv");
    TestMediaSpec spec;
    spec.video_width = 32;
    spec.video_height = 24;
    spec.seconds = 1.0;
    ASSERT_EQ(glanto_testgen_write(path, spec), 0);

    {
        // The inner scope closes the file before the test removes it.
        DecoderFixture fx(path);
        EXPECT_EQ(fx.fill(), 25);
        AVFrame *frame = av_frame_alloc();
        int frames = 0, r;
        // Returns 1 for a frame, 0 at the end of the stream and -1 after an abort.
        while ((r = decoder_next_frame(&fx.d, frame, nullptr)) == 1) {
            frames++;
            av_frame_unref(frame);
        }
        EXPECT_EQ(frames, 25);
        EXPECT_EQ(r, 0);
        // finished holds the serial that was played to its end, so a flush, which changes the
        // queue's serial, is enough to invalidate it.
        EXPECT_EQ(fx.d.finished, fx.q.serial);

        // After a flush only fresh packets decode, and they carry the new
        // serial; the decoder is no longer finished.
        av_seek_frame(fx.ic, 0, 0, AVSEEK_FLAG_BACKWARD);
        // The file was read to its end, so it is rewound and queued again under the new serial.
        packet_buffer_flush(&fx.q);
        fx.fill();
        ASSERT_EQ(decoder_next_frame(&fx.d, frame, nullptr), 1);
        EXPECT_EQ(fx.d.pkt_serial, fx.q.serial);
        EXPECT_EQ(fx.d.finished, 0);
        EXPECT_EQ(frame->pts, 0);
        av_frame_unref(frame);

        packet_buffer_abort(&fx.q);
        EXPECT_EQ(decoder_next_frame(&fx.d, frame, nullptr), -1);
        av_frame_free(&frame);
    }
    {
        // -drp 0: pictures carry the packet dts.
        DecoderFixture fx(path);
        // Set after the decoder's initialisation and before the first frame, so it applies to the
        // first picture as well.
        fx.d.reorder_pts = 0;
        fx.fill();
        AVFrame *frame = av_frame_alloc();
        ASSERT_EQ(decoder_next_frame(&fx.d, frame, nullptr), 1);
        EXPECT_EQ(frame->pts, frame->pkt_dts);
        av_frame_free(&frame);
    }
    remove(path.c_str());
}

namespace {

// Gives each test a player state of its own and closes it at the end, so tests must leave nothing
// in it that close_media should not free.
struct State {
    VideoState *is = video_state_create("test-input", nullptr);
    ~State() { close_media(is); }
};

} // namespace

TEST(FlipPause, MovesFrameTimerAndSetsEveryClock)
{
    State s;
    VideoState *is = s.is;
    ASSERT_NE(is, nullptr);
    // A known start value, so that the shift caused by the pause can be measured.
    is->frame_timer = 10.0;
    clock_set(&is->vidclk, 1.0, is->videoq.serial);
    flip_pause(is);
    EXPECT_EQ(is->paused, 1);
    EXPECT_EQ(is->audclk.paused, 1);
    EXPECT_EQ(is->vidclk.paused, 1);
    EXPECT_EQ(is->extclk.paused, 1);
    // Resuming will update the clock again, so the moment of the pause is saved now.
    double paused_at = is->vidclk.last_updated;
    SDL_Delay(50);
    flip_pause(is);
    EXPECT_EQ(is->paused, 0);
    EXPECT_EQ(is->audclk.paused, 0);
    EXPECT_EQ(is->vidclk.paused, 0);
    EXPECT_EQ(is->extclk.paused, 0);
    // Resuming moves the frame timer forward by the length of the pause, so the time spent paused
    // does not count as lateness. The lower limit leaves 5 ms of slack on the 50 ms delay; the
    // upper one is all the time that has passed since the pause.
    double moved = is->frame_timer - 10.0;
    EXPECT_GE(moved, 0.045);
    EXPECT_LE(moved, player_now() - paused_at + 1e-6);
}

TEST(AudioPath, VolumeSteps)
{
    // Steps grow with the volume, 6 up from 64 and 8 down from 100, but are at least 1, so 0 can
    // be left again. The ends 0 and 128 hold.
    struct { int from, sign, to; } cases[] = {
        {1, -1, 0}, {0, 1, 1}, {128, 1, 128}, {100, -1, 92}, {0, -1, 0}, {64, 1, 70},
    };
    for (auto &c : cases)
        EXPECT_EQ(volume_step(c.from, c.sign), c.to) << c.from << " " << c.sign;
}

TEST(AudioPath, FormatChangeIgnoresMonoPlanarPacked)
{
    // With one channel, planar and packed samples lie in memory the same way; with two they do
    // not.
    EXPECT_FALSE(audio_formats_differ(AV_SAMPLE_FMT_FLTP, 1, AV_SAMPLE_FMT_FLT, 1));
    EXPECT_TRUE(audio_formats_differ(AV_SAMPLE_FMT_FLTP, 2, AV_SAMPLE_FMT_FLT, 2));
    EXPECT_TRUE(audio_formats_differ(AV_SAMPLE_FMT_S16, 1, AV_SAMPLE_FMT_FLT, 1));
    EXPECT_TRUE(audio_formats_differ(AV_SAMPLE_FMT_S16, 1, AV_SAMPLE_FMT_S16, 2));
}

TEST(AudioPath, SyncCorrectsOnlyAfterTwentyMeasurementsWithinTenPercent)
{
    State s;
    VideoState *is = s.is;
    // Only their presence matters here: together with the sync type they decide which clock is the
    // master.
    AVStream fake_audio{}, fake_video{};
    is->audio_st = &fake_audio;
    is->video_st = &fake_video;
    is->av_sync_type = AV_SYNC_VIDEO_MASTER;
    // The weight of older measurements, about 0.794 per step, so that after 20 steps a measurement
    // counts for 1 %.
    is->audio_diff_avg_coef = exp(log(0.01) / 20);
    is->audio_diff_threshold = 0.01;
    is->audio_src.freq = 48000;
    // Audio 0.5 s ahead of the video master.
    clock_set(&is->vidclk, 10.0, is->videoq.serial);
    clock_set(&is->audclk, 10.5, is->audioq.serial);
    // The first 20 calls only collect measurements and return the sample count as it came.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(sync_audio_samples(is, 1024), 1024) << i;
    int wanted = sync_audio_samples(is, 1024);
    // Being 0.5 s ahead asks for 24000 more samples at 48000 Hz, but the change is limited to 10
    // %: 1024 * 1.1 = 1126.4, cut to 1126.
    EXPECT_EQ(wanted, 1126);
    clock_set(&is->audclk, 9.5, is->audioq.serial);
    // The average still leans towards the earlier lead, so it takes several calls to swing over;
    // after 30 the old values weigh about 0.1 %.
    for (int i = 0; i < 30; i++)
        wanted = sync_audio_samples(is, 1024);
    // The lower limit is 1024 * 0.9 = 921.6, cut to 921.
    EXPECT_EQ(wanted, 921);
    // A jump of 10 s or more resets the measurements.
    clock_set(&is->audclk, 30.0, is->audioq.serial);
    // The clocks are now about 20 s apart, which is treated as a jump and not as drift to correct.
    EXPECT_EQ(sync_audio_samples(is, 1024), 1024);
    EXPECT_EQ(is->audio_diff_avg_count, 0);
    // Audio master: never corrected.
    is->av_sync_type = AV_SYNC_AUDIO_MASTER;
    EXPECT_EQ(sync_audio_samples(is, 1024), 1024);
    // The fake streams are locals that are destroyed before the state, so the state must let go of
    // them before close_media runs.
    is->audio_st = nullptr;
    is->video_st = nullptr;
}

namespace {
// Each attempt as channels and rate, in the order it was made.
std::vector<std::pair<int, int>> opened;
// The one channel count fake_open accepts; 0 refuses every attempt.
int accept_channels = 0;
// Stands in for SDL's open call: 0 means refused, as with a real device, and 7 is just a non-zero
// id.
SDL_AudioDeviceID fake_open(const SDL_AudioSpec *wanted, SDL_AudioSpec *obtained)
{
    opened.push_back({wanted->channels, wanted->freq});
    if (wanted->channels != accept_channels)
        return 0;
    *obtained = *wanted;
    // Bytes in the buffer, at two bytes per sample.
    obtained->size = wanted->samples * wanted->channels * 2;
    return 7;
}
} // namespace

TEST(AudioDevice, FallbackOrderAndEnvironment)
{
    State s;
    VideoState *is = s.is;
    AudioDeviceOpener saved = audio_device_opener;
    audio_device_opener = fake_open;
    // A value from the surrounding environment would replace the channel count these cases ask
    // for.
    unsetenv("SDL_AUDIO_CHANNELS");

    AudioFormatSpec tgt;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, 6);
    opened.clear();
    accept_channels = 0;
    {
        LogCapture log;
        EXPECT_EQ(open_audio_device(is, &layout, 48000, &tgt), -1);
        EXPECT_TRUE(log.contains("No more combinations to try, audio open failed", AV_LOG_ERROR));
    }
    // The channel count falls through 6, 4, 2 and 1 at one rate before the next rate is tried,
    // which starts again at 6.
    std::vector<std::pair<int, int>> expected = {
        {6, 48000}, {4, 48000}, {2, 48000}, {1, 48000},
        {6, 44100}, {4, 44100}, {2, 44100}, {1, 44100},
    };
    EXPECT_EQ(opened, expected);

    // Stereo accepted after 6 and 4 channels were refused.
    opened.clear();
    accept_channels = 2;
    av_channel_layout_uninit(&layout);
    av_channel_layout_default(&layout, 6);
    int size = open_audio_device(is, &layout, 48000, &tgt);
    // 2048 samples of two channels at two bytes each, 8192 bytes.
    EXPECT_EQ(size, audio_buffer_samples(48000) * 2 * 2);
    EXPECT_EQ(tgt.ch_layout.nb_channels, 2);
    EXPECT_EQ(tgt.bytes_per_sec, 48000 * 4);
    EXPECT_EQ(audio_buffer_samples(48000), 2048);
    EXPECT_EQ(audio_buffer_samples(11025), 512);
    av_channel_layout_uninit(&tgt.ch_layout);

    // SDL_AUDIO_CHANNELS: a valid count replaces the wanted one, an invalid
    // one (it would wrap in SDL's one-byte count) is ignored.
    struct { const char *env; int wanted; } envs[] = {{"1", 1}, {"256", 2}, {"-3", 2}, {"x", 2}};
    for (auto &e : envs) {
        setenv("SDL_AUDIO_CHANNELS", e.env, 1);
        opened.clear();
        accept_channels = e.wanted;
        // Each case starts from a fresh stereo layout, so a first attempt with another count can
        // only come from the environment.
        av_channel_layout_uninit(&layout);
        av_channel_layout_default(&layout, 2);
        EXPECT_GT(open_audio_device(is, &layout, 44100, &tgt), 0) << e.env;
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened[0].first, e.wanted) << e.env;
        av_channel_layout_uninit(&tgt.ch_layout);
    }
    unsetenv("SDL_AUDIO_CHANNELS");

    {
        LogCapture log;
        // A rate of 0 is refused with its own message, not with the one for exhausted
        // combinations.
        EXPECT_EQ(open_audio_device(is, &layout, 0, &tgt), -1);
        EXPECT_TRUE(log.contains("Invalid sample rate or channel count!", AV_LOG_ERROR));
    }
    av_channel_layout_uninit(&layout);
    audio_device_opener = saved;
}

TEST(Options, HandlersAndInputName)
{
    // The names and the numbers are both accepted. A refused argument leaves the mode at -1, even
    // after an earlier call had set 2.
    struct { const char *arg; int ret_ok; int mode; } modes[] = {
        {"video", 1, 0}, {"waves", 1, 1}, {"rdft", 1, 2}, {"2", 1, 2}, {"3", 0, -1}, {"x", 0, -1},
    };
    for (auto &m : modes) {
        int ret = option_show_mode(nullptr, "showmode", m.arg);
        EXPECT_EQ(ret >= 0, m.ret_ok != 0) << m.arg;
        EXPECT_EQ(settings.show_mode, m.mode) << m.arg;
    }
    settings.show_mode = -1;

    EXPECT_EQ(option_codec_by_media(nullptr, "codec:a", "pcm_s16le"), 0);
    EXPECT_STREQ(settings.audio_codec_name, "pcm_s16le");
    EXPECT_EQ(option_codec_by_media(nullptr, "codec:v", "ffv1"), 0);
    EXPECT_STREQ(settings.video_codec_name, "ffv1");
    // A codec needs a known media letter after the colon, since each kind has its own setting.
    EXPECT_EQ(option_codec_by_media(nullptr, "codec", "h264"), AVERROR(EINVAL));
    EXPECT_EQ(option_codec_by_media(nullptr, "codec:q", "h264"), AVERROR(EINVAL));

    // "-" is stored as the pipe protocol's name for standard input. The second name is refused
    // because an input is already set.
    EXPECT_EQ(take_input_filename(nullptr, "-"), 0);
    EXPECT_STREQ(settings.input_filename, "pipe:0");
    EXPECT_EQ(take_input_filename(nullptr, "b.wav"), AVERROR(EINVAL));

    EXPECT_EQ(option_add_video_filter(nullptr, "vf", "hflip"), 0);
    EXPECT_EQ(option_add_video_filter(nullptr, "vf", "vflip"), 0);
    EXPECT_EQ(settings.nb_vfilters, 2);
    EXPECT_STREQ(settings.vfilters_list[1], "vflip");
    // The settings are global, so the strings set above are released before other tests run.
    player_settings_free();

    // Milliseconds become seconds, and zero or a negative value gives 0.
    struct { int ms; double interval; } speeds[] = {{20, 0.02}, {100, 0.1}, {0, 0.0}, {-5, 0.0}};
    for (auto &sp : speeds) {
        settings.rdftspeed_ms = sp.ms;
        EXPECT_DOUBLE_EQ(rdft_interval(), sp.interval);
    }
    settings.rdftspeed_ms = 20;

    // Every row of the table passes the toolkit's rules; 32 common rows and
    // 49 of the player's own.
    option_table_check(player_option_table);
    int rows = 0;
    while (player_option_table[rows].name)
        rows++;
    // Adding or removing an option means changing this number too.
    EXPECT_EQ(rows, 81);
}

TEST(ReadThread, PlayRangeAndEnoughPackets)
{
    AVFormatContext *ic = avformat_alloc_context();
    AVStream *st = avformat_new_stream(ic, nullptr);
    // One tick is a millisecond and the stream starts at tick 500, while the start and duration
    // arguments are in microseconds.
    st->time_base = AVRational{1, 1000};
    st->start_time = 500;
    AVPacket *pkt = av_packet_alloc();
    pkt->stream_index = 0;
    struct { int64_t pts, dts, ss, t; int in; } cases[] = {
        {1500, 0, AV_NOPTS_VALUE, 1000000, 1},         // 1.0 s after the start
        {1501, 0, AV_NOPTS_VALUE, 1000000, 0},
        {AV_NOPTS_VALUE, 1400, AV_NOPTS_VALUE, 1000000, 1}, // dts when no pts
        {3500, 0, 2000000, 1000000, 1},                // -ss 2 -t 1
        {3600, 0, 2000000, 1000000, 0},
        {99999, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 1}, // no -t
    };
    for (auto &c : cases) {
        pkt->pts = c.pts;
        pkt->dts = c.dts;
        // Time counts from the stream's start: 1500 is 1.0 s in and still inside a 1 s range, 1501
        // is outside. With a start of 2 s, 3500 gives 3.0 - 2 = 1.0 and is inside; 3600 gives 1.1
        // and is outside.
        EXPECT_EQ(packet_in_play_range(ic, pkt, c.ss, c.t), c.in) << c.pts << " " << c.dts;
    }
    av_packet_free(&pkt);

    PacketBuffer q;
    ASSERT_EQ(packet_buffer_init(&q), 0);
    EXPECT_TRUE(stream_has_enough_packets(st, -1, &q)); // no stream
    EXPECT_TRUE(stream_has_enough_packets(st, 0, &q));  // aborted
    packet_buffer_start(&q);
    EXPECT_FALSE(stream_has_enough_packets(st, 0, &q));
    // 26 packets of 10 ms each are not enough; the 80 that follow bring the queue past one second.
    for (int i = 0; i < 26; i++) {
        AVPacket *p = make_packet(10, 10);
        packet_buffer_append(&q, p);
        av_packet_free(&p);
    }
    EXPECT_FALSE(stream_has_enough_packets(st, 0, &q)); // 0.26 s queued
    for (int i = 0; i < 80; i++) {
        AVPacket *p = make_packet(10, 10);
        packet_buffer_append(&q, p);
        av_packet_free(&p);
    }
    EXPECT_TRUE(stream_has_enough_packets(st, 0, &q)); // 1.06 s
    st->disposition = AV_DISPOSITION_ATTACHED_PIC;
    packet_buffer_flush(&q);
    // An attached picture never needs more packets, so even an empty queue is enough.
    EXPECT_TRUE(stream_has_enough_packets(st, 0, &q));
    packet_buffer_destroy(&q);
    avformat_free_context(ic);
}

TEST(Render, FitDisplayRect)
{
    // Screen size, picture size, pixel aspect and the expected rectangle. 1920x1080 in 640x480 is
    // limited by the width: 640 * 1080 / 1920 = 360 high, with (480 - 360) / 2 = 60 above. 720x576
    // with 16:15 pixels is 768 wide in square ones, which is 4:3 and fills the window.
    struct {
        int sw, sh, pw, ph;
        AVRational sar;
        SDL_Rect want;
    } cases[] = {
        {640, 480, 1920, 1080, {1, 1}, {0, 60, 640, 360}},
        {640, 480, 1920, 1080, {0, 1}, {0, 60, 640, 360}}, // 0:1 counts as square
        {64, 48, 160, 90, {1, 1}, {0, 6, 64, 36}},
        {100, 100, 50, 100, {1, 1}, {25, 0, 50, 100}},
        {640, 480, 720, 576, {16, 15}, {0, 0, 640, 480}},
        {640, 480, 0, 0, {1, 1}, {80, 0, 480, 480}}, // broken picture size: no crash
    };
    for (auto &c : cases) {
        SDL_Rect r;
        fit_display_rect(&r, 0, 0, c.sw, c.sh, c.pw, c.ph, c.sar);
        EXPECT_EQ(r.x, c.want.x) << c.pw << "x" << c.ph;
        EXPECT_EQ(r.y, c.want.y) << c.pw << "x" << c.ph;
        EXPECT_EQ(r.w, c.want.w) << c.pw << "x" << c.ph;
        EXPECT_EQ(r.h, c.want.h) << c.pw << "x" << c.ph;
    }

    // The default window size: picture height bounds it without -x/-y;
    // pictures without a size leave it alone.
    default_width = 640;
    default_height = 480;
    // A height of 0 must leave the 640x480 set above unchanged.
    update_default_window_size(320, 0, AVRational{1, 1});
    EXPECT_EQ(default_width, 640);
    update_default_window_size(320, 240, AVRational{1, 1});
    EXPECT_EQ(default_width, 320);
    EXPECT_EQ(default_height, 240);
    screen_width = 100;
    update_default_window_size(320, 240, AVRational{1, 1});
    EXPECT_EQ(default_width, 100);
    // 320x240 scaled to a width of 100 would be 75 high; the result is the even number below.
    EXPECT_EQ(default_height, 74);
    // Global, so it is cleared again for the tests that follow.
    screen_width = 0;
}

TEST(Render, RendererInterfaceHasNoRenderer)
{
    EXPECT_EQ(renderer_find(), nullptr);
    // Destroying null must be accepted, because null is what renderer_find returns here.
    renderer_destroy(nullptr);
}

TEST(StatusLine, Format)
{
    // The label is one of three clock pairs or three spaces, and the closing \r lets the next line
    // overwrite this one.
    std::regex re(R"(^ *-?\d+\.\d\d (A-V|M-V|M-A|   ): *-?\d+\.\d{3} fd= *\d+ aq= *\d+KB vq= *\d+KB sq= *\d+B \r$)");
    char buf[256];
    format_status_line(buf, sizeof(buf), 1.234, "M-A", -0.0004, 3, 12, 0, 0);
    // The sign survives rounding: -0.0004 prints as -0.000.
    EXPECT_STREQ(buf, "   1.23 M-A: -0.000 fd=   3 aq=   12KB vq=    0KB sq=    0B \r");
    EXPECT_TRUE(std::regex_match(std::string(buf), re));
    format_status_line(buf, sizeof(buf), 100.0, "   ", 0, 0, 0, 0, 0);
    EXPECT_TRUE(std::regex_match(std::string(buf), re));
}

TEST(FilterOptions, DictionaryText)
{
    AVDictionary *d = nullptr;
    // A null dictionary still gives an allocated string, which the caller frees like the others.
    char *t = dict_to_filter_options(d, 1);
    EXPECT_STREQ(t, "");
    av_free(t);
    av_dict_set(&d, "sws_flags", "bicubic", 0);
    av_dict_set(&d, "param0", std::string(700, 'x').c_str(), 0);
    // With 1 as the second argument, sws_flags is written under the name flags; with 0 it keeps
    // its own.
    t = dict_to_filter_options(d, 1);
    // No fixed limit: a long value is kept whole.
    EXPECT_EQ(std::string(t), "flags=bicubic:param0=" + std::string(700, 'x'));
    av_free(t);
    t = dict_to_filter_options(d, 0);
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(t).rfind("sws_flags=bicubic:", 0), 0u);
    av_free(t);
    av_dict_free(&d);
}
