// The media converter's main header: the process-wide state of a run (the
// four lists of files, graphs and loopback decoders, the signal state, the
// global option variables), the per-file option record that one command-line
// group is applied into, stream maps and view specifiers, and the operations
// of the entry, the command-line driver and the option handlers.
//
// The file, stream, graph, decoder and encoder records are defined in the
// headers of the files that open and run them; this header includes them.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/rational.h>
}

#include "cmdutils.h"
#include "codec_opts.h"
#include "compat.h"
#include "opt_common.h"
#include "vextra_frame_side.h"
#include "vextra_hw.h"
#include "vextra_sched.h"

// ---------------------------------------------------------------------------
// Views and stream maps.

enum ViewSpecifierType {
    VIEW_SPECIFIER_TYPE_NONE = 0,
    VIEW_SPECIFIER_TYPE_IDX = 1, // view index
    VIEW_SPECIFIER_TYPE_ID = 2,  // view id
    VIEW_SPECIFIER_TYPE_POS = 3, // view position: 1 left, 2 right
    VIEW_SPECIFIER_TYPE_ALL = 4, // all views
};

struct ViewSpecifier {
    int type;      // ViewSpecifierType
    unsigned val;
};

// One -map argument that maps something.
struct StreamMap {
    int disabled;         // a later negative map matched it
    int file_index;
    int stream_index;
    int group_index;      // stream-group index of the specifier, else -1
    char *linklabel;      // owned: output label of a filter graph ("[label]" maps)
    ViewSpecifier vs;
};

// -fps_mode values.
enum VideoSyncMethod {
    VSYNC_AUTO = -1,
    VSYNC_PASSTHROUGH = 0,
    VSYNC_CFR = 1,
    VSYNC_VFR = 2,
};

// -abort_on flags.
enum {
    ABORT_ON_FLAG_EMPTY_OUTPUT = 1 << 0,
    ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 1 << 1,
};

// The tagged error the decoders return when -max_error_rate is exceeded.
#define VEXTRA_ERROR_RATE_EXCEEDED FFERRTAG('E', 'R', 'E', 'D')

// ---------------------------------------------------------------------------
// Option records.

// The option context of the global group.
struct GlobalOptions {
    Scheduler *sch;
    char **filtergraphs;   // owned -filter_complex / -lavfi descriptions
    int nb_filtergraphs;
};

// The option context of one file group (input, output or loopback decoder).
// Reset before each group, released after the group's opener returns.
struct PerFileOptions {
    CmdOptionGroup *g;

    // input and output
    int64_t start_time;       // -ss (AV_NOPTS_VALUE: not given)
    int64_t start_time_eof;   // -sseof (AV_NOPTS_VALUE: not given)
    int seek_timestamp;
    char *format;             // -f
    int64_t recording_time;   // -t (INT64_MAX: none)
    int64_t stop_time;        // -to (INT64_MAX: none)
    int thread_queue_size;
    int bitexact;
    int video_disable;
    int audio_disable;
    int subtitle_disable;
    int data_disable;

    StreamSpecifiedValueList codec_names;
    StreamSpecifiedValueList audio_ch_layouts;
    StreamSpecifiedValueList audio_channels;
    StreamSpecifiedValueList audio_sample_rate;
    StreamSpecifiedValueList frame_rates;
    StreamSpecifiedValueList frame_sizes;
    StreamSpecifiedValueList frame_pix_fmts;
    StreamSpecifiedValueList bitstream_filters;
    StreamSpecifiedValueList codec_tags;
    StreamSpecifiedValueList sample_fmts;

    // input only
    int64_t input_ts_offset;  // -itsoffset
    int loop;                 // -stream_loop
    int rate_emu;             // -re
    float readrate;
    float readrate_catchup;
    double readrate_initial_burst;
    int accurate_seek;        // default 1
    int input_sync_ref;       // -isync, default -1
    int find_stream_info;     // default 1

