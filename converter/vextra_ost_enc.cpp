// The encoding settings of an output stream: the encoder node, presets,
// encoder options and time base, the "encoder" tag, -q, global headers, the
// media-type settings (channel layouts, formats, sizes, matrices, rate
// control overrides, two-pass logs, the frame-rate mode) and the links from
// the stream's source through a filter graph to the encoder and the muxer.
#include <cerrno>
#include <climits>
#include <cstring>

#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#ifndef VEXTRA_DATADIR
// Last directory searched for presets, after the two taken from the environment. The guard lets a
// build define its own path.
#define VEXTRA_DATADIR "/usr/local/share/kopral"
#endif

// Registers the encoder node first, because encoder_instance_new needs the node index. On failure
// the negative code is returned, and sch_idx_enc is written only once registration has succeeded.
int output_stream_encoder_create(OutputFile *of, OutputStream *ost, const AVCodec *enc)
{
    // The third argument is the callback that configures the encoder from a frame. Subtitle
    // streams pass null here, so they have no such step.
    int ret = scheduler_add_encoder(of->sch, encoder_worker, ost,
                                    ost->type == AVMEDIA_TYPE_SUBTITLE ? nullptr
                                                                       : encoder_configure_from_frame);
    if (ret < 0)
        return ret;
    ost->sch_idx_enc = ret;
    return encoder_instance_new(&ost->enc, enc, of->sch, ost->sch_idx_enc, ost);
}

// ---------------------------------------------------------------------------
// Presets.

static int utf8_valid(const char *s)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
    while (*p) {
        uint32_t code;
        int err = 0;
        GET_UTF8(code, *p++, err = 1; break;);
        (void)code;
        if (err)
            return 0;
    }
    return 1;
}

