// Video and subtitle decoding and the display timing.
#include "glanto_video.h"

#include <cmath>
#include <cstring>

#include "codec_opts.h"
#include "glanto_audio.h"
#include "glanto_events.h"
#include "glanto_opts.h"
#include "glanto_render.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/avstring.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

// Turns video and subtitle packets into entries of two rings and decides when the pictures go on
// screen. The video loop sends each decoded frame through a filter graph, which it rebuilds when
// the input changes, and pushes the results to the picture ring; the subtitle loop fills its own
// ring without filtering. display_tick takes from both rings, using the gap between two pictures,
// corrected by the drift from the master clock, to show, hold or skip one. Serials tie the stages
// together: an entry whose serial differs from its queue's is discarded. All delays here are in
// seconds.
constexpr double AV_SYNC_THRESHOLD_MIN = 0.04;
constexpr double AV_SYNC_THRESHOLD_MAX = 0.1;
constexpr double AV_SYNC_FRAMEDUP_THRESHOLD = 0.1;
// The external clock may run from 10% slow to 1% fast, and moves by at most one step of 0.001 per
// call.
constexpr double EXTERNAL_CLOCK_SPEED_MIN = 0.900;
constexpr double EXTERNAL_CLOCK_SPEED_MAX = 1.010;
constexpr double EXTERNAL_CLOCK_SPEED_STEP = 0.001;
// Queue lengths in packets: at or below the first the clock slows, above the second it speeds up,
// and between them it drifts back to normal speed.
constexpr int EXTERNAL_CLOCK_MIN_FRAMES = 2;
constexpr int EXTERNAL_CLOCK_MAX_FRAMES = 10;

int sink_pixel_formats(const uint32_t *texture_formats, int nb_texture_formats,
                       enum AVPixelFormat *out, int out_size)
{
    // The output keeps the order of the renderer's formats, and formats missing from the map are
    // skipped. One slot stays reserved for the terminator, so out_size must be at least 1; with
    // out_size 3, at most two formats are written.
    int n = 0;
    for (int i = 0; i < nb_texture_formats; i++) {
        for (int j = 0; j < texture_format_map_size; j++) {
            if (texture_formats[i] == texture_format_map[j].texture_fmt && n < out_size - 1) {
                out[n++] = texture_format_map[j].format;
                break;
            }
        }
    }
    out[n] = AV_PIX_FMT_NONE;
    return n;
}

void rotation_plan(const int32_t *displaymatrix, RotationPlan *plan)
{
    // Filters are added in the order they must run. Angles within one degree of a quarter turn use
    // exact transposes and flips, and other angles above one degree use the general rotate filter.
    plan->count = 0;
    double theta = display_rotation_degrees(displaymatrix);
    auto add = [plan](const char *name, const char *arg) {
        plan->filters[plan->count].name = name;
        plan->filters[plan->count].arg = arg;
        plan->count++;
    };
    if (fabs(theta - 90) < 1.0) {
        // A quarter turn may come with a mirroring; the sign of this matrix entry selects the
        // transpose variant that does both in one filter.
        add("transpose", displaymatrix[3] > 0 ? "cclock_flip" : "clock");
    } else if (fabs(theta - 180) < 1.0) {
        // A half turn is a flip on both axes. Each flip is added only if its own axis is negated,
        // so a matrix negating just one gets a single flip.
        if (displaymatrix[0] < 0)
            add("hflip", nullptr);
        if (displaymatrix[4] < 0)
            add("vflip", nullptr);
    } else if (fabs(theta - 270) < 1.0) {
        add("transpose", displaymatrix[3] < 0 ? "clock_flip" : "cclock");
    } else if (fabs(theta) > 1.0) {
        // The argument points into the plan's own buffer, so the plan must stay in place until the
        // filters are created. An angle of 30 gives "30.000000*PI/180".
        snprintf(plan->arg_buf, sizeof(plan->arg_buf), "%f*PI/180", theta);
        add("rotate", plan->arg_buf);
    } else if (displaymatrix && displaymatrix[4] < 0) {
        // Reached with no notable rotation, which includes a picture without a matrix, hence the
        // null test. A negative vertical scale alone still needs a flip.
        add("vflip", nullptr);
    }
}

