// "avformat": encodes the composition into a file through the media
// libraries. The output is opened when the consumer starts and finished
// (encoders flushed, trailer written) when it stops, so a render that is
// stopped early still leaves a complete file. "f", "vcodec" or "acodec" set
// to "list" print the muxers or encoders instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "compat.h"
#include "zorv_consumer.h"
#include "zorv_log.h"
#include "zorv_services.h"

namespace {

// The context belongs to this struct's owner and is freed in release(), while the stream belongs
// to the AVFormatContext and goes away with it. next_pts counts in units of the context's time
// base: pictures for video, samples for audio.
struct Encoder {
    AVCodecContext *ctx = nullptr;
    AVStream *stream = nullptr;
    int64_t next_pts = 0;
};

// State of one output from avformat_open to avformat_finish. A null ctx in video or audio means
// the file has no such stream, and writing and finishing test exactly that before touching the
// scaler, resampler or queue.
struct AvOut {
    AVFormatContext *oc = nullptr;
    Encoder video, audio;
    SwsContext *sws = nullptr;
    SwrContext *swr = nullptr;
    AVAudioFifo *fifo = nullptr;
    AVFrame *vframe = nullptr;
    AVFrame *aframe = nullptr;
    AVPacket *pkt = nullptr;
    // Set only after avformat_write_header succeeded; without a header, av_write_trailer must not
    // be called, so avformat_finish checks this first.
    bool header_written = false;
    bool failed = false;

    // Runs before each open, after each finish and on destroy. Every pointer ends up null again,
    // so repeated calls and calls on a half-built output do no harm.
    void release()
    {
        avcodec_free_context(&video.ctx);
        avcodec_free_context(&audio.ctx);
        sws_freeContext(sws);
        sws = nullptr;
        swr_free(&swr);
        if (fifo)
            av_audio_fifo_free(fifo);
        fifo = nullptr;
        av_frame_free(&vframe);
        av_frame_free(&aframe);
        av_packet_free(&pkt);
        if (oc) {
            // Formats flagged AVFMT_NOFILE do their own output, so avformat_open made no pb for
            // them and there is none to close.
            if (!(oc->oformat->flags & AVFMT_NOFILE))
                avio_closep(&oc->pb);
            avformat_free_context(oc);
            oc = nullptr;
        }
        header_written = failed = false;
        // Puts next_pts back to 0 for the next run and drops the stream pointers, which were freed
        // together with oc.
        video = Encoder();
        audio = Encoder();
    }
};

// "2M", "128k", "800000".
int64_t parse_rate(const char *text)
{
    if (!text || !*text)
        return 0;
    // strtod leaves end at the suffix: "128k" gives 128 and then 128000, "2M" gives 2000000. A
    // lower-case "m" is not a suffix here, so "2m" is just 2.
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end && (*end == 'k' || *end == 'K'))
        v *= 1000;
    else if (end && *end == 'M')
        v *= 1000000;
    // Zero stands for "no usable rate", also for negative numbers and text without a number; the
    // callers then keep the encoder's default.
    return v > 0 ? (int64_t)v : 0;
}

// The name passes through the YAML scalar helper so that the list stays parseable; the returned
// string is ours to free.
void print_item(const char *name)
{
    char *scalar = zorv_properties_yaml_scalar(name);
    printf("  - %s\n", scalar);
    free(scalar);
}

// Writes one YAML document, from "---" to "...". The type matters only for encoders; muxers are
// listed whatever they carry.
void print_list(const char *title, AVMediaType type, bool muxers)
{
    printf("---\n%s:\n", title);
    if (muxers) {
        void *it = nullptr;
        while (const AVOutputFormat *f = av_muxer_iterate(&it))
            print_item(f->name);
    } else {
        void *it = nullptr;
        // The iterator yields decoders as well as encoders, hence the test on both role and type.
        while (const AVCodec *c = av_codec_iterate(&it))
            if (av_codec_is_encoder(c) && c->type == type)
                print_item(c->name);
    }
    printf("...\n");
    fflush(stdout);
}