// Loads "key=value" lines from the first preset file that opens into dict. Entries already in dict
// win over the file, which is how explicitly given options override a preset. Returns a negative
// error if no file opens or a line has no '='. In that last case the entries read before the bad
// line stay in dict.
int avpreset_apply(void *logctx, const char *preset, const char *codec_name, AVDictionary **dict)
{
    // bases and suffix are read in parallel: bases[1] with suffix[1] gives "$HOME/.kopral". An
    // unset environment variable yields null and its slot is skipped.
    const char *bases[3] = {getenv("KOPRAL_DATADIR"), getenv("HOME"), VEXTRA_DATADIR};
    const char *suffix[3] = {"", "/.kopral", ""};
    AVIOContext *s = nullptr;
    char filename[1000];
    int ret = AVERROR(ENOENT);

    // The loop ends as soon as a file is open, so an earlier directory hides a preset of the same
    // name in a later one; files are never merged.
    for (int i = 0; i < 3 && !s; i++) {
        if (!bases[i] || !utf8_valid(bases[i]))
            continue;
        // Within one directory the codec-specific file is tried before the general one. With codec
        // "libx264" and preset "slow" the order is "libx264-slow.avpreset", then "slow.avpreset".
        if (codec_name) {
            // A path that doesn't fit is skipped rather than opened in truncated form, since
            // snprintf returns the length it would have needed.
            if (snprintf(filename, sizeof(filename), "%s%s/%s-%s.avpreset", bases[i], suffix[i],
                         codec_name, preset) < (int)sizeof(filename))
                ret = avio_open2(&s, filename, AVIO_FLAG_READ, &int_cb, nullptr);
        }
        if (!s && snprintf(filename, sizeof(filename), "%s%s/%s.avpreset", bases[i], suffix[i],
                           preset) < (int)sizeof(filename))
            ret = avio_open2(&s, filename, AVIO_FLAG_READ, &int_cb, nullptr);
    }
    // ret holds the error of the latest open attempt, or ENOENT if no path could even be tried.
    if (!s)
        return ret < 0 ? ret : AVERROR(ENOENT);

    ret = 0;
    while (!avio_feof(s)) {
        char line[1000];
        int len = 0, c;
        // A zero byte ends the line as a newline does. avio_r8 also returns 0 at end of file, so a
        // last line without a newline is still handled.
        while ((c = avio_r8(s)) && c != '\n') {
            // Characters beyond 999 are read but dropped, so an overlong line is cut short and its
            // tail is not taken for a new line.
            if (len < (int)sizeof(line) - 1)
                line[len++] = (char)c;
            if (avio_feof(s))
                break;
        }
        line[len] = 0;
        // a carriage return before the line end belongs to the line end
        if (len && line[len - 1] == '\r')
            line[--len] = 0;
        // Only a '#' in the first column starts a comment. A later one is part of the value.
        if (!len || line[0] == '#')
            continue;
        char *eq = strchr(line, '=');
        if (!eq) {
            av_log(logctx, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
            ret = AVERROR(EINVAL);
            // Leaves the loop instead of returning, so that the file is still closed below.
            break;
        }
        *eq = 0;
        // The split is at the first '=', so values may contain more of them:
        // "x264-params=keyint=50" gives key "x264-params" and value "keyint=50". Spaces are kept.
        // Because existing keys are not overwritten, the first of two equal keys in a file counts.
        av_dict_set(dict, line, eq + 1, AV_DICT_DONT_OVERWRITE);
    }
    avio_closep(&s);
    return ret;
}

// ---------------------------------------------------------------------------
// Matrices and rate-control overrides.

int matrix_parse(void *logctx, const char *text, uint16_t *dest)
{
    const char *p = text;
    for (int i = 0;; i++) {
        char *end;
        errno = 0;
        // strtol skips leading white space, so "8, 16" is accepted, while "8 ,16" fails at the
        // separator check below.
        long v = strtol(p, &end, 10);
        // a zero (or out-of-range) coefficient would make the encoder divide by it
        if (end == p || v < 1 || v > 65535) {
            av_log(logctx, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i);
            return AVERROR(EINVAL);
        }
        dest[i] = (uint16_t)v;
        // The 64th value must end the string. A trailing comma or a 65th value is an error, as is
        // a shorter list, which fails earlier at the separator check.
        if (i == 63) {
            if (*end) {
                av_log(logctx, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i);
                return AVERROR(EINVAL);
            }
            return 0;
        }
        if (*end != ',') {
            av_log(logctx, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i);
            return AVERROR(EINVAL);
        }
        p = end + 1;
    }
}

// Parses into a new buffer and swaps it in only on success, so a bad string leaves *dest as it
// was. After success *dest owns the buffer, and the matrix it held before is freed.
static int matrix_set(void *logctx, const char *text, uint16_t **dest)
{
    uint16_t *m = static_cast<uint16_t *>(av_mallocz(sizeof(**dest) * 64));
    if (!m)
        return AVERROR(ENOMEM);
    int ret = matrix_parse(logctx, text, m);
    if (ret < 0) {
        av_free(m);
        return ret;
    }
    av_free(*dest);
    *dest = m;
    return 0;
}

// Parses "start,end,q" entries separated by '/', and fills ctx->rc_override from index 0. A
// positive q is a fixed quantizer; zero or a negative q is a quality factor in percent.
// "0,99,20/100,199,-50" gives qscale 20 for frames 0 to 99 and factor 0.5 for frames 100 to 199.
int rc_override_parse(void *logctx, const char *text, AVCodecContext *ctx)
{
    const char *p = text;
    int i;
    for (i = 0; p; i++) {
        int start, end, q;
        if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
            av_log(logctx, AV_LOG_FATAL, "error parsing rc_override\n");
            return AVERROR(EINVAL);
        }
        // The result goes to a local pointer first: when the reallocation fails the old array is
        // still valid and still owned by ctx.
        RcOverride *ro = static_cast<RcOverride *>(av_realloc_array(ctx->rc_override, i + 1, sizeof(RcOverride)));
        if (!ro) {
            av_log(logctx, AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
            return AVERROR(ENOMEM);
        }
        ctx->rc_override = ro;
        ctx->rc_override[i].start_frame = start;
        ctx->rc_override[i].end_frame = end;
        if (q > 0) {
            ctx->rc_override[i].qscale = q;
            ctx->rc_override[i].quality_factor = 1.0;
        } else {
            // A qscale of 0 marks the entry as one that uses the factor instead. The division is
            // by 100.0 to keep the fraction.
            ctx->rc_override[i].qscale = 0;
            ctx->rc_override[i].quality_factor = -q / 100.0;
        }
        // Updated per entry, so the count covers only filled entries even if a later one fails to
        // parse.
        ctx->rc_override_count = i + 1;
        // Anything between the third number and the next '/' is ignored. A trailing '/' leaves an
        // empty string for the next round, which sscanf rejects, so it is an error.
        p = strchr(p, '/');
        if (p)
            p++;
    }
    return 0;
}

// Builds "<prefix>-<index>.log", with "vextra2pass" when prefix is null. Both passes must arrive
// at the same prefix and index, or the second one will not find the statistics.
void passlog_name(char *buf, size_t size, const char *prefix, int global_index)
{
    snprintf(buf, size, "%s-%d.log", prefix ? prefix : "vextra2pass", global_index);
}

// Settles the frame-rate mode and writes it to *out, which is left untouched on error. A given
// rate forces a constant-rate mode; otherwise an explicit mode is kept, and only VSYNC_AUTO is
// resolved from the container.
int fps_mode_choose(void *logctx, int fps_mode, int rate_given, const AVOutputFormat *fmt,
                    int single_stream_no_offset, int *out)
{
    if (rate_given) {
        // With a rate given, an explicit VFR or passthrough mode is refused rather than silently
        // overridden; CFR and mode 3 are kept.
        if (fps_mode != VSYNC_AUTO && fps_mode != VSYNC_CFR && fps_mode != 3) {
            av_log(logctx, AV_LOG_FATAL,
                   "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is "
                   "contradictory.\n");
            return AVERROR(EINVAL);
        }
        if (fps_mode == VSYNC_AUTO)
            fps_mode = VSYNC_CFR;
        *out = fps_mode;
        return 0;
    }
    if (fps_mode == VSYNC_AUTO) {
        // avi is matched by name before the flags are looked at, so it gets VFR whatever its flags
        // say. Other formats get VFR if they allow variable rates, or passthrough if they also
        // carry no timestamps, and CFR if they don't.
        if (!strcmp(fmt->name, "avi"))
            fps_mode = VSYNC_VFR;
        else if (fmt->flags & AVFMT_VARIABLE_FPS)
            fps_mode = (fmt->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR;
        else
            fps_mode = VSYNC_CFR;
        // Only a CFR that was chosen automatically becomes mode 3. An explicit CFR, or one implied
        // by a given rate, never gets here as VSYNC_AUTO and stays as it is.
        if (fps_mode == VSYNC_CFR && (single_stream_no_offset || copy_ts))
            fps_mode = 3;
    }
    *out = fps_mode;
    return 0;
}

// ---------------------------------------------------------------------------
// Media-type settings.

static int audio_settings(OutputStream *ost, PerFileOptions *o, AVFormatContext *oc)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    AVStream *st = ost->st;
    int channels = 0;
    const char *layout = nullptr, *sample_fmt = nullptr;

    per_stream_option_pick_int(ost, &o->audio_channels, oc, st, &channels);
    // Zero means no count was given. Otherwise the default layout supplies the count, and the
    // order is then reset to unspecified, because the user named a number of channels and not
    // their positions.
    if (channels) {
        av_channel_layout_uninit(&ctx->ch_layout);
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        ctx->ch_layout.u.mask = 0;
    }
    // Read after the channel count so that a named layout replaces it when both are given.
    per_stream_option_pick_string(ost, &o->audio_ch_layouts, oc, st, &layout);
    if (layout) {
        av_channel_layout_uninit(&ctx->ch_layout);
        if (av_channel_layout_from_string(&ctx->ch_layout, layout) < 0) {
            av_log(ost, AV_LOG_FATAL, "Unknown channel layout: %s\n", layout);
            return AVERROR(EINVAL);
        }
    }
    per_stream_option_pick_string(ost, &o->sample_fmts, oc, st, &sample_fmt);
    if (sample_fmt && (ctx->sample_fmt = av_get_sample_fmt(sample_fmt)) == AV_SAMPLE_FMT_NONE) {
        av_log(ost, AV_LOG_FATAL, "Invalid sample format '%s'\n", sample_fmt);
        return AVERROR(EINVAL);
    }
    per_stream_option_pick_int(ost, &o->audio_sample_rate, oc, st, &ctx->sample_rate);
    return 0;
}

// Sets the optional canvas size and refuses conversions between text and bitmap subtitles.
static int subtitle_settings(OutputStream *ost, PerFileOptions *o, AVFormatContext *oc)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    const char *frame_size = nullptr;
    per_stream_option_pick_string(ost, &o->frame_sizes, oc, ost->st, &frame_size);
    if (frame_size) {
        int ret = av_parse_video_size(&ctx->width, &ctx->height, frame_size);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", frame_size);
            return ret;
        }
    }
    if (ost->ist) {
        const AVCodecDescriptor *in = avcodec_descriptor_get(ost->ist->par->codec_id);
        const AVCodecDescriptor *out = avcodec_descriptor_get(ctx->codec_id);
        const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
        int in_kind = in ? in->props & kinds : 0;
        int out_kind = out ? out->props & kinds : 0;
        // The check fires only when both kinds are known. A codec without a descriptor, or without
        // either property, gives 0 and passes. A text input such as subrip with a bitmap encoder
        // such as dvdsub is refused.
        if (in_kind && out_kind && in_kind != out_kind) {
            av_log(ost, AV_LOG_ERROR,
                   "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
            return AVERROR(EINVAL);
        }
    }
    return 0;
}

