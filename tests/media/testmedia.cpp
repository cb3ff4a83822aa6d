/*
 * Generates small media files by decoding lavfi test sources and encoding them again into a chosen
 * container. mkmedia_write looks a recipe up by name and passes it to write_recipe, which opens a
 * source, a decoder and an encoder per stream, then writes the header, the packets of one stream
 * after the other, and the trailer. Within a stream, data goes from run_source through decode_into
 * and encode_frame to drain_encoder, which hands packets to the muxer. Errors travel back as
 * negative library codes, and the owning pointers release whatever was opened until then.
 */
#include "testmedia.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "compat.h"

// These names repeat those in recipes() and must be kept in step by hand: mkmedia_write searches
// recipes(), while this list is only what callers can enumerate.
const char *const mkmedia_recipes[] = { "mkv_vaa_pic", "ts_prog", "mp4_rot90", nullptr };

namespace {

struct StreamRecipe {
    const char *lavfi;    // source graph for the lavfi input device
    const char *encoder;  // encoder name
    const char *language; // or null
    const char *title;    // or null
    int disposition;
    int id;               // container id (0: the muxer's choice)
};

struct FileRecipe {
    const char *name;
    const char *format;
    std::vector<StreamRecipe> streams;
    bool cover;           // add a PNG attachment (Matroska)
    // Applied to the video streams of the recipe only.
    int rotation;         // clockwise degrees stored as a display matrix; 0 = none
    // Written as key=value pairs with ":" between them, or null for none.
    const char *muxer_opts;
};

// The format filter fixes the pixel format in the graph because open_encoder passes the decoder's
// format on without converting it.
const char *kVideo = "testsrc=size=64x64:rate=10:duration=1,format=yuv420p";

// Frames reach the encoder in the size the graph delivers, so asetnsamples cuts them to what mp2
// (1152) and aac (1024) take, and p=1 pads the last one. At 44100 Hz one second is 38 full mp2
// frames and 324 samples, which become 39 frames. The same reason puts aformat=fltp before the aac
// encoder: nothing resamples later.
std::vector<FileRecipe> recipes()
{
    return {
        { "mkv_vaa_pic", "matroska",
          { { kVideo, "mpeg4", nullptr, "main video", 0, 0 },
            { "sine=frequency=440:duration=1", "flac", "eng", "english",
              AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED, 0 },
            { "sine=frequency=660:duration=1", "flac", "fra", "french", 0, 0 } },
          true, 0, nullptr },
        { "ts_prog", "mpegts",
          { { kVideo, "mpeg2video", nullptr, nullptr, 0, 0x1011 },
            { "sine=frequency=440:duration=1,asetnsamples=n=1152:p=1", "mp2", "eng", nullptr, 0,
              0x1100 } },
          false, 0, "mpegts_service_id=1" },
        { "mp4_rot90", "mp4",
          { { kVideo, "mpeg4", nullptr, nullptr, 0, 0 },
            { "sine=frequency=440:duration=1:sample_rate=48000,aformat=sample_fmts=fltp,"
              "asetnsamples=n=1024:p=1",
              "aac", nullptr, nullptr, 0, 0 } },
          false, 90, nullptr },
    };
}

// The library's free functions take the address of a pointer and null it; here that is the
// deleter's own parameter, so the unique_ptr itself is not touched.
struct InputDeleter {
    void operator()(AVFormatContext *ic) const { avformat_close_input(&ic); }
};
struct CodecDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
// Freeing an output context does not close its file, so the file is closed first, while oc is
// still valid. pb is null when the failure came before avio_open succeeded.
struct OutputDeleter {
    void operator()(AVFormatContext *oc) const
    {
        if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE))
            avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputDeleter>;

// One generated stream: lavfi source -> raw decoder -> encoder.
struct Source {
    InputPtr in;
    CodecPtr dec;
    CodecPtr enc;
    // Borrowed: the stream belongs to the output context and is freed with it.
    AVStream *out_st = nullptr;
};

// Opens the graph as an input and a decoder for its first stream. The results go into the caller's
// pointers as soon as they exist, so an early return leaks nothing.
int open_source(const char *graph, InputPtr &in, CodecPtr &dec)
{
    const AVInputFormat *lavfi = av_find_input_format("lavfi");
    if (!lavfi) {
        av_log(nullptr, AV_LOG_ERROR, "mkmedia: the lavfi input device is missing\n");
        return AVERROR_DEMUXER_NOT_FOUND;
    }
    // avformat_open_input leaves this null on failure, so the error path has nothing to free.
    AVFormatContext *ic = nullptr;
    int ret = avformat_open_input(&ic, graph, lavfi, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "mkmedia: cannot open source %s: %s\n", graph,
               av_err2str(ret));
        return ret;
    }
    in.reset(ic);
    if (ic->nb_streams < 1)
        return AVERROR(EINVAL);
    const AVCodecParameters *par = ic->streams[0]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return AVERROR_DECODER_NOT_FOUND;
    dec.reset(avcodec_alloc_context3(codec));
    if (!dec)
        return AVERROR(ENOMEM);
    if ((ret = avcodec_parameters_to_context(dec.get(), par)) < 0)
        return ret;
    // Tells the decoder the unit of the packet timestamps; encode_frame later reads frame
    // timestamps in the same unit.
    dec->pkt_timebase = ic->streams[0]->time_base;
    return avcodec_open2(dec.get(), codec, nullptr);
}

