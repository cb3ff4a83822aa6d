// The reference loop of the transcode benchmark (transcode_bench.py): the
// same decode, scale and encode work as vextra's transcode cases, written as
// one plain loop over the media libraries on a single thread of ours (the
// encoders keep their own automatic threads, as in vextra).
//
//   transcode_loop 1 <input> <out.mp4>
//       the input's video to libx264 (preset veryfast, crf 23) and its audio
//       to aac
//   transcode_loop 2 <input> <out_prefix>
//       the input's video to three outputs of 1920x1080, 1280x720 and
//       640x360 (libx264 veryfast, crf 23 each)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Evaluates its argument once and ends the process on a negative result, printing the expression
// and the library's message. Positive results such as stream indexes and sample counts pass. The
// do-while makes it one statement, so it can stand as the body of an else without braces.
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

// The opened input. A null adec means there is no audio, and main tests it before each audio step.
struct Source {
    AVFormatContext *fc = nullptr;
    AVCodecContext *vdec = nullptr, *adec = nullptr;
    int vi = -1, ai = -1;
};

static AVCodecContext *decoder_open(AVStream *st)
{
    const AVCodec *c = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext *dec = avcodec_alloc_context3(c);
    CHECK(avcodec_parameters_to_context(dec, st->codecpar));
    // Packets go to the decoder in the stream's time base, so its frames are stamped in it too.
    // video_sink_open later copies this and the frame rate to the encoder.
    dec->pkt_timebase = st->time_base;
    dec->framerate = st->avg_frame_rate;
    // the decoders' own automatic threads, as vextra leaves them
    dec->thread_count = 0;
    CHECK(avcodec_open2(dec, c, nullptr));
    return dec;
}