// Creates a filter named "glanto_<name>" directly in front of *last.
static int insert_filter(AVFilterGraph *graph, AVFilterContext **last, const char *name,
                         const char *arg)
{
    AVFilterContext *filt_ctx;
    char *inst = av_asprintf("glanto_%s", name);
    if (!inst)
        return AVERROR(ENOMEM);
    int ret = avfilter_graph_create_filter(&filt_ctx, avfilter_get_by_name(name), inst, arg,
                                           nullptr, graph);
    av_free(inst);
    if (ret < 0)
        return ret;
    // The new filter's output feeds the current head of the chain, and *last moves only once the
    // link holds. A filter left unlinked by a failure still belongs to the graph and goes when the
    // caller frees it.
    ret = avfilter_link(filt_ctx, 0, *last, 0);
    if (ret < 0)
        return ret;
    *last = filt_ctx;
    return 0;
}

int build_video_filter_graph(AVFilterGraph *graph, VideoState *is, const char *vfilters,
                             AVFrame *frame)
{
    // One entry more than the renderer can list, for the terminator.
    enum AVPixelFormat pix_fmts[FF_ARRAY_ELEMS(renderer_info.texture_formats) + 1];
    char *sws_flags_str = nullptr;
    AVFilterContext *filt_src = nullptr, *filt_out = nullptr, *last_filter = nullptr;
    AVCodecParameters *codecpar = is->video_st.load()->codecpar;
    AVRational fr = av_guess_frame_rate(is->ic, is->video_st, nullptr);
    AVBufferSrcParameters *par = av_buffersrc_parameters_alloc();
    int ret;

    if (!par)
        return AVERROR(ENOMEM);

    // The sink is limited to formats that have a matching SDL texture format, so the graph
    // converts anything else before a picture reaches the ring.
    sink_pixel_formats(renderer_info.texture_formats, (int)renderer_info.num_texture_formats,
                       pix_fmts, FF_ARRAY_ELEMS(pix_fmts));

    sws_flags_str = dict_to_filter_options(route_scaler, 1);
    if (!sws_flags_str) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    // The graph owns this copy and frees it with itself; the local string is freed at the end.
    graph->scale_sws_opts = av_strdup(sws_flags_str);

    filt_src = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffer"), "glanto_buffer");
    if (!filt_src) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    // This libavfilter's buffer source takes no colour space, range or alpha
    // mode: frames keep their own colour fields through the graph.
    par->format = frame->format;
    par->time_base = is->video_st.load()->time_base;
    par->width = frame->width;
    par->height = frame->height;
    par->sample_aspect_ratio = codecpar->sample_aspect_ratio;
    par->frame_rate = fr;
    // Only borrowed from the frame: av_buffersrc_parameters_set takes its own reference, so
    // freeing the parameter struct below leaves the frame's untouched.
    par->hw_frames_ctx = frame->hw_frames_ctx;
    ret = av_buffersrc_parameters_set(filt_src, par);
    if (ret < 0)
        goto fail;
    ret = avfilter_init_dict(filt_src, nullptr);
    if (ret < 0)
        goto fail;

    filt_out = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffersink"),
                                           "glanto_buffersink");
    if (!filt_out) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    if ((ret = av_opt_set_int_list(filt_out, "pix_fmts", pix_fmts, AV_PIX_FMT_NONE,
                                   AV_OPT_SEARCH_CHILDREN)) < 0)
        goto fail;
    ret = avfilter_init_dict(filt_out, nullptr);
    if (ret < 0)
        goto fail;

    // The chain is built backwards from the sink, so last_filter is the input that the user's
    // filters must connect to. Rotation therefore runs after them.
    last_filter = filt_out;
    if (settings.autorotate) {
        const int32_t *displaymatrix = nullptr;
        AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
        if (sd && sd->size >= 9 * (int)sizeof(int32_t))
            displaymatrix = (const int32_t *)sd->data;
        // A matrix on the frame wins over the stream's, which serves only as a fallback. Both must
        // hold nine 32-bit values, 36 bytes, before they are read.
        if (!displaymatrix) {
            size_t size = 0;
            const uint8_t *data =
                av_stream_get_side_data(is->video_st, AV_PKT_DATA_DISPLAYMATRIX, &size);
            if (data && size >= 9 * sizeof(int32_t))
                displaymatrix = (const int32_t *)data;
        }
        RotationPlan plan;
        rotation_plan(displaymatrix, &plan);
        // Each filter goes in front of the one inserted before it, so insert
        // them from the last to run to the first.
        for (int i = plan.count - 1; i >= 0; i--) {
            ret = insert_filter(graph, &last_filter, plan.filters[i].name, plan.filters[i].arg);
            if (ret < 0)
                goto fail;
        }
    }

    if ((ret = link_filter_chain(graph, vfilters, filt_src, last_filter)) < 0)
        goto fail;

    // Published only when the whole graph is built, so a failed call leaves the earlier pointers
    // in place.
    is->in_video_filter = filt_src;
    is->out_video_filter = filt_out;

