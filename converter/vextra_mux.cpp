// The muxer at run time: stream initialisation, the header, the muxer thread
// with the stream-copy rules, heartbeats, output bitstream filters and the
// sync queue, the timestamp checks before each write, the SDP, the trailer
// with its statistics, and the release of an output file.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>

#include "sync_queue.h"
#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

// ---------------------------------------------------------------------------
// Stream initialisation and the header.

int output_stream_init(OutputFile *of, OutputStream *ost, const AVCodecContext *enc_ctx)
{
    int ret;

    // The order here matters: par_in is completed first, then passes through the bitstream filters
    // if there are any, and only the result reaches st->codecpar. Without an encoder (stream
    // copy), par_in is used as the caller left it.
    if (enc_ctx) {
        // A time base already chosen for the stream is kept. Adding 0/1 only reduces the encoder's
        // fraction, so 2/50 becomes 1/25.
        if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0)
            ost->st->time_base = av_add_q(enc_ctx->time_base, AVRational{0, 1});
        ost->st->avg_frame_rate = enc_ctx->framerate;
        ost->st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;
        ret = avcodec_parameters_from_context(ost->par_in, enc_ctx);
        if (ret < 0) {
            av_log(ost, AV_LOG_FATAL, "Error initializing the output stream codec parameters.\n");
            return ret;
        }
        // the encoder's coded side data goes to the stream's own array
        for (int i = 0; i < enc_ctx->nb_coded_side_data; i++) {
            const AVPacketSideData *sd = &enc_ctx->coded_side_data[i];
            // The stream needs its own copy, because the encoder context keeps ownership of its
            // array.
            uint8_t *dst = av_stream_new_side_data(ost->st, sd->type, sd->size);
            if (!dst)
                return AVERROR(ENOMEM);
            memcpy(dst, sd->data, sd->size);
        }
    }

    if (ost->bsf_ctx) {
        AVBSFContext *ctx = ost->bsf_ctx;
        ret = avcodec_parameters_copy(ctx->par_in, ost->par_in);
        if (ret < 0)
            return ret;
        // The filter reads its input parameters and input time base during av_bsf_init, so both
        // must be set before it. par_out and time_base_out are valid only afterwards.
        ctx->time_base_in = ost->st->time_base;
        ret = av_bsf_init(ctx);
        if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n",
                   ctx->filter->name);
            return ret;
        }
        ret = avcodec_parameters_copy(ost->st->codecpar, ctx->par_out);
        if (ret < 0)
            return ret;
        // Filters may change the time base, and muxer_write_checked rescales every packet to
        // st->time_base, so the stream takes over the filter's output value.
        ost->st->time_base = ctx->time_base_out;
        ost->bsf_pkt = av_packet_alloc();
        if (!ost->bsf_pkt)
            return AVERROR(ENOMEM);
    } else {
        ret = avcodec_parameters_copy(ost->st->codecpar, ost->par_in);
        if (ret < 0)
            return ret;
    }

    // Zero means no known duration. The conversion has to wait until here, since the filter branch
    // above may still replace st->time_base.
    if (ost->stream_duration)
        ost->st->duration = av_rescale_q(ost->stream_duration, ost->stream_duration_tb,
                                         ost->st->time_base);

    // A negative index marks a stream the scheduler does not feed, so there is nobody to tell that
    // it is ready.
    if (ost->sch_idx >= 0)
        return scheduler_mux_stream_ready(of->sch, of->sch_idx, ost->sch_idx);
    return 0;
}

// The library takes the options it recognises out of of->opts and leaves the others there. On
// failure header_written stays unset, which makes output_file_finish report an error instead of
// writing a trailer.
int muxer_header_write(void *arg)
{
    OutputFile *of = static_cast<OutputFile *>(arg);
    AVFormatContext *fc = of->fc;
    int ret = avformat_write_header(fc, &of->opts);
    if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n",
               av_err2str(ret));
        return ret;
    }
    of->header_written = 1;
    av_dump_format(fc, of->index, url_for_print(fc->url).c_str(), 1);
    nb_output_dumped.fetch_add(1);
    return 0;
}

// Gives the value last stored by muxer_write_checked or output_file_finish. It is atomic because
// other threads may ask while the muxer thread writes. The result is negative when the format has
// no I/O context.
int64_t output_file_size(OutputFile *of)
{
    return std::atomic_ref<int64_t>(of->last_filesize).load();
}

