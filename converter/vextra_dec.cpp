// Decoders: input-stream decoders and loopback decoders, each on a thread of
// its own. A decoder turns packets into frames, fixes their timestamps and
// durations, handles subtitles (including the duration fix and heartbeats)
// and enforces -max_error_rate at its end.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

// Records of packets waiting inside a decoder are capped: a decoder that
// drops packets never returns their keys.
static const size_t DEC_RECORDS_MAX = 512;

// The logger calls this for the context name it prints. It returns the log_name buffer inside the
// Decoder, so the text changes as the decoder moves from "dec" to "dec:<codec>" or, for a loopback
// decoder waiting for its first packet, "dec%d".
static const char *decoder_item_name(void *obj)
{
    return static_cast<Decoder *>(obj)->log_name;
}

static AVClass *decoder_parent_class(void *obj)
{
    void *parent = static_cast<Decoder *>(obj)->log_parent;
    return parent ? *static_cast<AVClass **>(parent) : nullptr;
}

// av_log() finds the class through the first field of the object it is given, so av_class has to
// stay the first member of Decoder. The parent offset makes log lines show the object in
// log_parent as well; that object must itself begin with an AVClass pointer, or the field must be
// null.
static const AVClass decoder_class = [] {
    AVClass c = {};
    c.class_name = "Decoder";
    c.item_name = decoder_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    c.parent_log_context_offset = offsetof(Decoder, log_parent);
    (void)decoder_parent_class;
    return c;
}();

// ---------------------------------------------------------------------------
// Pure helpers (unit-tested).

float decode_error_rate(uint64_t frames, uint64_t errors)
{
    // Without this case a stream that produced neither frames nor errors would divide 0 by 0 and
    // give NaN. As an example, 90 frames and 30 errors give 30 / 120 = 0.25, which decoder_worker
    // compares with max_error_rate.
    if (!frames && !errors)
        return 0.0f;
    return (float)errors / (float)(frames + errors);
}

// Finds a time base in which both the old denominator and the new sample rate are whole numbers of
// ticks, by taking their least common multiple. From p = 48000 and s = 44100 the gcd is 300, so
// the result is 1/(160 * 44100) = 1/7056000. On the first frame p is 1 and the result is simply
// 1/sample_rate.
AVRational audio_internal_time_base(int p, int s, int frame_tb_den, int *inexact)
{
    AVRational tb;
    *inexact = 0;
    int g = av_gcd(p, s);
    // Tests the product by division before it is computed, because (p / g) * s is an int and could
    // overflow. The caller turns the inexact flag into a warning.
    if (p / g < INT_MAX / s) {
        tb = AVRational{1, (p / g) * s};
    } else {
        *inexact = 1;
        tb = AVRational{1, 28224000};
    }
    // Takes over the frame's own finer time base when it is a multiple of the computed one, so
    // that its timestamps convert without rounding. With tb 1/44100 and a frame denominator of
    // 14112000, which is 320 * 44100, the result is 1/14112000. The caller passes 0 when the
    // frame's numerator is not 1, which turns this step off.
    if (frame_tb_den > tb.den && frame_tb_den % tb.den == 0)
        tb.den = frame_tb_den;
    return tb;
}

// Measures the distance from the held subtitle to the next one in milliseconds, the unit of
// end_display_time, which also counts from the subtitle's pts. Held at 10000000 with the next at
// 12000000 gives 2000; a held end of 5000 is then reported as changed, while a held end of 1500 is
// not.
int64_t subtitle_fixed_end(int64_t held_pts, int64_t next_pts, uint32_t held_end, int *changed)
{
    int32_t end = (int32_t)av_rescale(next_pts - held_pts, 1000, AV_TIME_BASE);
    *changed = (uint32_t)end < held_end;
    return end;
}

// ---------------------------------------------------------------------------
// Records of packets through the codec.

static void dec_records_free(Decoder *dec)
{
    // Runs both when the thread ends and when the decoder is released. Setting the pointer to null
    // at the end makes the second call a no-op and also turns dec_record_put() and
    // dec_record_take() into harmless early returns.
    if (!dec->pkt_records)
        return;
    for (auto &e : *dec->pkt_records)
        av_buffer_unref(&e.second);
    delete dec->pkt_records;
    dec->pkt_records = nullptr;
}

// Moves the packet's record into the map under a fresh key and gives that key to the codec
// context, which copies reordered_opaque onto the frames decoded from this packet. It has to run
// before avcodec_send_packet(), since the key is picked up there. Ownership of the reference
// passes to the map, so the packet no longer frees it.
static void dec_record_put(Decoder *dec, AVPacket *pkt)
{
    if (!pkt || !pkt->opaque_ref || !dec->pkt_records) {
        // Key 0 means "no record". It is reset here so that a packet without a record, or the null
        // packet that starts draining, does not pass on the key of the packet before it.
        dec->dec_ctx->reordered_opaque = 0;
        return;
    }
    // The increment comes first, so keys start at 1 and never collide with the 0 that marks a
    // missing record.
    int64_t key = ++dec->pkt_record_key;
    (*dec->pkt_records)[key] = pkt->opaque_ref;
    pkt->opaque_ref = nullptr;
    dec->dec_ctx->reordered_opaque = key;
    // Keys grow with each packet and the map is sorted by key, so begin() is the oldest entry. A
    // frame that comes out after its entry was dropped here just finds nothing in
    // dec_record_take().
    while (dec->pkt_records->size() > DEC_RECORDS_MAX) {
        av_buffer_unref(&dec->pkt_records->begin()->second);
        dec->pkt_records->erase(dec->pkt_records->begin());
    }
}

// Counterpart of dec_record_put(): moves the record from the map to the frame carrying its key.
// When one packet yields several frames, the first takes the record and the later ones find no
// entry, so they go on without it and packet_decode() gets their side record from
// frame_side_record_get().
static void dec_record_take(Decoder *dec, AVFrame *frame)
{
    int64_t key = frame->reordered_opaque;
    // Clears the key once it has been read, because it means something only within this decoder
    // and the frame travels on to other threads.
    frame->reordered_opaque = 0;
    if (!key || frame->opaque_ref || !dec->pkt_records)
        return;
    auto it = dec->pkt_records->find(key);
    if (it == dec->pkt_records->end())
        return;
    frame->opaque_ref = it->second;
    dec->pkt_records->erase(it);
}

// ---------------------------------------------------------------------------
// Creation and release.

static Decoder *decoder_alloc(void)
{
    // Zeroed raw memory is enough because Decoder has only plain members; the record map is held
    // by pointer for that reason. Zeroing also lets decoder_release() clean up a half-built
    // decoder, since the pointers not yet set are null.
    Decoder *dec = static_cast<Decoder *>(av_mallocz(sizeof(*dec)));
    if (!dec)
        return nullptr;
    dec->av_class = &decoder_class;
    dec->frame = av_frame_alloc();
    dec->pkt = av_packet_alloc();
    dec->pkt_records = new (std::nothrow) std::map<int64_t, AVBufferRef *>;
    dec->parent_name = av_strdup("");
    if (!dec->frame || !dec->pkt || !dec->pkt_records || !dec->parent_name) {
        decoder_release(&dec);
        return nullptr;
    }
    // Zero is a valid timestamp, so "nothing decoded yet" needs AV_NOPTS_VALUE. The 1/1 time base
    // gives the first audio frame a neutral denominator to start from in audio_ts_process().
    dec->last_frame_pts = AV_NOPTS_VALUE;
    dec->last_filter_in_rescale_delta = AV_NOPTS_VALUE;
    dec->last_frame_tb = AVRational{1, 1};
    dec->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
    dec->hwaccel_output_format = AV_PIX_FMT_NONE;
    // An index of -1 marks an input-stream decoder; loopback_decoder_new() replaces it with the
    // position in the decoders array. decoder_thread_name() tells the two kinds apart by its sign.
    dec->index = -1;
    snprintf(dec->log_name, sizeof(dec->log_name), "dec");
    return dec;
}