// Returns a format the encoder accepts for the requested fmt: fmt itself if listed, then its
// other-endian twin, then the closest listed format. name is what the user typed, and fmt must be
// the valid format it resolved to. Returns AV_PIX_FMT_NONE only if nothing in the list fits.
static enum AVPixelFormat pix_fmt_choose(OutputStream *ost, const AVCodec *codec, const char *name,
                                         enum AVPixelFormat fmt)
{
    const enum AVPixelFormat *p = codec->pix_fmts;
    // An encoder that publishes no list can't be checked against, so the request is taken as it
    // is.
    if (!p)
        return fmt;
    for (const enum AVPixelFormat *q = p; *q != AV_PIX_FMT_NONE; q++)
        if (*q == fmt)
            return fmt;

    const char *canon = av_get_pix_fmt_name(fmt);
    size_t clen = strlen(canon);
    // Applies only when the typed name lacked the byte order. On a little-endian host "yuv420p10"
    // resolves to "yuv420p10le"; if the encoder lists only "yuv420p10be", that is chosen. A user
    // who typed the full name skips this step.
    if (strcmp(name, canon) && clen > 2 &&
        (!strcmp(canon + clen - 2, "le") || !strcmp(canon + clen - 2, "be"))) {
        char other[64];
        snprintf(other, sizeof(other), "%s%s", name, !strcmp(canon + clen - 2, "le") ? "be" : "le");
        enum AVPixelFormat twin = av_get_pix_fmt(other);
        for (const enum AVPixelFormat *q = p; twin != AV_PIX_FMT_NONE && *q != AV_PIX_FMT_NONE; q++) {
            if (*q == twin) {
                av_log(ost, AV_LOG_VERBOSE, "Mapping pixel format %s->%s\n", name, other);
                return twin;
            }
        }
    }

    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
    // An even number of components means alpha: 2 for gray with alpha, 4 for RGBA, against 1 or 3
    // without. The flag makes the loss of alpha count in the comparison below.
    int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
    // Starting from NONE, each step keeps the better of the best so far and the next candidate, so
    // one pass over the list finds the closest format.
    enum AVPixelFormat best = AV_PIX_FMT_NONE;
    for (; *p != AV_PIX_FMT_NONE; p++)
        best = av_find_best_pix_fmt_of_2(best, *p, fmt, has_alpha, nullptr);
    if (best != AV_PIX_FMT_NONE)
        av_log(ost, AV_LOG_WARNING,
               "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n", canon,
               codec->name, av_get_pix_fmt_name(best));
    return best;
}