static int64_t io_size(AVIOContext *pb)
{
    if (!pb)
        return -1;
    int64_t ret = avio_size(pb);
    // Outputs that cannot tell their size, such as pipes, return an error, and a new file returns
    // 0; the write position is used in both cases.
    if (ret <= 0)
        ret = avio_tell(pb);
    return ret;
}

// What the file holds so far for the size limit: the logical position of
// its I/O context (the size on disk lags behind it by the write buffer), or
// the packet data handed to the muxer, whichever is more; the latter counts
// what a muxer still keeps in memory (a Matroska cluster).
static int64_t muxed_size(const OutputFile *of)
{
    int64_t tell = of->fc->pb ? avio_tell(of->fc->pb) : 0;
    uint64_t data = 0;
    for (int i = 0; i < of->nb_streams; i++)
        data += of->streams[i]->data_size_mux;
    return std::max<int64_t>(tell, static_cast<int64_t>(data));
}

// ---------------------------------------------------------------------------
// Writing with timestamp checks.

void latency_text_format(const AVPacket *pkt, int64_t now, char *buf, size_t size)
{
    // One name per stage time, plus a last one for "now". Neighbours with the same name are the
    // two ends of one stage; differing neighbours mark the wait between two stages.
    static const char *const names[FRAME_SIDE_STAGE_NB + 1] = {
        "demux", "decode", "decode", "filter", "filter", "encode", "encode", "mux",
    };
    const FrameSideRecord *fd =
        pkt->opaque_ref ? (const FrameSideRecord *)pkt->opaque_ref->data : nullptr;
    std::string out;

    if (fd) {
        int64_t t[FRAME_SIDE_STAGE_NB + 1];
        for (int i = 0; i < FRAME_SIDE_STAGE_NB; i++)
            t[i] = fd->wallclock[i];
        t[FRAME_SIDE_STAGE_NB] = now;

        int i = 0;
        // Stages the packet never passed through hold INT64_MIN. The total counts from the first
        // stage that has a time.
        while (i < FRAME_SIDE_STAGE_NB && t[i] == INT64_MIN)
            i++;
        // a record whose stage times are all unset: everything since "now"
        if (i < FRAME_SIDE_STAGE_NB) {
            int64_t total = now - t[i];
            char tmp[128];
            snprintf(tmp, sizeof(tmp), "total:%gms", total / 1000.0);
            out = tmp;
            while (i < FRAME_SIDE_STAGE_NB) {
                // A span reaches to the next stage with a time, bridging the unset ones. The
                // search ends at the latest at the entry for "now", which is always set.
                int j = i + 1;
                while (j < FRAME_SIDE_STAGE_NB && t[j] == INT64_MIN)
                    j++;
                int64_t d = t[j] - t[i];
                // Spans of 5% or less of the total are left out. With a total of 100000 us, 60000
                // us in decode and 6000 us between decode and filter, the text is "total:100ms,
                // decode 60ms/60%, decode-filter: 6ms/6%"; a span of 4000 us would not appear.
                if (100 * d > 5 * total) {
                    out += ", ";
                    if (!strcmp(names[i], names[j]))
                        out += names[i];
                    else {
                        snprintf(tmp, sizeof(tmp), "%s-%s:", names[i], names[j]);
                        out += tmp;
                    }
                    snprintf(tmp, sizeof(tmp), " %gms/%d%%", d / 1000.0,
                             total ? (int)(100 * d / total) : 0);
                    out += tmp;
                }
                i = j;
            }
        }
    }
    av_strlcpy(buf, out.empty() ? "N/A" : out.c_str(), size);
}

