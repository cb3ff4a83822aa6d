// The converter's command line: the driver that splits it into groups and
// opens every file with the options of its own group, the per-file option
// record, the per-stream value pickers, codec lookup by name, the overwrite
// check, usage and help, and the option table with its handlers.
#include "devices.h"
#include "vextra.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/cpu.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Turns the command line into opened files. The arguments are split into groups, each group's
// options are applied to a fresh record through the vextra_options table, and the record goes to
// the opener for that kind of file. A table row stores into a global variable, stores at an offset
// of PerFileOptions or calls a handler, and some handlers feed further options back through
// per_file_option_apply. Inputs are opened before outputs, because -map, -target and the overwrite
// check look at input_files. The pickers choose the value for one stream, the last match winning.
#define VEXTRA_OPT_ASSERT(cond) ZQ_ASSERT_AT("zqtools/vextra_opt", cond)

// ---------------------------------------------------------------------------
// Global option variables.

int file_overwrite = 0;
// Set by -n. It can be set together with file_overwrite; output_overwrite_check refuses that pair.
int no_file_overwrite = 0;
int ignore_unknown_streams = 0;
int copy_unknown_streams = 0;
int recast_media = 0;
int do_benchmark = 0;
int do_benchmark_all = 0;
// When cleared, an existing output is refused without a question, unless -y was given.
int stdin_interaction = 1;
int do_pkt_dump = 0;
int do_hex_dump = 0;
float frame_drop_threshold = 0;
int copy_ts = 0;
int start_at_zero = 0;
int copy_tb = -1;
float dts_delta_threshold = 10;
float dts_error_threshold = 3600 * 30;
int exit_on_error = 0;
int abort_on_flags = 0;
// An owned string, replaced through string_replace. It stays text so that a word which is not a
// number can be passed on as typed.
char *filter_nbthreads = nullptr;
// Any nonzero value makes command_line_process fail, so past that point it is 0.
int filter_buffered_frames = 0;
int filter_complex_nbthreads = 0;
int print_graphs = 0;
char *print_graphs_file = nullptr;
char *print_graphs_format = nullptr;
int auto_conversion_filters = 1;
int print_stats = -1;
// In microseconds: half a second until -stats_period changes it.
int64_t stats_period = 500000;
int debug_ts = 0;
float max_error_rate = 2.0 / 3;
char *vstats_filename = nullptr;
int vstats_version = 2;
FILE *vstats_file = nullptr;
AVIOContext *progress_avio = nullptr;
// Set when an existing output is not overwritten. It tells that AVERROR_EXIT apart from the one a
// listing such as "-init_hw_device list" returns.
int overwrite_refused = 0;

// Lets opt_filter_hw_device refuse a second device.
static int filter_hw_device_set = 0;

// ---------------------------------------------------------------------------
// Group definitions: the order fixes the indices of the group lists.

const CmdOptionGroupDef vextra_groups[3] = {
    { "output url", nullptr, OPTF_OUTPUT },
    { "input url", "i", OPTF_INPUT },
    { "loopback decoder", "dec", OPTF_DECODER },
};

// ---------------------------------------------------------------------------
// URLs as printed: the password of the user info is masked.

std::string url_for_print(const char *url)
{
    if (!url)
        return "(null)";
    // A tee output or a concat input can hold several URLs.
    return mask_url_passwords(url);
}

// ---------------------------------------------------------------------------
// Per-file option records.

void per_file_options_reset(PerFileOptions *o, CmdOptionGroup *g)
{
    // Zero is the right start for the fields not set below. Clearing the record this way works
    // only while PerFileOptions holds plain data; a member with a constructor would be destroyed
    // by it.
    memset(o, 0, sizeof(*o));
    o->g = g;
    // AV_NOPTS_VALUE and INT64_MAX stand for "not given", because 0 is a valid position and a
    // valid duration.
    o->start_time = AV_NOPTS_VALUE;
    o->start_time_eof = AV_NOPTS_VALUE;
    o->recording_time = INT64_MAX;
    o->stop_time = INT64_MAX;
    o->limit_filesize = INT64_MAX;
    // output_file_metadata_setup reads INT_MAX as "no -map_chapters" and then searches for an
    // input with chapters; a negative number would turn the copy off.
    o->chapters_input_file = INT_MAX;
    o->accurate_seek = 1;
    // input_sync_apply skips inputs with -1, as 0 would name the first input.
    o->input_sync_ref = -1;
    o->find_stream_info = 1;
    o->mux_max_delay = 0.7f;
    o->shortest_buf_duration = 10.0f;
}

// Frees what the options stored by walking the table, so a new row with an offset needs no change
// here. The maps, attachments and stream ids are filled by handlers and have no such row, so they
// are freed by name at the end. Pointers and counts are cleared, which makes a second call
// harmless. The group o->g is not freed here.
void per_file_options_release(PerFileOptions *o)
{
    for (const CmdOptionDef *po = vextra_options; po->name; po++) {
        if (!(po->flags & OPTF_OFFSET))
            continue;
        void *dst = (uint8_t *)o + po->u.offset;
        if (po->flags & OPTF_PER_SPEC) {
            auto *sol = (StreamSpecifiedValueList *)dst;
            // Alternative rows share the canonical row's list: free it once.
            if (!sol->opt && !sol->nb_opt)
                continue;
            for (int i = 0; i < sol->nb_opt; i++) {
                StreamSpecifiedValue *v = &sol->opt[i];
                av_freep(&v->spec_text);
                // Rows with OPTF_PER_SPEC alone, such as -metadata, keep just the specifier text;
                // a parsed specifier exists for per-stream rows.
                if (po->flags & OPTF_PER_STREAM)
                    stream_spec_free(&v->spec);
                // The value is a union, so str may be freed only when the row's type says it is a
                // string; otherwise a number would be taken for a pointer.
                if (po->type == OPT_TYPE_STRING)
                    av_freep(&v->value.str);
            }
            av_freep(&sol->opt);
            sol->nb_opt = 0;
        } else if (po->type == OPT_TYPE_STRING) {
            av_freep(dst);
        }
    }
    for (int i = 0; i < o->nb_stream_maps; i++)
        av_freep(&o->stream_maps[i].linklabel);
    av_freep(&o->stream_maps);
    o->nb_stream_maps = 0;
    for (int i = 0; i < o->nb_attachments; i++)
        av_freep(&o->attachments[i]);
    av_freep(&o->attachments);
    o->nb_attachments = 0;
    av_dict_free(&o->streamid);
}

// ---------------------------------------------------------------------------
// Per-stream value pickers.

static void multiple_values_warn(void *logctx, const StreamSpecifiedValueList *sol,
                                 const StreamSpecifiedValue *win, const char *what, int index)
{
    const CmdOptionDef *def = sol->def;
    char names[128];
    char value[32];
    const char *val = value;

    // Collects the names the option can be given by, for instance
    // "-codec/-c/-acodec/-vcodec/-scodec/-dcodec" for the codec row. Both calls respect the buffer
    // size, so a longer list is cut.
    snprintf(names, sizeof(names), "-%s", def->name);
    if (def->flags & OPTF_HAS_ALT) {
        for (const char *const *n = def->alt.alt_names; *n; n++)
            av_strlcatf(names, sizeof(names), "/-%s", *n);
    }
    // The list's type tells which union member is valid. A string is printed from where it is,
    // numbers through the small buffer.
    switch (sol->type) {
    case OPT_TYPE_STRING: val = (const char *)win->value.str; break;
    case OPT_TYPE_INT: snprintf(value, sizeof(value), "%d", win->value.i); break;
    case OPT_TYPE_INT64: snprintf(value, sizeof(value), "%" PRId64, win->value.i64); break;
    case OPT_TYPE_FLOAT: snprintf(value, sizeof(value), "%f", win->value.f); break;
    case OPT_TYPE_DOUBLE: snprintf(value, sizeof(value), "%f", win->value.dbl); break;
    default: value[0] = 0; break;
    }
    int has_spec = win->spec_text && *win->spec_text;
    av_log(logctx, AV_LOG_WARNING,
           "Multiple %s options specified for %s %d, only the last option "
           "'-%s%s%s %s' will be used.\n",
           names, what, index, def->name, has_spec ? ":" : "", has_spec ? win->spec_text : "",
           val);
}

// Returns one more than the index of the last matching entry, or 0 when nothing matches. With
// "-c:v A -c:v:0 B" the first video stream matches entries 0 and 1, so the result is 2, B is used
// and a warning names the options.
int per_stream_option_pick(void *logctx, int type, const StreamSpecifiedValueList *sol,
                           AVFormatContext *fc, AVStream *st)
{
    int matches = 0, match_idx = -1;

    VEXTRA_OPT_ASSERT(!sol->nb_opt || sol->type == type);
    for (int i = 0; i < sol->nb_opt; i++) {
        const StreamSpec *ss = &sol->opt[i].spec;
        if (stream_spec_matches(ss, fc, st, logctx)) {
            match_idx = i;
            matches++;
        }
    }
    if (matches > 1 && sol->def)
        multiple_values_warn(logctx, sol, &sol->opt[match_idx], "stream", st->index);
    return match_idx + 1;
}

// Leaves *out alone when no entry matches, so the caller puts its default there first. A string
// result points into the option list and is gone once per_file_options_release has run.
template <typename T>
static void pick_typed(void *logctx, int type, const StreamSpecifiedValueList *sol,
                       AVFormatContext *fc, AVStream *st, T *out)
{
    int idx = per_stream_option_pick(logctx, type, sol, fc, st);
    if (!idx)
        return;
    const StreamSpecifiedValue *v = &sol->opt[idx - 1];
    // The last branch reads the double member for any type not named before it, so another value
    // type needs a branch of its own.
    if constexpr (std::is_same_v<T, const char *>)
        *out = (const char *)v->value.str;
    else if constexpr (std::is_same_v<T, int>)
        *out = v->value.i;
    else if constexpr (std::is_same_v<T, int64_t>)
        *out = v->value.i64;
    else
        *out = v->value.dbl;
}

void per_stream_option_pick_string(void *logctx, const StreamSpecifiedValueList *sol,
                                   AVFormatContext *fc, AVStream *st, const char **out)
{
    pick_typed(logctx, OPT_TYPE_STRING, sol, fc, st, out);
}
void per_stream_option_pick_int(void *logctx, const StreamSpecifiedValueList *sol,
                                AVFormatContext *fc, AVStream *st, int *out)
{
    pick_typed(logctx, OPT_TYPE_INT, sol, fc, st, out);
}
void per_stream_option_pick_int64(void *logctx, const StreamSpecifiedValueList *sol,
                                  AVFormatContext *fc, AVStream *st, int64_t *out)
{
    pick_typed(logctx, OPT_TYPE_INT64, sol, fc, st, out);
}
void per_stream_option_pick_double(void *logctx, const StreamSpecifiedValueList *sol,
                                   AVFormatContext *fc, AVStream *st, double *out)
{
    pick_typed(logctx, OPT_TYPE_DOUBLE, sol, fc, st, out);
}

// Without stream groups in the libraries no specifier can select a group.
int per_group_option_pick(void *logctx, int type, const StreamSpecifiedValueList *sol,
                          AVFormatContext *fc, const void *stg)
{
    VEXTRA_OPT_ASSERT(!sol->nb_opt || sol->type == type);
    return 0;
}
// Like its three siblings below, this runs the type check and leaves *out unchanged, so the
// caller's default stands.
void per_group_option_pick_string(void *logctx, const StreamSpecifiedValueList *sol,
                                  AVFormatContext *fc, const void *stg, const char **out)
{
    per_group_option_pick(logctx, OPT_TYPE_STRING, sol, fc, stg);
}
void per_group_option_pick_int(void *logctx, const StreamSpecifiedValueList *sol,
                               AVFormatContext *fc, const void *stg, int *out)
{
    per_group_option_pick(logctx, OPT_TYPE_INT, sol, fc, stg);
}
void per_group_option_pick_int64(void *logctx, const StreamSpecifiedValueList *sol,
                                 AVFormatContext *fc, const void *stg, int64_t *out)
{
    per_group_option_pick(logctx, OPT_TYPE_INT64, sol, fc, stg);
}
void per_group_option_pick_double(void *logctx, const StreamSpecifiedValueList *sol,
                                  AVFormatContext *fc, const void *stg, double *out)
{
    per_group_option_pick(logctx, OPT_TYPE_DOUBLE, sol, fc, stg);
}