// Names the statistics log and hands it over in the way the encoder takes it: as an option for
// libx264 and libvvenc, inside the parameter list for libx265, and as a buffer or open file for
// the rest. do_pass is a bit mask: 1 writes statistics, 2 reads them.
static int passlog_setup(OutputFile *of, OutputStream *ost, int do_pass)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    char logfilename[1024];
    int global_index = 0;
    // Numbers the stream across all outputs, so that logs don't collide. After a first output with
    // two streams, the first stream of the second output gets 2 + 1 - 1 = 2, thus
    // "vextra2pass-2.log". The -1 relies on this stream being the latest one added to its file.
    for (int i = 0; i < of->index && i < nb_output_files; i++)
        global_index += output_files[i]->nb_streams;
    global_index += of->nb_streams - 1;
    passlog_name(logfilename, sizeof(logfilename), ost->logfile_prefix, global_index);

    const char *name = ctx->codec->name;
    if (!strcmp(name, "libx264") || !strcmp(name, "libvvenc")) {
        uint8_t *cur = nullptr;
        // A statistics name the user already set through the encoder options is kept.
        if (av_opt_get(ctx, "stats", AV_OPT_SEARCH_CHILDREN, &cur) >= 0 && (!cur || !*cur))
            av_opt_set(ctx, "stats", logfilename, AV_OPT_SEARCH_CHILDREN);
        av_free(cur);
        return 0;
    }
    if (!strcmp(name, "libx265")) {
        // The installed wrapper has no "x265-stats" option: the pass and the
        // statistics name go into its parameter list instead.
        uint8_t *cur = nullptr;
        av_opt_get(ctx, "x265-params", AV_OPT_SEARCH_CHILDREN, &cur);
        const char *params = cur ? reinterpret_cast<const char *>(cur) : "";
        // If the user's own parameters name a statistics file, they are left alone entirely, and
        // no pass number is added either.
        if (strstr(params, "stats=")) {
            av_free(cur);
            return 0;
        }
        int pass = (do_pass & 3) == 3 ? 3 : (do_pass & 1 ? 1 : 2);
        // The user's parameters are kept in front. For pass 1, "crf=20" becomes
        // "crf=20:pass=1:stats=vextra2pass-0.log"; with no parameters the leading colon is left
        // out.
        char *merged = av_asprintf("%s%spass=%d:stats=%s", params, *params ? ":" : "", pass, logfilename);
        av_free(cur);
        if (!merged)
            return AVERROR(ENOMEM);
        int ret = av_opt_set(ctx, "x265-params", merged, AV_OPT_SEARCH_CHILDREN);
        av_free(merged);
        // A failure here is only a warning, and the encode goes on.
        if (ret < 0)
            av_log(ost, AV_LOG_WARNING, "Two-pass encoding with libx265 needs its -x265-params\n");
        return 0;
    }

    // A third pass reads the old log before the new one replaces it.
    if (do_pass & 2) {
        char *logbuffer = file_read_all(logfilename);
        if (!logbuffer) {
            av_log(ost, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logfilename);
            return AVERROR(EIO);
        }
        ctx->stats_in = logbuffer;
    }
    if (do_pass & 1) {
        FILE *f = file_open_wide(logfilename);
        if (!f) {
            // errno is saved at once, because the logging call may change it.
            int err = errno;
            av_log(ost, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n",
                   logfilename, strerror(err));
            return AVERROR(err);
        }
        ost->logfile = f;
    }
    return 0;
}

