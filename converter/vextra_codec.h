// Decoders (input-stream and loopback decoders) and encoders, and the
// encoding settings of output streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include "vextra_records_fwd.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

struct Scheduler;
struct NodeRef;
struct ViewSpecifier;
struct PerFileOptions;
struct InputFilterOptions;

// ---------------------------------------------------------------------------
// Markers in the opaque field of packets and frames (integers, not pointers).

enum {
    PKT_OPAQUE_SUB_HEARTBEAT = 1,
    PKT_OPAQUE_FIX_SUB_DURATION = 2,
};
enum {
    FRAME_OPAQUE_SUB_HEARTBEAT = 1,
    FRAME_OPAQUE_EOF = 2,
};

// ---------------------------------------------------------------------------
// Decoders.

enum HWAccelID {
    HWACCEL_NONE = 0,
    HWACCEL_AUTO = 1,
    HWACCEL_GENERIC = 2,
};

enum {
    DECODER_FLAG_FIX_SUB_DURATION = 1 << 0,
    DECODER_FLAG_TS_UNRELIABLE = 1 << 1,
    DECODER_FLAG_FRAMERATE_FORCED = 1 << 2,
    DECODER_FLAG_SEND_END_TS = 1 << 4,
    DECODER_FLAG_BITEXACT = 1 << 5,
};

struct DecoderOptions {
    int flags;
    const char *name;              // "%d:%d" or "dec%d" (borrowed)
    void *log_parent;
    const AVCodec *codec;
    const AVCodecParameters *par;
    int hwaccel_id;                // HWAccelID
    enum AVHWDeviceType hwaccel_device_type;
    char *hwaccel_device;          // owned by the caller
    enum AVPixelFormat hwaccel_output_format;
    AVRational time_base;          // of the packets
    AVRational framerate;
};

struct DecoderViewRequest {
    unsigned type;                 // ViewSpecifierType
    unsigned val;
    unsigned out_idx;
};

struct DecoderViewMapEntry {
    unsigned id;
    uint64_t out_mask;
};

struct Decoder {
    const AVClass *av_class;
    enum AVMediaType type;

    uint8_t *subtitle_header;      // owned, zero-terminated
    int subtitle_header_size;

    // Read by the input statistics after the thread has been joined.
    uint64_t frames_decoded;
    uint64_t samples_decoded;
    uint64_t decode_errors;

    AVCodecContext *dec_ctx;
    AVFrame *frame;
    AVFrame *frame_tmp_ref;        // spare reference for a second output
    AVPacket *pkt;

    AVRational last_sar_override;  // the parameters' SAR; replaces the frames' when set
    AVRational framerate_in;
    int flags;
    int apply_cropping;

    enum AVPixelFormat hwaccel_pix_fmt;
    int hwaccel_id;
    enum AVHWDeviceType hwaccel_device_type;
    enum AVPixelFormat hwaccel_output_format;

    int64_t last_frame_pts;
    int64_t last_frame_duration_est;
    AVRational last_frame_tb;
    int64_t last_filter_in_rescale_delta;
    int last_frame_sample_rate;

    AVFrame *sub_prev[2];          // held subtitle and spare (fix_sub_duration)
    AVFrame *sub_heartbeat;

    Scheduler *sch;
    unsigned sch_idx;

    int index;                     // loopback index, -1 for input-stream decoders

    void *log_parent;
    char log_name[32];
    char *parent_name;

    int multiview_user_config;     // "view_ids" given as a decoder option
    DecoderViewRequest *views_requested;
    int nb_views_requested;
    DecoderViewMapEntry *view_map;
    int nb_view_map;

    // Loopback decoders open on their first packet with these.
    AVDictionary *standalone_opts;
    const AVCodec *standalone_codec;

    // The installed decoders drop the packets' opaque references: each sent
    // packet's record is keyed through the context's reordered_opaque and put
    // back on the frame that carries the key.
    std::map<int64_t, AVBufferRef *> *pkt_records;
    int64_t pkt_record_key;
};

int decoder_instance_new(Decoder **pdec, Scheduler *sch, AVDictionary **dec_opts,
                         const DecoderOptions *o, AVFrame *param_out);