    StreamSpecifiedValueList ts_scale;
    StreamSpecifiedValueList hwaccels;
    StreamSpecifiedValueList hwaccel_devices;
    StreamSpecifiedValueList hwaccel_output_formats;
    StreamSpecifiedValueList autorotate;
    StreamSpecifiedValueList apply_cropping;
    StreamSpecifiedValueList display_rotations;
    StreamSpecifiedValueList display_hflips;
    StreamSpecifiedValueList display_vflips;
    StreamSpecifiedValueList mastering_displays;
    StreamSpecifiedValueList content_lights;
    StreamSpecifiedValueList reinit_filters;
    StreamSpecifiedValueList drop_changed;
    StreamSpecifiedValueList fix_sub_duration;
    StreamSpecifiedValueList canvas_sizes;
    StreamSpecifiedValueList guess_layout_max;
    StreamSpecifiedValueList discard;
    StreamSpecifiedValueList dump_attachment; // per specifier

    // output only
    StreamMap *stream_maps;
    int nb_stream_maps;
    const char **attachments; // owned copies
    int nb_attachments;
    int chapters_input_file;  // -map_chapters, INT_MAX: chosen automatically
    int64_t limit_filesize;   // -fs, INT64_MAX: none
    float mux_preload;
    float mux_max_delay;      // default 0.7
    float shortest_buf_duration; // default 10.0
    int shortest;
    AVDictionary *streamid;   // output stream index text -> id text

    StreamSpecifiedValueList metadata;       // per specifier
    StreamSpecifiedValueList metadata_map;   // per specifier
    StreamSpecifiedValueList program;        // per specifier
    StreamSpecifiedValueList stream_groups;  // per specifier

    StreamSpecifiedValueList max_frames;
    StreamSpecifiedValueList qscale;
    StreamSpecifiedValueList max_frame_rates;
    StreamSpecifiedValueList forced_key_frames;
    StreamSpecifiedValueList fps_mode;
    StreamSpecifiedValueList frame_aspect_ratios;
    StreamSpecifiedValueList rc_overrides;
    StreamSpecifiedValueList intra_matrices;
    StreamSpecifiedValueList inter_matrices;
    StreamSpecifiedValueList chroma_intra_matrices;
    StreamSpecifiedValueList force_fps;
    StreamSpecifiedValueList presets;
    StreamSpecifiedValueList copy_initial_nonkeyframes;
    StreamSpecifiedValueList copy_prior_start;
    StreamSpecifiedValueList filters;
    StreamSpecifiedValueList fix_sub_duration_heartbeat;
    StreamSpecifiedValueList passes;
    StreamSpecifiedValueList passlogfiles;
    StreamSpecifiedValueList max_muxing_queue_size;
    StreamSpecifiedValueList muxing_queue_data_threshold;
    StreamSpecifiedValueList apad;
    StreamSpecifiedValueList disposition;
    StreamSpecifiedValueList time_bases;
    StreamSpecifiedValueList enc_time_bases;
    StreamSpecifiedValueList autoscale;
    StreamSpecifiedValueList bits_per_raw_sample;
    StreamSpecifiedValueList enc_stats_pre;
    StreamSpecifiedValueList enc_stats_post;
    StreamSpecifiedValueList mux_stats;
    StreamSpecifiedValueList enc_stats_pre_fmt;
    StreamSpecifiedValueList enc_stats_post_fmt;
    StreamSpecifiedValueList mux_stats_fmt;

    // how many preset files are being applied one inside the other
    int depth;
};

// ---------------------------------------------------------------------------
// File, stream, graph, decoder and encoder records.

#include "vextra_records_fwd.h"
#include "vextra_codec.h"
#include "vextra_filter.h"
#include "vextra_input.h"
#include "vextra_output.h"

// ---------------------------------------------------------------------------
// Process-wide state of the run.

extern InputFile **input_files;
extern int nb_input_files;
extern OutputFile **output_files;
extern int nb_output_files;
extern FilterGraph **filtergraphs;
extern int nb_filtergraphs;
extern Decoder **decoders;
extern int nb_decoders;

// Lock-free atomics: written by the signal handler, read by any thread.
extern std::atomic<int> transcode_init_done; // the started flag
extern std::atomic<int> received_sigterm;    // last signal number
extern std::atomic<int> received_nb_signals;
extern std::atomic<int> main_finished;
// Set by the keyboard code while it has changed the terminal's mode; called
// (async-signal-safe) before a hard exit.
extern void (*volatile term_restore_hook)(void);
extern int overwrite_refused; // an existing output was kept: the run fails with 1

