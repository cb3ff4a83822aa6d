// The reference for the stream-copy benchmark: the smallest single-threaded
// copy loop over the same libraries (read a packet, rescale its timestamps,
// write it interleaved), without any of the converter's machinery.
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s input output\n", argv[0]);
        return 2;
    }
    AVFormatContext *in = nullptr, *out = nullptr;
    if (avformat_open_input(&in, argv[1], nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in, nullptr) < 0)
        return 1;
    if (avformat_alloc_output_context2(&out, nullptr, nullptr, argv[2]) < 0)
        return 1;
    for (unsigned i = 0; i < in->nb_streams; i++) {
        AVStream *st = avformat_new_stream(out, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar) < 0)
            return 1;
        // keep the source's tag where the muxer's table allows it, as stream
        // copy does
        const struct AVCodecTag *const *ct = out->oformat->codec_tag;
        unsigned int tmp;
        if (ct && av_codec_get_id(ct, st->codecpar->codec_tag) != st->codecpar->codec_id &&
            av_codec_get_tag2(ct, st->codecpar->codec_id, &tmp))
            st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
    }
    if (avio_open(&out->pb, argv[2], AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
        return 1;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        AVStream *ist = in->streams[pkt->stream_index];
        AVStream *ost = out->streams[pkt->stream_index];
        av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
        pkt->pos = -1;
        if (av_interleaved_write_frame(out, pkt) < 0)
            return 1;
    }
    av_write_trailer(out);
    av_packet_free(&pkt);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    return 0;
}