void decoder_release(Decoder **pdec)
{
    // Accepts a decoder in any state, from partly allocated to finished, because the free
    // functions used here take null members. The worker thread must have ended before this runs,
    // since it uses the same context, held subtitles and records. The caller's pointer is null
    // afterwards.
    Decoder *dec = *pdec;
    if (!dec)
        return;
    avcodec_free_context(&dec->dec_ctx);
    av_frame_free(&dec->frame);
    av_frame_free(&dec->frame_tmp_ref);
    av_packet_free(&dec->pkt);
    av_dict_free(&dec->standalone_opts);
    for (int i = 0; i < 2; i++)
        av_frame_free(&dec->sub_prev[i]);
    av_frame_free(&dec->sub_heartbeat);
    av_freep(&dec->subtitle_header);
    av_freep(&dec->parent_name);
    av_freep(&dec->views_requested);
    av_freep(&dec->view_map);
    dec_records_free(dec);
    av_freep(pdec);
}

// ---------------------------------------------------------------------------
// Format negotiation and frame buffers.

// Multiview decoding needs view-id side data that the installed libraries do
// not have: only "no view" and view index 0 can be served.
static int multiview_check(Decoder *dec)
{
    // Requests are collected by view_spec_match() after the decoder has been created, so the check
    // is made later: when the thread starts, after a loopback decoder has opened, and during
    // format negotiation.
    if (!dec->nb_views_requested)
        return 0;
    if (dec->nb_views_requested == 1 && dec->views_requested[0].type == VIEW_SPECIFIER_TYPE_IDX &&
        dec->views_requested[0].val == 0)
        return 0;
    av_log(dec, AV_LOG_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
           dec->dec_ctx ? dec->dec_ctx->codec->name : "?");
    return AVERROR(ENOSYS);
}

