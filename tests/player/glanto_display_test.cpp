// Unit tests of the display side: frame timing, rotation filters, the sink's
// formats, visualisation arithmetic, key bindings on a state, stream
// cycling, chapter seeks, and drawing into a software renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "glanto_audio.h"
#include "glanto_events.h"
#include "glanto_opts.h"
#include "glanto_read.h"
#include "glanto_render.h"
#include "glanto_state.h"
#include "glanto_video.h"
#include "log_capture.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

namespace {

// Checks the player's display side without a window or a media file: tests build a bare player
// state, set by hand the few fields one function reads, call it and compare the result with a
// worked value. Where a stream only has to exist, its pointer is aimed at one of the zeroed fakes
// here, which belong to this struct and not to a demuxer. The destructor therefore clears those
// pointers before close_media sees the state. Settings, the renderer and libav's allocation cap
// are global to the process, so tests that change them set them back before they end.
struct State {
    VideoState *is = video_state_create("test-input", nullptr);
    AVStream fake_audio{}, fake_video{};
    ~State()
    {
        is->audio_st = nullptr;
        is->video_st = nullptr;
        is->subtitle_st = nullptr;
        close_media(is);
    }
};

DecodedFrame picture(double pts, double duration, int serial)
{
    DecodedFrame f;
    f.pts = pts;
    f.duration = duration;
    f.serial = serial;
    return f;
}

// A software renderer on a memory surface stands in for the window.
struct SoftwareScreen {
    SDL_Surface *surface;
    SoftwareScreen(int w, int h)
    {
        surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
        renderer = SDL_CreateSoftwareRenderer(surface);
        SDL_GetRendererInfo(renderer, &renderer_info);
    }
    ~SoftwareScreen()
    {
        SDL_DestroyRenderer(renderer);
        renderer = nullptr;
        SDL_FreeSurface(surface);
    }
    // The pitch is in bytes, so it is divided by 4 to step in 32-bit pixels. Masking off the top
    // byte drops alpha and leaves 0xRRGGBB.
    uint32_t px(int x, int y) const
    {
        return ((uint32_t *)surface->pixels)[y * surface->pitch / 4 + x] & 0xffffff;
    }
};

} // namespace

TEST(DisplayTiming, PictureGap)
{
    State s;
    s.is->max_frame_duration = 10.0;
    // The gap is the difference of the two timestamps only if that is a usable number: positive
    // and within the maximum. Otherwise the first picture's own duration counts; the NAN row tells
    // the two apart, expecting 0.03 and not the second picture's 0.04. In the fourth row the
    // difference is 11 s against a maximum of 10.
    struct { DecodedFrame a, b; double gap; } cases[] = {
        {picture(1.00, 0.04, 1), picture(1.04, 0.04, 1), 0.04},
        {picture(1.00, 0.04, 1), picture(0.95, 0.04, 1), 0.04}, // backwards: own duration
        {picture(1.00, 0.03, 1), picture(NAN, 0.04, 1), 0.03},
        {picture(1.00, 0.03, 1), picture(12.0, 0.04, 1), 0.03}, // beyond the maximum
        {picture(1.00, 0.04, 1), picture(1.04, 0.04, 2), 0.0},  // serial change
    };
    for (auto &c : cases)
        EXPECT_NEAR(picture_gap(s.is, &c.a, &c.b), c.gap, 1e-9) << c.b.pts;
}

TEST(DisplayTiming, TargetDelayFollowsTheMaster)
{
    State s;
    VideoState *is = s.is;
    is->audio_st = &s.fake_audio;
    is->video_st = &s.fake_video;
    is->max_frame_duration = 10.0;
    // The audio clock stays at 10.0 for all rows while the video clock moves, so each row's
    // difference is its video value minus 10.
    clock_set(&is->audclk, 10.0, is->audioq.serial);
    // In the third row the delay becomes 0.2 + 0.5 = 0.7, while the same lead on a 0.04 s frame
    // merely doubles it. In the last row the clocks are 20 s apart, over the 10 s maximum, and the
    // delay is not corrected.
    struct { double video, delay, want; } cases[] = {
        {9.5, 0.04, 0.0},    // 0.5 s behind: shown at once
        {10.5, 0.04, 0.08},  // ahead: doubled
        {10.5, 0.2, 0.7},    // ahead with a long frame: grows by the difference
        {10.01, 0.04, 0.04}, // within the threshold
        {30.0, 0.04, 0.04},  // beyond the maximum frame duration: left alone
    };
    for (auto &c : cases) {
        clock_set(&is->vidclk, c.video, is->videoq.serial);
        EXPECT_NEAR(target_delay(is, c.delay), c.want, 0.005) << c.video << " " << c.delay;
    }
    // With video as master there is nothing to follow: the half second of lag that gave 0 above
    // now leaves the delay exactly as passed in.
    is->av_sync_type = AV_SYNC_VIDEO_MASTER;
    clock_set(&is->vidclk, 9.5, is->videoq.serial);
    EXPECT_DOUBLE_EQ(target_delay(is, 0.04), 0.04);
}

