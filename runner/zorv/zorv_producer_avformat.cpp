// "avformat": a media file decoded by the media libraries. Pictures are
// scaled to the size the consumer asks for, sound is resampled to 48 kHz
// stereo. Video and sound are read through two separate demuxer contexts so
// that each can seek and read ahead on its own.
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "compat.h"
#include "zorv_log.h"
#include "zorv_producer.h"
#include "zorv_services.h"

namespace {

// One demuxer and one decoder for a single stream of the file. When open stops halfway, the
// pointers set so far stay in place and the destructor releases them; the library's free functions
// accept the ones that are still null.
struct Reader {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    AVPacket *pkt = nullptr;
    int index = -1;
    bool eof = false;        // the decoder has given its last frame
    bool input_eof = false;  // the demuxer has given its last packet

    ~Reader()
    {
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }

    AVStream *stream() const { return fmt->streams[index]; }

    int open(const char *path, AVMediaType type)
    {
        int rc = avformat_open_input(&fmt, path, nullptr, nullptr);
        if (rc < 0)
            return rc;
        if ((rc = avformat_find_stream_info(fmt, nullptr)) < 0)
            return rc;
        const AVCodec *codec = nullptr;
        index = av_find_best_stream(fmt, type, -1, -1, &codec, 0);
        if (index < 0)
            return index;
        // Packets of the other streams would be thrown away in next() anyway, so the demuxer is
        // told to drop them early.
        for (unsigned i = 0; i < fmt->nb_streams; i++)
            if ((int)i != index)
                fmt->streams[i]->discard = AVDISCARD_ALL;
        dec = avcodec_alloc_context3(codec);
        if (!dec)
            return AVERROR(ENOMEM);
        avcodec_parameters_to_context(dec, stream()->codecpar);
        // Zero lets the decoder choose its number of threads.
        dec->thread_count = 0;
        dec->pkt_timebase = stream()->time_base;
        if ((rc = avcodec_open2(dec, codec, nullptr)) < 0)
            return rc;
        pkt = av_packet_alloc();
        return pkt ? 0 : AVERROR(ENOMEM);
    }

    // One decoded frame into f; false at the end or on an error.
    bool next(AVFrame *f)
    {
        // The decoder is asked for a frame first and gets a packet only when it answers EAGAIN,
        // since one packet can yield no frame or several.
        while (true) {
            int rc = avcodec_receive_frame(dec, f);
            if (rc == 0)
                return true;
            if (rc == AVERROR_EOF) {
                eof = true;
                return false;
            }
            if (rc != AVERROR(EAGAIN))
                return false;
            if (input_eof) {
                avcodec_send_packet(dec, nullptr);
                continue;
            }
            rc = av_read_frame(fmt, pkt);
            if (rc < 0) {
                // A read error counts as the end of input too. The null packet makes the decoder
                // hand out the frames it still holds back before it reports AVERROR_EOF.
                input_eof = true;
                avcodec_send_packet(dec, nullptr);
                continue;
            }
            if (pkt->stream_index == index)
                avcodec_send_packet(dec, pkt);
            // The packet is reused for the next read, so its data is released whether or not it
            // was sent.
            av_packet_unref(pkt);
        }
    }

    void seek(int64_t ts)
    {
        // The backward flag lands on a keyframe at or before ts, so callers must decode forward
        // from there to the exact time. Flushing removes frames of the old place from the decoder,
        // and clearing both flags lets reading go on after an earlier end.
        av_seek_frame(fmt, index, ts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(dec);
        eof = input_eof = false;
    }

    int64_t start() const
    {
        // Streams needn't start at time 0, so frame and sample times are counted from this value;
        // an unknown start counts as 0.
        int64_t s = stream()->start_time;
        return s == AV_NOPTS_VALUE ? 0 : s;
    }
};

// Everything one open file needs between calls. The pictures and the sound buffer carry over from
// frame to frame, so playing forward decodes on without seeking.
struct AvState {
    std::string path;
    Reader video, audio;
    bool has_video = false, has_audio = false;
    // Video: the latest frame at or before the wanted time, and one read ahead.
    AVFrame *current = nullptr;
    AVFrame *ahead = nullptr;
    SwsContext *sws = nullptr;
    // Sound: resampled samples from sample number buffer_start on.
    SwrContext *swr = nullptr;
    std::vector<int16_t> buffer;
    // A negative value means the place isn't known yet; the next decoded sound sets it in
    // read_sound.
    int64_t buffer_start = -1;
    AVFrame *decoded = nullptr;

