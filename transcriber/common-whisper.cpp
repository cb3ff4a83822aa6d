/*
 * Turns a named file, standard input or a block of bytes into 16 kHz float samples with FFmpeg,
 * and converts times counted in 10 ms units. read_audio_data opens the input through
 * audio_decoder, whose I/O callbacks pull bytes from byte_source, and then runs decode_all.
 * Packets go to the decoder, its frames go to converter, and the resampler appends to the caller's
 * vectors. At the end the decoder is flushed first and the resampler second. FFmpeg errors travel
 * upward as negative codes until read_audio_data turns them into a message and false.
 */
#include "common-whisper.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

std::string error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, err);
    return buf;
}

// The bytes the demuxer reads: a file opened by us (so a path is always a
// file, never a protocol or device name) or a block in memory.
struct byte_source {
    // A non-null file selects the stdio path in read and seek; otherwise data, size and pos
    // describe a block in memory. The block is borrowed, so its owner must keep it alive while
    // decoding, whereas the file is closed by the destructor. pos stays between 0 and size.
    FILE *file = nullptr;
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    ~byte_source() {
        if (file) fclose(file);
    }

    static int read(void *opaque, uint8_t *buf, int buf_size) {
        auto *s = static_cast<byte_source *>(opaque);
        if (s->file) {
            size_t n = fread(buf, 1, (size_t)buf_size, s->file);
            // fread gives 0 both for a failure and at the end of the file, so ferror tells them
            // apart. FFmpeg expects an error code here, not 0.
            if (n == 0) return ferror(s->file) ? AVERROR(EIO) : AVERROR_EOF;
            return (int)n;
        }
        size_t left = s->size - s->pos;
        if (left == 0) return AVERROR_EOF;
        size_t n = left < (size_t)buf_size ? left : (size_t)buf_size;
        memcpy(buf, s->data + s->pos, n);
        s->pos += n;
        return (int)n;
    }

    static int64_t seek(void *opaque, int64_t offset, int whence) {
        auto *s = static_cast<byte_source *>(opaque);
        // AVSEEK_FORCE is a flag that may be combined with the mode; left in, it would keep the
        // comparisons and the switch below from matching.
        whence &= ~AVSEEK_FORCE;
        if (s->file) {
            if (whence == AVSEEK_SIZE) {
                // A size query must not move the read position, so the position is saved, the end
                // measured and the position put back.
                off_t here = ftello(s->file);
                if (fseeko(s->file, 0, SEEK_END) != 0) return AVERROR(EIO);
                off_t end = ftello(s->file);
                if (fseeko(s->file, here, SEEK_SET) != 0) return AVERROR(EIO);
                return end;
            }
            if (fseeko(s->file, offset, whence) != 0) return AVERROR(EIO);
            return ftello(s->file);
        }
        int64_t base;
        switch (whence) {
        case AVSEEK_SIZE: return (int64_t)s->size;
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = (int64_t)s->pos; break;
        case SEEK_END: base = (int64_t)s->size; break;
        default: return AVERROR(EINVAL);
        }
        int64_t target = base + offset;
        // A target equal to size is allowed and makes the next read report the end. Refusing
        // anything beyond it keeps size - pos in read from wrapping around.
        if (target < 0 || target > (int64_t)s->size) return AVERROR(EINVAL);
        s->pos = (size_t)target;
        return target;
    }
};

// The input is one self-contained audio stream: a demuxer that wants to open
// further files or URLs named inside it (playlists and the like) is refused.
int refuse_nested_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    return AVERROR(EPERM);
}

// Owns the FFmpeg objects of one input. avio keeps the address of source as its callback argument,
// so the object must stay where it was built: copying is deleted and read_audio_data holds it by
// unique_ptr. A failed open may leave some pointers set, and the destructor releases whatever is
// there.
struct audio_decoder {
    byte_source source;
    AVIOContext *avio = nullptr;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    int stream = -1;

    audio_decoder() = default;
    audio_decoder(const audio_decoder &) = delete;
    audio_decoder &operator=(const audio_decoder &) = delete;
    ~audio_decoder() {
        // The contexts go before the I/O object they read through. AVFMT_FLAG_CUSTOM_IO leaves
        // avio to us, and its buffer is freed through avio->buffer because libavformat may have
        // replaced the block that open allocated. source is destroyed after this body, so its file
        // is closed last.
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
        if (avio) av_freep(&avio->buffer);
        avio_context_free(&avio);
    }