bool is_list(zorv_properties p, const char *name)
{
    const char *v = zorv_properties_get(p, name);
    return v && !strcmp(v, "list");
}

// Returns nullptr in two cases: a named encoder that does not exist or has the wrong type, which
// is logged, and a container without a default for this medium, which is not. avformat_open tells
// them apart by looking at the property again.
const AVCodec *pick_encoder(zorv_properties props, const char *name, AVCodecID fallback, AVMediaType type)
{
    const char *chosen = zorv_properties_get(props, name);
    if (chosen && *chosen) {
        const AVCodec *c = avcodec_find_encoder_by_name(chosen);
        if (!c || c->type != type) {
            zorv_log(ZORV_LOG_ERROR, "avformat: no %s encoder named %s\n",
                     type == AVMEDIA_TYPE_VIDEO ? "video" : "audio", chosen);
            return nullptr;
        }
        return c;
    }
    return fallback == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(fallback);
}

// The order matters: flags must be set before avcodec_open2, and the stream parameters can be
// copied only afterwards, because opening the encoder fills in details such as its extradata.
int open_encoder(AvOut *o, Encoder *e, const AVCodec *codec)
{
    // Such containers keep the codec headers once in the file header instead of repeating them in
    // the packets.
    if (o->oc->oformat->flags & AVFMT_GLOBALHEADER)
        e->ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(e->ctx, codec, nullptr);
    if (rc < 0) {
        zorv_log(ZORV_LOG_ERROR, "avformat: cannot open encoder %s: %s\n", codec->name, av_err2str(rc));
        return rc;
    }
    e->stream = avformat_new_stream(o->oc, nullptr);
    if (!e->stream)
        return AVERROR(ENOMEM);
    // Only a hint: the muxer may choose another time base when the header is written, which is why
    // drain rescales every packet.
    e->stream->time_base = e->ctx->time_base;
    return avcodec_parameters_from_context(e->stream->codecpar, e->ctx);
}