// Needs src.in and src.dec from open_source, since the picture or sample format is copied from
// them. The container matters too, because it decides where the codec headers go.
int open_encoder(Source &src, const char *name, const AVOutputFormat *ofmt)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        av_log(nullptr, AV_LOG_ERROR, "mkmedia: encoder %s is missing\n", name);
        return AVERROR_ENCODER_NOT_FOUND;
    }
    src.enc.reset(avcodec_alloc_context3(codec));
    if (!src.enc)
        return AVERROR(ENOMEM);
    AVCodecContext *enc = src.enc.get();
    const AVCodecContext *dec = src.dec.get();
    const AVStream *ist = src.in->streams[0];
    if (dec->codec_type == AVMEDIA_TYPE_VIDEO) {
        enc->width = dec->width;
        enc->height = dec->height;
        enc->pix_fmt = dec->pix_fmt;
        enc->sample_aspect_ratio = dec->sample_aspect_ratio;
        enc->time_base = ist->time_base;
        enc->framerate = ist->avg_frame_rate;
        // Forces a key frame at least every five pictures, so a 10-picture clip has more than one
        // point to seek to.
        enc->gop_size = 5;
    } else {
        enc->sample_rate = dec->sample_rate;
        enc->sample_fmt = dec->sample_fmt;
        // A channel layout can own memory, so it is copied by the library call and not by
        // assignment.
        int ret = av_channel_layout_copy(&enc->ch_layout, &dec->ch_layout);
        if (ret < 0)
            return ret;
        // One tick per sample: a frame of 1152 samples moves the timestamp on by 1152.
        enc->time_base = AVRational{ 1, dec->sample_rate };
    }
    // Such containers keep codec headers once in the file header instead of in the packets. The
    // flag has to be set before the encoder is opened to have an effect.
    if (ofmt->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(enc, codec, nullptr);
    if (ret < 0)
        av_log(nullptr, AV_LOG_ERROR, "mkmedia: cannot open encoder %s: %s\n", name,
               av_err2str(ret));
    return ret;
}

// Writes out all packets the encoder has ready. EAGAIN (it wants more input) and EOF (it is
// flushed) are the normal ways to stop and become 0.
int drain_encoder(AVFormatContext *oc, Source &src, AVPacket *pkt)
{
    int ret;
    while ((ret = avcodec_receive_packet(src.enc.get(), pkt)) >= 0) {
        // The muxer may replace the stream's time base when it writes the header, so it is read
        // here for each packet. With 1/10 in the encoder and 1/90000 in MPEG-TS, timestamp 1
        // becomes 9000.
        av_packet_rescale_ts(pkt, src.enc->time_base, src.out_st->time_base);
        pkt->stream_index = src.out_st->index;
        // This call takes over the packet's data and leaves pkt blank, so it can be received into
        // again without an unref.
        if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
            return ret;
    }
    return (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) ? 0 : ret;
}

// A null frame starts the encoder's flush; after that it accepts no further frames.
int encode_frame(AVFormatContext *oc, Source &src, AVFrame *frame, AVPacket *pkt)
{
    if (frame) {
        frame->pts = av_rescale_q(frame->best_effort_timestamp, src.in->streams[0]->time_base,
                                  src.enc->time_base);
        // The decoded picture's type would otherwise be taken as a request, overriding the
        // encoder's own choice of key frames.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
    }
    int ret = avcodec_send_frame(src.enc.get(), frame);
    if (ret < 0)
        return ret;
    return drain_encoder(oc, src, pkt);
}

