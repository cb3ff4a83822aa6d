// Event loop, key and mouse bindings, status line and shutdown.
#include "glanto_events.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cmdutils.h"
#include "glanto_audio.h"
#include "glanto_opts.h"
#include "glanto_read.h"
#include "glanto_render.h"
#include "glanto_video.h"

extern "C" {
#include <libavutil/time.h>
}

// Runs the player's main thread once playback has been set up. event_loop alternates between
// waiting, during which display_tick draws pictures about every 10 ms, and handing one SDL event
// to dispatch_event. Keys and mouse actions change the shared VideoState directly or ask for a
// seek through request_seek. The loop has no exit of its own: quitting goes through
// shutdown_and_exit, which releases everything and ends the process.
constexpr double REFRESH_RATE = 0.01;
// In microseconds: the cursor disappears after one second without mouse activity.
constexpr int64_t CURSOR_HIDE_DELAY = 1000000;

std::atomic<VideoState *> active_state{nullptr};

static int cursor_hidden = 0;
static int64_t cursor_last_shown = 0;
// Time of a left click that may become the first half of a double click; 0 when there is none.
static int64_t last_mouse_left_click = 0;
static int64_t last_status_time = 0;

// Accepts a null state, for exits before any media is open. The media is closed while SDL and the
// window still exist, and SDL_Quit comes after all SDL objects are destroyed.
[[noreturn]] void shutdown_and_exit(VideoState *is, int status)
{
    // Cleared before the state is closed, so that nobody picks up a pointer to it from here
    // afterwards.
    active_state = nullptr;
    if (is)
        close_media(is);
    // Both kinds of renderer draw into the window, so they go before it.
    if (renderer)
        SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    if (vk_renderer)
        renderer_destroy(vk_renderer);
    vk_renderer = nullptr;
    if (window)
        SDL_DestroyWindow(window);
    window = nullptr;
    avoption_dicts_free();
    player_settings_free();
    avformat_network_deinit();
    if (settings.show_status)
        printf("\n");
    SDL_Quit();
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    fflush(stdout);
    exit(status);
}

// The closing carriage return without a line feed makes each status line overwrite the one before.
// Audio and video queues are given in KB, the subtitle queue in bytes.
void format_status_line(char *buf, size_t size, double master, const char *label, double diff,
                        int drops, int aqsize_kb, int vqsize_kb, int sqsize)
{
    snprintf(buf, size, "%7.2f %s:%7.3f fd=%4d aq=%5dKB vq=%5dKB sq=%5dB \r", master, label, diff,
             drops, aqsize_kb, vqsize_kb, sqsize);
}

void print_status_line(VideoState *is, double now)
{
    int64_t cur_time = av_gettime_relative();
    // Prints at most once in 30 ms, however often it is called; the first call always passes
    // because the stored time is still 0.
    if (last_status_time && cur_time - last_status_time < 30000)
        return;
    int64_t aqsize = 0, vqsize = 0, sqsize = 0;
    double av_diff = 0;
    const char *label = "   ";
    if (is->audio_st)
        aqsize = is->audioq.size;
    if (is->video_st)
        vqsize = is->videoq.size;
    if (is->subtitle_st)
        sqsize = is->subtitleq.size;
    // With both streams the two are compared with each other, and a positive value means that
    // audio is ahead. With a single stream, it is compared with the master clock.
    if (is->audio_st && is->video_st) {
        av_diff = clock_time(&is->audclk) - clock_time(&is->vidclk);
        label = "A-V";
    } else if (is->video_st) {
        av_diff = master_clock_time(is) - clock_time(&is->vidclk);
        label = "M-V";
    } else if (is->audio_st) {
        av_diff = master_clock_time(is) - clock_time(&is->audclk);
        label = "M-A";
    }
    char buf[256];
    format_status_line(buf, sizeof(buf), master_clock_time(is), label, av_diff,
                       is->frame_drops_early + is->frame_drops_late, (int)(aqsize / 1024),
                       (int)(vqsize / 1024), (int)sqsize);
    // With a log level below INFO av_log would swallow the line, so in this mode it is written to
    // stderr directly.
    if (settings.show_status == 1 && av_log_get_level() < AV_LOG_INFO)
        fprintf(stderr, "%s", buf);
    else
        av_log(nullptr, AV_LOG_INFO, "%s", buf);
    fflush(stderr);
    last_status_time = cur_time;
}

