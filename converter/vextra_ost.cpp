// Creating one output stream: the container stream and the record, encoder
// or stream copy, the scheduler stream, the per-stream options that both
// paths share, the stream-copy parameters and links, and the statistics-file
// templates with the process-wide list of open statistics files. The
// encoding settings live with the encoders.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

// av_log calls this through the class below to print the stream's prefix. It reads log_name at
// each message, so the text appended later, such as "/copy", shows up from then on.
const char *output_stream_item_name(void *obj)
{
    return static_cast<OutputStream *>(obj)->log_name;
}

static const AVClass output_stream_class = {
    .class_name = "OutputStream",
    .item_name = output_stream_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_MUXER,
};

// ---------------------------------------------------------------------------
// Statistics files.

const StatsDirectiveRow stats_directive_table[18] = {
    {"fidx", STATS_FILE_IDX, 0},
    {"sidx", STATS_STREAM_IDX, 0},
    {"n", STATS_FRAME_NUM, 0},
    {"ni", STATS_FRAME_NUM_IN, STATS_DIRECTIVE_NEEDS_INPUT},
    {"tb", STATS_TIMEBASE, 0},
    {"tbi", STATS_TIMEBASE_IN, STATS_DIRECTIVE_NEEDS_INPUT},
    {"pts", STATS_PTS, 0},
    {"t", STATS_TIME, 0},
    {"ptsi", STATS_PTS_IN, STATS_DIRECTIVE_NEEDS_INPUT},
    {"ti", STATS_TIME_IN, STATS_DIRECTIVE_NEEDS_INPUT},
    {"dts", STATS_DTS, STATS_DIRECTIVE_POST_ONLY},
    {"dt", STATS_DTS_TIME, STATS_DIRECTIVE_POST_ONLY},
    {"sn", STATS_SAMPLE_NUM, STATS_DIRECTIVE_PRE_ONLY},
    {"samp", STATS_NB_SAMPLES, STATS_DIRECTIVE_PRE_ONLY},
    {"size", STATS_PKT_SIZE, STATS_DIRECTIVE_POST_ONLY},
    {"br", STATS_BITRATE, STATS_DIRECTIVE_POST_ONLY},
    {"abr", STATS_AVG_BITRATE, STATS_DIRECTIVE_POST_ONLY},
    {"key", STATS_KEYFRAME, STATS_DIRECTIVE_POST_ONLY},
};

// One opened statistics file, shared by the formats that name the same path. The records are
// allocated singly and the list holds pointers to them, because formats keep the address of lock:
// growing the list must not move a mutex.
struct StatsOpenFile {
    char *path;
    AVIOContext *io;
    pthread_mutex_t lock;
};
// The array and its count change together: stats_file_open appends to them and stats_files_close
// resets both.
static StatsOpenFile **stats_open_files = nullptr;
static int nb_stats_open_files = 0;

// Reads from *p up to one of the terminators (or the end), taking a character
// after a backslash literally. A backslash at the very end stays.
static std::string stats_unescape_run(const char **p, const char *terminators)
{
    // With the terminator "{", the text a\{b{n} yields a{b and leaves *p on the second brace. The
    // caller must look at **p to tell a terminator from the end of the string.
    std::string out;
    const char *s = *p;
    while (*s && !strchr(terminators, *s)) {
        // The s[1] test keeps the two-character step from passing the final null, so a lone
        // trailing backslash falls through and is copied as it is.
        if (*s == '\\' && s[1]) {
            out += s[1];
            s += 2;
            continue;
        }
        out += *s++;
    }
    *p = s;
    return out;
}

// Appends one component to the format. Literals carry a copy of text; for directives the text is
// ignored and str stays null. The count rises last, so a failed call leaves the format with its
// earlier components intact.
static int stats_component_add(StatsFormat *sf, int type, const std::string &text)
{
    // The result goes to a local first: on failure the old array is still valid and still belongs
    // to sf, so it can be freed later.
    StatsComponent *c = (StatsComponent *)av_realloc_array(sf->components, sf->nb_components + 1,
                                                           sizeof(*c));
    if (!c)
        return AVERROR(ENOMEM);
    sf->components = c;
    c = &sf->components[sf->nb_components];
    // Grown memory is uninitialised, and stats_format_uninit frees str for directives too, so it
    // must start as null.
    memset(c, 0, sizeof(*c));
    c->type = type;
    if (type == STATS_LITERAL) {
        c->str = av_strdup(text.c_str());
        if (!c->str)
            return AVERROR(ENOMEM);
        c->str_len = text.size();
    }
    sf->nb_components++;
    return 0;
}

