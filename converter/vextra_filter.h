// Filter graphs, their inputs and outputs: the records of a graph
// description with its open pads, the options an output stream hands to the
// graph output that feeds its encoder, the filter thread's private state, and
// the operations of creating, binding, running and timing graphs.
#pragma once

#include <atomic>
#include <cstdint>

#include "vextra_records_fwd.h"
#include "vextra_input.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
}

struct Scheduler;
struct NodeRef;

// OutputFilter.flags / OutputFilterOptions.flags bits.
enum {
    OFILTER_FLAG_DISABLE_CONVERT = 1 << 0,
    OFILTER_FLAG_AUDIO_24BIT = 1 << 1,
    OFILTER_FLAG_AUTOSCALE = 1 << 2,
    OFILTER_FLAG_AUTOROTATE = 1 << 3,
    OFILTER_FLAG_CROP = 1 << 4,
};

// Frames on a graph's command stream carry this marker.
enum { FRAME_OPAQUE_SEND_COMMAND = 3 };

// Reconfiguration reasons.
enum {
    VIDEO_CHANGED = 1 << 0,
    AUDIO_CHANGED = 1 << 1,
    MATRIX_CHANGED = 1 << 2,
    DOWNMIX_CHANGED = 1 << 3,
    HWACCEL_CHANGED = 1 << 4,
};

// What output-stream creation hands to the graph output of an encoder.
struct OutputFilterOptions {
    char *name;                     // "#%d:%d" of the output stream (copied)
    const AVCodec *enc;
    int64_t trim_start_us;          // AV_NOPTS_VALUE: unset
    int64_t trim_duration_us;       // INT64_MAX: none
    int64_t ts_offset;
    AVRational output_tb;           // num -1: the demuxer's, -2: the filter's
    const AVDictionary *sws_opts;   // borrowed (copied)
    const AVDictionary *swr_opts;   // borrowed (copied)
    int64_t nb_threads;             // -1: not set
    unsigned flags;
    int format;                     // -1: none
    int width, height;
    int color_space, color_range, alpha_mode;
    unsigned crop_top, crop_bottom, crop_left, crop_right;
    int vsync_method;
    AVRational frame_rate, max_frame_rate;
    int sample_rate;
    AVChannelLayout ch_layout;      // borrowed (copied)
    const int *formats;             // -1 terminated, or null
    const int *sample_rates;        // 0 terminated, or null
    const AVChannelLayout *ch_layouts; // zeroed entry terminates, or null
    const AVRational *frame_rates;  // {0,0} terminated, or null
    const int *color_spaces, *color_ranges, *alpha_modes; // always null here
    AVFrameSideData **side_data;    // taken over by graph_new's outputs
    int nb_side_data;
    ViewSpecifier vs;
};

// A keyboard command queued to a graph.
struct FilterCommand {
    char *target;
    char *command;
    char *arg;
    double time;                    // negative: now
    int all_filters;
};

struct FilterInput {
    FilterGraph *graph;
    char *name;
    int index;
    int type;                       // AVMediaType of the pad
    AVFilterContext *filter;        // buffer source, while configured
    char *source_name;
    char *linklabel;
    InputFilterOptions opts;
    AVFrame *frame;                 // scratch
    OutputFilter *bound_source;     // output of another graph feeding this one
    int type_src;                   // media type of the source (subtitle: sub2video)
    int eof;
    int bound;
    int drop_warned;
    int64_t nb_dropped;

    // negotiated parameters
    int format;
    int width, height;
    AVRational sample_aspect_ratio;
    int color_space, color_range, alpha_mode;
    int sample_rate;
    AVChannelLayout ch_layout;
    AVRational time_base;
    AVFrameSideData **side_data;
    int nb_side_data;

    AVFifo *frame_queue;
    AVBufferRef *hw_frames_ctx;

    int displaymatrix_present;
    int displaymatrix_applied;
    int32_t displaymatrix[9];

    int downmixinfo_present;
    uint8_t downmixinfo[48];

    // sub2video
    AVFrame *sub2video_frame;
    int64_t sub2video_last_pts;
    int64_t sub2video_end_pts;
    int sub2video_initialize;
    // The subtitle stream ended while its last picture still shows: the
    // clearing picture and the end wait for the graph's other inputs, so a
    // cue that outlasts them cannot stretch the output past their end.
    int sub2video_end_held;

    // the output of another graph recorded for this unlabelled input by the
    // check pass, bound by the binding pass
    FilterGraph *claim_graph;
    int claim_output;

    // the input stream feeding this input, when one does: its display
    // matrix and other stream side data reach the frames here
    InputStream *ist;
};

struct OutputFilter {
    const AVClass *av_class;
    FilterGraph *graph;
    char *name;
    int index;
    char *output_name;
    int bound;
    char *linklabel;
    char *apad;
    int type;                       // AVMediaType
    std::atomic<uint64_t> nb_frames_dup;
    std::atomic<uint64_t> nb_frames_drop;
    void *log_parent;
    char log_name[32];
    int claimed;

    // requested parameters
    int format;
    const int *formats;
    int width, height;
    int sample_rate;
    const int *sample_rates;
    AVChannelLayout ch_layout;
    const AVChannelLayout *ch_layouts;
    int color_space, color_range, alpha_mode;

    unsigned crop_top, crop_bottom, crop_left, crop_right;
    AVFrameSideData **side_data;
    int nb_side_data;