    // Opens the demuxer over source and the decoder of its best audio
    // stream. name only helps the format probe.
    int open(const char *name) {
        const int buffer_size = 1 << 16;
        auto *buffer = static_cast<unsigned char *>(av_malloc(buffer_size));
        if (!buffer) return AVERROR(ENOMEM);
        avio = avio_alloc_context(buffer, buffer_size, 0, &source, &byte_source::read, nullptr,
                                  &byte_source::seek);
        if (!avio) {
            // Nothing owns the buffer until avio exists, so it is freed by hand here.
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
        fmt = avformat_alloc_context();
        if (!fmt) return AVERROR(ENOMEM);
        // pb, the flag and io_open must be set before avformat_open_input, which already reads
        // through pb while probing.
        fmt->pb = avio;
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        fmt->io_open = refuse_nested_open;
        int ret = avformat_open_input(&fmt, name, nullptr, nullptr);
        if (ret < 0) return ret;  // fmt was freed and cleared
        if ((ret = avformat_find_stream_info(fmt, nullptr)) < 0) return ret;
        const AVCodec *codec = nullptr;
        // The result is a stream index or a negative error. Because a decoder is requested too, a
        // stream without an available decoder also fails, so codec is set from here on.
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream < 0) return stream;
        dec = avcodec_alloc_context3(codec);
        if (!dec) return AVERROR(ENOMEM);
        if ((ret = avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar)) < 0) return ret;
        return avcodec_open2(dec, codec, nullptr);
    }

    // Samples at 16 kHz the stream should give, for reserving the buffers
    // once; 0 when the container does not say.
    size_t expected_frames() const {
        const AVStream *st = fmt->streams[stream];
        double seconds = 0;
        // A stream's duration counts in its own time_base, the container's in AV_TIME_BASE units.
        if (st->duration > 0) seconds = (double)st->duration * av_q2d(st->time_base);
        else if (fmt->duration > 0) seconds = (double)fmt->duration / AV_TIME_BASE;
        // A duration over 12 hours is treated as unstated, so a header alone cannot cause a huge
        // reservation. Otherwise 1 percent and 4096 samples are added as headroom: 10 s gives
        // about 161600 + 4096 = 165696. A figure that is too low only costs a reallocation, since
        // the vectors can still grow.
        if (seconds <= 0 || seconds > 12 * 3600.0) return 0;
        return (size_t)(seconds * VOXLET_SAMPLE_RATE * 1.01) + 4096;
    }
};

// The FFmpeg free functions take the address of a pointer and clear it; the deleters pass their
// own parameter for that.
struct swr_deleter {
    void operator()(SwrContext *s) const { swr_free(&s); }
};
struct frame_deleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_deleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// Converts decoded frames to 16 kHz float, mono (interleaved) or two planar
// channels, appending to the output lists.
struct converter {
    // mono and channels refer to the caller's vectors, and stereo decides which of them is filled.
    // in_format, in_rate and in_layout describe the input swr was set up for and mean nothing
    // until push has created it.
    bool stereo;
    std::vector<float> &mono;
    std::vector<std::vector<float>> &channels;
    std::unique_ptr<SwrContext, swr_deleter> swr;
    int in_format = -1, in_rate = 0;
    AVChannelLayout in_layout{};

    ~converter() { av_channel_layout_uninit(&in_layout); }

    // Runs the resampler with in (null: drain) and appends what it returns.
    int run(const uint8_t *const *in, int in_count) {
        // room is an upper bound that includes samples the resampler still holds. The output is
        // grown by that much, filled, and cut back to what was delivered, or to its old length on
        // an error.
        int room = swr_get_out_samples(swr.get(), in_count);
        if (room < 0) return room;
        if (room == 0) return 0;
        if (stereo) {
            size_t old = channels[0].size();
            // Both channels are resized alike, because read_audio_data later adds them index by
            // index. The output pointers are taken after the resize, which may move the storage.
            channels[0].resize(old + (size_t)room);
            channels[1].resize(old + (size_t)room);
            uint8_t *out[2] = {reinterpret_cast<uint8_t *>(channels[0].data() + old),
                               reinterpret_cast<uint8_t *>(channels[1].data() + old)};
            int got = swr_convert(swr.get(), out, room, const_cast<const uint8_t **>(in), in_count);
            channels[0].resize(old + (size_t)(got > 0 ? got : 0));
            channels[1].resize(old + (size_t)(got > 0 ? got : 0));
            return got < 0 ? got : 0;
        }
        size_t old = mono.size();
        mono.resize(old + (size_t)room);
        uint8_t *out[1] = {reinterpret_cast<uint8_t *>(mono.data() + old)};
        int got = swr_convert(swr.get(), out, room, const_cast<const uint8_t **>(in), in_count);
        mono.resize(old + (size_t)(got > 0 ? got : 0));
        return got < 0 ? got : 0;
    }

