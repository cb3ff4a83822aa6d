// The demuxer thread: reads one input file, fixes packet timestamps (wrap,
// offset, scale, loop shift, discontinuities), predicts dts, applies the
// recording-time limit to stream copies, paces reading for -re/-readrate,
// runs the input bitstream filters and hands every packet to the scheduler;
// at the end of the file it flushes the filters and loops when asked to.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vextra.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/log.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

// Whether the run is being stopped; sleeps and retries leave early then.
static int run_terminating(const InputFile *f)
{
    // The signal check comes first because it needs no scheduler; an input without one still
    // reacts to an interrupt through this line.
    if (signal_interrupt_check())
        return 1;
    return f->sch ? scheduler_terminating(f->sch) : 0;
}

// Sleeps in slices of at most 100 ms; returns early when the run stops.
static void sleep_interruptible(const InputFile *f, int64_t us)
{
    // A zero or negative time returns at once. A wait of 250000 us becomes slices of 100000,
    // 100000 and 50000, with the stop check before each one, so a stop is noticed after about one
    // slice at the latest.
    while (us > 0 && !run_terminating(f)) {
        int64_t slice = us > 100000 ? 100000 : us;
        av_usleep((unsigned)slice);
        us -= slice;
    }
}

static void debug_ts_line(const char *tag, const InputFile *f, const InputStream *ist,
                          const AVPacket *pkt)
{
    const AVRational *tb = &ist->st->time_base;
    av_log(nullptr, AV_LOG_INFO,
           "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s "
           "pkt_dts_time:%s duration:%s duration_time:%s\n",
           tag, f->index, pkt->stream_index,
           av_get_media_type_string(ist->st->codecpar->codec_type), av_ts2str(pkt->pts),
           av_ts2timestr(pkt->pts, tb), av_ts2str(pkt->dts), av_ts2timestr(pkt->dts, tb),
           av_ts2str(pkt->duration), av_ts2timestr(pkt->duration, tb));
}

// ---------------------------------------------------------------------------
// Timestamps.