int decoder_configure(Decoder *dec, AVDictionary **dec_opts, const DecoderOptions *o,
                      AVFrame *param_out);
int view_spec_match(Decoder *dec, const ViewSpecifier *vs, NodeRef *src);
int decoder_output_request(Decoder *dec, InputFilterOptions *opts, const ViewSpecifier *vs,
                           NodeRef *src);
int decoder_worker(void *arg);
// loopback_decoder_new and decoder_release are declared in vextra.h.

// The error rate a decoder reports at its end: errors / (frames + errors) in
// single precision, 0 when both are 0.
float decode_error_rate(uint64_t frames, uint64_t errors);
// The internal audio time base after a sample-rate change (p: previous
// denominator, s: new rate, frame_tb_den: the frame's own denominator).
// *inexact is set when the fallback 1/28224000 had to be used.
AVRational audio_internal_time_base(int p, int s, int frame_tb_den, int *inexact);
// The subtitle duration fix: the end display time of the held subtitle when
// the next one starts (pts in microseconds). Returns the new end (may be <= 0);
// *changed is set when it is below the held one's end.
int64_t subtitle_fixed_end(int64_t held_pts, int64_t next_pts, uint32_t held_end, int *changed);

// ---------------------------------------------------------------------------
// Encoders.

struct Encoder {
    const AVClass *av_class;
    const AVCodec *codec;
    AVCodecContext *enc_ctx;

    uint64_t frames_encoded;
    uint64_t samples_encoded;

    void *log_parent;              // the OutputStream
    char log_name[32];

    uint64_t data_size;            // bytes encoded
    uint64_t packets_encoded;

    int opened;
    int attach_par;

    Scheduler *sch;
    unsigned sch_idx;

    // The records of frames in the encoder, to put back on their packets:
    // by reordered_opaque key for encoders that return it, else by pts.
    std::map<int64_t, AVBufferRef *> *frame_records;
    int64_t frame_record_key;
    int reorder_by_key;
    // Durations of the frames in the encoder by pts: video packets that come
    // out without one take their frame's.
    std::map<int64_t, int64_t> *frame_durations;
};

int encoder_instance_new(Encoder **penc, const AVCodec *codec, Scheduler *sch, unsigned sch_idx,
                         void *log_parent);
int encoder_configure_from_frame(void *arg, const AVFrame *frame);
int encoder_mark_loopback(Encoder *enc);
int encoder_submit_frame(OutputFile *of, OutputStream *ost, AVFrame *frame, AVPacket *pkt);
int encoder_worker(void *arg);
// encoder_release and stats_line_write are declared in vextra_output.h.

// Whether a key frame is forced for this video frame (pts in tb); updates
// the forcing state.
struct KeyframeForcing;
int keyframe_force_check(void *logctx, KeyframeForcing *kf, AVRational tb, const AVFrame *frame);

// -vstats: one line for a video packet (the file is opened on first use).
int vstats_line_write(OutputStream *ost, const AVPacket *pkt, int quality, int pict_type,
                      double psnr);

// ---------------------------------------------------------------------------
// Encoder settings of output streams (vextra_ost_enc.cpp).

// The ".avpreset" search: opens the first of the candidate files; 0 and *out
// set, or AVERROR(ENOENT). The file's lines are added to *dict without
// overwriting; a malformed line gives AVERROR(EINVAL).
int avpreset_apply(void *logctx, const char *preset, const char *codec_name, AVDictionary **dict);
// -intra_matrix / -inter_matrix text into 64 coefficients; 0 or EINVAL.
int matrix_parse(void *logctx, const char *text, uint16_t *dest);
// -rc_override text into the encoder's overrides; 0 or an error.
int rc_override_parse(void *logctx, const char *text, AVCodecContext *ctx);
// The pass-log name of a stream ("%s-%d.log").
void passlog_name(char *buf, size_t size, const char *prefix, int global_index);
// The frame-rate mode a stream gets (-fps_mode value given or VSYNC_AUTO).
int fps_mode_choose(void *logctx, int fps_mode, int rate_given, const AVOutputFormat *fmt,
                    int single_stream_no_offset, int *out);