    int drain() {
        if (!swr) return 0;
        for (;;) {
            // A round that appends nothing marks an empty resampler, so progress is measured by
            // the length of the output.
            size_t before = stereo ? channels[0].size() : mono.size();
            int ret = run(nullptr, 0);
            if (ret < 0) return ret;
            if ((stereo ? channels[0].size() : mono.size()) == before) return 0;
        }
    }

    int push(const AVFrame *frame) {
        AVChannelLayout layout{};
        // The resampler needs a definite layout. A frame that carries only a channel count gets
        // FFmpeg's default for that count, for example stereo for 2.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
            av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
            return AVERROR(ENOMEM);
        bool same = swr && frame->format == in_format && frame->sample_rate == in_rate &&
                    av_channel_layout_compare(&layout, &in_layout) == 0;
        if (!same) {
            // A stream whose sample format, rate or layout changes gets a new
            // resampler; what the old one still holds is kept first.
            int ret = drain();
            if (ret < 0) {
                av_channel_layout_uninit(&layout);
                return ret;
            }
            AVChannelLayout out_layout{};
            av_channel_layout_default(&out_layout, stereo ? 2 : 1);
            SwrContext *s = nullptr;
            ret = swr_alloc_set_opts2(&s, &out_layout, stereo ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT,
                                      VOXLET_SAMPLE_RATE, &layout, (AVSampleFormat)frame->format,
                                      frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&out_layout);
            // The old resampler has been drained by now and is freed here. s can be null after a
            // failed allocation, which is why swr_init runs only when ret is not negative.
            swr.reset(s);
            if (ret >= 0) ret = swr_init(s);
            if (ret < 0) {
                av_channel_layout_uninit(&layout);
                return ret;
            }
            in_format = frame->format;
            in_rate = frame->sample_rate;
            av_channel_layout_uninit(&in_layout);
            // The struct copy hands layout's storage to in_layout, so layout is not released on
            // this path, unlike the others.
            in_layout = layout;
        } else {
            av_channel_layout_uninit(&layout);
        }
        // extended_data reaches all planes even when planar audio has more channels than the
        // frame's fixed data array has entries.
        return run(frame->extended_data, frame->nb_samples);
    }
};

// Takes out the frames the decoder has ready, since one packet may give none or several. EAGAIN
// means it wants more input and EOF that it is fully flushed; both are a normal end. decode_all
// calls this after each accepted packet, which leaves the decoder ready to take the next one.
int receive_all(AVCodecContext *dec, AVFrame *frame, converter &conv) {
    for (;;) {
        int ret = avcodec_receive_frame(dec, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        ret = conv.push(frame);
        av_frame_unref(frame);
        if (ret < 0) return ret;
    }
}

int decode_all(audio_decoder &in, converter &conv) {
    std::unique_ptr<AVPacket, packet_deleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, frame_deleter> frame(av_frame_alloc());
    if (!pkt || !frame) return AVERROR(ENOMEM);
    int ret;
    while ((ret = av_read_frame(in.fmt, pkt.get())) >= 0) {
        if (pkt->stream_index == in.stream) {
            ret = avcodec_send_packet(in.dec, pkt.get());
            // A damaged packet is dropped, as the decoders themselves do
            // when they resynchronise; anything else ends the decode.
            if (ret >= 0) ret = receive_all(in.dec, frame.get(), conv);
            else if (ret == AVERROR_INVALIDDATA) ret = 0;
        }
        // Released before the error check and also for packets of other streams, so the packet's
        // data is not kept on either path.
        av_packet_unref(pkt.get());
        if (ret < 0) return ret;
    }
    if (ret != AVERROR_EOF) return ret;
    // A null packet starts the flush, because decoders may hold back frames. The resampler is
    // drained afterwards, since those last frames still pass through it. Leaving out either step
    // could lose the end of the audio.
    if ((ret = avcodec_send_packet(in.dec, nullptr)) < 0) return ret;
    if ((ret = receive_all(in.dec, frame.get(), conv)) < 0) return ret;
    return conv.drain();
}

}  // namespace

