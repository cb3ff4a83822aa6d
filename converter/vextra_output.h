// Output files and output streams: the records, the statistics-file writers,
// and the operations of opening an output (file and stream creation, stream
// mapping, attachments, sync queues), of the muxer at run time and of the
// descriptive side of an output (metadata, chapters, programs, dispositions,
// forced key frames).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "vextra_records_fwd.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/eval.h>
}

struct PerFileOptions;
struct ViewSpecifier;
struct Scheduler;
struct SyncQueue;
struct NodeRef;

// ---------------------------------------------------------------------------
// Statistics files (-stats_enc_pre, -stats_enc_post, -stats_mux_pre).

enum StatsDirectiveFlag {
    STATS_DIRECTIVE_PRE_ONLY = 1,
    STATS_DIRECTIVE_POST_ONLY = 2,
    STATS_DIRECTIVE_NEEDS_INPUT = 4,
};

enum StatsDirective {
    STATS_LITERAL = 0,
    STATS_FILE_IDX = 1,
    STATS_STREAM_IDX,
    STATS_FRAME_NUM,
    STATS_FRAME_NUM_IN,
    STATS_TIMEBASE,
    STATS_TIMEBASE_IN,
    STATS_PTS,
    STATS_TIME,
    STATS_PTS_IN,
    STATS_TIME_IN,
    STATS_DTS,
    STATS_DTS_TIME,
    STATS_SAMPLE_NUM,
    STATS_NB_SAMPLES,
    STATS_PKT_SIZE,
    STATS_BITRATE,
    STATS_AVG_BITRATE,
    STATS_KEYFRAME,
};

struct StatsDirectiveRow {
    const char *name;
    int number;
    int flags;
};
extern const StatsDirectiveRow stats_directive_table[18];

struct StatsComponent {
    int type;       // STATS_LITERAL or a StatsDirective number
    char *str;      // literal text (owned), or null
    size_t str_len;
};

struct StatsFormat {
    StatsComponent *components;
    int nb_components;
    AVIOContext *io;          // shared with every writer of the same path
    pthread_mutex_t *lock;    // the open file's lock, shared likewise
    int initialized;
};

#define STATS_DEFAULT_TEMPLATE "{fidx} {sidx} {n} {t}"

// ---------------------------------------------------------------------------
// Forced key frames.

enum KeyframeForcingMode {
    KF_FORCE_TIMES_OR_EXPR = 0,
    KF_FORCE_SOURCE = 1,
    // 2 is not used
    KF_FORCE_SCD_METADATA = 3,
};

enum {
    FKF_N = 0,
    FKF_N_FORCED,
    FKF_PREV_FORCED_N,
    FKF_PREV_FORCED_T,
    FKF_T,
    FKF_NB,
};

struct KeyframeForcing {
    int mode;
    int64_t ref_pts;           // AV_NOPTS_VALUE at creation
    int64_t *pts;              // sorted key-frame times, microseconds (owned)
    int nb_pts;
    int index;                 // next time index
    AVExpr *pexpr;             // parsed expression, or null
    double expr_const_values[FKF_NB];
    int dropped_keyframe;
};

// ---------------------------------------------------------------------------
// Records.

struct OutputStream {
    const AVClass *av_class;
    enum AVMediaType type;
    struct OutputFile *file;
    int index;
    InputStream *ist;          // source stream, or none
    AVStream *st;
    Encoder *enc;              // none for stream copy and attachments
    OutputFilter *filter;      // the filter output feeding the encoder, or none
    char *attachment_filename;

    int bitexact;
    int bits_per_raw_sample;
    AVRational frame_aspect_ratio;
    KeyframeForcing kf;

    char *logfile_prefix;      // -passlogfile (owned)
    FILE *logfile;             // pass-1 log file, or none

    FilterGraph *fg_simple;    // owned simple graph, or none

