// The player's process-wide settings (its option table's values), the
// option table itself with its handlers, and the state that lives for the
// whole process rather than one input.
#pragma once

#include <atomic>
#include <cstdint>

#include "cmdutils.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

struct PlayerSettings {
    int is_full_screen = 0;
    int audio_disable = 0;
    int video_disable = 0;
    int subtitle_disable = 0;
    char *wanted_stream_spec[AVMEDIA_TYPE_NB] = {};
    int64_t start_time = AV_NOPTS_VALUE;
    int64_t duration = AV_NOPTS_VALUE;
    int seek_by_bytes = -1; // resolved by the read thread when -1
    float seek_interval = 10;
    int display_disable = 0;
    int borderless = 0;
    int alwaysontop = 0;
    int startup_volume = 100;
    const AVInputFormat *file_iformat = nullptr;
    int show_status = -1;
    int fast = 0;
    int genpts = 0;
    int decoder_reorder_pts = -1;
    int lowres = 0;
    int av_sync_type = 0;
    int autoexit = 0;
    int exit_on_keydown = 0;
    int exit_on_mousedown = 0;
    int loop = 1;
    int framedrop = -1;
    int infinite_buffer = -1;
    char *window_title = nullptr;
    int screen_left = (int)0x2FFF0000; // SDL's centred position
    int screen_top = (int)0x2FFF0000;
    char **vfilters_list = nullptr;
    int nb_vfilters = 0;
    char *afilters = nullptr;
    int rdftspeed_ms = 20; // the visualisation's redraw interval
    int show_mode = -1;
    int input_flag = 0; // -i sets it; the input is the positional argument
    char *audio_codec_name = nullptr;
    char *subtitle_codec_name = nullptr;
    char *video_codec_name = nullptr;
    int autorotate = 1;
    int find_stream_info = 1;
    int filter_nbthreads = 0;
    int enable_vulkan = 0;
    char *vulkan_params = nullptr;
    char *video_background = nullptr;
    char *hwaccel = nullptr;
    char *input_filename = nullptr;
};

extern PlayerSettings settings;

// -x/-y; later the last window size. The main thread writes them on a resize
// while the read and video threads read them for the default window size.
extern std::atomic<int> screen_width;
extern std::atomic<int> screen_height;
// The default window size, set from the picture by the read and video
// decoder threads.
extern std::atomic<int> default_width;
extern std::atomic<int> default_height;

extern const CmdOptionDef player_option_table[];

int option_window_width(void *optctx, const char *opt, const char *arg);
int option_window_height(void *optctx, const char *opt, const char *arg);
int option_input_format(void *optctx, const char *opt, const char *arg);
int option_sync_master(void *optctx, const char *opt, const char *arg);
int option_add_video_filter(void *optctx, const char *opt, const char *arg);
int option_show_mode(void *optctx, const char *opt, const char *arg);
int option_codec_by_media(void *optctx, const char *opt, const char *arg);
int take_input_filename(void *optctx, const char *filename);

// The visualisation's redraw interval in seconds: -rdftspeed is in
// milliseconds (a value of 0 or below redraws at every refresh).
double rdft_interval(void);

// Frees what the options allocated.
void player_settings_free(void);