int setup_video(zorv_consumer self, AvOut *o, const AVCodec *codec)
{
    zorv_profile pr = self->profile;
    Encoder &e = o->video;
    e.ctx = avcodec_alloc_context3(codec);
    e.ctx->width = pr->width;
    e.ctx->height = pr->height;
    // One tick is one picture, at 25/1 a time base of 1/25, so timestamps can simply count
    // pictures.
    e.ctx->time_base = AVRational{pr->frame_rate_den, pr->frame_rate_num};
    e.ctx->framerate = AVRational{pr->frame_rate_num, pr->frame_rate_den};
    e.ctx->sample_aspect_ratio = AVRational{pr->sample_aspect_num, pr->sample_aspect_den};
    e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Takes planar 4:2:0 if the encoder lists it, since that is the layout avformat_write scales
    // from; otherwise the encoder's first format. The list ends with AV_PIX_FMT_NONE.
    if (codec->pix_fmts) {
        e.ctx->pix_fmt = codec->pix_fmts[0];
        for (const AVPixelFormat *f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; f++)
            if (*f == AV_PIX_FMT_YUV420P)
                e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    e.ctx->colorspace = pr->colorspace == 709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
    e.ctx->color_range = AVCOL_RANGE_MPEG;
    // Zero lets libavcodec choose the number of threads.
    e.ctx->thread_count = 0;
    if (int64_t rate = parse_rate(zorv_properties_get(self->properties, "vb")))
        e.ctx->bit_rate = rate;
    int rc = open_encoder(o, &e, codec);
    if (rc < 0)
        return rc;
    // This one frame is reused for every picture; avformat_write makes it writable again each
    // time.
    o->vframe = av_frame_alloc();
    o->vframe->format = e.ctx->pix_fmt;
    o->vframe->width = pr->width;
    o->vframe->height = pr->height;
    return av_frame_get_buffer(o->vframe, 0);
}

int setup_audio(zorv_consumer self, AvOut *o, const AVCodec *codec)
{
    Encoder &e = o->audio;
    e.ctx = avcodec_alloc_context3(codec);
    e.ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    e.ctx->sample_rate = ZORV_AUDIO_RATE;
    // Keeps ZORV_AUDIO_RATE if the encoder lists it and otherwise takes the first listed rate,
    // leaving the conversion to the resampler. The list ends with 0.
    if (codec->supported_samplerates) {
        e.ctx->sample_rate = codec->supported_samplerates[0];
        for (const int *r = codec->supported_samplerates; *r; r++)
            if (*r == ZORV_AUDIO_RATE)
                e.ctx->sample_rate = ZORV_AUDIO_RATE;
    }
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&e.ctx->ch_layout, &stereo);
    // Stereo is kept if listed, else the first layout is used. An entry without channels ends the
    // list.
    if (codec->ch_layouts) {
        bool found = false;
        for (const AVChannelLayout *l = codec->ch_layouts; l->nb_channels; l++)
            if (!av_channel_layout_compare(l, &stereo))
                found = true;
        if (!found) {
            av_channel_layout_uninit(&e.ctx->ch_layout);
            av_channel_layout_copy(&e.ctx->ch_layout, &codec->ch_layouts[0]);
        }
    }
    e.ctx->time_base = AVRational{1, e.ctx->sample_rate};
    if (int64_t rate = parse_rate(zorv_properties_get(self->properties, "ab")))
        e.ctx->bit_rate = rate;
    int rc = open_encoder(o, &e, codec);
    if (rc < 0)
        return rc;
    // The input side is fixed: interleaved 16-bit stereo at ZORV_AUDIO_RATE. The output side is
    // whatever was settled with the encoder above, so this has to follow those choices.
    rc = swr_alloc_set_opts2(&o->swr, &e.ctx->ch_layout, e.ctx->sample_fmt, e.ctx->sample_rate, &stereo,
                             AV_SAMPLE_FMT_S16, ZORV_AUDIO_RATE, 0, nullptr);
    if (rc < 0 || (rc = swr_init(o->swr)) < 0)
        return rc;
    // The samples that come with a picture rarely fill whole encoder frames, so they are queued
    // here. 4096 is only the starting size, as the queue grows when written to.
    o->fifo = av_audio_fifo_alloc(e.ctx->sample_fmt, e.ctx->ch_layout.nb_channels, 4096);
    o->aframe = av_frame_alloc();
    return o->fifo && o->aframe ? 0 : AVERROR(ENOMEM);
}

