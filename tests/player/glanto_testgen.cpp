/*
 * Builds a small media file from a TestMediaSpec, using the FFmpeg libraries to encode and mux it.
 * glanto_testgen_write opens one encoder for each wanted stream, attaches rotation and chapters,
 * writes the header, and then encodes generated pictures and noise in order of time, with the
 * subtitles slipped in at 0.2 s. A stream must have gone through open_encoder before write_packets
 * or write_subtitle uses it. Errors come back as negative codes and lead to one shared cleanup.
 */
#include "glanto_testgen.h"

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "compat.h"

int glanto_frame_code_level(int d)
{
    // Each digit owns a band of 13 levels and gets its middle, so a reader may be off by 6 either
    // way and (level - 16) / 13 still gives the digit. The values run from 22 for 0 to 217 for 15.
    return 16 + 13 * d + 6;
}

namespace {

// The format context owns st, while enc is freed by glanto_testgen_write. A null enc marks a
// stream that was not asked for.
struct OutStream {
    AVStream *st = nullptr;
    AVCodecContext *enc = nullptr;
};

int fail(const char *what, int err)
{
    av_log(nullptr, AV_LOG_ERROR, "testgen: %s: %s\n", what, av_err2str(err));
    return err;
}

int open_encoder(AVFormatContext *oc, OutStream *os, const char *name,
                 void (*setup)(AVCodecContext *, const TestMediaSpec &), const TestMediaSpec &spec)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return fail(name, AVERROR_ENCODER_NOT_FOUND);
    os->st = avformat_new_stream(oc, nullptr);
    os->enc = avcodec_alloc_context3(codec);
    if (!os->st || !os->enc)
        return AVERROR(ENOMEM);
    // Setup and the global header flag must come before avcodec_open2, which reads them; the
    // parameters are copied afterwards, because opening may fill in extradata that the container
    // needs. On failure enc stays in os for the caller's cleanup.
    setup(os->enc, spec);
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        os->enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(os->enc, codec, nullptr);
    if (ret < 0)
        return fail(name, ret);
    ret = avcodec_parameters_from_context(os->st->codecpar, os->enc);
    if (ret < 0)
        return ret;
    os->st->time_base = os->enc->time_base;
    return 0;
}

int write_packets(AVFormatContext *oc, OutStream *os, AVFrame *frame)
{
    int ret = avcodec_send_frame(os->enc, frame);
    if (ret < 0)
        return fail("send frame", ret);
    AVPacket *pkt = av_packet_alloc();
    // A null frame makes the encoder drain, which ends with EOF; a normal frame ends with EAGAIN
    // when more input is wanted. Both count as success. Packets are rescaled since the muxer may
    // have changed the stream's time base when it wrote the header.
    while ((ret = avcodec_receive_packet(os->enc, pkt)) >= 0) {
        av_packet_rescale_ts(pkt, os->enc->time_base, os->st->time_base);
        pkt->stream_index = os->st->index;
        if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
            break;
    }
    av_packet_free(&pkt);
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

int write_subtitle(AVFormatContext *oc, OutStream *os, bool bitmap)
{
    AVSubtitle sub{};
    AVSubtitleRect rect{};
    AVSubtitleRect *rects[1] = {&rect};
    std::vector<uint8_t> pixels;
    uint32_t palette[4] = {0x00000000, 0xffff0000, 0xff000000, 0xffffffff};
    sub.pts = 200000; // 0.2 s
    sub.start_display_time = 0;
    sub.end_display_time = 600;
    sub.num_rects = 1;
    sub.rects = rects;
    if (bitmap) {
        rect.type = SUBTITLE_BITMAP;
        rect.x = 8;
        rect.y = 8;
        rect.w = 16;
        rect.h = 8;
        rect.nb_colors = 4;
        pixels.assign(rect.w * rect.h, 1); // every pixel opaque red
        rect.data[0] = pixels.data();
        rect.linesize[0] = rect.w;
        rect.data[1] = (uint8_t *)palette;
        rect.linesize[1] = 4 * 4;
    } else {
        rect.type = SUBTITLE_ASS;
        rect.ass = (char *)"0,0,Default,,0,0,0,,a text line";
    }
    uint8_t buf[65536];
    int size = avcodec_encode_subtitle(os->enc, buf, sizeof(buf), &sub);
    if (size < 0)
        return fail("encode subtitle", size);
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return AVERROR(ENOMEM);
    int ret = av_new_packet(pkt, size);
    if (ret >= 0) {
        memcpy(pkt->data, buf, size);
        // In a time base of 1/1000 the start is 200 and the duration 600, so the subtitle lasts
        // until 0.8 s.
        pkt->pts = pkt->dts = av_rescale_q(sub.pts, AVRational{1, AV_TIME_BASE}, os->st->time_base);
        pkt->duration = av_rescale_q(600, AVRational{1, 1000}, os->st->time_base);
        pkt->stream_index = os->st->index;
        ret = av_interleaved_write_frame(oc, pkt);
    }
    av_packet_free(&pkt);
    return ret;
}

void setup_video(AVCodecContext *c, const TestMediaSpec &s)
{
    c->width = s.video_width;
    c->height = s.video_height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, s.video_fps};
    c->framerate = AVRational{s.video_fps, 1};
}