static void ts_fixup(InputFile *f, InputStream *ist, AVPacket *pkt)
{
    // The order of the steps matters: wrap, offset, scale, loop shift, then discontinuity offset.
    // The start offset is therefore scaled too, while the loop shift is not, because it was
    // measured on timestamps that had already been scaled.
    AVStream *st = ist->st;
    const AVRational tb = pkt->time_base;

    if (debug_ts)
        debug_ts_line("demuxer", f, ist, pkt);

    // Wrap correction while the stream's packets lie in the upper half of the
    // wrap range above the start.
    if (!ist->wrap_correction_done && f->start_time_effective != AV_NOPTS_VALUE &&
        st->pts_wrap_bits < 64) {
        // The start time is in microseconds and the packet in its stream's time base, so the start
        // is converted once and all comparisons below stay in packet units.
        int64_t stime = av_rescale_q(f->start_time_effective, AV_TIME_BASE_Q, tb);
        int64_t wrap = (int64_t)(1ULL << (st->pts_wrap_bits & 63));
        // The flag is set first and taken back below when a timestamp was unwrapped. The stream is
        // thus checked packet by packet until one needs no correction, and from then on large
        // timestamps are left alone.
        ist->wrap_correction_done = 1;
        // Both tests guard the arithmetic: with 63 bits the wrap value would turn negative as a
        // signed number, and a late start plus the wrap must not overflow.
        if (st->pts_wrap_bits < 63 && stime + wrap > stime) {
            // With 33 wrap bits the wrap is 8589934592 and half of it 4294967296. For a start of
            // 0, a dts of 8589930000 lies above the half and becomes -4592, just before the start
            // instead of a whole wrap after it.
            int64_t half = (int64_t)(1ULL << ((st->pts_wrap_bits - 1) & 63));
            if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > stime + half) {
                pkt->dts -= wrap;
                ist->wrap_correction_done = 0;
            }
            if (pkt->pts != AV_NOPTS_VALUE && pkt->pts > stime + half) {
                pkt->pts -= wrap;
                ist->wrap_correction_done = 0;
            }
        }
    }

    if (pkt->dts != AV_NOPTS_VALUE) {
        // The smallest dts is taken here, before offset, scale and loop shift, so it stays in the
        // file's own time. seek_to_start hands it to the seek, which knows nothing of those
        // changes.
        int64_t dts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
        if (f->min_dts_raw == AV_NOPTS_VALUE || dts < f->min_dts_raw)
            f->min_dts_raw = dts;
    }

    int64_t offset = av_rescale_q(f->ts_offset, AV_TIME_BASE_Q, tb);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += offset;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += offset;

    // The product goes through floating point and is cut toward zero when stored back as an
    // integer.
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts = (int64_t)(pkt->pts * ist->ts_scale);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts = (int64_t)(pkt->dts * ist->ts_scale);

    // Shift for the current loop pass. seek_to_start measures it in the time base of the packet
    // that ended last, hence the conversion.
    int64_t duration = av_rescale_q(f->duration, f->time_base, tb);
    if (pkt->pts != AV_NOPTS_VALUE) {
        pkt->pts += duration;
        // Each stream's own end counts toward the length of a loop pass. A
        // decoded audio stream is the exception: its decoder reports the
        // exact end, padding and skipped samples included.
        const int dec_reports_end =
            ist->par->codec_type == AVMEDIA_TYPE_AUDIO && ist->decoder;
        // For a video packet at pts 9000 lasting 3600, the end is 12600. For decoded audio only
        // 9000 counts here; the true end comes back with the loop request in seek_to_start.
        int64_t pkt_end = pkt->pts + (dec_reports_end ? 0 : pkt->duration);
        // The furthest end is kept together with its own time base, because streams of one file
        // may use different ones. av_compare_ts compares them without converting either value
        // first.
        if (f->max_pts == AV_NOPTS_VALUE ||
            av_compare_ts(f->max_pts, f->max_pts_tb, pkt_end, tb) < 0) {
            f->max_pts = pkt_end;
            f->max_pts_tb = tb;
        }
        // Samples the decoder skips (encoder priming) are not part of the
        // pass: counting them would leave a gap at every pass boundary.
        int64_t pkt_start = pkt->pts;
        // The first four bytes of this side data hold the number of samples to skip at the start.
        // With 1024 samples at 48000 Hz and a time base of 1/48000, the pass starts 1024 units
        // after the packet's pts.
        if (dec_reports_end && ist->par->sample_rate > 0) {
            size_t sd_size = 0;
            const uint8_t *sd = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &sd_size);
            if (sd && sd_size >= 4 && AV_RL32(sd) > 0)
                pkt_start += av_rescale_q(AV_RL32(sd), AVRational{ 1, ist->par->sample_rate }, tb);
        }
        // The minimum is kept over all passes. Later passes are already shifted forward, so it
        // normally stays at the start of the first pass.
        if (f->min_pts == AV_NOPTS_VALUE ||
            av_compare_ts(f->min_pts, f->min_pts_tb, pkt_start, tb) > 0) {
            f->min_pts = pkt_start;
            f->min_pts_tb = tb;
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += duration;

    if (debug_ts)
        debug_ts_line("demuxer+tsfixup", f, ist, pkt);

    // This offset is added after the pass limits were recorded, so discontinuity corrections do
    // not change the measured loop length. It is shared by the whole file: a jump found on one
    // stream moves the others as well.
    int64_t discont = av_rescale_q(f->ts_offset_discont, AV_TIME_BASE_Q, tb);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += discont;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += discont;
}

