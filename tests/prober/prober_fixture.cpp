// prober_fixture RECIPE OUT: writes a small media file with known facts for
// the scopix tests, through the installed encoders and muxers. Pictures and
// sound are generated here (a moving gradient, a sine), so nothing depends on
// outside media.
//
// Recipes:
//   mkv25     Matroska, mpeg4 160x120 25 fps, 25 frames (GOP 12, 2 B-frames),
//             stream tag title=T1, format tag comment=hello.
//   hdr_mkv   Matroska, mpeg4 64x64, 5 frames; stream side data: stereo 3D
//             top and bottom, mastering display (red_x 1/3, white_point_x
//             3127/10000, min 1/10000, max 1000/1), content light 1000/400.
//   sph_mp4   MP4, mpeg4 64x64, 5 frames; spherical equirectangular, yaw 90.
//   ba_mkv    Matroska, mpeg4 64x64, 5 frames; every packet carries block
//             additional id 1 with the bytes "ABCD".
//   gop_ts    MPEG-TS, mpeg2video 64x64 25 fps, 10 frames, GOP time code
//             01:02:03:04; each frame carries A53 closed captions.
//   dm_ac3    raw AC-3, 5.1 at 48000 Hz, 0.25 s, preferred downmix Lt/Rt.
//   data_nut  NUT: #0 rawvideo yuv420p 16x16 25 fps, 5 pictures; #1 a binary
//             data stream (no decoder exists for it), 5 packets of 10 bytes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

namespace {

// Encodes or assembles a short media file for a named recipe and writes it to the given path. main
// picks one of three writing functions. The two that encode call open_output, add_encoder,
// finish_open and write_packets in that order, sharing a Writer that owns the muxer and encoder
// contexts and releases them on every return. Encoder settings, metadata and stream side data have
// to be in place before finish_open, which opens the encoder and writes the header. write_data_nut
// fills its packets by hand and uses no encoder. Errors travel up as negative codes and end as
// exit status 1.
struct Writer {
    AVFormatContext *oc = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *st = nullptr;
    bool block_additional = false;

