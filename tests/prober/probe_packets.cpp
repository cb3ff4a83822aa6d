// Lists the packets (and with --frames the decoded frames) of a media file
// straight from the library's API, one JSON object a line, for comparison
// with scopix's packet and frame sections:
//   probe_packets [--frames] FILE
// Packet lines: {"packet": 1, "stream", "pts", "dts", "duration", "pos", "size", "key"}
// Frame lines:  {"frame": 1, "stream", "pts", "pkt_pos", "pkt_size", "nb_samples"}
// (a missing timestamp is null).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// Prints a JSON line for each packet read and, with --frames, a line for each frame decoded from
// it. main opens one decoder per usable stream, sends a packet on right after printing its line,
// and lets print_frames empty the decoder. At the end of the file the decoders are flushed, stream
// by stream, so delayed frames come after the last packet line. ts_text keeps a missing timestamp
// apart from a real number by writing null.
static std::string ts_text(int64_t ts)
{
    return ts == AV_NOPTS_VALUE ? "null" : std::to_string(ts);
}

static void print_frames(AVCodecContext *dec, AVFrame *frame, int index)
{
    // The loop ends when the decoder wants more input, when it is fully drained, and also on a
    // decoding error; none of these is reported.
    while (avcodec_receive_frame(dec, frame) >= 0) {
        printf("{\"frame\": 1, \"stream\": %d, \"pts\": %s, \"pkt_pos\": %lld, \"pkt_size\": %d, "
               "\"nb_samples\": %d}\n",
               index, ts_text(frame->pts).c_str(), (long long)frame->pkt_pos, frame->pkt_size,
               frame->nb_samples);
        av_frame_unref(frame);
    }
}

int main(int argc, char **argv)
{
    const bool frames = argc == 3 && !strcmp(argv[1], "--frames");
    if (argc != 2 && !frames) {
        fprintf(stderr, "usage: probe_packets [--frames] FILE\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, argv[argc - 1], nullptr, nullptr) < 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0) {
        fprintf(stderr, "cannot open %s\n", argv[argc - 1]);
        return 1;
    }
    std::vector<AVCodecContext *> decs(fmt->nb_streams, nullptr);
    // Without --frames the loop body never runs, so the entries stay null and both the decoding
    // and the flush below are skipped.
    for (unsigned i = 0; frames && i < fmt->nb_streams; i++) {
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id);
        // Subtitle decoders do not work through the send and receive calls used here.
        if (!codec || codec->type == AVMEDIA_TYPE_SUBTITLE)
            continue;
        decs[i] = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decs[i], fmt->streams[i]->codecpar);
        decs[i]->pkt_timebase = fmt->streams[i]->time_base;
        // Freeing also sets the entry to null, so a decoder that fails to open is treated like a
        // stream without one.
        if (avcodec_open2(decs[i], codec, nullptr) < 0)
            avcodec_free_context(&decs[i]);
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        const int i = pkt->stream_index;
        printf("{\"packet\": 1, \"stream\": %d, \"pts\": %s, \"dts\": %s, \"duration\": %lld, "
               "\"pos\": %lld, \"size\": %d, \"key\": %d}\n",
               i, ts_text(pkt->pts).c_str(), ts_text(pkt->dts).c_str(), (long long)pkt->duration,
               (long long)pkt->pos, pkt->size, !!(pkt->flags & AV_PKT_FLAG_KEY));
        // The size test covers a stream that turns up during reading, after the decoder list was
        // sized.
        if (i >= 0 && (unsigned)i < decs.size() && decs[i] && avcodec_send_packet(decs[i], pkt) >= 0)
            print_frames(decs[i], frame, i);
        av_packet_unref(pkt);
    }
    for (unsigned i = 0; i < decs.size(); i++) {
        if (!decs[i])
            continue;
        // A null packet puts the decoder in draining mode. It then gives out frames it held back,
        // for instance for reordering.
        avcodec_send_packet(decs[i], nullptr);
        print_frames(decs[i], frame, i);
        avcodec_free_context(&decs[i]);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return 0;
}