// Called by the codec with its candidate formats in order of preference, and takes the first
// usable one. A software format is accepted at once; a hardware format counts only if hardware
// decoding is on and the codec offers it, through a device context, for the device type chosen in
// decoder_hw_setup(). Returning AV_PIX_FMT_NONE makes the codec fail.
static enum AVPixelFormat decoder_pick_format(AVCodecContext *s, const enum AVPixelFormat *pix_fmts)
{
    Decoder *dec = static_cast<Decoder *>(s->opaque);
    int ret = multiview_check(dec);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error setting up multiview decoding: %s\n", av_err2str(ret));
        return AV_PIX_FMT_NONE;
    }
    for (const enum AVPixelFormat *p = pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(*p);
        if (!(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
            return *p;
        if (dec->hwaccel_id != HWACCEL_AUTO && dec->hwaccel_id != HWACCEL_GENERIC)
            continue;
        for (int i = 0;; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(s->codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            if (config->pix_fmt == *p && config->device_type == dec->hwaccel_device_type) {
                // Remembers which format means "the frame is in device memory".
                // video_frame_process() compares each frame with it to decide whether a download
                // is needed.
                dec->hwaccel_pix_fmt = *p;
                return *p;
            }
        }
    }
    return AV_PIX_FMT_NONE;
}

static int decoder_frame_buffer(AVCodecContext *s, AVFrame *frame, int flags)
{
    Decoder *dec = static_cast<Decoder *>(s->opaque);
    // The view map stays empty here (see multiview_check): frames carry no mask.
    (void)dec;
    return avcodec_default_get_buffer2(s, frame, flags);
}

// ---------------------------------------------------------------------------
// Hardware device choice.

static HwDevice *hw_device_match_by_codec(const AVCodec *codec)
{
    // Walks the codec's hardware configurations until one matches a device that already exists,
    // and creates none itself. A null result ends the search when the configurations run out.
    for (int i = 0;; i++) {
        const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
        if (!config)
            return nullptr;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            continue;
        HwDevice *dev = hw_device_by_type(config->device_type);
        if (dev)
            return dev;
    }
}

// Chooses the device in steps: by the given name, else by type, else by what the codec supports.
// It must run after the context has its codec and before avcodec_open2(), because the device
// reference has to be in place at opening. Returning 0 without a device means decoding in
// software.
static int decoder_hw_setup(Decoder *dec, const DecoderOptions *o, AVCodecContext *ctx)
{
    HwDevice *dev = nullptr;
    int err = 0, auto_device = 0;
    const char *device = o->hwaccel_device;

    if (device) {
        dev = hw_device_by_name(device);
        if (!dev) {
            if (dec->hwaccel_id == HWACCEL_AUTO) {
                // The name matches no existing device, but in automatic mode it may still be a
                // device string. The search below passes it to hw_device_create_default() for each
                // type the codec supports.
                auto_device = 1;
            } else if (dec->hwaccel_id == HWACCEL_GENERIC) {
                err = hw_device_create_default(dec->hwaccel_device_type, device, &dev);
            }
        } else if (dec->hwaccel_id == HWACCEL_AUTO) {
            // In automatic mode a named device settles the type. decoder_pick_format() later needs
            // this type to recognise the matching hardware format.
            dec->hwaccel_device_type = dev->type;
        } else if (dec->hwaccel_device_type != dev->type) {
            av_log(dec, AV_LOG_ERROR,
                   "Invalid hwaccel device specified for decoder: device %s of type %s is not "
                   "usable with hwaccel %s.\n",
                   dev->name, av_hwdevice_get_type_name(dev->type),
                   av_hwdevice_get_type_name(dec->hwaccel_device_type));
            return AVERROR(EINVAL);
        }
    } else {
        if (dec->hwaccel_id == HWACCEL_AUTO) {
            auto_device = 1;
        } else if (dec->hwaccel_id == HWACCEL_GENERIC) {
            dev = hw_device_by_type(dec->hwaccel_device_type);
            if (!dev && dec->hwaccel_device_type == AV_HWDEVICE_TYPE_QSV)
                dev = hw_device_by_name("__qsv_device");
            if (!dev)
                err = hw_device_create_default(dec->hwaccel_device_type, nullptr, &dev);
        } else {
            // No hardware acceleration was asked for, yet some codecs need a device to work at
            // all. An existing one that fits is attached; finding none is not an error.
            dev = hw_device_match_by_codec(ctx->codec);
        }
    }

    if (auto_device) {
        if (!avcodec_get_hw_config(ctx->codec, 0)) {
            // Decoder does not support any hardware devices.
            return 0;
        }
        // First pass: reuse a device that already exists, so that decoders can share it. The
        // second pass, which creates a device, is skipped when this one succeeds because both
        // loops stop as soon as dev is set.
        for (int i = 0; !dev; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(ctx->codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            dev = hw_device_by_type(config->device_type);
            if (dev) {
                av_log(dec, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
                       av_hwdevice_get_type_name(config->device_type), dev->name);
                dec->hwaccel_device_type = config->device_type;
            }
        }
        for (int i = 0; !dev; i++) {
            const AVCodecHWConfig *config = avcodec_get_hw_config(ctx->codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            // A type that cannot be created on this machine is expected during the automatic
            // search, so the failure is dropped and the next configuration tried. dev is reset
            // because the loop condition depends on it being null.
            if (hw_device_create_default(config->device_type, device, &dev) < 0 || !dev) {
                dev = nullptr;
                continue;
            }
            if (device)
                av_log(dec, AV_LOG_INFO,
                       "Using auto hwaccel type %s with new device created from %s.\n",
                       av_hwdevice_get_type_name(config->device_type), device);
            else
                av_log(dec, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
                       av_hwdevice_get_type_name(config->device_type));
            dec->hwaccel_device_type = config->device_type;
        }
        if (!dev) {
            av_log(dec, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
            // Falls back to software. Clearing the id matters because decoder_pick_format() skips
            // hardware formats when the mode is neither automatic nor generic.
            dec->hwaccel_id = HWACCEL_NONE;
            return 0;
        }
    }

    if (!dev) {
        if (dec->hwaccel_id == HWACCEL_GENERIC) {
            av_log(dec, AV_LOG_ERROR,
                   "No device available for decoder: device type %s needed for codec %s.\n",
                   av_hwdevice_get_type_name(dec->hwaccel_device_type), ctx->codec->name);
            if (err < 0) {
                av_log(dec, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n",
                       av_err2str(err));
                return err;
            }
        }
        return 0;
    }

    // The context gets a reference of its own, which avcodec_free_context() releases; the device
    // entry keeps the original.
    ctx->hw_device_ctx = av_buffer_ref(dev->device_ref);
    if (!ctx->hw_device_ctx) {
        av_log(dec, AV_LOG_ERROR, "Hardware device setup failed for decoder: %s\n",
               av_err2str(AVERROR(ENOMEM)));
        return AVERROR(ENOMEM);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Opening.

int decoder_configure(Decoder *dec, AVDictionary **dec_opts, const DecoderOptions *o,
                      AVFrame *param_out)
{
    const AVCodec *codec = o->codec;
    int ret;

    // Fills the decoder from the options and opens the codec. For an input-stream decoder this
    // happens at creation, for a loopback decoder on its worker thread at the first packet. On
    // error the partly filled decoder is left to the caller, and decoder_release() can free it
    // from there.
    dec->flags = o->flags;
    dec->log_parent = o->log_parent;
    dec->type = codec->type;
    dec->framerate_in = o->framerate;
    dec->hwaccel_id = o->hwaccel_id;
    dec->hwaccel_device_type = o->hwaccel_device_type;
    dec->hwaccel_output_format = o->hwaccel_output_format;
    snprintf(dec->log_name, sizeof(dec->log_name), "dec:%s", codec->name);
    av_freep(&dec->parent_name);
    dec->parent_name = av_strdup(o->name ? o->name : "");
    if (!dec->parent_name)
        return AVERROR(ENOMEM);

    // Slot 0 holds the subtitle waiting for its successor and slot 1 is the spare used for
    // swapping in subtitle_duration_fix(). They are allocated only with the flag set, so code that
    // touches them checks the flag first.
    if (codec->type == AVMEDIA_TYPE_SUBTITLE && (dec->flags & DECODER_FLAG_FIX_SUB_DURATION)) {
        for (int i = 0; i < 2; i++) {
            dec->sub_prev[i] = av_frame_alloc();
            if (!dec->sub_prev[i])
                return AVERROR(ENOMEM);
        }
        dec->sub_heartbeat = av_frame_alloc();
        if (!dec->sub_heartbeat)
            return AVERROR(ENOMEM);
    }

    dec->last_sar_override = o->par->sample_aspect_ratio;

    dec->dec_ctx = avcodec_alloc_context3(codec);
    if (!dec->dec_ctx)
        return AVERROR(ENOMEM);
    ret = avcodec_parameters_to_context(dec->dec_ctx, o->par);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error initializing the decoder context.\n");
        return ret;
    }
    // The two callbacks get nothing but the codec context and cast its opaque field back to a
    // Decoder, so all three must be set before avcodec_open2() can call them.
    dec->dec_ctx->opaque = dec;
    dec->dec_ctx->get_format = decoder_pick_format;
    dec->dec_ctx->get_buffer2 = decoder_frame_buffer;
    // The buffer callback only reads the view map, which format negotiation
    // writes before any buffer is asked for: safe for frame threads. The
    // installed library still wants to be told so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    dec->dec_ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
    dec->dec_ctx->pkt_timebase = o->time_base;

    // Sets a default only when the user gave no thread count. It goes through the dictionary so
    // that the cap on the next step and the option parser see it like a user's value.
    if (!av_dict_get(*dec_opts, "threads", nullptr, 0))
        av_dict_set(dec_opts, "threads", "auto", 0);
    thread_option_cap(dec, "threads", dec_opts, "threads");

    ret = decoder_hw_setup(dec, o, dec->dec_ctx);
    if (ret < 0)
        return ret;

    // Applies what the codec context and the codec's private options recognise and leaves the rest
    // in the dictionary. The following check works on those leftovers, so the order of the two
    // calls matters.
    ret = av_opt_set_dict2(dec->dec_ctx, dec_opts, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error applying decoder options: %s\n", av_err2str(ret));
        return ret;
    }
    ret = dict_check_unused(*dec_opts);
    if (ret < 0)
        return ret;

    // The packets' records reach their frames through reordered_opaque (the
    // installed libraries cannot copy opaque fields).
    if (dec->flags & DECODER_FLAG_BITEXACT)
        dec->dec_ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    // Saves the user's choice and switches cropping off inside the codec, because
    // video_frame_process() applies it itself. This has to come after the options were applied, or
    // the saved value would be the default, and before the codec is opened.
    dec->apply_cropping = dec->dec_ctx->apply_cropping;
    dec->dec_ctx->apply_cropping = 0;

    ret = avcodec_open2(dec->dec_ctx, codec, nullptr);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error while opening decoder: %s\n", av_err2str(ret));
        return ret;
    }

    if (dec->dec_ctx->hw_device_ctx) {
        // This field counts the hardware frames a caller may hold on to beyond what the codec
        // needs itself. A negative value means unset and becomes 2; a user's value of 4 becomes 6.
        // Too small a pool would stall or fail decoding while frames are still in use further
        // down.
        if (dec->dec_ctx->extra_hw_frames < 0)
            dec->dec_ctx->extra_hw_frames = 2;
        else
            dec->dec_ctx->extra_hw_frames += 2;
    }

    if (dec->dec_ctx->subtitle_header) {
        av_freep(&dec->subtitle_header);
        // Copies the header with one extra byte for the terminating zero, so it can be read as a
        // string. The copy belongs to the Decoder and therefore outlives the codec context, which
        // the worker frees when it ends.
        dec->subtitle_header = static_cast<uint8_t *>(av_malloc(dec->dec_ctx->subtitle_header_size + 1));
        if (!dec->subtitle_header)
            return AVERROR(ENOMEM);
        memcpy(dec->subtitle_header, dec->dec_ctx->subtitle_header, dec->dec_ctx->subtitle_header_size);
        dec->subtitle_header[dec->dec_ctx->subtitle_header_size] = 0;
        dec->subtitle_header_size = dec->dec_ctx->subtitle_header_size;
    }

    // Describes the expected frames before any has been decoded, from what the opened codec
    // already knows. Loopback decoders pass null here, since they open when the pipeline is
    // already running.
    if (param_out) {
        AVCodecContext *c = dec->dec_ctx;
        if (c->codec_type == AVMEDIA_TYPE_AUDIO) {
            param_out->format = c->sample_fmt;
            param_out->sample_rate = c->sample_rate;
            ret = av_channel_layout_copy(&param_out->ch_layout, &c->ch_layout);
            if (ret < 0)
                return ret;
        } else if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
            param_out->format = c->pix_fmt;
            param_out->width = c->width;
            param_out->height = c->height;
            param_out->sample_aspect_ratio = c->sample_aspect_ratio;
            param_out->color_range = c->color_range;
            param_out->colorspace = c->colorspace;
        }
        // The installed decoders keep no decoded side data of their own.
        av_frame_remove_side_data(param_out, AV_FRAME_DATA_DISPLAYMATRIX);
        param_out->time_base = dec->dec_ctx->pkt_timebase;
    }
    return 0;
}

int decoder_instance_new(Decoder **pdec, Scheduler *sch, AVDictionary **dec_opts,
                         const DecoderOptions *o, AVFrame *param_out)
{
    Decoder *dec = decoder_alloc();
    if (!dec)
        return AVERROR(ENOMEM);

    // Registers the worker and its argument and returns the decoder's index, which is also this
    // function's result. Registration comes before decoder_configure(), so sch and sch_idx are
    // known while the codec is being set up.
    int ret = scheduler_add_decoder(sch, decoder_worker, dec, !!(o->flags & DECODER_FLAG_SEND_END_TS));
    if (ret < 0) {
        decoder_release(&dec);
        return ret;
    }
    dec->sch = sch;
    dec->sch_idx = ret;

    if (av_dict_get(*dec_opts, "view_ids", nullptr, 0)) {
        av_log(dec, AV_LOG_WARNING,
               "Manually selecting views with -view_ids is not recommended, use view specifiers "
               "instead\n");
        dec->multiview_user_config = 1;
    }

    ret = decoder_configure(dec, dec_opts, o, param_out);
    if (ret < 0) {
        decoder_release(&dec);
        return ret;
    }
    *pdec = dec;
    return dec->sch_idx;
}

// ---------------------------------------------------------------------------
// Views.

int view_spec_match(Decoder *dec, const ViewSpecifier *vs, NodeRef *src)
{
    // Maps a view specifier to one of the decoder's outputs, adding an output when a new view is
    // asked for. With views picked by hand through the decoder option there is just output 0, and
    // naming a view in a stream specifier as well would give two conflicting selections.
    if (dec->multiview_user_config) {
        if (!vs || vs->type == VIEW_SPECIFIER_TYPE_NONE) {
            *src = sch_dec_out(dec->sch_idx, 0);
            return 0;
        }
        av_log(dec, AV_LOG_ERROR,
               "Manually selecting views with -view_ids cannot be combined with view selection "
               "via stream specifiers. It is strongly recommended you always use stream "
               "specifiers only.\n");
        return AVERROR(EINVAL);
    }

    // No specifier means the base view, so it is treated as view index 0. A request without a
    // specifier and one for index 0 therefore share a single output.
    ViewSpecifier vs0 = {VIEW_SPECIFIER_TYPE_IDX, 0};
    if (!vs || vs->type == VIEW_SPECIFIER_TYPE_NONE)
        vs = &vs0;

    // Reuses the output of an equal earlier request. The value is ignored for the "all views"
    // type, where it carries no meaning.
    for (int i = 0; i < dec->nb_views_requested; i++) {
        const DecoderViewRequest *r = &dec->views_requested[i];
        if ((unsigned)vs->type == r->type &&
            (vs->type == VIEW_SPECIFIER_TYPE_ALL || vs->val == r->val)) {
            *src = sch_dec_out(dec->sch_idx, r->out_idx);
            return 0;
        }
    }

    // Output masks are 64 bits wide and frame_send_outputs() looks at bits 0 to 63, so a 65th
    // request could not be addressed.
    if (dec->nb_views_requested >= 64) {
        av_log(dec, AV_LOG_ERROR, "Too many view specifiers\n");
        return AVERROR(ENOSYS);
    }
    int nb = dec->nb_views_requested;
    int ret = array_grow(reinterpret_cast<void **>(&dec->views_requested), sizeof(*dec->views_requested),
                         &nb, nb + 1);
    if (ret < 0)
        return ret;
    dec->nb_views_requested = nb;
    DecoderViewRequest *r = &dec->views_requested[nb - 1];
    r->type = vs->type;
    r->val = vs->val;
    // From the second distinct view on, a further scheduler output is added and its index stored
    // with the request, so that later equal requests find it.
    if (dec->nb_views_requested > 1) {
        ret = scheduler_add_decoder_output(dec->sch, dec->sch_idx);
        if (ret < 0)
            return ret;
        r->out_idx = ret;
    }
    *src = sch_dec_out(dec->sch_idx, r->out_idx);
    return 0;
}

// ---------------------------------------------------------------------------
// Audio and video frames.

static void audio_ts_process(Decoder *dec, AVFrame *frame)
{
    // Turns container timestamps, often too coarse for audio, into gapless ones counted in
    // samples. The state between calls is kept in last_frame_tb, an internal time base fine enough
    // for both the input and the sample rate, and the frame leaves with time base 1/sample_rate.
    AVRational tb_filter = {1, frame->sample_rate};
    // Also taken for the first frame, as the stored rate starts at 0. On a change the remembered
    // pts and duration are converted to the new internal time base; left in the old one, the
    // prediction below would compare ticks of different lengths.
    if (frame->sample_rate != dec->last_frame_sample_rate) {
        AVRational tb_new;
        int inexact;
        int p = dec->last_frame_tb.den;
        tb_new = audio_internal_time_base(p, frame->sample_rate, frame->time_base.num == 1 ? frame->time_base.den : 0,
                                          &inexact);
        if (inexact)
            av_log(dec, AV_LOG_WARNING,
                   "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
                   p, frame->sample_rate);
        if (dec->last_frame_pts != AV_NOPTS_VALUE)
            dec->last_frame_pts = av_rescale_q(dec->last_frame_pts, dec->last_frame_tb, tb_new);
        dec->last_frame_duration_est = av_rescale_q(dec->last_frame_duration_est, dec->last_frame_tb, tb_new);
        dec->last_frame_tb = tb_new;
        dec->last_frame_sample_rate = frame->sample_rate;
    }

    // Predicts where this frame should start: at the end of the previous one, or at 0 for the
    // first. The prediction stands in for a missing pts and serves to detect gaps.
    int64_t pts_pred = dec->last_frame_pts == AV_NOPTS_VALUE
                           ? 0
                           : dec->last_frame_pts + dec->last_frame_duration_est;
    if (frame->pts == AV_NOPTS_VALUE) {
        frame->pts = pts_pred;
        frame->time_base = dec->last_frame_tb;
    } else if (dec->last_frame_pts != AV_NOPTS_VALUE &&
               frame->pts > av_rescale_q_rnd(pts_pred, dec->last_frame_tb, frame->time_base,
                                             AV_ROUND_UP)) {
        // a gap: restart the drift-free joining
        dec->last_filter_in_rescale_delta = AV_NOPTS_VALUE;
    }

    // av_rescale_delta() remembers in its state where the last frame ended in samples and keeps to
    // that as long as the timestamp agrees within its precision. In the 1/1000 example a second
    // frame with pts 21 lands on sample 1024, where a plain conversion would give 1008 and an
    // overlap.
    frame->pts = av_rescale_delta(frame->time_base, frame->pts, tb_filter, frame->nb_samples,
                                  &dec->last_filter_in_rescale_delta, dec->last_frame_tb);
    // Stored before the final conversion to 1/sample_rate, because the state is kept in
    // last_frame_tb units.
    dec->last_frame_pts = frame->pts;
    dec->last_frame_duration_est = av_rescale_q(frame->nb_samples, tb_filter, dec->last_frame_tb);

    frame->pts = av_rescale_q(frame->pts, dec->last_frame_tb, tb_filter);
    frame->time_base = tb_filter;
    COMPAT_FRAME_DURATION(frame) = frame->nb_samples;
}

// Picks the most believable duration, in frame time base units. It compares the frame with
// last_frame_pts, so it must be called after the frame's pts is settled and before the stored pts
// is replaced. The result is at least 1 in the final fallback, which keeps predicted timestamps
// moving forward.
static int64_t video_duration_estimate(const Decoder *dec, const AVFrame *frame)
{
    const AVCodecContext *ctx = dec->dec_ctx;
    const int ts_unreliable = dec->flags & DECODER_FLAG_TS_UNRELIABLE;
    const int fr_forced = dec->flags & DECODER_FLAG_FRAMERATE_FORCED;
    int64_t codec_duration = 0;
    int64_t ts_diff = (frame->pts != AV_NOPTS_VALUE && dec->last_frame_pts != AV_NOPTS_VALUE)
                          ? frame->pts - dec->last_frame_pts
                          : -1;
    int64_t fdur = COMPAT_FRAME_DURATION(frame);
    // A duration of 1 between timestamps further apart is a placeholder.
    const int duration_unreliable = fdur == 1 && ts_diff > 2;

    // With a forced frame rate the caller has already set the duration to 1 tick of 1/framerate,
    // so it is taken as it is. Otherwise the frame's own duration wins if it is positive, the
    // timestamps are reliable and it is not a placeholder.
    if (fr_forced || (fdur > 0 && !ts_unreliable && !duration_unreliable))
        return fdur;

    if (ctx->framerate.den && ctx->framerate.num) {
        // Counts in fields so that repeated fields can be included. At 25 frames per second the
        // field rate is 50: a plain frame has 2 fields and lasts 3600 ticks of 1/90000, and one
        // with repeat_pict 1 has 3 fields and lasts 5400.
        int fields = frame->repeat_pict + 2;
        AVRational field_rate = av_mul_q(ctx->framerate, AVRational{2, 1});
        codec_duration = av_rescale_q(fields, av_inv_q(field_rate), frame->time_base);
    }
    // With unreliable timestamps the codec's frame rate outranks the pts distance, because
    // packet_decode() has erased the packet timestamps and the pts values are predictions made
    // from earlier durations.
    if (codec_duration > 0 && ts_unreliable)
        return codec_duration;
    if (ts_diff > 0)
        return ts_diff;
    if (fdur > 0)
        return fdur;
    if (codec_duration > 0)
        return codec_duration;
    if (dec->framerate_in.num && dec->framerate_in.den) {
        int64_t d = av_rescale_q(1, av_inv_q(dec->framerate_in), frame->time_base);
        if (d > 0)
            return d;
    }
    return FFMAX(dec->last_frame_duration_est, 1);
}

static int hw_download(Decoder *dec, AVFrame *input)
{
    // Nothing to do when the user asked for the hardware format itself: the frame then stays in
    // device memory.
    if (input->format == dec->hwaccel_output_format)
        return 0;
    AVFrame *output = av_frame_alloc();
    if (!output)
        return AVERROR(ENOMEM);
    output->format = dec->hwaccel_output_format;
    int err = av_hwframe_transfer_data(output, input, 0);
    if (err < 0) {
        av_log(dec->dec_ctx, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", err);
        av_frame_free(&output);
        return err;
    }
    // The transfer moves picture data only. Timestamps, cropping and the attached side record have
    // to be copied separately, and that must happen before the input is unreferenced.
    err = av_frame_copy_props(output, input);
    if (err < 0) {
        av_frame_free(&output);
        return err;
    }
    // av_frame_move_ref() overwrites its destination without freeing it, so the old contents are
    // released first. The caller keeps using the same AVFrame pointer with the new contents.
    av_frame_unref(input);
    av_frame_move_ref(input, output);
    av_frame_free(&output);
    return 0;
}

static int video_frame_process(Decoder *dec, AVFrame *frame, uint64_t *outputs_mask)
{
    // The second test is needed because both fields may be AV_PIX_FMT_NONE, in which case no
    // hardware format was negotiated and nothing must be downloaded.
    if (frame->format == dec->hwaccel_pix_fmt && dec->hwaccel_pix_fmt != AV_PIX_FMT_NONE) {
        int err = hw_download(dec, frame);
        if (err < 0)
            return err;
    }

    frame->pts = frame->best_effort_timestamp;
    // Throws the stream's timing away and counts frames instead. At a forced 25 fps the time base
    // becomes 1/25 and the missing pts is filled from the previous frame plus its duration of 1,
    // giving 0, 1, 2 and so on.
    if (dec->flags & DECODER_FLAG_FRAMERATE_FORCED) {
        frame->pts = AV_NOPTS_VALUE;
        COMPAT_FRAME_DURATION(frame) = 1;
        frame->time_base = av_inv_q(dec->framerate_in);
    }
    if (frame->pts == AV_NOPTS_VALUE)
        frame->pts = dec->last_frame_pts == AV_NOPTS_VALUE
                         ? 0
                         : dec->last_frame_pts + dec->last_frame_duration_est;

    // The order is fixed: the estimate reads the previous frame's pts and duration, so those
    // fields are overwritten only afterwards.
    dec->last_frame_duration_est = video_duration_estimate(dec, frame);
    dec->last_frame_pts = frame->pts;
    dec->last_frame_tb = frame->time_base;
    COMPAT_FRAME_DURATION(frame) = dec->last_frame_duration_est;

    if (debug_ts) {
        av_log(dec, AV_LOG_INFO,
               "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
               "duration_time:%s keyframe:%d frame_type:%d time_base:%d/%d\n",
               av_ts2str(frame->pts), av_ts2timestr(frame->pts, &frame->time_base),
               av_ts2str(frame->pkt_dts), av_ts2timestr(frame->pkt_dts, &frame->time_base),
               av_ts2str(COMPAT_FRAME_DURATION(frame)),
               av_ts2timestr(COMPAT_FRAME_DURATION(frame), &frame->time_base),
               frame->key_frame, frame->pict_type, frame->time_base.num, frame->time_base.den);
    }

    // An aspect ratio given in the stream parameters takes precedence over the one decoded from
    // the bitstream; a numerator of 0 means none was given.
    if (dec->last_sar_override.num)
        frame->sample_aspect_ratio = dec->last_sar_override;

    if (dec->apply_cropping) {
        int ret = av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED);
        if (ret < 0) {
            av_log(dec, AV_LOG_ERROR, "Error applying decoder cropping\n");
            return ret;
        }
    }

    // The view mask shares the opaque field with the end marker: read it
    // and clear it so that no frame looks like an end frame downstream.
    uintptr_t mask = (uintptr_t)frame->opaque;
    frame->opaque = nullptr;
    *outputs_mask = mask ? (uint64_t)mask : 1;
    return 0;
}

static int frame_send_outputs(Decoder *dec, AVFrame *frame, uint64_t mask)
{
    // Finds the highest output in the mask first, since that one gets the frame itself while lower
    // ones get an extra reference. For mask 5, output 0 receives a reference and output 2 the
    // original, so a single output costs no extra reference.
    int last = -1;
    for (int i = 0; i < 64; i++)
        if (mask & (1ULL << i))
            last = i;
    for (int i = 0; i <= last; i++) {
        if (!(mask & (1ULL << i)))
            continue;
        AVFrame *to_send = frame;
        if (i < last) {
            if (!dec->frame_tmp_ref && !(dec->frame_tmp_ref = av_frame_alloc()))
                return AVERROR(ENOMEM);
            int ret = av_frame_ref(dec->frame_tmp_ref, frame);
            if (ret < 0)
                return ret;
            to_send = dec->frame_tmp_ref;
        }
        int ret = scheduler_dec_send(dec->sch, dec->sch_idx, i, to_send);
        if (ret < 0) {
            av_frame_unref(to_send);
            // A closed consumer is reported as AVERROR_EXIT, because AVERROR_EOF from the decode
            // functions means that the codec has been drained. decoder_worker() tells the two
            // apart when a flush is in progress.
            return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
        }
    }
    return 0;
}

// Sends one packet, then fetches frames until the codec wants more input. A null pkt starts
// draining, and the function then ends with AVERROR_EOF once the last frame is out. A return of 0
// means "ready for the next packet", even if decoding this one failed and exit_on_error is off.
static int packet_decode(Decoder *dec, AVPacket *pkt, AVFrame *frame)
{
    AVCodecContext *ctx = dec->dec_ctx;
    int ret;

    // An empty packet must not reach avcodec_send_packet(), which would take it as the signal to
    // drain and refuse further packets. One with side data still has something to tell the codec
    // and goes through.
    if (pkt && pkt->size == 0 && !pkt->side_data_elems)
        return 0;

    // Erasing the timestamps makes the codec deliver frames without usable ones, so
    // video_frame_process() derives each pts from the previous frame and its estimated duration.
    if (pkt && (dec->flags & DECODER_FLAG_TS_UNRELIABLE)) {
        pkt->pts = AV_NOPTS_VALUE;
        pkt->dts = AV_NOPTS_VALUE;
    }

    if (pkt) {
        // The record must exist before dec_record_put() moves it into the map; the start time
        // written here is then found again on the frame that comes out.
        FrameSideRecord *fd = packet_side_record_get(pkt);
        if (!fd)
            return AVERROR(ENOMEM);
        fd->wallclock[FRAME_SIDE_STAGE_DECODE_START] = av_gettime_relative();
    }

    dec_record_put(dec, pkt);
    ret = avcodec_send_packet(ctx, pkt);
    // End of file on a null packet just says that draining had already begun, so it is not treated
    // as an error.
    if (ret < 0 && !(ret == AVERROR_EOF && !pkt)) {
        // The loop below empties the codec after each packet until it asks for input, so a refusal
        // to accept a packet cannot be normal operation.
        if (ret == AVERROR(EAGAIN)) {
            av_log(dec, AV_LOG_FATAL,
                   "A decoder returned an unexpected error code. This is a bug, please report it.\n");
            return AVERROR_BUG;
        }
        av_log(dec, AV_LOG_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF",
               av_err2str(ret));
        if (ret == AVERROR_EOF)
            return ret;
        // A packet that fails to decode counts towards the error rate but does not stop the stream
        // unless exit_on_error is set. Frames already waiting in the codec are still fetched
        // below.
        dec->decode_errors++;
        if (exit_on_error)
            return ret;
    }

    while (1) {
        uint64_t outputs_mask = 1;

        av_frame_unref(frame);
        ret = avcodec_receive_frame(ctx, frame);
        benchmark_step("decode_%s %s", av_get_media_type_string(dec->type), dec->parent_name);

        if (ret == AVERROR(EAGAIN)) {
            // The codec may ask for more input only while packets are being sent. During draining
            // it has to return either frames or end of file.
            av_assert0(pkt);
            return 0;
        } else if (ret == AVERROR_EOF) {
            return ret;
        } else if (ret < 0) {
            av_log(dec, AV_LOG_ERROR, "Decoding error: %s\n", av_err2str(ret));
            dec->decode_errors++;
            if (exit_on_error)
                return ret;
            continue;
        }

        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
            av_log(dec, exit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING, "corrupt decoded frame\n");
            if (exit_on_error)
                return AVERROR_INVALIDDATA;
        }

        // The stored record is put back before frame_side_record_get(), so that the fields below
        // are added to the record that travelled with the packet.
        dec_record_take(dec, frame);
        FrameSideRecord *fd = frame_side_record_get(frame);
        if (!fd) {
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        // Keeps the pts as the codec delivered it, with its time base, because the processing
        // below replaces both.
        fd->dec_pts = frame->pts;
        fd->dec_tb = ctx->pkt_timebase;
        // The codec's counter already includes this frame, so subtracting 1 gives numbering from
        // 0.
        fd->dec_frame_num = ctx->frame_number - 1;
        fd->bits_per_raw_sample = ctx->bits_per_raw_sample;
        fd->wallclock[FRAME_SIDE_STAGE_DECODE_END] = av_gettime_relative();

        frame->time_base = ctx->pkt_timebase;

        if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
            dec->samples_decoded += frame->nb_samples;
            audio_ts_process(dec, frame);
            // Other threads read end and heartbeat markers from this field, so a leftover value
            // must not travel with an audio frame. video_frame_process() clears it for video.
            frame->opaque = nullptr;
        } else {
            ret = video_frame_process(dec, frame, &outputs_mask);
            if (ret < 0) {
                av_log(dec, AV_LOG_FATAL, "Error while processing the decoded data\n");
                return ret;
            }
        }

        dec->frames_decoded++;
        ret = frame_send_outputs(dec, frame, outputs_mask);
        if (ret < 0)
            return ret;
    }
}

// ---------------------------------------------------------------------------
// Subtitles.

static void subtitle_buffer_free(void *opaque, uint8_t *data)
{
    // Runs when the last reference to the buffer goes. avsubtitle_free() releases the rectangles
    // but not the structure, which was allocated separately by the code that filled it.
    AVSubtitle *sub = reinterpret_cast<AVSubtitle *>(data);
    avsubtitle_free(sub);
    av_free(sub);
}

// Wraps an owned subtitle record into the frame's first buffer.
static int subtitle_wrap(AVFrame *frame, AVSubtitle *sub)
{
    // On success the buffer owns the subtitle and frees it through subtitle_buffer_free(). On
    // failure ownership stays with the caller, and both callers then free it themselves.
    AVBufferRef *buf = av_buffer_create(reinterpret_cast<uint8_t *>(sub), sizeof(*sub),
                                        subtitle_buffer_free, nullptr, 0);
    if (!buf)
        return AVERROR(ENOMEM);
    frame->buf[0] = buf;
    frame->data[0] = buf->data;
    return 0;
}

// Makes a deep copy, as the original's rectangles are freed together with its own buffer. On
// failure dst holds a partial copy, which the caller must release with avsubtitle_free().
static int subtitle_copy(AVSubtitle *dst, const AVSubtitle *src)
{
    memset(dst, 0, sizeof(*dst));
    dst->format = src->format;
    dst->start_display_time = src->start_display_time;
    dst->end_display_time = src->end_display_time;
    dst->pts = src->pts;
    if (!src->num_rects)
        return 0;
    dst->rects = static_cast<AVSubtitleRect **>(av_calloc(src->num_rects, sizeof(*dst->rects)));
    if (!dst->rects)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < src->num_rects; i++) {
        const AVSubtitleRect *s = src->rects[i];
        AVSubtitleRect *d = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(*d)));
        if (!d)
            return AVERROR(ENOMEM);
        // The rectangle is entered and counted before its contents are copied, so that after a
        // failed allocation further down avsubtitle_free() still reaches it.
        dst->rects[dst->num_rects++] = d;
        d->type = s->type;
        d->flags = s->flags;
        d->x = s->x;
        d->y = s->y;
        d->w = s->w;
        d->h = s->h;
        d->nb_colors = s->nb_colors;
        if (s->text && !(d->text = av_strdup(s->text)))
            return AVERROR(ENOMEM);
        if (s->ass && !(d->ass = av_strdup(s->ass)))
            return AVERROR(ENOMEM);
        for (int j = 0; j < 4; j++) {
            // planes 0..2 hold the bitmap (height rows), plane 1 the palette
            size_t size;
            if (!s->data[j])
                continue;
            if (j == 1)
                size = 1024;
            else
                size = (size_t)s->h * s->linesize[j];
            if (!size)
                continue;
            d->data[j] = static_cast<uint8_t *>(av_memdup(s->data[j], size));
            if (!d->data[j])
                return AVERROR(ENOMEM);
            d->linesize[j] = s->linesize[j];
        }
    }
    return 0;
}

