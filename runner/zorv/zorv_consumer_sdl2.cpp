// "sdl2": a preview window with sound, played in real time. SDL video and
// the window are set up when the consumer starts, on the thread that starts
// it (the one that also takes the window's events); the pull thread converts
// each frame to the window's surface and presents it, holding the
// consumer's lock. When no sound device can be opened the pictures play
// alone, after one warning.
#include <SDL.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libswscale/swscale.h>
}

#include "zorv_consumer.h"
#include "zorv_log.h"
#include "zorv_producer.h"
#include "zorv_services.h"

namespace {

struct Sdl2State {
    std::mutex lock;
    SDL_Window *window = nullptr;
    SDL_AudioDeviceID audio = 0;
    bool audio_ready = false;
    SwsContext *sws = nullptr;
    int shown_width = 0, shown_height = 0;
    // Frames shown, and how many came more than a frame late by the clock
    // started at the first one.
    int shown = 0;
    int late = 0;
    std::chrono::steady_clock::time_point first;
};

// Keeps SDL from turning SIGINT and SIGTERM into quit events: the runner
// handles those signals itself.
void quiet_signals(void)
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

// The window surface is the display's own image buffer rather than a texture
// of an accelerated renderer: remaking it after a resize then needs no round
// trip through the display's event stream, which the runner's thread reads.
void plain_surfaces(void)
{
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
}

AVPixelFormat surface_format(Uint32 format)
{
    switch (format) {
    case SDL_PIXELFORMAT_XRGB8888: return AV_PIX_FMT_BGR0;
    case SDL_PIXELFORMAT_ARGB8888: return AV_PIX_FMT_BGRA;
    case SDL_PIXELFORMAT_XBGR8888: return AV_PIX_FMT_RGB0;
    case SDL_PIXELFORMAT_ABGR8888: return AV_PIX_FMT_RGBA;
    case SDL_PIXELFORMAT_RGB24: return AV_PIX_FMT_RGB24;
    case SDL_PIXELFORMAT_BGR24: return AV_PIX_FMT_BGR24;
    case SDL_PIXELFORMAT_RGB565: return AV_PIX_FMT_RGB565;
    default: return AV_PIX_FMT_NONE;
    }
}

void open_audio(zorv_consumer self, Sdl2State *s)
{
    if (zorv_properties_get_int(self->properties, "audio_off"))
        return;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        zorv_log(ZORV_LOG_WARNING, "sdl2: no sound (%s); playing pictures only\n", SDL_GetError());
        return;
    }
    s->audio_ready = true;
    SDL_AudioSpec want = {}, have = {};
    want.freq = ZORV_AUDIO_RATE;
    want.format = AUDIO_S16SYS;
    want.channels = ZORV_AUDIO_CHANNELS;
    want.samples = 1024;
    s->audio = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!s->audio) {
        zorv_log(ZORV_LOG_WARNING, "sdl2: no sound (%s); playing pictures only\n", SDL_GetError());
        return;
    }
    SDL_PauseAudioDevice(s->audio, 0);
}

int sdl2_open(zorv_consumer self)
{
    auto *s = static_cast<Sdl2State *>(self->state);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->window)
        return 0;
    quiet_signals();
    plain_surfaces();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        zorv_log(ZORV_LOG_ERROR, "sdl2: cannot start video: %s\n", SDL_GetError());
        return -1;
    }
    zorv_profile pr = self->profile;
    s->window = SDL_CreateWindow("Preview", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, pr->width, pr->height,
                                 SDL_WINDOW_RESIZABLE);
    if (!s->window) {
        zorv_log(ZORV_LOG_ERROR, "sdl2: cannot make a window: %s\n", SDL_GetError());
        return -1;
    }
    // The first surface is made here, on the thread that owns the window.
    if (!SDL_GetWindowSurface(s->window)) {
        zorv_log(ZORV_LOG_ERROR, "sdl2: no surface to draw on: %s\n", SDL_GetError());
        return -1;
    }
    open_audio(self, s);
    return 0;
}

// The size to show at: the window's, once the window has been resized.
void wanted_size(zorv_consumer self, int *width, int *height)
{
    int w = zorv_properties_get_int(self->properties, "window_width");
    int h = zorv_properties_get_int(self->properties, "window_height");
    *width = w > 0 ? w : self->profile->width;
    *height = h > 0 ? h : self->profile->height;
}