    ~AvState()
    {
        av_frame_free(&current);
        av_frame_free(&ahead);
        av_frame_free(&decoded);
        sws_freeContext(sws);
        swr_free(&swr);
    }
};

int64_t frame_pts(const AVFrame *f)
{
    // The result can still be AV_NOPTS_VALUE when the frame carries neither time, so callers test
    // for that.
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

// The source picture for `frame`: the last one whose time is not after the
// frame's time (half a frame of slack for rounded timestamps).
AVFrame *find_picture(zorv_producer self, AvState *s, int frame)
{
    Reader &r = s->video;
    AVRational tb = r.stream()->time_base;
    zorv_profile pr = self->profile;
    // The wanted time is the middle of the frame: frame 10 at 25 fps gives 21/50, or 0.42 s, so a
    // picture stamped slightly after 0.40 s still counts as being in time.
    int64_t want = r.start() + av_rescale_q(frame * 2 + 1, AVRational{pr->frame_rate_den, 2 * pr->frame_rate_num}, tb);
    int64_t second = av_rescale_q(1, AVRational{1, 1}, tb);
    // Seek rather than decode through more than two seconds (an in point
    // far into the file, or a jump forward).
    int64_t from = s->current ? frame_pts(s->current) : r.start();
    bool behind = s->current && from > want;
    // At 25 fps a first request for frame 100 wants 4.02 s and seeks, while frame 10 decodes from
    // the start. After the end of the stream there is nothing further ahead, so the last picture
    // stays on instead.
    bool far = want - from > 2 * second && !r.eof;
    if (behind || far) {
        r.seek(want);
        // Both pictures belong to the place before the seek and would mislead the search below.
        av_frame_free(&s->current);
        av_frame_free(&s->ahead);
    }
    while (true) {
        if (!s->ahead) {
            AVFrame *f = av_frame_alloc();
            if (!r.next(f)) {
                av_frame_free(&f);
                break;
            }
            s->ahead = f;
        }
        // A picture later than wanted stays in ahead for a following call. Without a current
        // picture it is taken all the same, so a stream whose first picture comes late still shows
        // something.
        if (frame_pts(s->ahead) != AV_NOPTS_VALUE && frame_pts(s->ahead) > want && s->current)
            break;
        av_frame_free(&s->current);
        s->current = s->ahead;
        s->ahead = nullptr;
        // An exact match can't be improved on, so no further picture is decoded; one without a
        // time is passed over for the next.
        if (frame_pts(s->current) != AV_NOPTS_VALUE && frame_pts(s->current) >= want)
            break;
    }
    return s->current;
}

void render_picture(zorv_producer self, AvState *s, int frame, int width, int height, zorv_frame *out)
{
    zorv_frame_alloc_video(out, width, height);
    AVFrame *src = s->has_video ? find_picture(self, s, frame) : nullptr;
    if (!src) {
        zorv_frame_fill_rgb(out, 0, 0, 0);
        return;
    }
    // The scaler is reused while sizes and format stay the same and rebuilt when they change, for
    // example when the source switches resolution midway.
    s->sws = sws_getCachedContext(s->sws, src->width, src->height, (AVPixelFormat)src->format, width,
                                  height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!s->sws) {
        zorv_frame_fill_rgb(out, 0, 0, 0);
        return;
    }
    sws_scale(s->sws, src->data, src->linesize, 0, src->height, out->planes, out->linesize);
}

bool open_resampler(AvState *s)
{
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVCodecContext *dec = s->audio.dec;
    AVChannelLayout in_layout;
    // Some decoders give only a channel count without an order; the usual layout for that count is
    // assumed then, such as stereo for two channels.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, dec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&in_layout, &dec->ch_layout);
    int rc = swr_alloc_set_opts2(&s->swr, &stereo, AV_SAMPLE_FMT_S16, ZORV_AUDIO_RATE, &in_layout,
                                 dec->sample_fmt, dec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    return rc >= 0 && swr_init(s->swr) >= 0;
}

// Appends the next decoded sound to the buffer; false at the end.
bool read_sound(AvState *s)
{
    Reader &r = s->audio;
    if (!s->decoded)
        s->decoded = av_frame_alloc();
    if (!r.next(s->decoded))
        return false;
    AVFrame *f = s->decoded;
    // Only the first sound after opening or seeking is placed by its time; later sound is appended
    // directly behind it. A time one second after the stream start becomes sample 48000. Negative
    // results are raised to 0 because a negative start means unknown.
    if (s->buffer_start < 0) {
        int64_t pts = frame_pts(f);
        s->buffer_start = pts == AV_NOPTS_VALUE ? 0
                          : av_rescale_q(pts - r.start(), r.stream()->time_base, AVRational{1, ZORV_AUDIO_RATE});
        if (s->buffer_start < 0)
            s->buffer_start = 0;
    }
    // This is an upper bound that includes samples the resampler still holds. The buffer grows by
    // that much and is cut back to what was really written; a failed conversion adds nothing.
    int room = swr_get_out_samples(s->swr, f->nb_samples);
    size_t old = s->buffer.size();
    s->buffer.resize(old + (size_t)room * ZORV_AUDIO_CHANNELS);
    uint8_t *dst = reinterpret_cast<uint8_t *>(s->buffer.data() + old);
    int got = swr_convert(s->swr, &dst, room, (const uint8_t **)f->extended_data, f->nb_samples);
    s->buffer.resize(old + (size_t)(got > 0 ? got : 0) * ZORV_AUDIO_CHANNELS);
    av_frame_unref(f);
    return true;
}

void render_sound(zorv_producer self, AvState *s, int frame, int samples, zorv_frame *out)
{
    // Silence goes in first, so samples the file can't supply need no further handling.
    zorv_frame_silence(out, samples);
    if (!s->has_audio || samples <= 0)
        return;
    zorv_profile pr = self->profile;
    int64_t first = zorv_frame_first_sample(frame, pr->frame_rate_num, pr->frame_rate_den);
    int64_t end_of_buffer = s->buffer_start + (int64_t)(s->buffer.size() / ZORV_AUDIO_CHANNELS);
    // Sound before the buffer has been dropped already and needs a seek. Going forward, a gap of
    // up to one second is decoded through: with the buffer ending at 96000, sample 144000 reads on
    // and 144001 seeks.
    if (s->buffer_start < 0 || first < s->buffer_start || first > end_of_buffer + ZORV_AUDIO_RATE) {
        Reader &r = s->audio;
        r.seek(r.start() + av_rescale_q(first, AVRational{1, ZORV_AUDIO_RATE}, r.stream()->time_base));
        // The resampler still holds sound from before the jump, so it is built anew. If that
        // fails, this producer stays silent from here on.
        swr_free(&s->swr);
        if (!open_resampler(s)) {
            s->has_audio = false;
            return;
        }
        s->buffer.clear();
        s->buffer_start = -1;
    }
    // The size counts single values and a sample is a left and right pair, hence the division by
    // the channel count.
    while (s->buffer_start < 0 ||
           s->buffer_start + (int64_t)(s->buffer.size() / ZORV_AUDIO_CHANNELS) < first + samples) {
        if (!read_sound(s))
            break;
    }
    if (s->buffer_start < 0)
        return;
    for (int i = 0; i < samples; i++) {
        // The offset is negative where the sound starts later than this frame; those samples stay
        // silent.
        int64_t at = first + i - s->buffer_start;
        if (at >= 0 && at < (int64_t)(s->buffer.size() / ZORV_AUDIO_CHANNELS)) {
            out->audio[2 * i] = s->buffer[2 * at];
            out->audio[2 * i + 1] = s->buffer[2 * at + 1];
        }
    }
    // Keep only what a later frame can still need.
    int64_t drop = first + samples - s->buffer_start;
    // If 2048 samples from 0 on are buffered and a frame takes 1920, 128 remain and buffer_start
    // becomes 1920, just where the next frame begins. The count is capped at what the buffer
    // holds.
    if (drop > 0) {
        size_t n = (size_t)std::min<int64_t>(drop, s->buffer.size() / ZORV_AUDIO_CHANNELS);
        s->buffer.erase(s->buffer.begin(), s->buffer.begin() + n * ZORV_AUDIO_CHANNELS);
        s->buffer_start += (int64_t)n;
    }
}

// Failures to decode aren't reported to the caller: they show as black pictures or silence, and
// the result is 0 either way.
int avformat_get_frame(zorv_producer self, int frame, int width, int height, int samples,
                       zorv_frame *out)
{
    auto *s = static_cast<AvState *>(self->state);
    render_picture(self, s, frame, width, height, out);
    render_sound(self, s, frame, samples, out);
    return 0;
}

void avformat_destroy(zorv_producer self)
{
    delete static_cast<AvState *>(self->state);
}

const zorv_producer_kind avformat_kind = {"avformat", avformat_get_frame, avformat_destroy};

}  // namespace

zorv_producer zorv_producer_avformat_create(zorv_profile profile, const char *arg)
{
    if (!arg || !*arg) {
        zorv_log(ZORV_LOG_ERROR, "avformat: no file given\n");
        return nullptr;
    }
    // The state is freed here on each failure below; once the producer exists, avformat_destroy
    // frees it.
    auto *s = new AvState;
    s->path = arg;
    int vrc = s->video.open(arg, AVMEDIA_TYPE_VIDEO);
    // These cases mean the file itself can't be read. Other errors, such as having no video
    // stream, let it go on as a file with sound only.
    if (vrc == AVERROR(ENOENT) || vrc == AVERROR_INVALIDDATA || !s->video.fmt) {
        zorv_log(ZORV_LOG_ERROR, "avformat: cannot open %s: %s\n", arg, av_err2str(vrc));
        delete s;
        return nullptr;
    }
    s->has_video = vrc >= 0;
    s->has_audio = s->audio.open(arg, AVMEDIA_TYPE_AUDIO) >= 0 && open_resampler(s);
    if (!s->has_video && !s->has_audio) {
        zorv_log(ZORV_LOG_ERROR, "avformat: %s has no sound or pictures that can be decoded\n", arg);
        delete s;
        return nullptr;
    }
    // The container's duration comes first and the video stream's own serves as a fallback. The
    // result is rounded to whole frames of the profile: 10.01 s at 25 fps gives 250.
    AVFormatContext *fmt = s->has_video ? s->video.fmt : s->audio.fmt;
    double seconds = fmt->duration != AV_NOPTS_VALUE ? fmt->duration / (double)AV_TIME_BASE : 0;
    if (seconds <= 0 && s->has_video && s->video.stream()->duration != AV_NOPTS_VALUE)
        seconds = s->video.stream()->duration * av_q2d(s->video.stream()->time_base);
    int length = (int)std::lround(seconds * zorv_profile_fps(profile));
    if (length < 1) {
        zorv_log(ZORV_LOG_ERROR, "avformat: %s has no known duration\n", arg);
        delete s;
        return nullptr;
    }
    zorv_producer p = zorv_producer_new(profile, &avformat_kind, s, length);
    zorv_properties props = zorv_producer_properties(p);
    zorv_properties_set(props, "resource", arg);
    if (s->has_video) {
        AVStream *st = s->video.stream();
        AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        zorv_properties_set_int(props, "meta.media.width", st->codecpar->width);
        zorv_properties_set_int(props, "meta.media.height", st->codecpar->height);
        AVRational sar = st->codecpar->sample_aspect_ratio;
        // An unknown aspect ratio has a numerator of 0 and is stored as 1, which describes square
        // pixels.
        zorv_properties_set_int(props, "meta.media.sample_aspect_num", sar.num > 0 ? sar.num : 1);
        zorv_properties_set_int(props, "meta.media.sample_aspect_den", sar.den > 0 ? sar.den : 1);
        if (rate.num > 0 && rate.den > 0) {
            zorv_properties_set_int(props, "meta.media.frame_rate_num", rate.num);
            zorv_properties_set_int(props, "meta.media.frame_rate_den", rate.den);
        }
        // Any colour space other than BT.709, an unspecified one included, is stored as 601.
        zorv_properties_set_int(props, "meta.media.colorspace",
                                st->codecpar->color_space == AVCOL_SPC_BT709 ? 709 : 601);
    }
    return p;
}