// Applies the video options in dependency order: the log prefix and pass flags come before
// passlog_setup, and keep_pix_fmt is settled before source_links reads it. The frame-rate mode is
// chosen last.
static int video_settings(OutputFile *of, OutputStream *ost, PerFileOptions *o, AVFormatContext *oc)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    AVStream *st = ost->st;
    const char *p = nullptr;
    int ret;

    per_stream_option_pick_string(ost, &o->frame_sizes, oc, st, &p);
    if (p && av_parse_video_size(&ctx->width, &ctx->height, p) < 0) {
        av_log(ost, AV_LOG_FATAL, "Invalid frame size: %s.\n", p);
        return AVERROR(EINVAL);
    }

    p = nullptr;
    per_stream_option_pick_string(ost, &o->frame_pix_fmts, oc, st, &p);
    // A leading '+' asks for no automatic conversion. "+yuv420p" sets the flag and still selects
    // the format, while "+" alone sets only the flag and leaves the context's format untouched.
    if (p && *p == '+') {
        ost->keep_pix_fmt = 1;
        p++;
        if (!*p)
            p = nullptr;
    }
    if (p) {
        enum AVPixelFormat fmt = av_get_pix_fmt(p);
        if (fmt == AV_PIX_FMT_NONE) {
            av_log(ost, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", p);
            return AVERROR(EINVAL);
        }
        ctx->pix_fmt = pix_fmt_choose(ost, ctx->codec, p, fmt);
        if (ctx->pix_fmt == AV_PIX_FMT_NONE)
            return AVERROR(EINVAL);
    }

    // Pairs each option list with the context field it fills, so the three matrices share one
    // loop. A matrix that isn't given leaves its field unchanged.
    struct {
        StreamSpecifiedValueList *list;
        uint16_t **dest;
    } matrices[3] = {{&o->intra_matrices, &ctx->intra_matrix},
                     {&o->chroma_intra_matrices, &ctx->chroma_intra_matrix},
                     {&o->inter_matrices, &ctx->inter_matrix}};
    for (auto &m : matrices) {
        p = nullptr;
        per_stream_option_pick_string(ost, m.list, oc, st, &p);
        if (p && (ret = matrix_set(ost, p, m.dest)) < 0)
            return ret;
    }

    p = nullptr;
    per_stream_option_pick_string(ost, &o->rc_overrides, oc, st, &p);
    if (p && (ret = rc_override_parse(ost, p, ctx)) < 0)
        return ret;

    int do_pass = 0;
    per_stream_option_pick_int(ost, &o->passes, oc, st, &do_pass);
    // The bits are tested separately, so a value of 3 sets both flags: the encoder then reads the
    // old statistics and writes new ones.
    if (do_pass & 1)
        ctx->flags |= AV_CODEC_FLAG_PASS1;
    if (do_pass & 2)
        ctx->flags |= AV_CODEC_FLAG_PASS2;
    p = nullptr;
    per_stream_option_pick_string(ost, &o->passlogfiles, oc, st, &p);
    if (p) {
        av_freep(&ost->logfile_prefix);
        ost->logfile_prefix = av_strdup(p);
        if (!ost->logfile_prefix)
            return AVERROR(ENOMEM);
    }
    if (do_pass && (ret = passlog_setup(of, ost, do_pass)) < 0)
        return ret;

    per_stream_option_pick_int(ost, &o->force_fps, oc, st, &ost->force_fps);

    int fps_mode = VSYNC_AUTO;
    p = nullptr;
    per_stream_option_pick_string(ost, &o->fps_mode, oc, st, &p);
    if (p && (ret = fps_mode_parse(p, &fps_mode, of->index, ost->index)) < 0)
        return ret;
    // True only for a stream whose input file has exactly one stream and no timestamp offset. A
    // stream fed from a complex graph has no input stream and gives 0.
    int single = ost->ist && ost->ist->file->nb_streams == 1 && !ost->ist->file->input_ts_offset;
    return fps_mode_choose(ost, fps_mode, ost->frame_rate.num || ost->max_frame_rate.num, oc->oformat,
                           single, &ost->fps_mode);
}

