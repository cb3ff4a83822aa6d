// Writes a small MPEG-TS file with one bitmap (DVB) subtitle stream: two
// cues of a 32x16 four-colour bitmap, shown at 1 s and 3 s for 1 s each.
// Our own text sources cannot make bitmap subtitles, so the libraries'
// encoder and muxer make them here.
//
//   dvbsub_fixture <out.ts>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

// Returns 1 so that main can pass it on as the exit status. Nothing is freed on this path because
// the process ends at once.
static int fail(const char *what, int err)
{
    char buf[128];
    av_strerror(err, buf, sizeof(buf));
    fprintf(stderr, "%s: %s\n", what, buf);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s out.ts\n", argv[0]);
        return 2;
    }
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_DVB_SUBTITLE);
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    // The canvas must hold the bitmap, which covers x 100 to 131 and y 400 to 415.
    enc->width = 720;
    enc->height = 576;
    enc->time_base = AVRational{1, 90000};
    int ret = avcodec_open2(enc, codec, nullptr);
    if (ret < 0)
        return fail("open encoder", ret);

    AVFormatContext *oc = nullptr;
    ret = avformat_alloc_output_context2(&oc, nullptr, "mpegts", argv[1]);
    if (ret < 0)
        return fail("alloc muxer", ret);
    AVStream *st = avformat_new_stream(oc, nullptr);
    // Done after the encoder is opened, so the stream describes its final settings.
    avcodec_parameters_from_context(st->codecpar, enc);
    st->time_base = AVRational{1, 90000};
    if ((ret = avio_open(&oc->pb, argv[1], AVIO_FLAG_WRITE)) < 0)
        return fail("open output", ret);
    if ((ret = avformat_write_header(oc, nullptr)) < 0)
        return fail("write header", ret);

    const int w = 32, h = 16;
    uint8_t *bitmap = static_cast<uint8_t *>(av_mallocz(w * h));
    // 1024 bytes are 256 entries of 4 bytes, a full palette, though just the first four are
    // filled.
    uint32_t *palette = static_cast<uint32_t *>(av_mallocz(1024));
    // Blocks of 8x4 pixels form diagonal stripes of all four colours. Pixel (17, 9) gives 2 + 2 =
    // 4, which wraps to colour 0.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            bitmap[y * w + x] = (uint8_t)(((x / 8) + (y / 4)) % 4);
    // Entries are alpha, red, green, blue: transparent, then opaque white, blue and red.
    palette[0] = 0x00000000;
    palette[1] = 0xffffffff;
    palette[2] = 0xff0000ff;
    palette[3] = 0xffff0000;

    uint8_t *buf = static_cast<uint8_t *>(av_malloc(1 << 20));
    AVPacket *pkt = av_packet_alloc();
    const int64_t starts[2] = {1, 3};
    for (int i = 0; i < 2; i++) {
        AVSubtitleRect rect = {};
        rect.x = 100;
        rect.y = 400;
        rect.w = w;
        rect.h = h;
        rect.nb_colors = 4;
        rect.type = SUBTITLE_BITMAP;
        rect.data[0] = bitmap;
        rect.linesize[0] = w;
        // For bitmap rectangles the second data pointer holds the palette.
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        AVSubtitleRect *rects[1] = {&rect};
        AVSubtitle sub = {};
        sub.start_display_time = 0;
        sub.end_display_time = 1000;
        sub.num_rects = 1;
        sub.rects = rects;
        sub.pts = starts[i] * AV_TIME_BASE;
        // one packet to show, one to clear
        for (int k = 0; k < 2; k++) {
            // A copy, so that emptying the rectangle list for the clearing packet leaves the cue
            // itself intact.
            AVSubtitle s = sub;
            if (k == 1)
                s.num_rects = 0;
            int size = avcodec_encode_subtitle(enc, buf, 1 << 20, &s);
            if (size < 0)
                return fail("encode", size);
            av_new_packet(pkt, size);
            memcpy(pkt->data, buf, size);
            // The muxer's clock runs at 90 kHz, so 90000 ticks are 1 s. The cues show at 90000 and
            // 270000 and are cleared at 180000 and 360000.
            pkt->pts = pkt->dts = av_rescale_q(sub.pts, AV_TIME_BASE_Q, st->time_base) + k * 90000;
            pkt->duration = k ? 0 : 90000;
            pkt->stream_index = 0;
            // Takes over the packet's data and leaves the packet blank, so it can be filled again
            // in the next round.
            if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
                return fail("write", ret);
        }
    }
    // Writes out whatever the muxer still holds, so it must come before the file is closed.
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    avcodec_free_context(&enc);
    av_packet_free(&pkt);
    av_free(buf);
    av_free(bitmap);
    av_free(palette);
    return 0;
}