    // Works for a Writer that was only partly set up, since the library calls accept null
    // pointers. The file is closed before the format context is freed because the I/O handle is a
    // field of that context. Formats flagged AVFMT_NOFILE do their own I/O and have no handle to
    // close here.
    ~Writer()
    {
        avcodec_free_context(&enc);
        if (oc && !(oc->oformat->flags & AVFMT_NOFILE))
            avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};

// Returns the code unchanged, so a call can be wrapped in it and still be tested by the caller.
// Only negative codes print a message.
int check(int ret, const char *what)
{
    if (ret < 0)
        fprintf(stderr, "prober_fixture: %s: %s\n", what, av_err2str(ret));
    return ret;
}

// Sends one frame and writes out whatever packets the encoder has ready, which may be none or
// several. A null frame starts the final flush, after which no further frame may be sent.
int write_packets(Writer &w, AVFrame *frame)
{
    int ret = avcodec_send_frame(w.enc, frame);
    if (ret < 0)
        return check(ret, "send frame");
    AVPacket *pkt = av_packet_alloc();
    while ((ret = avcodec_receive_packet(w.enc, pkt)) >= 0) {
        if (w.block_additional) {
            // The block additional layout is an eight-byte big-endian id followed by the data, so
            // 8 + 4 = 12 bytes. The id here is 1 and the data is ABCD.
            uint8_t *sd = av_packet_new_side_data(pkt, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, 12);
            if (sd) {
                static const uint8_t payload[12] = { 0, 0, 0, 0, 0, 0, 0, 1, 'A', 'B', 'C', 'D' };
                memcpy(sd, payload, sizeof(payload));
            }
        }
        // Writing the header may replace the stream's time base, so the encoder's ticks must be
        // converted. In Matroska, with its millisecond ticks, pts 3 at 1/25 becomes 120.
        av_packet_rescale_ts(pkt, w.enc->time_base, w.st->time_base);
        pkt->stream_index = w.st->index;
        // The muxer takes over the packet's reference and leaves the packet blank, so the same one
        // can receive the next output.
        ret = av_interleaved_write_frame(w.oc, pkt);
        if (ret < 0) {
            av_packet_free(&pkt);
            return check(ret, "write packet");
        }
    }
    av_packet_free(&pkt);
    // EAGAIN means the encoder needs another frame and EOF that the flush is complete. Both are
    // the normal way out of the loop and count as success.
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : check(ret, "receive packet");
}

// Only chooses the muxer and makes its context; the file is not opened until finish_open.
int open_output(Writer &w, const char *path, const char *muxer)
{
    int ret = avformat_alloc_output_context2(&w.oc, nullptr, muxer, path);
    if (ret < 0)
        return check(ret, "output");
    return 0;
}

int add_encoder(Writer &w, const char *name, AVDictionary **opts)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return check(AVERROR_ENCODER_NOT_FOUND, name);
    w.st = avformat_new_stream(w.oc, nullptr);
    w.enc = avcodec_alloc_context3(codec);
    // Nothing is freed here: the stream belongs to the format context and both contexts belong to
    // the Writer, whose destructor cleans up.
    if (!w.st || !w.enc)
        return AVERROR(ENOMEM);
    // Formats such as MP4 keep the codec headers in the container header instead of in the
    // packets. The encoder has to know this before it is opened.
    if (w.oc->oformat->flags & AVFMT_GLOBALHEADER)
        w.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return 0;
}

// The steps depend on each other: opening the encoder fills in its final parameters, these are
// copied to the stream, and the header is then written from the stream. A muxer may return a
// positive value for success, so callers test for less than zero.
int finish_open(Writer &w, const char *path, AVDictionary **enc_opts)
{
    int ret = avcodec_open2(w.enc, w.enc->codec, enc_opts);
    if (ret < 0)
        return check(ret, "open encoder");
    ret = avcodec_parameters_from_context(w.st->codecpar, w.enc);
    if (ret < 0)
        return ret;
    // Only a request to the muxer; avformat_write_header may settle on another value, which is why
    // write_packets rescales.
    w.st->time_base = w.enc->time_base;
    if (!(w.oc->oformat->flags & AVFMT_NOFILE)) {
        ret = avio_open(&w.oc->pb, path, AVIO_FLAG_WRITE);
        if (ret < 0)
            return check(ret, "open file");
    }
    return check(avformat_write_header(w.oc, nullptr), "header");
}

int add_stream_side_data(AVStream *st, const std::string &recipe);

// Covers the five video recipes. They share one encoding path and differ in muxer, codec, size,
// frame count and the extras attached before the header.
int write_video(const std::string &recipe, const char *path)
{
    Writer w;
    const bool ts = recipe == "gop_ts";
    const char *muxer = ts ? "mpegts" : recipe == "sph_mp4" ? "mp4" : "matroska";
    int ret = open_output(w, path, muxer);
    if (ret < 0)
        return ret;
    if ((ret = add_encoder(w, ts ? "mpeg2video" : "mpeg4", nullptr)) < 0)
        return ret;

    const bool big = recipe == "mkv25";
    // At 25 frames a second this gives one second for mkv25, 0.4 s for gop_ts and 0.2 s for the
    // others.
    const int frames = big ? 25 : ts ? 10 : 5;
    w.enc->width = big ? 160 : 64;
    w.enc->height = big ? 120 : 64;
    w.enc->pix_fmt = AV_PIX_FMT_YUV420P;
    w.enc->time_base = AVRational{ 1, 25 };
    w.enc->framerate = AVRational{ 25, 1 };
    w.enc->gop_size = 12;
    // With B-frames, packets leave the encoder in decoding order, so in mkv25 pts and dts can
    // differ. The other recipes keep display order.
    w.enc->max_b_frames = big ? 2 : 0;
    w.enc->thread_count = 1;
    w.block_additional = recipe == "ba_mkv";

    AVDictionary *enc_opts = nullptr;
    if (ts)
        av_dict_set(&enc_opts, "gop_timecode", "01:02:03:04", 0);
    if (big) {
        av_dict_set(&w.st->metadata, "title", "T1", 0);
        av_dict_set(&w.oc->metadata, "comment", "hello", 0);
    }
    // The MP4 muxer writes the spherical boxes only when the compliance level allows output
    // outside the strict standard.
    if (recipe == "sph_mp4")
        w.oc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;

    if ((ret = add_stream_side_data(w.st, recipe)) < 0) {
        av_dict_free(&enc_opts);
        return ret;
    }
    ret = finish_open(w, path, &enc_opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed here
    // whether or not opening worked.
    av_dict_free(&enc_opts);
    if (ret < 0)
        return ret;

    AVFrame *frame = av_frame_alloc();
    // av_frame_get_buffer sizes the planes from the format, width and height, so these come first.
    frame->format = w.enc->pix_fmt;
    frame->width = w.enc->width;
    frame->height = w.enc->height;
    if ((ret = av_frame_get_buffer(frame, 0)) < 0) {
        av_frame_free(&frame);
        return ret;
    }
    for (int i = 0; i < frames && ret >= 0; i++) {
        // The encoder may still hold a reference to the last picture. This call gives the frame
        // its own buffer in that case; drawing into a shared one would alter a picture not yet
        // encoded.
        av_frame_make_writable(frame);
        // The luma gradient shifts by 7 per frame and wraps at 256. For example x = 10, y = 5 in
        // frame 2 gives 30 + 5 + 14 = 49, and x = 100, y = 0 in frame 0 gives 300, stored as 44.
        for (int y = 0; y < frame->height; y++)
            for (int x = 0; x < frame->width; x++)
                frame->data[0][y * frame->linesize[0] + x] = (uint8_t)(x * 3 + y + i * 7);
        // In 4:2:0 both chroma planes have half the width and half the height. They are flat, 138
        // + i for plane 1 and 148 + i for plane 2. Rows are stepped by linesize because it can be
        // larger than the visible width.
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < frame->height / 2; y++)
                memset(frame->data[p] + y * frame->linesize[p], 128 + p * 10 + i, frame->width / 2);
        // The encoder's time base is 1/25, so the frame number is the timestamp.
        frame->pts = i;
        if (ts) {
            // Closed captions: one caption triple per frame.
            AVFrameSideData *sd = av_frame_new_side_data(frame, AV_FRAME_DATA_A53_CC, 3);
            if (sd) {
                sd->data[0] = 0xfc;
                sd->data[1] = 0x94;
                sd->data[2] = 0x2c;
            }
        }
        ret = write_packets(w, frame);
        // The frame is reused and new side data is appended, so without this the second picture
        // would carry two caption items. For the other recipes there is nothing to remove.
        av_frame_remove_side_data(frame, AV_FRAME_DATA_A53_CC);
    }
    av_frame_free(&frame);
    // The flush brings out pictures held back for B-frames. It must precede the trailer, which
    // closes off the file's structure.
    if (ret >= 0)
        ret = write_packets(w, nullptr);
    if (ret >= 0)
        ret = check(av_write_trailer(w.oc), "trailer");
    return ret;
}

// Side data that must be on the stream before the header is written.
int add_stream_side_data(AVStream *st, const std::string &recipe)
{
    if (recipe == "hdr_mkv") {
        AVStereo3D *stereo = av_stereo3d_alloc();
        if (!stereo)
            return AVERROR(ENOMEM);
        stereo->type = AV_STEREO3D_TOPBOTTOM;
        // On success the stream owns the record; on failure it still belongs to this function,
        // hence the av_free below.
        int ret = av_stream_add_side_data(st, AV_PKT_DATA_STEREO3D,
                                          reinterpret_cast<uint8_t *>(stereo), sizeof(*stereo));
        if (ret < 0) {
            av_free(stereo);
            return ret;
        }
        // This variant allocates inside the stream, so there is nothing to free on a later error.
        // The sizeof looks only at the type of m, so its use in m's own initialiser reads no
        // value.
        AVMasteringDisplayMetadata *m = reinterpret_cast<AVMasteringDisplayMetadata *>(
            av_stream_new_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(*m)));
        if (!m)
            return AVERROR(ENOMEM);
        // The new block is not zeroed by the library, and a field left unset would hold garbage.
        memset(m, 0, sizeof(*m));
        // The rows are red, green and blue, and each holds x then y, matching the indexes of
        // display_primaries.
        const AVRational prim[3][2] = { { { 1, 3 }, { 1, 3 } },
                                        { { 3, 10 }, { 6, 10 } },
                                        { { 15, 100 }, { 6, 100 } } };
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 2; j++)
                m->display_primaries[i][j] = prim[i][j];
        m->white_point[0] = AVRational{ 3127, 10000 };
        m->white_point[1] = AVRational{ 3290, 10000 };
        m->min_luminance = AVRational{ 1, 10000 };
        m->max_luminance = AVRational{ 1000, 1 };
        // Readers of the record ignore the primaries, white point and luminance values unless
        // these two flags are set.
        m->has_primaries = 1;
        m->has_luminance = 1;
        AVContentLightMetadata *cll = reinterpret_cast<AVContentLightMetadata *>(
            av_stream_new_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(*cll)));
        if (!cll)
            return AVERROR(ENOMEM);
        cll->MaxCLL = 1000;
        cll->MaxFALL = 400;
    } else if (recipe == "sph_mp4") {
        size_t size = 0;
        // The library reports the size of the structure it allocated, and that size is passed on
        // with the record below.
        AVSphericalMapping *sph = av_spherical_alloc(&size);
        if (!sph)
            return AVERROR(ENOMEM);
        sph->projection = AV_SPHERICAL_EQUIRECTANGULAR;
        // The angle is 16.16 fixed point: 90 degrees is 90 * 65536 = 5898240.
        sph->yaw = 90 << 16;
        int ret = av_stream_add_side_data(st, AV_PKT_DATA_SPHERICAL,
                                          reinterpret_cast<uint8_t *>(sph), size);
        if (ret < 0) {
            av_free(sph);
            return ret;
        }
    }
    return 0;
}

