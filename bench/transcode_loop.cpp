// The reference loop of the transcode benchmark (transcode_bench.py): the
// same decode, scale and encode work as vextra's transcode cases, written as
// one plain loop over the media libraries on a single thread of ours (the
// encoders keep their own automatic threads, as in vextra).
//
//   transcode_loop 1 <seconds> <out.mp4>
//       1080p generated video to libx264 (preset veryfast) and a sine to aac
//   transcode_loop 2 <seconds> <out_prefix>
//       one 1080p input to three outputs of 1920x1080, 1280x720 and 640x360
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#define CHECK(x)                                                                  \
    do {                                                                          \
        int r_ = (x);                                                             \
        if (r_ < 0) {                                                             \
            char b_[128];                                                         \
            av_strerror(r_, b_, sizeof(b_));                                      \
            fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #x, b_);       \
            exit(1);                                                              \
        }                                                                         \
    } while (0)

struct Source {
    AVFormatContext *fc = nullptr;
    AVCodecContext *dec = nullptr;
};

static Source source_open(const std::string &graph)
{
    Source s;
    CHECK(avformat_open_input(&s.fc, graph.c_str(), av_find_input_format("lavfi"), nullptr));
    CHECK(avformat_find_stream_info(s.fc, nullptr));
    AVStream *st = s.fc->streams[0];
    const AVCodec *c = avcodec_find_decoder(st->codecpar->codec_id);
    s.dec = avcodec_alloc_context3(c);
    CHECK(avcodec_parameters_to_context(s.dec, st->codecpar));
    s.dec->pkt_timebase = st->time_base;
    CHECK(avcodec_open2(s.dec, c, nullptr));
    return s;
}

struct Sink {
    AVCodecContext *enc = nullptr;
    AVStream *st = nullptr;
    SwsContext *sws = nullptr;
    AVFrame *scaled = nullptr;
    SwrContext *swr = nullptr;
    AVAudioFifo *fifo = nullptr;
    int64_t next_pts = 0;
};

static AVFormatContext *mux_open(const std::string &path)
{
    AVFormatContext *oc = nullptr;
    CHECK(avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()));
    CHECK(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE));
    return oc;
}

static void video_sink_open(Sink &k, AVFormatContext *oc, const AVCodecContext *dec, int w, int h)
{
    const AVCodec *c = avcodec_find_encoder_by_name("libx264");
    k.enc = avcodec_alloc_context3(c);
    k.enc->width = w;
    k.enc->height = h;
    k.enc->pix_fmt = AV_PIX_FMT_YUV420P;
    k.enc->time_base = dec->pkt_timebase;
    k.enc->framerate = dec->framerate;
    k.enc->sample_aspect_ratio = AVRational{1, 1};
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        k.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(k.enc->priv_data, "preset", "veryfast", 0);
    // the encoder's own automatic threads, as vextra leaves them
    k.enc->thread_count = 0;
    CHECK(avcodec_open2(k.enc, c, nullptr));
    k.st = avformat_new_stream(oc, nullptr);
    CHECK(avcodec_parameters_from_context(k.st->codecpar, k.enc));
    k.st->time_base = k.enc->time_base;
    if (dec->width != w || dec->height != h || dec->pix_fmt != AV_PIX_FMT_YUV420P) {
        k.sws = sws_getContext(dec->width, dec->height, dec->pix_fmt, w, h, AV_PIX_FMT_YUV420P,
                               SWS_BICUBIC, nullptr, nullptr, nullptr);
        k.scaled = av_frame_alloc();
    }
}

static void audio_sink_open(Sink &k, AVFormatContext *oc, const AVCodecContext *dec)
{
    const AVCodec *c = avcodec_find_encoder_by_name("aac");
    k.enc = avcodec_alloc_context3(c);
    k.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    k.enc->sample_rate = dec->sample_rate;
    CHECK(av_channel_layout_copy(&k.enc->ch_layout, &dec->ch_layout));
    k.enc->time_base = AVRational{1, dec->sample_rate};
    k.enc->thread_count = 0;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        k.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    CHECK(avcodec_open2(k.enc, c, nullptr));
    k.st = avformat_new_stream(oc, nullptr);
    CHECK(avcodec_parameters_from_context(k.st->codecpar, k.enc));
    k.st->time_base = k.enc->time_base;
    CHECK(swr_alloc_set_opts2(&k.swr, &k.enc->ch_layout, k.enc->sample_fmt, k.enc->sample_rate,
                              const_cast<AVChannelLayout *>(&dec->ch_layout), dec->sample_fmt,
                              dec->sample_rate, 0, nullptr));
    CHECK(swr_init(k.swr));
    k.fifo = av_audio_fifo_alloc(k.enc->sample_fmt, k.enc->ch_layout.nb_channels, 4096);
}