static void ts_discontinuity_detect(InputFile *f, InputStream *ist, AVPacket *pkt)
{
    // The two kinds of format are treated differently. Where jumps are legal, the whole file is
    // shifted to close the gap; elsewhere a far-off timestamp counts as broken and only that value
    // is dropped.
    const int fmt_is_discont = !!(f->ctx->iformat->flags & AVFMT_TS_DISCONT);
    const AVRational tb = pkt->time_base;
    const int wrap_bits = ist->st->pts_wrap_bits;
    const enum AVRounding rnd = (enum AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    int64_t pkt_dts = av_rescale_q_rnd(pkt->dts, tb, AV_TIME_BASE_Q, rnd);

    // With copy_ts the timestamps must come through unchanged, so correction is off, except for a
    // plain counter wrap, which is recognised below.
    int disable_discontinuity_correction = copy_ts;
    if (copy_ts && ist->next_dts != AV_NOPTS_VALUE && fmt_is_discont && wrap_bits < 60) {
        int64_t wrap_dts =
            av_rescale_q_rnd(pkt->dts + (1LL << wrap_bits), tb, AV_TIME_BASE_Q, rnd);
        // The wrapped reading must be over ten times closer to the prediction. With 33 bits at 90
        // kHz a wrap is about 95443.7 s: if 95443.7 s is expected and dts 0 arrives, the wrapped
        // value is about 0.02 s off and the plain one 95443.7 s, so correction is switched on.
        if (FFABS(wrap_dts - ist->next_dts) < FFABS(pkt_dts - ist->next_dts) / 10)
            disable_discontinuity_correction = 0;
    }

    if (ist->next_dts != AV_NOPTS_VALUE && !disable_discontinuity_correction) {
        int64_t delta = pkt_dts - ist->next_dts;
        if (fmt_is_discont) {
            // Either a jump beyond the threshold or a step back of more than 0.1 s counts.
            // ist->dts still belongs to the previous packet here, since ist_dts_update runs only
            // afterwards.
            if ((float)dts_delta_threshold * 1000000 < (float)FFABS(delta) ||
                pkt_dts + AV_TIME_BASE / 10 < ist->dts) {
                // If 20 s was expected and 50 s arrives, delta is 30 s: the file offset drops by
                // 30 s and this packet moves back to 20 s. Later packets get the new offset in
                // ts_fixup, but this one has already passed it and is corrected by hand below.
                f->ts_offset_discont -= delta;
                av_log(nullptr, AV_LOG_WARNING,
                       "timestamp discontinuity (stream id=%d): %" PRId64 ", new offset= %" PRId64
                       "\n",
                       ist->st->id, delta, f->ts_offset_discont);
                pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
                if (pkt->pts != AV_NOPTS_VALUE)
                    pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
            }
        } else {
            if ((float)dts_error_threshold * 1000000 < (float)FFABS(delta)) {
                av_log(nullptr, AV_LOG_WARNING,
                       "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", pkt->dts,
                       ist->next_dts, pkt->stream_index);
                // Without a dts, ist_dts_update falls back on the predicted time, so one bad value
                // does not upset the stream's clock.
                pkt->dts = AV_NOPTS_VALUE;
            }
            if (pkt->pts != AV_NOPTS_VALUE) {
                int64_t pkt_pts = av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q);
                // The pts is tested on its own against the same prediction, so a packet can lose
                // one timestamp and keep the other.
                delta = pkt_pts - ist->next_dts;
                if ((float)dts_error_threshold * 1000000 < (float)FFABS(delta)) {
                    av_log(nullptr, AV_LOG_WARNING,
                           "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n",
                           pkt->pts, ist->next_dts, pkt->stream_index);
                    pkt->pts = AV_NOPTS_VALUE;
                }
            }
        }
    } else if (ist->next_dts == AV_NOPTS_VALUE && !copy_ts && fmt_is_discont &&
               f->last_ts != AV_NOPTS_VALUE) {
        // This stream has no prediction yet, so its first dts is compared with the last one seen
        // on any audio or video stream of the file. That way a stream that first appears after a
        // jump still joins the common timeline.
        int64_t delta = pkt_dts - f->last_ts;
        if ((float)dts_delta_threshold * 1000000 < (float)FFABS(delta)) {
            f->ts_offset_discont -= delta;
            av_log(nullptr, AV_LOG_DEBUG,
                   "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                   delta, f->ts_offset_discont);
            pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
            if (pkt->pts != AV_NOPTS_VALUE)
                pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
        }
    }

    // Stored after the correction, so the next stream to start is compared with the repaired
    // timeline.
    f->last_ts = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
}

// Frames per field of a field-coded stream: the installed library does not
// say which codecs count in fields, so every packet counts as two fields.
static void ist_dts_update(InputStream *ist, AVPacket *pkt)
{
    const AVCodecParameters *par = ist->par;

    // The first packet sets the start of the stream's clock. Reordered video begins before its
    // first pts: a delay of 2 frames at 25 fps gives -80000 us, and a pts of 0 leaves it there.
    // The value is also kept as first_dts, from which readrate_sleep measures progress.
    if (!ist->saw_first_ts) {
        ist->first_dts = ist->dts = ist->st->avg_frame_rate.num
                                        ? (int64_t)(-par->video_delay * AV_TIME_BASE /
                                                    av_q2d(ist->st->avg_frame_rate))
                                        : 0;
        if (pkt->pts != AV_NOPTS_VALUE) {
            ist->first_dts = ist->dts += av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q);
        }
        ist->saw_first_ts = 1;
    }

    // From here on ist->dts is the time of this packet and ist->next_dts the expected time of the
    // following one. A real dts overrides the prediction; a missing one is replaced by it.
    if (ist->next_dts == AV_NOPTS_VALUE)
        ist->next_dts = ist->dts;
    if (pkt->dts != AV_NOPTS_VALUE)
        ist->next_dts = ist->dts = av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
    ist->dts = ist->next_dts;

    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // A frame of 1024 samples at 44100 Hz advances the clock by 23219 us, with the fraction
        // cut off. The packet's own duration is used only when the sample rate is unknown.
        if (par->sample_rate)
            ist->next_dts += ((int64_t)AV_TIME_BASE * par->frame_size) / par->sample_rate;
        else
            ist->next_dts += av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
        break;
    case AVMEDIA_TYPE_VIDEO:
        if (ist->framerate.num) {
            AVRational time_base_q = AV_TIME_BASE_Q;
            // With a forced frame rate the clock moves along the frame grid, so rounding does not
            // pile up. At 25 fps a time of 41000 us is rounded to frame 1, and the next one, frame
            // 2, is at 80000 us.
            int64_t next_dts = av_rescale_q(ist->next_dts, time_base_q, av_inv_q(ist->framerate));
            ist->next_dts = av_rescale_q(next_dts + 1, av_inv_q(ist->framerate), time_base_q);
        } else if (pkt->duration) {
            ist->next_dts += av_rescale_q(pkt->duration, pkt->time_base, AV_TIME_BASE_Q);
        } else {
            // The codec's own frame rate is not in the installed parameters:
            // the stream's real frame rate (else its average) stands in.
            AVRational fr = ist->st->r_frame_rate.num ? ist->st->r_frame_rate
                                                       : ist->st->avg_frame_rate;
            // At 25 fps the field rate is 50 per second, so two fields advance the clock by 40000
            // us. Without a usable rate the prediction stays where it is.
            if (fr.num > 0 && fr.den > 0) {
                int fields = 2;
                ist->next_dts += av_rescale_q(fields, av_inv_q(av_mul_q(fr, AVRational{ 2, 1 })),
                                              AV_TIME_BASE_Q);
            }
        }
        break;
    default:
        break;
    }
}