// Expects timestamps already in the stream's time base. Returns 0 with the packet possibly
// changed, or AVERROR(EINVAL) with the packet already unreferenced. It reads last_mux_dts but
// leaves updating it to muxer_write_checked.
int mux_fix_timestamps(OutputFile *of, OutputStream *ost, AVPacket *pkt)
{
    AVFormatContext *s = of->fc;
    AVStream *st = ost->st;

    if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS) && pkt->dts != AV_NOPTS_VALUE) {
        if (pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
            av_log(s, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n",
                   pkt->dts, pkt->pts);
            // the median of pts, dts and last dts + 1; an unset last dts
            // counts as the smallest value
            int64_t last1 = ost->last_mux_dts == AV_NOPTS_VALUE ? INT64_MIN : ost->last_mux_dts + 1;
            int64_t a = pkt->pts, b = pkt->dts, c = last1;
            // With pts 100, dts 105 and last dts 101, the candidates are 100, 105 and 102, so both
            // become 102. With no last dts the candidate is INT64_MIN and the median is the pts,
            // 100.
            int64_t med = FFMAX(FFMIN(a, b), FFMIN(FFMAX(a, b), c));
            pkt->pts = pkt->dts = med;
        }
        if ((st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ||
             st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ||
             st->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) &&
            ost->last_mux_dts != AV_NOPTS_VALUE) {
            // The smallest dts the muxer accepts: one more than the last, or equal to it when the
            // format allows repeated timestamps.
            int64_t max = ost->last_mux_dts + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
            if (pkt->dts < max) {
                // Small corrections outside video are logged quietly. With a minimum of 51, an
                // audio dts of 49 (off by 2) goes to the debug level and 48 (off by 3) is a
                // warning.
                int loglevel = (max - pkt->dts > 2 || st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                                   ? AV_LOG_WARNING : AV_LOG_DEBUG;
                if (exit_on_error)
                    loglevel = AV_LOG_ERROR;
                av_log(s, loglevel, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ",
                       ost->last_mux_dts, pkt->dts);
                if (exit_on_error) {
                    av_log(s, loglevel, "\n");
                    av_packet_unref(pkt);
                    return AVERROR(EINVAL);
                }
                av_log(s, loglevel,
                       "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
                       max);
                // Keeps pts at or above the raised dts: with a minimum of 51, dts 48 and pts 49
                // both become 51. An unset pts is the smallest int64 value, so it fails this test
                // and stays unset.
                if (pkt->pts >= pkt->dts)
                    pkt->pts = FFMAX(pkt->pts, max);
                pkt->dts = max;
            }
        }
    }
    return 0;
}

// Consumes the packet on every path: it is unreferenced here or in mux_fix_timestamps, or handed
// to the library. AVERROR_EOF from the size check means the whole file is full, not just this
// stream.
int muxer_write_checked(OutputFile *of, OutputStream *ost, AVPacket *pkt)
{
    AVFormatContext *s = of->fc;
    AVStream *st = ost->st;
    int64_t fs;
    uint64_t frame_num;
    int ret;

    fs = io_size(s->pb);
    std::atomic_ref<int64_t>(of->last_filesize).store(fs);
    // Tested before the write, so the packet that crosses the limit is still written and the one
    // after it is refused. INT64_MAX means no limit.
    if (of->limit_filesize != INT64_MAX && muxed_size(of) >= of->limit_filesize) {
        av_packet_unref(pkt);
        return AVERROR_EOF;
    }

    // Copied audio is timed by counting samples, so coarse input timestamps do not add jitter.
    // With 1024-sample frames at 44100 Hz and millisecond stamps 0 and 23, a plain rescale to
    // 1/44100 gives 1014 for the second packet; the running count in ts_rescale_delta_last gives
    // 1024.
    if (ost->type == AVMEDIA_TYPE_AUDIO && !ost->enc && st->codecpar->sample_rate > 0 &&
        pkt->dts != AV_NOPTS_VALUE) {
        int duration = av_get_audio_frame_duration2(st->codecpar, pkt->size);
        // When the packet size does not reveal the number of samples, the codec's fixed frame size
        // is used. If that is zero too, av_rescale_delta falls back to plain rescaling.
        if (!duration)
            duration = st->codecpar->frame_size;
        pkt->dts = av_rescale_delta(pkt->time_base, pkt->dts,
                                    AVRational{1, st->codecpar->sample_rate}, duration,
                                    &ost->ts_rescale_delta_last, st->time_base);
        pkt->pts = pkt->dts;
        pkt->duration = av_rescale_q(pkt->duration, pkt->time_base, st->time_base);
    } else
        av_packet_rescale_ts(pkt, pkt->time_base, st->time_base);
    // The packet must name its new time base, or later readers would take the rescaled values in
    // the old one.
    pkt->time_base = st->time_base;

    ret = mux_fix_timestamps(of, ost, pkt);
    if (ret < 0)
        return ret;
    // Stored after the correction, so the next packet is compared with what was really written. If
    // the dts is unset, the next packet goes through without the monotonic check.
    ost->last_mux_dts = pkt->dts;

    if (debug_ts) {
        char lat[256];
        latency_text_format(pkt, av_gettime_relative(), lat, sizeof(lat));
        av_log(ost, AV_LOG_INFO,
               "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s "
               "size:%d latency(%s)\n",
               av_ts2str(pkt->pts), av_ts2timestr(pkt->pts, &st->time_base), av_ts2str(pkt->dts),
               av_ts2timestr(pkt->dts, &st->time_base), av_ts2str(pkt->duration),
               av_ts2timestr(pkt->duration, &st->time_base), pkt->size, lat);
    }

    // Size, count and statistics have to be taken before the write, because
    // av_interleaved_write_frame takes over the packet's reference and leaves it blank.
    ost->data_size_mux += pkt->size;
    // fetch_add returns the old count, so the first packet of a stream is number 0.
    frame_num = std::atomic_ref<uint64_t>(ost->packets_written).fetch_add(1);
    pkt->stream_index = ost->index;

    if (ost->stats_mux_pre.io)
        stats_line_write(ost, &ost->stats_mux_pre, nullptr, pkt, frame_num);

    ret = av_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error submitting a packet to the muxer: %s\n", av_err2str(ret));
        return ret;
    }
    return 0;
}