static Source source_open(const char *path)
{
    Source s;
    CHECK(avformat_open_input(&s.fc, path, nullptr, nullptr));
    CHECK(avformat_find_stream_info(s.fc, nullptr));
    // A missing stream gives a negative code. Video is required, so the check below exits without
    // it; audio is optional.
    s.vi = av_find_best_stream(s.fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    s.ai = av_find_best_stream(s.fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    CHECK(s.vi);
    s.vdec = decoder_open(s.fc->streams[s.vi]);
    if (s.ai >= 0)
        s.adec = decoder_open(s.fc->streams[s.ai]);
    return s;
}

// One encoder and its output stream. The scaler and its frame stay null when pictures can go in
// unchanged; the resampler, the queue and next_pts serve audio only.
struct Sink {
    AVCodecContext *enc = nullptr;
    AVStream *st = nullptr;
    SwsContext *sws = nullptr;
    AVFrame *scaled = nullptr;
    SwrContext *swr = nullptr;
    AVAudioFifo *fifo = nullptr;
    int64_t next_pts = 0;
};

// The container is guessed from the file name. The header is left to main, since the streams must
// be added first.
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
    // Sharing the decoder's time base lets video_feed pass timestamps on without rescaling.
    k.enc->time_base = dec->pkt_timebase;
    k.enc->framerate = dec->framerate;
    k.enc->sample_aspect_ratio = AVRational{1, 1};
    // Such containers, MP4 among them, keep the codec headers once in the file header and not in
    // the packets. The encoder builds them while opening, so the flag must be set before that.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        k.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(k.enc->priv_data, "preset", "veryfast", 0);
    av_opt_set(k.enc->priv_data, "crf", "23", 0);
    // the encoder's own automatic threads, as vextra leaves them
    k.enc->thread_count = 0;
    CHECK(avcodec_open2(k.enc, c, nullptr));
    k.st = avformat_new_stream(oc, nullptr);
    // Has to follow avcodec_open2, since the codec headers copied here exist only from then on.
    CHECK(avcodec_parameters_from_context(k.st->codecpar, k.enc));
    // Only a wish: writing the header may pick another time base, which is why encode rescales
    // each packet.
    k.st->time_base = k.enc->time_base;
    // A 1920x1080 source in YUV420P needs no scaler for the 1920x1080 output but gets one for
    // 1280x720 and 640x360.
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
    // A file may leave the layout unspecified: take the default for the count.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&k.enc->ch_layout, dec->ch_layout.nb_channels);
    else
        CHECK(av_channel_layout_copy(&k.enc->ch_layout, &dec->ch_layout));
    // One tick per sample, so next_pts can simply count samples.
    k.enc->time_base = AVRational{1, dec->sample_rate};
    k.enc->thread_count = 0;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        k.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    CHECK(avcodec_open2(k.enc, c, nullptr));
    k.st = avformat_new_stream(oc, nullptr);
    CHECK(avcodec_parameters_from_context(k.st->codecpar, k.enc));
    k.st->time_base = k.enc->time_base;
    // Rate and layout are the same on both sides, so only the sample format is converted. Using
    // the encoder's layout for the input also covers files that leave theirs unspecified.
    CHECK(swr_alloc_set_opts2(&k.swr, &k.enc->ch_layout, k.enc->sample_fmt, k.enc->sample_rate,
                              &k.enc->ch_layout, dec->sample_fmt,
                              dec->sample_rate, 0, nullptr));
    CHECK(swr_init(k.swr));
    // 4096 samples is only the starting size; the queue grows when a write needs more.
    k.fifo = av_audio_fifo_alloc(k.enc->sample_fmt, k.enc->ch_layout.nb_channels, 4096);
}

// Sends one frame and writes out every packet that is ready, so that the encoder has room for the
// next frame. A null frame starts the drain, and the loop then runs until end of file.
static void encode(Sink &k, AVFormatContext *oc, AVFrame *f, AVPacket *pkt)
{
    CHECK(avcodec_send_frame(k.enc, f));
    while (true) {
        int r = avcodec_receive_packet(k.enc, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return;
        CHECK(r);
        // The encoder's last packets come without a duration, and a last
        // sample of length zero is cut from the output: every picture lasts
        // one frame, as in the converter.
        if (k.enc->codec_type == AVMEDIA_TYPE_VIDEO && !pkt->duration && k.enc->framerate.num)
            pkt->duration = av_rescale_q(1, av_inv_q(k.enc->framerate), k.enc->time_base);
        // Converts the duration too, so a missing one has to be filled in first. At 25 frames per
        // second in 1/90000 ticks that is 3600, which becomes 512 in a 1/12800 stream.
        av_packet_rescale_ts(pkt, k.enc->time_base, k.st->time_base);
        pkt->stream_index = k.st->index;
        // Takes over the packet's reference and leaves it blank, so the same packet can be used
        // again without an unref.
        CHECK(av_interleaved_write_frame(oc, pkt));
    }
}

static void video_feed(Sink &k, AVFormatContext *oc, AVFrame *in, AVPacket *pkt)
{
    AVFrame *f = in;
    if (k.sws) {
        // Each picture gets a fresh buffer, because the encoder may still hold the last one for
        // lookahead. The unref also resets format and size, hence the lines that set them again.
        av_frame_unref(k.scaled);
        k.scaled->format = k.enc->pix_fmt;
        k.scaled->width = k.enc->width;
        k.scaled->height = k.enc->height;
        CHECK(av_frame_get_buffer(k.scaled, 0));
        sws_scale(k.sws, in->data, in->linesize, 0, in->height, k.scaled->data, k.scaled->linesize);
        // The scaler handles pixels only, so the timestamp is carried over by hand.
        k.scaled->pts = in->pts;
        f = k.scaled;
    }
    // The decoder leaves the source's picture type here, and the encoder would take it as an
    // order; clearing it lets the encoder choose.
    f->pict_type = AV_PICTURE_TYPE_NONE;
    encode(k, oc, f, pkt);
}

// Converts a decoded frame, queues its samples and encodes them in pieces of the encoder's frame
// size. A null frame empties the queue at the end.
static void audio_feed(Sink &k, AVFormatContext *oc, AVFrame *in, AVPacket *pkt, AVFrame *tmp)
{
    if (in) {
        uint8_t **buf = nullptr;
        // An upper bound used to size the buffer; the convert call returns the number of samples
        // really written.
        int n = (int)swr_get_out_samples(k.swr, in->nb_samples);
        CHECK(av_samples_alloc_array_and_samples(&buf, nullptr, k.enc->ch_layout.nb_channels, n,
                                                 k.enc->sample_fmt, 0));
        int got = swr_convert(k.swr, buf, n, (const uint8_t **)in->extended_data, in->nb_samples);
        CHECK(got);
        av_audio_fifo_write(k.fifo, (void **)buf, got);
        // Two allocations: the first pointer owns the sample block of all planes, and the array of
        // pointers is freed after it.
        av_freep(&buf[0]);
        av_freep(&buf);
    }
    // Only the last frame may be short. With a frame size of 1024 and input frames of 1152, the
    // first call encodes 1024 and keeps 128, the second keeps 256, and a null frame then sends
    // those 256.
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

// Sends one packet (null: the end) to the decoder and hands every frame it
// gives back to fn.
template <typename Fn> static void decode(AVCodecContext *dec, AVPacket *pkt, AVFrame *frame, Fn fn)
{
    // A null packet starts the drain. End of file from an already drained decoder is no error
    // here.
    int r = avcodec_send_packet(dec, pkt);
    if (r < 0 && r != AVERROR_EOF)
        CHECK(r);
    while (avcodec_receive_frame(dec, frame) >= 0) {
        // The library's best guess, which can fill in where the frame has no timestamp of its own.
        frame->pts = frame->best_effort_timestamp;
        fn(frame);
        // The frame is only lent to fn; whatever must outlive the call needs its own reference,
        // which the encoder takes when a frame is sent.
        av_frame_unref(frame);
    }
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s 1|2 input output\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    int mode = atoi(argv[1]);
    std::string out = argv[3];
    // Two packets, since encode runs inside decode and fills opkt while pkt still holds the input
    // packet.
    AVPacket *pkt = av_packet_alloc(), *opkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc(), *tmp = av_frame_alloc();

    Source src = source_open(argv[2]);
    AVCodecContext *vdec = src.vdec;
    if (mode == 1) {
        AVFormatContext *oc = mux_open(out);
        Sink vk, ak;
        video_sink_open(vk, oc, vdec, vdec->width, vdec->height);
        if (src.adec)
            audio_sink_open(ak, oc, src.adec);
        // Comes after both sinks have added their streams and before the first packet is written.
        CHECK(avformat_write_header(oc, nullptr));
        auto on_video = [&](AVFrame *f) { video_feed(vk, oc, f, opkt); };
        auto on_audio = [&](AVFrame *f) { audio_feed(ak, oc, f, opkt, tmp); };
        while (av_read_frame(src.fc, pkt) >= 0) {
            if (pkt->stream_index == src.vi)
                decode(vdec, pkt, frame, on_video);
            else if (pkt->stream_index == src.ai && src.adec)
                decode(src.adec, pkt, frame, on_audio);
            av_packet_unref(pkt);
        }
        // The order matters: the decoder's last frames must reach the encoder before a null frame
        // ends it. Audio has one more step between, which empties the sample queue.
        decode(vdec, nullptr, frame, on_video);
        encode(vk, oc, nullptr, opkt);
        if (src.adec) {
            decode(src.adec, nullptr, frame, on_audio);
            audio_feed(ak, oc, nullptr, opkt, tmp);
            encode(ak, oc, nullptr, opkt);
        }
        // Writes out packets still held for interleaving and finishes the file, so both encoders
        // must be drained by now.
        CHECK(av_write_trailer(oc));
        avio_closep(&oc->pb);
        avformat_free_context(oc);
    } else {
        const int sizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 360}};
        AVFormatContext *ocs[3];
        Sink ks[3];
        for (int i = 0; i < 3; i++) {
            // The third argument is a prefix here: "clip" gives clip_0.mp4, clip_1.mp4 and
            // clip_2.mp4.
            ocs[i] = mux_open(out + "_" + std::to_string(i) + ".mp4");
            video_sink_open(ks[i], ocs[i], vdec, sizes[i][0], sizes[i][1]);
            CHECK(avformat_write_header(ocs[i], nullptr));
        }
        // Each picture is decoded once and offered to the three sinks in turn; video_feed does not
        // release it, so the next sink can still read it.
        auto on_video = [&](AVFrame *f) {
            for (int i = 0; i < 3; i++)
                video_feed(ks[i], ocs[i], f, opkt);
        };
        while (av_read_frame(src.fc, pkt) >= 0) {
            if (pkt->stream_index == src.vi)
                decode(vdec, pkt, frame, on_video);
            av_packet_unref(pkt);
        }
        decode(vdec, nullptr, frame, on_video);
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
    // Freeing a null context does nothing, so an input without audio needs no test here.
    avcodec_free_context(&src.vdec);
    avcodec_free_context(&src.adec);
    avformat_close_input(&src.fc);
    return 0;
}
