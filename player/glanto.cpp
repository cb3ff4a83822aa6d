// The player's start-up: options, SDL, window and renderer, the state and
// its read thread, then the event loop.
#include "glanto.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "glanto_events.h"
#include "glanto_opts.h"
#include "glanto_read.h"
#include "glanto_render.h"
#include "glanto_state.h"
#include "opt_common.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/parseutils.h>
}

// Ends the process at once with status 123, skipping atexit handlers, stdio flushing and any SDL
// teardown.
void on_terminate_signal(int sig)
{
    // Only async-signal-safe calls here: exit() could deadlock in stdio or
    // in the handlers it runs.
    _exit(123);
}

// Routes SIGINT and SIGTERM to the same handler. The mask is emptied explicitly, so no further
// signals are blocked while it runs, apart from the one being delivered.
static void install_signal_handlers(void)
{
    struct sigaction sa {};
    sa.sa_handler = on_terminate_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Leaves its results in globals: window, plus either vk_renderer or renderer. Returns 0 or -1; on
// -1 whatever was already created stays in those globals, and the caller ends the program through
// shutdown_and_exit.
static int create_window_and_renderer(void)
{
    int flags = SDL_WINDOW_HIDDEN;
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (settings.alwaysontop)
        flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    if (settings.borderless)
        flags |= SDL_WINDOW_BORDERLESS;
    else
        flags |= SDL_WINDOW_RESIZABLE;

    // Must come before the test of enable_vulkan below: asking for hwaccel alone then also selects
    // the Vulkan path.
    if (settings.hwaccel && !settings.enable_vulkan) {
        av_log(nullptr, AV_LOG_INFO, "Enable vulkan renderer to support hwaccel %s\n",
               settings.hwaccel);
        settings.enable_vulkan = 1;
    }
    if (settings.enable_vulkan) {
        // Looked up before the window exists because SDL takes SDL_WINDOW_VULKAN only at creation.
        // If none is found, vk_renderer stays null and the SDL renderer further down is used.
        vk_renderer = renderer_find();
        if (vk_renderer) {
            flags |= SDL_WINDOW_VULKAN;
        } else {
            av_log(nullptr, AV_LOG_WARNING,
                   "Doesn't support vulkan renderer, fallback to SDL renderer\n");
            settings.enable_vulkan = 0;
        }
    }
    window = SDL_CreateWindow(program_short_name, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                              default_width, default_height, flags);
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    if (!window) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to create window: %s\n", SDL_GetError());
        return -1;
    }

    if (vk_renderer) {
        AVDictionary *dict = nullptr;
        if (settings.vulkan_params) {
            // Takes key=value pairs separated by colons, so "a=1:b=2" gives two entries. A failed
            // parse can leave earlier entries behind, hence the free on the error path too.
            int ret = av_dict_parse_string(&dict, settings.vulkan_params, "=", ":", 0);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Failed to parse, %s\n", settings.vulkan_params);
                av_dict_free(&dict);
                return -1;
            }
        }
        int ret = renderer_create(vk_renderer, window, dict);
        // Freed before ret is checked, so success and failure both release it.
        av_dict_free(&dict);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Failed to create vulkan renderer, %s\n",
                   av_err2str(ret));
            return -1;
        }
        return 0;
    }

    // Tries an accelerated renderer with vsync first; the second attempt passes no flags, which
    // lets SDL pick any driver, software included.
    renderer = SDL_CreateRenderer(window, -1,
                                  SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!renderer) {
        av_log(nullptr, AV_LOG_WARNING,
               "Failed to initialize a hardware accelerated renderer: %s\n", SDL_GetError());
        renderer = SDL_CreateRenderer(window, -1, 0);
    }
    if (renderer) {
        if (!SDL_GetRendererInfo(renderer, &renderer_info))
            av_log(nullptr, AV_LOG_VERBOSE, "Initialized %s renderer.\n", renderer_info.name);
    }
    // A renderer that reports no texture formats counts as a failure as well.
    if (!renderer || !renderer_info.num_texture_formats) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to create window or renderer: %s\n",
               SDL_GetError());
        return -1;
    }
    return 0;
}