// A null pkt signals the end of the stream. Without a sync queue there is nothing to flush, and
// packets are written directly. With one, each push may release packets of several streams, so the
// queue is drained before returning.
int muxer_queue_or_write(OutputFile *of, OutputStream *ost, AVPacket *pkt, int *stream_eof)
{
    int ret;

    if (ost->sq_idx_mux < 0) {
        if (pkt)
            return muxer_write_checked(of, ost, pkt);
        return 0;
    }

    ret = sync_queue_push(of->sq_mux, ost->sq_idx_mux, pkt);
    if (ret < 0) {
        // The queue refuses the packet because this stream is over. Setting stream_eof makes
        // muxer_worker finish this stream alone; AVERROR_EOF from the loop below leaves it unset
        // and so ends the whole file.
        if (ret == AVERROR_EOF)
            *stream_eof = 1;
        if (pkt)
            av_packet_unref(pkt);
        return ret;
    }
    while (1) {
        // -1 asks for a packet of any stream. The result is used directly as an index into
        // of->streams, so the queue's streams must be numbered in the same order as the file's.
        ret = sync_queue_pull(of->sq_mux, -1, of->sq_pkt);
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0)
            return ret;
        ret = muxer_write_checked(of, of->streams[ret], of->sq_pkt);
        if (ret < 0)
            return ret;
    }
}

// ---------------------------------------------------------------------------
// The muxer thread.

enum { PKT_DROP = 1 };

// Stream-copy rules for one packet. Returns 0 (keep it), PKT_DROP, or sets
// *pkt_end when the end cut applies.
static int streamcopy_rules(OutputFile *of, OutputStream *ost, AVPacket *pkt, int *pkt_end)
{
    const FrameSideRecord *fd =
        pkt->opaque_ref ? (const FrameSideRecord *)pkt->opaque_ref->data : nullptr;
    // The estimate is in microseconds, like start_time and recording_time. Without a side record
    // it is unset, and then the end cut below cannot apply.
    int64_t dts = fd ? fd->dts_est : AV_NOPTS_VALUE;
    int64_t start_time = (of->start_time == AV_NOPTS_VALUE) ? 0 : of->start_time;

    // With a start of 10 s and a recording time of 5 s, the first packet whose estimate is at
    // least 15000000 ends the stream. The addition saturates, so a huge limit cannot wrap round to
    // an early cut.
    if (of->recording_time != INT64_MAX && dts != AV_NOPTS_VALUE &&
        dts >= ts_add_saturated(of->recording_time, start_time)) {
        *pkt_end = 1;
        return 0;
    }

    // These checks only choose the first packet. Once one is kept, later packets skip them, so
    // non-key frames and frames shown before the start but stored after the key frame pass.
    if (!ost->streamcopy_started) {
        // A copy that began between key frames could not be decoded from its start, so packets are
        // dropped up to the first key frame unless the options ask for them.
        if (!(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes)
            return PKT_DROP;
        if (!ost->copy_prior_start &&
            (pkt->pts == AV_NOPTS_VALUE
                 ? dts < ost->ts_copy_start
                 : pkt->pts < av_rescale_q(ost->ts_copy_start, AV_TIME_BASE_Q, pkt->time_base)))
            return PKT_DROP;
        // A key frame shown at or after the start is kept even when it is
        // decoded before it (B-frames): compare presentation times.
        if (of->start_time != AV_NOPTS_VALUE &&
            (pkt->pts != AV_NOPTS_VALUE
                 ? av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q) < of->start_time
                 : dts < of->start_time))
            return PKT_DROP;
    }

    // Moves the timestamps so that the requested start becomes zero. With a start of 10 s and a
    // time base of 1/90000 the offset is 900000, and a pts of 990000 becomes 90000, or 1 s.
    int64_t ts_offset = av_rescale_q(start_time, AV_TIME_BASE_Q, pkt->time_base);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= ts_offset;
    // A missing dts is filled from the estimate, which must first be converted from microseconds.
    // If there is no estimate either, it stays unset.
    if (pkt->dts == AV_NOPTS_VALUE) {
        if (dts != AV_NOPTS_VALUE)
            pkt->dts = av_rescale_q(dts, AV_TIME_BASE_Q, pkt->time_base) - ts_offset;
    } else {
        pkt->dts -= ts_offset;
        if (ost->type == AVMEDIA_TYPE_AUDIO)
            pkt->pts = pkt->dts;
    }
    ost->streamcopy_started = 1;
    return 0;
}