void demux_packet_timestamps_fix(InputFile *f, InputStream *ist, AVPacket *pkt)
{
    const enum AVMediaType type = ist->par ? ist->par->codec_type : ist->st->codecpar->codec_type;
    // The order is fixed: detection needs timestamps already shifted by ts_fixup, and compares
    // them with the prediction left by the previous packet. Only then may ist_dts_update replace
    // that prediction.
    ts_fixup(f, ist, pkt);
    // Other stream types and packets without a dts do not trigger a correction, but they still
    // receive the file's current offset in ts_fixup.
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && pkt->dts != AV_NOPTS_VALUE)
        ts_discontinuity_detect(f, ist, pkt);
    ist_dts_update(ist, pkt);
}

// ---------------------------------------------------------------------------
// Read-rate pacing.

// The pacing arithmetic saturates: a huge rate or burst reads at full speed
// instead of overflowing.
static int64_t saturate_i64(double v)
{
    // The negated comparison also catches NaN, which becomes 0. The limit of 9.2e18 lies just
    // inside the 64-bit range, because converting a larger double to an integer is undefined.
    if (!(v > -9.2e18))
        return v != v ? 0 : INT64_MIN;
    if (v > 9.2e18)
        return INT64_MAX;
    return (int64_t)v;
}

static int64_t sat_add(int64_t a, int64_t b)
{
    int64_t r;
    // A sum can only overflow when both operands have the same sign, so the sign of b tells which
    // end of the range was passed.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

static int64_t sat_sub(int64_t a, int64_t b)
{
    int64_t r;
    // Subtracting a negative b can only overflow upward, so the choice is the reverse of the one
    // in sat_add.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Where reading may be after ELAPSED microseconds at RATE, from START on.
static int64_t paced_position(int64_t elapsed, double rate, int64_t start)
{
    // For example, 2 s elapsed at rate 1.5 with a start of 500000 allows reading up to 3500000 us.
    return sat_add(saturate_i64((double)elapsed * rate), start);
}

static void readrate_sleep(InputFile *f)
{
    // Without copy_ts this is 0. With it, timestamps keep the file's own start, which must not
    // count as progress already made.
    int64_t file_start = copy_ts * ((f->start_time_effective != AV_NOPTS_VALUE && !start_at_zero
                                         ? f->start_time_effective
                                         : 0) +
                                    (f->start_time != AV_NOPTS_VALUE ? f->start_time : 0));
    int64_t burst_until = saturate_i64((double)AV_TIME_BASE * f->readrate_initial_burst);
    int64_t stream_ts_offset = 0, lag;
    int64_t m = INT64_MAX;
    InputStream *pacing = nullptr;

    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        // Finished, discarded and not yet started streams do not move, so counting them would hold
        // the position back for good.
        if (ist->discard || ist->finished || ist->first_dts == AV_NOPTS_VALUE)
            continue;
        int64_t offset = FFMAX(ist->first_dts, file_start);
        int64_t pos = ist->dts - offset;
        // The stream that is furthest behind decides the pace, so a stream running ahead does not
        // make the others wait.
        if (pos < m) {
            m = pos;
            pacing = ist;
            stream_ts_offset = offset;
        }
    }
    if (!pacing || m <= burst_until)
        return;

    int64_t now = av_gettime_relative();
    // Position and wall clock both count from the start of reading. All values here are in
    // microseconds.
    int64_t elapsed = now - f->wallclock_start;
    int64_t max_pts = paced_position(elapsed, f->readrate, burst_until);
    int64_t raw = sat_sub(max_pts, m);
    lag = FFMAX(raw, 0);
    // A lag of more than 0.3 s starts a catch-up, and one that grows by another 0.3 s restarts it
    // from the present point. With 10 s elapsed, rate 1, a burst of 0.5 s and a position of 10 s,
    // the lag is 0.5 s, and catch-up begins at 10 s.
    if ((!f->resume_wc && lag > 300000) || (f->lag && lag > f->lag + 300000)) {
        f->resume_wc = now;
        f->lag = lag;
        f->resume_pts = m;
        int log_state = 0; // fresh for each packet: every lag event warns
        av_log_once(pacing, AV_LOG_WARNING, AV_LOG_DEBUG, &log_state,
                    "Resumed reading at pts %0.3f with rate %0.3f after a lag of %0.3fs\n",
                    (float)(m + stream_ts_offset) / AV_TIME_BASE, f->readrate_catchup,
                    (float)lag / AV_TIME_BASE);
    }
    // The normal schedule has been reached again, so the catch-up state is cleared and the usual
    // rate applies.
    if (f->lag && raw <= 0) {
        f->lag = 0;
        f->resume_wc = 0;
        f->resume_pts = 0;
        max_pts = paced_position(elapsed, f->readrate, burst_until);
    } else if (f->resume_wc) {
        // While catching up, the limit grows at the catch-up rate from the point where reading
        // resumed, instead of letting the whole lag be read in one go.
        max_pts = paced_position(now - f->resume_wc, f->readrate_catchup, f->resume_pts);
    }
    // A position of 12.0 s against a limit of 11.8 s waits 200000 us.
    if (m > max_pts)
        sleep_interruptible(f, sat_sub(m, max_pts));
}

// ---------------------------------------------------------------------------
// Sending.

static int demux_packet_send(InputFile *f, InputStream *ist, AVPacket *pkt, unsigned flags,
                             const char *what)
{
    // The scheduler has its own stream numbering. After this line the index no longer refers to
    // f->streams.
    pkt->stream_index = ist->sch_idx_stream;
    int ret = scheduler_demux_send(f->sch, f->index, pkt, flags);
    // End of file here means that nobody wants this stream any more. The caller sees 0 and goes on
    // with the other streams, and read_loop_body drops later packets of this one; only when the
    // last used stream finishes does the end reach the caller.
    if (ret == AVERROR_EOF) {
        av_packet_unref(pkt);
        av_log(ist, AV_LOG_VERBOSE, "All consumers of this stream are done\n");
        ist->finished = 1;
        if (++f->nb_streams_finished == f->nb_streams_used) {
            av_log(f, AV_LOG_VERBOSE, "All consumers are done\n");
            return AVERROR_EOF;
        }
        return 0;
    }
    if (ret < 0) {
        // AVERROR_EXIT is passed on without a message, since read_loop_body treats it as a normal
        // end.
        if (ret != AVERROR_EXIT)
            av_log(f, AV_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", what,
                   av_err2str(ret));
        return ret;
    }
    return 0;
}

static int demux_packet_forward(InputFile *f, AVPacket *pkt_bsf, InputStream *ist, AVPacket *pkt,
                                unsigned flags)
{
    int ret;

    // Each packet with a pts first sends its time to the sub2video streams as a packet without
    // data, marked through opaque, so they learn how far the input has advanced even when no
    // subtitle arrives.
    if (f->pkt_heartbeat && pkt && pkt->pts != AV_NOPTS_VALUE) {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream *s = f->streams[i];
            if (s->finished || !s->sub2video)
                continue;
            AVPacket *hb = f->pkt_heartbeat;
            av_packet_unref(hb);
            hb->pts = pkt->pts;
            hb->time_base = pkt->time_base;
            hb->opaque = (void *)(intptr_t)PKT_OPAQUE_SUB_HEARTBEAT;
            ret = demux_packet_send(f, s, hb, 0, "heartbeat");
            if (ret < 0)
                return ret;
        }
    }

    if (!ist->bsf)
        return demux_packet_send(f, ist, pkt, flags, "demuxed");

    if (pkt)
        av_packet_rescale_ts(pkt, pkt->time_base, ist->bsf->time_base_in);
    // A null packet tells the filter that the input has ended. On success the filter takes over
    // the packet's reference; on failure it stays here and is released below.
    ret = av_bsf_send_packet(ist->bsf, pkt);
    if (ret < 0) {
        if (pkt)
            av_packet_unref(pkt);
        av_log(ist, AV_LOG_ERROR, "Error submitting a packet for filtering: %s\n",
               av_err2str(ret));
        return ret;
    }
    // One input packet may give none, one or several outputs. EAGAIN means the filter wants more
    // input and is the normal way out; EOF follows once a null packet was sent and the filter is
    // drained.
    while (1) {
        ret = av_bsf_receive_packet(ist->bsf, pkt_bsf);
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(ist, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n",
                       av_err2str(ret));
            return ret;
        }
        // Filtered timestamps are in the filter's output time base, which may differ from the
        // stream's.
        pkt_bsf->time_base = ist->bsf->time_base_out;
        ret = demux_packet_send(f, ist, pkt_bsf, 0, "filtered");
        if (ret < 0) {
            av_packet_unref(pkt_bsf);
            return ret;
        }
        if (ist->finished)
            return 0;
    }
}

