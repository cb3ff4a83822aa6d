// Reading the input by intervals for the packet and frame sections.
//
// Placeholder until the interval reader and the packet/frame printers are
// built: -read_intervals is refused, and the whole input is read once so that
// the per-stream packet counts are right; nothing is printed or decoded yet.
#include "scopix.h"

int handle_read_intervals_option(void *optctx, const char *opt, const char *arg)
{
    av_log(nullptr, AV_LOG_ERROR, "Read intervals are not available in this build\n");
    return AVERROR(ENOSYS);
}

int process_read_interval(AVTextContext *tctx, ProbedInput *ifile, const IntervalSpec *interval,
                          int64_t *cur_ts)
{
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return AVERROR(ENOMEM);
    int ret = 0;
    while (av_read_frame(ifile->fmt_ctx, pkt) >= 0) {
        if (ifile->fmt_ctx->nb_streams > (unsigned)stream_tally_count) {
            ret = stream_tally_grow(ifile->fmt_ctx->nb_streams);
            if (ret < 0) {
                av_packet_unref(pkt);
                break;
            }
        }
        const int index = pkt->stream_index;
        if (index >= 0 && index < stream_tally_count && stream_selected[index] &&
            probe_request.read_packets)
            packets_read[index]++;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return ret;
}