// Success falls through to here as well, with ret as link_filter_chain left it. The graph itself
// is the caller's to free.
fail:
    av_freep(&par);
    av_freep(&sws_flags_str);
    return ret;
}

int video_decoder_thread(void *arg)
{
    return video_decoder_loop((VideoState *)arg);
}

// Drops a frame that is already late for the master clock before it is
// filtered.
static int video_frame_too_early_to_drop(VideoState *is, AVFrame *frame)
{
    if (frame->pts == AV_NOPTS_VALUE)
        return 0;
    // A positive setting always allows dropping, zero forbids it, and a negative one allows it
    // only when video is not the master clock.
    if (!(settings.framedrop > 0 ||
          (settings.framedrop && master_sync_kind(is) != AV_SYNC_VIDEO_MASTER)))
        return 0;
    double dpts = av_q2d(is->video_st.load()->time_base) * frame->pts;
    double diff = dpts - master_clock_time(is);
    // Nonzero means drop. The last filter delay counts as time already lost: a frame 0.01 s ahead
    // with a filter delay of 0.02 s is late. The serials must match, or the clock would still
    // describe the time before a seek, and packets must be waiting, so that another picture can
    // follow.
    return !std::isnan(diff) && fabs(diff) < AV_NOSYNC_THRESHOLD &&
           diff - is->frame_last_filter_delay < 0 && is->viddec.pkt_serial == is->vidclk.serial &&
           is->videoq.nb_packets;
}

static int store_picture(VideoState *is, AVFrame *src_frame, double pts, double duration,
                         int64_t pos, int serial)
{
    DecodedFrame *vp;
    // Blocks until the ring has room; null ends the decoding loop through the -1.
    if (!(vp = frame_ring_wait_writable(&is->pictq)))
        return -1;
    vp->sar = src_frame->sample_aspect_ratio;
    vp->uploaded = 0;
    vp->width = src_frame->width;
    vp->height = src_frame->height;
    vp->format = src_frame->format;
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    update_default_window_size(vp->width, vp->height, vp->sar);
    // Moves the picture's buffers into the ring and leaves src_frame empty, so its fields had to
    // be copied before. The push comes last because it makes the entry visible to the display.
    av_frame_move_ref(vp->frame, src_frame);
    frame_ring_push(&is->pictq);
    return 0;
}