TEST(DisplayTiming, MasterClockKinds)
{
    State s;
    VideoState *is = s.is;
    // A requested master whose stream is absent falls back one step: video to audio, audio to the
    // external clock. Only whether the stream pointers are null matters, so empty fakes are
    // enough.
    struct { int requested; bool audio, video; int kind; } cases[] = {
        {AV_SYNC_AUDIO_MASTER, true, true, AV_SYNC_AUDIO_MASTER},
        {AV_SYNC_AUDIO_MASTER, false, true, AV_SYNC_EXTERNAL_CLOCK},
        {AV_SYNC_VIDEO_MASTER, true, true, AV_SYNC_VIDEO_MASTER},
        {AV_SYNC_VIDEO_MASTER, true, false, AV_SYNC_AUDIO_MASTER},
        {AV_SYNC_EXTERNAL_CLOCK, true, true, AV_SYNC_EXTERNAL_CLOCK},
    };
    for (auto &c : cases) {
        is->av_sync_type = c.requested;
        is->audio_st = c.audio ? &s.fake_audio : nullptr;
        is->video_st = c.video ? &s.fake_video : nullptr;
        EXPECT_EQ(master_sync_kind(is), c.kind);
    }
}

TEST(DisplayTiming, ExternalClockSpeedForRealtimeInputs)
{
    State s;
    VideoState *is = s.is;
    is->video_stream = 0;
    packet_buffer_start(&is->videoq);
    // Two or fewer queued packets: slower by 0.001 per tick, down to 0.900.
    for (int i = 0; i < 50; i++)
        update_external_clock_speed(is);
    // 50 ticks of 0.001 take the speed from 1.0 to 0.950; the next 100 would reach 0.850 but stop
    // at the floor of 0.900.
    EXPECT_NEAR(is->extclk.speed, 0.950, 1e-9);
    for (int i = 0; i < 100; i++)
        update_external_clock_speed(is);
    EXPECT_NEAR(is->extclk.speed, 0.900, 1e-9);
    // More than 10: faster, up to 1.010.
    for (int i = 0; i < 11; i++) {
        AVPacket *p = av_packet_alloc();
        av_new_packet(p, 1);
        packet_buffer_append(&is->videoq, p);
        av_packet_free(&p);
    }
    // From 0.900 to 1.010 takes 110 ticks. The other 90 show that the speed stays at the ceiling.
    for (int i = 0; i < 200; i++)
        update_external_clock_speed(is);
    EXPECT_NEAR(is->extclk.speed, 1.010, 1e-9);
    // In between: back towards 1.0.
    packet_buffer_flush(&is->videoq);
    // Five packets lie between the two limits. The way back from 1.010 takes 10 ticks, and the
    // remaining 20 check that the speed settles at 1.0 without swinging past it.
    for (int i = 0; i < 5; i++) {
        AVPacket *p = av_packet_alloc();
        av_new_packet(p, 1);
        packet_buffer_append(&is->videoq, p);
        av_packet_free(&p);
    }
    for (int i = 0; i < 30; i++)
        update_external_clock_speed(is);
    EXPECT_NEAR(is->extclk.speed, 1.0, 1e-6);
    // No stream 0 was ever opened, so the index goes back to "none" before the destructor hands
    // the state to close_media.
    is->video_stream = -1;
}