// Frees the components but just forgets io and lock, which belong to the list of open files and
// may be in use by another format. With the count at zero, a second call does nothing.
void stats_format_uninit(StatsFormat *sf)
{
    for (int i = 0; i < sf->nb_components; i++)
        av_freep(&sf->components[i].str);
    av_freep(&sf->components);
    sf->nb_components = 0;
    sf->io = nullptr;
    sf->lock = nullptr;
    sf->initialized = 0;
}

// Parses the template into components, then binds the format to a file, reusing one already open
// under the same path. Parsing comes first, so a bad template opens nothing. On failure the
// components added so far stay in sf for stats_format_uninit, and initialized is not set. ost->ist
// must be assigned before the call.
int stats_file_open(OutputStream *ost, StatsFormat *sf, int pre, const char *path,
                    const char *fmt_spec)
{
    const char *p = fmt_spec;
    int ret;

    // A round takes one literal run and one directive. For "frame {n} {pts}" the rounds give
    // "frame " with n, then " " with pts, and the loop ends at the null.
    while (*p) {
        std::string lit = stats_unescape_run(&p, "{");
        if (!lit.empty()) {
            ret = stats_component_add(sf, STATS_LITERAL, lit);
            if (ret < 0)
                return ret;
        }
        if (!*p)
            break;
        p++; // '{'
        std::string name = stats_unescape_run(&p, "}");
        // This catches "{}" and also a template that ends right after its opening brace, so the
        // missing-brace message below is for cases like "{n".
        if (name.empty()) {
            av_log(ost, AV_LOG_ERROR, "Empty formatting directive in: %s\n", fmt_spec);
            return AVERROR(EINVAL);
        }
        if (*p != '}') {
            av_log(ost, AV_LOG_ERROR, "Missing closing brace in: %s\n", fmt_spec);
            return AVERROR(EINVAL);
        }
        p++;

        const StatsDirectiveRow *row = nullptr;
        for (const StatsDirectiveRow &r : stats_directive_table)
            if (name == r.name) {
                row = &r;
                break;
            }
        if (!row) {
            av_log(ost, AV_LOG_ERROR, "Invalid format directive: %s\n", name.c_str());
            return AVERROR(EINVAL);
        }
        // pre tells which side of the encoder the format serves. "dts" with pre set is refused,
        // since it is marked post-only, and "samp" with pre clear is refused as pre-only.
        // Unflagged rows pass on both sides.
        if ((pre && (row->flags & STATS_DIRECTIVE_POST_ONLY)) ||
            (!pre && (row->flags & STATS_DIRECTIVE_PRE_ONLY))) {
            av_log(ost, AV_LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n",
                   name.c_str(), (row->flags & STATS_DIRECTIVE_PRE_ONLY) ? "pre" : "post");
            return AVERROR(EINVAL);
        }
        // A missing input stream brings a warning and no failure: the directive is still added.
        if ((row->flags & STATS_DIRECTIVE_NEEDS_INPUT) && !ost->ist)
            av_log(ost, AV_LOG_WARNING,
                   "Format directive '%s' is unavailable, because this output stream has no "
                   "associated input stream\n", name.c_str());
        ret = stats_component_add(sf, row->number, "");
        if (ret < 0)
            return ret;
    }

    // Two formats may write to one file, for instance the pre- and post-encoding ones. They then
    // share one byte stream and one mutex instead of opening, and truncating, the file twice.
    // Paths are compared as text, so "a.log" and "./a.log" count as different files.
    for (int i = 0; i < nb_stats_open_files; i++) {
        if (!strcmp(stats_open_files[i]->path, path)) {
            sf->io = stats_open_files[i]->io;
            sf->lock = &stats_open_files[i]->lock;
            sf->initialized = 1;
            return 0;
        }
    }

    StatsOpenFile *f = (StatsOpenFile *)av_mallocz(sizeof(*f));
    if (!f)
        return AVERROR(ENOMEM);
    ret = pthread_mutex_init(&f->lock, nullptr);
    // pthread functions return a positive error number instead of setting errno, so the result
    // itself is what AVERROR negates.
    if (ret) {
        av_free(f);
        return AVERROR(ret);
    }
    ret = avio_open2(&f->io, path, AVIO_FLAG_WRITE, &int_cb, nullptr);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error opening stats file '%s': %s\n", path, av_err2str(ret));
        pthread_mutex_destroy(&f->lock);
        av_free(f);
        return ret;
    }
    f->path = av_strdup(path);
    // The nofree variant leaves the existing list untouched when it cannot grow, so files opened
    // earlier stay usable and just this record is undone. av_freep accepts the null path left by a
    // failed av_strdup.
    if (!f->path || av_dynarray_add_nofree(&stats_open_files, &nb_stats_open_files, f) < 0) {
        avio_closep(&f->io);
        av_freep(&f->path);
        pthread_mutex_destroy(&f->lock);
        av_free(f);
        return AVERROR(ENOMEM);
    }
    // The format borrows both pointers. They stay valid until stats_files_close, which frees the
    // record behind them.
    sf->io = f->io;
    sf->lock = &f->lock;
    sf->initialized = 1;
    return 0;
}

