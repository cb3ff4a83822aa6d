// scopix: opens one media input and prints a structured description of it
// through the text context. This file holds the command line, the choice of
// formatter and writer, the opening of the input and its decoders, the fixed
// order of the sections, the error section, log capture and the exit status.
#include <csignal>
#include "scopix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "codec_opts.h"
#include "devices.h"
#include "opt_common.h"

// The run's state is held in globals. Option handlers and table rows fill them during parsing,
// derive_probe_request turns the section selection into plain flags, and probe_file opens the
// input, sizes the per-stream arrays and calls the section writers. scopix_main drives this order
// and ends each run through one cleanup path, where scopix_reset_state puts the defaults back. An
// option that gains a global needs its default in both places: the definition here and the reset.
const char program_short_name[] = "scopix";

// ---------------------------------------------------------------------------
// Option variables.

int unit;
int prefix;
int byte_binary_prefix;
int sexagesimal;
// Holds a formatter name with optional arguments after '=', as in "csv=nk=1"; scopix_main splits a
// copy of it. Null selects "default".
char *output_format;
// Null means that every stream is selected; otherwise a stream specifier that probe_file parses
// after the input is open.
char *select_streams;
char *data_dump_format;
int show_data;
char *show_data_hash;
// Any nonzero value installs capture_log_message and asks for single-threaded decoders.
int show_log;
int count_frames;
int count_packets;
// Three states: 1 for "always", 0 for "never", -1 for "auto". handle_optional_fields_option also
// reads -1 as "nothing chosen yet".
int show_optional_fields = -1;
int show_private_data = 1;
int analyze_frames;
int bitexact;
int find_stream_info = 1;
char *input_url;
// Null sends the output to standard output through the stdio writer.
char *output_url;
// When set, it replaces the URL stored in the opened format context, so the sections show this
// name while the real URL is still the one opened.
char *print_filename;
const AVInputFormat *forced_input_format;
// Owned strings, one per media kind, null when no decoder is forced. probe_file frees them once
// the input is done, and scopix_reset_state frees them when no input was probed.
ForcedDecoderNames forced_decoder_names;

// With a count of 0, read_packets_and_frames makes one pass with a zeroed interval instead of
// walking this array.
IntervalSpec *read_intervals;
int read_intervals_nb;

// Rebuilt by derive_probe_request after parsing; read_frames and read_packets are added later by
// probe_file, since they also depend on the counting and analysis options.
ProbeRequest probe_request;

// These five arrays are indexed by stream index and share the length stream_tally_count. Change
// their size only through stream_tally_grow, which keeps them in step.
uint64_t *frames_read;
uint64_t *packets_read;
int *stream_selected;
int *stream_has_closed_captions;
int *stream_has_film_grain;
int stream_tally_count;

// Guarded by log_capture_lock, as is the count. Each entry owns its strings.
CapturedLogEntry *captured_logs;
int captured_logs_count;
std::mutex log_capture_lock;

// ---------------------------------------------------------------------------
// Per-stream arrays.

template <typename T> static int grow_zeroed(T **array, int old_count, int new_count)
{
    // The result goes into a separate pointer because a failed reallocation leaves the old block
    // allocated; *array must go on pointing to it so that it can still be freed.
    T *grown = static_cast<T *>(av_realloc_array(*array, new_count, sizeof(T)));
    if (!grown)
        return AVERROR(ENOMEM);
    // Reallocation leaves the added tail undefined. Growing from 2 to 5 elements clears indexes 2
    // to 4 and keeps 0 and 1.
    memset(grown + old_count, 0, sizeof(T) * (new_count - old_count));
    *array = grown;
    return 0;
}

// Makes room for `count` streams and never shrinks, so calling it again with the same or a smaller
// number costs nothing. New elements start at zero, which for stream_selected means not selected.
int stream_tally_grow(int count)
{
    if (count <= stream_tally_count)
        return 0;
    int ret;
    // A later retry after a partial failure is sound: each array is reallocated again from the old
    // count, and everything beyond that count is cleared once more.
    if ((ret = grow_zeroed(&frames_read, stream_tally_count, count)) < 0 ||
        (ret = grow_zeroed(&packets_read, stream_tally_count, count)) < 0 ||
        (ret = grow_zeroed(&stream_selected, stream_tally_count, count)) < 0 ||
        (ret = grow_zeroed(&stream_has_closed_captions, stream_tally_count, count)) < 0 ||
        (ret = grow_zeroed(&stream_has_film_grain, stream_tally_count, count)) < 0)
        return ret; // the arrays that did grow are larger; the tally keeps the old count
    stream_tally_count = count;
    return 0;
}

// The count must drop to 0 together with the pointers; otherwise the next stream_tally_grow would
// take the null arrays for large enough and return early.
void stream_tally_free(void)
{
    av_freep(&frames_read);
    av_freep(&packets_read);
    av_freep(&stream_selected);
    av_freep(&stream_has_closed_captions);
    av_freep(&stream_has_film_grain);
    stream_tally_count = 0;
}

// Returns null for a missing input, for a stream kept without a decoder, and for an index past the
// array. The last case matters because the array is sized once at opening, while a demuxer may add
// streams during reading.
AVCodecContext *probed_stream_decoder(const ProbedInput *ifile, unsigned index)
{
    if (!ifile || !ifile->streams || index >= (unsigned)ifile->nb_streams)
        return nullptr;
    return ifile->streams[index].dec_ctx;
}

// ---------------------------------------------------------------------------
// Log capture.