// The I/O interrupt callback every open of a file or URL passes.
extern const AVIOInterruptCB int_cb;
// The callback of the outputs' muxers and byte streams: it aborts only
// during the set-up, so a signal never costs an output its trailer.
extern const AVIOInterruptCB output_int_cb;
// Set when an output's trailer or close failed.
extern int outputs_unfinished;

// Global option variables.
extern int file_overwrite;            // -y
extern int no_file_overwrite;         // -n
extern int ignore_unknown_streams;
extern int copy_unknown_streams;
extern int recast_media;
extern int do_benchmark;
extern int do_benchmark_all;
extern int stdin_interaction;         // -stdin, default 1
extern int do_pkt_dump;               // -dump
extern int do_hex_dump;               // -hex
extern float frame_drop_threshold;
extern int copy_ts;
extern int start_at_zero;
extern int copy_tb;                   // default -1
extern float dts_delta_threshold;     // default 10
extern float dts_error_threshold;     // default 3600*30
extern int exit_on_error;             // -xerror
extern int abort_on_flags;
extern char *filter_nbthreads;        // -filter_threads
extern int filter_buffered_frames;
extern int filter_complex_nbthreads;
extern int print_graphs;
extern char *print_graphs_file;
extern char *print_graphs_format;
extern int auto_conversion_filters;   // default 1
extern int print_stats;               // -1 not given, 1 -stats, 0 -nostats
extern int64_t stats_period;          // microseconds, default 500000
extern int debug_ts;
extern float max_error_rate;          // default 2/3
extern char *vstats_filename;
extern int vstats_version;            // default 2
extern FILE *vstats_file;
extern AVIOContext *progress_avio;

// The converter's option table (193 rows and the terminating row).
extern const CmdOptionDef vextra_options[];
#define VEXTRA_OPTION_ROWS 193

// ---------------------------------------------------------------------------
// Entry (vextra.cpp).

int vextra_main(int argc, char **argv);
int signal_interrupt_check(void);
// Thread counts beyond 16 per core only cost memory and start-up time: the
// limit, a count lowered to it (with a warning naming the option), and the
// same for a "threads" entry of an option dictionary.
int thread_count_limit(void);
int thread_count_capped(void *logctx, const char *option, long long count);
void thread_option_cap(void *logctx, const char *option, AVDictionary **dict, const char *key);
int output_interrupt_check(void);
void signal_handlers_install(void);
void signal_handler(int sig);
[[noreturn]] void hard_exit(void);
InputStream *input_stream_next(InputStream *prev);
OutputStream *output_stream_next(OutputStream *prev);
void benchmark_step(const char *fmt, ...) av_printf_format(1, 2);
// The exit-status rules applied to a run result.
int exit_status_from_result(int ret);
// The exit status when the command line could not be processed (an exiting
// option such as -h gives 0, a kept existing output 1).
int exit_status_after_setup(int ret);
// The status the process reports for a code (its low byte; never 0 for a
// failure).
int exit_status_byte(int code);
// Prints "Stream mapping:" and one line per mapped stream.
void stream_mapping_print(void);

// ---------------------------------------------------------------------------
// Command-line driver (vextra_opt.cpp).

extern const CmdOptionGroupDef vextra_groups[3];
enum { GROUP_OUTFILE = 0, GROUP_INFILE = 1, GROUP_DECODER = 2 };

typedef int (*GroupOpener)(PerFileOptions *o, const char *arg, Scheduler *sch);

int command_line_process(int argc, char **argv, Scheduler *sch);
int group_files_open(const CmdOptionGroupList *l, const char *kind, Scheduler *sch,
                     GroupOpener open_file);
// After all inputs are open: the start-time correction of inputs with
// discontinuous timestamps, then the -isync adjustments.
void input_start_times_correct(void);
int input_sync_apply(void);
void per_file_options_reset(PerFileOptions *o, CmdOptionGroup *g);
void per_file_options_release(PerFileOptions *o);

int per_stream_option_pick(void *logctx, int type, const StreamSpecifiedValueList *sol,
                           AVFormatContext *fc, AVStream *st);
