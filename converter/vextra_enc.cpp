// Encoders: opened from their first frame (audio and video) or at thread
// start (subtitles); each runs on its own thread, forces key frames, writes
// the pass-1 log, the -vstats lines and the statistics lines, and hands its
// packets to the scheduler.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/eval.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

// Caps both per-encoder maps, frame_records and frame_durations, so entries no packet claims
// cannot pile up. The entry with the smallest key goes first: storing a 513th drops the lowest pts
// or key.
static const size_t ENC_RECORDS_MAX = 512;

// One lock for the -vstats file: its first open and every whole line.
static std::mutex vstats_lock;

// Reached through encoder_class when av_log() is given an Encoder, so messages carry the
// "enc:<codec>" name built in encoder_instance_new().
static const char *encoder_item_name(void *obj)
{
    return static_cast<Encoder *>(obj)->log_name;
}

// The parent offset lets av_log() find log_parent inside the struct and print the parent's name as
// well.
static const AVClass encoder_class = [] {
    AVClass c = {};
    c.class_name = "Encoder";
    c.item_name = encoder_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    c.parent_log_context_offset = offsetof(Encoder, log_parent);
    return c;
}();

// Builds an unopened encoder. *penc is written only on success and the caller then owns the
// object; on failure everything allocated so far is released here.
int encoder_instance_new(Encoder **penc, const AVCodec *codec, Scheduler *sch, unsigned sch_idx,
                         void *log_parent)
{
    // Zeroed memory matters: encoder_release() can then run on a half-built object, and the
    // counters, the opened flag and the record key all start at 0. No constructor runs, which is
    // why the maps are held by pointer and created with new below.
    Encoder *enc = static_cast<Encoder *>(av_mallocz(sizeof(*enc)));
    if (!enc)
        return AVERROR(ENOMEM);
    enc->av_class = &encoder_class;
    enc->codec = codec;
    enc->log_parent = log_parent;
    enc->sch = sch;
    enc->sch_idx = sch_idx;
    snprintf(enc->log_name, sizeof(enc->log_name), "enc:%s", codec->name);
    enc->enc_ctx = avcodec_alloc_context3(codec);
    enc->frame_records = new (std::nothrow) std::map<int64_t, AVBufferRef *>;
    enc->frame_durations = new (std::nothrow) std::map<int64_t, int64_t>;
    if (!enc->enc_ctx || !enc->frame_records || !enc->frame_durations) {
        encoder_release(&enc);
        return AVERROR(ENOMEM);
    }
    // Picks how enc_record_put() and enc_record_take() index the records: by a running key kept in
    // reordered_opaque, or by pts.
    enc->reorder_by_key = !!(codec->capabilities & AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE);
    *penc = enc;
    return 0;
}

// Accepts a pointer to null and a partly built encoder, and leaves *penc null.
void encoder_release(Encoder **penc)
{
    Encoder *enc = *penc;
    if (!enc)
        return;
    // stats_in belongs to the user of the codec context, so avcodec_free_context() does not free
    // it. It has to go before the context does.
    if (enc->enc_ctx)
        av_freep(&enc->enc_ctx->stats_in);
    avcodec_free_context(&enc->enc_ctx);
    if (enc->frame_records) {
        // Records still queued, because no packet took them, each hold a buffer reference that
        // must be dropped before the map goes.
        for (auto &e : *enc->frame_records)
            av_buffer_unref(&e.second);
        delete enc->frame_records;
    }
    delete enc->frame_durations;
    av_freep(penc);
}

// Asks encoder_submit_frame() to attach the codec parameters to the first packet. It has to be
// called before that packet comes out, since later ones never get them. Returns the encoder's
// scheduler index.
int encoder_mark_loopback(Encoder *enc)
{
    enc->attach_par = 1;
    return enc->sch_idx;
}

// ---------------------------------------------------------------------------
// Opening.

static int hw_device_setup_for_encode(Encoder *e, AVCodecContext *ctx, AVBufferRef *frames_ref)
{
    // First choice: encode straight from the frames' own hardware pool. This needs the pool's
    // format to equal the encoder's pix_fmt, so pix_fmt must already be set from the frame.
    if (frames_ref && ((AVHWFramesContext *)frames_ref->data)->format == ctx->pix_fmt) {
        for (int i = 0;; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(ctx->codec, i);
            if (!config)
                break;
            // AV_PIX_FMT_NONE in a config means that it is not tied to one pixel format.
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) &&
                (config->pix_fmt == AV_PIX_FMT_NONE || config->pix_fmt == ctx->pix_fmt)) {
                av_log(e, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
                       av_get_pix_fmt_name(ctx->pix_fmt), ctx->codec->name);
                ctx->hw_frames_ctx = av_buffer_ref(frames_ref);
                if (!ctx->hw_frames_ctx)
                    goto fail;
                return 0;
            }
        }
    }
    // Second choice: a bare device, for encoders that take one without a frames context. Configs
    // are tried in the codec's order, and the first whose device type exists here wins.
    for (int i = 0;; i++) {
        const AVCodecHWConfig *config = avcodec_get_hw_config(ctx->codec, i);
        if (!config)
            break;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            continue;
        HwDevice *dev = hw_device_by_type(config->device_type);
        if (!dev)
            continue;
        av_log(e, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name,
               av_hwdevice_get_type_name(dev->type), ctx->codec->name);
        ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
        if (!ctx->hw_device_ctx)
            goto fail;
        return 0;
    }
    // Finding no match is not an error: software encoders end here and open without a device.
    return 0;