// Closes and frees the files in the list even after one has failed, and returns the first error
// met, or 0. Formats still hold pointers into these records, so this must run after the last
// statistics write.
int stats_files_close(void)
{
    int ret = 0;
    for (int i = 0; i < nb_stats_open_files; i++) {
        StatsOpenFile *f = stats_open_files[i];
        // A write error stays in the byte stream until it is flushed; the
        // close itself does not return it.
        avio_flush(f->io);
        // The error has to be read before the close, because avio_closep frees the context that
        // holds it.
        int err = f->io->error;
        int err_close = avio_closep(&f->io);
        // An earlier write error takes precedence; the result of the close counts when no write
        // failed.
        if (err >= 0)
            err = err_close;
        if (err < 0) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Error writing the statistics file '%s', loss of information: %s\n",
                   f->path, av_err2str(err));
            if (!ret)
                ret = err;
        }
        av_freep(&f->path);
        pthread_mutex_destroy(&f->lock);
        av_freep(&stats_open_files[i]);
    }
    av_freep(&stats_open_files);
    // Clearing the count along with the array makes a repeated call return 0 and lets a later open
    // start a new list.
    nb_stats_open_files = 0;
    return ret;
}

// What the program's clean-up calls at exit.
int statistics_files_close(void)
{
    return stats_files_close();
}

// As with fopen, the result is null on failure and the caller owns the handle. Binary mode keeps
// line ends unconverted on platforms that would translate them.
FILE *file_open_wide(const char *path)
{
    // Paths are bytes here: no conversion and no length prefix are needed.
    return fopen(path, "wb");
}

// ---------------------------------------------------------------------------
// Stream creation.

int (*input_stream_use_hook)(InputStream *ist, int decode, const ViewSpecifier *vs,
                             NodeRef *src) = input_stream_use;

// Looks up an id by the stream's index written as decimal text, so the stream with index 1 is
// found under the key "1". Without an entry the id is left alone.
static int stream_id_apply(OutputFile *of, PerFileOptions *o, OutputStream *ost)
{
    char idx[16];
    snprintf(idx, sizeof(idx), "%d", ost->index);
    const AVDictionaryEntry *e = av_dict_get(o->streamid, idx, nullptr, 0);
    if (!e)
        return 0;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, octal and hexadecimal, so "0x101" gives 257. errno is cleared
    // beforehand because strtoll sets it on overflow but does not reset it on success. Empty text
    // and trailing characters are refused.
    long long v = strtoll(e->value, &end, 0);
    if (!*e->value || *end || errno || v < INT_MIN || v > INT_MAX) {
        av_log(ost, AV_LOG_FATAL, "Invalid stream id: %s\n", e->value);
        return AVERROR(EINVAL);
    }
    ost->st->id = (int)v;
    return 0;
}