static int subtitle_send(Decoder *dec, AVFrame *frame)
{
    int ret = scheduler_dec_send(dec->sch, dec->sch_idx, 0, frame);
    if (ret < 0)
        av_frame_unref(frame);
    return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
}

// Delays subtitles by one, because how long one may stay is known only when its successor arrives.
// Each call stores the new subtitle and sends the previous one, shortened if needed. The frame
// passed in is emptied by the move, whichever path is taken.
static int subtitle_duration_fix(Decoder *dec, AVFrame *frame)
{
    if (!(dec->flags & DECODER_FLAG_FIX_SUB_DURATION))
        return subtitle_send(dec, frame);

    AVFrame *prev = dec->sub_prev[0];
    if (prev->buf[0]) {
        AVSubtitle *sub_prev = reinterpret_cast<AVSubtitle *>(prev->buf[0]->data);
        const AVSubtitle *sub = reinterpret_cast<const AVSubtitle *>(frame->buf[0]->data);
        int changed;
        int64_t end = subtitle_fixed_end(sub_prev->pts, sub->pts, sub_prev->end_display_time, &changed);
        // Durations are only ever shortened. Held at 10 s for 5000 ms with the next at 12 s, the
        // subtitle is cut to 2000 ms; if the next came at 17 s it would keep its 5000.
        if (changed) {
            av_log(dec, AV_LOG_DEBUG, "Subtitle duration reduced from %" PRId32 " to %d%s\n",
                   sub_prev->end_display_time, (int)end, end <= 0 ? ", dropping it" : "");
            sub_prev->end_display_time = (uint32_t)end;
        }
        // hold the new one, send the old one
        av_frame_unref(dec->sub_prev[1]);
        av_frame_move_ref(dec->sub_prev[1], frame);
        // After the swap slot 0 holds the new subtitle and slot 1 the old one, which is sent from
        // there or dropped. Two subtitles with the same pts give an end of 0, so the earlier one
        // is dropped.
        std::swap(dec->sub_prev[0], dec->sub_prev[1]);
        if (end > 0)
            return subtitle_send(dec, dec->sub_prev[1]);
        av_frame_unref(dec->sub_prev[1]);
        return 0;
    }
    av_frame_move_ref(prev, frame);
    return 0;
}