TEST(VideoGraph, RotationFilters)
{
    // A null f1 expects an empty plan, and a null a1 leaves the argument unchecked. Quarter turns
    // fold a mirror into the transpose argument, a half turn needs two filters, and any other
    // angle goes to the general rotate filter as an expression in radians.
    struct { double angle; bool hflip; const char *f1, *a1, *f2; } cases[] = {
        {0, false, nullptr, nullptr, nullptr},
        {90, false, "transpose", "clock", nullptr},   // shown turned 90 clockwise
        {90, true, "transpose", "cclock_flip", nullptr},
        {180, false, "hflip", nullptr, "vflip"},
        {-90, false, "transpose", "cclock", nullptr}, // 270 clockwise
        {-90, true, "transpose", "clock_flip", nullptr},
        {45, false, "rotate", "45.000000*PI/180", nullptr},
    };
    for (auto &c : cases) {
        int32_t m[9];
        av_display_rotation_set(m, c.angle);
        if (c.hflip)
            av_display_matrix_flip(m, 1, 0);
        RotationPlan plan;
        rotation_plan(m, &plan);
        if (!c.f1) {
            EXPECT_EQ(plan.count, 0);
            continue;
        }
        // Stops the test here if the plan is empty, since the next checks read the first filter.
        ASSERT_GE(plan.count, 1) << c.angle;
        EXPECT_STREQ(plan.filters[0].name, c.f1) << c.angle;
        if (c.a1)
            EXPECT_STREQ(plan.filters[0].arg, c.a1) << c.angle;
        if (c.f2) {
            ASSERT_EQ(plan.count, 2);
            EXPECT_STREQ(plan.filters[1].name, c.f2);
        }
    }
    // A vertical mirror without a turn; no matrix at all.
    int32_t m[9];
    av_display_rotation_set(m, 0);
    av_display_matrix_flip(m, 0, 1);
    RotationPlan plan;
    rotation_plan(m, &plan);
    ASSERT_EQ(plan.count, 1);
    EXPECT_STREQ(plan.filters[0].name, "vflip");
    // The plan still holds the one filter from the mirror, so a count of 0 shows that a null
    // matrix resets it.
    rotation_plan(nullptr, &plan);
    EXPECT_EQ(plan.count, 0);
}

TEST(VideoGraph, SinkFormatsFollowTheRenderer)
{
    // The software renderer's texture formats, in its order.
    const uint32_t fmts[] = {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_ABGR8888,
                             SDL_PIXELFORMAT_RGBA8888, SDL_PIXELFORMAT_BGRA8888,
                             SDL_PIXELFORMAT_RGB888,   SDL_PIXELFORMAT_BGR888,
                             SDL_PIXELFORMAT_RGB565,   SDL_PIXELFORMAT_RGB555,
                             SDL_PIXELFORMAT_NV12,     SDL_PIXELFORMAT_IYUV};
    AVPixelFormat out[16];
    int n = sink_pixel_formats(fmts, 10, out, 16);
    // SDL names these 32-bit formats by their order within an integer, libav by the order of bytes
    // in memory. On a little-endian machine ARGB8888 is therefore stored as B, G, R, A and pairs
    // with BGRA. The output keeps the renderer's order.
    const AVPixelFormat want[] = {AV_PIX_FMT_BGRA,     AV_PIX_FMT_RGBA,     AV_PIX_FMT_ABGR,
                                  AV_PIX_FMT_ARGB,     AV_PIX_FMT_BGR0,     AV_PIX_FMT_RGB0,
                                  AV_PIX_FMT_RGB565LE, AV_PIX_FMT_RGB555LE, AV_PIX_FMT_YUV420P};
    ASSERT_EQ(n, 9); // NV12 has no pair
    for (int i = 0; i < n; i++)
        EXPECT_EQ(out[i], want[i]) << i;
    // The list ends with a terminator that is not part of the returned count, so the output array
    // needs room for one more entry than there are matches.
    EXPECT_EQ(out[n], AV_PIX_FMT_NONE);
    // Pins the size of the table, so adding or removing a pair means changing this number too.
    EXPECT_EQ(texture_format_map_size, 19);
}