// Fills par_in and the stream's timing, side data and aspect ratio from the input stream. ost->ist
// must be set, and the tag, time base, rate and copy_prior_start options must already be applied,
// since they are read here as overrides.
static int stream_copy_parameters(OutputFile *of, PerFileOptions *o, OutputStream *ost,
                                  AVDictionary **encoder_opts)
{
    InputStream *ist = ost->ist;
    InputFile *ifile = ist->file;
    const AVCodecParameters *ipar = ist->st->codecpar;
    AVCodecParameters *par = ost->par_in;
    // Saved now because avcodec_parameters_from_context overwrites the whole of par, including a
    // tag the user asked for. Zero means that none was given.
    uint32_t codec_tag = par->codec_tag;
    AVCodecContext *codec_ctx = nullptr;
    AVRational fr = ost->frame_rate;
    const char *filters = nullptr;
    int ret = 0;

    per_stream_option_pick_string(ost, &o->filters, of->fc, ost->st, &filters);
    if (filters) {
        av_log(ost, AV_LOG_ERROR,
               "Filtergraph '%s' was specified, but codec copy was selected. Filtering and "
               "streamcopy cannot be used together.\n", filters);
        return AVERROR(EINVAL);
    }

    // This context is never opened. It lets codec options act on the source's parameters:
    // parameters go in, options are applied, parameters come out. av_opt_set_dict removes the
    // entries it used from encoder_opts.
    codec_ctx = avcodec_alloc_context3(nullptr);
    if (!codec_ctx)
        return AVERROR(ENOMEM);
    ret = avcodec_parameters_to_context(codec_ctx, ipar);
    if (ret >= 0)
        ret = av_opt_set_dict(codec_ctx, encoder_opts);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error setting up codec context options.\n");
        goto fail;
    }
    ret = avcodec_parameters_from_context(par, codec_ctx);
    if (ret < 0) {
        av_log(ost, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
        goto fail;
    }

    // Without a user tag, the source's tag is kept if the container has no tag table, if the table
    // maps the tag to this same codec, or if it has no tag for the codec at all. Otherwise the tag
    // stays 0, so a tag foreign to this container is not carried over.
    if (!codec_tag) {
        const struct AVCodecTag *const *ct = of->fc->oformat->codec_tag;
        unsigned int codec_tag_tmp;
        if (!ct || av_codec_get_id(ct, par->codec_tag) == par->codec_id ||
            !av_codec_get_tag2(ct, par->codec_id, &codec_tag_tmp))
            codec_tag = par->codec_tag;
    }
    par->codec_tag = codec_tag;

    // The output rate option wins, then a rate forced on the input, then the source's average
    // rate. A zero numerator means unset.
    if (!fr.num)
        fr = input_stream_framerate_forced(ist);
    if (fr.num)
        ost->st->avg_frame_rate = fr;
    else
        ost->st->avg_frame_rate = ist->st->avg_frame_rate;
    // A time base set by option is kept. Otherwise a known rate is inverted, 25/1 giving 1/25, or
    // the source's time base is taken. Adding 0/1 leaves the value unchanged but reduces the
    // fraction, so 2/180000 becomes 1/90000.
    if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
        if (fr.num)
            ost->st->time_base = av_inv_q(fr);
        else
            ost->st->time_base = av_add_q(ist->st->time_base, AVRational{0, 1});
    }

    // The default of -1 is non-zero and skips this; an explicit 0 sets the point where copying
    // starts. With copy_ts, the input's shifted start can move that point later but never earlier.
    if (!ost->copy_prior_start) {
        ost->ts_copy_start = (of->start_time == AV_NOPTS_VALUE) ? 0 : of->start_time;
        if (copy_ts && ifile->start_time != AV_NOPTS_VALUE)
            ost->ts_copy_start = FFMAX(ost->ts_copy_start, ifile->start_time + ifile->ts_offset);
    }

    // stream side data stands in for the coded side data of the parameters
    for (int i = 0; i < ist->st->nb_side_data; i++) {
        const AVPacketSideData *sd_src = &ist->st->side_data[i];
        uint8_t *dst = av_stream_new_side_data(ost->st, sd_src->type, sd_src->size);
        if (!dst) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        memcpy(dst, sd_src->data, sd_src->size);
    }

    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
            par->codec_id == AV_CODEC_ID_MP3)
            par->block_align = 0;
        if (par->codec_id == AV_CODEC_ID_AC3)
            par->block_align = 0;
        break;
    case AVMEDIA_TYPE_VIDEO: {
        AVRational sar;
        // The option gives the shape of the picture, while the stream stores the shape of a pixel,
        // so it is multiplied by height/width. For 16:9 at 720x576 that is 9216/6480, or 64/45.
        if (ost->frame_aspect_ratio.num) {
            if (par->width > 0 && par->height > 0) {
                sar = av_mul_q(ost->frame_aspect_ratio, AVRational{par->height, par->width});
                av_log(ost, AV_LOG_WARNING,
                       "Overriding aspect ratio with stream copy may produce invalid files\n");
            } else {
                // no picture size to derive a pixel aspect from: keep the source's
                av_log(ost, AV_LOG_WARNING,
                       "Cannot override the aspect ratio of a stream copy without a picture "
                       "size; keeping the source's\n");
                sar = ist->st->sample_aspect_ratio.num ? ist->st->sample_aspect_ratio
                                                       : par->sample_aspect_ratio;
            }
        } else if (ist->st->sample_aspect_ratio.num)
            sar = ist->st->sample_aspect_ratio;
        else
            sar = par->sample_aspect_ratio;
        // The stream and its parameters both carry this ratio and get the same value, so that the
        // muxer does not see two different ones.
        ost->st->sample_aspect_ratio = par->sample_aspect_ratio = sar;
        ost->st->r_frame_rate = ist->st->r_frame_rate;
        break;
    }
    default:
        break;
    }