// Splits a long subtitle at a heartbeat, so output can go on before the successor is known. It
// builds a copy that starts at the heartbeat and feeds it to subtitle_duration_fix() as if it were
// the next subtitle, which sends the first part and holds the copy.
static int subtitle_fix_heartbeat(Decoder *dec, const AVPacket *pkt)
{
    if (!(dec->flags & DECODER_FLAG_FIX_SUB_DURATION))
        return 0;
    AVFrame *prev = dec->sub_prev[0];
    if (!prev->buf[0])
        return 0;
    const AVSubtitle *sub_prev = reinterpret_cast<const AVSubtitle *>(prev->buf[0]->data);
    // A subtitle without rectangles shows nothing, so there is nothing to continue.
    if (!sub_prev->num_rects)
        return 0;
    int64_t hb = av_rescale_q(pkt->pts, pkt->time_base, AV_TIME_BASE_Q);
    if (sub_prev->pts >= hb)
        return 0;
    // The copy goes on from the heartbeat to where the held subtitle ends: a
    // subtitle that has already ended is not revived, and the last piece does
    // not outlast the original.
    int64_t elapsed_ms = (hb - sub_prev->pts) / 1000;
    if ((int64_t)sub_prev->end_display_time <= elapsed_ms)
        return 0;

    AVSubtitle *copy = static_cast<AVSubtitle *>(av_mallocz(sizeof(*copy)));
    if (!copy)
        return AVERROR(ENOMEM);
    int ret = subtitle_copy(copy, sub_prev);
    if (ret < 0) {
        avsubtitle_free(copy);
        av_free(copy);
        return ret;
    }
    copy->pts = hb;
    // Display times are relative to pts, so moving pts forward means taking the elapsed time off.
    // Held at 10 s with an end of 5000 and a heartbeat at 12 s, 2000 ms have passed and the copy
    // ends at 3000. This must be computed before subtitle_duration_fix() cuts the held one to
    // 2000.
    copy->end_display_time = (uint32_t)((int64_t)sub_prev->end_display_time - elapsed_ms);
    copy->start_display_time = (int64_t)sub_prev->start_display_time > elapsed_ms
                                   ? (uint32_t)((int64_t)sub_prev->start_display_time - elapsed_ms)
                                   : 0;
    AVFrame *f = dec->sub_heartbeat;
    av_frame_unref(f);
    ret = subtitle_wrap(f, copy);
    if (ret < 0) {
        avsubtitle_free(copy);
        av_free(copy);
        return ret;
    }
    f->width = dec->dec_ctx->width;
    f->height = dec->dec_ctx->height;
    return subtitle_duration_fix(dec, f);
}

