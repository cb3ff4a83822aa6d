// The toolkit's common option rows (the first 32 rows of every media
// program's option table), their handlers, and the start-up, banner, report
// and help functions the programs call.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "cmdutils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

// ---------------------------------------------------------------------------
// Hooks each program supplies.

// "vextra", "scopix" or "glanto".
extern const char program_short_name[];
// The program's help routine: called by the help option for an empty topic
// or a topic kind the toolkit does not know (kind and name split at '=').
void print_program_help(const char *topic, const char *arg);

// ---------------------------------------------------------------------------
// Handlers of the common rows (CmdOptionHandler signature).

int print_license(void *optctx, const char *opt, const char *arg);
// Works on its own copy of arg, split at the first '=': "decoder=h264" becomes topic "decoder" and
// name "h264" and ends in print_codec_help("h264", 0). A null arg counts as an empty topic. An
// unknown format, filter or codec name is only logged and the result is still 0; a failed copy
// gives AVERROR(ENOMEM). The rows h, ?, help and -help share this handler.
int print_help_topic(void *optctx, const char *opt, const char *arg);
int print_version(void *optctx, const char *opt, const char *arg);
int print_buildconf(void *optctx, const char *opt, const char *arg);
// Merges muxers and demuxers by name, so a name that does both takes one line with D and E set.
// The three parameters are not used.
int print_formats(void *optctx, const char *opt, const char *arg);
// Same listing with the demuxer pass left out, so D is never set, even for a name that also has a
// demuxer.
int print_muxers(void *optctx, const char *opt, const char *arg);
// Counterpart of print_muxers: the muxer pass is left out and E is never set.
int print_demuxers(void *optctx, const char *opt, const char *arg);
// Walks both muxers and demuxers but keeps only those whose private class has a device category. A
// format without a private class is therefore not listed.
int print_devices(void *optctx, const char *opt, const char *arg);
// Prints one line per codec descriptor, not per implementation, whether or not a decoder or
// encoder exists for it. Returns a negative error when the sorted list cannot be allocated.
int print_codecs(void *optctx, const char *opt, const char *arg);
// Prints one line per decoder, grouped by codec in the order of codecs_sorted. A codec with three
// decoders takes three lines and one without a decoder takes none.
int print_decoders(void *optctx, const char *opt, const char *arg);
// Shares its loop and its error result with print_decoders; only the encoder argument passed down
// differs.
int print_encoders(void *optctx, const char *opt, const char *arg);
// Prints bare names in the library's own iteration order; nothing is sorted here.
int print_bsfs(void *optctx, const char *opt, const char *arg);
// Makes one walk for input and one for output, so a protocol that can do both is printed under
// both headings.
int print_protocols(void *optctx, const char *opt, const char *arg);
// Sums up the pads of each filter as a short string: two audio inputs and one audio output give
// "AA->A".
int print_filters(void *optctx, const char *opt, const char *arg);
int print_pix_fmts(void *optctx, const char *opt, const char *arg);
// Prints single channels first and then the standard layouts, each broken down into its channels,
// such as FL+FR for stereo.
int print_layouts(void *optctx, const char *opt, const char *arg);
int print_sample_fmts(void *optctx, const char *opt, const char *arg);
// Tries each of the 32 single-bit values and prints those the library has a name for.
int print_dispositions(void *optctx, const char *opt, const char *arg);
int print_colors(void *optctx, const char *opt, const char *arg);
// The rows loglevel and v both name this handler, and both carry OPTF_TAKES_ARG.
int set_loglevel(void *optctx, const char *opt, const char *arg);
// Its row has neither OPTF_TAKES_ARG nor an argument name, unlike the rows of the other set_
// handlers.
int set_report(void *optctx, const char *opt, const char *arg);
int set_max_alloc(void *optctx, const char *opt, const char *arg);
int set_cpuflags(void *optctx, const char *opt, const char *arg);
int set_cpucount(void *optctx, const char *opt, const char *arg);
// Takes a device name, optionally followed by a comma and device options. Without an argument it
// prints a hint and then tries the input devices one by one. A device that cannot be queried does
// not change the result; only a failure to parse the argument does.
int print_sources(void *optctx, const char *opt, const char *arg);
// Output counterpart of print_sources, with the same argument form and the same rule for errors.
int print_sinks(void *optctx, const char *opt, const char *arg);