// Encodes a sine on all six channels. It follows the same order as write_video, but the timestamps
// count samples.
int write_ac3(const char *path)
{
    Writer w;
    int ret = open_output(w, path, "ac3");
    if (ret < 0 || (ret = add_encoder(w, "ac3", nullptr)) < 0)
        return ret;
    w.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    w.enc->sample_rate = 48000;
    w.enc->bit_rate = 384000;
    // One tick is one sample, so a frame's pts is the number of samples written before it.
    w.enc->time_base = AVRational{ 1, 48000 };
    AVChannelLayout layout = AV_CHANNEL_LAYOUT_5POINT1_BACK;
    av_channel_layout_copy(&w.enc->ch_layout, &layout);
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "dmix_mode", "ltrt", 0);
    ret = finish_open(w, path, &opts);
    av_dict_free(&opts);
    if (ret < 0)
        return ret;

    AVFrame *frame = av_frame_alloc();
    frame->format = w.enc->sample_fmt;
    // The encoder sets frame_size when it is opened, so the frame can be made only after
    // finish_open.
    frame->nb_samples = w.enc->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &w.enc->ch_layout);
    if ((ret = av_frame_get_buffer(frame, 0)) < 0) {
        av_frame_free(&frame);
        return ret;
    }
    const int total = 48000 / 4;
    // Only whole frames are sent. The target is 12000 samples and an AC-3 frame has 1536, so eight
    // frames go out, 12288 samples or 0.256 s.
    for (int done = 0; done < total && ret >= 0; done += frame->nb_samples) {
        av_frame_make_writable(frame);
        for (int c = 0; c < frame->ch_layout.nb_channels; c++) {
            // The sample format is planar, so each channel has its own plane and the samples are
            // not interleaved.
            float *s = reinterpret_cast<float *>(frame->data[c]);
            // The phase is taken from the position in the whole stream, done + i, so the tone runs
            // on without a jump between frames.
            for (int i = 0; i < frame->nb_samples; i++)
                s[i] = 0.25f * sinf(2 * 3.14159265f * 440 * (done + i) / 48000.0f);
        }
        frame->pts = done;
        ret = write_packets(w, frame);
    }
    av_frame_free(&frame);
    if (ret >= 0)
        ret = write_packets(w, nullptr);
    if (ret >= 0)
        ret = check(av_write_trailer(w.oc), "trailer");
    return ret;
}