TEST(Visualisation, TransformSizeAndTrigger)
{
    // The result is the smallest number of bits whose power of two is at least twice the height:
    // 100 needs 200 and gets 256, or 8 bits; 128 needs exactly 256; 129 needs 258 and moves up to
    // 9 bits.
    struct { int height, bits; } sizes[] = {{1, 1}, {2, 2}, {100, 8}, {128, 8}, {129, 9}};
    for (auto &c : sizes)
        EXPECT_EQ(rdft_size_bits(c.height), c.bits) << c.height;

    // Two zero crossings before the start: the steeper fall wins.
    std::vector<int16_t> samples(SAMPLE_ARRAY_SIZE, 100);
    int start = 5000;
    // Shapes one falling crossing: the sign changes between the fifth and sixth sample, and the
    // steepness is the first sample minus the tenth, here the fall minus 0. The rest of the array
    // is a constant 100, so it adds no falling crossing of its own.
    auto crossing = [&](int at, int fall) {
        samples[at] = (int16_t)fall;
        samples[at + 4] = 10;
        samples[at + 5] = -10;
        samples[at + 9] = 0;
    };
    crossing(start - 300, 200);
    crossing(start - 600, 900);
    // The crossing 600 samples back falls by 900 and beats the nearer one, which falls by 200:
    // steepness decides, not distance.
    EXPECT_EQ(waves_trigger_start(samples.data(), start, 1), start - 600);
    std::vector<int16_t> flat(SAMPLE_ARRAY_SIZE, 100);
    // Without a sign change there is nothing to align to, and the start comes back unchanged.
    EXPECT_EQ(waves_trigger_start(flat.data(), start, 1), start);
}

TEST(Visualisation, RedrawIntervalWithAnInjectedClock)
{
    State s;
    VideoState *is = s.is;
    SoftwareScreen screen(100, 100);
    is->width = 100;
    is->height = 100;
    is->audio_st = &s.fake_audio;
    is->show_mode = SHOW_MODE_WAVES;
    // No audio device is opened, so the channel count and sample rate that the view works with are
    // filled in by hand.
    av_channel_layout_default(&is->audio_tgt.ch_layout, 1);
    is->audio_tgt.freq = 8000;
    int saved_stats = settings.show_status;
    settings.show_status = 0;
    settings.rdftspeed_ms = 100;
    double remaining = 0.01;
    display_tick(is, &remaining, 100.0);
    EXPECT_DOUBLE_EQ(is->last_vis_time, 100.0);
    // The next draw is due at 100.1, still 0.05 s away. That is longer than the 0.01 s already
    // planned, so the wait is not raised.
    remaining = 0.01;
    display_tick(is, &remaining, 100.05);
    EXPECT_DOUBLE_EQ(is->last_vis_time, 100.0); // not yet due
    EXPECT_LE(remaining, 0.01);
    remaining = 0.2;
    display_tick(is, &remaining, 100.06);
    EXPECT_NEAR(remaining, 0.04, 1e-9); // lowered to the next draw
    // Just past the due time of 100.1, so that rounding of the sum cannot decide the outcome.
    display_tick(is, &remaining, 100.101);
    EXPECT_DOUBLE_EQ(is->last_vis_time, 100.101);
    // No interval: drawn at every refresh, and the refresh period still
    // holds (a remaining time of 0 would spin the event loop).
    double now = 101.0;
    for (int ms : {0, -5}) {
        settings.rdftspeed_ms = ms;
        // Two ticks only 0.01 s apart must both draw, which would fail if some minimum interval
        // were left in force.
        for (int tick = 0; tick < 2; tick++, now += 0.01) {
            remaining = 0.01;
            display_tick(is, &remaining, now);
            EXPECT_DOUBLE_EQ(is->last_vis_time, now) << ms;
            EXPECT_DOUBLE_EQ(remaining, 0.01) << ms;
        }
    }
    settings.rdftspeed_ms = 20;
    settings.show_status = saved_stats;
}

TEST(Visualisation, SpectrumFallsBackToWavesWhenBuffersCannotBeMade)
{
    State s;
    VideoState *is = s.is;
    SoftwareScreen screen(64, 100);
    is->width = 64;
    is->height = 100;
    is->audio_st = &s.fake_audio;
    is->show_mode = SHOW_MODE_RDFT;
    av_channel_layout_default(&is->audio_tgt.ch_layout, 1);
    is->audio_tgt.freq = 8000;
    LogCapture log;
    // The cap applies to the whole process. It is set after the state and the screen exist, so
    // that their own allocations succeed, and lifted right after the one drawing call. The 256
    // points follow from the height: 100 lines need 8 bits.
    av_max_alloc(1024); // the 2 KiB input buffer of a 256-point transform fails
    render_display(is);
    av_max_alloc(INT_MAX);
    EXPECT_TRUE(log.contains("Failed to allocate buffers for RDFT, switching to waves display",
                             AV_LOG_ERROR));
    EXPECT_EQ(is->show_mode, SHOW_MODE_WAVES);
}

