// The filter thread: builds the libavfilter graph from the first frames of
// every input, wraps it in buffer sources and sinks with the filters the
// options ask for, feeds frames in, pulls frames out, rebuilds the graph when
// input parameters change, paints bitmap subtitles for video inputs, and
// applies keyboard commands.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "vextra.h"
#include "vextra_graph_exec.h"
#include "zq_assert.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/downmix_info.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#define fg_assert(cond) ZQ_ASSERT_AT("zqtools/vextra_filter", cond)

// A negative format means that neither a frame nor a fallback has described the input yet, and a
// buffer source cannot be set up without one. A graph with no inputs passes at once, so
// graph_worker builds it before waiting for frames.
static int has_all_input_formats(const FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->format < 0)
            return 0;
    return 1;
}

// The descriptor lookup gives null for AV_PIX_FMT_NONE and unknown values, so an undecided format
// counts as a software one. Callers use the result to leave rotation and scaling out for frames
// that live in device memory.
static int is_hw_format(int format)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// ---------------------------------------------------------------------------
// Inserted filters.

static int filter_insert(AVFilterGraph *graph, AVFilterContext **last, int *pad, const char *filter,
                         const char *inst, const char *args)
{
    const AVFilter *f = avfilter_get_by_name(filter);
    if (!f)
        return AVERROR_BUG;
    AVFilterContext *ctx = nullptr;
    int ret = avfilter_graph_create_filter(&ctx, f, inst, args, nullptr, graph);
    if (ret < 0)
        return ret;
    // The new filter is linked before the caller's cursor moves on, so after a failure last and
    // pad still name the old end of the chain. The context belongs to the graph and goes away with
    // it in graph_reset, which is why nothing is freed here.
    ret = avfilter_link(*last, *pad, ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

// Appends a time limit to the chain, or nothing when both bounds hold their "no limit" values,
// AV_NOPTS_VALUE and INT64_MAX. Video and audio need different filters, so the choice follows the
// media type of the pad being extended rather than a parameter.
static int trim_insert(void *logctx, AVFilterGraph *graph, int64_t start, int64_t duration,
                       AVFilterContext **last, int *pad, const char *name)
{
    if (start == AV_NOPTS_VALUE && duration == INT64_MAX)
        return 0;
    enum AVMediaType type = avfilter_pad_get_type((*last)->output_pads, *pad);
    const char *fname = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const AVFilter *f = avfilter_get_by_name(fname);
    if (!f) {
        av_log(logctx, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", fname);
        return AVERROR_FILTER_NOT_FOUND;
    }
    AVFilterContext *ctx = avfilter_graph_alloc_filter(graph, f, name);
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = 0;
    // Options must be set between allocation and avfilter_init_str, which reads them. They belong
    // to the filter's private context, so the search has to go into the children of the generic
    // context.
    if (duration != INT64_MAX)
        ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start != AV_NOPTS_VALUE)
        ret = av_opt_set_int(ctx, "starti", start, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter\n", fname);
        return ret;
    }
    ret = avfilter_init_str(ctx, nullptr);
    if (ret < 0)
        return ret;
    ret = avfilter_link(*last, *pad, ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

// Turns a display matrix into filters. Angles within one degree of a quarter turn use transposes
// and flips, which only move pixels, and other angles above one degree go through the resampling
// rotate filter. The signs of the matrix entries tell a plain turn from a mirrored one, since the
// angle alone cannot.
static int rotation_insert(AVFilterGraph *graph, AVFilterContext **last, int *pad,
                           const int32_t *m)
{
    double theta = display_rotation_degrees(m);
    int ret = 0;
    if (fabs(theta - 90) < 1.0) {
        ret = filter_insert(graph, last, pad, "transpose", "transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (fabs(theta - 180) < 1.0) {
        // A real half turn has both m[0] and m[4] negative and gets both flips. If only one of
        // them is negative, the picture is mirrored along one axis and gets just that flip.
        if (m[0] < 0)
            ret = filter_insert(graph, last, pad, "hflip", "hflip", nullptr);
        if (ret >= 0 && m[4] < 0)
            ret = filter_insert(graph, last, pad, "vflip", "vflip", nullptr);
    } else if (fabs(theta - 270) < 1.0) {
        ret = filter_insert(graph, last, pad, "transpose", "transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (fabs(theta) > 1.0) {
        char rotate_buf[64];
        // The rotate filter wants an expression in radians, so the conversion is left to its
        // evaluator: 45 degrees becomes "45.000000*PI/180".
        snprintf(rotate_buf, sizeof(rotate_buf), "%f*PI/180", theta);
        ret = filter_insert(graph, last, pad, "rotate", "rotate", rotate_buf);
    } else if (fabs(theta) < 1.0) {
        // With no rotation to speak of, a negative m[4] still means that the picture is stored
        // upside down, so a vertical flip is needed.
        if (m[4] < 0)
            ret = filter_insert(graph, last, pad, "vflip", "vflip", nullptr);
    }
    return ret;
}

static int crop_insert(AVFilterGraph *graph, AVFilterContext **last, int *pad, unsigned top,
                       unsigned bottom, unsigned left, unsigned right)
{
    char args[256];
    // The size is written relative to iw and ih, so the margins apply to whatever picture arrives
    // at this point of the chain. With top 10, bottom 20, left 4 and right 6 the string is
    // "w=iw-4-6:h=ih-10-20:x=4:y=10", and 1920x1080 becomes 1910x1050.
    snprintf(args, sizeof(args), "w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", left, right, top, bottom,
             left, top);
    return filter_insert(graph, last, pad, "crop", "crop", args);
}

// ---------------------------------------------------------------------------
// Sources and sinks.

static int video_source_setup(FilterGraph *fg, AVFilterGraph *graph, FilterInput *ifp,
                              AVFilterInOut *in)
{
    const AVFilter *buffer = avfilter_get_by_name("buffer");
    AVBufferSrcParameters *par = av_buffersrc_parameters_alloc();
    if (!par)
        return AVERROR(ENOMEM);
    // A new graph has not seen any picture, so the subtitle state starts over on each build. The
    // initialize flag makes the next heartbeat draw a blank canvas, and the unset last timestamp
    // stops that heartbeat from being rejected as too old.
    if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        ifp->sub2video_initialize = 1;
        ifp->sub2video_last_pts = AV_NOPTS_VALUE;
        ifp->sub2video_end_pts = AV_NOPTS_VALUE;
    }

    char name[255];
    snprintf(name, sizeof(name), "graph %d input from stream %s", fg->index,
             ifp->opts.name ? ifp->opts.name : "");
    // The source is allocated but not initialised, because its parameters must be in place before
    // avfilter_init_str runs.
    ifp->filter = avfilter_graph_alloc_filter(graph, buffer, name);
    if (!ifp->filter) {
        av_free(par);
        return AVERROR(ENOMEM);
    }
    par->format = ifp->format;
    par->time_base = ifp->time_base;
    par->frame_rate = ifp->opts.framerate;
    par->width = ifp->width;
    par->height = ifp->height;
    // A ratio with a zero denominator is passed on as 0/1, which libavfilter reads as unknown.
    par->sample_aspect_ratio = ifp->sample_aspect_ratio.den > 0 ? ifp->sample_aspect_ratio
                                                                : AVRational{0, 1};
    par->hw_frames_ctx = ifp->hw_frames_ctx;
    int ret = av_buffersrc_parameters_set(ifp->filter, par);
    // Only the parameter struct is released. The buffer source takes its own reference to the
    // hardware frames context, and ifp keeps the one it holds for later comparisons and rebuilds.
    av_free(par);
    if (ret < 0)
        return ret;
    ret = avfilter_init_str(ifp->filter, nullptr);
    if (ret < 0)
        return ret;

    // The pair last and pad marks the growing end of the chain. The order is crop, rotation, trim,
    // so the crop margins refer to the picture as it is stored, before it is turned. The end is
    // finally linked to the open pad that the parser reported.
    AVFilterContext *last = ifp->filter;
    int pad = 0;
    if (ifp->opts.flags & IFILTER_FLAG_CROP) {
        ret = crop_insert(graph, &last, &pad, ifp->opts.crop_top, ifp->opts.crop_bottom,
                          ifp->opts.crop_left, ifp->opts.crop_right);
        if (ret < 0)
            return ret;
    }

    // Records whether this source has taken over rotation, so that source_push can strip the
    // matrix from incoming frames. It is set even when no matrix is present, and stays 0 for
    // hardware formats, whose frames keep their matrix because nothing here turns them.
    ifp->displaymatrix_applied = 0;
    if ((ifp->opts.flags & IFILTER_FLAG_AUTOROTATE) && !is_hw_format(ifp->format)) {
        if (ifp->displaymatrix_present) {
            ret = rotation_insert(graph, &last, &pad, ifp->displaymatrix);
            if (ret < 0)
                return ret;
        }
        ifp->displaymatrix_applied = 1;
    }

    snprintf(name, sizeof(name), "trim_in_%s", ifp->opts.name ? ifp->opts.name : "");
    ret = trim_insert(fg, graph, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, in->filter_ctx, in->pad_idx);
}

static int audio_source_setup(FilterGraph *fg, AVFilterGraph *graph, FilterInput *ifp,
                              AVFilterInOut *in)
{
    const AVFilter *abuffer = avfilter_get_by_name("abuffer");
    AVBPrint args;
    av_bprint_init(&args, 0, AV_BPRINT_SIZE_AUTOMATIC);
    const char *sfmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format));
    // Unlike the video source, abuffer gets its parameters as an option string, for example
    // "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=stereo".
    av_bprintf(&args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", ifp->time_base.num,
               ifp->time_base.den, ifp->sample_rate, sfmt ? sfmt : "none");
    // A layout of unspecified order has no name that could be parsed back, so only its channel
    // count is passed, such as ":channels=6".
    if (av_channel_layout_check(&ifp->ch_layout) && ifp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_bprintf(&args, ":channel_layout=");
        av_channel_layout_describe_bprint(&ifp->ch_layout, &args);
    } else {
        av_bprintf(&args, ":channels=%d", ifp->ch_layout.nb_channels);
    }
    char name[255];
    snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifp->opts.name ? ifp->opts.name : "");
    int ret = avfilter_graph_create_filter(&ifp->filter, abuffer, name, args.str, nullptr, graph);
    // The string may be released only after the filter has been created from it, and it is
    // released before the result is checked so that both paths free it.
    av_bprint_finalize(&args, nullptr);
    if (ret < 0)
        return ret;

    AVFilterContext *last = ifp->filter;
    int pad = 0;
    snprintf(name, sizeof(name), "trim for input stream %s", ifp->opts.name ? ifp->opts.name : "");
    ret = trim_insert(fg, graph, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, in->filter_ctx, in->pad_idx);
}

// Writes one option for a format filter, ending in ':' so that further options can follow. A fixed
// value wins over the list, and with neither nothing is written, so callers can test the length to
// see whether a filter is needed. A list of yuv420p and nv12 under "pix_fmts=" gives
// "pix_fmts=yuv420p|nv12:". The value none ends the list.
static void names_join(AVBPrint *bp, const char *key, const int *list, int single, int none,
                       const char *(*name_of)(int))
{
    if (single != none) {
        const char *n = name_of(single);
        av_bprintf(bp, "%s%s:", key, n ? n : "");
        return;
    }
    if (!list)
        return;
    av_bprintf(bp, "%s", key);
    for (const int *p = list; *p != none; p++) {
        const char *n = name_of(*p);
        av_bprintf(bp, "%s|", n ? n : "");
    }
    // The separator after the last name is cut off, and len is lowered with it so that the next
    // print continues at the right place.
    if (bp->len && bp->str[bp->len - 1] == '|')
        bp->str[--bp->len] = 0;
    av_bprintf(bp, ":");
}

static const char *pix_fmt_name_of(int f)
{
    return av_get_pix_fmt_name(static_cast<AVPixelFormat>(f));
}

static const char *sample_fmt_name_of(int f)
{
    return av_get_sample_fmt_name(static_cast<AVSampleFormat>(f));
}

static int video_sink_setup(FilterGraph *fg, AVFilterGraph *graph, OutputFilter *ofp,
                            AVFilterContext *filter, int pad_idx)
{
    char name[255];
    snprintf(name, sizeof(name), "out_%s", ofp->output_name ? ofp->output_name : "");
    int ret = avfilter_graph_create_filter(&ofp->filter, avfilter_get_by_name("buffersink"), name,
                                           nullptr, nullptr, graph);
    if (ret < 0)
        return ret;

    // The sink already exists but is linked last. The chain grows from the graph's own output pad
    // through crop, rotation, scaling, format and trim, so scaling to the requested size sees the
    // cropped and turned picture.
    AVFilterContext *last = filter;
    int pad = pad_idx;
    if (ofp->flags & OFILTER_FLAG_CROP) {
        ret = crop_insert(graph, &last, &pad, ofp->crop_top, ofp->crop_bottom, ofp->crop_left,
                          ofp->crop_right);
        if (ret < 0)
            return ret;
    }
    if (ofp->flags & OFILTER_FLAG_AUTOROTATE) {
        ret = rotation_insert(graph, &last, &pad, ofp->displaymatrix);
        if (ret < 0)
            return ret;
        // The rotation is now part of the picture, so the matrix entry must leave the output's
        // side data. sinks_drain would otherwise attach it to outgoing frames, and the picture
        // would be turned a second time on display.
        for (int i = 0; i < ofp->nb_side_data; i++) {
            if (ofp->side_data[i]->type != AV_FRAME_DATA_DISPLAYMATRIX)
                continue;
            av_buffer_unref(&ofp->side_data[i]->buf);
            av_dict_free(&ofp->side_data[i]->metadata);
            av_freep(&ofp->side_data[i]);
            // Closes the gap by moving the later pointers down one place. Removing entry 1 of 3
            // moves 3 - 1 - 1 = 1 pointer. Both the count and i then step back, so the entry that
            // slid into this slot is examined too.
            memmove(&ofp->side_data[i], &ofp->side_data[i + 1],
                    (ofp->nb_side_data - i - 1) * sizeof(*ofp->side_data));
            ofp->nb_side_data--;
            i--;
        }
    }

    // Scaling needs a size, the autoscale flag and a format that is not a hardware one; an
    // undecided format is treated as software. graph_configure stores the negotiated size back in
    // ofp, so a rebuilt graph scales to the size of the earlier one even if no size was requested
    // at first.
    if ((ofp->width || ofp->height) && (ofp->flags & OFILTER_FLAG_AUTOSCALE) &&
        !(ofp->format >= 0 && is_hw_format(ofp->format))) {
        char args[255];
        snprintf(args, sizeof(args), "%d:%d", ofp->width, ofp->height);
        const AVDictionaryEntry *e = nullptr;
        // Each scaler option is appended as ":key=value". A size of 1280x720 with flags=bicubic
        // gives "1280:720:flags=bicubic".
        while ((e = av_dict_iterate(ofp->sws_opts, e)))
            av_strlcatf(args, sizeof(args), ":%s=%s", e->key, e->value);
        snprintf(name, sizeof(name), "scaler_out_%s", ofp->output_name ? ofp->output_name : "");
        ret = filter_insert(graph, &last, &pad, "scale", name, args);
        if (ret < 0)
            return ret;
    }

    // With conversion disabled, a list of acceptable formats is not enough: either one format has
    // been chosen or there is no restriction at all.
    fg_assert(!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT) || ofp->format != AV_PIX_FMT_NONE ||
              !ofp->formats);
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    names_join(&bp, "pix_fmts=", ofp->formats, ofp->format, AV_PIX_FMT_NONE, pix_fmt_name_of);
    // The installed "format" filter takes pixel formats only; colour space,
    // range and alpha reach the encoder through the frames.
    if (bp.len) {
        ret = filter_insert(graph, &last, &pad, "format", "format", bp.str);
        // The option text lives in bp, so it has to outlast the filter's creation and then be
        // released on the failure path as well as on the normal one.
        if (ret < 0) {
            av_bprint_finalize(&bp, nullptr);
            return ret;
        }
    }
    av_bprint_finalize(&bp, nullptr);

    snprintf(name, sizeof(name), "trim_out_%s", ofp->output_name ? ofp->output_name : "");
    ret = trim_insert(fg, graph, ofp->trim_start_us, ofp->trim_duration_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, ofp->filter, 0);
}

static int audio_sink_setup(FilterGraph *fg, AVFilterGraph *graph, OutputFilter *ofp,
                            AVFilterContext *filter, int pad_idx)
{
    char name[255];
    snprintf(name, sizeof(name), "out_%s", ofp->output_name ? ofp->output_name : "");
    // Allocation and initialisation are separate steps here because all_channel_counts has to be
    // set in between. It lets the sink accept audio whose layout is known by channel count alone.
    ofp->filter = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("abuffersink"), name);
    if (!ofp->filter)
        return AVERROR(ENOMEM);
    int ret = av_opt_set_int(ofp->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0)
        return ret;
    ret = avfilter_init_str(ofp->filter, nullptr);
    if (ret < 0)
        return ret;

    AVFilterContext *last = filter;
    int pad = pad_idx;

    AVBPrint args;
    av_bprint_init(&args, 0, AV_BPRINT_SIZE_UNLIMITED);
    // Collects the constraints for one aformat filter. For fltp at 48000 Hz in stereo the text is
    // "sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo:". With no constraint the text
    // stays empty and the filter is left out.
    names_join(&args, "sample_fmts=", ofp->formats, ofp->format, AV_SAMPLE_FMT_NONE,
               sample_fmt_name_of);
    if (ofp->sample_rate) {
        av_bprintf(&args, "sample_rates=%d:", ofp->sample_rate);
    } else if (ofp->sample_rates) {
        av_bprintf(&args, "sample_rates=");
        // The list of rates ends at a zero entry, and the list of layouts below at one with no
        // channels. In both, the '|' after the last item is overwritten before the ':' is added.
        for (const int *r = ofp->sample_rates; *r; r++)
            av_bprintf(&args, "%d|", *r);
        args.str[--args.len] = 0;
        av_bprintf(&args, ":");
    }
    // A layout that was never filled in fails this check, and the list of accepted layouts is used
    // instead. After the first build the negotiated layout is stored in ofp, so this branch fixes
    // it for later graphs.
    if (av_channel_layout_check(&ofp->ch_layout)) {
        av_bprintf(&args, "channel_layouts=");
        av_channel_layout_describe_bprint(&ofp->ch_layout, &args);
        av_bprintf(&args, ":");
    } else if (ofp->ch_layouts) {
        av_bprintf(&args, "channel_layouts=");
        for (const AVChannelLayout *l = ofp->ch_layouts; l->nb_channels; l++) {
            av_channel_layout_describe_bprint(l, &args);
            av_bprintf(&args, "|");
        }
        args.str[--args.len] = 0;
        av_bprintf(&args, ":");
    }
    if (args.len) {
        snprintf(name, sizeof(name), "format_out_%s", ofp->output_name ? ofp->output_name : "");
        ret = filter_insert(graph, &last, &pad, "aformat", name, args.str);
        if (ret < 0) {
            av_bprint_finalize(&args, nullptr);
            return ret;
        }
    }
    av_bprint_finalize(&args, nullptr);

    if (ofp->apad) {
        av_log(ofp, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n", ofp->apad);
        // Padding goes in ahead of the trim. The apad filter can add silence without end, and the
        // output's duration limit can only cut that off from behind it.
        ret = filter_insert(graph, &last, &pad, "apad", "apad", ofp->apad);
        if (ret < 0)
            return ret;
    }

    snprintf(name, sizeof(name), "trim for output %s", ofp->output_name ? ofp->output_name : "");
    ret = trim_insert(fg, graph, ofp->trim_start_us, ofp->trim_duration_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last, pad, ofp->filter, 0);
}

// ---------------------------------------------------------------------------
// Configuration.

static void graph_reset(FilterGraph *fg, FilterGraphThread *fgt)
{
    // The filter contexts belong to the graph, so the pointers to them are cleared before it is
    // freed. Other functions take a null filter to mean that there is no live graph. The executor
    // goes after the graph that was using it.
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;
    avfilter_graph_free(&fgt->graph);
    graph_executor_free(&fgt->exec);
}

// Joins a dictionary into the form libavfilter parses: flags=bicubic and threads=2 become
// "flags=bicubic:threads=2". An empty dictionary leaves the string empty, which the caller uses to
// skip the option.
static void dict_join(const AVDictionary *d, std::string &out)
{
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(d, e))) {
        if (!out.empty())
            out += ':';
        out += e->key;
        out += '=';
        out += e->value;
    }
}