// ---------------------------------------------------------------------------
// Links from the source through the filters to the encoder and the muxer.

static int source_links(OutputFile *of, PerFileOptions *o, OutputStream *ost, const ViewSpecifier *vs,
                        AVRational enc_tb, int threads_given)
{
    AVCodecContext *ctx = ost->enc->enc_ctx;
    AVFormatContext *oc = of->fc;
    int ret;

    if (ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO) {
        OutputFilterOptions opts = {};
        char name[32];
        snprintf(name, sizeof(name), "#%d:%d", of->index, ost->index);
        opts.name = name;
        opts.enc = ctx->codec;
        opts.trim_start_us = of->start_time;
        opts.trim_duration_us = of->recording_time;
        // Without a start time the offset must be 0, because AV_NOPTS_VALUE used as a number would
        // be a huge negative shift.
        opts.ts_offset = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
        opts.output_tb = enc_tb;
        opts.sws_opts = o->g->scaler_dict;
        opts.swr_opts = o->g->resampler_dict;
        // -1 stands for "not given". The encoder's thread count is passed to the filters only when
        // the user set one, not when it was defaulted to 0.
        opts.nb_threads = -1;
        if (threads_given) {
            int64_t t = 0;
            av_opt_get_int(ctx, "threads", 0, &t);
            opts.nb_threads = t;
        }
        if (ost->autoscale)
            opts.flags |= OFILTER_FLAG_AUTOSCALE;
        if (ost->keep_pix_fmt)
            opts.flags |= OFILTER_FLAG_DISABLE_CONVERT;
        if (av_get_exact_bits_per_sample(ctx->codec_id) == 24)
            opts.flags |= OFILTER_FLAG_AUDIO_24BIT;
        opts.format = ost->type == AVMEDIA_TYPE_VIDEO ? (int)ctx->pix_fmt : (int)ctx->sample_fmt;
        opts.width = ctx->width;
        opts.height = ctx->height;
        opts.color_space = ctx->colorspace;
        opts.color_range = ctx->color_range;
        opts.alpha_mode = 0;
        opts.sample_rate = ctx->sample_rate;
        opts.ch_layout = ctx->ch_layout;
        opts.vsync_method = ost->fps_mode;
        opts.frame_rate = ost->frame_rate;
        opts.max_frame_rate = ost->max_frame_rate;
        if (vs)
            opts.vs = *vs;
        if (ost->type == AVMEDIA_TYPE_VIDEO) {
            // With keep_pix_fmt the encoder's format list is withheld, so the graph isn't offered
            // other formats to convert to. force_fps does the same for the supported frame rates.
            if (!ost->keep_pix_fmt)
                opts.formats = reinterpret_cast<const int *>(ctx->codec->pix_fmts);
            if (!ost->force_fps)
                opts.frame_rates = ctx->codec->supported_framerates;
        } else {
            opts.formats = reinterpret_cast<const int *>(ctx->codec->sample_fmts);
            opts.sample_rates = ctx->codec->supported_samplerates;
            opts.ch_layouts = ctx->codec->ch_layouts;
        }

        const char *filters = nullptr;
        per_stream_option_pick_string(ost, &o->filters, oc, ost->st, &filters);
        // An input stream gets its own simple graph, with a pass-through filter when no filters
        // are given. A stream without one uses the complex graph output already stored in
        // ost->filter, and there a filter option of its own is an error.
        if (ost->ist) {
            char *desc = av_strdup(filters ? filters : ost->type == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
            if (!desc)
                return AVERROR(ENOMEM);
            ret = simple_graph_new(&ost->fg_simple, ost->ist, &desc, of->sch, ost->sch_idx_enc, &opts);
            av_free(desc);
            if (ret < 0)
                return ret;
            // The rest of the code reaches the graph through ost->filter, so a simple graph's
            // single output is stored where a complex one would be.
            ost->filter = ost->fg_simple->outputs[0];
        } else if (ost->filter) {
            if (filters) {
                av_log(ost, AV_LOG_ERROR,
                       "Filtergraph '%s' was specified for a stream fed from a complex filtergraph. "
                       "Simple and complex filtering cannot be used together for the same stream.\n",
                       filters);
                return AVERROR(EINVAL);
            }
            ret = graph_output_bind_encoder(ost->filter, ost->sch_idx_enc, &opts);
            if (ret < 0)
                return ret;
        }
        return scheduler_link(of->sch, sch_enc(ost->sch_idx_enc), sch_mux_stream(of->sch_idx, ost->sch_idx));
    }

    // Subtitles and other types have no filter graph, so the input stream feeds the encoder
    // directly. Without an input stream nothing is linked and 0 is returned.
    if (ost->ist) {
        NodeRef src;
        ret = input_stream_use(ost->ist, 1, nullptr, &src);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error binding an input stream\n");
            return ret;
        }
        ost->sch_idx_src = (int)src.idx;
        ret = scheduler_link(of->sch, src, sch_enc(ost->sch_idx_enc));
        if (ret < 0)
            return ret;
        return scheduler_link(of->sch, sch_enc(ost->sch_idx_enc), sch_mux_stream(of->sch_idx, ost->sch_idx));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The encoding settings of one stream.

int output_stream_encoder_configure(OutputFile *of, PerFileOptions *o, OutputStream *ost,
                                    AVDictionary **encoder_opts, const ViewSpecifier *vs)
{
    AVFormatContext *oc = of->fc;
    AVStream *st = ost->st;
    AVCodecContext *ctx = ost->enc->enc_ctx;
    const AVCodec *codec = ctx->codec;
    // 0/0 means no time base was requested. The values -1/1 and -2/1 below are markers for "demux"
    // and "filter", not real time bases.
    AVRational enc_tb = {0, 0};
    int ret;

    const char *preset = nullptr;
    per_stream_option_pick_string(ost, &o->presets, oc, st, &preset);
    ost->autoscale = 1;
    per_stream_option_pick_int(ost, &o->autoscale, oc, st, &ost->autoscale);

    // The preset must be merged before the options are applied below, as it only adds entries to
    // encoder_opts.
    if (preset) {
        ret = avpreset_apply(ost, preset, codec->name, encoder_opts);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Preset %s specified, but could not be opened.\n", preset);
            return ret;
        }
    }

    const char *tb_text = nullptr;
    per_stream_option_pick_string(ost, &o->enc_time_bases, oc, st, &tb_text);
    if (tb_text) {
        if (ost->type == AVMEDIA_TYPE_SUBTITLE) {
            av_log(ost, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
        } else if (!strcmp(tb_text, "demux")) {
            enc_tb = AVRational{-1, 1};
        } else if (!strcmp(tb_text, "filter")) {
            enc_tb = AVRational{-2, 1};
        } else {
            ret = av_parse_ratio(&enc_tb, tb_text, INT_MAX, 0, nullptr);
            if (ret < 0) {
                av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", tb_text);
                return ret;
            }
            // Negative numerators are refused so that user input can't be mistaken for the two
            // markers; "-1:1" is therefore an error and not "demux". A zero numerator passes.
            if (enc_tb.num < 0 || enc_tb.den < 1) {
                av_log(ost, AV_LOG_FATAL, "Invalid time base: %s\n", tb_text);
                return AVERROR(EINVAL);
            }
        }
    }

    // Recorded before the options are applied, because av_opt_set_dict2 removes the entries it
    // consumes and "threads" would no longer be found.
    int threads_given = !!av_dict_get(*encoder_opts, "threads", nullptr, 0);
    thread_option_cap(ost, "threads", encoder_opts, "threads");
    ret = av_opt_set_dict2(ctx, encoder_opts, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error applying encoder options: %s\n", av_err2str(ret));
        return ret;
    }
    // What is left in the dictionary matched no encoder option, so it is checked here, after the
    // encoder has taken its share.
    ret = dict_check_unused(*encoder_opts);
    if (ret < 0)
        return ret;
    // Zero lets the encoder choose its thread count itself.
    if (!threads_given)
        ctx->thread_count = 0;

    // Read after the options are applied, so the bitexact flag also counts when it was set on this
    // encoder alone.
    ost->bitexact = of->bitexact ? 1 : !!(ctx->flags & AV_CODEC_FLAG_BITEXACT);
    {
        // In bitexact mode the library version is left out of the tag, so that output doesn't
        // differ between library builds.
        char *tag = ost->bitexact ? av_asprintf("Lavc %s", codec->name)
                                  : av_asprintf("%s %s", LIBAVCODEC_IDENT, codec->name);
        if (!tag)
            return AVERROR(ENOMEM);
        // The dictionary takes ownership of tag, even when an existing "encoder" entry is kept and
        // tag is discarded, so it must not be freed here.
        av_dict_set(&st->metadata, "encoder", tag, AV_DICT_DONT_OVERWRITE | AV_DICT_DONT_STRDUP_VAL);
    }

    // -tag reaches the encoder too (the stream and the reference parameters have it)
    {
        const char *codec_tag = nullptr;
        per_stream_option_pick_string(ost, &o->codec_tags, oc, st, &codec_tag);
        if (codec_tag)
            ctx->codec_tag = st->codecpar->codec_tag;
    }

    // -1 means not given, so that 0 stays a usable value. The scale is converted to lambda units:
    // with FF_QP2LAMBDA at 118, a value of 5 gives 590. This overrides a global_quality set
    // through the encoder options.
    double qscale = -1;
    per_stream_option_pick_double(ost, &o->qscale, oc, st, &qscale);
    if (qscale >= 0) {
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = (int)(FF_QP2LAMBDA * qscale);
    }

    // Such containers store codec headers once in the file header, so the encoder must put them in
    // extradata and not in the packets.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    switch (ost->type) {
    case AVMEDIA_TYPE_AUDIO: ret = audio_settings(ost, o, oc); break;
    case AVMEDIA_TYPE_SUBTITLE: ret = subtitle_settings(ost, o, oc); break;
    case AVMEDIA_TYPE_VIDEO: ret = video_settings(of, ost, o, oc); break;
    default: ret = 0; break;
    }
    if (ret < 0)
        return ret;

    return source_links(of, o, ost, vs, enc_tb, threads_given);
}