// Success also passes through here with ret at 0 or above. The temporary context is freed on both
// ways out, and av_freep-style freeing accepts null.
fail:
    avcodec_free_context(&codec_ctx);
    return ret;
}

// Reads the rate and aspect options into the record. A field without an option keeps its zero
// numerator, which stream_copy_parameters takes as unset, so this must run before it.
static int video_rates_parse(OutputStream *ost, PerFileOptions *o, AVFormatContext *oc)
{
    const char *frame_rate = nullptr, *max_frame_rate = nullptr, *frame_aspect_ratio = nullptr;

    per_stream_option_pick_string(ost, &o->frame_rates, oc, ost->st, &frame_rate);
    if (frame_rate && av_parse_video_rate(&ost->frame_rate, frame_rate) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid framerate value: %s\n", frame_rate);
        return AVERROR(EINVAL);
    }
    per_stream_option_pick_string(ost, &o->max_frame_rates, oc, ost->st, &max_frame_rate);
    if (max_frame_rate && av_parse_video_rate(&ost->max_frame_rate, max_frame_rate) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid maximum framerate value: %s\n", max_frame_rate);
        return AVERROR(EINVAL);
    }
    // Both values are parsed before this check, so a malformed one is reported ahead of the
    // conflict.
    if (frame_rate && max_frame_rate) {
        av_log(ost, AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
        return AVERROR(EINVAL);
    }
    per_stream_option_pick_string(ost, &o->frame_aspect_ratios, oc, ost->st, &frame_aspect_ratio);
    if (frame_aspect_ratio) {
        AVRational q;
        // Numerator and denominator are limited to 255, so a decimal such as 1.7778 becomes a
        // nearby small fraction. Zero and negative ratios parse but are refused here.
        if (av_parse_ratio(&q, frame_aspect_ratio, 255, 0, nullptr) < 0 || q.num <= 0 ||
            q.den <= 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", frame_aspect_ratio);
            return AVERROR(EINVAL);
        }
        ost->frame_aspect_ratio = q;
    }
    return 0;
}

// Builds one stream in a fixed order: record, scheduler stream, codec choice, shared options, then
// links. The source is an input stream, a graph output, or neither for an attachment. Failures
// before the codec options return directly, as encoder_opts is still empty; later ones go through
// fail. *post is written on success alone.
int output_stream_create(OutputFile *of, PerFileOptions *o, enum AVMediaType type,
                         InputStream *ist, OutputFilter *ofilter, const ViewSpecifier *vs,
                         OutputStream **post)
{
    AVFormatContext *oc = of->fc;
    AVDictionary *encoder_opts = nullptr;
    const AVCodec *enc = nullptr;
    const char *codec_name = nullptr;
    OutputStream *ost;
    AVStream *st;
    int ret;

    // Container stream and record
    st = avformat_new_stream(oc, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    // The record is built by placement new in av_malloc memory, so undoing it takes an explicit
    // destructor call followed by av_free, not delete.
    void *mem = av_mallocz(sizeof(OutputStream));
    if (!mem)
        return AVERROR(ENOMEM);
    ost = new (mem) OutputStream();
    if (av_dynarray_add_nofree(&of->streams, &of->nb_streams, ost) < 0) {
        ost->~OutputStream();
        av_free(mem);
        return AVERROR(ENOMEM);
    }
    // This has to be in place before the first av_log call with ost as its context, since av_log
    // finds the name through it. From here the record is reachable through of->streams, so later
    // failures return without freeing it.
    ost->av_class = &output_stream_class;
    ost->file = of;
    ost->type = type;
    ost->index = of->nb_streams - 1;
    // -1 means that no index has been assigned. sch_idx keeps it for attachments, and the queue
    // limits and the final assertion test for that.
    ost->sch_idx = -1;
    ost->sch_idx_enc = -1;
    ost->sch_idx_src = -1;
    ost->sq_idx_mux = -1;
    // These defaults are set ahead of the option lookups further down, which receive the addresses
    // of the same fields.
    ost->max_frames = INT64_MAX;
    ost->copy_prior_start = -1;
    ost->autoscale = 1;
    ost->fps_mode = VSYNC_AUTO;
    // A stream fed by a complex graph keeps its graph output: the encoder
    // set-up binds it there.
    ost->filter = ofilter;
    {
        const char *tn = av_get_media_type_string(type);
        snprintf(ost->log_name, sizeof(ost->log_name), "%cost#%d:%d", tn ? tn[0] : '?',
                 of->index, ost->index);
    }

    // Scheduler stream
    if (ist || ofilter) {
        int *map = (int *)av_realloc_array(of->sch_stream_idx, of->nb_sch_stream_idx + 1,
                                           sizeof(*map));
        if (!map)
            return AVERROR(ENOMEM);
        of->sch_stream_idx = map;
        of->nb_sch_stream_idx++;
        ret = scheduler_add_muxer_stream(of->sch, of->sch_idx);
        if (ret < 0)
            return ret;
        // The map is indexed by the scheduler's number, so the scheduler must hand out consecutive
        // numbers in step with the array's growth.
        av_assert0(ret == of->nb_sch_stream_idx - 1);
        of->sch_stream_idx[ret] = ost->index;
        ost->sch_idx = ret;
    }

    // -streamid
    ost->st = st;
    ret = stream_id_apply(of, o, ost);
    if (ret < 0)
        return ret;

    // Reference parameters
    ost->par_in = avcodec_parameters_alloc();
    if (!ost->par_in)
        return AVERROR(ENOMEM);
    ost->par_in->codec_type = type;
    ost->ist = ist;
    ost->last_mux_dts = AV_NOPTS_VALUE;
    ost->kf.ref_pts = AV_NOPTS_VALUE;
    st->codecpar->codec_type = type;

    // The attached-picture mark of video streams
    if (type == AVMEDIA_TYPE_VIDEO) {
        const char *disp = nullptr;
        // The source's flags are the starting value and the option may change them. Of the result,
        // just the attached-picture bit is stored here.
        int d = ist ? ist->st->disposition : 0;
        per_stream_option_pick_string(ost, &o->disposition, oc, st, &disp);
        if (disp) {
            ret = disposition_eval(disp, &d);
            if (ret < 0)
                return ret;
        }
        st->disposition = d & AV_DISPOSITION_ATTACHED_PIC;
    }

    // Encoder or stream copy
    per_stream_option_pick_string(ost, &o->codec_names, oc, st, &codec_name);
    // For these three types, no codec name means the container's default encoder and another name
    // is looked up. "copy" leaves enc null, and from here on a null enc is what selects stream
    // copy. Other types can only be copied.
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
        if (!codec_name) {
            enum AVCodecID id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
            enc = avcodec_find_encoder(id);
            if (!enc) {
                av_log(ost, AV_LOG_FATAL,
                       "Automatic encoder selection failed Default encoder for format %s (codec "
                       "%s) is probably disabled. Please choose an encoder manually.\n",
                       oc->oformat->name, avcodec_get_name(id));
                av_log(ost, AV_LOG_FATAL, "Error selecting an encoder\n");
                return AVERROR_ENCODER_NOT_FOUND;
            }
        } else if (strcmp(codec_name, "copy")) {
            ret = codec_find_by_name(ost, codec_name, type, 1, &enc);
            if (ret < 0) {
                av_log(ost, AV_LOG_FATAL, "Error selecting an encoder\n");
                return ret;
            }
        }
        if (enc)
            ost->par_in->codec_id = enc->id;
    } else if (codec_name && strcmp(codec_name, "copy")) {
        const char *tn = av_get_media_type_string(type);
        av_log(ost, AV_LOG_FATAL,
               "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
               codec_name, tn ? tn : "unknown");
        av_log(ost, AV_LOG_FATAL, "Error selecting an encoder\n");
        return AVERROR(ENOSYS);
    }

    if (!enc) {
        // Stream copy
        if (ofilter) {
            av_log(ost, AV_LOG_ERROR,
                   "Streamcopy requested for output stream fed from a complex filtergraph. "
                   "Filtering and streamcopy cannot be used together.\n");
            return AVERROR(EINVAL);
        }
        // Up to here the prefix is like "aost#0:1"; this makes it "aost#0:1/copy". The encoding
        // branch appends the encoder's name in the same way.
        av_strlcat(ost->log_name, "/copy", sizeof(ost->log_name));
        const char *tn = av_get_media_type_string(type);
        av_log(ost, AV_LOG_VERBOSE, "Created %s stream from ", tn ? tn : "unknown");
        if (ist)
            av_log(ost, AV_LOG_VERBOSE, "input stream %d:%d", ist->file->index, ist->index);
        else
            av_log(ost, AV_LOG_VERBOSE, "attached file");
        av_log(ost, AV_LOG_VERBOSE, "\n");
    } else {
        // Encoding
        ret = output_stream_encoder_create(of, ost, enc);
        if (ret < 0)
            return ret;
        av_strlcatf(ost->log_name, sizeof(ost->log_name), "/%s", enc->name);
        const char *tn = av_get_media_type_string(type);
        av_log(ost, AV_LOG_VERBOSE, "Created %s stream from ", tn ? tn : "unknown");
        if (ist)
            av_log(ost, AV_LOG_VERBOSE, "input stream %d:%d", ist->file->index, ist->index);
        else if (ofilter)
            av_log(ost, AV_LOG_VERBOSE, "complex filtergraph %d:[%s]\n",
                   ofilter->graph ? ofilter->graph->index : -1,
                   ofilter->name ? ofilter->name : "");
        av_log(ost, AV_LOG_VERBOSE, "\n");
    }

    // Scratch packet
    ost->pkt = av_packet_alloc();
    if (!ost->pkt)
        return AVERROR(ENOMEM);

    // Codec options for the stream
    ret = codec_options_for_stream(o->g->codec_dict,
                                   enc ? enc->id : (ist ? ist->st->codecpar->codec_id : AV_CODEC_ID_NONE),
                                   oc, st, enc, &encoder_opts, &of->enc_opts_used);
    if (ret < 0)
        goto fail;

    // Statistics files (encoded audio and video)
    if (enc && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
        // The three statistics outputs differ in their options, target format and side of the
        // encoder. Just the first row is pre-encoding, which decides the directives
        // stats_file_open accepts.
        struct {
            StreamSpecifiedValueList *path, *fmt;
            StatsFormat *sf;
            int pre;
        } rows[3] = {
            {&o->enc_stats_pre, &o->enc_stats_pre_fmt, &ost->enc_stats_pre, 1},
            {&o->enc_stats_post, &o->enc_stats_post_fmt, &ost->enc_stats_post, 0},
            {&o->mux_stats, &o->mux_stats_fmt, &ost->stats_mux_pre, 0},
        };
        for (auto &r : rows) {
            const char *path = nullptr, *fmt = nullptr;
            per_stream_option_pick_string(ost, r.path, oc, st, &path);
            // A template given without a path has no effect, while a path without a template uses
            // the default one.
            if (!path)
                continue;
            per_stream_option_pick_string(ost, r.fmt, oc, st, &fmt);
            ret = stats_file_open(ost, r.sf, r.pre, path, fmt ? fmt : STATS_DEFAULT_TEMPLATE);
            if (ret < 0)
                goto fail;
        }
    }

    // -time_base
    {
        const char *time_base = nullptr;
        per_stream_option_pick_string(ost, &o->time_bases, oc, st, &time_base);
        if (time_base) {
            AVRational q;
            // "1:90000" gives 1/90000. Zero or negative terms are refused because a time base is
            // used as a divisor. Stream copy leaves a value set here unchanged.
            if (av_parse_ratio(&q, time_base, INT_MAX, 0, nullptr) < 0 || q.num <= 0 ||
                q.den <= 0) {
                av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", time_base);
                ret = AVERROR(EINVAL);
                goto fail;
            }
            st->time_base = q;
        }
    }

    // -frames, -copypriorss
    per_stream_option_pick_int64(ost, &o->max_frames, oc, st, &ost->max_frames);
    // An empty specifier addresses no particular kind of stream. The break limits the warning to
    // one per stream, however many such options were given.
    for (int i = 0; i < o->max_frames.nb_opt; i++) {
        const char *p = o->max_frames.opt[i].spec_text;
        if (!*p && type != AVMEDIA_TYPE_VIDEO) {
            av_log(ost, AV_LOG_WARNING,
                   "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            break;
        }
    }
    per_stream_option_pick_int(ost, &o->copy_prior_start, oc, st, &ost->copy_prior_start);

    // -bsf
    {
        const char *bsfs = nullptr;
        per_stream_option_pick_string(ost, &o->bitstream_filters, oc, st, &bsfs);
        if (bsfs && *bsfs) {
            ret = av_bsf_list_parse_str(bsfs, &ost->bsf_ctx);
            if (ret < 0) {
                av_log(ost, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n",
                       bsfs, av_err2str(ret));
                goto fail;
            }
        }
    }

    // -tag
    {
        const char *codec_tag = nullptr;
        per_stream_option_pick_string(ost, &o->codec_tags, oc, st, &codec_tag);
        if (codec_tag) {
            char *next;
            // Text that is a number as a whole is taken as one. Otherwise its first four bytes
            // form the tag, lowest byte first: "avc1" becomes 0x31637661. Shorter text is padded
            // with zero bytes.
            uint32_t tag = (uint32_t)strtol(codec_tag, &next, 0);
            if (*next) {
                uint8_t buf[4] = {0};
                memcpy(buf, codec_tag, FFMIN(sizeof(buf), strlen(codec_tag)));
                tag = AV_RL32(buf);
            }
            st->codecpar->codec_tag = tag;
            // stream_copy_parameters reads the tag from par_in and keeps it over the source's own.
            ost->par_in->codec_tag = tag;
            // the encoder context takes it in the encoding settings
        }
    }

    // Muxing-queue limits
    if (ost->sch_idx >= 0) {
        int max_muxing_queue_size = 128;
        int muxing_queue_data_threshold = 50 * 1024 * 1024;
        per_stream_option_pick_int(ost, &o->max_muxing_queue_size, oc, st, &max_muxing_queue_size);
        per_stream_option_pick_int(ost, &o->muxing_queue_data_threshold, oc, st,
                                   &muxing_queue_data_threshold);
        scheduler_set_mux_stream_buffering(of->sch, of->sch_idx, ost->sch_idx,
                                           (size_t)FFMAX(muxing_queue_data_threshold, 0),
                                           max_muxing_queue_size);
    }

    // 22., 24.
    per_stream_option_pick_int(ost, &o->bits_per_raw_sample, oc, st, &ost->bits_per_raw_sample);
    per_stream_option_pick_int(ost, &o->fix_sub_duration_heartbeat, oc, st,
                               &ost->fix_sub_duration_heartbeat);
    per_stream_option_pick_int(ost, &o->copy_initial_nonkeyframes, oc, st,
                               &ost->copy_initial_nonkeyframes);
    if (type == AVMEDIA_TYPE_AUDIO)
        per_stream_option_pick_string(ost, &o->apad, oc, st, &ost->apad);

    // The video settings both paths share
    if (type == AVMEDIA_TYPE_VIDEO) {
        ret = video_rates_parse(ost, o, oc);
        if (ret < 0)
            goto fail;
    }

    if (enc) {
        // the encoding settings and the links through the encoder
        ret = output_stream_encoder_configure(of, o, ost, &encoder_opts, vs);
        if (ret < 0)
            goto fail;
    } else if (ist) {
        // The copy link
        NodeRef src;
        // The zero asks for the input without decoding. src receives the node that supplies the
        // packets, which must be known before it can be linked to the muxer stream.
        ret = input_stream_use_hook(ist, 0, nullptr, &src);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error binding an input stream\n");
            goto fail;
        }
        ost->sch_idx_src = (int)src.idx;
        ret = scheduler_link(of->sch, src, sch_mux_stream(of->sch_idx, ost->sch_idx));
        if (ret < 0)
            goto fail;

        // Copy parameters
        ret = stream_copy_parameters(of, o, ost, &encoder_opts);
        if (ret < 0)
            goto fail;
    } else {
        // Without an encoder or an input stream, what remains must be an attachment, which has no
        // scheduler stream to link.
        av_assert0(type == AVMEDIA_TYPE_ATTACHMENT && ost->sch_idx < 0);
    }

    // Duration hint
    if (ist && ist->st->duration > 0) {
        ost->stream_duration = ist->st->duration;
        ost->stream_duration_tb = ist->st->time_base;
    }

    // The new stream goes to the caller.
    if (post)
        *post = ost;
    ret = 0;

// The success path falls through to here as well. Entries that nothing consumed are still in the
// dictionary and are freed with it.
fail:
    av_dict_free(&encoder_opts);
    return ret;
}
