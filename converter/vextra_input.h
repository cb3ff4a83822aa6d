// Input files and input streams: the records of one opened input, the
// options a filter-graph input takes from its stream, and the operations of
// opening an input, putting its streams to use, and the demuxer thread.
#pragma once

#include <cstdint>

#include "vextra_records_fwd.h"
#include "vextra_codec.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/mastering_display_metadata.h>
}

struct Scheduler;
struct NodeRef;
struct ViewSpecifier;
struct PerFileOptions;

// -apply_cropping values.
enum CropMode {
    CROP_DISABLED = 0,
    CROP_ALL = 1,
    CROP_CODEC = 2,
    CROP_CONTAINER = 3,
};

// InputStream.decoding_needed bits.
enum {
    DECODING_FOR_OUTPUT = 1,
    DECODING_FOR_FILTER = 2,
};

// InputFilterOptions.flags bits.
enum {
    IFILTER_FLAG_AUTOROTATE = 1 << 0,
    IFILTER_FLAG_REINIT = 1 << 1,
    IFILTER_FLAG_CFR = 1 << 2,
    IFILTER_FLAG_CROP = 1 << 3,
    IFILTER_FLAG_DROPCHANGED = 1 << 4,
};

// What a filter-graph input takes from the input stream it is bound to.
struct InputFilterOptions {
    int64_t trim_start_us;     // AV_NOPTS_VALUE: none
    int64_t trim_end_us;       // INT64_MAX: none
    char *name;                // owned
    AVRational framerate;
    unsigned crop_top;
    unsigned crop_bottom;
    unsigned crop_left;
    unsigned crop_right;
    int sub2video_width;
    int sub2video_height;
    unsigned flags;            // IFILTER_FLAG_*
    AVFrame *fallback;         // parameters when no frame ever arrives (owned by the caller)
};

struct InputStream {
    const AVClass *av_class;
    InputFile *file;
    int index;
    AVStream *st;
    int user_set_discard;      // AVDISCARD_NONE unless disabled by the user
    AVCodecParameters *par;    // owned copy (after the input bitstream filters)
    Decoder *decoder;          // owned, created on the first decoding use
    const AVCodec *dec;        // the chosen decoder implementation, or none
    AVRational framerate;      // -r on the input, 0/0 when not given
    int fix_sub_duration;
    FilterInput **filters;     // graph inputs this stream feeds
    int nb_filters;
    char log_name[32];

    int sch_idx_stream;        // -1 until created
    int sch_idx_dec;           // -1 until created
    double ts_scale;
    int decoding_needed;       // DECODING_FOR_* bits
    int discard;               // not in use yet (starts 1)
    int finished;              // every consumer is done
    int streamcopy_needed;
    int sub2video;             // a subtitle stream feeding a graph
    int reinit_filters;
    int autorotate;
    int apply_cropping;        // CropMode
    int dm_overridden;         // display matrix attached from the options
    int mastering_set;
    int content_light_set;
    int drop_changed;

    // Demuxer-thread state (microseconds).
    int saw_first_ts;
    int wrap_correction_done;
    int64_t first_dts;
    int64_t next_dts;
    int64_t dts;

    const AVCodecDescriptor *codec_desc;
    AVDictionary *decoder_opts;
    DecoderOptions dec_opts;
    char dec_name[16];
    AVFrame *decoded_params;   // filled by the decoder when it opens
    AVBSFContext *bsf;

    uint64_t nb_packets;       // packets read
    uint64_t data_size;        // bytes read
};

// Stream groups are newer than the installed libavformat: inputs never have
// them, and this record is never made. It is kept so the file record matches
// what a newer library would give.
struct InputStreamGroup {
    const AVClass *av_class;
    InputFile *file;
    int index;
    FilterGraph *fg;
    const void *stg;
    char log_name[32];
};

struct InputFile {
    const AVClass *av_class;
    int index;
    AVFormatContext *ctx;
    int64_t input_ts_offset;   // -itsoffset
    int input_sync_ref;        // -isync
    int64_t start_time_effective;
    int64_t ts_offset;
    int64_t start_time;        // -ss, or AV_NOPTS_VALUE
    InputStream **streams;
    int nb_streams;
    InputStreamGroup **stream_groups;
    int nb_stream_groups;
    char log_name[32];

