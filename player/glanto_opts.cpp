// The player's option table, its handlers and its help text.
#include "glanto_opts.h"

#include <cstdlib>
#include <cstring>

#include "opt_common.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/mem.h>
}

// Turns command-line options into the global settings object and the window-size atomics. A row of
// player_option_table either holds the address of a settings field or names a handler that checks
// and converts the argument first. Handlers return 0 on success and a negative error code on bad
// input, except that an unknown sync type ends the process. The strings they store are av_strdup
// copies, which player_settings_free releases. The help printer is given the same table, so option
// rows and help text stay together.
const char program_short_name[] = "glanto";

// The table below stores addresses of this object's fields, so it has to be the one instance with
// static lifetime. Its pointer fields start out null, which lets player_settings_free run even
// when no option was given.
PlayerSettings settings;
// Zero lies outside the range that -x and -y pass to the parser, which starts at 1, so it cannot
// be mistaken for a width or height given by the user.
std::atomic<int> screen_width{0};
std::atomic<int> screen_height{0};
std::atomic<int> default_width{640};
std::atomic<int> default_height{480};

// Dividing by 1000.0 rather than 1000 keeps the fraction: the default of 20 ms gives 0.02 s, where
// integer division would give 0. Negative settings are returned as 0.0, so callers never see a
// negative interval.
double rdft_interval(void)
{
    return settings.rdftspeed_ms > 0 ? settings.rdftspeed_ms / 1000.0 : 0.0;
}

// The number is parsed into a double, with 1 and INT_MAX passed as the limits. A double holds
// every 32-bit integer exactly, so the cast back to int loses nothing. On a parse error
// screen_width keeps its earlier value.
int option_window_width(void *optctx, const char *opt, const char *arg)
{
    double num;
    int ret = option_parse_number(opt, arg, OPT_TYPE_INT64, 1, INT_MAX, &num);
    if (ret < 0)
        return ret;
    screen_width = (int)num;
    return 0;
}

// Works as option_window_width does, but for the height. The two are independent, so giving only
// one of them leaves the other atomic as it was.
int option_window_height(void *optctx, const char *opt, const char *arg)
{
    double num;
    int ret = option_parse_number(opt, arg, OPT_TYPE_INT64, 1, INT_MAX, &num);
    if (ret < 0)
        return ret;
    screen_height = (int)num;
    return 0;
}

