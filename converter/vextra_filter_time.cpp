// Output timing of graph outputs: the time base frames are handed to the
// encoder in, chosen once per output, and for video the frame-rate
// conversion that sends each frame once, several times or not at all.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "vextra.h"
#include "zq_assert.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#define fg_assert(cond) ZQ_ASSERT_AT("zqtools/vextra_filter", cond)

// Float-to-integer conversions that stay defined for any value.
static int64_t round_clamped(double v)
{
    // NaN is the one value that differs from itself, so it leaves here as 0 before the range
    // tests, which it would fail on both sides.
    if (!(v == v))
        return 0;
    // The bounds sit just inside the int64_t limit of about 9.223e18, because llrint has no
    // defined result for a value that does not fit.
    if (v >= 9.2e18)
        return INT64_MAX;
    if (v <= -9.2e18)
        return INT64_MIN;
    return llrint(v);
}

static int64_t roundf_clamped(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 9.2e18)
        return INT64_MAX;
    if (v <= -9.2e18)
        return INT64_MIN;
    return llrintf((float)v);
}

// Fixes tb_out from the first match of an explicit request, the sample rate or frame rate, and the
// frame's own time base. It has to succeed before output_frame_emit handles a frame, since the
// timing arithmetic there divides by tb_out.
int output_timebase_choose(OutputFilter *ofp, AVFrame *frame)
{
    // A zero numerator means nothing chosen yet; it survives the block below when enc_timebase.num
    // is 0 and lets the defaults further down apply.
    AVRational tb = {0, 0};
    const FrameSideRecord *fsr = frame->opaque_ref
                                     ? reinterpret_cast<const FrameSideRecord *>(frame->opaque_ref->data)
                                     : nullptr;

    if (ofp->enc_timebase.num == -1) {
        AVRational dec_tb = fsr ? fsr->dec_tb : AVRational{0, 0};
        if (dec_tb.num <= 0 || dec_tb.den <= 0) {
            av_log(ofp, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
            av_log(ofp, AV_LOG_ERROR, "Could not choose an output time base\n");
            return AVERROR(EINVAL);
        }
        tb = dec_tb;
    } else if (ofp->enc_timebase.num == -2) {
        tb = frame->time_base;
    } else if (ofp->enc_timebase.num > 0) {
        tb = ofp->enc_timebase;
    }

    if (ofp->type == AVMEDIA_TYPE_AUDIO) {
        if (!tb.num)
            tb = AVRational{1, frame->sample_rate};
        ofp->tb_out = tb;
        ofp->tb_out_locked = 1;
        return 0;
    }

    AVRational fr = ofp->framerate;
    if (ofp->vsync_method == VSYNC_CFR || ofp->vsync_method == 3) {
        if (!fr.num && !ofp->max_frame_rate.num) {
            fr = AVRational{25, 1};
            av_log(ofp, AV_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a "
                   "default value of 25fps. Use the -r option if you want a different framerate.\n");
        }
        // An unset rate of 0/0 turns into NaN in av_q2d and compares false, so the separate den
        // test is what lets the cap replace it.
        if (ofp->max_frame_rate.num && (av_q2d(fr) > av_q2d(ofp->max_frame_rate) || !fr.den))
            fr = ofp->max_frame_rate;
    }

    if (fr.num > 0) {
        if (ofp->framerates) {
            // The list must end with a 0/0 entry, which is how av_find_nearest_q_idx finds its
            // end.
            int idx = av_find_nearest_q_idx(fr, ofp->framerates);
            fr = ofp->framerates[idx];
        }
        // Keeps both terms within framerate_clip: 30000/1001 passes a limit of 65535 unchanged,
        // while a smaller limit such as 1001 yields a nearby fraction.
        if (ofp->framerate_clip)
            av_reduce(&fr.num, &fr.den, fr.num, fr.den, ofp->framerate_clip);
    }

    // One tick then lasts one frame: 25/1 gives 1/25. A requested time base is left alone, while
    // the frame rate is still stored below.
    if (!(tb.num > 0 && tb.den > 0) && fr.num > 0 && fr.den > 0)
        tb = av_inv_q(fr);
    if (!(tb.num > 0 && tb.den > 0))
        tb = frame->time_base;

    ofp->framerate = fr;
    ofp->tb_out = tb;
    ofp->tb_out_locked = 1;
    return 0;
}

// The frame's exact position in the output time base, the frame moved to it.
static double frame_pts_to_output(OutputFilter *ofp, AVFrame *frame)
{
    // A frame without a timestamp keeps this value, so its distance from next_pts is hugely
    // negative and the constant and variable rate branches of video_sync_decide ordinarily drop
    // it.
    double exact = (double)INT64_MIN;
    AVRational tb = ofp->tb_out;
    AVRational filter_tb = frame->time_base;
    // Extra fractional bits for the position, limited so the shifted denominator still fits an
    // int. A denominator of 25 gets 16 bits; 90000 has a log2 of 16 and gets 13, giving 737280000.
    int extra_bits = av_clip(29 - av_log2(tb.den), 0, 16);

    if (frame->pts != AV_NOPTS_VALUE) {
        AVRational fine = tb;
        fine.den <<= extra_bits;
        exact = (double)(av_rescale_q(frame->pts, filter_tb, fine) -
                         av_rescale_q(ofp->ts_offset, AV_TIME_BASE_Q, fine));
        exact /= (double)(1 << extra_bits);
        // Pushes a fractional position slightly away from zero so it does not sit on an exact
        // half: 0.5 becomes about 0.5000076 and rounds to 1, not to the even 0.
        if (exact != (double)round_clamped(exact))
            exact += FFSIGN(exact) * 1.0 / (1 << 17);
        frame->pts = av_rescale_q(frame->pts, filter_tb, tb) -
                     av_rescale_q(ofp->ts_offset, AV_TIME_BASE_Q, tb);
        frame->time_base = tb;
    }
    if (debug_ts)
        av_log(ofp, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
               av_ts2str(frame->pts), av_ts2timestr(frame->pts, &tb), exact, tb.num, tb.den);
    return exact;
}

// Updates the drop and duplicate counters for one decision. It takes the decision by reference
// because it can cancel the sends, so callers must use the counts as they stand afterwards.
static void sync_account(OutputFilter *ofp, AVFrame *frame, FpsDecision &d)
{
    memmove(ofp->frames_prev_hist + 1, ofp->frames_prev_hist,
            sizeof(ofp->frames_prev_hist[0]) * 2);
    ofp->frames_prev_hist[0] = d.nb_frames_prev;

    // A drop is counted one call late: the previous frame was held back and could still have gone
    // out now, but this decision sends no copy of it.
    if (d.nb_frames_prev == 0 && ofp->last_dropped) {
        ofp->nb_frames_drop.fetch_add(1);
        av_log(ofp, AV_LOG_VERBOSE, "*** dropping frame %lld at ts %lld\n",
               (long long)ofp->frame_num, (long long)(ofp->last_frame ? ofp->last_frame->pts : 0));
    }
    // l and g are the first-time sends within the run, one for a previous frame not sent before
    // and one for the new frame. The rest are duplicates: 3 sends with 1 from an already sent
    // previous frame count 3 - 0 - 1 = 2.
    int64_t l = (d.nb_frames_prev && ofp->last_dropped) ? 1 : 0;
    int64_t g = d.nb_frames > d.nb_frames_prev ? 1 : 0;
    if (d.nb_frames > l + g) {
        // With a threshold of 10, a run of more than 300 frames is cancelled as a whole and
        // counted as one drop.
        if ((double)d.nb_frames > (double)(dts_error_threshold * 30.0f)) {
            av_log(ofp, AV_LOG_ERROR, "%lld frame duplication too large, skipping\n",
                   (long long)(d.nb_frames - 1));
            ofp->nb_frames_drop.fetch_add(1);
            d.nb_frames = 0;
            return;
        }
        uint64_t before = ofp->nb_frames_dup.fetch_add(d.nb_frames - l - g);
        av_log(ofp, AV_LOG_VERBOSE, "*** %lld dup!\n", (long long)(d.nb_frames - 1));
        // Raising the limit tenfold keeps the warning rare, for example at 1000 and next at 10000.
        if (before > ofp->dup_warning) {
            av_log(ofp, AV_LOG_WARNING, "More than %llu frames duplicated\n",
                   (unsigned long long)ofp->dup_warning);
            ofp->dup_warning *= 10;
        }
    }
    // Equal counts mean that no send was left for the new frame. It stays in last_frame, and the
    // next decision settles whether it is lost.
    ofp->last_dropped = d.nb_frames == d.nb_frames_prev && frame;
    ofp->dropped_keyframe |= ofp->last_dropped && frame && frame->key_frame;
}

// Compares the frame's position with next_pts, the next free output tick, and returns the total
// sends and how many of them, at the front, repeat the previous frame. It may also move next_pts
// and sets the frame's duration in output ticks.
FpsDecision video_sync_decide(OutputFilter *ofp, AVFrame *frame, double duration, double sync_ipts)
{
    FpsDecision d = {1, 0};
    if (!frame) {
        int64_t *h = ofp->frames_prev_hist;
        // At the end of the stream the median of the last three repeat counts says how often to
        // repeat the last frame, so one outlier has no effect: 0, 0, 3 gives 0.
        int64_t med = FFMAX(FFMIN(h[0], h[1]), FFMIN(FFMAX(h[0], h[1]), h[2]));
        d.nb_frames = d.nb_frames_prev = med;
        sync_account(ofp, frame, d);
        return d;
    }

    double delta0 = sync_ipts - (double)ofp->next_pts;
    double delta = delta0 + duration;

    // The frame starts before next_pts but ends after it, so the overlap is cut off. With next_pts
    // 10, position 9.7 and duration 1, the start becomes 10 and the duration 0.7; delta stays 0.7
    // because both parts shift together.
    if (delta0 < 0 && delta > 0 && ofp->vsync_method != VSYNC_PASSTHROUGH) {
        if (delta0 < -0.6)
            av_log(ofp, AV_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
        else
            av_log(ofp, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
        sync_ipts = (double)ofp->next_pts;
        duration += delta0;
        delta0 = 0;
    }

    switch (ofp->vsync_method) {
    case 3:
        // A late first frame moves next_pts to its own start, so the constant rate code below sees
        // no gap to fill.
        if (ofp->frame_num == 0 && delta0 >= 0.5) {
            av_log(ofp, AV_LOG_DEBUG, "Not duplicating %d initial frames\n",
                   (int)av_clip64(roundf_clamped(delta0), INT_MIN, INT_MAX));
            delta = duration;
            delta0 = 0;
            ofp->next_pts = round_clamped(sync_ipts);
        }
        [[fallthrough]];
    case VSYNC_CFR:
        if (frame_drop_threshold && delta < frame_drop_threshold && ofp->frame_num)
            d.nb_frames = 0;
        else if (delta < -1.1)
            d.nb_frames = 0;
        else if (delta > 1.1) {
            // With next_pts 10, position 13 and duration 1, delta0 is 3 and delta 4: four sends,
            // of which round(2.4) = 2 repeat the previous frame at 10 and 11, and the new frame
            // takes 12 and 13.
            d.nb_frames = roundf_clamped(delta);
            if (delta0 > 1.1)
                d.nb_frames_prev = round_clamped(delta0 - 0.6);
        }
        frame->pkt_duration = 1;
        break;
    case VSYNC_VFR:
        // Gaps are kept as jumps in next_pts instead of being filled. Between the two limits the
        // frame goes out at the unchanged next_pts.
        if (delta <= -0.6)
            d.nb_frames = 0;
        else if (delta > 0.6)
            ofp->next_pts = round_clamped(sync_ipts);
        frame->pkt_duration = round_clamped(duration);
        break;
    default: // passthrough
        ofp->next_pts = round_clamped(sync_ipts);
        frame->pkt_duration = round_clamped(duration);
        break;
    }
    sync_account(ofp, frame, d);
    return d;
}

static void output_finish(OutputFilter *ofp, FilterGraphThread *fgt)
{
    FilterGraph *fg = ofp->graph;
    // The flag keeps an output from being counted twice in nb_outputs_done.
    if (!fgt->eof_out[ofp->index]) {
        fgt->eof_out[ofp->index] = 1;
        fg->nb_outputs_done++;
    }
    ofp->eof = 1;
}

static int output_close(OutputFilter *ofp, FilterGraphThread *fgt)
{
    FilterGraph *fg = ofp->graph;
    // Nothing was sent, so a frame without data buffers carries the stream parameters for the
    // encoder to initialize from.
    if (!fgt->got_frame) {
        AVFrame *frame = fg->frame_enc;
        av_frame_unref(frame);
        frame->time_base = ofp->tb_out;
        frame->format = ofp->format;
        frame->width = ofp->width;
        frame->height = ofp->height;
        frame->sample_aspect_ratio = ofp->sample_aspect_ratio;
        frame->sample_rate = ofp->sample_rate;
        if (ofp->ch_layout.nb_channels) {
            int ret = av_channel_layout_copy(&frame->ch_layout, &ofp->ch_layout);
            if (ret < 0)
                return ret;
        }
        FrameSideRecord *fsr = frame_side_record_get(frame);
        if (!fsr)
            return AVERROR(ENOMEM);
        for (int i = 0; i < ofp->nb_side_data; i++) {
            int ret = frame_side_data_array_add(&fsr->side_data, &fsr->nb_side_data, ofp->side_data[i]);
            if (ret < 0) {
                av_frame_unref(frame);
                return ret;
            }
        }
        fsr->frame_rate_filter = ofp->framerate;
        fg_assert(!frame->buf[0]);
        av_log(ofp, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
        int ret = scheduler_filter_send(fg->sch, fg->sch_idx, ofp->index, frame);
        if (ret < 0) {
            av_frame_unref(frame);
            output_finish(ofp, fgt);
            return ret == AVERROR_EOF ? 0 : ret;
        }
    }
    // Marked finished before the send, so the state holds whatever the send returns. AVERROR_EOF
    // just means the consumer has already stopped.
    output_finish(ofp, fgt);
    int ret = scheduler_filter_send(fg->sch, fg->sch_idx, ofp->index, nullptr);
    return ret == AVERROR_EOF ? 0 : ret;
}

// Sends a new reference to src as the output's next video frame. Returns 0
// when it went, 1 when the consumer wants no more (the output is finished),
// or a negative error.
static int video_copy_send(OutputFilter *ofp, FilterGraphThread *fgt, AVFrame *src)
{
    FilterGraph *fg = ofp->graph;
    AVFrame *out = fg->frame_enc;
    int ret = av_frame_ref(out, src);
    if (ret < 0)
        return ret;
    // Each copy gets a side record of its own: the encoder writes to it
    // while this thread still holds the frame.
    if (!frame_side_record_get(out)) {
        av_frame_unref(out);
        return AVERROR(ENOMEM);
    }
    out->pts = ofp->next_pts;
    // Passes the key flag of a dropped frame on to the next one sent, so the request for a key
    // frame is not lost.
    if (ofp->dropped_keyframe) {
        out->key_frame = 1;
        ofp->dropped_keyframe = 0;
    }
    ret = scheduler_filter_send(fg->sch, fg->sch_idx, ofp->index, out);
    if (ret < 0) {
        av_frame_unref(out);
        output_finish(ofp, fgt);
        return ret == AVERROR_EOF ? 1 : ret;
    }
    // Advances after a successful send; the test below avoids signed overflow at the top of the
    // range.
    ofp->frame_num++;
    if (ofp->next_pts < INT64_MAX)
        ofp->next_pts++;
    return 0;
}

// Takes one filtered frame, or null at the end of the stream, when kept video is repeated as
// needed and the output closed. Frames arriving after the output has finished are released unsent.
int output_frame_emit(OutputFilter *ofp, FilterGraphThread *fgt, AVFrame *frame)
{
    FilterGraph *fg = ofp->graph;
    if (fgt->eof_out[ofp->index]) {
        if (frame)
            av_frame_unref(frame);
        return 0;
    }

    if (!frame) {
        if (ofp->type == AVMEDIA_TYPE_VIDEO && fgt->got_frame && ofp->last_frame &&
            ofp->last_frame->buf[0]) {
            FpsDecision d = video_sync_decide(ofp, nullptr, 0, 0);
            for (int64_t i = 0; i < d.nb_frames; i++) {
                int ret = video_copy_send(ofp, fgt, ofp->last_frame);
                if (ret)
                    return ret > 0 ? 0 : ret;
            }
        }
        return output_close(ofp, fgt);
    }

    if (ofp->type == AVMEDIA_TYPE_AUDIO) {
        frame->pts = frame->pts == AV_NOPTS_VALUE
                         ? ofp->next_pts
                         : av_rescale_q(frame->pts, frame->time_base, ofp->tb_out) -
                               av_rescale_q(ofp->ts_offset, AV_TIME_BASE_Q, ofp->tb_out);
        frame->time_base = ofp->tb_out;
        frame->pkt_duration = frame->sample_rate > 0
                                  ? av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate},
                                                 ofp->tb_out)
                                  : 0;
        // The end of this frame becomes the timestamp of a following one that has none: pts 4096
        // plus 1024 samples in 1/48000 gives 5120.
        ofp->next_pts = frame->pts + frame->pkt_duration;
        int ret = scheduler_filter_send(fg->sch, fg->sch_idx, ofp->index, frame);
        if (ret < 0) {
            av_frame_unref(frame);
            output_finish(ofp, fgt);
            return ret == AVERROR_EOF ? 0 : ret;
        }
        fgt->got_frame = 1;
        return 0;
    }

    // Must come before frame_pts_to_output, which replaces the frame's time base. A duration of 40
    // in 1/1000 is 1.0 tick of 1/25.
    double duration = (double)frame->pkt_duration * av_q2d(frame->time_base) / av_q2d(ofp->tb_out);
    double exact = frame_pts_to_output(ofp, frame);
    FpsDecision d = video_sync_decide(ofp, frame, duration, exact);

    for (int64_t i = 0; i < d.nb_frames; i++) {
        AVFrame *src = (i < d.nb_frames_prev && ofp->last_frame && ofp->last_frame->buf[0])
                           ? ofp->last_frame
                           : frame;
        int ret = video_copy_send(ofp, fgt, src);
        if (ret)
            return ret > 0 ? 0 : ret;
        // Once the new frame's first copy is out, its repeats must not be marked as key frames
        // too.
        if (i == d.nb_frames_prev)
            frame->key_frame = 0;
        fgt->got_frame = 1;
    }

    // The frame is kept even when it was not sent, since the next decision may still repeat it or
    // send it for the first time.
    if (ofp->last_frame) {
        av_frame_unref(ofp->last_frame);
        av_frame_move_ref(ofp->last_frame, frame);
    }
    return 0;
}