// Moves every packet the encoder has ready into the file. EAGAIN means it wants more input and EOF
// that it is fully flushed; both are a normal end.
int drain(AvOut *o, Encoder *e)
{
    while (true) {
        int rc = avcodec_receive_packet(e->ctx, o->pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return 0;
        if (rc < 0)
            return rc;
        // For instance, with an encoder base of 1/25 and a stream base of 1/12800, timestamp 3
        // becomes 1536.
        av_packet_rescale_ts(o->pkt, e->ctx->time_base, e->stream->time_base);
        o->pkt->stream_index = e->stream->index;
        // Takes over the packet's data and leaves the packet blank, so the same one can receive
        // again without an unref.
        rc = av_interleaved_write_frame(o->oc, o->pkt);
        if (rc < 0)
            return rc;
    }
}

// A null frame starts the flush, after which the encoder gives up its delayed packets. Draining
// after every send also keeps the encoder from refusing the next frame because its output is full.
int encode(AvOut *o, Encoder *e, AVFrame *f)
{
    int rc = avcodec_send_frame(e->ctx, f);
    if (rc < 0 && rc != AVERROR_EOF)
        return rc;
    return drain(o, e);
}

// Encodes whole encoder frames from the sound queue; at the end also the rest.
int encode_sound(AvOut *o, bool last)
{
    Encoder &e = o->audio;
    // Encoders that accept any frame length report 0; they get blocks of 1024.
    int frame_size = e.ctx->frame_size > 0 ? e.ctx->frame_size : 1024;
    bool variable = e.ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    // With a frame size of 1024, 1920 queued samples give one frame and leave 896 for the next
    // call, unless last is set.
    while (av_audio_fifo_size(o->fifo) >= frame_size || (last && av_audio_fifo_size(o->fifo) > 0)) {
        int n = std::min(av_audio_fifo_size(o->fifo), frame_size);
        AVFrame *f = o->aframe;
        // Unref drops our hold on the previous buffer, which the encoder may still be using, and
        // resets all fields, so format, layout and rate are set anew each time.
        av_frame_unref(f);
        f->format = e.ctx->sample_fmt;
        av_channel_layout_copy(&f->ch_layout, &e.ctx->ch_layout);
        f->sample_rate = e.ctx->sample_rate;
        // A short last frame is padded with silence unless the encoder takes it.
        bool pad = n < frame_size && !variable && !(e.ctx->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
        f->nb_samples = pad ? frame_size : n;
        int rc = av_frame_get_buffer(f, 0);
        if (rc < 0)
            return rc;
        // Silence goes in first and the real samples overwrite its start: with 300 left of 1024,
        // the last 724 stay silent.
        if (pad)
            av_samples_set_silence(f->extended_data, 0, f->nb_samples, f->ch_layout.nb_channels,
                                   (AVSampleFormat)f->format);
        av_audio_fifo_read(o->fifo, (void **)f->extended_data, n);
        f->pts = e.next_pts;
        e.next_pts += f->nb_samples;
        if ((rc = encode(o, &e, f)) < 0)
            return rc;
    }
    return 0;
}

// Returns 0 once the header is written, 1 when it only printed a list, and -1 on failure. What a
// failed open has built stays in the state until the next release().
int avformat_open(zorv_consumer self)
{
    auto *o = static_cast<AvOut *>(self->state);
    zorv_properties props = self->properties;
    if (is_list(props, "f")) {
        print_list("formats", AVMEDIA_TYPE_UNKNOWN, true);
        return 1;
    }
    if (is_list(props, "acodec")) {
        print_list("audio_codecs", AVMEDIA_TYPE_AUDIO, false);
        return 1;
    }
    if (is_list(props, "vcodec")) {
        print_list("video_codecs", AVMEDIA_TYPE_VIDEO, false);
        return 1;
    }
    o->release();
    const char *target = zorv_properties_get(props, "target");
    const char *format = zorv_properties_get(props, "f");
    if (!target || !*target) {
        zorv_log(ZORV_LOG_ERROR, "avformat: no output file given\n");
        return -1;
    }
    // Without "f" the container is guessed from the target's name.
    int rc = avformat_alloc_output_context2(&o->oc, nullptr, format && *format ? format : nullptr, target);
    if (rc < 0 || !o->oc) {
        zorv_log(ZORV_LOG_ERROR, "avformat: no container format for %s\n", target);
        return -1;
    }
    const AVOutputFormat *of = o->oc->oformat;
    const AVCodec *vc = pick_encoder(props, "vcodec", of->video_codec, AVMEDIA_TYPE_VIDEO);
    const AVCodec *ac = pick_encoder(props, "acodec", of->audio_codec, AVMEDIA_TYPE_AUDIO);
    if ((zorv_properties_get(props, "vcodec") && !vc) || (zorv_properties_get(props, "acodec") && !ac))
        return -1;
    if (!vc && !ac) {
        zorv_log(ZORV_LOG_ERROR, "avformat: %s takes neither pictures nor sound\n", of->name);
        return -1;
    }
    o->pkt = av_packet_alloc();
    // Both encoders are set up before the file is opened, so a bad setting does not truncate an
    // existing file. Their streams must also exist before the header is written.
    if ((vc && setup_video(self, o, vc) < 0) || (ac && setup_audio(self, o, ac) < 0))
        return -1;
    if (!(of->flags & AVFMT_NOFILE) && (rc = avio_open(&o->oc->pb, target, AVIO_FLAG_WRITE)) < 0) {
        zorv_log(ZORV_LOG_ERROR, "avformat: cannot open %s: %s\n", target, av_err2str(rc));
        return -1;
    }
    if ((rc = avformat_write_header(o->oc, nullptr)) < 0) {
        zorv_log(ZORV_LOG_ERROR, "avformat: cannot write the header of %s: %s\n", target, av_err2str(rc));
        return -1;
    }
    o->header_written = true;
    return 0;
}

int avformat_write(zorv_consumer self, const zorv_frame *frame)
{
    auto *o = static_cast<AvOut *>(self->state);
    int rc;
    if (o->video.ctx) {
        AVFrame *f = o->vframe;
        // The encoder may still hold a reference to the last picture; in that case this gives the
        // frame a new buffer instead of letting us draw over it.
        if ((rc = av_frame_make_writable(f)) < 0)
            return rc;
        // The scaler is rebuilt only when a size or format differs from the previous call.
        o->sws = sws_getCachedContext(o->sws, frame->width, frame->height, AV_PIX_FMT_YUV420P, f->width,
                                      f->height, (AVPixelFormat)f->format, SWS_BICUBIC, nullptr, nullptr,
                                      nullptr);
        if (!o->sws)
            return AVERROR(EINVAL);
        sws_scale(o->sws, frame->planes, frame->linesize, 0, frame->height, f->data, f->linesize);
        // Counts the pictures written rather than using the frame's position, so the file's
        // timestamps start at 0 and have no gaps.
        f->pts = o->video.next_pts++;
        if ((rc = encode(o, &o->video, f)) < 0) {
            zorv_log(ZORV_LOG_ERROR, "avformat: video encoding failed: %s\n", av_err2str(rc));
            return rc;
        }
    }
    if (o->audio.ctx && frame->samples > 0) {
        // An upper bound that includes samples still held in the resampler; the real count is what
        // swr_convert returns.
        int room = swr_get_out_samples(o->swr, frame->samples);
        uint8_t **planes = nullptr;
        if (av_samples_alloc_array_and_samples(&planes, nullptr, o->audio.ctx->ch_layout.nb_channels, room,
                                               o->audio.ctx->sample_fmt, 0) < 0)
            return AVERROR(ENOMEM);
        const uint8_t *in = reinterpret_cast<const uint8_t *>(frame->audio.data());
        int got = swr_convert(o->swr, planes, room, &in, frame->samples);
        if (got > 0)
            av_audio_fifo_write(o->fifo, (void **)planes, got);
        // The sample data is one block starting at planes[0], and the pointer array is a separate
        // allocation.
        av_freep(&planes[0]);
        av_freep(&planes);
        if ((rc = encode_sound(o, false)) < 0) {
            zorv_log(ZORV_LOG_ERROR, "avformat: audio encoding failed: %s\n", av_err2str(rc));
            return rc;
        }
    }
    return 0;
}

// Queued sound goes first, then each encoder is flushed, then the trailer is written, since no
// packet may follow it. The closing release() clears header_written, so a second call writes
// nothing.
void avformat_finish(zorv_consumer self)
{
    auto *o = static_cast<AvOut *>(self->state);
    if (o->header_written) {
        if (o->audio.ctx) {
            encode_sound(o, true);
            encode(o, &o->audio, nullptr);
        }
        if (o->video.ctx)
            encode(o, &o->video, nullptr);
        int rc = av_write_trailer(o->oc);
        if (rc < 0)
            zorv_log(ZORV_LOG_ERROR, "avformat: cannot finish the file: %s\n", av_err2str(rc));
    }
    o->release();
}

// Frees without flushing or writing a trailer; a complete file needs avformat_finish to have run
// before.
void avformat_destroy(zorv_consumer self)
{
    auto *o = static_cast<AvOut *>(self->state);
    o->release();
    delete o;
}

const zorv_consumer_kind avformat_kind = {"avformat", 0, avformat_open, avformat_write, avformat_finish,
                                          nullptr, avformat_destroy};

}  // namespace

zorv_consumer zorv_consumer_avformat_create(zorv_profile profile, const char *arg)
{
    // An empty arg is handed on as nullptr. The new AvOut is deleted in avformat_destroy.
    return zorv_consumer_new(profile, &avformat_kind, new AvOut, arg && *arg ? arg : nullptr);
}