// Handles the two marker packets first, as they carry no data for the codec, and then decodes. A
// null pkt flushes: the function returns AVERROR_EOF once the codec has nothing more, after
// sending a subtitle that was still held.
static int subtitle_decode(Decoder *dec, AVPacket *pkt, AVFrame *frame)
{
    int flushing = !pkt || (!pkt->data && !pkt->side_data_elems && !pkt->opaque);
    uintptr_t marker = pkt ? (uintptr_t)pkt->opaque : 0;

    if (pkt && marker == PKT_OPAQUE_SUB_HEARTBEAT) {
        // A heartbeat passes straight through as a marked frame without picture data, so the
        // receiver learns how far time has moved although there is no subtitle.
        frame->pts = pkt->pts;
        frame->time_base = pkt->time_base;
        frame->opaque = (void *)(uintptr_t)FRAME_OPAQUE_SUB_HEARTBEAT;
        int ret = scheduler_dec_send(dec->sch, dec->sch_idx, 0, frame);
        if (ret < 0)
            av_frame_unref(frame);
        return ret == AVERROR_EOF ? AVERROR_EXIT : ret;
    }
    if (pkt && marker == PKT_OPAQUE_FIX_SUB_DURATION)
        return subtitle_fix_heartbeat(dec, pkt);

    AVPacket flush_pkt = {};
    AVPacket *in = pkt;
    if (flushing) {
        flush_pkt.data = nullptr;
        flush_pkt.size = 0;
        in = &flush_pkt;
    }

    AVSubtitle *sub = static_cast<AVSubtitle *>(av_mallocz(sizeof(*sub)));
    if (!sub)
        return AVERROR(ENOMEM);
    int got = 0;
    int ret = avcodec_decode_subtitle2(dec->dec_ctx, sub, &got, in);
    if (ret < 0) {
        av_log(dec, AV_LOG_ERROR, "Error decoding subtitles: %s\n", av_err2str(ret));
        dec->decode_errors++;
        av_free(sub);
        // As with audio and video, a failed packet is counted and skipped unless exit_on_error is
        // set.
        return exit_on_error ? ret : 0;
    }
    if (!got) {
        av_free(sub);
        if (!flushing)
            return 0;
        // The subtitle held back to fix its duration has no successor: it
        // keeps its own duration.
        AVFrame *held = dec->sub_prev[0];
        if ((dec->flags & DECODER_FLAG_FIX_SUB_DURATION) && held && held->buf[0]) {
            // The frame is emptied before the held subtitle is moved in, which also leaves slot 0
            // empty for decoding that continues after a flush.
            av_frame_unref(frame);
            av_frame_move_ref(frame, held);
            ret = subtitle_send(dec, frame);
            if (ret < 0)
                return ret;
        }
        return AVERROR_EOF;
    }
    dec->frames_decoded++;

    av_frame_unref(frame);
    ret = subtitle_wrap(frame, sub);
    if (ret < 0) {
        avsubtitle_free(sub);
        av_free(sub);
        return ret;
    }
    // Gives the frame the canvas size of the codec, which the positions in the subtitle's
    // rectangles refer to.
    frame->width = dec->dec_ctx->width;
    frame->height = dec->dec_ctx->height;
    return subtitle_duration_fix(dec, frame);
}