// The result points to a format description owned by libavformat, which is why
// player_settings_free does not touch it. With an unknown name the field has already been
// overwritten with null by the time the error is returned.
int option_input_format(void *optctx, const char *opt, const char *arg)
{
    settings.file_iformat = av_find_input_format(arg);
    if (!settings.file_iformat) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown input format: %s\n", arg);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Maps the name to the number kept in av_sync_type: audio is 0, video is 1, ext is 2. The match is
// exact and case-sensitive. Any other word logs an error and exits with status 1 instead of
// returning to the option parser.
int option_sync_master(void *optctx, const char *opt, const char *arg)
{
    if (!strcmp(arg, "audio")) {
        settings.av_sync_type = 0;
    } else if (!strcmp(arg, "video")) {
        settings.av_sync_type = 1;
    } else if (!strcmp(arg, "ext")) {
        settings.av_sync_type = 2;
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown value for %s: %s\n", opt, arg);
        exit(1);
    }
    return 0;
}

// Each -vf appends one more graph, so repeating the option builds a list in command-line order
// instead of replacing the earlier value.
int option_add_video_filter(void *optctx, const char *opt, const char *arg)
{
    int ret = array_grow((void **)&settings.vfilters_list, sizeof(*settings.vfilters_list),
                         &settings.nb_vfilters, settings.nb_vfilters + 1);
    if (ret < 0)
        return ret;
    // This relies on array_grow having raised nb_vfilters already: the first -vf takes the count
    // from 0 to 1 and fills index 0. If the copy fails, the new entry stays in the list as null,
    // which av_freep accepts during cleanup.
    settings.vfilters_list[settings.nb_vfilters - 1] = av_strdup(arg);
    if (!settings.vfilters_list[settings.nb_vfilters - 1])
        return AVERROR(ENOMEM);
    return 0;
}

// Accepts a name or its number, so "waves" and "1" both store 1. Words that match no name go to
// the number parser with the limits 0 and 2.
int option_show_mode(void *optctx, const char *opt, const char *arg)
{
    if (!strcmp(arg, "video")) {
        settings.show_mode = 0;
    } else if (!strcmp(arg, "waves")) {
        settings.show_mode = 1;
    } else if (!strcmp(arg, "rdft")) {
        settings.show_mode = 2;
    } else {
        double num;
        int ret = option_parse_number(opt, arg, OPT_TYPE_INT, 0, 2, &num);
        if (ret < 0) {
            // A rejected value puts the field back to -1, its initial value, so a mode from an
            // earlier -showmode does not survive the error.
            settings.show_mode = -1;
            return ret;
        }
        settings.show_mode = (int)num;
    }
    return 0;
}

// The media type is taken from the option name, not from the argument: for "codec:a" the text
// after the colon is "a" and the audio decoder name is set. Only the first character after the
// colon is compared, so "codec:audio" does the same. A name without a colon, or with nothing after
// it, is an error.
int option_codec_by_media(void *optctx, const char *opt, const char *arg)
{
    const char *spec = strchr(opt, ':');
    char **name;
    if (!spec) {
        av_log(nullptr, AV_LOG_ERROR, "No media specifier was specified in '%s' in option '%s'\n",
               arg, opt);
        return AVERROR(EINVAL);
    }
    spec++;
    switch (spec[0]) {
    case 'a': name = &settings.audio_codec_name; break;
    case 's': name = &settings.subtitle_codec_name; break;
    case 'v': name = &settings.video_codec_name; break;
    default:
        av_log(nullptr, AV_LOG_ERROR, "Invalid media specifier '%s' in option '%s'\n", spec, opt);
        return AVERROR(EINVAL);
    }
    // The copy is made before the old name is freed, so when memory runs out the setting still
    // holds its previous string. Freeing the old one lets a repeated option replace it without a
    // leak.
    char *copy = av_strdup(arg);
    if (!copy)
        return AVERROR(ENOMEM);
    av_freep(name);
    *name = copy;
    return 0;
}

// Only one input is accepted; a second positional argument is an error and leaves the first in
// place. The name is copied, so settings does not depend on the lifetime of the caller's string.
int take_input_filename(void *optctx, const char *filename)
{
    if (settings.input_filename) {
        av_log(nullptr, AV_LOG_FATAL,
               "Argument '%s' provided as input filename, but '%s' was already specified.\n",
               filename, settings.input_filename);
        return AVERROR(EINVAL);
    }
    // Standard input: this libavformat reads it through the pipe protocol.
    if (!strcmp(filename, "-"))
        filename = "pipe:0";
    settings.input_filename = av_strdup(filename);
    if (!settings.input_filename)
        return AVERROR(ENOMEM);
    return 0;
}

// The filter strings go first because the array holding them is needed to find them. av_freep also
// nulls each pointer and the count is reset to 0, so a second call finds nothing left to free.
void player_settings_free(void)
{
    for (int i = 0; i < settings.nb_vfilters; i++)
        av_freep(&settings.vfilters_list[i]);
    av_freep(&settings.vfilters_list);
    settings.nb_vfilters = 0;
    av_freep(&settings.video_codec_name);
    av_freep(&settings.audio_codec_name);
    av_freep(&settings.subtitle_codec_name);
    av_freep(&settings.input_filename);
}

// T fills a row with the address of a variable and F with a handler function. The choice has to
// agree with the row's type: the rows written out below use F with OPT_TYPE_FUNC and T with the
// other types.
#define T(p) { .target = (p) }
#define F(f) { .func_arg = (f) }

// The field behind T must have the C type that the row's OPT_TYPE stands for, since the address
// alone does not carry it. acodec, scodec and vcodec set the same fields as codec with a media
// specifier. The entry with a null name marks the end and must stay last.
const CmdOptionDef player_option_table[] = {
    CMDUTILS_COMMON_OPTIONS,
    { "x", OPT_TYPE_FUNC, OPTF_TAKES_ARG, F(option_window_width), "force displayed width", "width" },
    { "y", OPT_TYPE_FUNC, OPTF_TAKES_ARG, F(option_window_height), "force displayed height", "height" },
    { "fs", OPT_TYPE_BOOL, 0, T(&settings.is_full_screen), "force full screen" },
    { "an", OPT_TYPE_BOOL, 0, T(&settings.audio_disable), "disable audio" },
    { "vn", OPT_TYPE_BOOL, 0, T(&settings.video_disable), "disable video" },
    { "sn", OPT_TYPE_BOOL, 0, T(&settings.subtitle_disable), "disable subtitling" },
    { "ast", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.wanted_stream_spec[AVMEDIA_TYPE_AUDIO]),
      "select desired audio stream", "stream_specifier" },
    { "vst", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.wanted_stream_spec[AVMEDIA_TYPE_VIDEO]),
      "select desired video stream", "stream_specifier" },
    { "sst", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.wanted_stream_spec[AVMEDIA_TYPE_SUBTITLE]),
      "select desired subtitle stream", "stream_specifier" },
    { "ss", OPT_TYPE_TIME, 0, T(&settings.start_time), "seek to a given position in seconds", "pos" },
    { "t", OPT_TYPE_TIME, 0, T(&settings.duration), "play  \"duration\" seconds of audio/video",
      "duration" },
    { "bytes", OPT_TYPE_INT, 0, T(&settings.seek_by_bytes), "seek by bytes 0=off 1=on -1=auto", "val" },
    { "seek_interval", OPT_TYPE_FLOAT, 0, T(&settings.seek_interval),
      "set seek interval for left/right keys, in seconds", "seconds" },
    { "nodisp", OPT_TYPE_BOOL, 0, T(&settings.display_disable), "disable graphical display" },
    { "noborder", OPT_TYPE_BOOL, 0, T(&settings.borderless), "borderless window" },
    { "alwaysontop", OPT_TYPE_BOOL, 0, T(&settings.alwaysontop), "window always on top" },
    { "volume", OPT_TYPE_INT, 0, T(&settings.startup_volume), "set startup volume 0=min 100=max",
      "volume" },
    { "f", OPT_TYPE_FUNC, OPTF_TAKES_ARG, F(option_input_format), "force format", "fmt" },
    { "stats", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.show_status), "show status" },
    { "fast", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.fast), "non spec compliant optimizations" },
    { "genpts", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.genpts), "generate pts" },
    { "drp", OPT_TYPE_INT, OPTF_EXPERT, T(&settings.decoder_reorder_pts),
      "let decoder reorder pts 0=off 1=on -1=auto" },
    { "lowres", OPT_TYPE_INT, OPTF_EXPERT, T(&settings.lowres), "", "" },
    { "sync", OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_EXPERT, F(option_sync_master),
      "set audio-video sync. type (type=audio/video/ext)", "type" },
    { "autoexit", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.autoexit), "exit at the end" },
    { "exitonkeydown", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.exit_on_keydown), "exit on key down" },
    { "exitonmousedown", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.exit_on_mousedown),
      "exit on mouse down" },
    { "loop", OPT_TYPE_INT, OPTF_EXPERT, T(&settings.loop),
      "set number of times the playback shall be looped", "loop count" },
    { "framedrop", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.framedrop),
      "drop frames when cpu is too slow", "" },
    { "infbuf", OPT_TYPE_BOOL, OPTF_EXPERT, T(&settings.infinite_buffer),
      "don't limit the input buffer size (useful with realtime streams)", "" },
    { "window_title", OPT_TYPE_STRING, 0, T(&settings.window_title), "set window title",
      "window title" },
    { "left", OPT_TYPE_INT, OPTF_EXPERT, T(&settings.screen_left),
      "set the x position for the left of the window", "x pos" },
    { "top", OPT_TYPE_INT, OPTF_EXPERT, T(&settings.screen_top),
      "set the y position for the top of the window", "y pos" },
    { "vf", OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_EXPERT, F(option_add_video_filter),
      "set video filters", "filter_graph" },
    { "af", OPT_TYPE_STRING, 0, T(&settings.afilters), "set audio filters", "filter_graph" },
    { "rdftspeed", OPT_TYPE_INT, OPTF_EXPERT | OPTF_AUDIO, T(&settings.rdftspeed_ms), "rdft speed",
      "msecs" },
    { "showmode", OPT_TYPE_FUNC, OPTF_TAKES_ARG, F(option_show_mode),
      "select show mode (0 = video, 1 = waves, 2 = RDFT)", "mode" },
    { "i", OPT_TYPE_BOOL, 0, T(&settings.input_flag), "read specified file", "input_file" },
    { "codec", OPT_TYPE_FUNC, OPTF_TAKES_ARG, F(option_codec_by_media), "force decoder",
      "decoder_name" },
    { "acodec", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.audio_codec_name), "force audio decoder",
      "decoder_name" },
    { "scodec", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.subtitle_codec_name),
      "force subtitle decoder", "decoder_name" },
    { "vcodec", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.video_codec_name), "force video decoder",
      "decoder_name" },
    { "autorotate", OPT_TYPE_BOOL, 0, T(&settings.autorotate), "automatically rotate video" },
    { "find_stream_info", OPT_TYPE_BOOL, OPTF_EXPERT | OPTF_INPUT, T(&settings.find_stream_info),
      "read and decode the streams to fill missing information with heuristics" },
    { "filter_threads", OPT_TYPE_INT, OPTF_EXPERT, T(&settings.filter_nbthreads),
      "number of filter threads per graph" },
    { "enable_vulkan", OPT_TYPE_BOOL, 0, T(&settings.enable_vulkan), "enable vulkan renderer" },
    { "vulkan_params", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.vulkan_params),
      "vulkan configuration using a list of key=value pairs separated by ':'" },
    { "video_bg", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.video_background),
      "set video background for transparent videos" },
    { "hwaccel", OPT_TYPE_STRING, OPTF_EXPERT, T(&settings.hwaccel), "use HW accelerated decoding" },
    { nullptr },
};