TEST(Render, ZeroAreaSubtitleRectangleDoesNotBlankThePicture)
{
    State s;
    VideoState *is = s.is;
    SoftwareScreen screen(32, 32);
    is->width = 32;
    is->height = 32;
    is->video_st = &s.fake_video;
    is->subtitle_st = &s.fake_video;
    packet_buffer_start(&is->videoq);
    packet_buffer_start(&is->subtitleq);

    DecodedFrame *vp = frame_ring_wait_writable(&is->pictq);
    AVFrame *f = vp->frame;
    f->format = AV_PIX_FMT_BGRA;
    f->width = f->height = 32;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    // Rows are addressed through linesize because libav may pad them beyond 32 * 4 bytes. The four
    // bytes are in B, G, R, A order.
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            memcpy(f->data[0] + y * f->linesize[0] + 4 * x, "\x00\xff\x00\xff", 4); // green
    vp->width = vp->height = 32;
    vp->format = AV_PIX_FMT_BGRA;
    vp->sar = AVRational{1, 1};
    vp->pts = 1.0;
    vp->uploaded = 0;
    frame_ring_push(&is->pictq);
    frame_ring_advance(&is->pictq);

    // The subtitle starts at 0.5 s, before the picture's 1.0 s, so it is already due when that
    // picture is drawn. Its size of 32 by 32 is the area that the rectangles' positions refer to.
    DecodedFrame *sp = frame_ring_wait_writable(&is->subpq);
    sp->pts = 0.5;
    sp->width = sp->height = 32;
    sp->sub.num_rects = 2;
    // Allocated with libav's allocators because avsubtitle_free releases the rectangles, their
    // data and the array with av_freep.
    sp->sub.rects = (AVSubtitleRect **)av_calloc(2, sizeof(AVSubtitleRect *));
    for (int i = 0; i < 2; i++) {
        AVSubtitleRect *r = sp->sub.rects[i] = (AVSubtitleRect *)av_mallocz(sizeof(AVSubtitleRect));
        r->type = SUBTITLE_BITMAP;
        r->nb_colors = 4;
        // One palette index per pixel, 8 * 8 = 64 bytes, then four colours of 4 bytes each.
        // Everything is zero, so the colours are fully transparent.
        r->data[0] = (uint8_t *)av_mallocz(64);
        r->data[1] = (uint8_t *)av_mallocz(16);
        r->linesize[0] = 8;
        r->w = 8;
        r->h = 8;
    }
    sp->sub.rects[0]->x = 40; // entirely outside: clipped to nothing
    sp->sub.rects[1]->x = 2;
    frame_ring_push(&is->subpq);

    // The picture was advanced over after its push and the subtitle was only pushed; this call has
    // to find both.
    render_display(is);
    EXPECT_EQ(vp->uploaded, 1);
    EXPECT_EQ(sp->uploaded, 1);
    // The second rectangle covers x 2 to 9 and y 0 to 7, so this point lies outside it and must
    // show the picture's green.
    EXPECT_EQ(screen.px(16, 16), 0x00ff00u);
}