// ---------------------------------------------------------------------------
// The 32 common rows. A program's table is one static array that starts with
// them:
//
//   static const CmdOptionDef options[] = {
//       CMDUTILS_COMMON_OPTIONS,
//       { "myopt", OPT_TYPE_INT, 0, { .target = &my_value }, "help", "n" },
//       { nullptr },
//   };
#define CMDUTILS_COMMON_OPTIONS_COUNT 32
// Ends without a comma, so the table that uses it writes one before its own rows. A new row also
// needs a higher CMDUTILS_COMMON_OPTIONS_COUNT, because common_option_rows is sized from it. The
// handlers must be declared wherever the macro is expanded. The hide_banner row is the only one
// that is not OPT_TYPE_FUNC: it points at a variable instead of a handler.
#define CMDUTILS_COMMON_OPTIONS                                                                   \
    { "L",           OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_license },      \
      "show license", nullptr },                                                                 \
    { "license",     OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_license },      \
      "show license", nullptr },                                                                 \
    { "h",           OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_help_topic },   \
      "show help", "topic" },                                                                    \
    { "?",           OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_help_topic },   \
      "show help", "topic" },                                                                    \
    { "help",        OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_help_topic },   \
      "show help", "topic" },                                                                    \
    { "-help",       OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_help_topic },   \
      "show help", "topic" },                                                                    \
    { "version",     OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_version },      \
      "show version", nullptr },                                                                 \
    { "buildconf",   OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_buildconf },    \
      "show build configuration", nullptr },                                                     \
    { "formats",     OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_formats },      \
      "show available formats", nullptr },                                                       \
    { "muxers",      OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_muxers },       \
      "show available muxers", nullptr },                                                        \
    { "demuxers",    OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_demuxers },     \
      "show available demuxers", nullptr },                                                      \
    { "devices",     OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_devices },      \
      "show available devices", nullptr },                                                       \
    { "codecs",      OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_codecs },       \
      "show available codecs", nullptr },                                                        \
    { "decoders",    OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_decoders },     \
      "show available decoders", nullptr },                                                      \
    { "encoders",    OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_encoders },     \
      "show available encoders", nullptr },                                                      \
    { "bsfs",        OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_bsfs },         \
      "show available bit stream filters", nullptr },                                            \
    { "protocols",   OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_protocols },    \
      "show available protocols", nullptr },                                                     \
    { "filters",     OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_filters },      \
      "show available filters", nullptr },                                                       \
    { "pix_fmts",    OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_pix_fmts },     \
      "show available pixel formats", nullptr },                                                 \
    { "layouts",     OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_layouts },      \
      "show standard channel layouts", nullptr },                                                \
    { "sample_fmts", OPT_TYPE_FUNC, OPTF_EXIT,                { .func_arg = print_sample_fmts },  \
      "show available audio sample formats", nullptr },                                          \
    { "dispositions", OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT, { .func_arg = print_dispositions }, \
      "show available stream dispositions", nullptr },                                           \
    { "colors",      OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_colors },       \
      "show available color names", nullptr },                                                   \
    { "loglevel",    OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_EXPERT, { .func_arg = set_loglevel },   \
      "set logging level", "loglevel" },                                                         \
    { "v",           OPT_TYPE_FUNC, OPTF_TAKES_ARG,           { .func_arg = set_loglevel },       \
      "set logging level", "loglevel" },                                                         \
    { "report",      OPT_TYPE_FUNC, OPTF_EXPERT,              { .func_arg = set_report },         \
      "generate a report", nullptr },                                                            \
    { "max_alloc",   OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_EXPERT, { .func_arg = set_max_alloc },  \
      "set maximum size of a single allocated block", "bytes" },                                 \
    { "cpuflags",    OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_EXPERT, { .func_arg = set_cpuflags },   \
      "force specific cpu flags", "flags" },                                                     \
    { "cpucount",    OPT_TYPE_FUNC, OPTF_TAKES_ARG | OPTF_EXPERT, { .func_arg = set_cpucount },   \
      "force specific cpu count", "count" },                                                     \
    { "hide_banner", OPT_TYPE_BOOL, OPTF_EXPERT,              { .target = &hide_banner },         \
      "do not show program banner", "hide_banner" },                                             \
    { "sources",     OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_sources },      \
      "list sources of the input device", "device" },                                            \
    { "sinks",       OPT_TYPE_FUNC, OPTF_EXIT | OPTF_EXPERT,  { .func_arg = print_sinks },        \
      "list sinks of the output device", "device" }

// The same 32 rows as a table of their own, ended by a null row.
extern const CmdOptionDef common_option_rows[CMDUTILS_COMMON_OPTIONS_COUNT + 1];

// ---------------------------------------------------------------------------
// Start-up, log level, report file, banner and version.

// Removes the current directory from the library search path (a no-op on
// POSIX systems, whose loader never searches it).
void dll_search_path_restrict(void);
// Table check, early -loglevel/-v, -report or ZQREPORT, -hide_banner.
void cmdline_preparse(int argc, char **argv, const CmdOptionDef *table);
int report_open(const char *env, FILE **out);
void report_log_callback(void *ptr, int level, const char *fmt, va_list vl);
void print_banner(int argc, char **argv, const CmdOptionDef *table);
FILE *fopen_utf8_path(const char *path);
int ask_yes_no(void);

extern FILE *report_file;
extern int report_write_failed; // a line could not be written to it
extern int report_level;

// ---------------------------------------------------------------------------
// Help and component listings.

// Writes every message, whatever its level, to standard output.
void help_log_callback(void *ptr, int level, const char *fmt, va_list vl);
// Prints a row only if it has all the bits of req_flags and none of rej_flags. With 0 and
// OPTF_EXPERT, for example, the non-expert rows are printed. The table must end in a row with a
// null name.
void help_print_options(const CmdOptionDef *table, const char *header, int req_flags,
                        int rej_flags);
// Prints the options of cls that match flags, then those of its child classes by calling itself. A
// null cls prints nothing.
void help_print_class_options(const AVClass *cls, int flags);
// Accepts the name of one implementation or of a codec; a codec name prints every implementation
// of the wanted kind. A null or empty name is logged as an error.
void print_codec_help(const char *name, int encoder);
// Needs a non-null codec, since it reads the fields without a check. Whether it is headed Encoder
// or Decoder is asked of the library.
void print_codec_details(const AVCodec *codec);
// Every codec descriptor, sorted by media type and then name: *out receives
// an array the caller frees with av_free; the count or AVERROR(ENOMEM).
int codecs_sorted(const AVCodecDescriptor ***out);