int video_decoder_loop(VideoState *is)
{
    AVFrame *frame = av_frame_alloc();
    double pts, duration;
    int ret;
    AVRational tb = is->video_st.load()->time_base;
    AVRational frame_rate = av_guess_frame_rate(is->ic, is->video_st, nullptr);
    AVFilterGraph *graph = nullptr;
    AVFilterContext *filt_out = nullptr, *filt_in = nullptr;
    int last_w = 0, last_h = 0;
    // No real pixel format has this value, so the first frame always differs from it and causes a
    // graph to be built.
    enum AVPixelFormat last_format = (AVPixelFormat)-2;
    int last_serial = -1;
    int last_vfilter_idx = 0;

    if (!frame)
        return AVERROR(ENOMEM);

    for (;;) {
        ret = decoder_next_frame(&is->viddec, frame, nullptr);
        if (ret < 0)
            goto the_end;
        // Zero means no frame came out this time, not the end of the stream.
        if (!ret)
            continue;
        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(is->ic, is->video_st, frame);

        if (video_frame_too_early_to_drop(is, frame)) {
            is->frame_drops_early++;
            av_frame_unref(frame);
            continue;
        }

        // Read once, so the comparison, the list lookup and the remembered value agree even if the
        // choice changes meanwhile.
        int vfilter_idx = is->vfilter_idx;
        if (last_w != frame->width || last_h != frame->height || last_format != frame->format ||
            last_serial != is->viddec.pkt_serial || last_vfilter_idx != vfilter_idx) {
            const char *last_name = av_get_pix_fmt_name(last_format);
            const char *new_name = av_get_pix_fmt_name((AVPixelFormat)frame->format);
            av_log(nullptr, AV_LOG_DEBUG,
                   "Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d "
                   "format:%s serial:%d\n",
                   last_w, last_h, last_name ? last_name : "none", last_serial, frame->width,
                   frame->height, new_name ? new_name : "none", is->viddec.pkt_serial);
            // The old graph goes with any frames still held in its filters. A new serial also
            // leads here, so pictures from before a seek cannot come out among the new ones.
            avfilter_graph_free(&graph);
            graph = avfilter_graph_alloc();
            if (!graph) {
                ret = AVERROR(ENOMEM);
                goto the_end;
            }
            graph->nb_threads = settings.filter_nbthreads;
            if ((ret = build_video_filter_graph(
                     graph, is,
                     settings.vfilters_list ? settings.vfilters_list[vfilter_idx] : nullptr,
                     frame)) < 0) {
                // Without a picture path the player cannot go on: end it as
                // a failure.
                post_quit_event(is, 1);
                goto the_end;
            }
            filt_in = is->in_video_filter;
            filt_out = is->out_video_filter;
            last_w = frame->width;
            last_h = frame->height;
            last_format = (AVPixelFormat)frame->format;
            last_serial = is->viddec.pkt_serial;
            last_vfilter_idx = vfilter_idx;
            // Filters can change the frame rate, so durations must follow the sink's rate and not
            // the stream's.
            frame_rate = av_buffersink_get_frame_rate(filt_out);
        }

        // The source takes over the frame's reference and resets the frame, which lets the same
        // struct receive the filtered pictures below.
        ret = av_buffersrc_add_frame(filt_in, frame);
        if (ret < 0)
            goto the_end;

        // One input frame may yield none, one or several outputs, so the sink is drained before
        // the next decode.
        while (ret >= 0) {
            is->frame_last_returned_time = av_gettime_relative() / 1000000.0;

            ret = av_buffersink_get_frame_flags(filt_out, frame, 0);
            if (ret < 0) {
                if (ret == AVERROR_EOF)
                    is->viddec.finished = is->viddec.pkt_serial;
                // An empty sink is normal and only means that more input is needed, so the error
                // is cleared to keep the outer loop running.
                ret = 0;
                break;
            }

            // Time spent pulling this picture from the sink, used by the early drop test. A value
            // above one second is treated as an outlier and counted as 0.
            double delay = av_gettime_relative() / 1000000.0 - is->frame_last_returned_time;
            if (fabs(delay) > 1.0)
                delay = 0;
            is->frame_last_filter_delay = delay;
            // Timestamps leaving the graph are in the sink's time base, which may differ from the
            // stream's. With 1/90000, a pts of 180000 becomes 2.0 s; a rate of 25/1 gives a
            // duration of 0.04 s.
            tb = av_buffersink_get_time_base(filt_out);
            duration = (frame_rate.num && frame_rate.den)
                           ? av_q2d(AVRational{frame_rate.den, frame_rate.num})
                           : 0;
            pts = (frame->pts == AV_NOPTS_VALUE) ? NAN : frame->pts * av_q2d(tb);
            ret = store_picture(is, frame, pts, duration, frame->pkt_pos, is->viddec.pkt_serial);
            av_frame_unref(frame);
            // The queue has moved to a new serial, so whatever is left in the sink is stale; the
            // next decoded frame with the new serial rebuilds the graph.
            if (is->videoq.serial != is->viddec.pkt_serial)
                break;
        }

        if (ret < 0)
            goto the_end;
    }
the_end:
    avfilter_graph_free(&graph);
    av_frame_free(&frame);
    return 0;
}