void capture_log_message(void *ptr, int level, const char *fmt, va_list vl)
{
    va_list vl2;
    // The default callback consumes vl, so the second formatting pass needs its own copy of the
    // arguments.
    va_copy(vl2, vl);
    av_log_default_callback(ptr, level, fmt, vl);

    // Decoder threads log through here too: the line state and the list are
    // shared, so both are only touched under the lock.
    std::lock_guard<std::mutex> lock(log_capture_lock);
    // Carries over from call to call whether the previous message ended its line, so a line logged
    // in several pieces gets its prefix only once.
    static int print_prefix = 1;
    char line[1024];
    // Formatting truncates to the buffer, which leaves at most 1023 characters of a message. The
    // name and category callbacks below also run under the lock; std::mutex is not recursive, so
    // nothing in this stretch may log.
    av_log_format_line2(ptr, level, fmt, vl2, line, sizeof(line), &print_prefix);
    va_end(vl2);

    CapturedLogEntry *grown = static_cast<CapturedLogEntry *>(
        av_realloc_array(captured_logs, captured_logs_count + 1, sizeof(*captured_logs)));
    // Without memory the entry is dropped, but the message has already been printed and the
    // earlier entries stay valid.
    if (!grown)
        return;
    captured_logs = grown;
    CapturedLogEntry *entry = &captured_logs[captured_logs_count];
    memset(entry, 0, sizeof(*entry));

    // By the library's convention, a logging context is a struct whose first member is a pointer
    // to its AVClass; ptr itself may be null for messages without a context.
    const AVClass *avc = ptr ? *static_cast<AVClass **>(ptr) : nullptr;
    if (avc) {
        entry->context_name = av_strdup(avc->item_name ? avc->item_name(ptr) : avc->class_name);
        entry->category = avc->get_category ? avc->get_category(ptr) : avc->category;
    }
    entry->log_level = level;
    // Strips every trailing newline, so "done\n" is stored as "done" and a bare "\n" as an empty
    // string.
    size_t len = strlen(line);
    while (len > 0 && line[len - 1] == '\n')
        line[--len] = '\0';
    entry->log_message = av_strdup(line);
    // The offset says where, inside the context, a pointer to the parent context is kept; 0 means
    // the class has none. That pointer may itself be null, hence the second test.
    if (avc && avc->parent_log_context_offset) {
        AVClass **parent =
            *reinterpret_cast<AVClass ***>(static_cast<uint8_t *>(ptr) + avc->parent_log_context_offset);
        if (parent && *parent) {
            entry->parent_name = av_strdup((*parent)->item_name ? (*parent)->item_name(parent)
                                                                 : (*parent)->class_name);
            entry->parent_category =
                (*parent)->get_category ? (*parent)->get_category(parent) : (*parent)->category;
        }
    }
    // Counted last, so an entry becomes part of the list only after all its fields are filled.
    captured_logs_count++;
}

static void free_entry_texts(CapturedLogEntry *entry)
{
    av_freep(&entry->context_name);
    av_freep(&entry->log_message);
    av_freep(&entry->parent_name);
}

// Empties the list but keeps the array block for the entries to come; free_captured_logs releases
// the block too.
void clear_captured_logs(void)
{
    std::lock_guard<std::mutex> lock(log_capture_lock);
    for (int i = 0; i < captured_logs_count; i++)
        free_entry_texts(&captured_logs[i]);
    captured_logs_count = 0;
}

// Final release at the end of a run. av_freep nulls the pointer, so a later capture starts again
// from an empty list.
void free_captured_logs(void)
{
    std::lock_guard<std::mutex> lock(log_capture_lock);
    for (int i = 0; i < captured_logs_count; i++)
        free_entry_texts(&captured_logs[i]);
    captured_logs_count = 0;
    av_freep(&captured_logs);
}

// ---------------------------------------------------------------------------
// Option handlers.

// "-" names standard input or output; the library reaches them through its
// pipe protocol.
static const char *stdio_url(const char *arg)
{
    return strcmp(arg, "-") == 0 ? "pipe:" : arg;
}

// Stores a URL only when the slot is empty; a second one never replaces the first. The duplicate
// is logged in both modes, but only fail_on_duplicate turns it into an error that stops parsing.
static int set_url_once(char **url, const char *arg, const char *what, bool fail_on_duplicate)
{
    if (*url) {
        av_log(nullptr, AV_LOG_ERROR,
               "Argument '%s' provided as %s filename, but '%s' was already specified.\n", arg,
               what, *url);
        return fail_on_duplicate ? AVERROR(EINVAL) : 0;
    }
    *url = av_strdup(stdio_url(arg));
    return *url ? 0 : AVERROR(ENOMEM);
}

// Receives arguments that belong to no option. Together with -i it fills the same slot, so a bare
// file name after "-i a.mkv" is a duplicate and fails.
int handle_input_argument(void *optctx, const char *arg)
{
    return set_url_once(&input_url, arg, "input", true);
}

// Unlike a bare argument, a repeated -i is logged and then ignored: the first input stays and
// parsing goes on.
int handle_input_option(void *optctx, const char *opt, const char *arg)
{
    return set_url_once(&input_url, arg, "input", false);
}

int handle_output_option(void *optctx, const char *opt, const char *arg)
{
    return set_url_once(&output_url, arg, "output", true);
}

// The last use wins, because the earlier string is freed first.
int handle_print_filename_option(void *optctx, const char *opt, const char *arg)
{
    av_freep(&print_filename);
    print_filename = av_strdup(arg);
    return print_filename ? 0 : AVERROR(ENOMEM);
}

int handle_format_option(void *optctx, const char *opt, const char *arg)
{
    forced_input_format = devices_find_input_format(arg);
    if (!forced_input_format) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown input format: %s\n", arg);
        return AVERROR(EINVAL);
    }
    return 0;
}