// Muxes packets made by hand. The Writer's encoder and stream fields stay null, so write_packets
// and finish_open cannot be used here.
int write_data_nut(const char *path)
{
    Writer w;
    int ret = open_output(w, path, "nut");
    if (ret < 0)
        return ret;
    // The order of creation sets the stream indexes: video is 0 and data is 1.
    AVStream *video = avformat_new_stream(w.oc, nullptr);
    AVStream *data = avformat_new_stream(w.oc, nullptr);
    if (!video || !data)
        return AVERROR(ENOMEM);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    video->codecpar->format = AV_PIX_FMT_YUV420P;
    // Raw video has no codec header, so the tag is what tells a reader the pixel layout.
    video->codecpar->codec_tag = avcodec_pix_fmt_to_codec_tag(AV_PIX_FMT_YUV420P);
    video->codecpar->width = video->codecpar->height = 16;
    video->time_base = AVRational{ 1, 25 };
    data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    data->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
    data->codecpar->codec_tag = MKTAG('B', 'D', 'A', 'T');
    data->time_base = AVRational{ 1, 25 };
    if ((ret = avio_open(&w.oc->pb, path, AVIO_FLAG_WRITE)) < 0 ||
        (ret = avformat_write_header(w.oc, nullptr)) < 0)
        return check(ret, "header");
    AVPacket *pkt = av_packet_alloc();
    for (int i = 0; i < 5 && ret >= 0; i++) {
        for (AVStream *st : { video, data }) {
            // A 16x16 4:2:0 picture has 256 luma bytes and two chroma planes of 64, so 384 in all.
            const int size = st == video ? 16 * 16 * 3 / 2 : 10;
            // A break leaves only the inner loop; the test of ret in the outer loop's condition
            // then stops the rest.
            if ((ret = av_new_packet(pkt, size)) < 0)
                break;
            memset(pkt->data, i, size);
            pkt->stream_index = st->index;
            // The header is already written and may have changed either stream's time base, so the
            // 1/25 ticks are converted for each stream.
            pkt->pts = pkt->dts = av_rescale_q(i, AVRational{ 1, 25 }, st->time_base);
            pkt->duration = av_rescale_q(1, AVRational{ 1, 25 }, st->time_base);
            pkt->flags = AV_PKT_FLAG_KEY;
            ret = av_interleaved_write_frame(w.oc, pkt);
            // After the write the packet is already blank, and unreferencing a blank packet does
            // nothing.
            av_packet_unref(pkt);
            if (ret < 0)
                break;
        }
    }
    av_packet_free(&pkt);
    if (ret >= 0)
        ret = check(av_write_trailer(w.oc), "trailer");
    return ret;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s RECIPE OUT\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const std::string recipe = argv[1];
    int ret;
    if (recipe == "dm_ac3")
        ret = write_ac3(argv[2]);
    else if (recipe == "data_nut")
        ret = write_data_nut(argv[2]);
    else if (recipe == "mkv25" || recipe == "hdr_mkv" || recipe == "sph_mp4" ||
             recipe == "ba_mkv" || recipe == "gop_ts")
        ret = write_video(recipe, argv[2]);
    else {
        // An unknown recipe is a usage error with status 2, found before the output path is
        // touched.
        fprintf(stderr, "prober_fixture: unknown recipe '%s'\n", argv[1]);
        return 2;
    }
    return ret < 0 ? 1 : 0;
}