int subtitle_decoder_thread(void *arg)
{
    return subtitle_decoder_loop((VideoState *)arg);
}

int subtitle_decoder_loop(VideoState *is)
{
    DecodedFrame *sp;
    int got_subtitle;
    double pts;

    for (;;) {
        // The slot is taken before decoding because the decoder writes straight into it. Until it
        // is pushed it stays free, so a round that yields nothing uses it again.
        if (!(sp = frame_ring_wait_writable(&is->subpq)))
            return 0;
        if ((got_subtitle = decoder_next_frame(&is->subdec, nullptr, &sp->sub)) < 0)
            break;
        pts = 0;
        // Only format 0, bitmap subtitles, is queued; others are freed at once. The pts is in
        // microseconds, so 1500000 becomes 1.5 s, and a missing one becomes 0.
        if (got_subtitle && sp->sub.format == 0) {
            if (sp->sub.pts != AV_NOPTS_VALUE)
                pts = sp->sub.pts / (double)AV_TIME_BASE;
            sp->pts = pts;
            sp->serial = is->subdec.pkt_serial;
            sp->width = is->subdec.avctx->width;
            sp->height = is->subdec.avctx->height;
            sp->uploaded = 0;
            frame_ring_push(&is->subpq);
        } else if (got_subtitle) {
            avsubtitle_free(&sp->sub);
        }
    }
    return 0;
}

double picture_gap(const VideoState *is, const DecodedFrame *vp, const DecodedFrame *nextvp)
{
    if (vp->serial == nextvp->serial) {
        double duration = nextvp->pts - vp->pts;
        // The difference of timestamps is preferred: 1.00 and 1.04 give 0.04. When it is unknown,
        // not positive or larger than the allowed maximum, the picture's own duration stands in.
        if (std::isnan(duration) || duration <= 0 || duration > is->max_frame_duration)
            return vp->duration;
        return duration;
    }
    // Pictures from different serials have unrelated timestamps, so no wait is put between them.
    return 0.0;
}

double target_delay(const VideoState *is, double delay)
{
    double sync_threshold, diff = 0;

    if (master_sync_kind(is) != AV_SYNC_VIDEO_MASTER) {
        diff = clock_time(&is->vidclk) - master_clock_time(is);
        // The tolerated drift equals the delay, kept between 0.04 and 0.1 s. With a delay of 0.04,
        // a lag of 0.03 changes nothing.
        sync_threshold = FFMAX(AV_SYNC_THRESHOLD_MIN, FFMIN(AV_SYNC_THRESHOLD_MAX, delay));
        if (!std::isnan(diff) && fabs(diff) < is->max_frame_duration) {
            // Behind the master the wait shrinks, never below 0: delay 0.04 and diff -0.1 give 0.
            // When ahead, a long delay of 0.2 with diff 0.15 grows to 0.35, while a short one of
            // 0.04 is doubled to 0.08. A master clock reading NaN, or too far away, leaves the
            // delay unchanged.
            if (diff <= -sync_threshold)
                delay = FFMAX(0, delay + diff);
            else if (diff >= sync_threshold && delay > AV_SYNC_FRAMEDUP_THRESHOLD)
                delay = delay + diff;
            else if (diff >= sync_threshold)
                delay = 2 * delay;
        }
    }
    av_log(nullptr, AV_LOG_TRACE, "video: delay=%0.3f A-V=%f\n", delay, -diff);
    return delay;
}