// Frames enter a buffer source in the input's time base.
static int source_push(FilterInput *ifp, AVFrame *frame, int flags)
{
    // Timestamps are converted only when both time bases are valid and differ. A pts of 90 in
    // 1/1000 becomes 4320 in 1/48000. If either base is unset, the numbers are kept and simply
    // labelled with the input's base.
    if (ifp->time_base.num > 0 && ifp->time_base.den > 0 && frame->time_base.num > 0 &&
        frame->time_base.den > 0 && av_cmp_q(frame->time_base, ifp->time_base)) {
        frame->pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
        frame->pkt_duration = av_rescale_q(frame->pkt_duration, frame->time_base, ifp->time_base);
    }
    frame->time_base = ifp->time_base;
    // The source chain has dealt with rotation, so the matrix is removed here. Left on the frame,
    // it would travel through the graph and ask for the same turn again.
    if (ifp->displaymatrix_applied)
        av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    return av_buffersrc_add_frame_flags(ifp->filter, frame, flags);
}

static int sub2video_feed(FilterInput *ifp, AVFrame *frame, int buffering);
static int sub2video_held_release(FilterGraph *fg, int64_t pts, AVRational tb);

// Builds the graph from nothing each time: free the old one, set options, parse the description,
// attach sources and sinks, negotiate, read the results back, then replay queued frames and ended
// inputs. On failure everything is reset and fgt->graph is null again. A running graph must be
// drained by the caller first, since frames inside it are lost.
int graph_configure(FilterGraph *fg, FilterGraphThread *fgt)
{
    graph_reset(fg, fgt);
    fgt->graph = avfilter_graph_alloc();
    if (!fgt->graph)
        return AVERROR(ENOMEM);
    AVFilterGraph *graph = fgt->graph;
    AVFilterInOut *inputs = nullptr, *outputs = nullptr;
    int ret = 0;

    if (fg->is_simple) {
        OutputFilter *ofp = fg->outputs[0];
        // The thread count given as an option wins over the graph's own value, and a negative
        // value leaves the library's default alone.
        if (filter_nbthreads) {
            ret = av_opt_set(graph, "threads", filter_nbthreads, 0);
        } else if (fg->nb_threads >= 0) {
            ret = av_opt_set_int(graph, "threads", fg->nb_threads, 0);
        }
        if (ret < 0)
            goto fail;
        std::string sws, swr;
        // The output's scaler and resampler options are handed to the graph itself, because
        // libavfilter may insert conversion filters of its own and takes their options from there.
        // The scaler string must come from av_strdup since the graph frees it.
        dict_join(ofp->sws_opts, sws);
        dict_join(ofp->swr_opts, swr);
        if (!sws.empty()) {
            graph->scale_sws_opts = av_strdup(sws.c_str());
            if (!graph->scale_sws_opts) {
                ret = AVERROR(ENOMEM);
                goto fail;
            }
        }
        if (!swr.empty()) {
            ret = av_opt_set(graph, "aresample_swr_opts", swr.c_str(), 0);
            if (ret < 0)
                goto fail;
        }
    } else {
        graph->nb_threads = thread_count_capped(fg, "filter_complex_threads",
                                                filter_complex_nbthreads);
    }
    if (filter_buffered_frames) {
        ret = av_opt_set_int(graph, "max_buffered_frames", filter_buffered_frames, 0);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "-filter_buffered_frames is not supported by this libavfilter\n");
            ret = AVERROR(ENOSYS);
            goto fail;
        }
    }

    // Workers start only if a filter splits its work.
    fgt->exec = graph_executor_attach(graph);

    ret = graph_text_parse(fg, graph, fg->graph_desc, &inputs, &outputs, hw_device_for_graphs());
    if (ret < 0)
        goto fail;

    {
        int i = 0;
        // The parser's open pads are paired with fg->inputs by position, and those of the outputs
        // with fg->outputs in the same way. The description therefore has to yield its pads in the
        // order in which these arrays were filled.
        for (AVFilterInOut *cur = inputs; cur; cur = cur->next, i++) {
            FilterInput *ifp = fg->inputs[i];
            if (ifp->type == AVMEDIA_TYPE_VIDEO)
                ret = video_source_setup(fg, graph, ifp, cur);
            else if (ifp->type == AVMEDIA_TYPE_AUDIO)
                ret = audio_source_setup(fg, graph, ifp, cur);
            else
                fg_assert(0);
            if (ret < 0)
                goto fail;
        }
        i = 0;
        for (AVFilterInOut *cur = outputs; cur; cur = cur->next, i++) {
            OutputFilter *ofp = fg->outputs[i];
            if (ofp->type == AVMEDIA_TYPE_VIDEO)
                ret = video_sink_setup(fg, graph, ofp, cur->filter_ctx, cur->pad_idx);
            else if (ofp->type == AVMEDIA_TYPE_AUDIO)
                ret = audio_sink_setup(fg, graph, ofp, cur->filter_ctx, cur->pad_idx);
            else
                fg_assert(0);
            if (ret < 0)
                goto fail;
        }
    }
    // These lists only describe the open pads. The filter contexts they point to stay with the
    // graph, so the lists can go once all pads are linked.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);

    // This must be set before configuration, which is where libavfilter would add conversion
    // filters. With it off, formats that do not match make the configuration fail.
    if (fg->disable_conversions)
        avfilter_graph_set_auto_convert(graph, AVFILTER_AUTO_CONVERT_NONE);
    ret = avfilter_graph_config(graph, nullptr);
    if (ret < 0)
        goto fail;

    // Finds out whether the graph leaves the samples alone. Filters that touch only metadata,
    // sinks and buffer sources do not count; the first other filter, such as scale, clears the
    // flag. sinks_drain uses it to decide whether the recorded bit depth still holds.
    fg->is_meta = 1;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const AVFilterContext *f = graph->filters[i];
        if (f->filter->flags & AVFILTER_FLAG_METADATA_ONLY)
            continue;
        if (!f->nb_outputs)
            continue;
        if (!f->nb_inputs && (!strcmp(f->filter->name, "buffer") || !strcmp(f->filter->name, "abuffer")))
            continue;
        fg->is_meta = 0;
        break;
    }

    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter *ofp = fg->outputs[i];
        AVFilterContext *sink = ofp->filter;
        // The negotiated values replace the requested ones. On a later rebuild the sink setup
        // functions read them as fixed demands, so the new graph converts to the format, rate and
        // layout that the first one settled on.
        ofp->format = av_buffersink_get_format(sink);
        ofp->width = av_buffersink_get_w(sink);
        ofp->height = av_buffersink_get_h(sink);
        // Once the output time base is locked, neither it nor the frame rate is touched by a
        // rebuild. Before that, the sink's rate is taken only if the output has none and the sink
        // knows one.
        if (!ofp->tb_out_locked) {
            AVRational fr = av_buffersink_get_frame_rate(sink);
            if (ofp->framerate.num <= 0 && ofp->framerate.den <= 0 && fr.num > 0 && fr.den > 0)
                ofp->framerate = fr;
            ofp->tb_out = av_buffersink_get_time_base(sink);
        }
        ofp->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
        ofp->sample_rate = av_buffersink_get_sample_rate(sink);
        av_channel_layout_uninit(&ofp->ch_layout);
        ret = av_buffersink_get_ch_layout(sink, &ofp->ch_layout);
        if (ret < 0)
            goto fail;
    }

    for (int i = 0; i < fg->nb_inputs; i++) {
        FilterInput *ifp = fg->inputs[i];
        AVFrame *tmp;
        // Frames that came in before every input had a format have been waiting here. They must go
        // in before the ends of the inputs are signalled below. Reading empties the queue, so a
        // later rebuild does not send them twice. An EOF answer only means that the input wants no
        // more data.
        while (av_fifo_read(ifp->frame_queue, &tmp, 1) >= 0) {
            if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE)
                ret = sub2video_feed(ifp, tmp, 0);
            else
                ret = source_push(ifp, tmp, 0);
            av_frame_free(&tmp);
            if (ret < 0 && ret != AVERROR_EOF)
                goto fail;
        }
    }

    {
        int have_eof = 0;
        // An input that ended before this graph was built will not signal its end again, so the
        // recorded flag is replayed into the new source. Without that, filters would keep waiting
        // for it.
        for (int i = 0; i < fg->nb_inputs; i++) {
            FilterInput *ifp = fg->inputs[i];
            if (!ifp->eof)
                continue;
            if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE)
                ret = sub2video_feed(ifp, nullptr, 0);
            else
                ret = av_buffersrc_add_frame(ifp->filter, nullptr);
            if (ret < 0 && ret != AVERROR_EOF)
                goto fail;
            have_eof = 1;
        }
        if (have_eof) {
            // One request lets the graph act on the ends just sent. Needing more input or having
            // finished are both normal answers.
            ret = avfilter_graph_request_oldest(graph);
            if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                goto fail;
        }
    }
    return 0;