    // Written by one node thread and read by the progress report: access
    // them through std::atomic_ref (the record stays a plain aggregate).
    uint64_t packets_written;
    int quality;               // last quality, lambda units

    StatsFormat enc_stats_pre;
    StatsFormat enc_stats_post;

    int fix_sub_duration_heartbeat;

    AVCodecParameters *par_in; // reference codec parameters (owned)

    char log_name[32];

    AVBSFContext *bsf_ctx;     // output bitstream filter chain, or none
    AVPacket *bsf_pkt;
    AVPacket *pkt;             // scratch packet of the muxer thread

    StatsFormat stats_mux_pre;

    int sch_idx;               // scheduler muxer-stream index, -1 none
    int sch_idx_enc;           // scheduler encoder index, -1 none
    int sch_idx_src;           // scheduler node index of the source, -1 none

    int sq_idx_mux;            // muxer sync-queue stream index, -1 none

    int64_t max_frames;        // -frames, INT64_MAX none
    int64_t ts_copy_start;     // microseconds

    int64_t last_mux_dts;      // AV_NOPTS_VALUE at creation
    int64_t stream_duration;
    AVRational stream_duration_tb;
    int64_t ts_rescale_delta_last;

    uint64_t data_size_mux;

    int copy_initial_nonkeyframes;
    int copy_prior_start;      // default -1
    int streamcopy_started;

    AVRational frame_rate;
    AVRational max_frame_rate;
    int force_fps;

    const char *apad;          // borrowed from the options, cleared after opening
    int fps_mode;              // VideoSyncMethod chosen for the stream
    int keep_pix_fmt;
    int autoscale;
};

struct OutputFile {
    const AVClass *av_class;
    int index;
    char *url;                 // owned copy; "-" became "pipe:"
    OutputStream **streams;
    int nb_streams;

    int64_t recording_time;    // microseconds, INT64_MAX none
    int64_t start_time;        // microseconds, AV_NOPTS_VALUE none
    int bitexact;

    char log_name[32];

    AVFormatContext *fc;

    Scheduler *sch;
    int sch_idx;               // scheduler muxer index
    int *sch_stream_idx;       // scheduler stream index -> OutputStream index
    int nb_sch_stream_idx;

    AVDictionary *opts;        // muxer options
    AVDictionary *enc_opts_used;

    int64_t limit_filesize;    // bytes, INT64_MAX none
    int64_t last_filesize;     // atomic access only (std::atomic_ref)
    int header_written;

    SyncQueue *sq_mux;
    AVPacket *sq_pkt;

    int shortest;
};

// The count of outputs whose header has been written (read by the progress
// report before its first line).
extern std::atomic<int> nb_output_dumped;

// ---------------------------------------------------------------------------
// Output files and stream mapping (vextra_mux_init.cpp).

// output_file_create is declared in vextra.h with the other openers.
const char *output_file_item_name(void *obj);
const char *output_stream_item_name(void *obj);

typedef int (*AutoMapFunc)(OutputFile *of, PerFileOptions *o);
extern const AutoMapFunc auto_map_streams[4]; // video, audio, data, subtitle

// ---------------------------------------------------------------------------
// Output streams (vextra_ost.cpp).

// Creates one output stream. ist or ofilter names the source (neither for an
// attachment); vs may be null. *post receives the new stream when given.
int output_stream_create(OutputFile *of, PerFileOptions *o, enum AVMediaType type,
                         InputStream *ist, OutputFilter *ofilter, const ViewSpecifier *vs,
                         OutputStream **post);
int stats_file_open(OutputStream *ost, StatsFormat *sf, int pre, const char *path,
                    const char *fmt_spec);
// Frees the components of one writer (the file itself stays open).
void stats_format_uninit(StatsFormat *sf);
// Closes every statistics file; the first write error, after its message.
int stats_files_close(void);
FILE *file_open_wide(const char *path);

// ---------------------------------------------------------------------------
// Muxer run time (vextra_mux.cpp).