static void encode(Sink &k, AVFormatContext *oc, AVFrame *f, AVPacket *pkt)
{
    CHECK(avcodec_send_frame(k.enc, f));
    while (true) {
        int r = avcodec_receive_packet(k.enc, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return;
        CHECK(r);
        av_packet_rescale_ts(pkt, k.enc->time_base, k.st->time_base);
        pkt->stream_index = k.st->index;
        CHECK(av_interleaved_write_frame(oc, pkt));
    }
}

static void video_feed(Sink &k, AVFormatContext *oc, AVFrame *in, AVPacket *pkt)
{
    AVFrame *f = in;
    if (k.sws) {
        av_frame_unref(k.scaled);
        k.scaled->format = k.enc->pix_fmt;
        k.scaled->width = k.enc->width;
        k.scaled->height = k.enc->height;
        CHECK(av_frame_get_buffer(k.scaled, 0));
        sws_scale(k.sws, in->data, in->linesize, 0, in->height, k.scaled->data, k.scaled->linesize);
        k.scaled->pts = in->pts;
        f = k.scaled;
    }
    f->pict_type = AV_PICTURE_TYPE_NONE;
    encode(k, oc, f, pkt);
}

static void audio_feed(Sink &k, AVFormatContext *oc, AVFrame *in, AVPacket *pkt, AVFrame *tmp)
{
    if (in) {
        uint8_t **buf = nullptr;
        int n = (int)swr_get_out_samples(k.swr, in->nb_samples);
        CHECK(av_samples_alloc_array_and_samples(&buf, nullptr, k.enc->ch_layout.nb_channels, n,
                                                 k.enc->sample_fmt, 0));
        int got = swr_convert(k.swr, buf, n, (const uint8_t **)in->extended_data, in->nb_samples);
        CHECK(got);
        av_audio_fifo_write(k.fifo, (void **)buf, got);
        av_freep(&buf[0]);
        av_freep(&buf);
    }
    while (av_audio_fifo_size(k.fifo) >= k.enc->frame_size ||
           (!in && av_audio_fifo_size(k.fifo) > 0)) {
        av_frame_unref(tmp);
        tmp->nb_samples = FFMIN(k.enc->frame_size, av_audio_fifo_size(k.fifo));
        tmp->format = k.enc->sample_fmt;
        tmp->sample_rate = k.enc->sample_rate;
        CHECK(av_channel_layout_copy(&tmp->ch_layout, &k.enc->ch_layout));
        CHECK(av_frame_get_buffer(tmp, 0));
        av_audio_fifo_read(k.fifo, (void **)tmp->data, tmp->nb_samples);
        tmp->pts = k.next_pts;
        k.next_pts += tmp->nb_samples;
        encode(k, oc, tmp, pkt);
    }
}

// Decodes every packet of the source, handing each frame to fn.
template <typename Fn> static void decode_all(Source &s, AVPacket *pkt, AVFrame *frame, Fn fn)
{
    while (av_read_frame(s.fc, pkt) >= 0) {
        CHECK(avcodec_send_packet(s.dec, pkt));
        av_packet_unref(pkt);
        while (avcodec_receive_frame(s.dec, frame) >= 0) {
            frame->pts = frame->best_effort_timestamp;
            fn(frame);
            av_frame_unref(frame);
        }
    }
    avcodec_send_packet(s.dec, nullptr);
    while (avcodec_receive_frame(s.dec, frame) >= 0) {
        frame->pts = frame->best_effort_timestamp;
        fn(frame);
        av_frame_unref(frame);
    }
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s 1|2 seconds output\n", argv[0]);
        return 2;
    }
    avdevice_register_all();
    av_log_set_level(AV_LOG_ERROR);
    int mode = atoi(argv[1]);
    std::string secs = argv[2];
    std::string out = argv[3];
    AVPacket *pkt = av_packet_alloc(), *opkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc(), *tmp = av_frame_alloc();

    Source v = source_open("testsrc2=s=1920x1080:r=25:d=" + secs);
    if (mode == 1) {
        Source a = source_open("sine=d=" + secs);
        AVFormatContext *oc = mux_open(out);
        Sink vk, ak;
        video_sink_open(vk, oc, v.dec, 1920, 1080);
        audio_sink_open(ak, oc, a.dec);
        CHECK(avformat_write_header(oc, nullptr));
        // interleave by reading alternately until both sources end
        bool v_done = false, a_done = false;
        while (!v_done || !a_done) {
            bool pick_video = !v_done && (a_done || av_compare_ts(vk.next_pts, vk.enc->time_base,
                                                                  ak.next_pts, ak.enc->time_base) <= 0);
            Source &s = pick_video ? v : a;
            if (av_read_frame(s.fc, pkt) < 0) {
                avcodec_send_packet(s.dec, nullptr);
                (pick_video ? v_done : a_done) = true;
            } else {
                CHECK(avcodec_send_packet(s.dec, pkt));
                av_packet_unref(pkt);
            }
            while (avcodec_receive_frame(s.dec, frame) >= 0) {
                frame->pts = frame->best_effort_timestamp;
                if (pick_video) {
                    vk.next_pts = frame->pts + 1;
                    video_feed(vk, oc, frame, opkt);
                } else {
                    audio_feed(ak, oc, frame, opkt, tmp);
                }
                av_frame_unref(frame);
            }
        }
        audio_feed(ak, oc, nullptr, opkt, tmp);
        encode(vk, oc, nullptr, opkt);
        encode(ak, oc, nullptr, opkt);
        CHECK(av_write_trailer(oc));
        avio_closep(&oc->pb);
        avformat_free_context(oc);
    } else {
        const int sizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 360}};
        AVFormatContext *ocs[3];
        Sink ks[3];
        for (int i = 0; i < 3; i++) {
            ocs[i] = mux_open(out + "_" + std::to_string(i) + ".mp4");
            video_sink_open(ks[i], ocs[i], v.dec, sizes[i][0], sizes[i][1]);
            CHECK(avformat_write_header(ocs[i], nullptr));
        }
        decode_all(v, pkt, frame, [&](AVFrame *f) {
            for (int i = 0; i < 3; i++)
                video_feed(ks[i], ocs[i], f, opkt);
        });
        for (int i = 0; i < 3; i++) {
            encode(ks[i], ocs[i], nullptr, opkt);
            CHECK(av_write_trailer(ocs[i]));
            avio_closep(&ocs[i]->pb);
            avformat_free_context(ocs[i]);
        }
    }
    av_packet_free(&pkt);
    av_packet_free(&opkt);
    av_frame_free(&frame);
    av_frame_free(&tmp);
    return 0;
}
