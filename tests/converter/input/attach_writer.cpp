// Writes a Matroska file whose streams are font attachments: one attachment
// per "filename" tag given on the command line, each carrying the bytes of
// the payload file. Usage: attach_writer OUT.mkv PAYLOAD TAG...
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s OUT.mkv PAYLOAD TAG...\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[2], "rb");
    if (!in)
        return 1;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(in);

    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "matroska", argv[1]) < 0)
        return 1;
    // One subtitle track with a single cue: the muxer wants a real track.
    AVStream *sub = avformat_new_stream(oc, nullptr);
    sub->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    sub->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    sub->time_base = AVRational{ 1, 1000 };
    for (int i = 3; i < argc; i++) {
        AVStream *st = avformat_new_stream(oc, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        st->codecpar->codec_id = AV_CODEC_ID_TTF;
        st->codecpar->extradata =
            static_cast<uint8_t *>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(st->codecpar->extradata, data.data(), data.size());
        st->codecpar->extradata_size = (int)data.size();
        av_dict_set(&st->metadata, "filename", argv[i], 0);
        av_dict_set(&st->metadata, "mimetype", "application/x-truetype-font", 0);
    }
    if (avio_open(&oc->pb, argv[1], AVIO_FLAG_WRITE) < 0)
        return 1;
    int ret = avformat_write_header(oc, nullptr);
    if (ret >= 0) {
        AVPacket *pkt = av_packet_alloc();
        static const char cue[] = "hello";
        av_new_packet(pkt, sizeof(cue) - 1);
        memcpy(pkt->data, cue, sizeof(cue) - 1);
        pkt->stream_index = sub->index;
        pkt->pts = pkt->dts = 0;
        pkt->duration = 1000;
        pkt->time_base = sub->time_base;
        av_packet_rescale_ts(pkt, AVRational{ 1, 1000 }, sub->time_base);
        ret = av_interleaved_write_frame(oc, pkt);
        av_packet_free(&pkt);
    }
    if (ret >= 0)
        ret = av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ret < 0 ? 1 : 0;
}