// Takes one packet through the copy rules, the heartbeat, the bitstream filters and the queue; a
// null pkt flushes. stream_eof tells the caller that a returned AVERROR_EOF concerns this stream
// only, and err_what names the step for its error message.
static int mux_packet_process(OutputFile *of, OutputStream *ost, AVPacket *pkt, AVPacket *hb,
                              int *stream_eof, const char **err_what)
{
    int ret;
    *err_what = "submitting a packet to the muxer";

    if (pkt && !ost->enc) {
        int end = 0;
        ret = streamcopy_rules(of, ost, pkt, &end);
        if (ret == PKT_DROP) {
            av_packet_unref(pkt);
            return 0;
        }
        // The end cut turns into a flush: with pkt null, the code below drains the bitstream
        // filters and closes the stream in the sync queue, so packets still held there are not
        // lost.
        if (end) {
            av_packet_unref(pkt);
            pkt = nullptr;
            *stream_eof = 1;
        }
    }

    // A key packet also sends a heartbeat that carries only its timing and a marker, no data. hb
    // is one packet reused for the whole thread, so it is cleared before being filled.
    if (pkt && (pkt->flags & AV_PKT_FLAG_KEY)) {
        av_packet_unref(hb);
        hb->pts = pkt->pts;
        hb->time_base = pkt->time_base;
        hb->opaque = (void *)(intptr_t)PKT_OPAQUE_FIX_SUB_DURATION;
        ret = scheduler_mux_send_heartbeat(of->sch, of->sch_idx, ost->sch_idx, hb);
        if (ret < 0)
            return ret;
    }

    if (ost->bsf_ctx) {
        *err_what = "submitting a packet for bitstream filtering";
        if (pkt)
            av_packet_rescale_ts(pkt, pkt->time_base, ost->bsf_ctx->time_base_in);
        // On success the filter owns the packet's data; on failure it still belongs to the caller
        // and is released here. A null packet starts the flush.
        ret = av_bsf_send_packet(ost->bsf_ctx, pkt);
        if (ret < 0) {
            if (pkt)
                av_packet_unref(pkt);
            return ret;
        }
        *err_what = "submitting a packet to the muxer";
        // One input packet can give none, one or several output packets, so the filter is read
        // until it asks for more input.
        while (1) {
            ret = av_bsf_receive_packet(ost->bsf_ctx, ost->bsf_pkt);
            if (ret == AVERROR(EAGAIN))
                return 0;
            // Reached only after a flush. The end is passed on to the sync queue as well; a real
            // error from there is returned, while anything else becomes AVERROR_EOF with
            // stream_eof set.
            if (ret == AVERROR_EOF) {
                ret = muxer_queue_or_write(of, ost, nullptr, stream_eof);
                *stream_eof = 1;
                return ret < 0 && ret != AVERROR_EOF ? ret : AVERROR_EOF;
            }
            if (ret < 0) {
                av_log(ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s",
                       av_err2str(ret));
                if (exit_on_error)
                    return ret;
                continue;
            }
            // muxer_write_checked rescales from the packet's own time base, so it must be that of
            // the filter's output.
            ost->bsf_pkt->time_base = ost->bsf_ctx->time_base_out;
            ret = muxer_queue_or_write(of, ost, ost->bsf_pkt, stream_eof);
            av_packet_unref(ost->bsf_pkt);
            if (ret < 0)
                return ret;
        }
    }

    ret = muxer_queue_or_write(of, ost, pkt, stream_eof);
    if (!pkt && ret >= 0)
        *stream_eof = 1;
    return ret;
}

