// The reference for the start-up benchmark: the smallest probe over the
// media libraries a probe needs (format and codec layer only): open the file,
// read its stream information, print the container and each stream.
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s input\n", argv[0]);
        return 2;
    }
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, argv[1], nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in, nullptr) < 0)
        return 1;
    printf("format_name=%s\nduration=%lld\nnb_streams=%u\n", in->iformat->name,
           static_cast<long long>(in->duration), in->nb_streams);
    for (unsigned i = 0; i < in->nb_streams; i++) {
        const AVCodecParameters *par = in->streams[i]->codecpar;
        printf("stream %u codec_name=%s width=%d height=%d sample_rate=%d\n", i,
               avcodec_get_name(par->codec_id), par->width, par->height, par->sample_rate);
    }
    avformat_close_input(&in);
    return 0;
}