// ---------------------------------------------------------------------------
// Loopback decoders.

static int loopback_decoder_open(Decoder *dec, AVPacket *pkt)
{
    // The encoder's parameters arrive in the side record of the first packet, which is why the
    // codec cannot be opened any earlier. A packet without them breaks this agreement and is
    // reported as an internal error.
    const FrameSideRecord *fd = pkt->opaque_ref ? reinterpret_cast<const FrameSideRecord *>(pkt->opaque_ref->data)
                                                : nullptr;
    if (!fd || !fd->par_enc)
        return AVERROR_BUG;
    // A decoder named by the user wins; otherwise one is looked up from the encoder's codec id.
    const AVCodec *codec = dec->standalone_codec;
    if (!codec)
        codec = avcodec_find_decoder(fd->par_enc->codec_id);
    if (!codec) {
        const AVCodecDescriptor *desc = avcodec_descriptor_get(fd->par_enc->codec_id);
        av_log(dec, AV_LOG_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? desc->name : "?");
        return AVERROR_DECODER_NOT_FOUND;
    }
    char name[16];
    snprintf(name, sizeof(name), "dec%d", dec->index);
    // Fields left at zero mean no flags, no hardware acceleration and no forced frame rate. The
    // local name may be passed because decoder_configure() makes its own copy.
    DecoderOptions o = {};
    o.name = name;
    o.par = fd->par_enc;
    o.codec = codec;
    o.time_base = pkt->time_base;
    o.hwaccel_output_format = AV_PIX_FMT_NONE;
    AVDictionary *opts = nullptr;
    // Works on a copy because applying options removes them from the dictionary; standalone_opts
    // stays intact until decoder_release().
    int ret = av_dict_copy(&opts, dec->standalone_opts, 0);
    if (ret < 0)
        return ret;
    ret = decoder_configure(dec, &opts, &o, nullptr);
    av_dict_free(&opts);
    return ret;
}