TEST(Keys, IgnoredBeforeTheFirstPictureAndShowModeCycle)
{
    State s;
    VideoState *is = s.is;
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.keysym.sym = SDLK_p;
    dispatch_event(is, &ev); // window width still 0
    EXPECT_EQ(is->paused, 0);
    // A non-zero width is what makes dispatch_event pass the same key event on; nothing else
    // changes between the two calls.
    is->width = 64;
    dispatch_event(is, &ev);
    EXPECT_EQ(is->paused, 1);

    // w with two -vf entries: the second entry, then back to the first and
    // on to the waves view.
    is->video_st = &s.fake_video;
    is->audio_st = &s.fake_audio;
    is->show_mode = SHOW_MODE_VIDEO;
    option_add_video_filter(nullptr, "vf", "hflip");
    option_add_video_filter(nullptr, "vf", "vflip");
    player_key_bindings(is, SDLK_w);
    EXPECT_EQ(is->vfilter_idx, 1);
    EXPECT_EQ(is->show_mode, SHOW_MODE_VIDEO);
    player_key_bindings(is, SDLK_w);
    EXPECT_EQ(is->vfilter_idx, 0);
    EXPECT_EQ(is->show_mode, SHOW_MODE_WAVES);
    player_key_bindings(is, SDLK_w);
    EXPECT_EQ(is->show_mode, SHOW_MODE_RDFT);
    player_key_bindings(is, SDLK_w);
    EXPECT_EQ(is->show_mode, SHOW_MODE_VIDEO);
    is->video_st = nullptr; // without video the views alternate
    is->show_mode = SHOW_MODE_RDFT;
    player_key_bindings(is, SDLK_w);
    EXPECT_EQ(is->show_mode, SHOW_MODE_WAVES);
    // The filter entries were added to the global settings and are released here, so that later
    // tests don't start with two of them.
    player_settings_free();

    // Volume keys, mute.
    is->audio_volume = 100;
    // One step down takes 100 to 92, and the keypad star steps up again to 100, so rounding loses
    // nothing on the way back.
    player_key_bindings(is, SDLK_9);
    EXPECT_EQ(is->audio_volume, 92);
    player_key_bindings(is, SDLK_KP_MULTIPLY);
    EXPECT_EQ(is->audio_volume, 100);
    player_key_bindings(is, SDLK_m);
    EXPECT_EQ(is->muted, 1);
}

TEST(Keys, QuitFromTheEventDispatch)
{
    // The block runs in a child process, because handling the key ends the process; the test
    // passes only if that exit has status 0. The width is left at 0 on purpose, unlike in the
    // pause test.
    EXPECT_EXIT(
        {
            State s;
            SDL_Event ev{};
            ev.type = SDL_KEYDOWN;
            ev.key.keysym.sym = SDLK_q;
            dispatch_event(s.is, &ev); // works before the first picture too
            s.is = nullptr;
        },
        testing::ExitedWithCode(0), "");
}

namespace {

// Builds a demuxer context with six streams and hands it to the state; there is no destructor, as
// the context is the state's from then on. Indexes follow the order of creation, and the expected
// messages depend on them: #0 video, #1 to #3 audio, #4 and #5 subtitles. Audio #2 has neither
// sample rate nor channels, which makes it a stream to be skipped.
struct FakeInput {
    AVFormatContext *ic = avformat_alloc_context();
    explicit FakeInput(VideoState *is)
    {
        struct { AVMediaType type; int rate, channels; } streams[] = {
            {AVMEDIA_TYPE_VIDEO, 0, 0},     {AVMEDIA_TYPE_AUDIO, 48000, 2},
            {AVMEDIA_TYPE_AUDIO, 0, 0},     {AVMEDIA_TYPE_AUDIO, 44100, 1},
            {AVMEDIA_TYPE_SUBTITLE, 0, 0},  {AVMEDIA_TYPE_SUBTITLE, 0, 0},
        };
        for (auto &d : streams) {
            AVStream *st = avformat_new_stream(ic, nullptr);
            st->codecpar->codec_type = d.type;
            st->codecpar->sample_rate = d.rate;
            st->codecpar->ch_layout.nb_channels = d.channels;
            st->time_base = AVRational{1, 1000};
        }
        is->ic = ic;
    }
};

} // namespace