void setup_audio(AVCodecContext *c, const TestMediaSpec &s)
{
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    c->sample_rate = s.audio_rate;
    av_channel_layout_default(&c->ch_layout, s.audio_channels);
    c->time_base = AVRational{1, s.audio_rate};
}

void setup_dvdsub(AVCodecContext *c, const TestMediaSpec &s)
{
    c->width = s.video_width ? s.video_width : 64;
    c->height = s.video_height ? s.video_height : 48;
    c->time_base = AVRational{1, 1000};
}

void setup_subrip(AVCodecContext *c, const TestMediaSpec &)
{
    c->time_base = AVRational{1, 1000};
    static const char header[] = "[Script Info]\r\nScriptType: v4.00+\r\n\r\n"
                                 "[Events]\r\nFormat: Layer, Start, End, Style, Text\r\n";
    // The header goes on the heap because avcodec_free_context frees it. It has to be set before
    // the encoder is opened, which reads it.
    c->subtitle_header = (uint8_t *)av_strdup(header);
    c->subtitle_header_size = (int)strlen(header);
}

void fill_video_frame(AVFrame *f, int k, const TestMediaSpec &s)
{
    // With codes, frame 37 has the digits 5 and 2, hence level 87 on the left and 48 on the right;
    // the pattern repeats after 256 frames. Without codes the whole picture has one level between
    // 16 and 215, here 75.
    int lo = s.frame_codes ? glanto_frame_code_level(k % 16) : 16 + (k * 7) % 200;
    int hi = s.frame_codes ? glanto_frame_code_level((k / 16) % 16) : lo;
    for (int y = 0; y < f->height; y++)
        for (int x = 0; x < f->width; x++)
            f->data[0][y * f->linesize[0] + x] = (uint8_t)(x < f->width / 2 ? lo : hi);
    // 128 is neutral chroma, so the picture stays grey; both planes have half the width and
    // height.
    for (int y = 0; y < f->height / 2; y++) {
        memset(f->data[1] + y * f->linesize[1], 128, f->width / 2);
        memset(f->data[2] + y * f->linesize[2], 128, f->width / 2);
    }
}

} // namespace