// Receives packets from the scheduler until all streams end, the file is full or an error occurs.
// The first two return 0, since reaching a limit is a normal end.
int muxer_worker(void *arg)
{
    OutputFile *of = static_cast<OutputFile *>(arg);
    AVPacket *pkt = av_packet_alloc();
    AVPacket *hb = av_packet_alloc();
    int ret = 0;

    if (!pkt || !hb) {
        // Either allocation may have succeeded; av_packet_free accepts a null packet.
        av_packet_free(&pkt);
        av_packet_free(&hb);
        return AVERROR(ENOMEM);
    }

    {
        char name[32];
        snprintf(name, sizeof(name), "mux%d:%s", of->index, of->fc->oformat->name);
        thread_name_set(name);
    }

    while (1) {
        int stream_eof = 0;
        const char *what = "";
        ret = scheduler_mux_receive(of->sch, of->sch_idx, pkt);
        // A negative index means that no stream is left. A valid index together with a negative
        // ret means that just this stream has ended.
        int stream_idx = pkt->stream_index;
        if (stream_idx < 0) {
            av_log(of, AV_LOG_VERBOSE, "All streams finished\n");
            ret = 0;
            break;
        }
        // The scheduler numbers streams on its own; sch_stream_idx translates its number to the
        // file's.
        OutputStream *ost = of->streams[of->sch_stream_idx[stream_idx]];
        pkt->stream_index = ost->index;
        pkt->flags &= ~AV_PKT_FLAG_TRUSTED;

        int r = mux_packet_process(of, ost, ret < 0 ? nullptr : pkt, hb, &stream_eof, &what);
        av_packet_unref(pkt);
        // Set after the call, so that AVERROR_EOF from flushing an ended stream is not taken below
        // as the end of the whole file.
        if (ret < 0)
            stream_eof = 1;
        ret = r;
        // AVERROR_EOF has two meanings here. With stream_eof the one stream is finished and the
        // loop goes on for the others; without it the muxer stops, as when the size limit is
        // reached.
        if (ret == AVERROR_EOF) {
            if (stream_eof) {
                scheduler_mux_finish_stream(of->sch, of->sch_idx, stream_idx);
                ret = 0;
            } else {
                av_log(of, AV_LOG_VERBOSE, "Muxer returned EOF\n");
                ret = 0;
                break;
            }
        } else if (ret < 0) {
            av_log(ost, AV_LOG_ERROR, "Error %s: %s\n", what, av_err2str(ret));
            av_log(of, AV_LOG_ERROR, "Error muxing a packet\n");
            break;
        } else if (stream_eof) {
            scheduler_mux_finish_stream(of->sch, of->sch_idx, stream_idx);
        }
    }

    av_packet_free(&pkt);
    av_packet_free(&hb);
    return ret;
}

// ---------------------------------------------------------------------------
// SDP.

int sdp_print(const char *path)
{
    AVFormatContext **avc = nullptr;
    int nb = 0;
    int ret = 0;
    char *sdp = nullptr;
    AVIOContext *sdp_pb = nullptr;

    // The first pass counts and the second fills the array. Both must use the same test, or the
    // array would have the wrong size. Files without a format context are skipped.
    for (int i = 0; i < nb_output_files; i++)
        if (output_files[i]->fc && !strcmp(output_files[i]->fc->oformat->name, "rtp"))
            nb++;
    if (!nb) {
        av_log(nullptr, AV_LOG_ERROR, "No output streams in the SDP.\n");
        return AVERROR(EINVAL);
    }
    avc = (AVFormatContext **)av_malloc_array(nb, sizeof(*avc));
    if (!avc)
        return AVERROR(ENOMEM);
    nb = 0;
    for (int i = 0; i < nb_output_files; i++)
        if (output_files[i]->fc && !strcmp(output_files[i]->fc->oformat->name, "rtp"))
            avc[nb++] = output_files[i]->fc;

    const int sdp_size = 16384;
    sdp = (char *)av_mallocz(sdp_size);
    if (!sdp) {
        ret = AVERROR(ENOMEM);
        goto done;
    }
    // the text must be complete before anything is written or printed
    ret = av_sdp_create(avc, nb, sdp, sdp_size);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error building the SDP: %s\n", av_err2str(ret));
        goto done;
    }

    // Without a path the text goes to standard output, flushed at once so that a reader on a pipe
    // gets it while the conversion is still running.
    if (!path) {
        printf("SDP:\n%s\n", sdp);
        fflush(stdout);
    } else {
        ret = avio_open2(&sdp_pb, path, AVIO_FLAG_WRITE, &int_cb, nullptr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", path);
            goto done;
        }
        avio_write(sdp_pb, (const unsigned char *)sdp, (int)strlen(sdp));
        // avio_write returns nothing and may only buffer, so a failed write shows up when closing;
        // that result becomes the function's.
        ret = avio_closep(&sdp_pb);
        if (ret < 0)
            av_log(nullptr, AV_LOG_ERROR, "Error closing sdp file '%s': %s\n", path,
                   av_err2str(ret));
    }