// Prepares a decoder fed by an output stream's encoder, but leaves the codec closed until the
// first packet. Once the decoder is in the global array it belongs to that array, so the error
// paths after that point return without releasing it.
int loopback_decoder_new(PerFileOptions *o, const char *arg, Scheduler *sch)
{
    Decoder *dec = decoder_alloc();
    if (!dec)
        return AVERROR(ENOMEM);
    int ret = scheduler_add_decoder(sch, decoder_worker, dec, 0);
    if (ret < 0) {
        decoder_release(&dec);
        return ret;
    }
    dec->sch = sch;
    dec->sch_idx = ret;
    dec->index = nb_decoders;
    Decoder **list = static_cast<Decoder **>(av_realloc_array(decoders, nb_decoders + 1, sizeof(*decoders)));
    if (!list) {
        decoder_release(&dec);
        return AVERROR(ENOMEM);
    }
    decoders = list;
    decoders[nb_decoders++] = dec;
    snprintf(dec->log_name, sizeof(dec->log_name), "dec%d", dec->index);

    char *p;
    // The argument has the form "file:stream"; "0:1" is the second stream of the first output
    // file. With the stream part missing the index becomes -1 and is rejected below. The output
    // file must already exist at this point.
    long file_idx = strtol(arg, &p, 0);
    if (file_idx < 0 || file_idx >= nb_output_files) {
        av_log(dec, AV_LOG_ERROR, "Invalid output file index '%ld' in %s\n", file_idx, arg);
        return AVERROR(EINVAL);
    }
    OutputFile *of = output_files[file_idx];
    long ost_idx = *p ? strtol(p + 1, &p, 0) : -1;
    if (ost_idx < 0 || ost_idx >= of->nb_streams) {
        av_log(dec, AV_LOG_ERROR, "Invalid output stream index '%ld' in %s\n", ost_idx, arg);
        return AVERROR(EINVAL);
    }
    OutputStream *ost = of->streams[ost_idx];
    if (!ost->enc) {
        av_log(dec, AV_LOG_ERROR, "Output stream %s has no encoder\n", arg);
        return AVERROR(EINVAL);
    }
    dec->type = ost->type;

    // Returns the encoder's scheduler index, which the next step uses to connect the encoder's
    // output to this decoder's input.
    ret = encoder_mark_loopback(ost->enc);
    if (ret < 0)
        return ret;
    ret = scheduler_link(sch, sch_enc(ret), sch_dec_in(dec->sch_idx));
    if (ret < 0)
        return ret;

    ret = av_dict_copy(&dec->standalone_opts, o->g->codec_dict, 0);
    if (ret < 0)
        return ret;
    if (av_dict_get(dec->standalone_opts, "view_ids", nullptr, 0)) {
        av_log(dec, AV_LOG_WARNING,
               "Manually selecting views with -view_ids is not recommended, use view specifiers "
               "instead\n");
        dec->multiview_user_config = 1;
    }

    if (o->codec_names.nb_opt) {
        // When the option was given several times, the last one counts.
        const char *name = static_cast<const char *>(o->codec_names.opt[o->codec_names.nb_opt - 1].value.str);
        dec->standalone_codec = avcodec_find_decoder_by_name(name);
        if (!dec->standalone_codec) {
            av_log(dec, AV_LOG_ERROR, "No such decoder: %s\n", name);
            return AVERROR_DECODER_NOT_FOUND;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The thread.

static int packet_has_data(const AVPacket *pkt)
{
    // A packet without data is a request to flush, except for the two marker kinds, which are
    // empty by nature and must still reach subtitle_decode().
    uintptr_t m = (uintptr_t)pkt->opaque;
    return pkt->data || pkt->side_data_elems || m == PKT_OPAQUE_SUB_HEARTBEAT ||
           m == PKT_OPAQUE_FIX_SUB_DURATION;
}

static void decoder_thread_name(Decoder *dec)
{
    // Sixteen bytes including the terminator is the limit for thread names on Linux; snprintf()
    // cuts longer ones. An opened loopback decoder appears as, for example, "dec0:h264", and
    // before opening as "dec0".
    char name[16];
    if (dec->index >= 0)
        snprintf(name, sizeof(name), "dec%d%s%s", dec->index, dec->dec_ctx ? ":" : "",
                 dec->dec_ctx ? dec->dec_ctx->codec->name : "");
    else
        snprintf(name, sizeof(name), "dec%s%s%s", dec->parent_name, dec->dec_ctx ? ":" : "",
                 dec->dec_ctx ? dec->dec_ctx->codec->name : "");
    thread_name_set(name);
}

// Receives packets until the input ends, hands them to the subtitle or the audio/video path, and
// finally sends an end marker. A flush drains the codec and resets it for another pass, while the
// end of input drains it and leaves the loop. A result of 0 or more means success.
int decoder_worker(void *arg)
{
    Decoder *dec = static_cast<Decoder *>(arg);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;

    if (!frame || !pkt) {
        ret = AVERROR(ENOMEM);
        goto finish;
    }
    decoder_thread_name(dec);

    // Input-stream decoders arrive here already open, and by now the view requests have been
    // collected. Loopback decoders have no context yet and are checked after opening.
    if (dec->dec_ctx && dec->type == AVMEDIA_TYPE_VIDEO) {
        ret = multiview_check(dec);
        if (ret < 0)
            goto finish;
    }

    while (1) {
        int have_data, flush;
        ret = scheduler_dec_receive(dec->sch, dec->sch_idx, pkt);
        // Three cases follow from these two values: a packet to decode, a flush (received but
        // empty), or the end of input or an error (ret below 0). The last two both pass a null
        // packet to the decode functions to drain the codec.
        have_data = ret >= 0 && packet_has_data(pkt);
        flush = ret >= 0 && !have_data;
        if (!have_data)
            av_log(dec, AV_LOG_VERBOSE, "Decoder thread received %s packet\n", flush ? "flush" : "EOF");

        if (!dec->dec_ctx) {
            // a loopback decoder opens on its first packet
            if (flush) {
                av_packet_unref(pkt);
                continue;
            }
            if (!have_data) {
                av_log(dec, AV_LOG_ERROR, "Cannot initialize a standalone decoder\n");
                ret = AVERROR_EOF == ret ? AVERROR_EOF : ret;
                goto finish;
            }
            ret = loopback_decoder_open(dec, pkt);
            if (ret < 0)
                goto finish;
            decoder_thread_name(dec);
            ret = multiview_check(dec);
            if (ret < 0)
                goto finish;
        }

        if (dec->type == AVMEDIA_TYPE_SUBTITLE)
            ret = subtitle_decode(dec, have_data ? pkt : nullptr, frame);
        else
            ret = packet_decode(dec, have_data ? pkt : nullptr, frame);
        av_frame_unref(frame);

        if (ret == AVERROR_EXIT) {
            // the consumers are done
            ret = AVERROR_EOF;
            // Clearing flush sends this case through the "finishing" branch even if a flush was in
            // progress, since resetting the codec is pointless once nobody takes its frames.
            flush = 0;
        }

        av_packet_unref(pkt);

        if (ret == AVERROR_EOF) {
            av_log(dec, AV_LOG_VERBOSE, "Decoder returned EOF, %s\n", flush ? "resetting" : "finishing");
            if (!flush)
                break;
            // report where this pass ended, so the next one continues after it
            if (dec->type == AVMEDIA_TYPE_AUDIO) {
                // The packet was emptied just above and goes back to scheduler_dec_receive() with
                // these values, so they must be set after the unref. The end is the last pts plus
                // its duration, or AV_NOPTS_VALUE if this pass decoded nothing.
                pkt->pts = dec->last_frame_pts == AV_NOPTS_VALUE
                               ? AV_NOPTS_VALUE
                               : dec->last_frame_pts + dec->last_frame_duration_est;
                pkt->time_base = dec->last_frame_tb;
            }
            // After draining, the codec refuses packets until its buffers are flushed.
            avcodec_flush_buffers(dec->dec_ctx);
            ret = 0;
        } else if (ret < 0) {
            av_log(dec, AV_LOG_ERROR, "Error processing packet in decoder: %s\n", av_err2str(ret));
            break;
        }
    }

    if (ret == AVERROR_EOF)
        ret = 0;

    // Reached only when the loop ended normally. The end marker carries the time at which the last
    // frame ends, so that receivers know how long it lasts.
    if (ret >= 0) {
        av_frame_unref(frame);
        frame->opaque = (void *)(uintptr_t)FRAME_OPAQUE_EOF;
        frame->pts = dec->last_frame_pts == AV_NOPTS_VALUE
                         ? AV_NOPTS_VALUE
                         : dec->last_frame_pts + dec->last_frame_duration_est;
        frame->time_base = dec->last_frame_tb;
        ret = scheduler_dec_send(dec->sch, dec->sch_idx, 0, frame);
        // End of file here means the receiver has already closed, which is fine at this point;
        // other errors end the thread with a failure.
        if (ret < 0 && ret != AVERROR_EOF) {
            av_log(dec, AV_LOG_FATAL, "Error signalling EOF timestamp: %s\n", av_err2str(ret));
            goto finish;
        }
        ret = 0;

        float err_rate = decode_error_rate(dec->frames_decoded, dec->decode_errors);
        // Checked after the end marker has been sent, so the frames already delivered can be
        // finished downstream even if the thread then reports too many errors.
        if (err_rate > max_error_rate) {
            av_log(dec, AV_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", err_rate,
                   max_error_rate);
            ret = VEXTRA_ERROR_RATE_EXCEEDED;
        } else if (err_rate) {
            av_log(dec, AV_LOG_VERBOSE, "Decode error rate %g\n", err_rate);
        }
    }

finish:
    av_packet_free(&pkt);
    av_frame_free(&frame);
    // The codec context and records go as soon as the thread ends, but the Decoder stays for its
    // counters and subtitle header. decoder_release() later finds these pointers null.
    avcodec_free_context(&dec->dec_ctx);
    dec_records_free(dec);
    return ret;
}

int decoder_output_request(Decoder *dec, InputFilterOptions *opts, const ViewSpecifier *vs,
                           NodeRef *src)
{
    // Lets a filter input use this decoder: replaces the input's name with "dec<index>", owned by
    // opts, and returns in src the output that serves the wanted view.
    av_freep(&opts->name);
    opts->name = av_asprintf("dec%d", dec->index);
    if (!opts->name)
        return AVERROR(ENOMEM);
    return view_spec_match(dec, vs, src);
}