void update_external_clock_speed(VideoState *is)
{
    double speed = is->extclk.speed;
    // One open stream running low is enough to slow the clock, while speeding up needs every open
    // stream to be well filled. A closed stream, with a negative index, has no say in either.
    if ((is->video_stream >= 0 && is->videoq.nb_packets <= EXTERNAL_CLOCK_MIN_FRAMES) ||
        (is->audio_stream >= 0 && is->audioq.nb_packets <= EXTERNAL_CLOCK_MIN_FRAMES)) {
        clock_set_speed(&is->extclk,
                        FFMAX(EXTERNAL_CLOCK_SPEED_MIN, speed - EXTERNAL_CLOCK_SPEED_STEP));
    } else if ((is->video_stream < 0 || is->videoq.nb_packets > EXTERNAL_CLOCK_MAX_FRAMES) &&
               (is->audio_stream < 0 || is->audioq.nb_packets > EXTERNAL_CLOCK_MAX_FRAMES)) {
        clock_set_speed(&is->extclk,
                        FFMIN(EXTERNAL_CLOCK_SPEED_MAX, speed + EXTERNAL_CLOCK_SPEED_STEP));
    } else if (speed != 1.0) {
        // The quotient is just the sign of the way back to 1.0, so 1.004 becomes 1.003. The test
        // above keeps out a speed of exactly 1.0, which would divide zero by zero.
        clock_set_speed(&is->extclk, speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) /
                                                 fabs(1.0 - speed));
    }
}

static void update_video_pts(VideoState *is, double pts, int serial)
{
    // The video clock must be set first, as the external clock is then compared with it.
    clock_set(&is->vidclk, pts, serial);
    clock_follow(&is->extclk, &is->vidclk);
}