// ---------------------------------------------------------------------------
// End of input and looping.

static int bsfs_flush(InputFile *f, AVPacket *pkt_bsf)
{
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        if (!ist->bsf)
            continue;
        int ret = demux_packet_forward(f, pkt_bsf, ist, nullptr, 0);
        // The null packet drains the filter, which then answers with end of file; that is the
        // expected result and becomes 0.
        ret = ret == AVERROR_EOF ? 0 : (ret < 0 ? ret : AVERROR_BUG);
        if (ret < 0) {
            av_log(ist, AV_LOG_ERROR, "Error flushing BSFs: %s\n", av_err2str(ret));
            return ret;
        }
        // After draining, a filter accepts no more input until it is reset. The next loop pass
        // sends packets through the same filters, so this step is needed.
        av_bsf_flush(ist->bsf);
    }
    return 0;
}

static int seek_to_start(InputFile *f, AVPacket *pkt)
{
    // The loop request: the scheduler flushes the decoders of this file and
    // returns where they ended.
    av_packet_unref(pkt);
    pkt->stream_index = -1;
    int ret = scheduler_demux_send(f->sch, f->index, pkt, 0);
    if (ret < 0)
        return ret;

    AVFormatContext *is = f->ctx;
    // Formats with timestamp discontinuities seek by dts, and a dts at the
    // start time lies past the first key frame when frames are reordered:
    // aim at the earliest dts so the next pass starts with that key frame.
    int64_t target = is->start_time;
    if ((is->iformat->flags & AVFMT_TS_DISCONT) && f->min_dts_raw != AV_NOPTS_VALUE &&
        (target == AV_NOPTS_VALUE || f->min_dts_raw < target))
        target = f->min_dts_raw;
    // The target is also the upper limit, so the seek lands at or before it. Stream -1 makes the
    // units microseconds, the same as min_dts_raw.
    ret = avformat_seek_file(is, -1, INT64_MIN, target, target, 0);
    if (ret < 0)
        return ret;

    // The returned pts replaces the recorded end only if it is later, so the longest stream sets
    // the length of the pass.
    if (pkt->pts != AV_NOPTS_VALUE &&
        (f->max_pts == AV_NOPTS_VALUE ||
         av_compare_ts(f->max_pts, f->max_pts_tb, pkt->pts, pkt->time_base) < 0)) {
        f->max_pts = pkt->pts;
        f->max_pts_tb = pkt->time_base;
    }
    av_packet_unref(pkt);

    if (f->max_pts != AV_NOPTS_VALUE) {
        int64_t min_pts = f->min_pts == AV_NOPTS_VALUE
                              ? 0
                              : av_rescale_q(f->min_pts, f->min_pts_tb, f->max_pts_tb);
        // The end already includes earlier shifts, so the value grows with each pass. For 10 s of
        // content starting at 0, the second pass is shifted by 10 s and ends at 20 s, which makes
        // the shift of the third pass 20 s.
        f->duration = f->max_pts - min_pts;
    }
    f->time_base = f->max_pts_tb;

    // A negative count is not reduced and so repeats without end. A count of 2 plays the file
    // three times.
    if (f->loop > 0)
        f->loop--;
    return 0;
}