// The media kind is part of the option's own name, so opt arrives as "c:v" or "codec:a" and arg is
// the decoder name. The name is only checked later, by find_forced_decoder when the input is
// opened.
int handle_codec_option(void *optctx, const char *opt, const char *arg)
{
    const char *spec = strchr(opt, ':');
    if (!spec) {
        av_log(nullptr, AV_LOG_ERROR,
               "No media specifier was specified for '%s' in option '%s'. Use -%s:<media_spec> "
               "where <media_spec> can be one of: 'a' (audio), 'v' (video), 's' (subtitle), 'd' "
               "(data)\n",
               arg, opt, opt);
        return AVERROR(EINVAL);
    }
    spec++;
    char **slot;
    // Only the first letter after the colon is looked at: "c:v" and "c:video" choose the same
    // slot.
    switch (spec[0]) {
    case 'a': slot = &forced_decoder_names.audio; break;
    case 'd': slot = &forced_decoder_names.data; break;
    case 's': slot = &forced_decoder_names.subtitle; break;
    case 'v': slot = &forced_decoder_names.video; break;
    default:
        av_log(nullptr, AV_LOG_ERROR,
               "Invalid media specifier '%s' in option '%s'. Must be one of: 'a' (audio), 'v' "
               "(video), 's' (subtitle), 'd' (data)\n",
               spec, opt);
        return AVERROR(EINVAL);
    }
    av_freep(slot);
    *slot = av_strdup(arg);
    return *slot ? 0 : AVERROR(ENOMEM);
}

// The three words are matched without regard to case and replace any earlier choice. A number is
// parsed within -1 to 1: "1" as the first use gives 1, while "0" after "always" leaves 1 in place.
int handle_optional_fields_option(void *optctx, const char *opt, const char *arg)
{
    if (!av_strcasecmp(arg, "always")) {
        show_optional_fields = 1;
    } else if (!av_strcasecmp(arg, "never")) {
        show_optional_fields = 0;
    } else if (!av_strcasecmp(arg, "auto")) {
        show_optional_fields = -1;
    } else if (show_optional_fields == -1) {
        // A number counts only while nothing has been chosen yet.
        double value;
        int ret = option_parse_number("show_optional_fields", arg, OPT_TYPE_INT, -1, 1, &value);
        if (ret < 0)
            return ret;
        show_optional_fields = (int)value;
    }
    return 0;
}

int handle_pretty_option(void *optctx, const char *opt, const char *arg)
{
    // Sets all four display switches at once; a later option can still change one of them.
    unit = prefix = byte_binary_prefix = sexagesimal = 1;
    return 0;
}

void report_file_error(const char *url, int err)
{
    // 64 bytes is the library's own size for error texts. av_strerror writes a generic text for
    // codes it does not know, so the buffer can be printed without testing the result.
    char errbuf[64];
    av_strerror(err, errbuf, sizeof(errbuf));
    // The URL may carry credentials, so it passes through mask_url_passwords before it reaches the
    // log.
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", mask_url_passwords(url).c_str(), errbuf);
}