// Sends one packet and encodes each frame that comes out; a null packet drains the decoder.
int decode_into(AVFormatContext *oc, Source &src, const AVPacket *in_pkt, AVFrame *frame,
                AVPacket *out_pkt)
{
    int ret = avcodec_send_packet(src.dec.get(), in_pkt);
    if (ret < 0)
        return ret;
    while ((ret = avcodec_receive_frame(src.dec.get(), frame)) >= 0) {
        ret = encode_frame(oc, src, frame, out_pkt);
        // Released before the error check, so the shared frame is empty on both ways out.
        av_frame_unref(frame);
        if (ret < 0)
            return ret;
    }
    return (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) ? 0 : ret;
}

int run_source(AVFormatContext *oc, Source &src)
{
    PacketPtr in_pkt(av_packet_alloc()), out_pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!in_pkt || !out_pkt || !frame)
        return AVERROR(ENOMEM);
    int ret;
    while ((ret = av_read_frame(src.in.get(), in_pkt.get())) >= 0) {
        ret = decode_into(oc, src, in_pkt.get(), frame.get(), out_pkt.get());
        av_packet_unref(in_pkt.get());
        if (ret < 0)
            return ret;
    }
    // Only the end of the file leads on to flushing; another read error is returned as it is.
    if (ret != AVERROR_EOF)
        return ret;
    // The decoder is drained first, because its last frames still have to go into an encoder that
    // is not yet flushed.
    if ((ret = decode_into(oc, src, nullptr, frame.get(), out_pkt.get())) < 0)
        return ret;
    return encode_frame(oc, src, nullptr, out_pkt.get());
}

// A small PNG picture, encoded from the first frame of a test pattern.
int make_cover(std::vector<uint8_t> &png)
{
    InputPtr in;
    CodecPtr dec;
    int ret = open_source("testsrc=size=32x32:rate=1:duration=1,format=rgb24", in, dec);
    if (ret < 0)
        return ret;
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!pkt || !frame)
        return AVERROR(ENOMEM);
    if ((ret = av_read_frame(in.get(), pkt.get())) < 0)
        return ret;
    if ((ret = avcodec_send_packet(dec.get(), pkt.get())) < 0)
        return ret;
    // The packet is emptied because it receives the encoded picture further down.
    av_packet_unref(pkt.get());
    if ((ret = avcodec_receive_frame(dec.get(), frame.get())) < 0)
        return ret;

    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    CodecPtr enc(avcodec_alloc_context3(codec));
    if (!enc)
        return AVERROR(ENOMEM);
    enc->width = frame->width;
    enc->height = frame->height;
    enc->pix_fmt = (AVPixelFormat)frame->format;
    enc->time_base = AVRational{ 1, 1 };
    if ((ret = avcodec_open2(enc.get(), codec, nullptr)) < 0)
        return ret;
    frame->pts = 0;
    if ((ret = avcodec_send_frame(enc.get(), frame.get())) < 0)
        return ret;
    // One picture is all there is, so the encoder is flushed at once; it then has to deliver the
    // packet even if it buffers frames.
    if ((ret = avcodec_send_frame(enc.get(), nullptr)) < 0)
        return ret;
    if ((ret = avcodec_receive_packet(enc.get(), pkt.get())) < 0)
        return ret;
    // Copied out because the packet is released on return.
    png.assign(pkt->data, pkt->data + pkt->size);
    return 0;
}