bool read_audio_data(const std::string &path, std::vector<float> &mono,
                     std::vector<std::vector<float>> &channels, bool stereo, int *source_channels) {
    // Each failure is reported once, in the messages below; the libraries'
    // own notes about the streams they read are not the transcriber's output.
    av_log_set_level(AV_LOG_QUIET);
    auto in = std::make_unique<audio_decoder>();
    std::vector<uint8_t> stdin_bytes;
    // Standard input is collected to its end first: a pipe cannot seek, while a block in memory
    // can.
    if (path == "-") {
        uint8_t chunk[1024];
        for (;;) {
            ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            stdin_bytes.insert(stdin_bytes.end(), chunk, chunk + n);
        }
        in->source.data = stdin_bytes.data();
        in->source.size = stdin_bytes.size();
        int ret = in->open("");
        if (ret < 0) {
            fprintf(stderr, "Error: failed to open audio data from stdin (%s)\n", error_text(ret).c_str());
            return false;
        }
        fprintf(stderr, "%s: read %zu bytes from stdin\n", __func__, stdin_bytes.size());
    } else {
        // ENOENT stands until open replaces it, so a path that cannot be opened also reaches the
        // fallback below.
        int ret = AVERROR(ENOENT);
        in->source.file = fopen(path.c_str(), "rb");
        if (in->source.file) ret = in->open(path.c_str());
        if (ret < 0) {
            // The path text itself is offered as encoded data: a caller may
            // hand over a whole small file in place of its name.
            in = std::make_unique<audio_decoder>();
            // The decoder was rebuilt because the first attempt may have left a file and contexts
            // behind. The bytes stay in the caller's string, which outlives the decoder.
            in->source.data = reinterpret_cast<const uint8_t *>(path.data());
            in->source.size = path.size();
            ret = in->open("");
        }
        if (ret < 0) {
            fprintf(stderr, "error: failed to read audio data as wav (%s)\n", error_text(ret).c_str());
            return false;
        }
    }

    if (in->dec->sample_rate <= 0 || in->dec->ch_layout.nb_channels <= 0) {
        fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n",
                error_text(AVERROR(EINVAL)).c_str());
        return false;
    }
    if (source_channels) *source_channels = in->dec->ch_layout.nb_channels;

    // The caller's vectors are emptied only once the input has opened, so an earlier failure
    // leaves their contents alone. For stereo both inner vectors must exist before decoding, as
    // converter indexes them directly.
    mono.clear();
    channels.clear();
    if (stereo) channels.assign(2, {});
    size_t expected = in->expected_frames();
    if (stereo) {
        channels[0].reserve(expected);
        channels[1].reserve(expected);
    } else {
        mono.reserve(expected);
    }
    converter conv{stereo, mono, channels, nullptr};
    int ret = decode_all(*in, conv);
    if (ret < 0) {
        fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n", error_text(ret).c_str());
        return false;
    }
    if (stereo) {
        const size_t n = channels[0].size();
        mono.resize(n);
        // The sum is not halved: 0.6 in both channels gives 1.2.
        for (size_t i = 0; i < n; i++) mono[i] = channels[0][i] + channels[1][i];
    }
    return true;
}

std::string to_timestamp(int64_t t, bool comma) {
    // For t = 12345 this is 123450 ms: 0 hours, 2 minutes leave 3450, 3 seconds leave 450, giving
    // 00:02:03.450.
    int64_t msec = t * 10;
    int64_t hr = msec / (1000 * 60 * 60);
    msec = msec - hr * (1000 * 60 * 60);
    int64_t min = msec / (1000 * 60);
    msec = msec - min * (1000 * 60);
    int64_t sec = msec / 1000;
    msec = msec - sec * 1000;
    char buf[64];  // room for every int64 field
    snprintf(buf, sizeof(buf), "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%s%03" PRId64, hr, min, sec,
             comma ? "," : ".", msec);
    return std::string(buf);
}

int timestamp_to_sample(int64_t t, int n_samples, int sample_rate) {
    // The product is formed in 64 bits; t = 150 at 16000 Hz gives sample 24000. The upper limit is
    // applied before the lower one, so with n_samples = 0 the index becomes -1 and then 0.
    int64_t s = t * sample_rate / 100;
    if (s > (int64_t)n_samples - 1) s = (int64_t)n_samples - 1;
    if (s < 0) s = 0;
    return (int)s;
}