void print_program_help(const char *topic, const char *arg)
{
    av_log_set_callback(help_log_callback);
    av_log(nullptr, AV_LOG_INFO, "Simple multimedia streams analyzer\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [OPTIONS] INPUT_FILE\n", program_short_name);
    av_log(nullptr, AV_LOG_INFO, "\n");
    help_print_options(prober_option_table, "Main options:", 0, 0);
    av_log(nullptr, AV_LOG_INFO, "\n");
    devices_register();
    help_print_class_options(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
    help_print_class_options(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
}

// ---------------------------------------------------------------------------
// The option table: the 32 common rows, then the prober's own.

#define FUNC_ROW(name, flags, fn, help, arg) \
    { name, OPT_TYPE_FUNC, flags, { .func_arg = fn }, help, arg }
// Ties a row to a global of this file, whose type must match the OPT_TYPE_ value given: int for
// BOOL and INT, char * for STRING. The pointer is stored untyped in the row, so check this by hand
// when adding one.
#define VAR_ROW(name, type, flags, var, help, arg) \
    { name, type, flags, { .target = &var }, help, arg }

// Rows with a handler carry OPTF_TAKES_ARG when they need an argument, while typed rows write
// straight into their variable. Aliases such as "of" and "output_format" share one target. The row
// with a null name ends the table for readers that walk it without the count.
const CmdOptionDef prober_option_table[] = {
    CMDUTILS_COMMON_OPTIONS,
    FUNC_ROW("f", OPTF_TAKES_ARG, handle_format_option, "force format", "format"),
    VAR_ROW("unit", OPT_TYPE_BOOL, 0, unit, "show unit of the displayed values", nullptr),
    VAR_ROW("prefix", OPT_TYPE_BOOL, 0, prefix, "use SI prefixes for the displayed values", nullptr),
    VAR_ROW("byte_binary_prefix", OPT_TYPE_BOOL, 0, byte_binary_prefix,
            "use binary prefixes for byte units", nullptr),
    VAR_ROW("sexagesimal", OPT_TYPE_BOOL, 0, sexagesimal,
            "use sexagesimal format HOURS:MM:SS.MICROSECONDS for time units", nullptr),
    FUNC_ROW("pretty", 0, handle_pretty_option,
             "prettify the format of displayed values, make it more human readable", nullptr),
    VAR_ROW("output_format", OPT_TYPE_STRING, 0, output_format,
            "set the output printing format (available formats are: default, compact, csv, flat, "
            "ini, json, xml)",
            "format"),
    VAR_ROW("print_format", OPT_TYPE_STRING, 0, output_format,
            "alias for -output_format (deprecated)", nullptr),
    VAR_ROW("of", OPT_TYPE_STRING, 0, output_format, "alias for -output_format", "format"),
    VAR_ROW("select_streams", OPT_TYPE_STRING, 0, select_streams, "select the specified streams",
            "stream_specifier"),
    FUNC_ROW("sections", OPTF_EXIT, handle_sections_option,
             "print sections structure and section information, and exit", nullptr),
    VAR_ROW("data_dump_format", OPT_TYPE_STRING, 0, data_dump_format,
            "set data dump format (available formats are: xxd, base64)", nullptr),
    VAR_ROW("show_data", OPT_TYPE_BOOL, 0, show_data, "show packets data", nullptr),
    VAR_ROW("show_data_hash", OPT_TYPE_STRING, 0, show_data_hash, "show packets data hash",
            nullptr),
    FUNC_ROW("show_error", 0, handle_show_error_option, "show probing error", nullptr),
    FUNC_ROW("show_format", 0, handle_show_format_option, "show format/container info", nullptr),
    FUNC_ROW("show_frames", 0, handle_show_frames_option, "show frames info", nullptr),
    FUNC_ROW("show_entries", OPTF_TAKES_ARG, handle_show_entries_option,
             "show a set of specified entries", "entry_list"),
    VAR_ROW("show_log", OPT_TYPE_INT, 0, show_log, "show log", nullptr),
    FUNC_ROW("show_packets", 0, handle_show_packets_option, "show packets info", nullptr),
    FUNC_ROW("show_programs", 0, handle_show_programs_option, "show programs info", nullptr),
    FUNC_ROW("show_stream_groups", 0, handle_show_stream_groups_option, "show stream groups info",
             nullptr),
    FUNC_ROW("show_streams", 0, handle_show_streams_option, "show streams info", nullptr),
    FUNC_ROW("show_chapters", 0, handle_show_chapters_option, "show chapters info", nullptr),
    VAR_ROW("count_frames", OPT_TYPE_BOOL, 0, count_frames,
            "count the number of frames per stream", nullptr),
    VAR_ROW("count_packets", OPT_TYPE_BOOL, 0, count_packets,
            "count the number of packets per stream", nullptr),
    FUNC_ROW("show_program_version", 0, handle_show_program_version_option,
             "show scopix version", nullptr),
    FUNC_ROW("show_library_versions", 0, handle_show_library_versions_option,
             "show library versions", nullptr),
    FUNC_ROW("show_versions", 0, handle_show_versions_option, "show program and library versions",
             nullptr),
    FUNC_ROW("show_pixel_formats", 0, handle_show_pixel_formats_option,
             "show pixel format descriptions", nullptr),
    FUNC_ROW("show_optional_fields", OPTF_TAKES_ARG, handle_optional_fields_option,
             "show optional fields", nullptr),
    VAR_ROW("show_private_data", OPT_TYPE_BOOL, 0, show_private_data, "show private data", nullptr),
    VAR_ROW("private", OPT_TYPE_BOOL, 0, show_private_data, "same as show_private_data", nullptr),
    VAR_ROW("analyze_frames", OPT_TYPE_BOOL, 0, analyze_frames,
            "analyze frames to provide additional stream-level information", nullptr),
    VAR_ROW("bitexact", OPT_TYPE_BOOL, 0, bitexact, "force bitexact output", nullptr),
    FUNC_ROW("read_intervals", OPTF_TAKES_ARG, handle_read_intervals_option, "set read intervals",
             "read_intervals"),
    FUNC_ROW("i", OPTF_TAKES_ARG, handle_input_option, "read specified file", "input_file"),
    FUNC_ROW("o", OPTF_TAKES_ARG, handle_output_option, "write to specified output",
             "output_file"),
    FUNC_ROW("print_filename", OPTF_TAKES_ARG, handle_print_filename_option,
             "override the printed input filename", "print_file"),
    VAR_ROW("find_stream_info", OPT_TYPE_BOOL, OPTF_EXPERT | OPTF_INPUT, find_stream_info,
            "read and decode the streams to fill missing information with heuristics", nullptr),
    FUNC_ROW("c", OPTF_TAKES_ARG, handle_codec_option, "force decoder", "decoder_name"),
    FUNC_ROW("codec", OPTF_TAKES_ARG, handle_codec_option, "alias for -c (force decoder)",
             "decoder_name"),
    { nullptr },
};

// The terminating row is left out: 75 array elements give a count of 74.
const int prober_option_count = sizeof(prober_option_table) / sizeof(prober_option_table[0]) - 1;

// 32 common rows, 42 rows of the prober and the terminator make 75. Adding or removing a row means
// changing this number too.
static_assert(sizeof(prober_option_table) / sizeof(prober_option_table[0]) == 75,
              "74 rows and the terminating row");

// ---------------------------------------------------------------------------
// Opening the input.

static void close_input_file(ProbedInput *ifile)
{
    if (ifile->streams) {
        for (int i = 0; i < ifile->nb_streams; i++)
            avcodec_free_context(&ifile->streams[i].dec_ctx);
    }
    av_freep(&ifile->streams);
    ifile->nb_streams = 0;
    avformat_close_input(&ifile->fmt_ctx);
}

// A null name is no error and leaves *out untouched, so the caller must have set it to null. An
// unknown name fails the opening instead of falling back to another decoder.
static int find_forced_decoder(const char *name, const AVCodec **out)
{
    if (!name)
        return 0;
    *out = avcodec_find_decoder_by_name(name);
    if (!*out) {
        av_log(nullptr, AV_LOG_ERROR, "No codec could be found with name '%s'\n", name);
        return AVERROR(EINVAL);
    }
    return 0;
}

// Sets up one decoder per stream. A failure that sets *fatal ends the run
// with status 1 and no further sections.
static int open_stream_decoders(ProbedInput *ifile, bool *fatal)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;

    // At least one element is requested, so an input without streams does not look like an
    // allocation failure.
    ifile->streams = static_cast<ProbedStream *>(
        av_calloc(fmt_ctx->nb_streams ? fmt_ctx->nb_streams : 1, sizeof(*ifile->streams)));
    if (!ifile->streams) {
        *fatal = true;
        return AVERROR(ENOMEM);
    }
    ifile->nb_streams = fmt_ctx->nb_streams;

    for (unsigned i = 0; i < fmt_ctx->nb_streams; i++) {
        ProbedStream *ist = &ifile->streams[i];
        AVStream *stream = fmt_ctx->streams[i];
        const AVCodec *codec = nullptr;
        // Set before any `continue` below, so a stream that ends up without a decoder still has
        // its AVStream for the sections that describe it.
        ist->st = stream;

        // The format context's codec fields hold the decoders forced on the command line. A forced
        // decoder applies to every stream of its media type; the others are looked up by codec id.
        switch (stream->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: codec = fmt_ctx->video_codec; break;
        case AVMEDIA_TYPE_AUDIO: codec = fmt_ctx->audio_codec; break;
        case AVMEDIA_TYPE_SUBTITLE: codec = fmt_ctx->subtitle_codec; break;
        case AVMEDIA_TYPE_DATA: codec = fmt_ctx->data_codec; break;
        default: break;
        }
        if (!codec) {
            // This id means that probing did not identify the codec, so there is nothing to look
            // up. The stream stays in the list with a null dec_ctx.
            if (stream->codecpar->codec_id == AV_CODEC_ID_PROBE) {
                av_log(nullptr, AV_LOG_WARNING, "Failed to probe codec for input stream %d\n", i);
                continue;
            }
            codec = avcodec_find_decoder(stream->codecpar->codec_id);
            if (!codec) {
                av_log(nullptr, AV_LOG_WARNING, "Unsupported codec with id %d for input stream %d\n",
                       stream->codecpar->codec_id, i);
                continue;
            }
        }

        AVDictionary *opts = nullptr;
        int err = codec_options_for_stream(route_codec, stream->codecpar->codec_id, fmt_ctx, stream,
                                           codec, &opts, nullptr);
        // The fatal flag makes scopix_main leave out the error section; the exit status is 1 with
        // or without it.
        if (err < 0) {
            *fatal = true;
            return err;
        }
        ist->dec_ctx = avcodec_alloc_context3(codec);
        if (!ist->dec_ctx) {
            av_dict_free(&opts);
            *fatal = true;
            return AVERROR(ENOMEM);
        }
        // Must precede avcodec_open2: it copies the size, sample format, extradata and other
        // stream parameters that decoders need when they open.
        err = avcodec_parameters_to_context(ist->dec_ctx, stream->codecpar);
        if (err < 0) {
            av_dict_free(&opts);
            *fatal = true;
            return err;
        }
        // Captured log lines are tied to frames; one thread per decoder keeps
        // them in order. It applies from the next stream on.
        if (show_log)
            av_dict_set(&route_codec, "threads", "1", 0);

        // Frames are tied to their packets through pkt_pos/pkt_size, which
        // the decoders fill; no opaque copying is asked for.
        ist->dec_ctx->pkt_timebase = stream->time_base;
        err = avcodec_open2(ist->dec_ctx, codec, &opts);
        if (err < 0) {
            // One damaged stream must not hide the others: like a stream
            // whose codec is unsupported, it is kept without a decoder.
            av_log(nullptr, AV_LOG_WARNING, "Could not open codec for input stream %d\n", i);
            av_dict_free(&opts);
            // Sets dec_ctx back to null, which flush_decoders and probed_stream_decoder take as
            // "no decoder".
            avcodec_free_context(&ist->dec_ctx);
            continue;
        }
        // avcodec_open2 removes the options it recognised, so whatever is left was not known to
        // the decoder. The first leftover fails the opening, but without the fatal flag, so a
        // requested error section is still written.
        const AVDictionaryEntry *t = av_dict_iterate(opts, nullptr);
        if (t) {
            av_log(nullptr, AV_LOG_ERROR, "Option %s for input stream %d not found\n", t->key, i);
            av_dict_free(&opts);
            return AVERROR_OPTION_NOT_FOUND;
        }
        av_dict_free(&opts);
    }
    return 0;
}

// Opens the URL, fills ifile and sets up the decoders. Until ifile->fmt_ctx is assigned this
// function must release the context itself; after that point each failure just returns and
// probe_file's cleanup closes it.
static int open_input_file(ProbedInput *ifile, const char *url, bool *fatal)
{
    int err;
    bool scan_all_pmts_set = false;

    AVFormatContext *fmt_ctx = avformat_alloc_context();
    if (!fmt_ctx)
        return AVERROR(ENOMEM);

    // In the order audio, data, subtitle, video. All four are resolved before the input is
    // touched, so a mistyped decoder name fails without opening anything.
    const AVCodec *forced[4] = {};
    if ((err = find_forced_decoder(forced_decoder_names.audio, &forced[0])) < 0 ||
        (err = find_forced_decoder(forced_decoder_names.data, &forced[1])) < 0 ||
        (err = find_forced_decoder(forced_decoder_names.subtitle, &forced[2])) < 0 ||
        (err = find_forced_decoder(forced_decoder_names.video, &forced[3])) < 0) {
        avformat_free_context(fmt_ctx);
        return err;
    }
    fmt_ctx->audio_codec = forced[0];
    fmt_ctx->data_codec = forced[1];
    fmt_ctx->subtitle_codec = forced[2];
    fmt_ctx->video_codec = forced[3];

    // Only adds the default when the user gave no value. The flag remembers that the entry is
    // ours, so it can be taken out again after opening.
    if (!av_dict_get(route_format, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&route_format, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }
    // On failure the library frees the context.
    if (!forced_input_format)
        devices_register_for_input(url);
    err = avformat_open_input(&fmt_ctx, url, forced_input_format, &route_format);
    if (err < 0) {
        report_file_error(url, err);
        return err;
    }
    ifile->fmt_ctx = fmt_ctx;

    if (print_filename) {
        char *copy = av_strdup(print_filename);
        // The context already belongs to ifile here, so returning is enough to have it closed. The
        // copy is made before the old URL is freed, which leaves the context whole if memory runs
        // out.
        if (!copy)
            return AVERROR(ENOMEM);
        av_freep(&fmt_ctx->url);
        fmt_ctx->url = copy;
    }
    // avformat_open_input leaves the options that nobody consumed in the dictionary. A demuxer
    // that does not know our default would leave it there, and the loop below would warn about an
    // option the user never gave.
    if (scan_all_pmts_set)
        av_dict_set(&route_format, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    for (const AVDictionaryEntry *t = nullptr; (t = av_dict_iterate(route_format, t));)
        av_log(nullptr, AV_LOG_WARNING, "Option %s skipped - not known to demuxer.\n", t->key);

    if (find_stream_info) {
        AVDictionary **opts = nullptr;
        // The option array has one entry for each stream known now. Stream analysis can discover
        // more, so freeing by the later count could run past the end of the array.
        const unsigned orig_nb_streams = fmt_ctx->nb_streams;
        err = stream_info_options_for_file(fmt_ctx, route_codec, &opts);
        if (err < 0)
            return err;
        err = avformat_find_stream_info(fmt_ctx, opts);
        for (unsigned i = 0; opts && i < orig_nb_streams; i++)
            av_dict_free(&opts[i]);
        av_freep(&opts);
        if (err < 0) {
            report_file_error(url, err);
            return err;
        }
    }

    av_dump_format(fmt_ctx, 0, mask_url_passwords(url).c_str(), 0);

    return open_stream_decoders(ifile, fatal);
}

// Drops the frames and state that decoders still hold from one interval, so they cannot leak into
// the next. Streams without a decoder are skipped.
static void flush_decoders(ProbedInput *ifile)
{
    for (int i = 0; i < ifile->nb_streams; i++)
        if (ifile->streams[i].dec_ctx)
            avcodec_flush_buffers(ifile->streams[i].dec_ctx);
}

// Runs the reading passes inside at most one enclosing section. When both kinds are wanted, a
// formatter that supports mixed arrays gets the combined section and any other gets the frames
// section.
static int read_packets_and_frames(AVTextContext *tctx, ProbedInput *ifile)
{
    // Stays -1 when reading is only needed for counting or analysis; then no section is opened or
    // closed.
    int section_id = -1;
    int ret = 0;

    if (probe_request.frames && probe_request.packets &&
        (tctx->formatter->flags & FMT_FLAG_MIXED_ARRAYS))
        section_id = SECTION_ID_PACKETS_AND_FRAMES;
    else if (probe_request.frames)
        section_id = SECTION_ID_FRAMES;
    else if (probe_request.packets)
        section_id = SECTION_ID_PACKETS;
    if (section_id >= 0)
        avtextformat_section_begin(tctx, nullptr, section_id);

    // Shared by all intervals and passed by address, so the position reached in one is available
    // to the next.
    int64_t cur_ts = ifile->fmt_ctx->start_time;
    if (read_intervals_nb == 0) {
        IntervalSpec whole = {};
        ret = process_read_interval(tctx, ifile, &whole, &cur_ts);
    } else {
        for (int i = 0; i < read_intervals_nb; i++) {
            // Flushing is needed between intervals only, as the decoders are fresh before the
            // first, and only when frames are decoded at all.
            if (i > 0 && probe_request.read_frames)
                flush_decoders(ifile);
            ret = process_read_interval(tctx, ifile, &read_intervals[i], &cur_ts);
            if (ret < 0)
                break;
        }
    }

    // Runs after a failed interval as well, so the begin above always has its end and the output
    // stays well nested.
    if (section_id >= 0)
        avtextformat_section_end(tctx);
    return ret;
}

// Probes one input from opening to cleanup. Both success and failure leave through `end`, which is
// why ifile starts zeroed: close_input_file can then handle an input that never opened.
static int probe_file(AVTextContext *tctx, const char *url, bool *fatal)
{
    ProbedInput ifile = {};
    int ret = open_input_file(&ifile, url, fatal);
    if (ret < 0)
        goto end;

    // Must come before the selection below, which writes stream_selected for each stream.
    ret = stream_tally_grow(ifile.fmt_ctx->nb_streams);
    if (ret < 0)
        goto end;

    // The toolkit's specifiers, so that the prober takes the same selection
    // language as the converter (dispositions, groups, usable streams).
    if (select_streams) {
        StreamSpec spec;
        ret = stream_spec_parse(&spec, select_streams, 0, nullptr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", select_streams);
            goto end;
        }
        for (unsigned i = 0; i < ifile.fmt_ctx->nb_streams; i++) {
            AVStream *st = ifile.fmt_ctx->streams[i];
            // The result is stored for the writers, and the discard setting lets the demuxer skip
            // packets of unselected streams instead of delivering them.
            stream_selected[i] = stream_spec_matches(&spec, ifile.fmt_ctx, st, nullptr);
            if (!stream_selected[i])
                st->discard = AVDISCARD_ALL;
        }
        stream_spec_free(&spec);
    } else {
        for (unsigned i = 0; i < ifile.fmt_ctx->nb_streams; i++)
            stream_selected[i] = 1;
    }

    // Decoding is costly, so it is switched on only by a frames section, frame counting, or frame
    // analysis whose results the streams section will show.
    probe_request.read_frames = probe_request.frames || count_frames ||
                                (analyze_frames && probe_request.streams);
    // Analysis adds only stream-level information; without a streams section nobody would show it.
    if (!probe_request.streams)
        analyze_frames = 0;
    probe_request.read_packets = probe_request.packets || count_packets;

    // Reading comes before the streams section, so that the per-stream counts and the results of
    // frame analysis exist by the time the streams are written.
    if (probe_request.read_frames || probe_request.read_packets) {
        ret = read_packets_and_frames(tctx, &ifile);
        if (ret < 0)
            goto end;
    }
    // The sections follow a fixed order: programs, stream groups, streams, chapters, format. The
    // first writer that fails stops the rest and its code becomes the result.
    if (probe_request.programs && (ret = write_programs(tctx, &ifile)) < 0)
        goto end;
    if (probe_request.stream_groups && (ret = write_stream_groups(tctx, &ifile)) < 0)
        goto end;
    if (probe_request.streams && (ret = write_streams(tctx, &ifile)) < 0)
        goto end;
    if (probe_request.chapters && (ret = write_chapters(tctx, &ifile)) < 0)
        goto end;
    if (probe_request.format && (ret = write_format(tctx, &ifile)) < 0)
        goto end;

end:
    // The writers use the streams, decoders and tally arrays, so all of them are released only
    // here, after the last section.
    close_input_file(&ifile);
    stream_tally_free();
    av_freep(&forced_decoder_names.audio);
    av_freep(&forced_decoder_names.data);
    av_freep(&forced_decoder_names.subtitle);
    av_freep(&forced_decoder_names.video);
    return ret;
}

// Writes the failure into the structured output, giving both the negative library code and its
// text, so that a reader of the output need not parse the log.
static void write_error_section(AVTextContext *tctx, int err)
{
    char errbuf[64];
    av_strerror(err, errbuf, sizeof(errbuf));
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_ERROR);
    avtextformat_print_int(tctx, "code", err, 0);
    avtextformat_print_string(tctx, "string", errbuf, 0);
    avtextformat_section_end(tctx);
}

// Call it after the options are parsed and before anything reads probe_request. It starts from an
// empty request, so read_frames and read_packets are false until probe_file computes them.
static void derive_probe_request(void)
{
    ProbeRequest &r = probe_request;
    r = ProbeRequest{};
    r.chapters = section_is_requested(SECTION_ID_CHAPTERS);
    r.error = section_is_requested(SECTION_ID_ERROR);
    r.format = section_is_requested(SECTION_ID_FORMAT);
    // Frames and packets use the direct test, unlike the other sections. These two flags also
    // decide whether the whole input gets read.
    r.frames = section_is_requested_directly(SECTION_ID_FRAMES);
    r.library_versions = section_is_requested(SECTION_ID_LIBRARY_VERSIONS);
    r.packets = section_is_requested_directly(SECTION_ID_PACKETS);
    r.pixel_formats = section_is_requested(SECTION_ID_PIXEL_FORMATS);
    r.pixel_format_flags = section_is_requested(SECTION_ID_PIXEL_FORMAT_FLAGS);
    r.pixel_format_components = section_is_requested(SECTION_ID_PIXEL_FORMAT_COMPONENTS);
    r.program_version = section_is_requested(SECTION_ID_PROGRAM_VERSION);
    r.programs = section_is_requested(SECTION_ID_PROGRAMS);
    r.stream_group_disposition = section_is_requested(SECTION_ID_STREAM_GROUP_DISPOSITION);
    r.stream_groups = section_is_requested(SECTION_ID_STREAM_GROUPS);
    r.stream_group_components = section_is_requested(SECTION_ID_STREAM_GROUP_COMPONENTS);
    r.streams = section_is_requested(SECTION_ID_STREAMS);
    // One flag serves the three places where a stream can be printed: on its own, inside a program
    // and inside a stream group. Requesting the disposition for any of them sets it; stream_tags
    // below works the same way.
    r.stream_disposition = section_is_requested(SECTION_ID_STREAM_DISPOSITION) ||
                           section_is_requested(SECTION_ID_PROGRAM_STREAM_DISPOSITION) ||
                           section_is_requested(SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION);
    r.chapter_tags = section_is_requested(SECTION_ID_CHAPTER_TAGS);
    r.format_tags = section_is_requested(SECTION_ID_FORMAT_TAGS);
    r.frame_tags = section_is_requested(SECTION_ID_FRAME_TAGS);
    r.program_tags = section_is_requested(SECTION_ID_PROGRAM_TAGS);
    r.stream_group_tags = section_is_requested(SECTION_ID_STREAM_GROUP_TAGS);
    r.stream_tags = section_is_requested(SECTION_ID_STREAM_TAGS) ||
                    section_is_requested(SECTION_ID_PROGRAM_STREAM_TAGS) ||
                    section_is_requested(SECTION_ID_STREAM_GROUP_STREAM_TAGS);
    r.packet_tags = section_is_requested(SECTION_ID_PACKET_TAGS);
}

// Restores the defaults given at the definitions, including the ones that are not zero:
// show_optional_fields -1, show_private_data 1 and find_stream_info 1. The captured log entries
// are not touched; free_captured_logs handles those.
void scopix_reset_state(void)
{
    unit = prefix = byte_binary_prefix = sexagesimal = 0;
    av_freep(&output_format);
    av_freep(&select_streams);
    av_freep(&data_dump_format);
    show_data = 0;
    av_freep(&show_data_hash);
    show_log = 0;
    count_frames = count_packets = 0;
    show_optional_fields = -1;
    show_private_data = 1;
    analyze_frames = 0;
    bitexact = 0;
    find_stream_info = 1;
    av_freep(&input_url);
    av_freep(&output_url);
    av_freep(&print_filename);
    forced_input_format = nullptr;
    av_freep(&forced_decoder_names.audio);
    av_freep(&forced_decoder_names.data);
    av_freep(&forced_decoder_names.subtitle);
    av_freep(&forced_decoder_names.video);
    av_freep(&read_intervals);
    read_intervals_nb = 0;
    probe_request = ProbeRequest{};
    stream_tally_free();
    section_selection_reset();
}

// Folds a close result into the run's result: the first real error wins.
static int merge_result(int ret, int err)
{
    return std::min(ret, err);
}

// Runs one probe and returns the exit status, 0 or 1. tctx, wctx and format_buf start as null
// because every early failure jumps to `end`, which releases whatever exists by then.
int scopix_main(int argc, char **argv)
{
    AVTextContext *tctx = nullptr;
    AVTextWriterContext *wctx = nullptr;
    char *format_buf = nullptr;
    bool fatal = false;
    int ret;

    dll_search_path_restrict();
    // Under a file-size limit a write fails with EFBIG and is reported like
    // any write error, instead of the signal ending the process silently.
    signal(SIGXFSZ, SIG_IGN);
    // Unbuffered, so each message appears at once and in order.
    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    cmdline_preparse(argc, argv, prober_option_table);
    avformat_network_init();
    devices_on_demand();
    print_banner(argc, argv, prober_option_table);

    ret = options_parse_simple(nullptr, argc, argv, prober_option_table, handle_input_argument);
    if (ret < 0) {
        // AVERROR_EXIT means that an option such as -sections has done its work and ended the run;
        // this is a success, not an error.
        if (ret == AVERROR_EXIT)
            ret = 0;
        goto end;
    }

    // The option is known only after parsing, so messages logged during parsing are not captured.
    if (show_log)
        av_log_set_callback(capture_log_message);

    derive_probe_request();

    // Version strings differ from build to build, which bit-exact output must not do, so the
    // combination is refused before any output is opened.
    if (bitexact && (probe_request.program_version || probe_request.library_versions)) {
        av_log(nullptr, AV_LOG_ERROR,
               "-bitexact and -show_program_version or -show_library_versions options are "
               "incompatible\n");
        ret = AVERROR(EINVAL);
        goto end;
    }

    {
        // A private copy, because the split below writes into it. "csv=nk=1" becomes the name
        // "csv" and the arguments "nk=1": only the first '=' is replaced.
        format_buf = av_strdup(output_format ? output_format : "default");
        if (!format_buf) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        char *formatter_args = strchr(format_buf, '=');
        if (formatter_args)
            *formatter_args++ = '\0';
        // Catches an option value such as "=nk=1", which has arguments but no name.
        if (!*format_buf) {
            av_log(nullptr, AV_LOG_ERROR, "No name specified for the output format\n");
            ret = AVERROR(EINVAL);
            goto end;
        }
        const AVTextFormatDef *formatter = avtextformat_find_formatter(format_buf);
        if (!formatter) {
            av_log(nullptr, AV_LOG_ERROR, "Unknown output format with name '%s'\n", format_buf);
            ret = AVERROR(EINVAL);
            goto end;
        }

        // 0 stands for xxd, which is also the default when the option is absent, and 1 for base64.
        int dump_format = 0;
        if (data_dump_format && strcmp(data_dump_format, "xxd") != 0) {
            if (strcmp(data_dump_format, "base64") == 0) {
                dump_format = 1;
            } else {
                av_log(nullptr, AV_LOG_ERROR, "Unknown data dump format with name '%s'\n",
                       data_dump_format);
                ret = AVERROR(EINVAL);
                goto end;
            }
        }

        // Created after the format names have been checked, so a mistyped name does not open or
        // truncate the output file.
        ret = output_url ? avtextwriter_create_url(&wctx, output_url)
                         : avtextwriter_create_stdio(&wctx);
        if (ret < 0)
            goto end;

        AVTextContextSettings settings = {};
        settings.key_filter = is_entry_selected;
        settings.show_optional_fields = show_optional_fields;
        settings.show_unit = unit;
        settings.use_prefix = prefix;
        settings.use_byte_binary_prefix = byte_binary_prefix;
        settings.use_sexagesimal = sexagesimal;
        settings.data_dump_format = dump_format;
        // formatter_args points into format_buf, so that buffer is kept until after the context
        // has been closed.
        ret = avtextformat_open(&tctx, formatter, wctx, formatter_args, sections, SECTION_COUNT,
                                &settings, show_data_hash);
        if (ret < 0)
            goto end;
        // XML does not permit most control characters even when escaped, so the text validation
        // has to treat them as invalid. The flag is added after opening because the context does
        // not exist earlier.
        if (formatter == &avtextformatter_xml)
            tctx->utf8_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;
    }

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_ROOT);
    if (probe_request.program_version)
        write_program_version(tctx);
    if (probe_request.library_versions)
        write_library_versions(tctx);
    if (probe_request.pixel_formats)
        write_pixel_formats(tctx);

    // ret keeps the probe's failure even when an error section describes it, so the exit status is
    // 1 either way.
    if (input_url) {
        ret = probe_file(tctx, input_url, &fatal);
        if (ret < 0 && probe_request.error && !fatal)
            write_error_section(tctx, ret);
    } else if (probe_request.packets || probe_request.format || probe_request.programs ||
               probe_request.stream_groups || probe_request.streams || probe_request.chapters ||
               probe_request.error ||
               !(probe_request.program_version || probe_request.library_versions ||
                 probe_request.pixel_formats)) {
        // An input may be missing only when nothing but versions or pixel formats was requested.
        // -show_versions alone succeeds without a file; adding -show_streams, or requesting
        // nothing at all, ends here.
        av_log(nullptr, AV_LOG_INFO, "Simple multimedia streams analyzer\n");
        av_log(nullptr, AV_LOG_INFO, "usage: %s [OPTIONS] INPUT_FILE\n", program_short_name);
        av_log(nullptr, AV_LOG_INFO, "\n");
        av_log(nullptr, AV_LOG_ERROR, "You have to specify one input file.\n");
        av_log(nullptr, AV_LOG_ERROR, "Use -h to get full help or, even better, run 'man %s'.\n",
               program_short_name);
        ret = AVERROR(EINVAL);
    }
    // Closes the root section after a failed probe too, so the document stays complete around
    // whatever was written.
    avtextformat_section_end(tctx);

end:
    // The context goes first: it may still write through the writer.
    if (tctx) {
        int err = avtextformat_close(&tctx);
        if (err < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Writing output failed (closing formatter): %s\n",
                   av_err2str(err));
            ret = merge_result(ret, err);
        }
    }
    if (wctx) {
        // A writer can exist without a context, for instance when avtextformat_open failed, so it
        // is tested on its own.
        int err = avtextwriter_close(&wctx);
        if (err < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Writing output failed (closing writer): %s\n",
                   av_err2str(err));
            ret = merge_result(ret, err);
        }
    }
    // Output lost on standard output is a failure too.
    errno = 0;
    // errno was cleared just above, so a nonzero value after a failed flush belongs to that flush
    // and not to some earlier call.
    const bool flush_failed = fflush(stdout) != 0;
    if (flush_failed || ferror(stdout)) {
        // If the flush succeeds but the stream's error flag is set, an earlier write failed and
        // its errno is gone; EIO stands in for it. A failed flush that left errno at 0 is treated
        // the same way.
        int err = AVERROR(flush_failed && errno ? errno : EIO);
        av_log(nullptr, AV_LOG_ERROR, "Writing output failed (closing writer): %s\n",
               av_err2str(err));
        ret = merge_result(ret, err);
    }

    av_freep(&format_buf);
    if (show_log)
        av_log_set_callback(av_log_default_callback);
    // By now the default callback is back, so no new entry can arrive after the list is freed. The
    // reset comes later still, because it clears show_log, which the test above reads.
    free_captured_logs();
    scopix_reset_state();
    avoption_dicts_free();
    avformat_network_deinit();

    // Callers see only success or failure; the library's error code has already gone to the log or
    // the error section.
    return ret < 0 ? 1 : 0;
}