    AVRational tb_out;
    int tb_out_locked;
    AVRational sample_aspect_ratio;
    AVDictionary *sws_opts;
    AVDictionary *swr_opts;
    int32_t displaymatrix[9];
    AVRational enc_timebase;
    int64_t trim_start_us;
    int64_t trim_duration_us;
    int64_t ts_offset;

    // frame-rate conversion state
    int64_t next_pts;
    AVFrame *last_frame;
    int64_t frame_num;
    int64_t frames_prev_hist[3];
    uint64_t dup_warning;
    int last_dropped;
    int dropped_keyframe;

    int vsync_method;
    AVRational framerate;
    AVRational max_frame_rate;
    const AVRational *framerates;
    int framerate_clip;

    unsigned flags;
    AVFilterContext *filter;        // buffer sink, while configured
    int eof;                        // the output has seen its end
    FilterGraph *bound_graph;       // destination graph, when it feeds one
};

struct FilterGraph {
    const AVClass *av_class;
    int index;                 // position in the filter-graph list; -1: simple graph
    FilterInput **inputs;
    int nb_inputs;
    OutputFilter **outputs;
    int nb_outputs;
    int is_internal;
    char *graph_desc;
    char **source_files;       // what the graph's file sources (movie=) read
    int nb_source_files;
    AVBPrint graph_print_buf;
    char log_name[32];
    int is_simple;             // a simple graph belongs to its output stream
    int is_meta;
    int disable_conversions;
    unsigned nb_outputs_done;
    int nb_threads;
    AVFrame *frame;            // commands and input
    AVFrame *frame_enc;        // sending output
    Scheduler *sch;
    unsigned sch_idx;
};

// The filter thread's private state.
struct GraphExecutor;

struct FilterGraphThread {
    AVFilterGraph *graph;
    GraphExecutor *exec;  // the graph's slice workers, freed after the graph
    AVFrame *frame;
    uint8_t *eof_in;
    uint8_t *eof_out;
    AVFifo *frame_queue_out;
    unsigned next_in;
    int got_frame;
    // Audio frames of a graph with several audio inputs wait here until the
    // graph asks their input for data (AVFrame*, end-of-stream frames too).
    AVFifo **audio_held;  // per input; null when the graph has fewer than two audio inputs
};

// ---------------------------------------------------------------------------
// Creation and binding (vextra_filter.cpp). graph_new (complex graphs),
// filter_graphs_bind and filter_graph_release are declared in vextra.h.

int graph_new_with(FilterGraph **pfg, char **graph_desc, Scheduler *sch,
                   const OutputFilterOptions *opts);
int simple_graph_new(FilterGraph **pfg, InputStream *ist, char **graph_desc, Scheduler *sch,
                     unsigned sch_idx_enc, const OutputFilterOptions *opts);
int graph_text_parse(void *logctx, AVFilterGraph *graph, const char *desc,
                     AVFilterInOut **inputs, AVFilterInOut **outputs, AVBufferRef *hw_device);
int graph_input_bind_stream(FilterInput *ifp, InputStream *ist, const ViewSpecifier *vs);
int graph_output_bind_graph(FilterInput *ifp, FilterGraph *fg_src, int out_idx);
int graph_inputs_bind(FilterGraph *fg, FilterInput *ifp, int commit);
int graph_output_bind_encoder(OutputFilter *ofilter, unsigned sch_idx_enc,
                              const OutputFilterOptions *opts);
void graph_release(FilterGraph **pfg);
int graph_is_simple(const FilterGraph *fg);
const char *filter_graph_item_name(void *obj);
const char *output_filter_item_name(void *obj);

// The pre-pass over a description: values of "/key=file" options read from
// their files, unknown keys rejected. Returns 0 and the rewritten text in
// *out (owned), or the error after its message.
int graph_desc_prepare(void *logctx, const char *desc, char **out);

// ---------------------------------------------------------------------------
// The filter thread (vextra_filter_run.cpp).

int graph_worker(void *arg);
int graph_configure(FilterGraph *fg, FilterGraphThread *fgt);
int graph_output_pull(FilterGraph *fg, FilterGraphThread *fgt, AVFrame *frame);
void graph_command_post(FilterGraph *fg, double time, const char *target, const char *command,
                        const char *arg, int all_filters);
void graph_command_apply(FilterGraph *fg, AVFilterGraph *graph, double time, const char *target,
                         const char *command, const char *arg, int all_filters);
void filter_command_free(void *opaque, uint8_t *data);
// Paints the bitmap rectangles of a subtitle onto a BGRA canvas; 64-bit
// bounds, out-of-palette indices transparent. Public for tests.
void sub2video_paint(AVFrame *canvas, const AVSubtitle *sub);
// The "Reconfiguring filter graph%s%s" reason text.
void graph_reinit_reason_print(AVBPrint *bp, const FilterInput *ifp, int need_reinit);

// The execution-graph printer's step for one configured graph (graph
// printing provides it).
int graph_printer_print_filter_graph(FilterGraph *fg, AVFilterGraph *graph);

// ---------------------------------------------------------------------------
// Output time base and frame-rate conversion (vextra_filter_time.cpp).

int output_frame_emit(OutputFilter *ofp, FilterGraphThread *fgt, AVFrame *frame);
int output_timebase_choose(OutputFilter *ofp, AVFrame *frame);

// The per-frame video decision, without sending: given the frame's exact
// position and duration it updates the state and yields the number of copies
// and of last-frame copies. Public for tests.
struct FpsDecision {
    int64_t nb_frames;
    int64_t nb_frames_prev;
};
FpsDecision video_sync_decide(OutputFilter *ofp, AVFrame *frame, double duration, double sync_ipts);
