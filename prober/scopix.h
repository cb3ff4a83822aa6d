// The stream prober `scopix`: state shared between its command line and run
// (scopix.cpp), its section catalogue and entry selection
// (scopix_sections.cpp), the reading of packets and frames by intervals
// (scopix_read.cpp) and the section printers (scopix_printers.cpp).
//
// The program runs on one thread; only capture_log_message is entered from
// the decoder threads of the media library, and it takes log_capture_lock.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixfmt.h>
}

#include "avtextformat.h"
#include "cmdutils.h"
#include "scopix_sections.h"

// ---------------------------------------------------------------------------
// Option variables (process-wide, set by the option rows).

extern int unit;                   // -unit
extern int prefix;                 // -prefix
extern int byte_binary_prefix;
extern int sexagesimal;
extern char *output_format;        // -of; "default" when unset
extern char *select_streams;       // -select_streams
extern char *data_dump_format;     // none means "xxd"
extern int show_data;
extern char *show_data_hash;
extern int show_log;
extern int count_frames;
extern int count_packets;
extern int show_optional_fields;   // -1 auto, 0 never, 1 always
extern int show_private_data;      // 1 by default
extern int analyze_frames;
extern int bitexact;
extern int find_stream_info;       // 1 by default
extern char *input_url;
extern char *output_url;
extern char *print_filename;       // -print_filename
extern const AVInputFormat *forced_input_format;

struct ForcedDecoderNames {
    char *audio, *data, *subtitle, *video;
};
extern ForcedDecoderNames forced_decoder_names;

// ---------------------------------------------------------------------------
// Read intervals (-read_intervals); parsed by handle_read_intervals_option.

struct IntervalSpec {
    int32_t id;
    int64_t start;      // microseconds, absolute or an offset
    int64_t end;        // microseconds, or the packet count
    int32_t has_start;
    int32_t has_end;
    int32_t start_is_offset;
    int32_t end_is_offset;
    int32_t duration_frames; // the end is a packet count (+#N)
};

extern IntervalSpec *read_intervals;
extern int read_intervals_nb;

// ---------------------------------------------------------------------------
// What is printed, derived once after parsing.

struct ProbeRequest {
    bool chapters, chapter_tags, error, format, format_tags, frames, frame_tags,
        library_versions, packets, packet_tags, pixel_formats, pixel_format_flags,
        pixel_format_components, program_version, programs, program_tags, stream_groups,
        stream_group_components, stream_group_disposition, stream_group_tags, streams,
        stream_disposition, stream_tags;
    bool read_packets;
    bool read_frames;
};

extern ProbeRequest probe_request;

// ---------------------------------------------------------------------------
// The opened input.

struct ProbedStream {
    AVStream *st;
    AVCodecContext *dec_ctx; // null: the stream has no decoder
};

struct ProbedInput {
    AVFormatContext *fmt_ctx;
    ProbedStream *streams; // one per stream present at opening
    int nb_streams;
};

// The decoder of stream `index`, or null; streams that appeared while reading
// lie beyond the array and have none.
AVCodecContext *probed_stream_decoder(const ProbedInput *ifile, unsigned index);

// Per-stream arrays, indexed by stream index, regrown together (new entries
// zeroed) when the input reports more streams than stream_tally_count.
extern uint64_t *frames_read;
extern uint64_t *packets_read;
extern int *stream_selected;
extern int *stream_has_closed_captions;
extern int *stream_has_film_grain;
extern int stream_tally_count;

// Grows the five per-stream arrays to `count` entries, zeroing the new ones:
// 0 or AVERROR(ENOMEM) (the arrays keep their old size then).
int stream_tally_grow(int count);
void stream_tally_free(void);

// ---------------------------------------------------------------------------
// Log capture for -show_log.

struct CapturedLogEntry {
    char *context_name;
    int log_level;
    char *log_message;
    int category;
    char *parent_name;
    int parent_category;
};

extern CapturedLogEntry *captured_logs;
extern int captured_logs_count;
extern std::mutex log_capture_lock;

void capture_log_message(void *ptr, int level, const char *fmt, va_list vl);
// Frees the texts of every entry and empties the list (keeps the array).
void clear_captured_logs(void);
// Frees every entry and the array.
void free_captured_logs(void);

// ---------------------------------------------------------------------------
// Option handlers of the prober's rows and the run.

extern const CmdOptionDef prober_option_table[];
extern const int prober_option_count; // rows before the terminating row

int handle_input_argument(void *optctx, const char *arg);
int handle_input_option(void *optctx, const char *opt, const char *arg);
int handle_output_option(void *optctx, const char *opt, const char *arg);
int handle_print_filename_option(void *optctx, const char *opt, const char *arg);
int handle_format_option(void *optctx, const char *opt, const char *arg);
int handle_codec_option(void *optctx, const char *opt, const char *arg);
int handle_optional_fields_option(void *optctx, const char *opt, const char *arg);
int handle_pretty_option(void *optctx, const char *opt, const char *arg);

// Logs "%s: %s\n" at error level with the URL and the library's text.
void report_file_error(const char *url, int err);

// The whole program: start-up, parse, run, clean-up; returns the exit status.
int scopix_main(int argc, char **argv);
// Restores every option variable and selection to its start value and frees
// what they own (used between runs in tests, and at the end of a run).
void scopix_reset_state(void);

// ---------------------------------------------------------------------------
// Reading by intervals (scopix_read.cpp).

int handle_read_intervals_option(void *optctx, const char *opt, const char *arg);
// Seeks, reads, selects, prints and counts packets, decodes and prints
// frames and drains the decoders for one interval.
int process_read_interval(AVTextContext *tctx, ProbedInput *ifile, const IntervalSpec *interval,
                          int64_t *cur_ts);
// Logs one interval on one line: "id:%d start:[+]T|N/A end:[+]#N|[+]T|N/A".
void trace_read_interval(const IntervalSpec *interval, int log_level);
void write_subtitle_section(AVTextContext *tctx, const AVSubtitle *sub);

// The frame section of one decoded frame (scopix_frames.cpp).
void write_frame_section(AVTextContext *tctx, AVFrame *frame, AVStream *stream,
                         AVFormatContext *fmt_ctx);

// ---------------------------------------------------------------------------
// Section printers called by main, each only when requested (scopix_printers.cpp).

void write_program_version(AVTextContext *tctx);
void write_library_versions(AVTextContext *tctx);
void write_pixel_formats(AVTextContext *tctx);
int write_programs(AVTextContext *tctx, ProbedInput *ifile);
int write_stream_groups(AVTextContext *tctx, ProbedInput *ifile);
int write_streams(AVTextContext *tctx, ProbedInput *ifile);
int write_chapters(AVTextContext *tctx, ProbedInput *ifile);
int write_format(AVTextContext *tctx, ProbedInput *ifile);

// Variants of the stream section: top level (61), in a program (36), in a
// stream group (56), each with its own disposition and tags sections.
enum StreamVariant { STREAM_TOP_LEVEL = 0, STREAM_OF_PROGRAM = 1, STREAM_OF_GROUP = 2 };
int write_stream_section(AVTextContext *tctx, ProbedInput *ifile, unsigned index, int variant);
// The "pix_fmt" entry (with -bitexact both byte orders print their shared name).
void write_pixel_format_field(AVTextContext *tctx, enum AVPixelFormat pix_fmt);