// Reached only when av_buffer_ref() fails, so the error is always ENOMEM.
fail:
    av_log(e, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n", av_err2str(AVERROR(ENOMEM)));
    return AVERROR(ENOMEM);
}

// Fills the codec context from the first frame, opens the encoder, then initialises the output
// stream. Returns a negative error, 0 if already open, or the encoder's frame_size, so a positive
// result is also success. The frame may be null only for types other than audio and video.
int encoder_configure_from_frame(void *arg, const AVFrame *frame)
{
    OutputStream *ost = static_cast<OutputStream *>(arg);
    Encoder *e = ost->enc;
    AVCodecContext *enc_ctx = e->enc_ctx;
    const FrameSideRecord *fd = nullptr;
    int ret;

    if (e->opened)
        return 0;

    av_assert0(frame || (enc_ctx->codec_type != AVMEDIA_TYPE_VIDEO &&
                         enc_ctx->codec_type != AVMEDIA_TYPE_AUDIO));

    if (frame) {
        fd = frame->opaque_ref ? reinterpret_cast<const FrameSideRecord *>(frame->opaque_ref->data)
                               : nullptr;
        // The installed codec context has no decoded side-data array: the
        // entries stay with the frames, which the encoders read themselves.
    }

    if (enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO || enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        // Set before the open and used for the rest of the encoder's life: encoder_submit_frame()
        // stamps this time base on its packets.
        enc_ctx->time_base = frame->time_base;
        if (fd)
            enc_ctx->framerate = fd->frame_rate_filter;
    }

    switch (enc_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
        enc_ctx->sample_fmt = (enum AVSampleFormat)frame->format;
        enc_ctx->sample_rate = frame->sample_rate;
        // Some encoders neither accept variable frame sizes nor have a size set yet; those take
        // the sample count of this first frame.
        if (!enc_ctx->frame_size && !(enc_ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
            enc_ctx->frame_size = frame->nb_samples;
        ret = av_channel_layout_copy(&enc_ctx->ch_layout, &frame->ch_layout);
        if (ret < 0)
            return ret;
        // An explicit setting wins. Otherwise the smaller of the source depth and the sample width
        // is used: 24-bit audio held in 4-byte samples gives min(24, 4 << 3 = 32) = 24. Without a
        // record, INT_MAX leaves the sample width to decide.
        if (ost->bits_per_raw_sample)
            enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
        else
            enc_ctx->bits_per_raw_sample =
                FFMIN(fd ? fd->bits_per_raw_sample : INT_MAX,
                      av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
        break;
    }
    case AVMEDIA_TYPE_VIDEO: {
        enc_ctx->width = frame->width;
        enc_ctx->height = frame->height;
        // A requested display aspect is turned into a pixel aspect by multiplying with
        // height/width: 16:9 at 720x576 gives 16/9 * 576/720 = 64/45. Without one, the frame's own
        // value is kept.
        enc_ctx->sample_aspect_ratio =
            ost->frame_aspect_ratio.num
                ? av_mul_q(ost->frame_aspect_ratio, AVRational{enc_ctx->height, enc_ctx->width})
                : frame->sample_aspect_ratio;
        enc_ctx->pix_fmt = (enum AVPixelFormat)frame->format;
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(enc_ctx->pix_fmt);
        // Same rule as for audio, with the depth of the format's first component as the upper
        // limit.
        if (ost->bits_per_raw_sample)
            enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
        else
            enc_ctx->bits_per_raw_sample =
                FFMIN(fd ? fd->bits_per_raw_sample : INT_MAX, desc ? desc->comp[0].depth : INT_MAX);
        enc_ctx->color_primaries = frame->color_primaries;
        enc_ctx->color_trc = frame->color_trc;
        enc_ctx->colorspace = frame->colorspace;
        enc_ctx->color_range = frame->color_range;
        // A location set beforehand is kept even when the frame disagrees; that case only warns.
        if (enc_ctx->chroma_sample_location == AVCHROMA_LOC_UNSPECIFIED) {
            enc_ctx->chroma_sample_location = frame->chroma_location;
        } else if (frame->chroma_location != AVCHROMA_LOC_UNSPECIFIED &&
                   enc_ctx->chroma_sample_location != frame->chroma_location) {
            av_log(e, AV_LOG_WARNING,
                   "Requested chroma sample location '%s' does not match the frame tagged sample "
                   "location '%s'; result may be incorrect.\n",
                   av_chroma_location_name(enc_ctx->chroma_sample_location),
                   av_chroma_location_name(frame->chroma_location));
        }
        // Either the interlaced coding flags or the frame itself selects a field order, so the
        // flags have effect on a progressive frame too. Which field comes first is read from this
        // first frame and stays fixed for the stream.
        if (enc_ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME) ||
            COMPAT_FRAME_IS_INTERLACED(frame)) {
            int tff = COMPAT_FRAME_TOP_FIELD_FIRST(frame);
            if (enc_ctx->codec->id == AV_CODEC_ID_MJPEG)
                enc_ctx->field_order = tff ? AV_FIELD_TT : AV_FIELD_BB;
            else
                enc_ctx->field_order = tff ? AV_FIELD_TB : AV_FIELD_BT;
        } else {
            enc_ctx->field_order = AV_FIELD_PROGRESSIVE;
        }
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE: {
        // Microseconds, the same unit subtitle_encode() uses for the pts, dts and duration of its
        // packets.
        enc_ctx->time_base = AV_TIME_BASE_Q;
        // A size already set on the encoder is kept; otherwise the source stream's size is used.
        if (!enc_ctx->width && ost->ist) {
            enc_ctx->width = ost->ist->par->width;
            enc_ctx->height = ost->ist->par->height;
        }
        const Decoder *dec = ost->ist ? ost->ist->decoder : nullptr;
        if (!dec) {
            av_log(e, AV_LOG_ERROR, "Subtitle encoding needs a decoded source stream\n");
            return AVERROR(EINVAL);
        }
        // The encoder gets its own copy, which avcodec_free_context() frees. The extra zeroed byte
        // ends the text with a NUL and is not counted in subtitle_header_size.
        if (dec->subtitle_header) {
            enc_ctx->subtitle_header = static_cast<uint8_t *>(av_mallocz(dec->subtitle_header_size + 1));
            if (!enc_ctx->subtitle_header)
                return AVERROR(ENOMEM);
            memcpy(enc_ctx->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
            enc_ctx->subtitle_header_size = dec->subtitle_header_size;
        }
        break;
    }
    default:
        break;
    }

    if (ost->bitexact)
        enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    // The installed libraries have no flag for reordered opaque copies nor
    // for frame durations: the records are matched by key or pts instead.

    ret = hw_device_setup_for_encode(e, enc_ctx, frame ? frame->hw_frames_ctx : nullptr);
    if (ret < 0)
        return ret;

    // Said before the open: a rate this low is often why the open fails.
    if (enc_ctx->bit_rate > 0 && enc_ctx->bit_rate < 1000 && enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
        av_log(e, AV_LOG_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

    // The fields and hardware references set above must be in place by now, because the codec
    // reads them while opening.
    ret = avcodec_open2(enc_ctx, enc_ctx->codec, nullptr);
    if (ret < 0) {
        // libavcodec prints its own message for experimental codecs, so the general hint would
        // only mislead.
        if (ret != AVERROR_EXPERIMENTAL)
            av_log(e, AV_LOG_ERROR,
                   "Error while opening encoder - maybe incorrect parameters such as bit_rate, "
                   "rate, width or height.\n");
        return ret;
    }
    // encoder_worker() tests this at end of input to tell a stream that never got a frame from one
    // that just needs flushing.
    e->opened = 1;

    ret = output_stream_init(ost->file, ost, enc_ctx);
    if (ret < 0)
        return ret;
    return enc_ctx->frame_size;
}

// ---------------------------------------------------------------------------
// Statistics lines.

void stats_line_write(OutputStream *ost, StatsFormat *sf, AVFrame *frame, const AVPacket *pkt,
                      uint64_t frame_num)
{
    Encoder *e = ost->enc;
    AVIOContext *io = sf->io;
    if (!io)
        return;
    // The caller passes either a frame (the line before encoding) or a packet (the line after it),
    // with the other null. Time base, pts and record all come from the one given.
    AVRational tb = frame ? frame->time_base : pkt->time_base;
    int64_t pts = frame ? frame->pts : pkt->pts;
    // Stand for "no source record": the input time base prints as 0/1, the input pts as INT64_MAX
    // and the input time as infinity.
    AVRational tbi = {0, 1};
    int64_t ptsi = INT64_MAX;
    const FrameSideRecord *fd = nullptr;
    const AVBufferRef *ref = frame ? frame->opaque_ref : pkt->opaque_ref;
    if (ref) {
        fd = reinterpret_cast<const FrameSideRecord *>(ref->data);
        tbi = fd->dec_tb;
        ptsi = fd->dec_pts;
    }

    // Held for the whole line, flush included, so lines from threads that share this lock cannot
    // mix.
    pthread_mutex_lock(sf->lock);
    for (int i = 0; i < sf->nb_components; i++) {
        const StatsComponent *c = &sf->components[i];
        switch (c->type) {
        case STATS_LITERAL: avio_write(io, reinterpret_cast<const unsigned char *>(c->str), c->str_len); continue;
        case STATS_FILE_IDX: avio_printf(io, "%d", ost->file->index); continue;
        case STATS_STREAM_IDX: avio_printf(io, "%d", ost->index); continue;
        case STATS_FRAME_NUM: avio_printf(io, "%" PRIu64, frame_num); continue;
        case STATS_FRAME_NUM_IN: avio_printf(io, "%" PRIu64, fd ? fd->dec_frame_num : UINT64_MAX); continue;
        case STATS_TIMEBASE: avio_printf(io, "%d/%d", tb.num, tb.den); continue;
        case STATS_TIMEBASE_IN: avio_printf(io, "%d/%d", tbi.num, tbi.den); continue;
        case STATS_PTS: avio_printf(io, "%" PRId64, pts); continue;
        case STATS_TIME: avio_printf(io, "%g", pts * av_q2d(tb)); continue;
        case STATS_PTS_IN: avio_printf(io, "%" PRId64, ptsi); continue;
        case STATS_TIME_IN: avio_printf(io, "%g", ptsi == INT64_MAX ? INFINITY : ptsi * av_q2d(tbi)); continue;
        }
        // The rest make sense for one side only. A component asked for on the wrong side matches
        // no case and prints nothing.
        if (frame) {
            switch (c->type) {
            // The count before this frame, since encoder_submit_frame() writes the line first and
            // adds nb_samples afterwards.
            case STATS_SAMPLE_NUM: avio_printf(io, "%" PRIu64, e->samples_encoded); continue;
            case STATS_NB_SAMPLES: avio_printf(io, "%d", frame->nb_samples); continue;
            }
        } else {
            switch (c->type) {
            case STATS_DTS: avio_printf(io, "%" PRId64, pkt->dts); continue;
            case STATS_DTS_TIME: avio_printf(io, "%g", pkt->dts * av_q2d(tb)); continue;
            case STATS_PKT_SIZE: avio_printf(io, "%d", pkt->size); continue;
            case STATS_BITRATE: {
                // A missing duration counts as one tick, which avoids dividing by zero. For
                // example, 5000 bytes lasting 1 tick of 1/25 s give 40000 / 0.04 = 1000000 bits/s.
                double br = 8.0 * pkt->size / (FFMAX(pkt->duration, 1) * av_q2d(tb));
                avio_printf(io, "%g", br);
                continue;
            }
            case STATS_AVG_BITRATE: {
                double t = pkt->dts * av_q2d(tb);
                // Average up to this dts, with -1 while the time is not yet positive. data_size is
                // raised after the line is written, so the current packet is not in it.
                avio_printf(io, "%g", t > 0 ? 8.0 * e->data_size / t : -1.0);
                continue;
            }
            case STATS_KEYFRAME: avio_write(io, reinterpret_cast<const unsigned char *>(
                                                    (pkt->flags & AV_PKT_FLAG_KEY) ? "K" : "N"), 1);
                continue;
            }
        }
    }
    avio_w8(io, '\n');
    avio_flush(io);
    pthread_mutex_unlock(sf->lock);
}

int vstats_line_write(OutputStream *ost, const AVPacket *pkt, int quality, int pict_type, double psnr)
{
    Encoder *e = ost->enc;
    AVCodecContext *enc = e->enc_ctx;
    // Every video encoder thread writes to the same file. The lock covers the lazy open, so that
    // it happens once, and the several fprintf() calls that make up one line.
    std::lock_guard<std::mutex> lock(vstats_lock);
    if (!vstats_file) {
        vstats_file = fopen(vstats_filename, "w");
        if (!vstats_file) {
            // Saved first, because perror() may change errno.
            int err = errno;
            perror("fopen");
            return AVERROR(err);
        }
    }
    // Counts from 0, as packets_encoded is raised only after this line is written.
    int64_t frame_number = e->packets_encoded;
    // Versions up to 1 leave out the file and stream numbers. Quality arrives in lambda units and
    // is divided by FF_QP2LAMBDA (118), so 236 prints as 2.0.
    if (vstats_version <= 1)
        fprintf(vstats_file, "frame= %5" PRId64 " q= %2.1f ", frame_number, quality / (float)FF_QP2LAMBDA);
    else
        fprintf(vstats_file, "out= %2d st= %2d frame= %5" PRId64 " q= %2.1f ", ost->file->index,
                ost->index, frame_number, quality / (float)FF_QP2LAMBDA);
    // The caller passes -1 when it has no PSNR, and the field is then left out.
    if (psnr >= 0)
        fprintf(vstats_file, "PSNR= %6.2f ", psnr);
    fprintf(vstats_file, "f_size= %6d ", pkt->size);
    double ti1 = pkt->dts * av_q2d(pkt->time_base);
    // A dts at or below zero would make the average divide by zero or turn negative, so time
    // starts at 10 ms.
    if (ti1 < 0.01)
        ti1 = 0.01;
    // Takes the packet to last one tick of the encoder time base: 5000 bytes at 1/25 give 40000 /
    // 0.04 / 1000 = 1000 kbits/s.
    double bitrate = (pkt->size * 8) / av_q2d(enc->time_base) / 1000.0;
    double avg_bitrate = (double)(e->data_size * 8) / ti1 / 1000.0;
    fprintf(vstats_file, "s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
            (double)e->data_size / 1024, ti1, bitrate, avg_bitrate);
    fprintf(vstats_file, "type= %c\n", av_get_picture_type_char((enum AVPictureType)pict_type));
    return 0;
}

// ---------------------------------------------------------------------------
// Frame records through the codec.

static void enc_record_put(Encoder *e, AVFrame *frame)
{
    // Durations are kept for video alone and always under the pts, whichever way the records are
    // indexed. encoder_submit_frame() looks them up by the packet's pts.
    if (e->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO && frame->pts != AV_NOPTS_VALUE) {
        (*e->frame_durations)[frame->pts] = COMPAT_FRAME_DURATION(frame);
        while (e->frame_durations->size() > ENC_RECORDS_MAX)
            e->frame_durations->erase(e->frame_durations->begin());
    }
    // Keys start at 1, so 0 in reordered_opaque matches no record.
    if (!frame->opaque_ref) {
        if (e->reorder_by_key)
            e->enc_ctx->reordered_opaque = 0;
        return;
    }
    int64_t key;
    if (e->reorder_by_key) {
        key = ++e->frame_record_key;
        e->enc_ctx->reordered_opaque = key;
    } else {
        key = frame->pts;
    }
    // A second frame with the same pts replaces the first. The old reference is dropped here,
    // since overwriting the pointer would leak it.
    auto it = e->frame_records->find(key);
    if (it != e->frame_records->end())
        av_buffer_unref(&it->second);
    (*e->frame_records)[key] = av_buffer_ref(frame->opaque_ref);
    // The smallest key goes first, and its reference is released before the entry is erased.
    while (e->frame_records->size() > ENC_RECORDS_MAX) {
        av_buffer_unref(&e->frame_records->begin()->second);
        e->frame_records->erase(e->frame_records->begin());
    }
}

static void enc_record_take(Encoder *e, AVPacket *pkt)
{
    // A packet that already carries a record keeps it.
    if (pkt->opaque_ref || e->frame_records->empty())
        return;
    std::map<int64_t, AVBufferRef *>::iterator it;
    if (e->reorder_by_key) {
        it = e->frame_records->find(e->enc_ctx->reordered_opaque);
    } else {
        if (pkt->pts == AV_NOPTS_VALUE)
            return;
        // the queued frame with the largest pts not above the packet's
        it = e->frame_records->upper_bound(pkt->pts);
        // With records at 0, 1024 and 2048, a packet at 1500 finds 2048 and steps back to 1024. A
        // packet at -1024, such as an audio encoder's priming data, lies before them all and gets
        // none.
        if (it == e->frame_records->begin())
            return;
        --it;
    }
    if (it == e->frame_records->end())
        return;
    // The map's reference moves to the packet, so the entry is erased without an unref. Each
    // record is thus handed out once.
    pkt->opaque_ref = it->second;
    e->frame_records->erase(it);
}

// ---------------------------------------------------------------------------
// Encoding.

static int passlog_append(OutputStream *ost, AVCodecContext *enc)
{
    if (ost->logfile && enc->stats_out)
        fputs(enc->stats_out, ost->logfile);
    return 0;
}

// Sends one frame, or a null frame to flush, then passes on every packet the encoder has ready.
// Returns 0 when the encoder wants more input, AVERROR_EOF once it is drained, or another negative
// error. pkt is scratch space that is reused for each packet.
int encoder_submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt)
{
    Encoder *e = ost->enc;
    AVCodecContext *enc = e->enc_ctx;
    const char *type_desc = av_get_media_type_string(enc->codec_type);
    const char *action = frame ? "encode" : "flush";
    int ret;

    if (frame) {
        FrameSideRecord *fd = frame_side_record_get(frame);
        if (!fd)
            return AVERROR(ENOMEM);
        fd->wallclock[FRAME_SIDE_STAGE_ENCODE_START] = av_gettime_relative();

        // Written before the counters move, so the first line has frame number 0.
        if (ost->enc_stats_pre.io)
            stats_line_write(ost, &ost->enc_stats_pre, frame, nullptr, e->frames_encoded);

        e->frames_encoded++;
        e->samples_encoded += frame->nb_samples;

        if (debug_ts) {
            av_log(e, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
                   type_desc, av_ts2str(frame->pts), av_ts2timestr(frame->pts, &enc->time_base),
                   enc->time_base.num, enc->time_base.den);
        }
        // Follows changes of pixel aspect in mid-stream, unless the user fixed the display aspect.
        if (frame->sample_aspect_ratio.num && !ost->frame_aspect_ratio.num)
            enc->sample_aspect_ratio = frame->sample_aspect_ratio;

        // Must come before the send: the packet for this very frame may be returned in the loop
        // below and looks for its record there.
        enc_record_put(e, frame);
    }

    ret = avcodec_send_frame(enc, frame);
    benchmark_step("%s_%s %d.%d", action, type_desc, of->index, ost->index);
    // AVERROR_EOF on a flush means that the encoder is already draining. The loop below still
    // collects what is left.
    if (ret < 0 && !(ret == AVERROR_EOF && !frame)) {
        av_log(e, AV_LOG_ERROR, "Error submitting %s frame to the encoder\n", type_desc);
        return ret;
    }

    while (1) {
        av_packet_unref(pkt);
        ret = avcodec_receive_packet(enc, pkt);
        benchmark_step("%s_%s %d.%d", action, type_desc, of->index, ost->index);

        // Runs ahead of the result checks, so text in stats_out is also written when the call
        // returns EAGAIN or AVERROR_EOF.
        passlog_append(ost, enc);

        if (ret == AVERROR(EAGAIN)) {
            // Once flushing has begun the encoder may not ask for more input, so EAGAIN is
            // possible only after a real frame.
            av_assert0(frame);
            return 0;
        } else if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(e, AV_LOG_ERROR, "%s encoding failed\n", type_desc);
            return ret;
        }

        pkt->time_base = enc->time_base;
        // Packets out of the encoder without a duration take their frame's.
        enc_record_take(e, pkt);

        FrameSideRecord *fd = packet_side_record_get(pkt);
        if (!fd)
            return AVERROR(ENOMEM);
        fd->wallclock[FRAME_SIDE_STAGE_ENCODE_END] = av_gettime_relative();
        // Clears any parameters already in the record, so that par_enc is present only on the
        // first packet of an encoder marked by encoder_mark_loopback().
        avcodec_parameters_free(&fd->par_enc);
        if (e->attach_par && !e->packets_encoded) {
            fd->par_enc = avcodec_parameters_alloc();
            if (!fd->par_enc)
                return AVERROR(ENOMEM);
            ret = avcodec_parameters_from_context(fd->par_enc, enc);
            if (ret < 0)
                return ret;
        }

        if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
            // Needs an exact pts match, unlike the records. The entry is erased even when the
            // encoder's own duration is kept.
            auto dit = e->frame_durations->find(pkt->pts);
            if (dit != e->frame_durations->end()) {
                if (pkt->duration <= 0)
                    pkt->duration = dit->second;
                e->frame_durations->erase(dit);
            }
            // Last resort, one frame at the nominal rate: 25 fps in a 1/12800 time base gives 512
            // ticks.
            if (pkt->duration <= 0 && enc->framerate.num && enc->framerate.den)
                pkt->duration = av_rescale_q(1, av_inv_q(enc->framerate), enc->time_base);

            // Layout read here: quality as 32-bit little endian at byte 0, picture type at byte 4,
            // number of error values at byte 5, and the first 64-bit squared error sum at byte 8.
            // That is why PSNR needs at least 16 bytes.
            size_t sd_size = 0;
            const uint8_t *sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sd_size);
            int quality = sd ? (int)AV_RL32(sd) : -1;
            int pict_type = sd ? (int)sd[4] : (int)AV_PICTURE_TYPE_NONE;
            // Atomic so that another thread can read the latest value while encoding runs. Relaxed
            // order is enough, as no other data depends on it.
            __atomic_store_n(&ost->quality, quality, __ATOMIC_RELAXED);
            double psnr = -1;
            if (sd && sd_size >= 16 && sd[5] && (enc->flags & AV_CODEC_FLAG_PSNR)) {
                uint64_t error = AV_RL64(sd + 8);
                // The largest possible error sum for an 8-bit plane, so p is the mean squared
                // error as a share of the peak: p = 0.001 gives 30 dB. A perfect match is treated
                // as 1e-10 and reads 100 dB, and a value outside 0..1 leaves psnr at -1.
                double scale = (double)enc->width * enc->height * 255.0 * 255.0;
                double p = error / scale;
                if (p >= 0 && p <= 1)
                    psnr = -10.0 * log10(p == 0 ? 1e-10 : p);
            }
            if (vstats_filename) {
                ret = vstats_line_write(ost, pkt, quality, pict_type, psnr);
                if (ret < 0)
                    return ret;
            }
        }

        if (ost->enc_stats_post.io)
            stats_line_write(ost, &ost->enc_stats_post, nullptr, pkt, e->packets_encoded);

        if (debug_ts) {
            av_log(e, AV_LOG_INFO,
                   "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                   "duration:%s duration_time:%s\n",
                   type_desc, av_ts2str(pkt->pts), av_ts2timestr(pkt->pts, &enc->time_base),
                   av_ts2str(pkt->dts), av_ts2timestr(pkt->dts, &enc->time_base),
                   av_ts2str(pkt->duration), av_ts2timestr(pkt->duration, &enc->time_base));
        }

        // Raised after both statistics writers have run, so their lines show the totals before
        // this packet.
        e->data_size += pkt->size;
        e->packets_encoded++;

        ret = scheduler_enc_send(e->sch, e->sch_idx, pkt);
        // The scheduler's code goes back unchanged. An AVERROR_EOF from it makes encoder_worker()
        // finish normally rather than fail.
        if (ret < 0) {
            av_packet_unref(pkt);
            return ret;
        }
    }
}

// ---------------------------------------------------------------------------
// Forced key frames.

int keyframe_force_check(void *logctx, KeyframeForcing *kf, AVRational tb, const AVFrame *in)
{
    // The first frame seen becomes time 0 for the expression's t and for the log. The list of
    // times below is compared with the frame's own pts instead.
    if (kf->ref_pts == AV_NOPTS_VALUE)
        kf->ref_pts = in->pts;
    double pts_time = (in->pts - kf->ref_pts) * av_q2d(tb);
    int forced = 0;

    // The list goes before any expression and uses up one entry per frame. With entries at 1.00 s
    // and 1.01 s at 25 fps, the frame at 1.00 takes the first and the frame at 1.04 the second. A
    // frame forced here skips the expression, so its N does not advance.
    if (kf->index < kf->nb_pts && av_compare_ts(in->pts, tb, kf->pts[kf->index], AV_TIME_BASE_Q) >= 0) {
        kf->index++;
        forced = 1;
    } else if (kf->pexpr) {
        kf->expr_const_values[FKF_T] = pts_time;
        double res = av_expr_eval(kf->pexpr, kf->expr_const_values, nullptr);
        av_log(logctx, AV_LOG_TRACE,
               "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f\n",
               kf->expr_const_values[FKF_N], kf->expr_const_values[FKF_N_FORCED],
               kf->expr_const_values[FKF_PREV_FORCED_N], kf->expr_const_values[FKF_T],
               kf->expr_const_values[FKF_PREV_FORCED_T], res);
        // N has already moved on when the forced frame is recorded, hence the minus one: a hit at
        // n = 5 leaves N at 6 and PREV_FORCED_N at 5.
        kf->expr_const_values[FKF_N] += 1;
        if (res) {
            kf->expr_const_values[FKF_PREV_FORCED_N] = kf->expr_const_values[FKF_N] - 1;
            kf->expr_const_values[FKF_PREV_FORCED_T] = kf->expr_const_values[FKF_T];
            kf->expr_const_values[FKF_N_FORCED] += 1;
            forced = 1;
        }
    } else if (kf->mode == KF_FORCE_SOURCE && COMPAT_FRAME_IS_KEY(in)) {
        forced = 1;
    } else if (kf->mode == KF_FORCE_SCD_METADATA && av_dict_get(in->metadata, "lavfi.scd.time", nullptr, 0)) {
        forced = 1;
    }
    if (forced)
        av_log(logctx, AV_LOG_DEBUG, "Forced keyframe at time %f\n", pts_time);
    return forced;
}

// ---------------------------------------------------------------------------
// Subtitles.

static int subtitle_encode(OutputFile *of, OutputStream *ost, const AVSubtitle *sub, AVPacket *pkt)
{
    Encoder *e = ost->enc;
    AVCodecContext *enc = e->enc_ctx;
    int ret;

    // A subtitle without a pts is logged and dropped; it stops the encoder only when exit_on_error
    // is set.
    if (sub->pts == AV_NOPTS_VALUE) {
        av_log(e, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        return exit_on_error ? AVERROR(EINVAL) : 0;
    }
    int64_t start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    // A subtitle that begins before the output's start time is dropped whole, even if it would
    // still be showing then. The others are shifted so that the start time becomes 0.
    if (of->start_time != AV_NOPTS_VALUE && sub->pts < of->start_time)
        return 0;
    int64_t shifted = sub->pts - start;

    // Packets per subtitle: DVB needs one to show and one to clear, ASS gets one per rectangle (at
    // least one), and other codecs put everything in a single packet.
    int nb;
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
        nb = 2;
    else if (enc->codec_id == AV_CODEC_ID_ASS)
        nb = FFMAX((int)sub->num_rects, 1);
    else
        nb = 1;

    for (int i = 0; i < nb; i++) {
        AVSubtitle local = *sub;
        AVSubtitleRect *one_rect[1];

        // AVERROR_EOF ends the whole stream in encoder_worker(), not just this subtitle.
        if (of->recording_time != INT64_MAX && shifted >= of->recording_time)
            return AVERROR_EOF;

        // The encoder writes into a fixed 1 MiB buffer, as the size is not known beforehand.
        // av_shrink_packet() cuts it to the real length.
        ret = av_new_packet(pkt, 1 << 20);
        if (ret < 0)
            return AVERROR(ENOMEM);

        // Moves the start delay into the pts, so the display window begins at 0. A window of 500
        // to 3000 ms adds 500000 to the pts and leaves an end time of 2500 ms.
        local.pts = shifted + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
        local.end_display_time = sub->end_display_time - sub->start_display_time;
        local.start_display_time = 0;
        // The second DVB packet has no rectangles, which is what clears the screen.
        if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE && i == 1)
            local.num_rects = 0;
        else if (enc->codec_id == AV_CODEC_ID_ASS && sub->num_rects) {
            // local only borrows the rectangle and the other pointers from sub, so nothing in it
            // is freed here.
            one_rect[0] = sub->rects[i];
            local.rects = one_rect;
            local.num_rects = 1;
        }

        e->frames_encoded++;
        int size = avcodec_encode_subtitle(enc, pkt->data, pkt->size, &local);
        if (size < 0) {
            av_log(e, AV_LOG_FATAL, "Subtitle encoding failed\n");
            av_packet_unref(pkt);
            return size;
        }
        av_shrink_packet(pkt, size);
        pkt->time_base = AV_TIME_BASE_Q;
        pkt->pts = local.pts;
        pkt->duration = av_rescale_q(local.end_display_time, AVRational{1, 1000}, pkt->time_base);
        // With the 2500 ms window above, the clearing packet lands 2500000 microseconds after the
        // showing one.
        if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
            // the first packet shows, the second clears
            if (i == 0)
                pkt->pts += av_rescale_q(local.start_display_time, AVRational{1, 1000}, pkt->time_base);
            else
                pkt->pts += av_rescale_q(local.end_display_time, AVRational{1, 1000}, pkt->time_base);
        }
        // Subtitles are not reordered, so decode and display times are equal.
        pkt->dts = pkt->pts;

        e->data_size += pkt->size;
        e->packets_encoded++;
        ret = scheduler_enc_send(e->sch, e->sch_idx, pkt);
        if (ret < 0) {
            av_packet_unref(pkt);
            return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The thread.

static int frame_process(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt)
{
    Encoder *e = ost->enc;
    AVCodecContext *enc = e->enc_ctx;

    // A subtitle travels inside an ordinary frame, as an AVSubtitle in the first buffer. One that
    // is missing or has no rectangles produces no packet and is not an error.
    if (ost->type == AVMEDIA_TYPE_SUBTITLE) {
        const AVSubtitle *sub = frame->buf[0] ? reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data) : nullptr;
        if (sub && sub->num_rects)
            return subtitle_encode(of, ost, sub, pkt);
        return 0;
    }

    // Compared across time bases without converting either side. The frame at the limit is itself
    // left out, and AVERROR_EOF makes encoder_worker() stop reading and flush.
    if (of->recording_time != INT64_MAX &&
        av_compare_ts(frame->pts, frame->time_base, of->recording_time, AV_TIME_BASE_Q) >= 0)
        return AVERROR_EOF;

    if (ost->type == AVMEDIA_TYPE_VIDEO) {
        frame->quality = enc->global_quality;
        frame->pict_type = keyframe_force_check(ost, &ost->kf, frame->time_base, frame)
                               ? AV_PICTURE_TYPE_I
                               : AV_PICTURE_TYPE_NONE;
    } else if (ost->type == AVMEDIA_TYPE_AUDIO) {
        // The frame is dropped with an error message, but returning 0 keeps the stream going with
        // later frames that match.
        if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
            enc->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
            av_log(e, AV_LOG_ERROR,
                   "Audio channel count changed and encoder does not support parameter changes\n");
            return 0;
        }
    }
    return encoder_submit_frame(of, ost, frame, pkt);
}

// Thread body for one output stream: receives frames from the scheduler until end of input, a
// limit or an error, then flushes audio and video. Returns 0 on a normal finish.
int encoder_worker(void *arg)
{
    OutputStream *ost = static_cast<OutputStream *>(arg);
    OutputFile *of = ost->file;
    Encoder *e = ost->enc;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret = 0, named = 0;

    if (!frame || !pkt) {
        ret = AVERROR(ENOMEM);
        goto finish;
    }

    // Subtitle encoders need nothing from a frame, so they open before the first one arrives.
    if (ost->type != AVMEDIA_TYPE_VIDEO && ost->type != AVMEDIA_TYPE_AUDIO) {
        ret = encoder_configure_from_frame(ost, nullptr);
        if (ret < 0)
            goto finish;
    }

    while (1) {
        ret = scheduler_enc_receive(e->sch, e->sch_idx, frame);
        if (ret == AVERROR_EOF) {
            av_log(e, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
            // No frame ever opened the encoder, so there is nothing to flush and the stream counts
            // as failed.
            if (!e->opened) {
                av_log(e, AV_LOG_ERROR, "Could not open encoder before EOF\n");
                ret = AVERROR(EINVAL);
                goto finish;
            }
            break;
        } else if (ret < 0) {
            av_log(e, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n", av_err2str(ret));
            goto finish;
        }

        // Done once, at the first frame. The 16 bytes match the Linux limit for thread names, and
        // snprintf() cuts longer ones: "enc0:1:libx264rgb" becomes "enc0:1:libx264r".
        if (!named) {
            char name[16];
            snprintf(name, sizeof(name), "enc%d:%d:%s", of->index, ost->index, e->enc_ctx->codec->name);
            thread_name_set(name);
            named = 1;
        }

        ret = frame_process(of, ost, frame, pkt);
        // Both are reused for the next round, so they are emptied before the result is looked at,
        // on every outcome.
        av_packet_unref(pkt);
        av_frame_unref(frame);
        // Not a failure: the recording limit was reached, or the encoder or the scheduler wants no
        // more. Packets still held back are flushed below.
        if (ret == AVERROR_EOF) {
            av_log(e, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
            break;
        } else if (ret < 0) {
            av_log(e, AV_LOG_ERROR, "Error encoding a frame: %s\n", av_err2str(ret));
            goto finish;
        }
    }

    ret = 0;
    // A null frame drains the packets that the encoder holds for reordering or lookahead.
    // AVERROR_EOF is the normal end of that and becomes 0. Subtitles are encoded at once and leave
    // nothing to drain.
    if (ost->type == AVMEDIA_TYPE_VIDEO || ost->type == AVMEDIA_TYPE_AUDIO) {
        ret = encoder_submit_frame(of, ost, nullptr, pkt);
        if (ret < 0 && ret != AVERROR_EOF)
            av_log(e, AV_LOG_ERROR, "Error flushing encoder: %s\n", av_err2str(ret));
        if (ret == AVERROR_EOF)
            ret = 0;
    }

// Common exit for success and failure. Both free calls accept a null pointer, so it also serves
// when one of the allocations failed.
finish:
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret;
}