    int64_t wallclock_start;
    int64_t ts_offset_discont;
    int64_t last_ts;
    int64_t recording_time;    // INT64_MAX: no limit
    int accurate_seek;
    int loop;                  // -stream_loop, counted down
    int audio_dec;             // some audio stream of the file is decoded
    int64_t duration;          // loop duration, in time_base
    AVRational time_base;
    int64_t min_pts;
    AVRational min_pts_tb;
    int64_t max_pts;
    AVRational max_pts_tb;
    int64_t min_dts_raw; // the earliest dts as the file has it, AV_TIME_BASE
    int nb_streams_warn;

    float readrate;
    double readrate_initial_burst;
    float readrate_catchup;
    int64_t resume_wc;
    int64_t resume_pts;
    int64_t lag;

    Scheduler *sch;
    AVPacket *pkt_heartbeat;
    int read_started;
    int nb_streams_used;
    int nb_streams_finished;
};

// ---------------------------------------------------------------------------
// Opening inputs and using their streams (vextra_demux.cpp).
// input_file_create and input_file_release are declared in vextra.h.

int decoder_choose(PerFileOptions *o, void *logctx, AVFormatContext *s, AVStream *st,
                   int hwaccel_id, enum AVHWDeviceType hwaccel_device_type,
                   const AVCodec **pcodec);
int input_stream_use(InputStream *ist, int decode, const ViewSpecifier *vs, NodeRef *src);
int input_stream_bind_filter(InputStream *ist, FilterInput *fi, int is_simple,
                             const ViewSpecifier *vs, InputFilterOptions *opts, NodeRef *src);
InputStream *unused_input_stream_find(enum AVMediaType type);
AVRational input_stream_framerate_forced(const InputStream *ist);

// Attaches the stream's side data (display matrix, mastering display, content
// light) to a decoded frame: an entry the options set replaces the frame's own,
// others are added only when the frame has none. 0 or AVERROR(ENOMEM).
int input_stream_side_data_to_frame(const InputStream *ist, AVFrame *frame);

// Pure rules of the opener, kept apart for testing.
int input_url_is_stdin(const char *url);
// The seek target: 3/23 s before the timestamp when the demuxer cannot seek
// to presentation times and a stream reorders frames.
int64_t input_seek_target(int64_t timestamp, int seek_to_pts, int has_video_delay);
// -tag: a number (any base), else a little-endian four-character code.
uint32_t input_codec_tag_parse(const char *text);
// 0, or AVERROR(EINVAL) for text out of the allowed ranges.
int mastering_display_parse(const char *text, AVMasteringDisplayMetadata *md);
int content_light_parse(const char *text, unsigned *max_cll, unsigned *max_fall);
// The -discard level of a name or number; 0 or AVERROR(EINVAL).
int discard_level_parse(const char *text, int *level);
// -apply_cropping text (names, numbers, expressions); 0 or the error.
int apply_cropping_parse(const char *text, int *mode);
// 1 when a name taken from a "filename" tag may be written.
int attachment_name_is_safe(const char *name);
// The file's timestamp offset at open: -itsoffset minus the seek timestamp
// without -copyts; with -copyts and -start_at_zero minus the container start.
int64_t input_ts_offset_compute(int64_t itsoffset, int copyts, int start_at_zero_on,
                                int64_t container_start, int64_t seek_timestamp);
// The trim start a graph input gets (AV_NOPTS_VALUE: none).
int64_t input_trim_start(int64_t file_start, int accurate_seek, int copyts, int start_at_zero_on,
                         int64_t container_start);
// Subtitle canvas: the stream's size, else the largest video size, at least
// 720x576 when still unknown.
void subtitle_canvas_size(int par_w, int par_h, int max_video_w, int max_video_h, int *w,
                          int *h);

// ---------------------------------------------------------------------------
// The demuxer thread (vextra_demux_read.cpp).

int demuxer_read_loop(void *arg);
// Timestamp fix-up, discontinuity handling and dts prediction of one packet
// in the container stream's time base; used by the thread and by tests.
void demux_packet_timestamps_fix(InputFile *f, InputStream *ist, AVPacket *pkt);