// The order matters: all streams, including the cover, must exist before the header is written,
// and the header must be written before the first packet.
int write_recipe(const char *path, const FileRecipe &r)
{
    AVFormatContext *raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, r.format, path);
    if (ret < 0)
        return ret;
    // Owned from here on, so each return below closes the file and frees the context.
    OutputPtr oc(raw);

    // Sized once, so references to the elements stay valid. Declared after oc, it is destroyed
    // first, while the streams that out_st points to still exist.
    std::vector<Source> sources(r.streams.size());
    for (size_t i = 0; i < r.streams.size(); i++) {
        const StreamRecipe &sr = r.streams[i];
        Source &src = sources[i];
        if ((ret = open_source(sr.lavfi, src.in, src.dec)) < 0)
            return ret;
        if ((ret = open_encoder(src, sr.encoder, oc->oformat)) < 0)
            return ret;
        src.out_st = avformat_new_stream(oc.get(), nullptr);
        if (!src.out_st)
            return AVERROR(ENOMEM);
        // Done after the encoder is open, because opening it is what fills in the codec headers.
        if ((ret = avcodec_parameters_from_context(src.out_st->codecpar, src.enc.get())) < 0)
            return ret;
        // Only a suggestion to the muxer, which may choose another unit in avformat_write_header.
        src.out_st->time_base = src.enc->time_base;
        src.out_st->disposition = sr.disposition;
        if (sr.id)
            src.out_st->id = sr.id;
        if (sr.language)
            av_dict_set(&src.out_st->metadata, "language", sr.language, 0);
        if (sr.title)
            av_dict_set(&src.out_st->metadata, "title", sr.title, 0);
        if (r.rotation && src.enc->codec_type == AVMEDIA_TYPE_VIDEO) {
            // Room for a 3x3 matrix of 32-bit integers; the stream owns the block.
            uint8_t *sd = av_stream_new_side_data(src.out_st, AV_PKT_DATA_DISPLAYMATRIX,
                                                  9 * sizeof(int32_t));
            if (!sd)
                return AVERROR(ENOMEM);
            // Setting the clockwise angle reads back as its negative, the
            // counter-clockwise rotation that readers report.
            av_display_rotation_set((int32_t *)sd, r.rotation);
        }
    }

    // Added last, so the cover takes the index after the recipe's own streams: 3 in mkv_vaa_pic.
    if (r.cover) {
        std::vector<uint8_t> png;
        if ((ret = make_cover(png)) < 0)
            return ret;
        AVStream *st = avformat_new_stream(oc.get(), nullptr);
        if (!st)
            return AVERROR(ENOMEM);
        st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        st->codecpar->codec_id = AV_CODEC_ID_PNG;
        // An attachment has no packets: the muxer takes its bytes from extradata. The library
        // requires the zeroed padding behind them, and extradata_size leaves it out.
        st->codecpar->extradata =
            (uint8_t *)av_mallocz(png.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!st->codecpar->extradata)
            return AVERROR(ENOMEM);
        memcpy(st->codecpar->extradata, png.data(), png.size());
        st->codecpar->extradata_size = (int)png.size();
        // The Matroska muxer needs both tags to write an attachment.
        av_dict_set(&st->metadata, "filename", "cover.png", 0);
        av_dict_set(&st->metadata, "mimetype", "image/png", 0);
    }

    AVDictionary *opts = nullptr;
    if (r.muxer_opts && (ret = av_dict_parse_string(&opts, r.muxer_opts, "=", ":", 0)) < 0)
        return ret;
    if (!(oc->oformat->flags & AVFMT_NOFILE) &&
        (ret = avio_open(&oc->pb, path, AVIO_FLAG_WRITE)) < 0) {
        av_dict_free(&opts);
        av_log(nullptr, AV_LOG_ERROR, "mkmedia: cannot open %s: %s\n", path, av_err2str(ret));
        return ret;
    }
    // The muxer removes the options it recognises; whatever is left is freed right after.
    ret = avformat_write_header(oc.get(), &opts);
    av_dict_free(&opts);
    if (ret < 0)
        return ret;
    // Each source is run to its end before the next one starts. The interleaving writer holds
    // packets back and sorts them by time, and one second of media is little to hold.
    for (Source &src : sources)
        if ((ret = run_source(oc.get(), src)) < 0)
            return ret;
    // Also flushes packets that are still held for interleaving, so the file is incomplete without
    // it.
    return av_write_trailer(oc.get());
}

} // namespace

int mkmedia_write(const char *path, const char *recipe)
{
    // lavfi is a device, so av_find_input_format finds it only after the devices are registered.
    // Once per process is enough.
    static bool registered = false;
    if (!registered) {
        avdevice_register_all();
        registered = true;
    }
    for (const FileRecipe &r : recipes()) {
        if (recipe && !strcmp(recipe, r.name)) {
            int ret = write_recipe(path, r);
            if (ret < 0)
                av_log(nullptr, AV_LOG_ERROR, "mkmedia: writing %s to %s failed: %s\n", recipe,
                       path, av_err2str(ret));
            return ret;
        }
    }
    av_log(nullptr, AV_LOG_ERROR, "mkmedia: unknown recipe '%s'\n", recipe ? recipe : "(null)");
    return AVERROR(EINVAL);
}