void count_shown(zorv_consumer self, Sdl2State *s)
{
    auto now = std::chrono::steady_clock::now();
    if (s->shown == 0)
        s->first = now;
    std::chrono::duration<double> period((double)self->profile->frame_rate_den / self->profile->frame_rate_num);
    if (now - s->first > period * (s->shown + 1))
        s->late++;
    s->shown++;
}

int sdl2_write(zorv_consumer self, const zorv_frame *frame)
{
    auto *s = static_cast<Sdl2State *>(self->state);
    std::lock_guard<std::mutex> g(s->lock);
    int width, height;
    wanted_size(self, &width, &height);
    SDL_Surface *surface = SDL_GetWindowSurface(s->window);
    if (surface) {
        AVPixelFormat format = surface_format(surface->format->format);
        int w = std::min(width, surface->w), h = std::min(height, surface->h);
        if (format == AV_PIX_FMT_NONE || w <= 0 || h <= 0) {
            zorv_log(ZORV_LOG_ERROR, "sdl2: cannot draw on a %s window\n", SDL_GetPixelFormatName(surface->format->format));
            return -1;
        }
        if (w != s->shown_width || h != s->shown_height) {
            zorv_log(ZORV_LOG_VERBOSE, "sdl2: showing %dx%d\n", w, h);
            s->shown_width = w;
            s->shown_height = h;
        }
        s->sws = sws_getCachedContext(s->sws, frame->width, frame->height, AV_PIX_FMT_YUV420P, w, h, format,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (s->sws && SDL_LockSurface(surface) == 0) {
            uint8_t *dst[4] = {static_cast<uint8_t *>(surface->pixels), nullptr, nullptr, nullptr};
            int pitch[4] = {surface->pitch, 0, 0, 0};
            sws_scale(s->sws, frame->planes, frame->linesize, 0, frame->height, dst, pitch);
            SDL_UnlockSurface(surface);
            SDL_UpdateWindowSurface(s->window);
            count_shown(self, s);
        }
    }
    // Sound only plays at normal speed; queued sound is kept under half a
    // second so that it stays with the pictures.
    if (s->audio && frame->samples > 0 && self->producer && zorv_producer_get_speed(self->producer) == 1.0 &&
        SDL_GetQueuedAudioSize(s->audio) < ZORV_AUDIO_RATE * 4 / 2)
        SDL_QueueAudio(s->audio, frame->audio.data(), (Uint32)(frame->samples * 4));
    return 0;
}

void sdl2_purge(zorv_consumer self)
{
    auto *s = static_cast<Sdl2State *>(self->state);
    if (s->audio)
        SDL_ClearQueuedAudio(s->audio);
}

void sdl2_destroy(zorv_consumer self)
{
    auto *s = static_cast<Sdl2State *>(self->state);
    if (s->shown)
        zorv_log(ZORV_LOG_VERBOSE, "sdl2: %d frames shown, %d of them late\n", s->shown, s->late);
    if (s->audio)
        SDL_CloseAudioDevice(s->audio);
    if (s->audio_ready)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (s->window)
        SDL_DestroyWindow(s->window);
    // Video stays up until the process ends: shutting it down unloads the
    // display libraries SDL opened, and a later window would load them again.
    sws_freeContext(s->sws);
    delete s;
}

const zorv_consumer_kind sdl2_kind = {"sdl2", 1, sdl2_open, sdl2_write, nullptr, sdl2_purge, sdl2_destroy};

}  // namespace

zorv_consumer zorv_consumer_sdl2_create(zorv_profile profile, const char *arg)
{
    return zorv_consumer_new(profile, &sdl2_kind, new Sdl2State, arg);
}

zorv_consumer zorv_consumer_default(zorv_profile profile, const char *arg)
{
    // The preview is the default only where a window can be seen: SDL falls
    // back to drivers that show nothing when there is no display, and those
    // count only when asked for by name.
    quiet_signals();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return nullptr;
    const char *driver = SDL_GetCurrentVideoDriver();
    bool invisible = driver && (!strcmp(driver, "offscreen") || !strcmp(driver, "dummy"));
    if (invisible && !getenv("SDL_VIDEODRIVER"))
        return nullptr;
    return zorv_consumer_sdl2_create(profile, arg);
}