static void toggle_full_screen(VideoState *is)
{
    settings.is_full_screen = !settings.is_full_screen;
    SDL_SetWindowFullscreen(window, settings.is_full_screen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

// Steps through the three show modes in a circle and skips those whose stream is missing: the
// video mode needs a video stream, the others an audio stream. If no other mode fits, the search
// ends where it began and nothing changes.
static void toggle_audio_display(VideoState *is)
{
    int next = is->show_mode;
    do {
        next = (next + 1) % 3;
    } while (next != is->show_mode &&
             ((next == SHOW_MODE_VIDEO && !is->video_st) ||
              (next != SHOW_MODE_VIDEO && !is->audio_st)));
    if (is->show_mode != next) {
        is->force_refresh = 1;
        is->show_mode = next;
    }
}

// incr is in seconds and may be negative. In byte mode it is turned into a distance in bytes,
// otherwise into AV_TIME_BASE units.
void seek_by_increment(VideoState *is, double incr)
{
    double pos;
    if (is->seek_by_bytes) {
        pos = -1;
        // Looks for the position nearest to what is being shown: the last picture, then the last
        // audio frame, then the place the reader has reached. A negative value means unknown and
        // leads to the next choice.
        if (pos < 0 && is->video_stream >= 0)
            pos = (double)frame_ring_last_position(&is->pictq);
        if (pos < 0 && is->audio_stream >= 0)
            pos = (double)frame_ring_last_position(&is->sampq);
        if (pos < 0)
            pos = (double)avio_tell(is->ic->pb);
        // The bit rate divided by 8 gives bytes per second, so 10 s at 1600000 bit/s moves 2000000
        // bytes. Without a bit rate 180000 bytes per second are assumed.
        if (is->ic->bit_rate)
            incr *= is->ic->bit_rate / 8.0;
        else
            incr *= 180000.0;
        pos += incr;
        request_seek(is, (int64_t)pos, (int64_t)incr, 1);
    } else {
        pos = master_clock_time(is);
        // A clock without a valid time gives NAN; the last seek target then serves as the starting
        // point.
        if (std::isnan(pos))
            pos = (double)is->seek_pos / AV_TIME_BASE;
        pos += incr;
        // Timestamps need not begin at zero, so a jump backwards stops at the start time of the
        // media.
        if (is->ic->start_time != AV_NOPTS_VALUE && pos < is->ic->start_time / (double)AV_TIME_BASE)
            pos = is->ic->start_time / (double)AV_TIME_BASE;
        request_seek(is, (int64_t)(pos * AV_TIME_BASE), (int64_t)(incr * AV_TIME_BASE), 0);
    }
}

void player_key_bindings(VideoState *is, SDL_Keycode key)
{
    switch (key) {
    case SDLK_f:
        toggle_full_screen(is);
        is->force_refresh = 1;
        break;
    case SDLK_p:
    case SDLK_SPACE:
        flip_pause(is);
        // Cleared after the pause key, so that this key also ends frame stepping.
        is->step = 0;
        break;
    case SDLK_m:
        is->muted = !is->muted;
        break;
    case SDLK_KP_MULTIPLY:
    case SDLK_0:
        adjust_volume_db(is, 1);
        break;
    case SDLK_KP_DIVIDE:
    case SDLK_9:
        adjust_volume_db(is, -1);
        break;
    case SDLK_s:
        // A step needs playback to be running, so a paused player is resumed first.
        if (is->paused)
            flip_pause(is);
        is->step = 1;
        break;
    case SDLK_a:
        switch_stream(is, AVMEDIA_TYPE_AUDIO);
        break;
    case SDLK_v:
        switch_stream(is, AVMEDIA_TYPE_VIDEO);
        break;
    case SDLK_c:
        switch_stream(is, AVMEDIA_TYPE_VIDEO);
        switch_stream(is, AVMEDIA_TYPE_AUDIO);
        switch_stream(is, AVMEDIA_TYPE_SUBTITLE);
        break;
    case SDLK_t:
        switch_stream(is, AVMEDIA_TYPE_SUBTITLE);
        break;
    case SDLK_w:
        // Goes through the video filters first and changes the show mode only after the last one.
        // With two filters, the first press selects index 1, the second returns to 0 and moves to
        // the next mode.
        if (is->show_mode == SHOW_MODE_VIDEO && is->vfilter_idx < settings.nb_vfilters - 1) {
            is->vfilter_idx = is->vfilter_idx + 1;
        } else {
            is->vfilter_idx = 0;
            toggle_audio_display(is);
        }
        break;
    case SDLK_PAGEUP:
        // With one chapter or none there is nothing to jump between, so the key moves by ten
        // minutes instead.
        if (is->ic->nb_chapters <= 1) {
            seek_by_increment(is, 600.0);
            break;
        }
        seek_by_chapter(is, 1);
        break;
    case SDLK_PAGEDOWN:
        if (is->ic->nb_chapters <= 1) {
            seek_by_increment(is, -600.0);
            break;
        }
        seek_by_chapter(is, -1);
        break;
    case SDLK_LEFT:
        // An interval of 0 counts as not set and gives ten seconds.
        seek_by_increment(is, settings.seek_interval ? -settings.seek_interval : -10.0);
        break;
    case SDLK_RIGHT:
        seek_by_increment(is, settings.seek_interval ? settings.seek_interval : 10.0);
        break;
    case SDLK_UP:
        seek_by_increment(is, 60.0);
        break;
    case SDLK_DOWN:
        seek_by_increment(is, -60.0);
        break;
    default:
        break;
    }
}

// Treats x as a fraction of the window's width and seeks to the same fraction of the media: 320 in
// a window of 1280 is one quarter.
static void mouse_seek(VideoState *is, double x)
{
    // No window width yet: there is no fraction to seek to.
    int width = is->width;
    if (width <= 0 || !is->ic)
        return;
    // Without a known duration there is no time to take a fraction of, so the fraction applies to
    // the size in bytes.
    if (is->seek_by_bytes || is->ic->duration <= 0) {
        uint64_t size = avio_size(is->ic->pb);
        request_seek(is, (int64_t)(size * x / width), 0, 1);
    } else {
        int64_t ts;
        int ns, hh, mm, ss;
        int tns, thh, tmm, tss;
        // The duration is in microseconds. For 7265 s, a click in the middle gives 3632 s, shown
        // as 1:00:32 of 2:01:05. These values serve only the message; the seek target is computed
        // from the full duration.
        tns = (int)(is->ic->duration / 1000000LL);
        thh = tns / 3600;
        tmm = (tns % 3600) / 60;
        tss = (tns % 60);
        double frac = x / width;
        ns = (int)(frac * tns);
        hh = ns / 3600;
        mm = (ns % 3600) / 60;
        ss = (ns % 60);
        av_log(nullptr, AV_LOG_INFO,
               "Seek to %2.0f%% (%2d:%02d:%02d) of total duration (%2d:%02d:%02d)       \n",
               frac * 100, hh, mm, ss, thh, tmm, tss);
        ts = (int64_t)(frac * is->ic->duration);
        // The fraction counts from the beginning of the media, so the start time is added to get a
        // real timestamp.
        if (is->ic->start_time != AV_NOPTS_VALUE)
            ts += is->ic->start_time;
        request_seek(is, ts, 0, 0);
    }
}

// Handles one event. The branches that call shutdown_and_exit do not return, which is why they
// need no break.
void dispatch_event(VideoState *is, const SDL_Event *event)
{
    double x;
    switch (event->type) {
    case SDL_KEYDOWN:
        if (settings.exit_on_keydown || event->key.keysym.sym == SDLK_ESCAPE ||
            event->key.keysym.sym == SDLK_q) {
            shutdown_and_exit(is, 0);
        }
        // Keys wait for the first picture, which sets the window width.
        if (!is->width)
            break;
        player_key_bindings(is, event->key.keysym.sym);
        break;
    case SDL_MOUSEBUTTONDOWN:
        if (settings.exit_on_mousedown)
            shutdown_and_exit(is, 0);
        if (event->button.button == SDL_BUTTON_LEFT) {
            // A second left click within half a second switches full screen. The time is then
            // reset to 0, so a third quick click starts a new pair instead of switching back.
            if (av_gettime_relative() - last_mouse_left_click <= 500000) {
                toggle_full_screen(is);
                is->force_refresh = 1;
                last_mouse_left_click = 0;
            } else {
                last_mouse_left_click = av_gettime_relative();
            }
        }
        /* fall through */
    case SDL_MOUSEMOTION:
        // Presses and movements both arrive here; either one brings the cursor back and restarts
        // the hiding delay.
        if (cursor_hidden) {
            SDL_ShowCursor(1);
            cursor_hidden = 0;
        }
        cursor_last_shown = av_gettime_relative();
        // Only the right button seeks, by a press or by dragging while it is held. The two event
        // types keep the position in different members, so the type is checked before x is read.
        if (event->type == SDL_MOUSEBUTTONDOWN) {
            if (event->button.button != SDL_BUTTON_RIGHT)
                break;
            x = event->button.x;
        } else {
            if (!(event->motion.state & SDL_BUTTON_RMASK))
                break;
            x = event->motion.x;
        }
        mouse_seek(is, x);
        break;
    case SDL_WINDOWEVENT:
        switch (event->window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            screen_width = is->width = event->window.data1;
            screen_height = is->height = event->window.data2;
            // The texture belongs to the old window size, so it is dropped and the pointer cleared
            // to show that none exists.
            if (is->vis_texture) {
                SDL_DestroyTexture(is->vis_texture);
                is->vis_texture = nullptr;
            }
            if (vk_renderer)
                renderer_resize(vk_renderer, screen_width, screen_height);
            /* fall through */
        case SDL_WINDOWEVENT_EXPOSED:
            is->force_refresh = 1;
            break;
        default:
            break;
        }
        break;
    case SDL_QUIT:
        shutdown_and_exit(is, 0);
    default:
        // The sender of this event chooses the exit status through user.code.
        if (event->type == FF_QUIT_EVENT)
            shutdown_and_exit(is, event->user.code);
        break;
    }
}

// Returns when an event has been taken from the queue into *event. Until then it keeps the
// pictures going, so playback depends on this method being called again soon after each event.
static void refresh_loop_wait_event(VideoState *is, SDL_Event *event)
{
    double remaining_time = 0.0;
    SDL_PumpEvents();
    while (!SDL_PeepEvents(event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) {
        if (!cursor_hidden && av_gettime_relative() - cursor_last_shown > CURSOR_HIDE_DELAY) {
            SDL_ShowCursor(0);
            cursor_hidden = 1;
        }
        // The first pass does not sleep. Later ones sleep for the time left by the previous pass,
        // which starts at 10 ms and is passed to display_tick by address, so that it can be
        // adjusted to the next picture.
        if (remaining_time > 0.0)
            av_usleep((unsigned)(remaining_time * 1000000.0));
        remaining_time = REFRESH_RATE;
        // While paused, drawing happens only on request through force_refresh, for example after
        // the window is uncovered.
        if (is->show_mode != SHOW_MODE_NONE && (!is->paused || is->force_refresh))
            display_tick(is, &remaining_time, player_now());
        SDL_PumpEvents();
    }
}

[[noreturn]] void event_loop(VideoState *is)
{
    SDL_Event event;
    for (;;) {
        refresh_loop_wait_event(is, &event);
        dispatch_event(is, &event);
    }
}