int output_stream_init(OutputFile *of, OutputStream *ost, const AVCodecContext *enc_ctx);
int muxer_header_write(void *arg);
int muxer_worker(void *arg);
int muxer_queue_or_write(OutputFile *of, OutputStream *ost, AVPacket *pkt, int *stream_eof);
int muxer_write_checked(OutputFile *of, OutputStream *ost, AVPacket *pkt);
int sdp_print(const char *path);
int64_t output_file_size(OutputFile *of);
// The -debug_ts latency text of a packet ("N/A" without a record).
void latency_text_format(const AVPacket *pkt, int64_t now, char *buf, size_t size);
// The timestamp checks on a packet already in the stream's time base: the
// invalid-dts repair and the monotonic-dts repair. 0 or AVERROR(EINVAL)
// (with -xerror). Exposed for unit tests.
int mux_fix_timestamps(OutputFile *of, OutputStream *ost, AVPacket *pkt);

// ---------------------------------------------------------------------------
// Output metadata, chapters, programs, stream groups, dispositions and forced
// key frames (vextra_mux_meta.cpp).

int metadata_spec_parse(void *logctx, const char *spec, char *type, int *index,
                        const char **stream_spec);
int output_file_metadata_setup(OutputFile *of, PerFileOptions *o);
int output_file_stream_groups_setup(OutputFile *of, PerFileOptions *o);
int output_file_programs_setup(OutputFile *of, PerFileOptions *o);
int output_file_metadata_values_apply(OutputFile *of, PerFileOptions *o);
int output_file_dispositions_setup(OutputFile *of, PerFileOptions *o);
int output_file_keyframes_setup(OutputFile *of, PerFileOptions *o);
// Evaluates disposition flag text against the stream's class, starting from
// *disposition; 0 or the library's error.
int disposition_eval(const char *text, int *disposition);
// Chapter-window arithmetic with saturation (INT64_MAX: no limit).
int64_t ts_add_saturated(int64_t a, int64_t b);

// ---------------------------------------------------------------------------
// What stream creation calls in the inputs and the encoders.

// Inputs: puts an input stream to use for stream copy (decode 0) or decoding;
// *src receives the node a consumer links from.
int input_stream_use(InputStream *ist, int decode, const ViewSpecifier *vs, NodeRef *src);
// What stream copy calls to put its source to use; tests replace it with a
// generated source.
extern int (*input_stream_use_hook)(InputStream *ist, int decode, const ViewSpecifier *vs,
                                    NodeRef *src);
// Inputs: the frame rate forced with -r on the input (0/0 when not given).
AVRational input_stream_framerate_forced(const InputStream *ist);

// Encoders: the encoder node and instance of a new output stream.
int output_stream_encoder_create(OutputFile *of, OutputStream *ost, const AVCodec *enc);
// Encoders: the encoding settings of stream creation (presets, -enc_time_base,
// encoder options, "encoder" tag, -q, global headers, media-type settings,
// pass logs, frame-rate mode, source links through a filter graph).
// encoder_opts holds the stream's codec options and is consumed.
int output_stream_encoder_configure(OutputFile *of, PerFileOptions *o, OutputStream *ost,
                                    AVDictionary **encoder_opts, const ViewSpecifier *vs);
// Encoders: frees the encoder of a stream.
void encoder_release(Encoder **penc);
// Encoders: one statistics line.
void stats_line_write(OutputStream *ost, StatsFormat *sf, AVFrame *frame, const AVPacket *pkt,
                      uint64_t frame_num);

// Filter graphs: what the stream mapping needs to know of a graph output.
const char *graph_output_link_label(const OutputFilter *ofilter); // null when bound/none
enum AVMediaType graph_output_media_type(const OutputFilter *ofilter);
int graph_output_is_bound(const OutputFilter *ofilter);
int graph_output_index_in_graph(const OutputFilter *ofilter);