done:
    av_freep(&sdp);
    // Frees only the array of pointers; the format contexts still belong to their output files.
    av_freep(&avc);
    return ret;
}

// ---------------------------------------------------------------------------
// Trailer and statistics.

static void mux_final_stats(OutputFile *of, uint64_t *total_size_out)
{
    uint64_t total_packets = 0, total_size = 0;
    uint64_t video_size = 0, audio_size = 0, subtitle_size = 0, extra_size = 0, other_size = 0;

    av_log(of, AV_LOG_VERBOSE, "Output file #%d (%s):\n", of->index,
           url_for_print(of->url ? of->url : "").c_str());
    for (int j = 0; j < of->nb_streams; j++) {
        OutputStream *ost = of->streams[j];
        const char *tn = av_get_media_type_string(ost->type);
        uint64_t s = ost->data_size_mux;
        switch (ost->type) {
        case AVMEDIA_TYPE_VIDEO: video_size += s; break;
        case AVMEDIA_TYPE_AUDIO: audio_size += s; break;
        case AVMEDIA_TYPE_SUBTITLE: subtitle_size += s; break;
        default: other_size += s; break;
        }
        // Codec headers are reported on their own and not added to total_size, so those stored in
        // the file count as overhead.
        extra_size += ost->st->codecpar->extradata_size;
        total_size += s;
        total_packets += std::atomic_ref<uint64_t>(ost->packets_written).load();

        av_log(of, AV_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", of->index, j,
               tn ? tn : "unknown");
        if (ost->enc) {
            uint64_t frames = ost->enc->frames_encoded, samples = ost->enc->samples_encoded;
            av_log(of, AV_LOG_VERBOSE, "%" PRIu64 " frames encoded", frames);
            if (ost->type == AVMEDIA_TYPE_AUDIO)
                av_log(of, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", samples);
            av_log(of, AV_LOG_VERBOSE, "; ");
        }
        av_log(of, AV_LOG_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ",
               std::atomic_ref<uint64_t>(ost->packets_written).load(), s);
        av_log(of, AV_LOG_VERBOSE, "\n");
    }
    av_log(of, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n",
           total_packets, total_size);

    int64_t file_size = std::atomic_ref<int64_t>(of->last_filesize).load();
    char overhead[64] = "unknown";
    // Overhead is what the file holds beyond the packet data: 1050000 bytes with 1000000 of data
    // gives 5.000000%. It stays "unknown" when there was no data, the size is not known, or the
    // file is smaller than the data.
    if (total_size && file_size > 0 && (uint64_t)file_size >= total_size)
        snprintf(overhead, sizeof(overhead), "%f%%",
                 100.0 * (file_size - (int64_t)total_size) / (double)total_size);
    av_log(of, AV_LOG_INFO,
           "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global "
           "headers:%1.0fKiB muxing overhead: %s\n",
           video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0, other_size / 1024.0,
           extra_size / 1024.0, overhead);
    *total_size_out = total_size;
}

static int mux_empty_checks(OutputFile *of)
{
    int ret = 0;
    int pass1_used = 1;
    uint64_t total = 0;

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        uint64_t n = std::atomic_ref<uint64_t>(ost->packets_written).load();
        total += n;
        // Stays 1 only while every encoder runs a first pass, for which the hint about -ss, -t and
        // -frames is left out. Copied streams do not affect it.
        if (ost->enc && !(ost->enc->enc_ctx && (ost->enc->enc_ctx->flags & AV_CODEC_FLAG_PASS1)))
            pass1_used = 0;
        if (!n && (abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM)) {
            av_log(ost, AV_LOG_FATAL, "Empty output stream\n");
            // The loop carries on, so each empty stream is named before the error is returned.
            ret = AVERROR(EINVAL);
        }
    }
    // An entirely empty file is only a warning unless the matching abort flag is set.
    if (!total) {
        int level = (abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT) ? AV_LOG_FATAL : AV_LOG_WARNING;
        av_log(of, level, "Output file is empty, nothing was encoded%s\n",
               pass1_used ? "" : "(check -ss / -t / -frames parameters if used)");
        if (level == AV_LOG_FATAL)
            ret = AVERROR(EINVAL);
    }
    return ret;
}