// Takes entries whose specifier is exactly the one letter: for 'v' it finds "-codec:v x" but
// neither "-codec x" nor "-codec:v:0 x". The last one wins, and null means none. It needs no
// stream, so opt_preset can use it while options are still being parsed.
const char *per_type_option_pick_string(const StreamSpecifiedValueList *sol, char mediatype)
{
    const char *ret = nullptr;
    VEXTRA_OPT_ASSERT(!sol->nb_opt || sol->type == OPT_TYPE_STRING);
    for (int i = 0; i < sol->nb_opt; i++) {
        const char *spec = sol->opt[i].spec_text;
        if (spec && spec[0] == mediatype && !spec[1])
            ret = (const char *)sol->opt[i].value.str;
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Codec lookup by name.

int codec_find_by_name(void *logctx, const char *name, enum AVMediaType type, int encoder,
                       const AVCodec **pcodec)
{
    const char *what = encoder ? "encoder" : "decoder";
    const AVCodec *codec = encoder ? avcodec_find_encoder_by_name(name)
                                   : avcodec_find_decoder_by_name(name);
    // The second attempt takes the name as that of a format. "h264" names no encoder, but its
    // descriptor leads to the encoder the library prefers for that id, such as libx264 where it is
    // built in. The choice is logged because the user did not name it.
    if (!codec) {
        const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(name);
        if (desc) {
            codec = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
            if (codec)
                av_log(logctx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", what,
                       codec->name, desc->name);
        }
    }
    if (!codec) {
        av_log(logctx, AV_LOG_FATAL, "Unknown %s '%s'\n", what, name);
        return encoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
    }
    // With -recast_media a codec of another media type is let through. *pcodec is written only on
    // success.
    if (codec->type != type && !recast_media) {
        av_log(logctx, AV_LOG_FATAL, "Invalid %s type '%s'\n", what, name);
        return AVERROR(EINVAL);
    }
    *pcodec = codec;
    return 0;
}

// ---------------------------------------------------------------------------
// Overwrite check.

// Two names denote the same file when they are spelled alike, or when both
// exist and are the same file on disk (a relative spelling or a link).
static int same_file(const char *a, const char *b)
{
    // Comparing the spelling first also covers names that do not exist on disk yet.
    if (!strcmp(a, b))
        return 1;
    struct stat sa, sb;
    // When either file cannot be examined the two count as different; an output that does not
    // exist cannot be one of the existing inputs.
    if (stat(a, &sa) || stat(b, &sb))
        return 0;
    // An inode number is unique only within its device, so both must agree.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The local path a "file" URL names ("file:" prefix dropped).
static const char *file_url_path(const char *url)
{
    // av_strstart moves url past the prefix only when the prefix is there, so a plain path comes
    // back unchanged. The result points into the argument.
    av_strstart(url, "file:", &url);
    return url;
}

// The local files a URL reads: a file, the parts of a concat: URL, and what
// the cache: and subfile: wrappers read.
static void url_local_paths(const char *url, std::vector<std::string> &paths, int depth)
{
    const char *name = avio_find_protocol_name(url);
    // The depth limit ends the recursion for text that nests one wrapper in another many times.
    if (!name || depth > 8)
        return;
    if (!strcmp(name, "file")) {
        paths.emplace_back(file_url_path(url));
        return;
    }
    const char *rest = nullptr;
    if (!strcmp(name, "concat") && av_strstart(url, "concat:", &rest)) {
        std::string parts(rest);
        size_t start = 0;
        // "concat:a.ts|b.ts" leads to one call for "a.ts" and one for "b.ts". The last part has no
        // bar after it; bar is then the text length, start becomes one more than that, and the
        // loop ends. Empty parts are skipped.
        while (start <= parts.size()) {
            size_t bar = parts.find('|', start);
            if (bar == std::string::npos)
                bar = parts.size();
            if (bar > start)
                url_local_paths(parts.substr(start, bar - start).c_str(), paths, depth + 1);
            start = bar + 1;
        }
        return;
    }
    if (!strcmp(name, "cache") || !strcmp(name, "subfile")) {
        // "subfile,,start,0,end,9,,:inner": protocol options end with ",,:"
        const char *opts_end = strstr(url, ",,:");
        // The options count only when their end mark comes before the first colon. In
        // "cache:subfile,,start,0,end,9,,:x" the colon after "cache" comes first, so the text
        // behind it goes to the next call, which then sees the subfile options at the front.
        const char *colon = strchr(url, ':');
        if (opts_end && (!colon || opts_end < colon))
            rest = opts_end + 3;
        else if (colon)
            rest = colon + 1;
        if (rest)
            url_local_paths(rest, paths, depth + 1);
    }
}

// The files a concat list names, relative names taken from the list's folder.
static void concat_list_paths(const char *list_url, std::vector<std::string> &paths)
{
    // Opens the list a second time, apart from the demuxer, just to learn the names in it.
    // Anything that cannot be resolved or opened leaves paths as it was, so the check may know
    // fewer files but does not fail.
    std::vector<std::string> lists;
    url_local_paths(list_url, lists, 0);
    // The list must resolve to exactly one local file to be read here.
    if (lists.size() != 1)
        return;
    FILE *f = fopen(lists[0].c_str(), "r");
    if (!f)
        return;
    std::string dir = lists[0];
    size_t slash = dir.rfind('/');
    // The slash is kept, so joining needs no separator: the list "/a/list.txt" and the entry
    // "b.ts" give "/a/b.ts". A list name without a slash gives an empty prefix, which means the
    // working directory.
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        const char *p = line;
        p += strspn(p, " \t\r\n");
        // av_get_token understands quotes and backslashes, so an entry with blanks in its name
        // comes out whole. It returns an allocated string that has to be freed on every round.
        char *keyword = av_get_token(&p, " \t\r\n");
        if (keyword && !strcmp(keyword, "file")) {
            p += strspn(p, " \t\r\n");
            char *entry = av_get_token(&p, " \t\r\n");
            if (entry && *entry) {
                const char *proto = avio_find_protocol_name(entry);
                // The folder is put in front of bare relative names only. A name starting with
                // '/', one with the "file:" prefix and a URL of another protocol are used as
                // written.
                int relative = proto && !strcmp(proto, "file") && entry[0] != '/' &&
                               !av_strstart(entry, "file:", nullptr);
                std::string full = relative ? dir + entry : std::string(entry);
                url_local_paths(full.c_str(), paths, 1);
            }
            av_free(entry);
        }
        av_free(keyword);
    }
    fclose(f);
}

// The files the movie and amovie sources of a filter graph description read
// (a lavfi input's URL): the "filename" option or the first positional one.
static void graph_text_source_paths(const char *desc, std::vector<std::string> &paths)
{
    // A small scanner, not the library's graph parser. It steps from filter to filter, skips the
    // link labels in brackets and looks into the arguments of movie and amovie only.
    const char *p = desc;
    while (*p) {
        p += strspn(p, " \t\r\n,;");
        if (*p == '[') {
            // Without the closing bracket there is no telling where the next filter starts, so the
            // scan ends.
            const char *close = strchr(p, ']');
            if (!close)
                return;
            p = close + 1;
            continue;
        }
        const char *start = p;
        // For "movie=a.mp4:loop=0[v]" this reads "movie", and the token after the '=' is
        // "a.mp4:loop=0"; the label is skipped on the next round.
        char *filter = av_get_token(&p, "=[],;");
        if (!filter)
            return;
        char *args = nullptr;
        if (*p == '=') {
            p++;
            args = av_get_token(&p, "[],;");
        }
        std::string name(filter);
        // Drops an instance name, so "movie@main" is recognised as "movie". Without an '@' the
        // whole name is kept.
        name = name.substr(0, name.find('@'));
        if (args && (name == "movie" || name == "amovie")) {
            const char *a = args;
            for (int pos = 0; *a; pos++) {
                char *item = av_get_token(&a, ":");
                if (!item)
                    break;
                const char *value = nullptr;
                // The file name is either a named option or the first item when that has no '='.
                // In "a.mp4:loop=0" the item at position 0 qualifies, while "loop=0" does not.
                if (av_strstart(item, "filename=", &value) || (pos == 0 && !strchr(item, '=')))
                    url_local_paths(value ? value : item, paths, 0);
                av_free(item);
                if (*a == ':')
                    a++;
            }
        }
        av_free(args);
        av_free(filter);
        // No token was taken from this character, so without the step the loop would stay here for
        // ever.
        if (p == start && *p) // a stray ']' or '='
            p++;
    }
}

// Every local file the inputs and the filter graphs' sources read.
static std::vector<std::string> input_local_paths(std::vector<int> &owner)
{
    // owner runs parallel to the returned list and holds the input's index for each path, or -1
    // for a path a filter graph reads. resize fills just the entries it adds, so one call after
    // each source labels what that source appended.
    std::vector<std::string> paths;
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *file = input_files[i];
        if (!file->ctx)
            continue;
        const AVInputFormat *fmt = file->ctx->iformat;
        // A lavfi input's URL is a graph description, so the files are found inside its text.
        if (fmt && !strcmp(fmt->name, "lavfi"))
            graph_text_source_paths(file->ctx->url, paths);
        // Formats with AVFMT_NOFILE do not open their URL as a file, so taking it as a path would
        // be misleading.
        if (!fmt || !(fmt->flags & AVFMT_NOFILE)) {
            url_local_paths(file->ctx->url, paths, 0);
            if (fmt && !strcmp(fmt->name, "concat"))
                concat_list_paths(file->ctx->url, paths);
        }
        owner.resize(paths.size(), i);
    }
    auto graph_sources = [&](const FilterGraph *fg) {
        if (!fg)
            return;
        for (int j = 0; j < fg->nb_source_files; j++)
            url_local_paths(fg->source_files[j], paths, 0);
        owner.resize(paths.size(), -1);
    };
    for (int i = 0; i < nb_filtergraphs; i++)
        graph_sources(filtergraphs[i]);
    // The simple graphs hang on the streams of the outputs opened so far; an output or stream slot
    // can be null here.
    for (int i = 0; i < nb_output_files; i++)
        for (int j = 0; output_files[i] && j < output_files[i]->nb_streams; j++)
            if (output_files[i]->streams[j])
                graph_sources(output_files[i]->streams[j]->fg_simple);
    return paths;
}

// Makes two checks on a local output file: whether an existing file may be replaced, and whether
// this run also reads it. The second is made even with -y, since writing would destroy the input
// while it is being read. For other protocols both are skipped. The inputs must be open already. A
// return of 0 means go on.
int output_overwrite_check(const char *filename)
{
    const char *proto_name = avio_find_protocol_name(filename);
    int is_file = proto_name && !strcmp(proto_name, "file");

    if (file_overwrite && no_file_overwrite) {
        fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return AVERROR(EINVAL);
    }

    // With flags 0 avio_check asks only whether the file exists, not whether it can be read or
    // written.
    if (!file_overwrite && is_file && avio_check(filename, 0) == 0) {
        if (stdin_interaction && !no_file_overwrite) {
            fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ",
                    url_for_print(filename).c_str());
            fflush(stderr);
            av_log(nullptr, AV_LOG_QUIET, "%s", "");
            // While the question waits, Ctrl-C should end the program at once, so the default
            // action is restored; the program's own handlers return after a yes.
            signal(SIGINT, SIG_DFL);
            if (!ask_yes_no()) {
                av_log(nullptr, AV_LOG_FATAL, "Not overwriting - exiting\n");
                overwrite_refused = 1;
                return AVERROR_EXIT;
            }
            signal_handlers_install();
        } else {
            av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n",
                   url_for_print(filename).c_str());
            overwrite_refused = 1;
            return AVERROR_EXIT;
        }
    }

    // The paths are gathered anew for each output, because outputs opened in the meantime may have
    // added filter graphs.
    if (is_file) {
        const char *path = file_url_path(filename);
        std::vector<int> owner;
        std::vector<std::string> inputs = input_local_paths(owner);
        for (size_t k = 0; k < inputs.size(); k++) {
            if (!same_file(path, inputs[k].c_str()))
                continue;
            // owner[k] decides the wording: an input has a number the user can look up, a file
            // read by a graph has none.
            if (owner[k] >= 0)
                av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n",
                       url_for_print(filename).c_str(), owner[k]);
            else
                av_log(nullptr, AV_LOG_FATAL,
                       "Output %s same as a file a filter graph reads - exiting\n",
                       url_for_print(filename).c_str());
            av_log(nullptr, AV_LOG_WARNING, "Vextra cannot edit existing files in-place.\n");
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Codec options that no stream used.

int codec_options_check_used(const AVDictionary *opts, const AVDictionary *opts_used,
                             void *logctx, int decode)
{
    // Goes through the given codec options and reports those missing from opts_used. An option
    // meant for the other direction is an error; one of the right direction that found no stream
    // is only a warning.
    const AVClass *cclass = avcodec_get_class();
    const AVClass *fclass = avformat_get_class();
    const int flag = decode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;
    const AVDictionaryEntry *e = nullptr;

    while ((e = av_dict_iterate(opts, e))) {
        if (av_dict_get(opts_used, e->key, nullptr, 0))
            continue;
        // The dictionaries are compared by the full key, but the library knows the bare name:
        // "b:v" is looked up as "b".
        std::string key(e->key);
        size_t colon = key.find(':');
        if (colon != std::string::npos)
            key.resize(colon);
        const AVOption *option = av_opt_find(&cclass, key.c_str(), nullptr, 0,
                                             AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        const AVOption *foption = av_opt_find(&fclass, key.c_str(), nullptr, 0,
                                              AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        // Registering the devices adds their options to what the format class can find. It is put
        // off until an option would otherwise be blamed on the codecs alone.
        if (option && !foption && devices_may_know_option(key.c_str())) {
            devices_register();
            foption = av_opt_find(&fclass, key.c_str(), nullptr, 0,
                                  AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        }
        // An option unknown to the codecs is not judged here, and one that the formats know as
        // well may have been meant for them.
        if (!option || foption)
            continue;
        // With decode set to 0, an option that carries just the decoding flag ends here with
        // EINVAL.
        if (!(option->flags & flag)) {
            av_log(logctx, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a %s option.\n", e->key,
                   option->help ? option->help : "", decode ? "decoding" : "encoding");
            return AVERROR(EINVAL);
        }
        av_log(logctx, AV_LOG_WARNING,
               "Codec AVOption %s (%s) has not been used for any stream. The most likely "
               "reason is either wrong type (e.g. a video option with no video streams) "
               "or that it is a private option of some decoder which was not actually "
               "used for any stream.\n",
               e->key, option->help ? option->help : "");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Usage and help.

void usage_print(void)
{
    av_log(nullptr, AV_LOG_INFO, "Universal media converter\n");
    av_log(nullptr, AV_LOG_INFO,
           "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           "vextra");
    av_log(nullptr, AV_LOG_INFO, "\n");
}

const char program_short_name[] = "vextra";

// The topic only selects how much is printed. An unknown topic is reported, and the basic help
// follows all the same.
void print_program_help(const char *topic, const char *arg)
{
    enum { SHOW_ALL = 0, SHOW_LONG = 1, SHOW_FULL = 2 };
    int show = SHOW_ALL;

    av_log_set_callback(help_log_callback);
    if (topic && !strcmp(topic, "long"))
        show = SHOW_LONG;
    else if (topic && !strcmp(topic, "full"))
        show = SHOW_FULL;
    else if (topic && *topic)
        av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic);

    usage_print();
    printf("Getting help:\n"
           "    -h      -- print basic options\n"
           "    -h long -- print more options\n"
           "    -h full -- print all options (including all format and codec specific "
           "options, very long)\n"
           "    -h type=name -- print all options for the named "
           "decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
           "    See man %s for detailed description of the options.\n"
           "\n"
           "Per-stream options can be followed by :<stream_spec> to apply that option to "
           "specific streams only. <stream_spec> can be a stream index, or v/a/s for "
           "video/audio/subtitle (see manual for full syntax).\n"
           "\n",
           "vextra");
    fflush(stdout);

    const int per_file_media = OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE | OPTF_DATA;
    struct Section {
        const char *header;
        int level; // SHOW_ALL: every form; SHOW_LONG: long and full
        int req, rej;
    };
    // Sections mostly come in pairs: the basic one rejects OPTF_EXPERT and the advanced one
    // requires it. The row -ar is not expert and fits "Audio options", while -sample_fmt is and
    // appears under "Advanced Audio options" from the long help on. Data stream options have one
    // section, shown in the long and full forms.
    static const Section sections[] = {
        { "Print help / information / capabilities:", SHOW_ALL, OPTF_EXIT, OPTF_EXPERT },
        { "Advanced information / capabilities:", SHOW_LONG, OPTF_EXIT | OPTF_EXPERT, 0 },
        { "Global options (affect whole program instead of just one file):", SHOW_ALL, 0,
          OPTF_EXIT | OPTF_EXPERT | OPTF_PER_FILE },
        { "Advanced global options:", SHOW_LONG, OPTF_EXPERT, OPTF_EXIT | OPTF_PER_FILE },
        { "Per-file options (input and output):", SHOW_ALL,
          OPTF_PER_FILE | OPTF_INPUT | OPTF_OUTPUT,
          OPTF_EXIT | OPTF_EXPERT | per_file_media | OPTF_PER_STREAM },
        { "Advanced per-file options (input and output):", SHOW_LONG,
          OPTF_PER_FILE | OPTF_INPUT | OPTF_OUTPUT | OPTF_EXPERT,
          OPTF_EXIT | per_file_media | OPTF_PER_STREAM },
        { "Per-file options (input-only):", SHOW_ALL, OPTF_PER_FILE | OPTF_INPUT,
          OPTF_EXIT | OPTF_EXPERT | per_file_media | OPTF_PER_STREAM | OPTF_OUTPUT },
        { "Advanced per-file options (input-only):", SHOW_LONG,
          OPTF_PER_FILE | OPTF_INPUT | OPTF_EXPERT,
          OPTF_EXIT | per_file_media | OPTF_PER_STREAM | OPTF_OUTPUT },
        { "Per-file options (output-only):", SHOW_ALL, OPTF_PER_FILE | OPTF_OUTPUT,
          OPTF_EXIT | OPTF_EXPERT | per_file_media | OPTF_PER_STREAM | OPTF_INPUT },
        { "Advanced per-file options (output-only):", SHOW_LONG,
          OPTF_PER_FILE | OPTF_OUTPUT | OPTF_EXPERT,
          OPTF_EXIT | per_file_media | OPTF_PER_STREAM | OPTF_INPUT },
        { "Per-stream options:", SHOW_ALL, OPTF_PER_STREAM,
          OPTF_EXIT | OPTF_EXPERT | per_file_media },
        { "Advanced per-stream options:", SHOW_LONG, OPTF_PER_STREAM | OPTF_EXPERT,
          OPTF_EXIT | per_file_media },
        { "Video options:", SHOW_ALL, OPTF_VIDEO,
          OPTF_EXPERT | OPTF_AUDIO | OPTF_SUBTITLE | OPTF_DATA },
        { "Advanced Video options:", SHOW_LONG, OPTF_VIDEO | OPTF_EXPERT,
          OPTF_AUDIO | OPTF_SUBTITLE | OPTF_DATA },
        { "Audio options:", SHOW_ALL, OPTF_AUDIO,
          OPTF_EXPERT | OPTF_VIDEO | OPTF_SUBTITLE | OPTF_DATA },
        { "Advanced Audio options:", SHOW_LONG, OPTF_AUDIO | OPTF_EXPERT,
          OPTF_VIDEO | OPTF_SUBTITLE | OPTF_DATA },
        { "Subtitle options:", SHOW_ALL, OPTF_SUBTITLE,
          OPTF_EXPERT | OPTF_VIDEO | OPTF_AUDIO | OPTF_DATA },
        { "Advanced Subtitle options:", SHOW_LONG, OPTF_SUBTITLE | OPTF_EXPERT,
          OPTF_VIDEO | OPTF_AUDIO | OPTF_DATA },
        { "Data stream options:", SHOW_LONG, OPTF_DATA, OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE },
    };
    for (const Section &s : sections) {
        if (s.level > show)
            continue;
        help_print_options(vextra_options, s.header, s.req, s.rej);
    }
    printf("\n");
    fflush(stdout);

    if (show == SHOW_FULL) {
        // The devices are registered before the classes are listed, so that their options can be
        // found through the format class.
        devices_register();
        help_print_class_options(avcodec_get_class(),
                                 AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
        help_print_class_options(avformat_get_class(),
                                 AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
        help_print_class_options(sws_get_class(),
                                 AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
        help_print_class_options(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
        help_print_class_options(avfilter_get_class(), AV_OPT_FLAG_VIDEO_PARAM |
                                                           AV_OPT_FLAG_AUDIO_PARAM |
                                                           AV_OPT_FLAG_FILTERING_PARAM);
        help_print_class_options(av_bsf_get_class(), AV_OPT_FLAG_VIDEO_PARAM |
                                                         AV_OPT_FLAG_AUDIO_PARAM |
                                                         AV_OPT_FLAG_BSF_PARAM);
    }
}

// ---------------------------------------------------------------------------
// The driver.

int group_files_open(const CmdOptionGroupList *l, const char *kind, Scheduler *sch,
                     GroupOpener open_file)
{
    // Handles the groups in their order in the list. The first failure ends the loop, and files
    // opened before it are not closed here.
    for (int i = 0; i < l->nb_groups; i++) {
        CmdOptionGroup *g = &l->groups[i];
        PerFileOptions o;
        // A new record for each group keeps one file's options from reaching the next.
        per_file_options_reset(&o, g);

        int ret = option_group_apply(&o, g, vextra_options);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", kind,
                   url_for_print(g->arg).c_str());
            per_file_options_release(&o);
            return ret;
        }

        // Stream groups cannot be made with the installed libraries: say so
        // before anything of this output is built.
        if (!strcmp(kind, "output") && o.stream_groups.nb_opt) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Stream groups are not supported by the installed media libraries.\n");
            per_file_options_release(&o);
            ret = AVERROR(ENOSYS);
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", kind,
                   url_for_print(g->arg).c_str());
            return ret;
        }

        av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", kind,
               url_for_print(g->arg).c_str());
        ret = open_file(&o, g->arg, sch);
        // The record is released before the result is looked at, so success and failure share one
        // path. Nothing an opener keeps may therefore point into strings the record still owns.
        per_file_options_release(&o);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", kind,
                   url_for_print(g->arg).c_str());
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

// Works out the real start of inputs whose format can have timestamp jumps. The container's start
// time may belong to a stream that is discarded, so the earliest start among the streams in use
// replaces it. It also fills start_time_effective for every input, which input_sync_apply reads,
// so this must run first.
void input_start_times_correct(void)
{
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *ifile = input_files[i];
        AVFormatContext *is = ifile->ctx;
        int64_t new_start_time = INT64_MAX;
        int64_t diff, abs_start_seek;

        ifile->start_time_effective = is->start_time;
        if (is->start_time == AV_NOPTS_VALUE || !(is->iformat->flags & AVFMT_TS_DISCONT))
            continue;

        for (unsigned j = 0; j < is->nb_streams; j++) {
            AVStream *st = is->streams[j];
            // Discarded streams and streams without a start time must not take part in the
            // minimum.
            if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE)
                continue;
            new_start_time = FFMIN(new_start_time,
                                   av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
        }
        // No stream has a start time: nothing to correct by.
        if (new_start_time == INT64_MAX)
            continue;

        // If the container starts at 1.0 s because of a discarded stream and the earliest used one
        // starts at 1.4 s, diff is 400000. Without -copyts and -ss the offset becomes -1400000,
        // which puts the first used timestamp at 0.
        diff = new_start_time - is->start_time;
        if (diff) {
            av_log(nullptr, AV_LOG_VERBOSE, "Correcting start time of Input #%d by %" PRId64
                   " us.\n", i, diff);
            ifile->start_time_effective = new_start_time;
            if (copy_ts && start_at_zero)
                ifile->ts_offset = -new_start_time;
            else if (!copy_ts) {
                abs_start_seek = is->start_time +
                                 (ifile->start_time != AV_NOPTS_VALUE ? ifile->start_time : 0);
                // The later of the two points wins. With the starts 1.0 s and 1.4 s and a seek to
                // 10 s, abs_start_seek is 11000000, so the offset is -11000000 and the seek point
                // lands at 0.
                ifile->ts_offset = abs_start_seek > new_start_time ? -abs_start_seek
                                                                   : -new_start_time;
            } else if (copy_ts)
                ifile->ts_offset = 0;
            // The branches above assign the offset afresh, so the value given with -itsoffset has
            // to be added again.
            ifile->ts_offset += ifile->input_ts_offset;
        }
    }
}

// Shifts each input that names a reference so that the same moment gets the same timestamp in
// both. It builds on the offsets that input_start_times_correct has set. A bad index, or -copyts
// without -start_at_zero, is an error; a pair that cannot be compared is reported and left alone.
int input_sync_apply(void)
{
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *self = input_files[i];
        int ref_idx = self->input_sync_ref;
        if (ref_idx == -1 || ref_idx == i)
            continue;
        if (ref_idx < -1 || ref_idx >= nb_input_files) {
            av_log(nullptr, AV_LOG_FATAL,
                   "-isync for input %d references non-existent input %d.\n", i, ref_idx);
            return AVERROR(EINVAL);
        }
        if (copy_ts && !start_at_zero) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Use of -isync requires that start_at_zero be set if copyts is set.\n");
            return AVERROR(EINVAL);
        }
        InputFile *ref = input_files[ref_idx];
        // A reference that follows a third input would have an offset depending on the order of
        // this loop. An input without a reference, or one that names itself, is never moved here
        // and can be relied on.
        if (ref->input_sync_ref != -1 && ref->input_sync_ref != ref_idx) {
            av_log(nullptr, AV_LOG_ERROR,
                   "-isync for input %d references a resynced input %d. Sync not set.\n", i,
                   ref_idx);
            continue;
        }
        int64_t self_start, ref_start;
        // The real-time clock is preferred, as it compares separate recordings. Both inputs must
        // offer the same kind of time, because a difference between two unlike clocks means
        // nothing.
        if (self->ctx->start_time_realtime != AV_NOPTS_VALUE &&
            ref->ctx->start_time_realtime != AV_NOPTS_VALUE) {
            self_start = self->ctx->start_time_realtime;
            ref_start = ref->ctx->start_time_realtime;
        } else if (self->start_time_effective != AV_NOPTS_VALUE &&
                   ref->start_time_effective != AV_NOPTS_VALUE) {
            self_start = self->start_time_effective;
            ref_start = ref->start_time_effective;
        } else {
            av_log(nullptr, AV_LOG_INFO,
                   "Unable to identify start times for Inputs #%d and %d both. No sync "
                   "adjustment made.\n",
                   i, ref_idx);
            continue;
        }
        // If this input started 2 s after its reference, adjust is 2000000 and its timestamps move
        // 2 s later.
        int64_t adjust = self_start - ref_start;
        if (!copy_ts) {
            // Without -copyts a seek point is moved to 0, which hides how far each input was
            // seeked. With -ss 5 on this input and none on the reference, 5000000 is added back.
            int64_t self_seek = self->start_time != AV_NOPTS_VALUE ? self->start_time : 0;
            int64_t ref_seek = ref->start_time != AV_NOPTS_VALUE ? ref->start_time : 0;
            adjust += self_seek - ref_seek;
        }
        // The reference is itself moved by its -itsoffset, so this input has to follow by the same
        // amount.
        adjust += ref->input_ts_offset;
        self->ts_offset += adjust;
        av_log(nullptr, AV_LOG_INFO,
               "Adjusted ts offset for Input #%d by %" PRId64 " us to sync with Input #%d.\n",
               i, adjust, ref_idx);
    }
    return 0;
}

// Frees the graph descriptions still held. Slots whose text went to graph_new are null by then,
// and freeing null does nothing.
static void global_options_release(GlobalOptions *go)
{
    for (int i = 0; i < go->nb_filtergraphs; i++)
        av_freep(&go->filtergraphs[i]);
    av_freep(&go->filtergraphs);
    go->nb_filtergraphs = 0;
}

// Runs the whole start in a fixed order: split, global options, complex graphs, inputs, outputs,
// loopback decoders, binding of the graphs, then timestamps. split holds the groups, so it must
// outlive every opening. On failure the option data is freed and the code returned; files opened
// so far are not closed here.
int command_line_process(int argc, char **argv, Scheduler *sch)
{
    // These variables are declared at the top because C++ does not let a goto to the fail label
    // jump past an initialisation in the same scope.
    GlobalOptions go = { sch, nullptr, 0 };
    CmdLineSplit split;
    const char *errmsg = nullptr;
    int ret;

    memset(&split, 0, sizeof(split));
    ret = cmdline_split(&split, argc, argv, vextra_options, vextra_groups,
                        FF_ARRAY_ELEMS(vextra_groups));
    if (ret < 0) {
        errmsg = "splitting the argument list";
        goto fail;
    }

    // The global options come first, since settings such as copy_ts or recast_media influence how
    // files are opened.
    ret = option_group_apply(&go, &split.global_group, vextra_options);
    if (ret < 0) {
        errmsg = "parsing global options";
        goto fail;
    }
    // The installed libavfilter has no limit on buffered frames; asking for
    // one must not silently do nothing.
    if (filter_buffered_frames) {
        av_log(nullptr, AV_LOG_ERROR,
               "-filter_buffered_frames is not supported by the installed libavfilter\n");
        ret = AVERROR(ENOSYS);
        errmsg = "parsing global options";
        goto fail;
    }

    ret = graph_printer_format_check();
    if (ret < 0) {
        errmsg = "parsing global options";
        goto fail;
    }

    // From here on files, pipes and devices may be opened, and an interrupt has to be handled by
    // the program's own handlers.
    signal_handlers_install();

    for (int i = 0; i < go.nb_filtergraphs; i++) {
        char *desc = go.filtergraphs[i];
        // The text passes to graph_new, so the slot is cleared before the call; otherwise
        // global_options_release would free it a second time when a later step fails.
        go.filtergraphs[i] = nullptr;
        ret = graph_new(nullptr, desc, sch);
        if (ret < 0) {
            errmsg = "";
            goto fail;
        }
    }

    // Every input has to be open before the first output group is handled: -map resolves its
    // streams while the options are parsed, -target reads the inputs' time bases, and the
    // overwrite check compares paths.
    ret = group_files_open(&split.group_lists[GROUP_INFILE], "input", sch, input_file_create);
    if (ret < 0) {
        errmsg = "opening input files";
        goto fail;
    }
    ret = group_files_open(&split.group_lists[GROUP_OUTFILE], "output", sch,
                           output_file_create);
    if (ret < 0) {
        errmsg = "opening output files";
        goto fail;
    }
    ret = group_files_open(&split.group_lists[GROUP_DECODER], "decoder", sch,
                           loopback_decoder_new);
    if (ret < 0) {
        errmsg = "creating loopback decoders";
        goto fail;
    }
    // Binding waits until inputs, outputs and loopback decoders exist, as a graph's ends may refer
    // to them.
    ret = filter_graphs_bind();
    if (ret < 0) {
        errmsg = "binding filtergraph inputs/outputs";
        goto fail;
    }
    // The order of these two counts: the first may replace ts_offset, the second adds to it.
    input_start_times_correct();
    ret = input_sync_apply();
    if (ret < 0) {
        errmsg = "applying -isync";
        goto fail;
    }

    global_options_release(&go);
    cmdline_split_free(&split);
    return 0;

fail:
    global_options_release(&go);
    cmdline_split_free(&split);
    // AVERROR_EXIT is an orderly stop, for instance after a list was printed or an overwrite was
    // refused, so no error line follows.
    if (ret != AVERROR_EXIT)
        av_log(nullptr, AV_LOG_FATAL, "Error %s: %s\n", errmsg ? errmsg : "", av_err2str(ret));
    return ret;
}

// ---------------------------------------------------------------------------
// Option handlers.

// Applies another option of the same file group. Only per-file rows may be
// reached this way: a global row's handler expects the global record.
static int per_file_option_apply(PerFileOptions *o, const char *opt, const char *arg)
{
    // The row is looked up here just for its flags; option_parse_one finds it again when it
    // applies the option. A row without a name means that nothing was found.
    const CmdOptionDef *po = option_find_row(vextra_options, opt);
    // "noautorotate" is no row, but without the "no" it leads to autorotate. The full name is
    // tried first, so a row whose own name begins with "no" would not be cut.
    if (!po->name && !strncmp(opt, "no", 2)) {
        const char *rest = opt + 2;
        if (*rest == '/')
            rest++;
        po = option_find_row(vextra_options, rest);
    }
    if (!po->name || !(po->flags & OPTF_PER_FILE))
        return AVERROR_OPTION_NOT_FOUND;
    int ret = option_parse_one(o, opt, arg, vextra_options);
    // Success is reduced to 0, so callers see either 0 or an error.
    return ret < 0 ? ret : 0;
}

// Redirects an alias such as -vcodec to the canonical row with a media-type
// specifier such as -codec:v.
static int alias_apply(void *optctx, const char *target, const char *arg)
{
    return per_file_option_apply((PerFileOptions *)optctx, target, arg);
}

// Each of these handlers stores its value as if the canonical option had been typed at this point.
// "-vcodec A -c:v B" therefore gives two entries in the same list, and the later one wins when a
// stream picks its value.
static int opt_video_codec(void *o, const char *opt, const char *arg) { return alias_apply(o, "codec:v", arg); }
static int opt_audio_codec(void *o, const char *opt, const char *arg) { return alias_apply(o, "codec:a", arg); }
static int opt_subtitle_codec(void *o, const char *opt, const char *arg) { return alias_apply(o, "codec:s", arg); }
static int opt_data_codec(void *o, const char *opt, const char *arg) { return alias_apply(o, "codec:d", arg); }
static int opt_video_frames(void *o, const char *opt, const char *arg) { return alias_apply(o, "frames:v", arg); }
static int opt_audio_frames(void *o, const char *opt, const char *arg) { return alias_apply(o, "frames:a", arg); }
static int opt_data_frames(void *o, const char *opt, const char *arg) { return alias_apply(o, "frames:d", arg); }
static int opt_video_filters(void *o, const char *opt, const char *arg) { return alias_apply(o, "filter:v", arg); }
static int opt_audio_filters(void *o, const char *opt, const char *arg) { return alias_apply(o, "filter:a", arg); }
static int opt_audio_qscale(void *o, const char *opt, const char *arg) { return alias_apply(o, "q:a", arg); }

// -atag, -vtag, -stag: "tag:" and the first letter of the option name.
static int opt_type_tag(void *o, const char *opt, const char *arg)
{
    // "vtag" becomes "tag:v", which with its terminator takes 6 of the 8 bytes.
    char name[8];
    snprintf(name, sizeof(name), "tag:%c", opt[0]);
    return alias_apply(o, name, arg);
}

// Keeps the specifier of the old name: "qscale:a" has ":a" after the six letters and becomes
// "q:a". Without a specifier the value is taken for video, with a warning.
static int opt_qscale(void *optctx, const char *opt, const char *arg)
{
    if (!strcmp(opt, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return alias_apply(optctx, "q:v", arg);
    }
    std::string name = std::string("q") + (opt + strlen("qscale"));
    return alias_apply(optctx, name.c_str(), arg);
}

// Bit rates have no field in the record; they go to the group's codec dictionary with the
// specifier in the key. "-b:a 128k" is stored under "b:a" as given, while "-ab" and a bare "-b"
// are rewritten to "b:a" and "b:v". A later value replaces an earlier one.
static int opt_bitrate(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    if (!strcmp(opt, "ab"))
        return av_dict_set(&o->g->codec_dict, "b:a", arg, 0);
    if (!strcmp(opt, "b")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        return av_dict_set(&o->g->codec_dict, "b:v", arg, 0);
    }
    return av_dict_set(&o->g->codec_dict, opt, arg, 0);
}

// Works like opt_bitrate: a bare "-profile" is stored for video with a warning, and a name with a
// specifier is used as the key unchanged.
static int opt_profile(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    if (!strcmp(opt, "profile")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        return av_dict_set(&o->g->codec_dict, "profile:v", arg, 0);
    }
    return av_dict_set(&o->g->codec_dict, opt, arg, 0);
}

// The timecode is stored twice, as global metadata for the file and as the gop_timecode option for
// an encoder. The second store is tried only when the first succeeded. The built text is freed in
// both cases, as the option list keeps its own copy.
static int opt_timecode(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    char *tcr = av_asprintf("timecode=%s", arg);
    if (!tcr)
        return AVERROR(ENOMEM);
    int ret = alias_apply(o, "metadata:g", tcr);
    av_free(tcr);
    if (ret >= 0)
        ret = av_dict_set(&o->g->codec_dict, "gop_timecode", arg, 0);
    return ret;
}

static int opt_recording_timestamp(void *optctx, const char *opt, const char *arg)
{
    int64_t us;
    // The last argument 0 asks for a point in time, not a duration; the result is in microseconds.
    if (av_parse_time(&us, arg, 0) < 0)
        return AVERROR(EINVAL);
    time_t secs = (time_t)(us / 1000000);
    struct tm tm;
    char buf[128];
    // The time is broken down as UTC, so %z prints a zero offset and the tag does not depend on
    // the local time zone. strftime returns 0 when the text does not fit.
    if (!gmtime_r(&secs, &tm) ||
        !strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &tm))
        return AVERROR(EINVAL);
    int ret = alias_apply(optctx, "metadata", buf);
    av_log(nullptr, AV_LOG_WARNING,
           "%s is deprecated, set the 'creation_time' metadata tag instead.\n", opt);
    return ret;
}

// Splits "0:257" at the colon and stores "257" under the key "0". The id is kept as text and not
// checked here. A second value for the same index replaces the first.
static int opt_streamid(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    char idx_str[16];
    char *p;

    // A longer argument would lose characters of the id: refuse it.
    av_strlcpy(idx_str, arg, sizeof(idx_str));
    // The order within the condition matters: p is set by the second test, and when the length
    // test already fails the function returns without using it.
    if (strlen(arg) >= sizeof(idx_str) || !(p = strchr(idx_str, ':'))) {
        av_log(nullptr, AV_LOG_FATAL,
               "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg, opt);
        return AVERROR(EINVAL);
    }
    *p++ = '\0';
    return av_dict_set(&o->streamid, idx_str, p, 0);
}

// The count rises before the string is copied. If the copy fails the last slot is null, which
// per_file_options_release can free like any other.
static int opt_attach(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    int ret = array_grow((void **)&o->attachments, sizeof(*o->attachments), &o->nb_attachments,
                         o->nb_attachments + 1);
    if (ret < 0)
        return ret;
    o->attachments[o->nb_attachments - 1] = av_strdup(arg);
    if (!o->attachments[o->nb_attachments - 1])
        return AVERROR(ENOMEM);
    return 0;
}

// Only keeps the text; the graph is made later by command_line_process, when the other global
// options are in place. The row is a global one, which is why optctx is a GlobalOptions here and
// not a per-file record.
static int opt_filter_complex(void *optctx, const char *opt, const char *arg)
{
    GlobalOptions *go = (GlobalOptions *)optctx;
    int ret = array_grow((void **)&go->filtergraphs, sizeof(*go->filtergraphs),
                         &go->nb_filtergraphs, go->nb_filtergraphs + 1);
    if (ret < 0)
        return ret;
    go->filtergraphs[go->nb_filtergraphs - 1] = av_strdup(arg);
    if (!go->filtergraphs[go->nb_filtergraphs - 1])
        return AVERROR(ENOMEM);
    return 0;
}

// The copy is made before the old string is freed. A failed copy keeps the old value, and arg may
// even be the string that is being replaced.
static int string_replace(char **dst, const char *arg)
{
    char *s = av_strdup(arg);
    if (!s)
        return AVERROR(ENOMEM);
    av_free(*dst);
    *dst = s;
    return 0;
}

// Sixteen threads for each CPU: with 8 CPUs the limit is 128. The lower bound of 1 keeps the limit
// positive whatever the CPU count reports.
int thread_count_limit(void)
{
    return 16 * FFMAX(av_cpu_count(), 1);
}

// Counts up to the limit pass unchanged, 0 included; a larger one is lowered with a warning. The
// wide type lets a caller pass LLONG_MAX for a number that overflowed.
int thread_count_capped(void *logctx, const char *option, long long count)
{
    const int limit = thread_count_limit();
    if (count <= limit)
        return (int)count;
    av_log(logctx, AV_LOG_WARNING, "-%s %lld is more threads than this machine can use; "
           "using %d\n", option, count, limit);
    return limit;
}

// A count beyond the limit in a "threads" entry is lowered to the limit;
// "auto" and other words are left to the library.
void thread_option_cap(void *logctx, const char *option, AVDictionary **dict, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(*dict, key, nullptr, 0);
    if (!e)
        return;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(e->value, &end, 10);
    // The whole value has to be a number. A text without digits, or with anything after them,
    // stays as it is.
    if (end == e->value || *end)
        return;
    // A number outside the range of long long counts as too many threads, in either direction.
    if (errno == ERANGE)
        n = LLONG_MAX;
    if (n > thread_count_limit())
        av_dict_set_int(dict, key, thread_count_capped(logctx, option, n), 0);
}

// Stores the text as typed unless it is a number above the limit. With 8 CPUs "1000" is stored as
// "128", while "auto" or "4" stays unchanged.
static int opt_filter_threads(void *optctx, const char *opt, const char *arg)
{
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(arg, &end, 10);
    if (end != arg && !*end && (errno == ERANGE || n > thread_count_limit())) {
        char capped[32];
        snprintf(capped, sizeof(capped), "%d",
                 thread_count_capped(nullptr, opt, errno == ERANGE ? LLONG_MAX : n));
        return string_replace(&filter_nbthreads, capped);
    }
    return string_replace(&filter_nbthreads, arg);
}

static int opt_vstats_file(void *optctx, const char *opt, const char *arg)
{
    return string_replace(&vstats_filename, arg);
}

// Makes a name from the local time of day: 14:23:05 gives "vstats_142305.log". The buffer may be a
// local one because opt_vstats_file copies the string.
static int opt_vstats(void *optctx, const char *opt, const char *arg)
{
    char filename[40];
    time_t today2 = time(nullptr);
    struct tm tm;

    if (!localtime_r(&today2, &tm)) {
        int err = errno ? errno : EINVAL;
        av_log(nullptr, AV_LOG_FATAL, "Unable to get current time: %s\n", strerror(err));
        return AVERROR(err);
    }
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return opt_vstats_file(optctx, opt, filename);
}

static int opt_progress(void *optctx, const char *opt, const char *arg)
{
    AVIOContext *avio = nullptr;
    // "pipe:" without a number means standard output when a URL is opened for writing.
    if (!strcmp(arg, "-"))
        arg = "pipe:";
    // The new output is opened before the old one is closed, so an earlier -progress stays in use
    // when this one fails. int_cb lets an interrupt end an open that blocks.
    int ret = avio_open2(&avio, arg, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n",
               url_for_print(arg).c_str(), av_err2str(ret));
        return ret;
    }
    // A second -progress replaces the first output.
    avio_closep(&progress_avio);
    progress_avio = avio;
    return 0;
}

// The text is read as a duration, so "0.5" gives 500000 microseconds. The global is changed only
// after the value has proved to be positive.
static int opt_stats_period(void *optctx, const char *opt, const char *arg)
{
    int64_t user_stats_period;
    int ret = av_parse_time(&user_stats_period, arg, 1);
    if (ret < 0)
        return ret;
    if (user_stats_period <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
        return AVERROR(EINVAL);
    }
    stats_period = user_stats_period;
    av_log(nullptr, AV_LOG_INFO, "vextra stats and -progress period set to %s.\n", arg);
    return 0;
}

// A small option table lets the library parse text such as "empty_output+empty_output_stream". The
// entries belong together through the shared unit name "flags". The result is built on the present
// abort_on_flags, so a later "+empty_output" adds to what an earlier option set.
static int opt_abort_on(void *optctx, const char *opt, const char *arg)
{
    static const AVOption opts[] = {
        { "abort_on", nullptr, 0, AV_OPT_TYPE_FLAGS, { .i64 = 0 }, (double)INT64_MIN,
          (double)INT64_MAX, 0, "flags" },
        { "empty_output", nullptr, 0, AV_OPT_TYPE_CONST, { .i64 = ABORT_ON_FLAG_EMPTY_OUTPUT },
          0, 0, 0, "flags" },
        { "empty_output_stream", nullptr, 0, AV_OPT_TYPE_CONST,
          { .i64 = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM }, 0, 0, 0, "flags" },
        { nullptr },
    };
    static const AVClass klass = {
        "", av_default_item_name, opts, LIBAVUTIL_VERSION_INT,
    };
    const AVClass *pclass = &klass;
    return av_opt_eval_flags(&pclass, &opts[0], arg, &abort_on_flags);
}

static int opt_sdp_file(void *optctx, const char *opt, const char *arg)
{
    GlobalOptions *go = (GlobalOptions *)optctx;
    return scheduler_set_sdp_path(go->sch, arg);
}

// The CPU-time limit: the system sends SIGXCPU when it is reached.
static int opt_timelimit(void *optctx, const char *opt, const char *arg)
{
    double lim;
    // The number is checked as an int from 0 up. A limit of 60 gives a soft limit of 60 s and a
    // hard limit of 65 s of CPU time.
    int ret = option_parse_number(opt, arg, OPT_TYPE_INT, 0, INT_MAX, &lim);
    if (ret < 0)
        return ret;
    // SIGXCPU at the soft limit stops the run the orderly way; the hard limit
    // (SIGKILL) leaves the flushing encoders and the trailer some CPU time.
    struct rlimit rl = { (rlim_t)lim, (rlim_t)lim + 5 };
    struct rlimit cur;
    // An unprivileged process cannot raise its hard limit again.
    if (!getrlimit(RLIMIT_CPU, &cur) && cur.rlim_max != RLIM_INFINITY && cur.rlim_max < rl.rlim_max) {
        // When the present hard limit is lower, both values are brought down to fit: asking for 60
        // under a hard limit of 40 gives 40 and 40. A soft limit above the hard one would make
        // setrlimit fail.
        rl.rlim_max = cur.rlim_max;
        rl.rlim_cur = FFMIN(rl.rlim_cur, cur.rlim_max);
    }
    if (setrlimit(RLIMIT_CPU, &rl)) {
        int err = errno;
        av_log(nullptr, AV_LOG_ERROR, "setrlimit(RLIMIT_CPU) failed: %s\n", strerror(err));
        return AVERROR(err);
    }
    return 0;
}

static void hw_device_types_print(void)
{
    // AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
    enum AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
        printf("%s\n", av_hwdevice_get_type_name(type));
    printf("\n");
    fflush(stdout);
}

static int opt_hwaccels(void *optctx, const char *opt, const char *arg)
{
    printf("Hardware acceleration methods:\n");
    hw_device_types_print();
    return 0;
}

// "list" prints the types and returns AVERROR_EXIT, which stops the start without an error line.
// Any other text describes a device to create.
static int opt_init_hw_device(void *optctx, const char *opt, const char *arg)
{
    if (!strcmp(arg, "list")) {
        printf("Supported hardware device types:\n");
        hw_device_types_print();
        return AVERROR_EXIT;
    }
    return hw_device_create_from_spec(arg, nullptr);
}

static int opt_qsv_device(void *optctx, const char *opt, const char *arg)
{
    // A short form of -init_hw_device: the argument becomes the child_device of a specification
    // with a fixed name.
    char *spec = av_asprintf("qsv=__qsv_device:hw_any,child_device=%s", arg);
    if (!spec)
        return AVERROR(ENOMEM);
    int ret = hw_device_create_from_spec(spec, nullptr);
    av_free(spec);
    return ret;
}

// The name is looked up at once, so the device must have been created before this option is
// handled. The flag is set only on success.
static int opt_filter_hw_device(void *optctx, const char *opt, const char *arg)
{
    if (filter_hw_device_set) {
        av_log(nullptr, AV_LOG_ERROR, "Only one filter device can be used.\n");
        return AVERROR(EINVAL);
    }
    HwDevice *dev = hw_device_by_name(arg);
    if (!dev) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid filter device %s.\n", arg);
        return AVERROR(EINVAL);
    }
    filter_hw_device = dev;
    filter_hw_device_set = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// -map

int view_spec_parse(const char **pspec, ViewSpecifier *vs)
{
    // Reads an optional view part at *pspec and moves *pspec behind it. Text that does not start
    // with one of the prefixes is not an error: the type stays VIEW_SPECIFIER_TYPE_NONE and *pspec
    // stays in place. On an error *pspec is not moved either.
    const char *spec = *pspec;
    char *endptr;

    vs->type = VIEW_SPECIFIER_TYPE_NONE;
    vs->val = 0;
    if (av_strstart(spec, "view:", &spec)) {
        if (av_strstart(spec, "all", &spec)) {
            vs->type = VIEW_SPECIFIER_TYPE_ALL;
        } else {
            // strtoul would accept blanks and a sign and turn "-1" into a huge number, so the
            // first character must be a digit.
            if (!av_isdigit(*spec)) {
                av_log(nullptr, AV_LOG_ERROR, "Invalid view ID: %s\n", spec);
                return AVERROR(EINVAL);
            }
            vs->type = VIEW_SPECIFIER_TYPE_ID;
            vs->val = (unsigned)strtoul(spec, &endptr, 0);
            spec = endptr;
        }
    } else if (av_strstart(spec, "vidx:", &spec)) {
        if (!av_isdigit(*spec)) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid view index: %s\n", spec);
            return AVERROR(EINVAL);
        }
        vs->type = VIEW_SPECIFIER_TYPE_IDX;
        vs->val = (unsigned)strtoul(spec, &endptr, 0);
        spec = endptr;
    } else if (av_strstart(spec, "vpos:", &spec)) {
        vs->type = VIEW_SPECIFIER_TYPE_POS;
        const char *rest;
        // The character after the word must not be a letter or digit: "leftover" is refused,
        // whereas "left?" passes and leaves the "?" for map_option_parse. spec moves on only after
        // a full match, so the message can show the whole text.
        if (av_strstart(spec, "left", &rest) && !char_is_alnum(*rest)) {
            // For a position val is 1 for left and 2 for right; 0 is what it holds when no view
            // was given.
            vs->val = 1;
            spec = rest;
        } else if (av_strstart(spec, "right", &rest) && !char_is_alnum(*rest)) {
            vs->val = 2;
            spec = rest;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Invalid view position: %s\n", spec);
            return AVERROR(EINVAL);
        }
    }
    *pspec = spec;
    return 0;
}

// Letter case does not matter. The two indices serve the message only, and *out keeps its value
// when the word is unknown.
int fps_mode_parse(const char *arg, int *out, int file_idx, int ost_idx)
{
    if (!av_strcasecmp(arg, "cfr"))
        *out = VSYNC_CFR;
    else if (!av_strcasecmp(arg, "vfr"))
        *out = VSYNC_VFR;
    else if (!av_strcasecmp(arg, "passthrough"))
        *out = VSYNC_PASSTHROUGH;
    else if (!av_strcasecmp(arg, "auto"))
        *out = VSYNC_AUTO;
    else {
        av_log(nullptr, AV_LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", arg,
               file_idx, ost_idx);
        return AVERROR(EINVAL);
    }
    return 0;
}

// The pointer is good only until the next append, which may move the array. Callers fill in some
// of the fields, so the new slot has to come cleared from array_grow.
static StreamMap *stream_map_append(PerFileOptions *o)
{
    if (array_grow((void **)&o->stream_maps, sizeof(*o->stream_maps), &o->nb_stream_maps,
                   o->nb_stream_maps + 1) < 0)
        return nullptr;
    return &o->stream_maps[o->nb_stream_maps - 1];
}

// -1 stands for a specifier that names no group.
static int map_group_index(const StreamSpec *ss)
{
    return ss->scope == SPEC_SCOPE_GROUP_INDEX ? (int)ss->scope_id : -1;
}

// Handles three forms. "[label]" adds one map for a filter graph output, "0:a" adds a map for each
// matching stream of input 0, and "-0:1" disables maps made earlier. Streams are resolved at once
// against the open inputs, so the order of the -map options decides what a negative one can reach.
static int map_option_parse(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    const char *p = arg;
    int negative = 0, allow_unused = 0, disabled_seen = 0, added = 0;
    StreamSpec ss;
    ViewSpecifier vs;
    char *endptr;
    int ret;

    memset(&ss, 0, sizeof(ss));
    if (*p == '-') {
        negative = 1;
        p++;
    }

    if (*p == '[') {
        const char *c = p + 1;
        StreamMap *m = stream_map_append(o);
        if (!m)
            return AVERROR(ENOMEM);
        m->group_index = -1;
        m->linklabel = av_get_token(&c, "]");
        if (!m->linklabel || !*m->linklabel) {
            // The slot is counted already, so the count is stepped back, and
            // per_file_options_release will no longer see it. That is why the label has to be
            // freed here.
            av_freep(&m->linklabel);
            o->nb_stream_maps--;
            av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", arg);
            return AVERROR(EINVAL);
        }
        // A label that reads as an input stream also records that stream.
        const char *q = p + 1;
        long fi = strtol(q, &endptr, 0);
        // For "[0:v]" the number is 0, "v" is the specifier and "]" is left over. If any part does
        // not fit, the entry simply remains a label.
        if (endptr != q && fi >= 0 && fi < nb_input_files) {
            q = endptr;
            if (*q == ':')
                q++;
            if (stream_spec_parse(&ss, q, 1, nullptr) >= 0) {
                const char *rest = ss.remainder ? ss.remainder : "";
                ViewSpecifier lvs;
                if (view_spec_parse(&rest, &lvs) >= 0 && (!*rest || !strcmp(rest, "]"))) {
                    m->file_index = (int)fi;
                    m->stream_index = ss.idx;
                    m->group_index = map_group_index(&ss);
                    m->vs = lvs;
                }
                stream_spec_free(&ss);
            }
        }
        return 0;
    }

    long file_idx = strtol(p, &endptr, 0);
    if (file_idx < 0 || file_idx >= nb_input_files) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n", (int)file_idx);
        return AVERROR(EINVAL);
    }
    p = endptr;
    if (*p == ':')
        p++;
    // What follows the specifier is left in ss.remainder, where a view part and the final "?" are
    // looked for.
    ret = stream_spec_parse(&ss, p, 1, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s\n", p);
        return ret;
    }
    {
        const char *rest = ss.remainder ? ss.remainder : "";
        if (view_spec_parse(&rest, &vs) < 0) {
            stream_spec_free(&ss);
            return AVERROR(EINVAL);
        }
        if (*rest) {
            // "0:a?" leaves "?" after the specifier and the view: a map that matches nothing is
            // then tolerated. Any other leftover text is an error.
            if (!strcmp(rest, "?")) {
                allow_unused = 1;
            } else {
                av_log(nullptr, AV_LOG_ERROR, "Trailing garbage after stream specifier: %s\n",
                       rest);
                stream_spec_free(&ss);
                return AVERROR(EINVAL);
            }
        }
    }

    InputFile *f = input_files[file_idx];
    if (negative) {
        for (int i = 0; i < o->nb_stream_maps; i++) {
            StreamMap *m = &o->stream_maps[i];
            // Maps are marked and not removed. Those with a link label are passed over, and the
            // stream index is checked before it is used on the input. After "-map 0 -map -0:1" the
            // map of stream 1 stays in the list with disabled set.
            if (m->file_index == file_idx && !m->linklabel && m->stream_index >= 0 &&
                m->stream_index < (int)f->ctx->nb_streams &&
                stream_spec_matches(&ss, f->ctx, f->ctx->streams[m->stream_index], nullptr))
                m->disabled = 1;
        }
        // Counts the maps made so far, not the ones just disabled. A negative map that hits
        // nothing is therefore accepted as long as some map precedes it.
        added = o->nb_stream_maps;
    } else {
        for (unsigned i = 0; i < f->ctx->nb_streams; i++) {
            if (!stream_spec_matches(&ss, f->ctx, f->ctx->streams[i], nullptr))
                continue;
            // A stream the user has discarded is not mapped. The fact is remembered, so that the
            // message can name this reason when nothing else matches.
            if ((int)i < f->nb_streams && f->streams[i] &&
                f->streams[i]->user_set_discard == AVDISCARD_ALL) {
                disabled_seen = 1;
                continue;
            }
            StreamMap *m = stream_map_append(o);
            if (!m) {
                stream_spec_free(&ss);
                return AVERROR(ENOMEM);
            }
            m->file_index = (int)file_idx;
            m->stream_index = (int)i;
            m->group_index = map_group_index(&ss);
            m->vs = vs;
            added++;
        }
    }
    stream_spec_free(&ss);

    // Nothing was mapped: with "?" that is only logged, otherwise it is an error whose text
    // depends on whether discarded streams were the cause.
    if (!added) {
        if (allow_unused) {
            av_log(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", arg);
        } else if (disabled_seen) {
            av_log(nullptr, AV_LOG_FATAL, "Stream map '%s' matches disabled streams.\n"
                                          "To ignore this, add a trailing '?' to the map.\n", arg);
            return AVERROR(EINVAL);
        } else {
            av_log(nullptr, AV_LOG_FATAL, "Stream map '%s' matches no streams.\n"
                                          "To ignore this, add a trailing '?' to the map.\n", arg);
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// -target

// Routes a library option into the temporary routing dictionaries.
static int lib_opt(const char *name, const char *value)
{
    return avoption_route(nullptr, name, value);
}

// Runs fn with empty process-wide routing dictionaries, then hands what it
// routed (codec and format options) to the group and restores the previous
// dictionaries.
struct RouteScope {
    AVDictionary *saved[4];
    RouteScope()
    {
        // The globals are set aside by pointer and then cleared, so options routed from now on are
        // not mixed with earlier ones.
        saved[0] = route_codec;
        saved[1] = route_format;
        saved[2] = route_scaler;
        saved[3] = route_resampler;
        route_codec = route_format = route_scaler = route_resampler = nullptr;
    }
    // With AV_DICT_DONT_OVERWRITE the options the group already has are kept, with 0 the new ones
    // replace them. The scaler and resampler entries are not handed over; the destructor frees
    // them.
    int hand_over(CmdOptionGroup *g, int flags)
    {
        int ret = av_dict_copy(&g->codec_dict, route_codec, flags);
        if (ret >= 0)
            ret = av_dict_copy(&g->format_dict, route_format, flags);
        return ret;
    }
    // Being a destructor, it restores the globals on every way out, early returns included. The
    // temporary dictionaries must be freed before the saved pointers are put back, or the saved
    // ones would be freed in their place. A copy of this object would do all this twice.
    ~RouteScope()
    {
        av_dict_free(&route_codec);
        av_dict_free(&route_format);
        av_dict_free(&route_scaler);
        av_dict_free(&route_resampler);
        route_codec = saved[0];
        route_format = saved[1];
        route_scaler = saved[2];
        route_resampler = saved[3];
    }
};

// Replaces one word by a whole set of options. Options of this program are applied through apply,
// library options are collected through lib and handed to the group at the end. ret keeps the
// first error and makes all later calls do nothing, so it is tested once after the branches.
static int opt_target(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    // The order of the names is the index order of frame_rates, so UNKNOWN must be ruled out
    // before the lookup.
    enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
    static const char *const frame_rates[] = { "25", "30000/1001", "24000/1001" };
    int ret = 0;

    if (av_strstart(arg, "pal-", &arg))
        norm = PAL;
    else if (av_strstart(arg, "ntsc-", &arg))
        norm = NTSC;
    else if (av_strstart(arg, "film-", &arg))
        norm = FILM;
    else {
        // The norm of the first video input whose time base tells it.
        for (int j = 0; j < nb_input_files && norm == UNKNOWN; j++) {
            AVFormatContext *c = input_files[j]->ctx;
            for (unsigned i = 0; c && i < c->nb_streams; i++) {
                AVStream *st = c->streams[i];
                if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || !st->time_base.num)
                    continue;
                // The rate in thousandths, judged from the time base: 1/25 gives 25000, 1001/30000
                // gives 29970 and 1001/24000 gives 23976. The cast keeps the product from
                // overflowing an int.
                int64_t fr = (int64_t)st->time_base.den * 1000 / st->time_base.num;
                if (fr == 25000) {
                    norm = PAL;
                    break;
                } else if (fr == 29970 || fr == 23976) {
                    norm = NTSC;
                    break;
                }
            }
        }
        if (norm != UNKNOWN)
            av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", norm == PAL ? "PAL" : "NTSC");
    }

    if (norm == UNKNOWN) {
        av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        av_log(nullptr, AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        av_log(nullptr, AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        return AVERROR(EINVAL);
    }

    const char *rate = frame_rates[norm];
    const char *gop = norm == PAL ? "15" : "18";
    // Must exist before the first lib call, so that the routed options land in empty dictionaries.
    // The returns for an unknown target or a failed option leave without handing anything over.
    RouteScope scope;
    auto apply = [&](const char *name, const char *value) {
        if (ret >= 0)
            ret = per_file_option_apply(o, name, value);
    };
    auto lib = [&](const char *name, const char *value) {
        if (ret >= 0)
            ret = lib_opt(name, value);
    };

    if (!strcmp(arg, "vcd")) {
        apply("codec:v", "mpeg1video");
        apply("codec:a", "mp2");
        apply("f", "vcd");
        apply("s", norm == PAL ? "352x288" : "352x240");
        apply("r", rate);
        lib("g", gop);
        lib("b:v", "1150000");
        lib("maxrate:v", "1150000");
        lib("minrate:v", "1150000");
        lib("bufsize:v", "327680");
        lib("b:a", "224000");
        apply("ar", "44100");
        apply("ac", "2");
        lib("packetsize", "2324");
        lib("muxrate", "1411200");
        // The muxer's preload for VCD players.
        o->mux_preload = 0.44f;
    } else if (!strcmp(arg, "svcd")) {
        apply("codec:v", "mpeg2video");
        apply("codec:a", "mp2");
        apply("f", "svcd");
        apply("s", norm == PAL ? "480x576" : "480x480");
        apply("r", rate);
        apply("pix_fmt", "yuv420p");
        lib("g", gop);
        lib("b:v", "2040000");
        lib("maxrate:v", "2516000");
        lib("minrate:v", "0");
        lib("bufsize:v", "1835008");
        lib("scan_offset", "1");
        lib("b:a", "224000");
        apply("ar", "44100");
        lib("packetsize", "2324");
    } else if (!strcmp(arg, "dvd")) {
        apply("codec:v", "mpeg2video");
        apply("codec:a", "ac3");
        apply("f", "dvd");
        apply("s", norm == PAL ? "720x576" : "720x480");
        apply("r", rate);
        apply("pix_fmt", "yuv420p");
        lib("g", gop);
        lib("b:v", "6000000");
        lib("maxrate:v", "9000000");
        lib("minrate:v", "0");
        lib("bufsize:v", "1835008");
        lib("packetsize", "2048");
        lib("muxrate", "10080000");
        lib("b:a", "448000");
        apply("ar", "48000");
    } else if (!strncmp(arg, "dv", 2)) {
        // "dvd" also begins with "dv", so its exact comparison has to stand before this prefix
        // test. "dv50" comes here as well and differs in the pixel format.
        apply("f", "dv");
        apply("s", norm == PAL ? "720x576" : "720x480");
        apply("pix_fmt", !strncmp(arg, "dv50", 4) ? "yuv422p"
                         : norm == PAL              ? "yuv420p"
                                                    : "yuv411p");
        apply("r", rate);
        apply("ar", "48000");
        apply("ac", "2");
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", arg);
        return AVERROR(EINVAL);
    }
    if (ret < 0)
        return ret;
    // Options already given win: with "-b:v 3M" ahead of "-target dvd" the dictionary holds b:v,
    // so 6000000 is not taken. One given afterwards replaces the target's value.
    return scope.hand_over(o->g, AV_DICT_DONT_OVERWRITE);
}

// ---------------------------------------------------------------------------
// Presets: -apre, -vpre, -spre, -fpre

static void line_end_strip(char *s)
{
    // Cuts at the first CR or LF, which covers both styles of line end. Without either, strcspn
    // returns the length and the write hits the terminator that is already there.
    s[strcspn(s, "\r\n")] = '\0';
}

// Applies a file of "key=value" lines. The first letter of the option name tells the kind: 'a',
// 'v' or 's' picks the codec name that helps to find the file, 'f' is passed on as a mark of its
// own. Since that codec name is read now, a -c:v placed after -vpre has no influence on the
// search.
static int opt_preset(void *optctx, const char *opt, const char *arg)
{
    PerFileOptions *o = (PerFileOptions *)optctx;
    char filename[1000], line[1000];
    const char *codec_name = nullptr;
    int ret = 0;

    // A preset may itself contain lines that load presets. depth is 0, 1 and 2 for three nested
    // files, and a fourth is refused, so a preset that names itself comes to an end.
    if (o->depth > 2) {
        av_log(nullptr, AV_LOG_ERROR, "too deep recursion\n");
        return AVERROR(EINVAL);
    }
    codec_name = per_type_option_pick_string(&o->codec_names, opt[0]);

    FILE *f = preset_file_open(filename, sizeof(filename), arg, opt[0] == 'f', codec_name);
    if (!f) {
        if (!strncmp(arg, "libx264-lossless", strlen("libx264-lossless")))
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
        return AVERROR(ENOENT);
    }

    o->depth++;
    while (fgets(line, sizeof(line), f)) {
        // Comments and empty lines are skipped; any other line needs a '='.
        if (!line[0] || line[0] == '#' || line[0] == '\r' || line[0] == '\n')
            continue;
        line_end_strip(line);
        char *eq = strchr(line, '=');
        if (!eq) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename, line);
            ret = AVERROR(EINVAL);
            break;
        }
        std::string key(line, eq - line);
        std::string value(eq + 1);
        av_log(nullptr, AV_LOG_DEBUG, "zqpreset[%s]: set '%s' = '%s'\n", filename, key.c_str(),
               value.c_str());

        // The old codec names become a specifier: "vcodec" turns into "codec:v". A failure here is
        // final, as no library option would have such a name.
        if (key == "acodec" || key == "vcodec" || key == "scodec" || key == "dcodec") {
            char name[8];
            snprintf(name, sizeof(name), "codec:%c", key[0]);
            ret = per_file_option_apply(o, name, value.c_str());
            if (ret < 0)
                break;
            continue;
        }
        // The program's own options are tried first. An error at this point may just mean that the
        // name belongs to a library, so it is not reported.
        if (per_file_option_apply(o, key.c_str(), value.c_str()) >= 0)
            continue;
        {
            // Each line gets its own scope, so that its option reaches the group at once. With
            // flags 0 a preset line replaces an earlier value, unlike the entries of -target.
            RouteScope scope;
            ret = avoption_route(nullptr, key.c_str(), value.c_str());
            if (ret >= 0)
                ret = scope.hand_over(o->g, 0);
        }
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL,
                   "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n", filename,
                   line, key.c_str(), value.c_str());
            ret = AVERROR(EINVAL);
            break;
        }
    }
    // Errors leave the loop with break and do not return from inside it, so the depth goes down
    // again and the file is closed in every case.
    o->depth--;
    fclose(f);
    return ret;
}

// ---------------------------------------------------------------------------
// The option table: the toolkit's 32 common rows, then the converter's 161.

#define OFF(field) { .offset = offsetof(PerFileOptions, field) }
// The initialiser and the flags of a row must agree, because they tell which union member is read.
// The offset form goes with PF, VAR with global rows and FN with OPT_TYPE_FUNC. A wrong pair still
// compiles, but its value would be read as something else.
#define VAR(var) { .target = &(var) }
#define FN(func) { .func_arg = (func) }
#define ALT(list) { .alt_names = (list) }
#define CANON(name) { .canon_name = (name) }

// Per-file value rows store at an offset of the per-file record.
#define PF (OPTF_PER_FILE | OPTF_OFFSET)
// Per-stream rows: a value per stream specifier.
#define PS (OPTF_PER_SPEC | OPTF_PER_STREAM)
#define IN OPTF_INPUT
#define OUT OPTF_OUTPUT
#define DEC OPTF_DECODER
#define EXP OPTF_EXPERT
#define ARG OPTF_TAKES_ARG
#define VID OPTF_VIDEO
#define AUD OPTF_AUDIO
#define SUB OPTF_SUBTITLE
#define DAT OPTF_DATA
// Per-file handler rows.
#define PFH (OPTF_PER_FILE | OPTF_TAKES_ARG)

// Each list ends with null, which is where multiple_values_warn stops. A name added here also
// needs a row of its own that points back with CANON.
static const char *const alt_codec[] = { "c", "acodec", "vcodec", "scodec", "dcodec", nullptr };
static const char *const alt_pre[] = { "apre", "vpre", "spre", nullptr };
static const char *const alt_frames[] = { "aframes", "vframes", "dframes", nullptr };
static const char *const alt_tag[] = { "atag", "vtag", "stag", nullptr };
static const char *const alt_qscale[] = { "q", nullptr };
static const char *const alt_filter[] = { "af", "vf", nullptr };
static const char *const alt_channel_layout[] = { "ch_layout", nullptr };

// The row with a null name ends the table, and loops such as the one in per_file_options_release
// depend on it. Two rows may share a field, as "c" and "codec" do, so that both spellings fill the
// same list. Rows without OPTF_PER_FILE are refused by per_file_option_apply, because their
// handlers expect another record.
const CmdOptionDef vextra_options[] = {
    CMDUTILS_COMMON_OPTIONS,

    { "f", OPT_TYPE_STRING, PF | IN | OUT, OFF(format),
      "force container format (auto-detected otherwise)", "fmt" },
    { "y", OPT_TYPE_BOOL, 0, VAR(file_overwrite), "overwrite output files" },
    { "n", OPT_TYPE_BOOL, 0, VAR(no_file_overwrite), "never overwrite output files" },
    { "ignore_unknown", OPT_TYPE_BOOL, EXP, VAR(ignore_unknown_streams),
      "Ignore unknown stream types" },
    { "copy_unknown", OPT_TYPE_BOOL, EXP, VAR(copy_unknown_streams), "Copy unknown stream types" },
    { "recast_media", OPT_TYPE_BOOL, EXP, VAR(recast_media),
      "allow recasting stream type in order to force a decoder of different media type" },
    { "c", OPT_TYPE_STRING, PF | PS | IN | OUT | DEC | OPTF_HAS_CANON, OFF(codec_names),
      "select encoder/decoder ('copy' to copy stream without reencoding)", "codec",
      CANON("codec") },
    { "codec", OPT_TYPE_STRING, PF | PS | IN | OUT | DEC | EXP | OPTF_HAS_ALT, OFF(codec_names),
      "select encoder/decoder ('copy' to copy stream without reencoding)", "codec",
      ALT(alt_codec) },
    { "pre", OPT_TYPE_STRING, PF | PS | OUT | EXP | OPTF_HAS_ALT, OFF(presets),
      "preset name", "preset", ALT(alt_pre) },
    { "map", OPT_TYPE_FUNC, PFH | OUT | EXP, FN(map_option_parse),
      "set input stream mapping", "[-]input_file_id[:stream_specifier][?]" },
    { "map_metadata", OPT_TYPE_STRING, PF | OPTF_PER_SPEC | OUT | EXP, OFF(metadata_map),
      "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]" },
    { "map_chapters", OPT_TYPE_INT, PF | OUT | EXP, OFF(chapters_input_file),
      "set chapters mapping", "input_file_index" },
    { "t", OPT_TYPE_TIME, PF | IN | OUT, OFF(recording_time),
      "stop reading or writing after the given duration", "duration" },
    { "to", OPT_TYPE_TIME, PF | IN | OUT, OFF(stop_time),
      "stop reading or writing at the given position", "time_stop" },
    { "fs", OPT_TYPE_INT64, PF | OUT | EXP, OFF(limit_filesize),
      "set the limit file size in bytes", "limit_size" },
    { "ss", OPT_TYPE_TIME, PF | IN | OUT, OFF(start_time),
      "start at the given position", "time_off" },
    { "sseof", OPT_TYPE_TIME, PF | IN | EXP, OFF(start_time_eof),
      "start at the given position counted from the end of the input", "time_off" },
    { "seek_timestamp", OPT_TYPE_INT, PF | IN | EXP, OFF(seek_timestamp),
      "enable or disable seeking by timestamp with -ss" },
    { "accurate_seek", OPT_TYPE_BOOL, PF | IN | EXP, OFF(accurate_seek),
      "enable or disable accurate seeking with -ss" },
    { "isync", OPT_TYPE_INT, PF | IN | EXP, OFF(input_sync_ref),
      "index of the input to synchronise this input with", "sync ref" },
    { "itsoffset", OPT_TYPE_TIME, PF | IN | EXP, OFF(input_ts_offset),
      "set the input timestamp offset", "time_off" },
    { "itsscale", OPT_TYPE_DOUBLE, PF | PS | IN | EXP, OFF(ts_scale),
      "set the input timestamp scale", "scale" },
    { "timestamp", OPT_TYPE_FUNC, PFH | OUT | EXP, FN(opt_recording_timestamp),
      "set the recording timestamp ('now' for the current time)", "time" },
    { "metadata", OPT_TYPE_STRING, PF | OPTF_PER_SPEC | OUT, OFF(metadata),
      "add metadata", "key=value" },
    { "program", OPT_TYPE_STRING, PF | OPTF_PER_SPEC | OUT | EXP, OFF(program),
      "add a program with the given streams", "title=string:st=number..." },
    { "stream_group", OPT_TYPE_STRING, PF | OPTF_PER_SPEC | OUT | EXP, OFF(stream_groups),
      "add a stream group with the given streams and settings", "id=number:st=number..." },
    { "dframes", OPT_TYPE_FUNC, PFH | OUT | EXP | OPTF_HAS_CANON, FN(opt_data_frames),
      "set the number of data frames to output", "number", CANON("frames") },
    { "benchmark", OPT_TYPE_BOOL, EXP, VAR(do_benchmark), "add timings for benchmarking" },
    { "benchmark_all", OPT_TYPE_BOOL, EXP, VAR(do_benchmark_all), "add timings for each task" },
    { "progress", OPT_TYPE_FUNC, ARG | EXP, FN(opt_progress),
      "write program-readable progress information", "url" },
    { "stdin", OPT_TYPE_BOOL, EXP, VAR(stdin_interaction),
      "enable or disable interaction on standard input" },
    { "timelimit", OPT_TYPE_FUNC, ARG | EXP, FN(opt_timelimit),
      "set max runtime in seconds in CPU user time", "limit" },
    { "dump", OPT_TYPE_BOOL, EXP, VAR(do_pkt_dump), "dump each input packet" },
    { "hex", OPT_TYPE_BOOL, EXP, VAR(do_hex_dump), "when dumping packets, also dump the payload" },
    { "re", OPT_TYPE_BOOL, PF | IN | EXP, OFF(rate_emu),
      "read the input at its native rate (the same as -readrate 1)" },
    { "readrate", OPT_TYPE_FLOAT, PF | IN | EXP, OFF(readrate),
      "read the input at the given rate", "speed" },
    { "readrate_initial_burst", OPT_TYPE_DOUBLE, PF | IN | EXP, OFF(readrate_initial_burst),
      "how much input to read at once before the read rate applies", "seconds" },
    { "readrate_catchup", OPT_TYPE_FLOAT, PF | IN | EXP, OFF(readrate_catchup),
      "read rate used while an input catches up with the read rate", "speed" },
    { "target", OPT_TYPE_FUNC, PFH | OUT | EXP, FN(opt_target),
      "set the output file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\", optionally "
      "prefixed with \"pal-\", \"ntsc-\" or \"film-\")", "type" },
    { "frame_drop_threshold", OPT_TYPE_FLOAT, EXP, VAR(frame_drop_threshold),
      "frame drop threshold" },
    { "copyts", OPT_TYPE_BOOL, EXP, VAR(copy_ts), "copy timestamps" },
    { "start_at_zero", OPT_TYPE_BOOL, EXP, VAR(start_at_zero),
      "shift input timestamps to start at 0 when using copyts" },
    { "copytb", OPT_TYPE_INT, EXP, VAR(copy_tb),
      "copy input stream time base when stream copying", "mode" },
    { "shortest", OPT_TYPE_BOOL, PF | OUT | EXP, OFF(shortest),
      "end the output with its shortest stream" },
    { "shortest_buf_duration", OPT_TYPE_FLOAT, PF | OUT | EXP, OFF(shortest_buf_duration),
      "how much (in seconds) -shortest may buffer" },
    { "bitexact", OPT_TYPE_BOOL, PF | IN | OUT | EXP, OFF(bitexact), "bit-exact mode" },
    { "dts_delta_threshold", OPT_TYPE_FLOAT, EXP, VAR(dts_delta_threshold),
      "timestamp discontinuity delta threshold", "threshold" },
    { "dts_error_threshold", OPT_TYPE_FLOAT, EXP, VAR(dts_error_threshold),
      "timestamp error delta threshold", "threshold" },
    { "xerror", OPT_TYPE_BOOL, EXP, VAR(exit_on_error), "exit on error" },
    { "abort_on", OPT_TYPE_FUNC, ARG | EXP, FN(opt_abort_on),
      "abort on the specified condition flags", "flags" },
    { "copyinkf", OPT_TYPE_BOOL, PF | PS | OUT | EXP, OFF(copy_initial_nonkeyframes),
      "copy the non-key frames before the first key frame" },
    { "copypriorss", OPT_TYPE_INT, PF | PS | OUT | EXP, OFF(copy_prior_start),
      "copy or drop the frames before the start time" },
    { "frames", OPT_TYPE_INT64, PF | PS | OUT | EXP | OPTF_HAS_ALT, OFF(max_frames),
      "set the number of frames to output", "number", ALT(alt_frames) },
    { "tag", OPT_TYPE_STRING, PF | PS | IN | OUT | EXP | OPTF_HAS_ALT, OFF(codec_tags),
      "force the codec tag (fourcc)", "fourcc/tag", ALT(alt_tag) },
    { "q", OPT_TYPE_DOUBLE, PF | PS | OUT | EXP | OPTF_HAS_CANON, OFF(qscale),
      "use a fixed quality scale (VBR)", "q", CANON("qscale") },
    { "qscale", OPT_TYPE_FUNC, PFH | OUT | EXP | OPTF_HAS_ALT, FN(opt_qscale),
      "use a fixed quality scale (VBR)", "q", ALT(alt_qscale) },
    { "profile", OPT_TYPE_FUNC, PFH | OUT | EXP, FN(opt_profile), "set the profile", "profile" },
    { "filter", OPT_TYPE_STRING, PF | PS | OUT | OPTF_HAS_ALT, OFF(filters),
      "apply the given filters to audio or video", "filter_graph", ALT(alt_filter) },
    { "filter_threads", OPT_TYPE_FUNC, ARG | EXP, FN(opt_filter_threads),
      "number of non-complex filter threads" },
    { "filter_buffered_frames", OPT_TYPE_INT, EXP, VAR(filter_buffered_frames),
      "maximum number of buffered frames in a filter graph" },
    { "reinit_filter", OPT_TYPE_INT, PF | PS | IN | EXP, OFF(reinit_filters),
      "rebuild the filter graph when the input parameters change" },
    { "drop_changed", OPT_TYPE_INT, PF | PS | IN | EXP, OFF(drop_changed),
      "drop frames whose parameters changed instead of rebuilding the filter graph" },
    { "filter_complex", OPT_TYPE_FUNC, ARG | EXP, FN(opt_filter_complex),
      "create a complex filtergraph", "graph_description" },
    { "filter_complex_threads", OPT_TYPE_INT, EXP, VAR(filter_complex_nbthreads),
      "number of threads for -filter_complex" },
    { "lavfi", OPT_TYPE_FUNC, ARG | EXP, FN(opt_filter_complex),
      "create a complex filtergraph", "graph_description" },
    { "print_graphs", OPT_TYPE_BOOL, 0, VAR(print_graphs), "print execution graph data to stderr" },
    { "print_graphs_file", OPT_TYPE_STRING, 0, VAR(print_graphs_file),
      "write execution graph data to the specified file", "filename" },
    { "print_graphs_format", OPT_TYPE_STRING, 0, VAR(print_graphs_format),
      "set the output printing format (available formats are: default, compact, csv, flat, ini, "
      "json, xml, mermaid, mermaidhtml)", "format" },
    { "auto_conversion_filters", OPT_TYPE_BOOL, EXP, VAR(auto_conversion_filters),
      "enable automatic conversion filters globally" },
    { "stats", OPT_TYPE_BOOL, 0, VAR(print_stats), "print progress report during encoding" },
    { "stats_period", OPT_TYPE_FUNC, ARG | EXP, FN(opt_stats_period),
      "set the period at which vextra updates stats and -progress output", "time" },
    { "attach", OPT_TYPE_FUNC, PFH | OUT | EXP, FN(opt_attach),
      "add an attachment to the output file", "filename" },
    { "dump_attachment", OPT_TYPE_STRING, PF | OPTF_PER_SPEC | IN | EXP, OFF(dump_attachment),
      "write an attachment of the input to a file", "filename" },
    { "stream_loop", OPT_TYPE_INT, PF | IN | EXP, OFF(loop),
      "how many times the input is read again (-1: for ever)", "loop count" },
    { "debug_ts", OPT_TYPE_BOOL, EXP, VAR(debug_ts), "print timestamp debugging info" },
    { "max_error_rate", OPT_TYPE_FLOAT, EXP, VAR(max_error_rate),
      "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which vextra returns "
      "an error instead of success.", "maximum error rate" },
    { "discard", OPT_TYPE_STRING, PF | PS | IN | EXP, OFF(discard), "discard" },
    { "disposition", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(disposition), "disposition" },
    { "thread_queue_size", OPT_TYPE_INT, PF | IN | OUT | EXP, OFF(thread_queue_size),
      "set the maximum number of queued packets between threads" },
    { "find_stream_info", OPT_TYPE_BOOL, PF | IN | EXP, OFF(find_stream_info),
      "read and decode the streams to fill missing information" },
    { "bits_per_raw_sample", OPT_TYPE_INT, PF | PS | OUT | EXP, OFF(bits_per_raw_sample),
      "set the number of bits per raw sample", "number" },
    { "stats_enc_pre", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(enc_stats_pre),
      "write encoding statistics before encoding" },
    { "stats_enc_post", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(enc_stats_post),
      "write encoding statistics after encoding" },
    { "stats_mux_pre", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(mux_stats),
      "write packet statistics before muxing" },
    { "stats_enc_pre_fmt", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(enc_stats_pre_fmt),
      "format of the statistics written before encoding" },
    { "stats_enc_post_fmt", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(enc_stats_post_fmt),
      "format of the statistics written after encoding" },
    { "stats_mux_pre_fmt", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(mux_stats_fmt),
      "format of the packet statistics written before muxing" },

    // video
    { "vframes", OPT_TYPE_FUNC, PFH | OUT | VID | EXP | OPTF_HAS_CANON, FN(opt_video_frames),
      "set the number of video frames to output", "number", CANON("frames") },
    { "r", OPT_TYPE_STRING, PF | PS | IN | OUT | VID, OFF(frame_rates),
      "override the input frame rate or convert to the given output frame rate", "rate" },
    { "fpsmax", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP, OFF(max_frame_rates),
      "set the maximum output frame rate", "rate" },
    { "s", OPT_TYPE_STRING, PF | PS | IN | OUT | VID | SUB, OFF(frame_sizes),
      "set the frame size (WxH or abbreviation)", "size" },
    { "aspect", OPT_TYPE_STRING, PF | PS | OUT | VID, OFF(frame_aspect_ratios),
      "set the display aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect" },
    { "pix_fmt", OPT_TYPE_STRING, PF | PS | IN | OUT | VID | EXP, OFF(frame_pix_fmts),
      "set the pixel format", "format" },
    { "display_rotation", OPT_TYPE_DOUBLE, PF | PS | IN | VID | EXP, OFF(display_rotations),
      "set the display rotation in degrees (counter-clockwise)", "angle" },
    { "display_hflip", OPT_TYPE_BOOL, PF | PS | IN | VID | EXP, OFF(display_hflips),
      "flip the display horizontally" },
    { "display_vflip", OPT_TYPE_BOOL, PF | PS | IN | VID | EXP, OFF(display_vflips),
      "flip the display vertically" },
    { "mastering_display", OPT_TYPE_STRING, PF | PS | IN | VID | EXP, OFF(mastering_displays),
      "set the mastering display colour volume" },
    { "content_light", OPT_TYPE_STRING, PF | PS | IN | VID | EXP, OFF(content_lights),
      "set the content light level" },
    { "vn", OPT_TYPE_BOOL, PF | IN | OUT | VID, OFF(video_disable), "disable video" },
    { "rc_override", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP, OFF(rc_overrides),
      "rate control override for given frame ranges", "override" },
    { "vcodec", OPT_TYPE_FUNC, PFH | IN | OUT | VID | OPTF_HAS_CANON, FN(opt_video_codec),
      "alias for -c:v (select encoder/decoder for video streams)", "codec", CANON("codec") },
    { "timecode", OPT_TYPE_FUNC, PFH | OUT | VID | EXP, FN(opt_timecode),
      "set the initial timecode value", "hh:mm:ss[:;.]ff" },
    { "pass", OPT_TYPE_INT, PF | PS | OUT | VID | EXP, OFF(passes),
      "select the pass number (1 to 3)", "n" },
    { "passlogfile", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP, OFF(passlogfiles),
      "select the two-pass log file name prefix", "prefix" },
    { "vstats", OPT_TYPE_FUNC, VID | EXP, FN(opt_vstats), "dump video coding statistics to file" },
    { "vstats_file", OPT_TYPE_FUNC, ARG | VID | EXP, FN(opt_vstats_file),
      "dump video coding statistics to file", "file" },
    { "vstats_version", OPT_TYPE_INT, VID | EXP, VAR(vstats_version),
      "Version of the vstats format to use." },
    { "vf", OPT_TYPE_FUNC, PFH | OUT | VID | OPTF_HAS_CANON, FN(opt_video_filters),
      "alias for -filter:v (apply filters to video streams)", "filter_graph", CANON("filter") },
    { "intra_matrix", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP, OFF(intra_matrices),
      "set the intra quantisation matrix", "matrix" },
    { "inter_matrix", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP, OFF(inter_matrices),
      "set the inter quantisation matrix", "matrix" },
    { "chroma_intra_matrix", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP,
      OFF(chroma_intra_matrices), "set the chroma intra quantisation matrix", "matrix" },
    { "vtag", OPT_TYPE_FUNC, PFH | IN | OUT | VID | EXP | OPTF_HAS_CANON, FN(opt_type_tag),
      "force the video codec tag (fourcc)", "fourcc/tag", CANON("tag") },
    { "fps_mode", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP, OFF(fps_mode),
      "set the frame rate mode (auto, passthrough, cfr or vfr)" },
    { "force_fps", OPT_TYPE_BOOL, PF | PS | OUT | VID | EXP, OFF(force_fps),
      "use the frame rate given with -r even when the encoder prefers another" },
    { "streamid", OPT_TYPE_FUNC, PFH | OUT | VID | EXP, FN(opt_streamid),
      "set the id of an output stream", "streamIndex:value" },
    { "force_key_frames", OPT_TYPE_STRING, PF | PS | OUT | VID | EXP, OFF(forced_key_frames),
      "force key frames at the given times", "timestamps" },
    { "b", OPT_TYPE_FUNC, PFH | OUT | VID, FN(opt_bitrate),
      "set the video bit rate (alias for -b:v)", "bitrate" },
    { "hwaccel", OPT_TYPE_STRING, PF | PS | IN | VID | EXP, OFF(hwaccels),
      "use hardware-accelerated decoding", "hwaccel name" },
    { "hwaccel_device", OPT_TYPE_STRING, PF | PS | IN | VID | EXP, OFF(hwaccel_devices),
      "select the device for hardware-accelerated decoding", "devicename" },
    { "hwaccel_output_format", OPT_TYPE_STRING, PF | PS | IN | VID | EXP,
      OFF(hwaccel_output_formats), "select the output format of hardware-accelerated decoding",
      "format" },
    { "hwaccels", OPT_TYPE_FUNC, OPTF_EXIT | EXP, FN(opt_hwaccels),
      "show available HW acceleration methods" },
    { "autorotate", OPT_TYPE_BOOL, PF | PS | IN | VID | EXP, OFF(autorotate),
      "rotate video according to its display matrix" },
    { "autoscale", OPT_TYPE_BOOL, PF | PS | OUT | VID | EXP, OFF(autoscale),
      "scale every frame to the size of the first frame" },
    { "apply_cropping", OPT_TYPE_STRING, PF | PS | IN | VID | EXP, OFF(apply_cropping),
      "choose which cropping is applied (none, all, codec or container)", "source" },
    { "fix_sub_duration_heartbeat", OPT_TYPE_BOOL, PF | PS | OUT | VID | EXP,
      OFF(fix_sub_duration_heartbeat),
      "end the current subtitle at each random access point of this video stream" },

    // audio
    { "aframes", OPT_TYPE_FUNC, PFH | OUT | AUD | EXP | OPTF_HAS_CANON, FN(opt_audio_frames),
      "set the number of audio frames to output", "number", CANON("frames") },
    { "aq", OPT_TYPE_FUNC, PFH | OUT | AUD, FN(opt_audio_qscale),
      "set the audio quality (codec-specific)", "quality" },
    { "ar", OPT_TYPE_INT, PF | PS | IN | OUT | AUD, OFF(audio_sample_rate),
      "set the audio sampling rate (in Hz)", "rate" },
    { "ac", OPT_TYPE_INT, PF | PS | IN | OUT | AUD, OFF(audio_channels),
      "set the number of audio channels", "channels" },
    { "an", OPT_TYPE_BOOL, PF | IN | OUT | AUD, OFF(audio_disable), "disable audio" },
    { "acodec", OPT_TYPE_FUNC, PFH | IN | OUT | AUD | OPTF_HAS_CANON, FN(opt_audio_codec),
      "alias for -c:a (select encoder/decoder for audio streams)", "codec", CANON("codec") },
    { "ab", OPT_TYPE_FUNC, PFH | OUT | AUD, FN(opt_bitrate),
      "alias for -b:a (select bitrate for audio streams)", "bitrate" },
    { "apad", OPT_TYPE_STRING, PF | PS | OUT | AUD | EXP, OFF(apad),
      "pad the audio to the length of the longest stream" },
    { "atag", OPT_TYPE_FUNC, PFH | IN | OUT | AUD | EXP | OPTF_HAS_CANON, FN(opt_type_tag),
      "force the audio codec tag (fourcc)", "fourcc/tag", CANON("tag") },
    { "sample_fmt", OPT_TYPE_STRING, PF | PS | IN | OUT | AUD | EXP, OFF(sample_fmts),
      "set the sample format", "format" },
    { "channel_layout", OPT_TYPE_STRING, PF | PS | IN | OUT | AUD | EXP | OPTF_HAS_ALT,
      OFF(audio_ch_layouts), "set the channel layout", "layout", ALT(alt_channel_layout) },
    { "ch_layout", OPT_TYPE_STRING, PF | PS | IN | OUT | AUD | EXP | OPTF_HAS_CANON,
      OFF(audio_ch_layouts), "set the channel layout", "layout", CANON("channel_layout") },
    { "af", OPT_TYPE_FUNC, PFH | OUT | AUD | OPTF_HAS_CANON, FN(opt_audio_filters),
      "alias for -filter:a (apply filters to audio streams)", "filter_graph", CANON("filter") },
    { "guess_layout_max", OPT_TYPE_INT, PF | PS | IN | AUD | EXP, OFF(guess_layout_max),
      "guess the channel layout only up to this number of channels" },

    // subtitles
    { "sn", OPT_TYPE_BOOL, PF | IN | OUT | SUB, OFF(subtitle_disable), "disable subtitle" },
    { "scodec", OPT_TYPE_FUNC, PFH | IN | OUT | SUB | OPTF_HAS_CANON, FN(opt_subtitle_codec),
      "alias for -c:s (select encoder/decoder for subtitle streams)", "codec", CANON("codec") },
    { "stag", OPT_TYPE_FUNC, PFH | IN | OUT | SUB | EXP | OPTF_HAS_CANON, FN(opt_type_tag),
      "force the subtitle codec tag (fourcc)", "fourcc/tag", CANON("tag") },
    { "fix_sub_duration", OPT_TYPE_BOOL, PF | PS | IN | SUB | EXP, OFF(fix_sub_duration),
      "fix the subtitle durations" },
    { "canvas_size", OPT_TYPE_STRING, PF | PS | IN | SUB | EXP, OFF(canvas_sizes),
      "set the canvas size of bitmap subtitles", "size" },

    // muxing
    { "muxdelay", OPT_TYPE_FLOAT, PF | OUT | EXP, OFF(mux_max_delay),
      "set the maximum demux-decode delay", "seconds" },
    { "muxpreload", OPT_TYPE_FLOAT, PF | OUT | EXP, OFF(mux_preload),
      "set the initial demux-decode delay", "seconds" },
    { "sdp_file", OPT_TYPE_FUNC, ARG | OUT | EXP, FN(opt_sdp_file),
      "specify a file in which to print sdp information", "file" },
    { "time_base", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(time_bases),
      "set the time base of the output stream", "ratio" },
    { "enc_time_base", OPT_TYPE_STRING, PF | PS | OUT | EXP, OFF(enc_time_bases),
      "set the time base of the encoder", "ratio" },
    { "bsf", OPT_TYPE_STRING, PF | PS | IN | OUT | EXP, OFF(bitstream_filters),
      "set the bitstream filters", "bitstream_filters" },
    { "apre", OPT_TYPE_FUNC, PFH | OUT | AUD | EXP | OPTF_HAS_CANON, FN(opt_preset),
      "apply the audio options of a preset file", "preset", CANON("pre") },
    { "vpre", OPT_TYPE_FUNC, PFH | OUT | VID | EXP | OPTF_HAS_CANON, FN(opt_preset),
      "apply the video options of a preset file", "preset", CANON("pre") },
    { "spre", OPT_TYPE_FUNC, PFH | OUT | SUB | EXP | OPTF_HAS_CANON, FN(opt_preset),
      "apply the subtitle options of a preset file", "preset", CANON("pre") },
    { "fpre", OPT_TYPE_FUNC, PFH | OUT | EXP | OPTF_HAS_CANON, FN(opt_preset),
      "apply the options of the preset file at the given path", "filename", CANON("pre") },
    { "max_muxing_queue_size", OPT_TYPE_INT, PF | PS | OUT | EXP, OFF(max_muxing_queue_size),
      "maximum number of packets that can be buffered while waiting for all streams to "
      "initialise", "packets" },
    { "muxing_queue_data_threshold", OPT_TYPE_INT, PF | PS | OUT | EXP,
      OFF(muxing_queue_data_threshold),
      "bytes that may be buffered before -max_muxing_queue_size applies", "bytes" },

    // data
    { "dcodec", OPT_TYPE_FUNC, PFH | IN | OUT | DAT | EXP | OPTF_HAS_CANON, FN(opt_data_codec),
      "alias for -c:d (select encoder/decoder for data streams)", "codec", CANON("codec") },
    { "dn", OPT_TYPE_BOOL, PF | IN | OUT | DAT, OFF(data_disable), "disable data" },

    // hardware devices
    { "qsv_device", OPT_TYPE_FUNC, ARG | EXP, FN(opt_qsv_device),
      "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device" },
    { "init_hw_device", OPT_TYPE_FUNC, ARG | EXP, FN(opt_init_hw_device),
      "initialise hardware device", "args" },
    { "filter_hw_device", OPT_TYPE_FUNC, ARG | EXP, FN(opt_filter_hw_device),
      "set hardware device used when filtering", "device" },

    { nullptr },
};

// The added 1 is the terminating row. Adding or removing a row without changing VEXTRA_OPTION_ROWS
// stops the build here.
static_assert(sizeof(vextra_options) / sizeof(vextra_options[0]) == VEXTRA_OPTION_ROWS + 1,
              "the converter's table has 193 rows and the terminating row");