int glanto_testgen_write(const std::string &path, const TestMediaSpec &spec)
{
    AVFormatContext *oc = nullptr;
    int ret = avformat_alloc_output_context2(&oc, nullptr, spec.format.c_str(), path.c_str());
    if (ret < 0)
        return fail("output", ret);
    // What the cleanup at end needs is declared before the first goto, as C++ does not allow a
    // jump past an initialisation.
    OutStream video;
    std::vector<OutStream> audio(spec.audio_streams);
    OutStream dvdsub, subrip;
    AVFrame *frame = av_frame_alloc();
    uint32_t seed = 12345;

    // ffv1 is lossless, so the grey levels come back exactly as they were written.
    if (spec.video_width &&
        (ret = open_encoder(oc, &video, spec.format == "mp4" ? "mpeg4" : "ffv1", setup_video,
                            spec)) < 0)
        goto end;
    if (video.st && spec.rotation) {
        uint8_t *m = av_stream_new_side_data(video.st, AV_PKT_DATA_DISPLAYMATRIX,
                                             9 * sizeof(int32_t));
        if (!m) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        // The setter takes counter-clockwise degrees.
        av_display_rotation_set((int32_t *)m, -spec.rotation);
    }
    for (auto &a : audio)
        if ((ret = open_encoder(oc, &a, "pcm_s16le", setup_audio, spec)) < 0)
            goto end;
    if (spec.dvdsub && (ret = open_encoder(oc, &dvdsub, "dvdsub", setup_dvdsub, spec)) < 0)
        goto end;
    if (spec.subrip && (ret = open_encoder(oc, &subrip, "subrip", setup_subrip, spec)) < 0)
        goto end;

    if (spec.chapters > 0) {
        oc->chapters = (AVChapter **)av_calloc(spec.chapters, sizeof(*oc->chapters));
        if (!oc->chapters) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        int64_t total = (int64_t)(spec.seconds * 1000);
        for (int i = 0; i < spec.chapters; i++) {
            AVChapter *ch = (AVChapter *)av_mallocz(sizeof(AVChapter));
            if (!ch) {
                ret = AVERROR(ENOMEM);
                goto end;
            }
            ch->id = i + 1;
            ch->time_base = AVRational{1, 1000};
            // Both ends round the same way, so each chapter ends where the next one starts: 7 s in
            // three parts gives 0, 2333, 4666 and 7000.
            ch->start = total * i / spec.chapters;
            ch->end = total * (i + 1) / spec.chapters;
            // Counting a chapter only once it is filled in lets avformat_free_context free exactly
            // those stored if a later allocation fails.
            oc->chapters[oc->nb_chapters++] = ch;
        }
    }

    if (!(oc->oformat->flags & AVFMT_NOFILE) &&
        (ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        fail(path.c_str(), ret);
        goto end;
    }
    if ((ret = avformat_write_header(oc, nullptr)) < 0) {
        fail("header", ret);
        goto end;
    }

    {
        int nb_video = video.enc ? (int)lrint(spec.seconds * spec.video_fps) : 0;
        const int block = 800;
        int64_t nb_samples = (int64_t)lrint(spec.seconds * spec.audio_rate);
        int v = 0;
        int64_t a = 0;
        bool subs_written = false;
        while (v < nb_video || (!audio.empty() && a < nb_samples)) {
            // A finished stream gets the time 1e30, so the other one is chosen from then on; at
            // equal times video goes first.
            double tv = v < nb_video ? (double)v / spec.video_fps : 1e30;
            double ta = (!audio.empty() && a < nb_samples) ? (double)a / spec.audio_rate : 1e30;
            if (!subs_written && FFMIN(tv, ta) >= 0.2) {
                if (dvdsub.enc && (ret = write_subtitle(oc, &dvdsub, true)) < 0)
                    goto end;
                if (subrip.enc && (ret = write_subtitle(oc, &subrip, false)) < 0)
                    goto end;
                subs_written = true;
            }
            if (tv <= ta) {
                // The encoder may keep a reference to the last picture, so each one gets a fresh
                // buffer.
                av_frame_unref(frame);
                frame->format = AV_PIX_FMT_YUV420P;
                frame->width = spec.video_width;
                frame->height = spec.video_height;
                if ((ret = av_frame_get_buffer(frame, 0)) < 0)
                    goto end;
                fill_video_frame(frame, v, spec);
                frame->pts = v;
                if ((ret = write_packets(oc, &video, frame)) < 0)
                    goto end;
                v++;
            } else {
                // The last block may be shorter: 0.25 s at 8 kHz is written as 800, 800 and 400
                // samples.
                int n = (int)FFMIN((int64_t)block, nb_samples - a);
                for (size_t s = 0; s < audio.size(); s++) {
                    av_frame_unref(frame);
                    frame->format = AV_SAMPLE_FMT_S16;
                    frame->sample_rate = spec.audio_rate;
                    av_channel_layout_default(&frame->ch_layout, spec.audio_channels);
                    frame->nb_samples = n;
                    if ((ret = av_frame_get_buffer(frame, 0)) < 0)
                        goto end;
                    int16_t *p = (int16_t *)frame->data[0];
                    for (int i = 0; i < n * spec.audio_channels; i++) {
                        // One seed runs through all audio streams, so two of them get different
                        // samples, taking turns block by block.
                        seed = seed * 1103515245u + 12345u;
                        p[i] = (int16_t)((seed >> 16) & 0x3fff) - 0x2000;
                    }
                    frame->pts = a;
                    if ((ret = write_packets(oc, &audio[s], frame)) < 0)
                        goto end;
                }
                a += n;
            }
        }
        // A file that ends before 0.2 s still gets its subtitles.
        if (!subs_written) {
            if (dvdsub.enc && (ret = write_subtitle(oc, &dvdsub, true)) < 0)
                goto end;
            if (subrip.enc && (ret = write_subtitle(oc, &subrip, false)) < 0)
                goto end;
        }
        // Draining gets out packets that the encoders still hold and has to come before the
        // trailer.
        if (video.enc && (ret = write_packets(oc, &video, nullptr)) < 0)
            goto end;
        for (auto &as : audio)
            if ((ret = write_packets(oc, &as, nullptr)) < 0)
                goto end;
    }
    ret = av_write_trailer(oc);

// Success passes through here too. The free calls accept null, and the file is closed before the
// context that holds pb is freed.
end:
    av_frame_free(&frame);
    avcodec_free_context(&video.enc);
    for (auto &as : audio)
        avcodec_free_context(&as.enc);
    avcodec_free_context(&dvdsub.enc);
    avcodec_free_context(&subrip.enc);
    if (oc && oc->pb && !(oc->oformat->flags & AVFMT_NOFILE))
        avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ret;
}