TEST(StreamCycling, NextStreamOfAKind)
{
    State s;
    VideoState *is = s.is;
    FakeInput in(is);
    // The search starts after the last used stream, since no stream is open and the current index
    // stays at -1, as the messages show. Audio wraps straight from the last usable stream to the
    // first, while subtitles pass through "off" (-1) between the last and the first.
    struct { int type; int last; const char *message; } cases[] = {
        {AVMEDIA_TYPE_AUDIO, 1, "Switch audio stream from #-1 to #3"}, // #2 is unusable
        {AVMEDIA_TYPE_AUDIO, 3, "Switch audio stream from #-1 to #1"}, // wraps
        {AVMEDIA_TYPE_SUBTITLE, 4, "Switch subtitle stream from #-1 to #5"},
        {AVMEDIA_TYPE_SUBTITLE, 5, "Switch subtitle stream from #-1 to #-1"}, // off
        {AVMEDIA_TYPE_SUBTITLE, -1, "Switch subtitle stream from #-1 to #4"}, // first again
    };
    for (auto &c : cases) {
        // A new capture for each row, so that a message logged by an earlier switch cannot satisfy
        // this check.
        LogCapture log;
        if (c.type == AVMEDIA_TYPE_AUDIO)
            is->last_audio_stream = c.last;
        else
            is->last_subtitle_stream = c.last;
        switch_stream(is, c.type);
        EXPECT_TRUE(log.contains(c.message, AV_LOG_INFO)) << c.message << "\n" << log.dump();
    }

    // With the video stream in a program, audio candidates are that
    // program's streams.
    AVProgram *p = av_new_program(is->ic, 1);
    av_program_add_stream_index(is->ic, 1, 0);
    av_program_add_stream_index(is->ic, 1, 3);
    // Of the program's streams #0, #3 and #5 only #3 is audio. The last used stream, #1, lies
    // outside the program.
    av_program_add_stream_index(is->ic, 1, 5);
    is->video_stream = 0;
    is->last_audio_stream = 1;
    {
        LogCapture log;
        switch_stream(is, AVMEDIA_TYPE_AUDIO);
        EXPECT_TRUE(log.contains("Switch audio stream from #-1 to #3", AV_LOG_INFO)) << log.dump();
    }
    (void)p;
    // Set back before the state is closed, because the player never opened stream 0.
    is->video_stream = -1;
}

TEST(Seeking, ChaptersAndPendingRequests)
{
    State s;
    VideoState *is = s.is;
    FakeInput in(is);
    AVFormatContext *ic = is->ic;
    ic->chapters = (AVChapter **)av_calloc(3, sizeof(*ic->chapters));
    // Chapters of 10 s each, in milliseconds: they start at 0, 10 and 20 s. They are allocated
    // with libav's allocators because the format context frees its chapters itself.
    for (int i = 0; i < 3; i++) {
        AVChapter *ch = (AVChapter *)av_mallocz(sizeof(AVChapter));
        ch->id = i;
        ch->time_base = AVRational{1, 1000};
        ch->start = 10000 * i;
        ch->end = 10000 * (i + 1);
        ic->chapters[ic->nb_chapters++] = ch;
    }
    // Gives the state an audio stream, so that the audio clock set in each row is the master clock
    // that tells the current position.
    is->audio_st = &s.fake_audio;
    // Positions are in microseconds: 12 s lies in chapter 1, one step on is chapter 2 at 20 s, or
    // 20000000. Stepping back from chapter 0 stays at chapter 0, and stepping past the last
    // chapter makes no request.
    struct { double now; int step; int64_t pos; const char *message; } cases[] = {
        {12.0, 1, 20000000, "Seeking to chapter 2."},
        {12.0, -1, 0, "Seeking to chapter 0."},
        {5.0, -1, 0, "Seeking to chapter 0."},
        {25.0, 1, -1, nullptr}, // no chapter after the last
    };
    for (auto &c : cases) {
        LogCapture log;
        // Without clearing the flag, the previous row's request would still be pending and this
        // one would be dropped. The -1 shows whether a position was written at all.
        is->seek_req = 0;
        is->seek_pos = -1;
        clock_set(&is->audclk, c.now, is->audioq.serial);
        seek_by_chapter(is, c.step);
        EXPECT_EQ(is->seek_pos, c.pos) << c.now << " " << c.step;
        if (c.message)
            EXPECT_TRUE(log.contains(c.message, AV_LOG_VERBOSE)) << c.message;
    }

    // A request made while one is pending is dropped.
    is->seek_req = 0;
    // The arguments are position, relative distance and whether to seek by bytes. All three values
    // of the second call must be ignored, so the byte flag is checked as well as the numbers.
    request_seek(is, 1000, 10, 0);
    request_seek(is, 2000, 20, 1);
    EXPECT_EQ(is->seek_pos, 1000);
    EXPECT_EQ(is->seek_rel, 10);
    EXPECT_EQ(is->seek_flags & AVSEEK_FLAG_BYTE, 0);
    // Clearing the flag stands for the request having been served, after which a new one is
    // accepted, this time by bytes.
    is->seek_req = 0;
    request_seek(is, 3000, 0, 1);
    EXPECT_EQ(is->seek_flags & AVSEEK_FLAG_BYTE, AVSEEK_FLAG_BYTE);
    is->seek_req = 0;
}