static void programs_discard_set(InputFile *f)
{
    AVFormatContext *s = f->ctx;
    for (unsigned i = 0; i < s->nb_programs; i++) {
        AVProgram *p = s->programs[i];
        // A program is dropped unless at least one of its streams is in use, and a program without
        // streams is dropped too. Stream indexes beyond those known to f are ignored.
        enum AVDiscard discard = AVDISCARD_ALL;
        for (unsigned j = 0; j < p->nb_stream_indexes; j++) {
            unsigned idx = p->stream_index[j];
            if (idx < (unsigned)f->nb_streams && !f->streams[idx]->discard) {
                discard = AVDISCARD_DEFAULT;
                break;
            }
        }
        p->discard = discard;
    }
}

// ---------------------------------------------------------------------------
// The thread.

static int read_loop_body(InputFile *f, AVPacket *pkt, AVPacket *pkt_bsf)
{
    int ret;
    while (1) {
        ret = av_read_frame(f->ctx, pkt);
        // No data yet: wait 10 ms and try again, unless the run is stopping, which ends the thread
        // without an error.
        if (ret == AVERROR(EAGAIN)) {
            if (run_terminating(f))
                return 0;
            av_usleep(10000);
            continue;
        }
        if (ret < 0) {
            int ret_bsf;
            if (ret == AVERROR_EOF) {
                av_log(f, AV_LOG_VERBOSE, "EOF while reading input\n");
            } else {
                av_log(f, AV_LOG_ERROR, "Error during demuxing: %s\n", av_err2str(ret));
            }
            int read_ret = ret;
            // Without exit_on_error a read error counts as the end of the file, looping included.
            // The filters are flushed in either case, so packets they still hold are not lost, and
            // a read error to be returned takes precedence over a flush error.
            ret = exit_on_error && read_ret != AVERROR_EOF ? read_ret : 0;
            ret_bsf = bsfs_flush(f, pkt_bsf);
            if (ret == 0)
                ret = ret_bsf;
            if (ret < 0)
                return ret == AVERROR_EXIT ? 0 : ret;
            // Any nonzero count loops; seek_to_start counts down the positive ones.
            if (f->loop) {
                ret = seek_to_start(f, pkt);
                if (ret < 0)
                    return (ret == AVERROR_EOF || ret == AVERROR_EXIT) ? 0 : ret;
                continue;
            }
            return 0;
        }

        if (do_pkt_dump)
            av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, do_hex_dump,
                             f->ctx->streams[pkt->stream_index]);

        // Streams that appear while reading have indexes past f->streams and get no entry, so
        // their packets are dropped below.
        InputStream *ist = pkt->stream_index < f->nb_streams ? f->streams[pkt->stream_index] : nullptr;
        if (!ist || ist->discard || ist->finished) {
            if (pkt->stream_index >= f->nb_streams_warn) {
                AVStream *st = pkt->stream_index < (int)f->ctx->nb_streams
                                   ? f->ctx->streams[pkt->stream_index]
                                   : nullptr;
                av_log(f, AV_LOG_WARNING,
                       "New %s stream with index %d at pos:%" PRId64 " and DTS:%ss\n",
                       st ? av_get_media_type_string(st->codecpar->codec_type) : "unknown",
                       pkt->stream_index, pkt->pos,
                       st ? av_ts2timestr(pkt->dts, &st->time_base) : "NOPTS");
                // Raising the mark limits the warning to once per stream: a packet of stream 3
                // sets it to 4, and stream 3 stays silent afterwards.
                f->nb_streams_warn = pkt->stream_index + 1;
            }
            av_packet_unref(pkt);
            continue;
        }

        if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
            av_log(f, exit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING,
                   "corrupt input packet in stream %d\n", pkt->stream_index);
            if (exit_on_error) {
                av_packet_unref(pkt);
                return AVERROR_INVALIDDATA;
            }
        }

        // The record travels with the packet and takes the estimated dts and the time of reading
        // below. A null result is treated as lack of memory and ends the thread.
        FrameSideRecord *fd = packet_side_record_get(pkt);
        if (!fd) {
            av_packet_unref(pkt);
            return AVERROR(ENOMEM);
        }
        // This must come before the timestamp fix, which does all its conversions from the
        // packet's own time base.
        pkt->time_base = ist->st->time_base;

        demux_packet_timestamps_fix(f, ist, pkt);
        // The estimate is set even when the packet has no dts, since ist_dts_update then supplies
        // the predicted time.
        fd->dts_est = ist->dts;

        unsigned flags = 0;
        if (f->recording_time != INT64_MAX) {
            int64_t limit = f->recording_time;
            if (copy_ts) {
                // With copy_ts the dts still contains the file's start, so the limit is moved by
                // the same amount. A 10 s limit on a file starting at 5 s then takes effect at 15
                // s.
                limit += f->start_time != AV_NOPTS_VALUE ? f->start_time : 0;
                if (!start_at_zero && f->start_time_effective != AV_NOPTS_VALUE)
                    limit += f->start_time_effective;
            }
            // Reaching the limit only marks the packet; reading itself goes on.
            if (ist->dts >= limit)
                flags |= DEMUX_SEND_STREAMCOPY_EOF;
        }

        ist->nb_packets++;
        ist->data_size += pkt->size;
        fd->wallclock[FRAME_SIDE_STAGE_DEMUX] = av_gettime_relative();

        if (debug_ts) {
            const AVRational us_tb = AV_TIME_BASE_Q;
            av_log(nullptr, AV_LOG_INFO,
                   "demuxer+vextra -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s "
                   "pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s off:%s "
                   "off_time:%s\n",
                   f->index, pkt->stream_index,
                   av_get_media_type_string(ist->par->codec_type), av_ts2str(pkt->pts),
                   av_ts2timestr(pkt->pts, &pkt->time_base), av_ts2str(pkt->dts),
                   av_ts2timestr(pkt->dts, &pkt->time_base), av_ts2str(pkt->duration),
                   av_ts2timestr(pkt->duration, &pkt->time_base), av_ts2str(f->ts_offset),
                   av_ts2timestr(f->ts_offset, &us_tb));
        }

        // The wait comes before sending, so the packet is held back until its time has come.
        if (f->readrate)
            readrate_sleep(f);

        ret = demux_packet_forward(f, pkt_bsf, ist, pkt, flags);
        // When all consumers are done or the scheduler is stopping, the thread ends with 0; other
        // errors are returned.
        if (ret < 0)
            return (ret == AVERROR_EOF || ret == AVERROR_EXIT) ? 0 : ret;
        // The scheduler took the packet's reference.
        av_packet_unref(pkt);
    }
}

int demuxer_read_loop(void *arg)
{
    InputFile *f = static_cast<InputFile *>(arg);
    AVPacket *pkt = av_packet_alloc();
    AVPacket *pkt_bsf = av_packet_alloc();
    int ret;

    if (!pkt || !pkt_bsf) {
        ret = AVERROR(ENOMEM);
        goto finish;
    }

    {
        char name[16];
        // A long format name is cut so that the text fits into 15 characters and the terminator.
        snprintf(name, sizeof(name), "dmx%d:%s", f->index, f->ctx->iformat->name);
        thread_name_set(name);
    }

    programs_discard_set(f);
    f->read_started = 1;
    // Taken right before the first read, so time spent on setup does not look like a lag to
    // readrate_sleep.
    f->wallclock_start = av_gettime_relative();

    ret = read_loop_body(f, pkt, pkt_bsf);

finish:
    // This is also reached when only one of the allocations succeeded; av_packet_free accepts a
    // null packet.
    av_packet_free(&pkt);
    av_packet_free(&pkt_bsf);
    return ret;
}