// One element is one printed line. The longer entries are two adjacent literals that the compiler
// joins, so a comma lost between entries would silently merge two lines. The text is not derived
// from the key handling, so a changed binding has to be changed here too. The 10 seconds quoted
// match the default of seek_interval.
static const char *const while_playing_lines[] = {
    "",
    "While playing:",
    "q, ESC              quit",
    "f                   toggle full screen",
    "p, SPC              pause",
    "m                   toggle mute",
    "9, 0                decrease and increase volume respectively",
    "/, *                decrease and increase volume respectively",
    "a                   cycle audio channel in the current program",
    "v                   cycle video channel",
    "t                   cycle subtitle channel in the current program",
    "c                   cycle program",
    "w                   cycle video filters or show modes",
    "s                   activate frame-step mode",
    "left/right          seek backward/forward by 10 seconds or a custom interval if "
    "-seek_interval is set",
    "down/up             seek backward/forward 1 minute",
    "page down/page up   seek to previous/next chapter or backward/forward 10 minutes if no "
    "chapters",
    "right mouse click   seek to percentage in file corresponding to fraction of width",
    "left double-click   toggle full screen",
};

// The log callback is replaced first, so that the av_log lines that follow go through the help
// printer's own callback.
void print_program_help(const char *topic, const char *arg)
{
    av_log_set_callback(help_log_callback);
    av_log(nullptr, AV_LOG_INFO, "Simple media player\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [options] input_file\n", program_short_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
    // The two calls pass OPTF_EXPERT in swapped positions, so this flag decides whether a row is
    // listed under the main or the advanced heading.
    help_print_options(player_option_table, "Main options:", 0, OPTF_EXPERT);
    help_print_options(player_option_table, "Advanced options:", OPTF_EXPERT, 0);
    printf("\n");
    help_print_class_options(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
    help_print_class_options(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
    help_print_class_options(avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
    for (const char *line : while_playing_lines)
        printf("%s\n", line);
}