fail:
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    graph_reset(fg, fgt);
    return ret;
}

// ---------------------------------------------------------------------------
// Input parameters.

static int ifp_from_frame(FilterInput *ifp, const AVFrame *frame)
{
    int ret = av_buffer_replace(&ifp->hw_frames_ctx, frame->hw_frames_ctx);
    if (ret < 0)
        return ret;
    ifp->format = frame->format;
    // Audio timestamps count samples, so 48000 Hz gives a base of 1/48000. Constant-rate video
    // counts frames, so 25 fps gives 1/25. Other inputs keep the base of the frame.
    if (ifp->type == AVMEDIA_TYPE_AUDIO)
        ifp->time_base = AVRational{1, frame->sample_rate};
    else if ((ifp->opts.flags & IFILTER_FLAG_CFR) && ifp->opts.framerate.num > 0)
        ifp->time_base = av_inv_q(ifp->opts.framerate);
    else
        ifp->time_base = frame->time_base;
    ifp->width = frame->width;
    ifp->height = frame->height;
    ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
    ifp->color_space = frame->colorspace;
    ifp->color_range = frame->color_range;
    ifp->sample_rate = frame->sample_rate;
    av_channel_layout_uninit(&ifp->ch_layout);
    ret = av_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;
    // Side data of the global kind does not exist in the installed library.
    frame_side_data_array_free(&ifp->side_data, &ifp->nb_side_data);

    const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    // Side data too small to hold a whole matrix is treated as absent, so the copy below cannot
    // read past its end. The downmix data follows the same rule.
    ifp->displaymatrix_present = sd && sd->size >= sizeof(ifp->displaymatrix);
    if (ifp->displaymatrix_present)
        memcpy(ifp->displaymatrix, sd->data, sizeof(ifp->displaymatrix));
    sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
    ifp->downmixinfo_present = sd && sd->size >= sizeof(ifp->downmixinfo);
    if (ifp->downmixinfo_present)
        memcpy(ifp->downmixinfo, sd->data, sizeof(ifp->downmixinfo));

    // An input fed by another graph's output borrows that output's frame rate if none was set.
    // While the source's rate is still unknown the numerator stays 0, and the next parameter
    // change tries again.
    if (ifp->bound_source && ifp->opts.framerate.num == 0) {
        const OutputFilter *src = ifp->bound_source;
        ifp->opts.framerate = src->framerate;
        if (src->framerate.num > 0 && src->framerate.den > 0)
            ifp->opts.flags |= IFILTER_FLAG_CFR;
    }
    return 0;
}

