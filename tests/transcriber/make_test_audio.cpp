// Writes test audio through the media libraries' encoders: channel k holds a
// sine at 440 * (k + 1) Hz. The container follows the file name's extension;
// MP3 files carry no ID3 tag and no encoder info frame (so no gapless length).
//   make_test_audio OUT CODEC RATE CHANNELS SECONDS [--speakers]
// --speakers: the left channel is loud in the first half and quiet in the
// second, the right channel the other way round.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

// Prints the library's text for err and returns 1, so that main can report and leave in one
// statement.
int fail(const char *what, int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE];
    av_make_error_string(buf, sizeof buf, err);
    fprintf(stderr, "make_test_audio: %s: %s\n", what, buf);
    return 1;
}

// Stores v, expected within -1 to 1, as sample i of channel ch in the frame's own format. In
// stereo, sample 5 of channel 1 is index 11 of the single interleaved plane, or index 5 of plane 1
// when planar.
void put_sample(AVFrame *f, int ch, int i, double v) {
    auto fmt = (AVSampleFormat)f->format;
    bool planar = av_sample_fmt_is_planar(fmt);
    int nch = f->ch_layout.nb_channels;
    int idx = planar ? i : i * nch + ch;
    // extended_data also reaches planes beyond the fixed-size data array, which planar audio with
    // many channels needs.
    uint8_t *base = f->extended_data[planar ? ch : 0];
    // Mapping to the packed format lets one case serve both layouts, since idx and base already
    // account for the difference.
    switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_S16: ((int16_t *)base)[idx] = (int16_t)lrint(v * 32767.0); break;
    case AV_SAMPLE_FMT_S32: ((int32_t *)base)[idx] = (int32_t)lrint(v * 2147483647.0); break;
    case AV_SAMPLE_FMT_FLT: ((float *)base)[idx] = (float)v; break;
    case AV_SAMPLE_FMT_DBL: ((double *)base)[idx] = v; break;
    default: break;
    }
}

// Moves every packet the encoder has ready into the file. It must run after each frame sent and
// once more after the flush.
int drain(AVCodecContext *enc, AVFormatContext *fmt, AVStream *st, AVPacket *pkt) {
    int ret;
    while ((ret = avcodec_receive_packet(enc, pkt)) >= 0) {
        // The encoder counts in samples, but the muxer may have chosen another time base when the
        // header was written.
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        // This call takes over the packet's data and leaves pkt blank, so the same pkt can be used
        // for the next one.
        if ((ret = av_interleaved_write_frame(fmt, pkt)) < 0) return ret;
    }
    // EAGAIN means the encoder wants more input and EOF that it is fully flushed; both are normal
    // ends.
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: make_test_audio OUT CODEC RATE CHANNELS SECONDS [--speakers]\n");
        return 2;
    }
    const char *out = argv[1];
    const AVCodec *codec = avcodec_find_encoder_by_name(argv[2]);
    int rate = atoi(argv[3]), nch = atoi(argv[4]);
    double seconds = atof(argv[5]);
    bool speakers = argc > 6 && strcmp(argv[6], "--speakers") == 0;
    if (!codec) return fail("encoder", AVERROR_ENCODER_NOT_FOUND);

    AVFormatContext *fmt = nullptr;
    int ret = avformat_alloc_output_context2(&fmt, nullptr, nullptr, out);
    if (ret < 0) return fail("container", ret);
    AVStream *st = avformat_new_stream(fmt, nullptr);
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    enc->sample_rate = rate;
    // Takes the first format the encoder lists, which put_sample then has to write.
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&enc->ch_layout, nch);
    // One tick is one sample, so a frame's pts is simply the number of samples before it.
    enc->time_base = AVRational{1, rate};
    // Some containers keep the codec setup in their header. The flag must be set before the
    // encoder is opened, or that data is not produced in time for the header.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((ret = avcodec_open2(enc, codec, nullptr)) < 0) return fail("open encoder", ret);
    avcodec_parameters_from_context(st->codecpar, enc);
    st->time_base = enc->time_base;
    if ((ret = avio_open(&fmt->pb, out, AVIO_FLAG_WRITE)) < 0) return fail("open output", ret);
    AVDictionary *opts = nullptr;
    if (strcmp(fmt->oformat->name, "mp3") == 0) {
        av_dict_set(&opts, "id3v2_version", "0", 0);
        av_dict_set(&opts, "write_id3v1", "0", 0);
        av_dict_set(&opts, "write_xing", "0", 0);
    }
    if ((ret = avformat_write_header(fmt, &opts)) < 0) return fail("header", ret);
    // The header call leaves unused options in the dictionary, which still has to be freed.
    av_dict_free(&opts);

    const long total = lrint(seconds * rate);
    // A frame_size of 0 means the encoder accepts any length, as PCM does, so 1024 is used.
    const int chunk = enc->frame_size > 0 ? enc->frame_size : 1024;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    for (long done = 0; done < total;) {
        int n = (int)(total - done < chunk ? total - done : chunk);
        // With 2500 samples and frames of 1152, the third frame has 196 real samples but is sent
        // with all 1152.
        if (enc->frame_size > 0 &&
            !(codec->capabilities & (AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME)))
            n = chunk;  // the last frame is padded with silence
        // The encoder may still hold the previous buffer, so each round drops its reference and
        // gets a new one. This also resets the fields, which is why they are set again.
        av_frame_unref(frame);
        frame->format = enc->sample_fmt;
        frame->sample_rate = rate;
        frame->nb_samples = n;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        if ((ret = av_frame_get_buffer(frame, 0)) < 0) return fail("frame", ret);
        for (int i = 0; i < n; i++) {
            long s = done + i;
            for (int c = 0; c < nch; c++) {
                double v = 0.0;
                if (s < total) {
                    double amp = 0.5;
                    // The two tests agree for channel 0 in the first half and for the other
                    // channels in the second, which makes exactly those loud.
                    if (speakers) amp = ((s < total / 2) == (c == 0)) ? 0.8 : 0.02;
                    // The phase comes from the absolute position s, so the sine runs on without a
                    // jump between frames.
                    v = amp * sin(2.0 * M_PI * 440.0 * (c + 1) * (double)s / rate);
                }
                put_sample(frame, c, i, v);
            }
        }
        frame->pts = done;
        if ((ret = avcodec_send_frame(enc, frame)) < 0) return fail("encode", ret);
        if ((ret = drain(enc, fmt, st, pkt)) < 0) return fail("write", ret);
        done += n;
    }
    // A null frame tells the encoder that input is over; the drain that follows fetches the
    // packets it was holding back, before the trailer closes the file.
    avcodec_send_frame(enc, nullptr);
    if ((ret = drain(enc, fmt, st, pkt)) < 0) return fail("write", ret);
    if ((ret = av_write_trailer(fmt)) < 0) return fail("trailer", ret);
    avio_closep(&fmt->pb);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    avformat_free_context(fmt);
    return 0;
}