void per_stream_option_pick_string(void *logctx, const StreamSpecifiedValueList *sol,
                                   AVFormatContext *fc, AVStream *st, const char **out);
void per_stream_option_pick_int(void *logctx, const StreamSpecifiedValueList *sol,
                                AVFormatContext *fc, AVStream *st, int *out);
void per_stream_option_pick_int64(void *logctx, const StreamSpecifiedValueList *sol,
                                  AVFormatContext *fc, AVStream *st, int64_t *out);
void per_stream_option_pick_double(void *logctx, const StreamSpecifiedValueList *sol,
                                   AVFormatContext *fc, AVStream *st, double *out);
// Stream groups do not exist in the installed libraries: the group pickers
// never find a value. The group is passed as an opaque pointer.
int per_group_option_pick(void *logctx, int type, const StreamSpecifiedValueList *sol,
                          AVFormatContext *fc, const void *stg);
void per_group_option_pick_string(void *logctx, const StreamSpecifiedValueList *sol,
                                  AVFormatContext *fc, const void *stg, const char **out);
void per_group_option_pick_int(void *logctx, const StreamSpecifiedValueList *sol,
                               AVFormatContext *fc, const void *stg, int *out);
void per_group_option_pick_int64(void *logctx, const StreamSpecifiedValueList *sol,
                                 AVFormatContext *fc, const void *stg, int64_t *out);
void per_group_option_pick_double(void *logctx, const StreamSpecifiedValueList *sol,
                                  AVFormatContext *fc, const void *stg, double *out);
const char *per_type_option_pick_string(const StreamSpecifiedValueList *sol, char mediatype);

int codec_find_by_name(void *logctx, const char *name, enum AVMediaType type, int encoder,
                       const AVCodec **codec);
int output_overwrite_check(const char *filename);
int codec_options_check_used(const AVDictionary *opts, const AVDictionary *opts_used,
                             void *logctx, int decode);
void usage_print(void);

// Option parsers used by the handlers and the openers.
int view_spec_parse(const char **pspec, ViewSpecifier *vs);
int fps_mode_parse(const char *arg, int *out, int file_idx, int ost_idx);

// Copies a URL for printing with the password of its user info masked
// ("scheme://user:***@host/..."); other texts are copied unchanged.
std::string url_for_print(const char *url);

// ---------------------------------------------------------------------------
// Openers, releasers and the run-time duties the entry and the driver call.

int input_file_create(PerFileOptions *o, const char *filename, Scheduler *sch);
int output_file_create(PerFileOptions *o, const char *filename, Scheduler *sch);
int loopback_decoder_new(PerFileOptions *o, const char *arg, Scheduler *sch);
int graph_new(FilterGraph **pfg, char *graph_desc, Scheduler *sch);
int filter_graphs_bind(void);
int output_file_finish(OutputFile *of);
void output_file_release(OutputFile **pof);
void input_file_release(InputFile **pif);
void filter_graph_release(FilterGraph **pfg);
void decoder_release(Decoder **pdec);
void progress_report_print(int is_last, int64_t t0, int64_t now, int64_t pts);
int keyboard_poll(int64_t now);
int statistics_files_close(void);
// Writes the execution-graph document; a document that could not be made or
// written is an error of the run.
int graph_printer_finish(void);
// Refuses an unknown -print_graphs_format before any work is done.
int graph_printer_format_check(void);


// ---------------------------------------------------------------------------
// Reporting: the progress report, keyboard commands and the execution-graph
// printer (vextra_report.cpp, vextra_graphprint.cpp).

// Prints one configured graph into fg->graph_print_buf (replacing what it
// held); called on the graph's thread after each (re)configuration while
// -print_graphs or -print_graphs_file is given. 0 or an error (logged).
int graph_printer_print_filter_graph(FilterGraph *fg, AVFilterGraph *graph);
// The extension of the path part of a URL (owned, av_free it), or null.
char *url_file_extension(const char *url);
// Back to the state at process start: the report's first-report flag and
// times, the keyboard's input kind and poll time (the terminal is restored).
void progress_report_state_reset(void);
void keyboard_state_reset(void);