static const char *name_or_unknown(const char *n)
{
    return n ? n : "unknown";
}

// Builds the tail of the log message, for example " because display matrix changed, hwaccel
// changed". send_frame has already copied the new frame's parameters into ifp, so the values
// printed are the new ones.
void graph_reinit_reason_print(AVBPrint *bp, const FilterInput *ifp, int need_reinit)
{
    if (!need_reinit)
        return;
    av_bprintf(bp, " because ");
    unsigned start = bp->len;
    if (need_reinit & AUDIO_CHANGED) {
        const char *sf = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format));
        av_bprintf(bp, "audio parameters changed to %d Hz, ", ifp->sample_rate);
        av_channel_layout_describe_bprint(&ifp->ch_layout, bp);
        av_bprintf(bp, ", %s, ", name_or_unknown(sf));
    }
    if (need_reinit & VIDEO_CHANGED) {
        const char *pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(ifp->format));
        const char *cr = av_color_range_name(static_cast<AVColorRange>(ifp->color_range));
        const char *cs = av_color_space_name(static_cast<AVColorSpace>(ifp->color_space));
        av_bprintf(bp, "video parameters changed to %s(%s, %s), %dx%d, %s alpha, ",
                   name_or_unknown(pf), name_or_unknown(cr), name_or_unknown(cs), ifp->width,
                   ifp->height, ifp->alpha_mode == 0 ? "unspecified" : "unknown");
    }
    if (need_reinit & MATRIX_CHANGED)
        av_bprintf(bp, "display matrix changed, ");
    if (need_reinit & DOWNMIX_CHANGED)
        av_bprintf(bp, "downmix medatata changed, ");
    if (need_reinit & HWACCEL_CHANGED)
        av_bprintf(bp, "hwaccel changed, ");
    // Each reason ends in ", ", and the last two characters are cut here. The comparison with
    // start protects the words " because " when no known reason was added.
    if (bp->len >= start + 2) {
        bp->len -= 2;
        bp->str[bp->len] = 0;
    }
}

// Compares the frame with what the graph was built for, then either queues it, drops it, rebuilds
// the graph first, or passes it straight on. A return of 0 covers queued and dropped frames too;
// AVERROR_EOF means that the input takes no more data.
static int send_frame(FilterGraph *fg, FilterGraphThread *fgt, FilterInput *ifp, AVFrame *frame)
{
    int need_reinit = 0, ret;

    // The stream's side data goes onto the frame first because the checks below look at side data.
    // A matrix known only to the stream would otherwise be missed.
    if (ifp->ist) {
        ret = input_stream_side_data_to_frame(ifp->ist, frame);
        if (ret < 0)
            return ret;
    }

    if (ifp->type == AVMEDIA_TYPE_VIDEO) {
        if (ifp->format != frame->format || ifp->width != frame->width ||
            ifp->height != frame->height || ifp->color_space != frame->colorspace ||
            ifp->color_range != frame->color_range)
            need_reinit |= VIDEO_CHANGED;
    } else if (ifp->type == AVMEDIA_TYPE_AUDIO) {
        if (ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
            av_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout))
            need_reinit |= AUDIO_CHANGED;
    }
    const AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (sd) {
        // The size is tested before memcmp so that short side data is never read past its end.
        // Data that appears, differs or disappears counts as a change in each case.
        if (!ifp->displaymatrix_present || sd->size < sizeof(ifp->displaymatrix) ||
            memcmp(sd->data, ifp->displaymatrix, sizeof(ifp->displaymatrix)))
            need_reinit |= MATRIX_CHANGED;
    } else if (ifp->displaymatrix_present) {
        need_reinit |= MATRIX_CHANGED;
    }
    sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
    if (sd) {
        if (!ifp->downmixinfo_present || sd->size < sizeof(ifp->downmixinfo) ||
            memcmp(sd->data, ifp->downmixinfo, sizeof(ifp->downmixinfo)))
            need_reinit |= DOWNMIX_CHANGED;
    } else if (ifp->downmixinfo_present) {
        need_reinit |= DOWNMIX_CHANGED;
    }

    // These choices apply only while a graph is running. With the drop flag the frame is left for
    // the caller to unref and counted, and the first such drop is logged as a warning, later ones
    // at debug level. Without the reinit flag the change is ignored and the frame goes into the
    // existing graph.
    if (fgt->graph && need_reinit) {
        if (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED) {
            av_log(fg, ifp->drop_warned ? AV_LOG_DEBUG : AV_LOG_WARNING,
                   "Avoiding reinit; dropping frame pts: %s bound for %s\n",
                   frame->pts == AV_NOPTS_VALUE ? "NOPTS" : av_ts2str(frame->pts), ifp->name);
            ifp->drop_warned = 1;
            ifp->nb_dropped++;
            return 0;
        }
        if (!(ifp->opts.flags & IFILTER_FLAG_REINIT))
            need_reinit = 0;
    }

    // Checked after the flags above have been applied, so a new hardware context forces a rebuild
    // even when reinitialisation is turned off; the buffer source is tied to the old one. The data
    // pointers are compared because two references to the same context are different objects.
    if ((!!ifp->hw_frames_ctx != !!frame->hw_frames_ctx) ||
        (ifp->hw_frames_ctx && ifp->hw_frames_ctx->data != frame->hw_frames_ctx->data))
        need_reinit |= HWACCEL_CHANGED;

    if (need_reinit) {
        // The parameters are stored before the readiness test, since this frame may supply the
        // last format that was missing.
        ret = ifp_from_frame(ifp, frame);
        if (ret < 0)
            return ret;
    }

    if (need_reinit || !fgt->graph) {
        if (!has_all_input_formats(fg)) {
            // The graph has to wait for another input, so the frame is kept in the queue that
            // graph_configure empties. It moves into a frame object of its own because the caller
            // goes on using the one it passed in.
            AVFrame *tmp = av_frame_alloc();
            if (!tmp)
                return AVERROR(ENOMEM);
            av_frame_move_ref(tmp, frame);
            ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
            if (ret < 0) {
                av_frame_free(&tmp);
                return ret;
            }
            return 0;
        }

        if (fgt->graph) {
            if (fg->nb_outputs_done == (unsigned)fg->nb_outputs)
                return AVERROR_EOF;
            AVFrame *tmp = av_frame_alloc();
            if (!tmp)
                return AVERROR(ENOMEM);
            // graph_configure frees the old graph, so frames that already reached its sinks are
            // sent on first. A graph that reports its end here can still be replaced, hence EOF is
            // let through.
            ret = graph_output_pull(fg, fgt, tmp);
            av_frame_free(&tmp);
            if (ret < 0 && ret != AVERROR_EOF)
                return ret;

            AVBPrint reason;
            av_bprint_init(&reason, 0, AV_BPRINT_SIZE_AUTOMATIC);
            graph_reinit_reason_print(&reason, ifp, need_reinit);
            av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph%s\n", reason.str);
            av_bprint_finalize(&reason, nullptr);
        } else {
            scheduler_filter_stop_input(fg->sch, fg->sch_idx);
        }

        ret = graph_configure(fg, fgt);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
            return ret;
        }
    }

    FrameSideRecord *fsr = frame_side_record_get(frame);
    if (fsr)
        fsr->wallclock[FRAME_SIDE_STAGE_FILTER_START] = av_gettime_relative();
    // Both values are saved before the push, which rescales the frame and then hands its contents
    // to the graph. Held subtitle inputs need the original pair to see how far time has moved.
    int64_t pts = frame->pts;
    AVRational tb = frame->time_base;
    ret = source_push(ifp, frame, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0) {
        av_frame_unref(frame);
        if (ret != AVERROR_EOF)
            av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", av_err2str(ret));
        return ret;
    }
    return sub2video_held_release(fg, pts, tb);
}

