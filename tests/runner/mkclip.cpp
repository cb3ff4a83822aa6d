// Writes a test clip made at test time: the lavfi test pattern and a sine
// tone, encoded as FFV1 (yuv420p) and 16-bit PCM into the container the file
// name asks for.
//
// usage: mkclip OUT WIDTHxHEIGHT RATE SECONDS
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

// Turns a negative FFmpeg return code into text and ends the program with status 1, so callers
// need no error path of their own.
static void die(const char *what, int rc)
{
    char buf[128];
    av_strerror(rc, buf, sizeof buf);
    fprintf(stderr, "mkclip: %s: %s\n", what, buf);
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: mkclip OUT WIDTHxHEIGHT RATE SECONDS\n");
        return 2;
    }
    const char *out = argv[1];
    int w = 0, h = 0;
    sscanf(argv[2], "%dx%d", &w, &h);
    int rate = atoi(argv[3]);
    // The two labelled outputs become two streams of one input. For "320x240 25 2" the video part
    // reads testsrc=size=320x240:rate=25:duration=2[out0].
    std::string graph = std::string("testsrc=size=") + argv[2] + ":rate=" + argv[3] + ":duration=" + argv[4] +
                        "[out0];sine=frequency=440:sample_rate=48000:duration=" + argv[4] + "[out1]";
    // lavfi is an input device, so the lookup by name below finds it only after this registration.
    avdevice_register_all();
    AVFormatContext *in = nullptr;
    int rc = avformat_open_input(&in, graph.c_str(), av_find_input_format("lavfi"), nullptr);
    if (rc < 0)
        die("lavfi", rc);
    avformat_find_stream_info(in, nullptr);

    AVFormatContext *oc = nullptr;
    if ((rc = avformat_alloc_output_context2(&oc, nullptr, nullptr, out)) < 0)
        die(out, rc);
    const AVCodec *vcodec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    AVCodecContext *venc = avcodec_alloc_context3(vcodec);
    venc->width = w;
    venc->height = h;
    venc->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, which lets the loop below number the frames 0, 1, 2 as their
    // timestamps.
    venc->time_base = AVRational{1, rate};
    venc->framerate = AVRational{rate, 1};
    // Such containers keep the codec's setup data in their own header. The encoder has to know
    // this before it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(venc, vcodec, nullptr)) < 0)
        die("ffv1", rc);
    AVStream *vs = avformat_new_stream(oc, nullptr);
    vs->time_base = venc->time_base;
    // Copied after the encoder is opened, so that the setup data it produced goes along.
    avcodec_parameters_from_context(vs->codecpar, venc);

    int vin = -1, ain = -1;
    // Whatever is not video counts as the sound stream, which holds because the graph has exactly
    // one output of each kind.
    for (unsigned i = 0; i < in->nb_streams; i++)
        (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? vin : ain) = (int)i;
    AVStream *as = avformat_new_stream(oc, nullptr);
    avcodec_parameters_copy(as->codecpar, in->streams[ain]->codecpar);
    // The tag belongs to the source format; zero lets the muxer pick one that suits its container.
    as->codecpar->codec_tag = 0;
    as->time_base = AVRational{1, 48000};

    const AVCodec *rawdec = avcodec_find_decoder(in->streams[vin]->codecpar->codec_id);
    AVCodecContext *vdec = avcodec_alloc_context3(rawdec);
    avcodec_parameters_to_context(vdec, in->streams[vin]->codecpar);
    avcodec_open2(vdec, rawdec, nullptr);

    if ((rc = avio_open(&oc->pb, out, AVIO_FLAG_WRITE)) < 0)
        die(out, rc);
    // The muxer may replace the stream time bases here, so packets are rescaled to the streams'
    // values when written rather than to those set above.
    if ((rc = avformat_write_header(oc, nullptr)) < 0)
        die("header", rc);

    AVPacket *pkt = av_packet_alloc(), *opkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc(), *yuv = av_frame_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = w;
    yuv->height = h;
    av_frame_get_buffer(yuv, 0);
    SwsContext *sws = nullptr;
    int64_t vpts = 0;
    // Writes out each packet the encoder has ready. With a rate of 25 and a stream time base of
    // 1/1000, timestamp 3 becomes 120. The interleaving writer takes over the packet's reference
    // and leaves opkt blank for the next round.
    auto drain = [&]() {
        while (avcodec_receive_packet(venc, opkt) == 0) {
            av_packet_rescale_ts(opkt, venc->time_base, vs->time_base);
            opkt->stream_index = vs->index;
            av_interleaved_write_frame(oc, opkt);
        }
    };
    while (av_read_frame(in, pkt) >= 0) {
        // The sound is already PCM, so its packets are passed on without decoding. No unref is
        // needed, as the writer takes the reference.
        if (pkt->stream_index == ain) {
            av_packet_rescale_ts(pkt, in->streams[ain]->time_base, as->time_base);
            pkt->stream_index = as->index;
            av_interleaved_write_frame(oc, pkt);
            continue;
        }
        avcodec_send_packet(vdec, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(vdec, frame) == 0) {
            sws = sws_getCachedContext(sws, w, h, (AVPixelFormat)frame->format, w, h, AV_PIX_FMT_YUV420P,
                                       SWS_BICUBIC, nullptr, nullptr, nullptr);
            // The encoder may still hold the buffers of the frame sent before. In that case this
            // gives yuv new ones, so scaling doesn't overwrite a picture in use.
            av_frame_make_writable(yuv);
            sws_scale(sws, frame->data, frame->linesize, 0, h, yuv->data, yuv->linesize);
            yuv->pts = vpts++;
            avcodec_send_frame(venc, yuv);
            drain();
        }
    }
    // A null frame tells the encoder that the input has ended, and the drain after it collects the
    // packets it held back. Both must come before the trailer.
    avcodec_send_frame(venc, nullptr);
    drain();
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    avformat_close_input(&in);
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_frame_free(&yuv);
    av_packet_free(&pkt);
    av_packet_free(&opkt);
    avcodec_free_context(&venc);
    avcodec_free_context(&vdec);
    return 0;
}