// Runs the closing steps in a fixed order and keeps going after a failure, so the file is still
// closed and the statistics printed. The first real error is returned before a failed empty-output
// check, and AVERROR_EOF comes last.
int output_file_finish(OutputFile *of)
{
    AVFormatContext *fc = of->fc;
    int ret = 0, ret_real = 0, ret_eof = 0;

    if (!fc)
        return 0;
    // av_write_trailer may only be called after the header was written successfully.
    if (!of->header_written) {
        av_log(of, AV_LOG_ERROR,
               "Nothing was written into output file, because at least one of its streams "
               "received no packets.\n");
        return AVERROR(EINVAL);
    }

    ret = av_write_trailer(fc);
    if (ret == AVERROR_EOF)
        ret_eof = 1;
    else if (ret < 0) {
        av_log(of, AV_LOG_ERROR, "Error writing trailer: %s\n", av_err2str(ret));
        ret_real = ret;
    }

    // Read after the trailer, which can add data, and before the close below, which clears fc->pb.
    // mux_final_stats uses this value for the overhead.
    std::atomic_ref<int64_t>(of->last_filesize).store(io_size(fc->pb));

    // Formats with AVFMT_NOFILE do their own I/O, so there is no context here to close.
    if (!(fc->oformat->flags & AVFMT_NOFILE)) {
        ret = avio_closep(&fc->pb);
        if (ret == AVERROR_EOF)
            ret_eof = 1;
        else if (ret < 0) {
            av_log(of, AV_LOG_ERROR, "Error closing file: %s\n", av_err2str(ret));
            if (!ret_real)
                ret_real = ret;
        }
    }

    if (ret_real)
        av_log(of, AV_LOG_ERROR, "Output file #%d (%s) is incomplete.\n", of->index,
               url_for_print(of->url ? of->url : fc->url).c_str());

    uint64_t total = 0;
    mux_final_stats(of, &total);
    int ret_check = mux_empty_checks(of);

    if (ret_real)
        return ret_real;
    if (ret_check)
        return ret_check;
    if (ret_eof)
        return AVERROR_EOF;
    return 0;
}

// Accepts a file that was only partly set up: null streams and unset members are skipped or
// ignored by the free calls. The caller's pointer is null afterwards.
void output_file_release(OutputFile **pof)
{
    OutputFile *of = *pof;
    if (!of)
        return;

    sync_queue_destroy(&of->sq_mux);
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (!ost)
            continue;
        encoder_release(&ost->enc);
        if (ost->fg_simple)
            filter_graph_release(&ost->fg_simple);
        if (ost->logfile) {
            // Closing flushes the buffered text, so a full disk may only be noticed here.
            if (fclose(ost->logfile))
                av_log(ost, AV_LOG_ERROR,
                       "Error closing logfile, loss of information possible: %s\n",
                       av_err2str(AVERROR(errno)));
            ost->logfile = nullptr;
        }
        avcodec_parameters_free(&ost->par_in);
        av_bsf_free(&ost->bsf_ctx);
        av_packet_free(&ost->bsf_pkt);
        av_packet_free(&ost->pkt);
        av_freep(&ost->kf.pts);
        av_expr_free(ost->kf.pexpr);
        // av_expr_free takes the pointer by value and cannot clear it, unlike the av_freep calls
        // around it.
        ost->kf.pexpr = nullptr;
        av_freep(&ost->logfile_prefix);
        av_freep(&ost->attachment_filename);
        stats_format_uninit(&ost->enc_stats_pre);
        stats_format_uninit(&ost->enc_stats_post);
        stats_format_uninit(&ost->stats_mux_pre);
        // The memory is released by av_freep, which runs no destructors, so C++ members must be
        // destroyed explicitly first.
        ost->~OutputStream();
        av_freep(&of->streams[i]);
    }
    av_freep(&of->streams);
    of->nb_streams = 0;
    av_freep(&of->sch_stream_idx);
    av_dict_free(&of->opts);
    av_dict_free(&of->enc_opts_used);
    av_packet_free(&of->sq_pkt);
    if (of->fc) {
        // Closes the output if output_file_finish did not get that far. After a normal finish the
        // pointer is already null and the call does nothing.
        if (!(of->fc->oformat->flags & AVFMT_NOFILE))
            avio_closep(&of->fc->pb);
        // Also frees the AVStream objects that the ost->st pointers refer to, which is why the
        // output streams are torn down first.
        avformat_free_context(of->fc);
        of->fc = nullptr;
    }
    av_freep(&of->url);
    of->~OutputFile();
    av_freep(pof);
}