// With a live graph the source is closed at once. If the format is known but the graph is not yet
// built, the flag alone is enough, because graph_configure replays it. If the format is unknown,
// the fallback frame has to supply one. A second end for the same input does nothing.
static int send_eof(FilterGraph *fg, FilterGraphThread *fgt, FilterInput *ifp, AVFrame *frame)
{
    if (ifp->eof)
        return 0;
    ifp->eof = 1;

    if (ifp->filter) {
        // The pass-through rounding flag keeps AV_NOPTS_VALUE unchanged during rescaling, so it
        // can still be recognised below. A known end time goes to av_buffersrc_close, which tells
        // the filters where the stream stops and not merely that it did.
        int64_t pts = av_rescale_q_rnd(frame->pts, frame->time_base, ifp->time_base,
                                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        int ret = pts == AV_NOPTS_VALUE
                      ? av_buffersrc_add_frame_flags(ifp->filter, nullptr, AV_BUFFERSRC_FLAG_PUSH)
                      : av_buffersrc_close(ifp->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
        if (ret < 0)
            return ret;
        return sub2video_held_release(fg, AV_NOPTS_VALUE, AVRational{0, 1});
    }

    if (ifp->format >= 0)
        return 0;
    const AVFrame *fb = ifp->opts.fallback;
    if (fb) {
        ifp->format = fb->format;
        ifp->width = fb->width;
        ifp->height = fb->height;
        ifp->sample_aspect_ratio = fb->sample_aspect_ratio;
        ifp->color_space = fb->colorspace;
        ifp->color_range = fb->color_range;
        ifp->sample_rate = fb->sample_rate;
        ifp->time_base = fb->time_base;
        // A fallback without a usable time base gets one that counts samples, the same rule
        // ifp_from_frame applies to audio.
        if (ifp->type == AVMEDIA_TYPE_AUDIO && (ifp->time_base.num <= 0 || ifp->time_base.den <= 0) &&
            fb->sample_rate > 0)
            ifp->time_base = AVRational{1, fb->sample_rate};
        av_channel_layout_uninit(&ifp->ch_layout);
        int ret = av_channel_layout_copy(&ifp->ch_layout, &fb->ch_layout);
        if (ret < 0)
            return ret;
    }
    if (ifp->format < 0) {
        av_log(fg, AV_LOG_ERROR, "Cannot determine format of input %s after EOF\n",
               ifp->opts.name ? ifp->opts.name : ifp->name);
        return AVERROR_INVALIDDATA;
    }
    // This input may have been the last one holding up the build. Its eof flag is already set, so
    // graph_configure closes the new source straight away.
    if (has_all_input_formats(fg)) {
        int ret = graph_configure(fg, fgt);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error initializing filters!\n");
            return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Sub2video.

void sub2video_paint(AVFrame *canvas, const AVSubtitle *sub)
{
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const AVSubtitleRect *r = sub->rects[i];
        if (r->type != SUBTITLE_BITMAP) {
            av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
            continue;
        }
        // A rectangle that does not fit is skipped whole and not clipped. The sums are made in 64
        // bits so that large coordinates cannot wrap around and pass the test.
        if (r->x < 0 || r->y < 0 || r->w < 0 || r->h < 0 ||
            (int64_t)r->x + r->w > canvas->width || (int64_t)r->y + r->h > canvas->height) {
            av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n",
                   r->x, r->y, r->w, r->h, canvas->width, canvas->height);
            continue;
        }
        if (!r->data[0] || !r->data[1] || r->linesize[0] < r->w)
            continue;
        const uint32_t *pal = reinterpret_cast<const uint32_t *>(r->data[1]);
        // Pixels are byte indices, so more than 256 colours cannot be addressed. An index beyond
        // the palette is painted as 0: with 4 colours, index 7 leaves a transparent pixel.
        int nb_colors = r->nb_colors < 0 ? 0 : (r->nb_colors > 256 ? 256 : r->nb_colors);
        for (int y = 0; y < r->h; y++) {
            const uint8_t *src = r->data[0] + (size_t)y * r->linesize[0];
            // Rows are found in bytes and columns in four-byte pixels. For a rectangle at x 100, y
            // 50 and a line size of 7680, the first pixel is at byte 50 * 7680 + 100 * 4 = 384400.
            // Pixels are overwritten, not blended, so a later rectangle replaces an earlier one
            // where they overlap.
            uint32_t *dst = reinterpret_cast<uint32_t *>(canvas->data[0] +
                                                         (size_t)(r->y + y) * canvas->linesize[0]) +
                            r->x;
            for (int x = 0; x < r->w; x++)
                dst[x] = src[x] < nb_colors ? pal[src[x]] : 0;
        }
    }
}

// The graph's inputs other than subtitle streams: 0 when there are none, 1
// when all have ended, 2 when one is still open.
static int sub2video_others(const FilterGraph *fg)
{
    int others = 0;
    for (int i = 0; i < fg->nb_inputs; i++) {
        if (fg->inputs[i]->type_src == AVMEDIA_TYPE_SUBTITLE)
            continue;
        if (!fg->inputs[i]->eof)
            return 2;
        others = 1;
    }
    return others;
}

static int sub2video_heartbeat(FilterInput *ifp, int64_t pts);

// Draws a new canvas and sends it: the subtitle's picture if sub is given, otherwise a blank one.
// The end time it stores is what sub2video_heartbeat later uses to decide whether to repeat the
// canvas or clear it.
static void sub2video_render(FilterInput *ifp, int64_t heartbeat_pts, const AVSubtitle *sub)
{
    AVFrame *frame = ifp->sub2video_frame;
    int64_t start, end;
    if (sub) {
        // The subtitle's pts is in microseconds and its display times are in milliseconds, hence
        // the factor 1000. A pts of 5000000 with display times 0 and 2000 gives 5000 to 7000 in a
        // time base of 1/1000.
        start = av_rescale_q(sub->pts + (int64_t)sub->start_display_time * 1000, AV_TIME_BASE_Q,
                             ifp->time_base);
        end = av_rescale_q(sub->pts + (int64_t)sub->end_display_time * 1000, AV_TIME_BASE_Q,
                           ifp->time_base);
    } else {
        // The first blank canvas starts at the heartbeat. Later ones start where the previous
        // picture ended, even if the heartbeat came after that. A blank canvas has no end of its
        // own, so INT64_MAX marks that nothing is left to clear.
        start = ifp->sub2video_initialize ? heartbeat_pts : ifp->sub2video_end_pts;
        end = INT64_MAX;
    }

    // A fresh buffer is taken each time because the graph may still hold a reference to the
    // previous canvas, and drawing over that would change frames already sent.
    av_frame_unref(frame);
    frame->width = ifp->width;
    frame->height = ifp->height;
    frame->format = ifp->format;
    frame->colorspace = static_cast<AVColorSpace>(ifp->color_space);
    frame->color_range = static_cast<AVColorRange>(ifp->color_range);
    // Returning here leaves the timing state as it was, so a later heartbeat can try again. The
    // frame then has no buffer, which sub2video_heartbeat checks before it resends it.
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_log(ifp->graph, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return;
    }
    for (int y = 0; y < frame->height; y++)
        memset(frame->data[0] + (size_t)y * frame->linesize[0], 0, (size_t)frame->width * 4);
    if (sub)
        sub2video_paint(frame, sub);

    frame->pts = start;
    frame->time_base = ifp->time_base;
    ifp->sub2video_last_pts = start;
    // The reference is kept so that heartbeats can send the same picture again with a later
    // timestamp.
    int ret = av_buffersrc_add_frame_flags(ifp->filter, frame,
                                           AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF)
        av_log(ifp->graph, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
               av_err2str(ret));
    ifp->sub2video_end_pts = end;
    ifp->sub2video_initialize = 0;
}

static int sub2video_feed(FilterInput *ifp, AVFrame *frame, int buffering)
{
    // No graph exists yet, so the frame is cloned into the queue, since the caller unrefs its own.
    // An end needs no entry here: graph_worker has set ifp->eof, and graph_configure acts on that.
    if (buffering) {
        if (!frame)
            return 0;
        AVFrame *tmp = av_frame_clone(frame);
        if (!tmp)
            return AVERROR(ENOMEM);
        int ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
        if (ret < 0)
            av_frame_free(&tmp);
        return ret;
    }
    if (!ifp->filter)
        return 0;

    if (!frame) {
        // The last picture is cleared at its end only in a graph of subtitle
        // inputs alone; with other inputs it lasts no longer than they do.
        if (ifp->sub2video_end_pts < INT64_MAX) {
            int others = sub2video_others(ifp->graph);
            if (others == 2) {
                ifp->sub2video_end_held = 1;
                return 0;
            }
            // The timestamp matters only if no canvas was ever drawn. Otherwise the blank one
            // starts at the stored end, so a picture that ends at 7000 is cleared at 7000.
            if (others == 0)
                sub2video_render(ifp, INT64_MAX, nullptr);
        }
        ifp->sub2video_end_held = 0;
        return av_buffersrc_add_frame(ifp->filter, nullptr);
    }

    if (frame->buf[0]) {
        if (frame->width && frame->height) {
            ifp->width = frame->width;
            ifp->height = frame->height;
        }
        // The frame's first buffer carries an AVSubtitle structure and not pixels. A frame without
        // a buffer, handled further down, brings just a time.
        sub2video_render(ifp, AV_NOPTS_VALUE,
                         reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data));
        return 0;
    }

    return sub2video_heartbeat(ifp, av_rescale_q(frame->pts, frame->time_base, ifp->time_base));
}

// Once the subtitle stream has ended with its last picture held, each frame
// on another input moves that picture on like a heartbeat; when one reaches
// the picture's end the canvas is cleared there and the input closed, and
// when every other input has ended it is closed where they stopped.
static int sub2video_held_release(FilterGraph *fg, int64_t pts, AVRational tb)
{
    // A valid pts means that a frame has just arrived on another input, so no scan is needed.
    // Callers pass AV_NOPTS_VALUE when an input has ended, and then the open inputs have to be
    // looked up.
    int others_open = pts != AV_NOPTS_VALUE || sub2video_others(fg) > 1;
    for (int i = 0; i < fg->nb_inputs; i++) {
        FilterInput *ifp = fg->inputs[i];
        if (!ifp->sub2video_end_held || !ifp->filter)
            continue;
        if (pts != AV_NOPTS_VALUE && tb.num > 0 && tb.den > 0) {
            int ret = sub2video_heartbeat(ifp, av_rescale_q(pts, tb, ifp->time_base));
            if (ret < 0)
                return ret;
            // With a picture that ends at 7000, a frame at 6000 only repeats it at 5999 and the
            // input stays open. A frame at 7040 draws the blank canvas at 7000, which sets the end
            // to INT64_MAX, and the input is closed below.
            if (ifp->sub2video_end_pts < INT64_MAX)
                continue;
        } else if (others_open) {
            continue;
        }
        ifp->sub2video_end_held = 0;
        int ret = av_buffersrc_add_frame(ifp->filter, nullptr);
        if (ret < 0 && ret != AVERROR_EOF)
            return ret;
    }
    return 0;
}

static int sub2video_heartbeat(FilterInput *ifp, int64_t pts)
{
    // The repeat is stamped one tick early so that a new subtitle starting exactly at pts can
    // still follow it with a rising timestamp.
    int64_t pts2 = pts - 1;
    // Timestamps sent to the source must not repeat or go back, so a heartbeat at or before the
    // last one sent is ignored.
    if (ifp->sub2video_last_pts != AV_NOPTS_VALUE && pts2 <= ifp->sub2video_last_pts)
        return 0;
    // Past the end of the picture, or before the first canvas, a blank one is drawn. In between,
    // the current canvas is sent again at pts2 so that filters combining it with video are not
    // left waiting for subtitle input.
    if (pts2 >= ifp->sub2video_end_pts || ifp->sub2video_initialize) {
        sub2video_render(ifp, pts, nullptr);
    } else if (ifp->sub2video_frame->buf[0]) {
        ifp->sub2video_frame->pts = pts2;
        int ret = av_buffersrc_add_frame_flags(ifp->filter, ifp->sub2video_frame,
                                               AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
        if (ret < 0 && ret != AVERROR_EOF)
            av_log(ifp->graph, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
                   av_err2str(ret));
        ifp->sub2video_last_pts = pts2;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Pulling frames out.

static int sinks_drain(FilterGraph *fg, FilterGraphThread *fgt, AVFrame *frame)
{
    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter *ofp = fg->outputs[i];
        if (!ofp->filter)
            continue;
        while (true) {
            // Only frames already waiting in the sink are taken. The flag keeps this call from
            // running the graph, which graph_output_pull does separately.
            int ret = av_buffersink_get_frame_flags(ofp->filter, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
            if (ret == AVERROR_EOF) {
                // A sink keeps answering EOF once it has ended, so eof_out guards against passing
                // the end on twice.
                if (!fgt->eof_out[i]) {
                    ret = output_frame_emit(ofp, fgt, nullptr);
                    if (ret < 0)
                        return ret;
                }
                break;
            }
            if (ret == AVERROR(EAGAIN))
                break;
            if (ret < 0) {
                av_log(fg, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
                       av_err2str(ret));
                return ret;
            }
            // This output is finished, yet its frames are still taken and dropped so that they do
            // not pile up in the sink.
            if (fgt->eof_out[i]) {
                av_frame_unref(frame);
                continue;
            }
            // The sink's timestamps are in its own time base. The frame has to carry that base
            // before the output time base is chosen and the frame is sent on.
            frame->time_base = av_buffersink_get_time_base(ofp->filter);
            if (debug_ts)
                av_log(fg, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n",
                       av_ts2str(frame->pts), av_ts2timestr(frame->pts, &frame->time_base),
                       frame->time_base.num, frame->time_base.den);
            if (!ofp->tb_out_locked) {
                ret = output_timebase_choose(ofp, frame);
                if (ret < 0) {
                    av_frame_unref(frame);
                    return ret;
                }
            }
            FrameSideRecord *fsr = frame_side_record_get(frame);
            if (!fsr) {
                av_frame_unref(frame);
                return AVERROR(ENOMEM);
            }
            // Side data that came through the graph in the record is discarded. Until got_frame is
            // set, the output's own list is attached in its place.
            frame_side_data_array_free(&fsr->side_data, &fsr->nb_side_data);
            if (!fgt->got_frame) {
                for (int k = 0; k < ofp->nb_side_data; k++) {
                    ret = frame_side_data_array_add(&fsr->side_data, &fsr->nb_side_data,
                                                    ofp->side_data[k]);
                    if (ret < 0) {
                        av_frame_unref(frame);
                        return ret;
                    }
                }
            }
            fsr->wallclock[FRAME_SIDE_STAGE_FILTER_END] = av_gettime_relative();
            // A graph that changes samples makes the recorded bit depth meaningless, so it is
            // reset to 0 for unknown.
            if (!fg->is_meta)
                fsr->bits_per_raw_sample = 0;
            if (ofp->type == AVMEDIA_TYPE_VIDEO) {
                // Durations do not survive the installed library's filters:
                // one period of the sink's rate, or none.
                AVRational fr = av_buffersink_get_frame_rate(ofp->filter);
                // At 25 fps in a time base of 1/1000 the duration comes out as 40.
                frame->pkt_duration = fr.num > 0 && fr.den > 0
                                          ? av_rescale_q(1, av_inv_q(fr), frame->time_base)
                                          : 0;
                fsr->frame_rate_filter = fr;
            }
            ret = output_frame_emit(ofp, fgt, frame);
            av_frame_unref(frame);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Sends on what the sinks hold, then runs the graph once. A frame produced by that request stays
// in its sink until the next call. Besides the return value, the result is fgt->next_in, the input
// to read next; the number of inputs stands for no preference.
int graph_output_pull(FilterGraph *fg, FilterGraphThread *fgt, AVFrame *frame)
{
    int ret = sinks_drain(fg, fgt, frame);
    if (ret < 0)
        return ret;

    ret = avfilter_graph_request_oldest(fgt->graph);
    if (ret == AVERROR(EAGAIN)) {
        // The graph lacks data, so the input whose source was asked in vain most often is read
        // next. The strict comparison gives ties to the lower index: with counts 0, 3 and 3, input
        // 1 is chosen. Ended inputs are passed over, since waiting on them would bring nothing.
        int best = -1;
        unsigned best_failed = 0;
        for (int i = 0; i < fg->nb_inputs; i++) {
            FilterInput *ifp = fg->inputs[i];
            if (fgt->eof_in[i] || ifp->eof || !ifp->filter)
                continue;
            unsigned failed = av_buffersrc_get_nb_failed_requests(ifp->filter);
            if (best < 0 || failed > best_failed) {
                best = i;
                best_failed = failed;
            }
        }
        // Every input ended while the graph still waits: no preference.
        fgt->next_in = best >= 0 ? (unsigned)best : (unsigned)fg->nb_inputs;
        return 0;
    }
    if (ret >= 0) {
        fgt->next_in = fg->nb_inputs;
        return 0;
    }
    if (ret == AVERROR_EOF) {
        av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
        return AVERROR_EOF;
    }
    av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", av_err2str(ret));
    return ret;
}

// ---------------------------------------------------------------------------
// Commands.

void filter_command_free(void *opaque, uint8_t *data)
{
    // Runs when the last reference to the command's buffer is dropped. The structure starts out
    // zeroed and av_freep accepts null strings, so a command that was only partly filled in can be
    // released this way too.
    FilterCommand *fc = reinterpret_cast<FilterCommand *>(data);
    av_freep(&fc->target);
    av_freep(&fc->command);
    av_freep(&fc->arg);
    av_free(data);
}

// Wraps the command in a reference-counted buffer on fg->frame, so that it reaches the filter
// thread through the scheduler in the same way as frames do. The graph is then touched only by the
// thread that runs it.
void graph_command_post(FilterGraph *fg, double time, const char *target, const char *command,
                        const char *arg, int all_filters)
{
    FilterCommand *fc = static_cast<FilterCommand *>(av_mallocz(sizeof(*fc)));
    if (!fc)
        return;
    AVBufferRef *buf = av_buffer_create(reinterpret_cast<uint8_t *>(fc), sizeof(*fc),
                                        filter_command_free, nullptr, 0);
    // Before the buffer exists, fc has to be freed directly. From here on the buffer owns it, and
    // dropping the reference frees the structure and its strings.
    if (!buf) {
        av_free(fc);
        return;
    }
    fc->target = av_strdup(target);
    fc->command = av_strdup(command);
    fc->arg = av_strdup(arg);
    if (!fc->target || !fc->command || !fc->arg) {
        av_buffer_unref(&buf);
        return;
    }
    fc->time = time;
    fc->all_filters = all_filters;

    av_frame_unref(fg->frame);
    fg->frame->buf[0] = buf;
    // The tag in opaque marks the frame as a command, and graph_worker asserts on both the tag and
    // the buffer before it reads the contents.
    fg->frame->opaque = reinterpret_cast<void *>(static_cast<intptr_t>(FRAME_OPAQUE_SEND_COMMAND));
    if (scheduler_filter_send_command(fg->sch, fg->sch_idx, fg->frame) < 0)
        av_frame_unref(fg->frame);
}

void graph_command_apply(FilterGraph *fg, AVFilterGraph *graph, double time, const char *target,
                         const char *command, const char *arg, int all_filters)
{
    if (!graph)
        return;
    // A negative time means that the command runs now and its reply is printed; unless all filters
    // are meant, it stops at the first one that handles it. Other times put it in the graph's
    // queue, which is supported only when all matching filters are addressed.
    if (time < 0) {
        char response[4096] = "";
        int ret = avfilter_graph_send_command(graph, target, command, arg, response,
                                              sizeof(response), all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
        fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, response);
    } else if (!all_filters) {
        fprintf(stderr, "Queuing commands only on filters supporting the specific command is unsupported\n");
    } else {
        int ret = avfilter_graph_queue_command(graph, target, command, arg, 0, time);
        if (ret < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", av_err2str(ret));
    }
}

// ---------------------------------------------------------------------------
// The thread.

static void thread_state_free(FilterGraphThread *fgt, int nb_inputs)
{
    // The queues hold pointers to frames, and freeing a queue does not free what they point to, so
    // each is emptied first. Members may still be null after a failed start, and audio_held has
    // entries only for audio inputs.
    if (fgt->audio_held) {
        for (int i = 0; i < nb_inputs; i++) {
            AVFrame *f;
            while (fgt->audio_held[i] && av_fifo_read(fgt->audio_held[i], &f, 1) >= 0)
                av_frame_free(&f);
            av_fifo_freep2(&fgt->audio_held[i]);
        }
        av_freep(&fgt->audio_held);
    }
    if (fgt->frame_queue_out) {
        AVFrame *f;
        while (av_fifo_read(fgt->frame_queue_out, &f, 1) >= 0)
            av_frame_free(&f);
        av_fifo_freep2(&fgt->frame_queue_out);
    }
    av_frame_free(&fgt->frame);
    av_freep(&fgt->eof_in);
    av_freep(&fgt->eof_out);
    avfilter_graph_free(&fgt->graph);
    graph_executor_free(&fgt->exec);
}

// Some audio filters of the installed library (amix) drop what their first
// input has buffered ahead of the others when that input ends; audio inputs
// that arrive out of step (decoders of different delay, separate demuxers)
// would lose the end of the output. So, in a graph with several audio
// inputs, a frame of an audio input waits until the graph asks that input
// for data, as if the graph alone chose which input is read; it goes anyway
// once its input has got this far ahead, and at the end of the run.
static const int64_t AUDIO_HOLD_MAX = 10 * AV_TIME_BASE;

static int audio_order_init(FilterGraph *fg, FilterGraphThread *fgt)
{
    int nb_audio = 0;
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->type == AVMEDIA_TYPE_AUDIO && fg->inputs[i]->type_src == AVMEDIA_TYPE_AUDIO)
            nb_audio++;
    // Ordering matters only between two or more audio inputs. Otherwise audio_held stays null,
    // which audio_release and graph_worker take to mean that frames are not held. If an allocation
    // below fails, graph_worker frees the partial array through thread_state_free.
    if (nb_audio < 2)
        return 0;
    fgt->audio_held = static_cast<AVFifo **>(av_calloc(fg->nb_inputs, sizeof(*fgt->audio_held)));
    if (!fgt->audio_held)
        return AVERROR(ENOMEM);
    for (int i = 0; i < fg->nb_inputs; i++) {
        if (fg->inputs[i]->type != AVMEDIA_TYPE_AUDIO || fg->inputs[i]->type_src != AVMEDIA_TYPE_AUDIO)
            continue;
        fgt->audio_held[i] = av_fifo_alloc2(8, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
        if (!fgt->audio_held[i])
            return AVERROR(ENOMEM);
    }
    return 0;
}

static int64_t audio_frame_start(const AVFrame *f)
{
    if (f->pts == AV_NOPTS_VALUE || f->time_base.num <= 0 || f->time_base.den <= 0)
        return AV_NOPTS_VALUE;
    return av_rescale_q(f->pts, f->time_base, AV_TIME_BASE_Q);
}

// Whether the front frame f of input k may go now.
static int audio_front_may_go(FilterGraph *fg, FilterGraphThread *fgt, int k, const AVFrame *f)
{
    const FilterInput *ifp = fg->inputs[k];
    // An end marker, an input without a source, or one the graph has already asked in vain does
    // not have to wait.
    if (!f->buf[0] || !ifp->filter || av_buffersrc_get_nb_failed_requests(ifp->filter) > 0)
        return 1;
    AVFrame *last;
    size_t nb = av_fifo_can_read(fgt->audio_held[k]);
    // Compares the start of the newest held frame with that of the front one. A front at 2 s and a
    // newest at 12.5 s are 10.5 s apart, more than the 10 s allowed, so the front frame goes.
    if (nb > 1 && av_fifo_peek(fgt->audio_held[k], &last, 1, nb - 1) >= 0) {
        int64_t ts = audio_frame_start(f), last_ts = audio_frame_start(last);
        if (ts != AV_NOPTS_VALUE && last_ts != AV_NOPTS_VALUE && last_ts - ts > AUDIO_HOLD_MAX)
            return 1;
    }
    return 0;
}

// The input whose front held frame is earliest (of those that may go now,
// with only_ready), or -1. An end goes first: the others no longer wait for
// that input, and the filter must learn of it before their later frames.
static int audio_earliest_front(FilterGraph *fg, FilterGraphThread *fgt, int only_ready)
{
    int best = -1;
    int64_t best_ts = 0;
    for (int k = 0; k < fg->nb_inputs; k++) {
        AVFrame *f;
        if (!fgt->audio_held[k] || av_fifo_peek(fgt->audio_held[k], &f, 1, 0) < 0)
            continue;
        if (only_ready && !audio_front_may_go(fg, fgt, k, f))
            continue;
        // Frames without a timestamp rank first, like ends, because there is nothing to order them
        // by. Between equal times the lower input wins.
        int64_t ts = f->buf[0] ? audio_frame_start(f) : INT64_MIN;
        if (ts == AV_NOPTS_VALUE)
            ts = INT64_MIN;
        if (best < 0 || ts < best_ts) {
            best = k;
            best_ts = ts;
        }
    }
    return best;
}

static int send_frame(FilterGraph *fg, FilterGraphThread *fgt, FilterInput *ifp, AVFrame *frame);
static int send_eof(FilterGraph *fg, FilterGraphThread *fgt, FilterInput *ifp, AVFrame *frame);

// Feeds the held frames that may go (all of them with force), earliest first.
static int audio_release(FilterGraph *fg, FilterGraphThread *fgt, int force)
{
    if (!fgt->audio_held)
        return 0;
    // One frame is fed per round, since each one can change which inputs the graph asks for. The
    // poked flag allows one request to the outputs between two fed frames, so the loop cannot go
    // on asking forever.
    int progress = 1, poked = 0;
    while (progress) {
        progress = 0;
        int best = audio_earliest_front(fg, fgt, force ? 0 : 1);
        if (best < 0 && !force) {
            // The graph asks none of its audio inputs for data, yet some
            // filters (amix) make output only as frames come in: feed the
            // earliest held frame.
            int asked = 0;
            if (!poked) {
                // Ask the audio outputs first: a frame that comes of it
                // waits in the sink for the next drain.
                poked = 1;
                for (int i = 0; i < fg->nb_outputs; i++) {
                    OutputFilter *ofp = fg->outputs[i];
                    // Peeking runs the graph without taking a frame out of the sink. As a side
                    // effect, the sources it had to ask in vain count up, which may let a held
                    // frame go in the next round.
                    if (ofp->filter && ofp->type == AVMEDIA_TYPE_AUDIO && !fgt->eof_out[i])
                        av_buffersink_get_frame_flags(ofp->filter, nullptr, AV_BUFFERSINK_FLAG_PEEK);
                }
                progress = 1;
                continue;
            }
            // An input that was asked but has nothing ready must be waited for; feeding another
            // one now would bring back the imbalance that holding prevents. Only when no open
            // audio input has been asked is the earliest held frame sent regardless.
            for (int k = 0; k < fg->nb_inputs; k++)
                if (fgt->audio_held[k] && !fgt->eof_in[k] && fg->inputs[k]->filter &&
                    av_buffersrc_get_nb_failed_requests(fg->inputs[k]->filter) > 0)
                    asked = 1;
            if (!asked)
                best = audio_earliest_front(fg, fgt, 0);
        }
        if (best < 0)
            break;
        progress = 1;
        poked = 0;
        AVFrame *f;
        av_fifo_read(fgt->audio_held[best], &f, 1);
        FilterInput *ifp = fg->inputs[best];
        int ret;
        // A held frame without a buffer is the end of its input. It went through the same queue so
        // that it cannot overtake frames that came before it.
        if (f->buf[0]) {
            ret = send_frame(fg, fgt, ifp, f);
        } else {
            ret = send_eof(fg, fgt, ifp, f);
        }
        av_frame_free(&f);
        if (ret == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Input %d no longer accepts new data\n", best);
            // The input refuses more data, so the rest of its queue is useless. The scheduler is
            // told once, and the loop continues for the other inputs.
            while (av_fifo_read(fgt->audio_held[best], &f, 1) >= 0)
                av_frame_free(&f);
            if (!fgt->eof_in[best]) {
                fgt->eof_in[best] = 1;
                scheduler_filter_finish_input(fg->sch, fg->sch_idx, best);
            }
            continue;
        }
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int audio_hold(FilterGraphThread *fgt, unsigned in_idx, AVFrame *frame)
{
    AVFrame *f = av_frame_alloc();
    if (!f)
        return AVERROR(ENOMEM);
    // The contents move to a new frame object because the worker receives into the same one each
    // time. After this call the caller's frame is blank, even if queueing fails.
    av_frame_move_ref(f, frame);
    if (av_fifo_write(fgt->audio_held[in_idx], &f, 1) < 0) {
        av_frame_free(&f);
        return AVERROR(ENOMEM);
    }
    return 0;
}

int graph_worker(void *arg)
{
    FilterGraph *fg = static_cast<FilterGraph *>(arg);
    FilterGraphThread fgt = {};
    int ret = 0;
    int dropped_reported = 0;

    fgt.frame = av_frame_alloc();
    // The extra element keeps the size above zero for a graph without inputs or outputs, so a null
    // result can only mean that memory ran out.
    fgt.eof_in = static_cast<uint8_t *>(av_calloc(fg->nb_inputs + 1, 1));
    fgt.eof_out = static_cast<uint8_t *>(av_calloc(fg->nb_outputs + 1, 1));
    fgt.frame_queue_out = av_fifo_alloc2(1, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
    fgt.next_in = fg->nb_inputs;
    if (!fgt.frame || !fgt.eof_in || !fgt.eof_out || !fgt.frame_queue_out ||
        audio_order_init(fg, &fgt) < 0) {
        thread_state_free(&fgt, fg->nb_inputs);
        return AVERROR(ENOMEM);
    }

    char name[16];
    if (fg->is_simple) {
        const OutputFilter *ofp = fg->outputs[0];
        const char *tn = av_get_media_type_string(static_cast<AVMediaType>(ofp->type));
        // A video output named "out1" gives the thread name "vfout1". Longer names are cut to fit
        // the 16 bytes, which is the limit Linux sets for thread names.
        snprintf(name, sizeof(name), "%cf%s", tn ? tn[0] : '?', ofp->output_name ? ofp->output_name : "");
    } else {
        snprintf(name, sizeof(name), "fc%d", fg->index);
    }
    thread_name_set(name);

    // Graphs that need no frame to learn their formats are built now. The others are built from
    // send_frame or send_eof, once the last missing format is known.
    if (has_all_input_formats(fg)) {
        ret = graph_configure(fg, &fgt);
        if (ret < 0) {
            av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", av_err2str(ret));
            goto finish;
        }
    }

    while (true) {
        // On the way in, the index names the input the graph would like next; after the call it
        // tells where the frame came from.
        unsigned input_idx = fgt.next_in;
        int input_status = scheduler_filter_receive(fg->sch, fg->sch_idx, &input_idx, fgt.frame);
        if (input_status == AVERROR_EOF) {
            av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
            break;
        }
        if (input_status != AVERROR(EAGAIN)) {
            fg_assert(input_status >= 0);
            // An index one past the last input marks a keyboard command. It is handled without
            // feeding or pulling any frames.
            if (input_idx == (unsigned)fg->nb_inputs) {
                uintptr_t o = reinterpret_cast<uintptr_t>(fgt.frame->opaque);
                fg_assert(o == FRAME_OPAQUE_SEND_COMMAND && fgt.frame->buf[0]);
                const FilterCommand *fc = reinterpret_cast<const FilterCommand *>(fgt.frame->buf[0]->data);
                graph_command_apply(fg, fgt.graph, fc->time, fc->target, fc->command, fc->arg,
                                    fc->all_filters);
                av_frame_unref(fgt.frame);
                continue;
            }

            FilterInput *ifp = fg->inputs[input_idx];
            if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
                uintptr_t o = reinterpret_cast<uintptr_t>(fgt.frame->opaque);
                // A frame without a buffer is the end of the subtitle stream unless it is tagged
                // as a heartbeat. The eof flag is set before feeding, so an end that arrives
                // before the graph exists is replayed by graph_configure.
                int keep = fgt.frame->buf[0] || o == FRAME_OPAQUE_SUB_HEARTBEAT;
                if (!keep)
                    ifp->eof = 1;
                ret = sub2video_feed(ifp, keep ? fgt.frame : nullptr, !fgt.graph);
            } else if (fgt.graph && fgt.audio_held && fgt.audio_held[input_idx] &&
                       !fgt.eof_in[input_idx]) {
                ret = audio_hold(&fgt, input_idx, fgt.frame);
                if (ret >= 0)
                    ret = audio_release(fg, &fgt, 0);
            } else if (fgt.frame->buf[0]) {
                ret = send_frame(fg, &fgt, ifp, fgt.frame);
            } else {
                ret = send_eof(fg, &fgt, ifp, fgt.frame);
            }
            av_frame_unref(fgt.frame);
            // One input refusing data does not end the thread. It is reported to the scheduler
            // once, the status is cleared, and the other inputs go on.
            if (ret == AVERROR_EOF) {
                av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", input_idx);
                if (!fgt.eof_in[input_idx]) {
                    fgt.eof_in[input_idx] = 1;
                    scheduler_filter_finish_input(fg->sch, fg->sch_idx, input_idx);
                }
                ret = 0;
                continue;
            }
            if (ret < 0)
                goto finish;
        }

        // read_frames
        if (fgt.graph && fg->nb_outputs_done < (unsigned)fg->nb_outputs) {
            ret = graph_output_pull(fg, &fgt, fgt.frame);
            if (ret == AVERROR_EOF) {
                ret = 0;
                break;
            }
            if (ret < 0) {
                av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", av_err2str(ret));
                goto finish;
            }
            // The graph may now ask for held audio.
            ret = audio_release(fg, &fgt, 0);
            if (ret < 0)
                goto finish;
        }
        if (fg->nb_outputs_done == (unsigned)fg->nb_outputs) {
            av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
            FilterInput *last = fg->inputs[input_idx < (unsigned)fg->nb_inputs ? input_idx : 0];
            if (fg->nb_inputs && (last->opts.flags & IFILTER_FLAG_DROPCHANGED)) {
                av_log(fg, AV_LOG_INFO, "Total changed input frames dropped : %lld\n",
                       (long long)last->nb_dropped);
                dropped_reported = 1;
            }
            break;
        }
        if (!fgt.graph) {
            int next = -1;
            for (int i = 0; i < fg->nb_inputs; i++) {
                // The graph cannot start until each input has a format, so the first one that is
                // still open and undescribed is read next. If there were none, the graph would
                // have been built already, which is what the assertion states.
                if (fg->inputs[i]->format < 0 && !fg->inputs[i]->eof) {
                    next = i;
                    break;
                }
            }
            fg_assert(next >= 0);
            fgt.next_in = next;
        }
    }

    // Inputs that never signalled their end (fed by another graph) are
    // closed now, and what the graph still holds is drained.
    if (fgt.graph && fg->nb_outputs_done < (unsigned)fg->nb_outputs) {
        // Force lets the held audio go in time order without waiting for the graph to ask, since
        // no more input will come. This has to happen before the sources are closed below.
        ret = audio_release(fg, &fgt, 1);
        if (ret < 0)
            goto finish;
        for (int i = 0; i < fg->nb_inputs; i++) {
            FilterInput *ifp = fg->inputs[i];
            if (ifp->eof || !ifp->filter)
                continue;
            ifp->eof = 1;
            // What the graph holds is drained below whatever a close answers.
            if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
                sub2video_feed(ifp, nullptr, 0);
            } else {
                int closed = av_buffersrc_add_frame_flags(ifp->filter, nullptr, AV_BUFFERSRC_FLAG_PUSH);
                (void)closed;
            }
        }
        // A subtitle input closed in the loop above may only have been marked as held, because an
        // input after it was still open. All of them have ended now, so this call closes it.
        sub2video_held_release(fg, AV_NOPTS_VALUE, AVRational{0, 1});
        while (fg->nb_outputs_done < (unsigned)fg->nb_outputs) {
            ret = graph_output_pull(fg, &fgt, fgt.frame);
            if (ret < 0)
                break;
        }
        // The last request can leave frames and ends in the sinks while the graph already reports
        // EOF, so they are collected once more.
        if (ret == AVERROR_EOF)
            ret = sinks_drain(fg, &fgt, fgt.frame);
        if (ret < 0 && ret != AVERROR_EOF) {
            av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", av_err2str(ret));
            goto finish;
        }
        ret = 0;
    }

finish:
    // A graph that ends with its inputs reports the dropped frames too.
    for (int i = 0; i < fg->nb_inputs && !dropped_reported; i++) {
        const FilterInput *ifp = fg->inputs[i];
        if (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED)
            av_log(fg, AV_LOG_INFO, "Total changed input frames dropped : %lld\n",
                   (long long)ifp->nb_dropped);
    }
    // Outputs that have not seen their end get it now, so that their consumers stop waiting. This
    // is left out after an error, and the first failure among these sends becomes the result.
    if (ret >= 0 || ret == AVERROR_EOF) {
        ret = 0;
        if (fgt.graph) {
            for (int i = 0; i < fg->nb_outputs; i++) {
                if (fgt.eof_out[i])
                    continue;
                int r = output_frame_emit(fg->outputs[i], &fgt, nullptr);
                if (r < 0 && ret >= 0)
                    ret = r;
            }
        }
    }
    if ((print_graphs || print_graphs_file) && fgt.graph)
        graph_printer_print_filter_graph(fg, fgt.graph);
    // A frame a sink still holds (one it was asked to peek at) would
    // outlive the graph.
    for (int i = 0; fgt.graph && fgt.frame && i < fg->nb_outputs; i++)
        while (fg->outputs[i]->filter &&
               av_buffersink_get_frame_flags(fg->outputs[i]->filter, fgt.frame, AV_BUFFERSINK_FLAG_NO_REQUEST) >= 0)
            av_frame_unref(fgt.frame);
    thread_state_free(&fgt, fg->nb_inputs);
    // The contexts died with the graph, but fg outlives this thread's state, so its pointers are
    // cleared to avoid leaving them dangling.
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;
    return ret == AVERROR_EOF ? 0 : ret;
}