void display_tick(VideoState *is, double *remaining_time, double now)
{
    DecodedFrame *sp, *sp2;

    if (!is->paused && master_sync_kind(is) == AV_SYNC_EXTERNAL_CLOCK && is->realtime)
        update_external_clock_speed(is);

    // Remaining time is only ever lowered here and below, so the caller must set it to its longest
    // acceptable sleep beforehand.
    if (!settings.display_disable && is->show_mode != SHOW_MODE_VIDEO && is->audio_st) {
        double interval = rdft_interval();
        if (is->force_refresh || is->last_vis_time + interval < now) {
            render_display(is);
            is->last_vis_time = now;
        }
        // Without an interval the view is drawn at every refresh; lowering the
        // remaining time to 0 would make the event loop spin without sleeping.
        if (interval > 0)
            *remaining_time = FFMIN(*remaining_time, is->last_vis_time + interval - now);
    }

    if (is->video_st) {
    retry:
        if (frame_ring_remaining(&is->pictq) == 0) {
            // nothing to do, no picture to display in the queue
        } else {
            double last_duration, duration, delay;
            DecodedFrame *vp, *lastvp;

            // lastvp is the picture already on screen and vp the one waiting to replace it; the
            // wait is the gap between these two.
            lastvp = frame_ring_peek_last(&is->pictq);
            vp = frame_ring_peek(&is->pictq);

            if (vp->serial != is->videoq.serial) {
                frame_ring_advance(&is->pictq);
                goto retry;
            }

            // The first picture of a new serial starts the timing afresh, since the old due time
            // belongs to another position.
            if (lastvp->serial != vp->serial)
                is->frame_timer = now;

            // While paused no picture advances, but the current one can still be redrawn on
            // request.
            if (is->paused)
                goto display;

            last_duration = picture_gap(is, lastvp, vp);
            delay = target_delay(is, last_duration);

            // Not due yet: with the timer at 10.00, a delay of 0.04 and now at 10.03, the loop may
            // sleep 0.01 s more and the old picture stays.
            if (now < is->frame_timer + delay) {
                *remaining_time = FFMIN(is->frame_timer + delay - now, *remaining_time);
                goto display;
            }

            // Adding the delay, and not taking the present time, keeps small wake-up errors from
            // piling up. If the timer is still over 0.1 s behind, it jumps to now, so a long stall
            // is not followed by a burst of hurried pictures.
            is->frame_timer += delay;
            if (delay > 0 && now - is->frame_timer > AV_SYNC_THRESHOLD_MAX)
                is->frame_timer = now;

            SDL_LockMutex(is->pictq.mutex);
            if (!std::isnan(vp->pts))
                update_video_pts(is, vp->pts, vp->serial);
            SDL_UnlockMutex(is->pictq.mutex);

            // vp itself still counts as remaining, so a following picture exists only when there
            // are at least two.
            if (frame_ring_remaining(&is->pictq) > 1) {
                DecodedFrame *nextvp = frame_ring_peek_next(&is->pictq);
                duration = picture_gap(is, vp, nextvp);
                // If the next picture is already due too, this one is skipped and the choice
                // starts again. A single step is exempt, as it must show exactly the picture it
                // reached.
                if (!is->step &&
                    (settings.framedrop > 0 ||
                     (settings.framedrop && master_sync_kind(is) != AV_SYNC_VIDEO_MASTER)) &&
                    now > is->frame_timer + duration) {
                    is->frame_drops_late++;
                    frame_ring_advance(&is->pictq);
                    goto retry;
                }
            }

            if (is->subtitle_st) {
                while (frame_ring_remaining(&is->subpq) > 0) {
                    sp = frame_ring_peek(&is->subpq);
                    if (frame_ring_remaining(&is->subpq) > 1)
                        sp2 = frame_ring_peek_next(&is->subpq);
                    else
                        sp2 = nullptr;

                    double vpts = is->vidclk.pts;
                    // A subtitle ends when its serial is stale, its end time has passed or the
                    // next one has begun. Display times are milliseconds after its pts: pts 12 and
                    // end 3000 expire after 15 s.
                    if (sp->serial != is->subtitleq.serial ||
                        (vpts > (sp->pts + ((float)sp->sub.end_display_time / 1000))) ||
                        (sp2 && vpts > (sp2->pts + ((float)sp2->sub.start_display_time / 1000)))) {
                        // Only an uploaded subtitle has left pixels in the texture, and they must
                        // be cleared while its rectangles are still in the ring.
                        if (sp->uploaded)
                            clear_subtitle_rects(is, sp);
                        frame_ring_advance(&is->subpq);
                    } else {
                        break;
                    }
                }
            }

            // Makes vp the last shown picture, which the refresh requested next will draw.
            frame_ring_advance(&is->pictq);
            is->force_refresh = 1;

            // A step runs playback for just one picture; once that is chosen, the player is paused
            // again.
            if (is->step && !is->paused)
                flip_pause(is);
        }
    display:
        // Also reached when no new picture was due, so a requested redraw repeats the current one,
        // provided one has been shown at all.
        if (!settings.display_disable && is->force_refresh && is->show_mode == SHOW_MODE_VIDEO &&
            is->pictq.rindex_shown)
            render_display(is);
    }
    // Cleared only after both drawing paths had their chance to see the request.
    is->force_refresh = 0;
    if (settings.show_status)
        print_status_line(is, now);
}