// Returns the state with its read thread running, or null. Volume, sync type and background are
// all set before the thread starts, so it never sees them half-configured. Failures after creation
// hand the state to close_media.
static VideoState *start_playback(void)
{
    VideoState *is = video_state_create(settings.input_filename, settings.file_iformat);
    if (!is)
        return nullptr;

    int volume = settings.startup_volume;
    if (volume < 0)
        av_log(nullptr, AV_LOG_WARNING, "-volume=%d < 0, setting to 0\n", volume);
    if (volume > 100)
        av_log(nullptr, AV_LOG_WARNING, "-volume=%d > 100, setting to 100\n", volume);
    volume = av_clip(volume, 0, 100);
    // Maps 0..100 to SDL's 0..128, multiplying first to keep precision: 50 gives 64, and 33 gives
    // 4224 / 100 = 42. An option value of 150 was already clipped to 100 and gives 128.
    is->audio_volume = av_clip(SDL_MIX_MAXVOLUME * volume / 100, 0, SDL_MIX_MAXVOLUME);
    is->muted = 0;
    is->av_sync_type = settings.av_sync_type;

    if (settings.video_background) {
        if (!strcmp(settings.video_background, "none")) {
            is->video_background = VIDEO_BG_NONE;
        } else if (!strcmp(settings.video_background, "tiles")) {
            is->video_background = VIDEO_BG_TILES;
        } else {
            // Any word other than "none" or "tiles" is taken as a colour, and one that does not
            // parse makes start-up fail. The length -1 means the whole string.
            is->video_background = VIDEO_BG_COLOR;
            if (av_parse_color(is->video_bg_color, settings.video_background, -1, nullptr) < 0) {
                close_media(is);
                return nullptr;
            }
        }
    }

    // Set before the thread is created, so it is in place from the thread's first instruction;
    // reset on failure so that it does not point to a closed state.
    active_state = is;
    is->read_tid = SDL_CreateThread(read_thread, "read_thread", is);
    if (!is->read_tid) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateThread(): %s\n", SDL_GetError());
        active_state = nullptr;
        close_media(is);
        return nullptr;
    }
    return is;
}

int glanto_main(int argc, char **argv)
{
    int flags, ret;
    VideoState *is;

    dll_search_path_restrict();
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    cmdline_preparse(argc, argv, player_option_table);

    avdevice_register_all();
    avformat_network_init();

    install_signal_handlers();

    print_banner(argc, argv, player_option_table);

    ret = options_parse_simple(nullptr, argc, argv, player_option_table, take_input_filename);
    // AVERROR_EXIT means an option asked for a normal early end, so the status is 0; any other
    // error gives 1.
    if (ret < 0)
        return ret == AVERROR_EXIT ? 0 : 1;

    if (!settings.input_filename) {
        av_log(nullptr, AV_LOG_INFO, "Simple media player\n");
        av_log(nullptr, AV_LOG_INFO, "usage: %s [options] input_file\n", program_short_name);
        av_log(nullptr, AV_LOG_INFO, "\n");
        av_log(nullptr, AV_LOG_FATAL, "An input file must be specified\n");
        av_log(nullptr, AV_LOG_FATAL,
               "Use -h to get full help or, even better, run 'man %s'\n", program_short_name);
        return 1;
    }

    if (settings.display_disable)
        settings.video_disable = 1;
    // The event subsystem always comes up: without it the read thread's quit
    // event is lost (-an -nodisp) and the player would never end.
    flags = SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS;
    if (settings.audio_disable)
        flags &= ~SDL_INIT_AUDIO;
    else
        // Set before SDL starts: it only matters when the device opens, and
        // changing the environment under SDL's threads would race.
        setenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE", "1", 0);
    // With both audio and display disabled, only the timer and event subsystems remain in flags.
    if (settings.display_disable)
        flags &= ~SDL_INIT_VIDEO;
    if (SDL_Init(flags)) {
        av_log(nullptr, AV_LOG_FATAL, "Could not initialize SDL - %s\n", SDL_GetError());
        av_log(nullptr, AV_LOG_FATAL, "(Did you set the DISPLAY variable?)\n");
        return 1;
    }

    SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
    // Drops only the type SDL_USEREVENT itself; higher user event numbers still arrive.
    SDL_EventState(SDL_USEREVENT, SDL_IGNORE);

    if (!settings.display_disable) {
        if (create_window_and_renderer() < 0)
            shutdown_and_exit(nullptr, 1);
    }

    is = start_playback();
    // shutdown_and_exit must not return here, or the loop below would get a null state.
    if (!is) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to initialize VideoState!\n");
        shutdown_and_exit(nullptr, 1);
    }

    // Control must not come back from the loop, as no return value follows it.
    event_loop(is);
}
