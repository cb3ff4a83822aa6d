// Command-line toolkit shared by the media programs: option tables and their
// parser, the splitting of a command line into option groups, the routing of
// library options into dictionaries, and stream specifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "compat.h"
#include "zq_assert.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

// ---------------------------------------------------------------------------
// Broken internal rules of the toolkit (a malformed option table, an index
// out of range); user input never reaches them.
#define CMDUTILS_ASSERT(cond) ZQ_ASSERT_AT("zqtools/cmdutils", cond)

// ---------------------------------------------------------------------------
// Stream specifiers.

enum StreamSpecScope {
    SPEC_SCOPE_NONE = 0,        // all streams of the file
    SPEC_SCOPE_STREAM_ID = 1,   // the stream whose container id is scope_id
    SPEC_SCOPE_PROGRAM = 2,     // streams of the program with id scope_id
    SPEC_SCOPE_GROUP_ID = 3,    // streams of the stream group with id scope_id
    SPEC_SCOPE_GROUP_INDEX = 4, // streams of the stream group at index scope_id
};

struct StreamSpec {
    int idx;                  // index among the matching streams; -1 = none
    int scope;                // StreamSpecScope
    int64_t scope_id;         // id or index of the scope
    int media_type;           // enum AVMediaType; -1 = any
    uint8_t no_attached_pics; // 'V': attached pictures do not match
    uint8_t usable_only;      // 'u'
    int disposition_mask;     // bits that must all be present; 0 = none
    char *meta_key;           // owned, or null
    char *meta_val;           // owned, or null = any value
    char *remainder;          // owned, kept only when a remainder is allowed
};

// 0, AVERROR(EINVAL) or AVERROR(ENOMEM); on error *out is freed and cleared.
int stream_spec_parse(StreamSpec *out, const char *text, int allow_remainder, void *logctx);
// 1 when the stream is selected, else 0.
int stream_spec_matches(const StreamSpec *spec, const AVFormatContext *s, const AVStream *st,
                        void *logctx);
// Parses without remainder and without log context, matches and frees:
// 1, 0 or the negative parse error.
int stream_spec_check(const AVFormatContext *s, const AVStream *st, const char *text);
// Stream groups are newer than the installed libavformat; the group matcher
// exists only where the library has them.
#if defined(COMPAT_HAVE_STREAM_GROUPS) && COMPAT_HAVE_STREAM_GROUPS
int stream_spec_matches_group(const StreamSpec *spec, const AVFormatContext *s,
                              const AVStreamGroup *stg, void *logctx);
#endif
void stream_spec_free(StreamSpec *spec);

// True for ASCII letters and digits (locale-independent).
int char_is_alnum(int c);

// ---------------------------------------------------------------------------
// Option definitions.

enum CmdOptionType {
    OPT_TYPE_FUNC = 0,
    OPT_TYPE_BOOL = 1,
    OPT_TYPE_STRING = 2,
    OPT_TYPE_INT = 3,
    OPT_TYPE_INT64 = 4,
    OPT_TYPE_FLOAT = 5,
    OPT_TYPE_DOUBLE = 6,
    OPT_TYPE_TIME = 7,
};

enum : uint32_t {
    OPTF_TAKES_ARG = 1u << 0,   // a handler row consumes the next argument
    OPTF_EXIT = 1u << 1,        // the program ends after the option
    OPTF_EXPERT = 1u << 2,      // advanced option (long help only)
    OPTF_VIDEO = 1u << 3,
    OPTF_AUDIO = 1u << 4,
    OPTF_SUBTITLE = 1u << 5,
    OPTF_DATA = 1u << 6,
    OPTF_PER_FILE = 1u << 7,    // belongs to the group of the next file
    OPTF_OFFSET = 1u << 8,      // u.offset is an offset into the option context
    OPTF_PER_SPEC = 1u << 9,    // destination is a StreamSpecifiedValueList
    OPTF_PER_STREAM = 1u << 10, // with OPTF_PER_SPEC: spec parsed when stored
    OPTF_INPUT = 1u << 11,
    OPTF_OUTPUT = 1u << 12,
    OPTF_HAS_ALT = 1u << 13,    // alt.alt_names is set
    OPTF_HAS_CANON = 1u << 14,  // alt.canon_name is set
    OPTF_DECODER = 1u << 15,    // applies to loopback decoders
};

// (option context, option name as written, argument or null) -> >= 0 or a
// negative error code.
typedef int (*CmdOptionHandler)(void *optctx, const char *opt, const char *arg);

struct CmdOptionDef {
    const char *name;   // without the leading '-'; null ends a table
    int type;           // CmdOptionType (32-bit)
    uint32_t flags;     // OPTF_*
    union {
        CmdOptionHandler func_arg; // OPT_TYPE_FUNC
        size_t offset;             // OPTF_OFFSET
        void *target;              // otherwise
    } u;
    const char *help_text;
    const char *arg_name;
    union {
        const char *const *alt_names; // OPTF_HAS_ALT, null-terminated
        const char *canon_name;       // OPTF_HAS_CANON
    } alt;
};

struct StreamSpecifiedValue {
    char *spec_text;  // owned: text after the first ':' of the name, "" when none
    StreamSpec spec;  // parsed only for OPTF_PER_STREAM rows
    union {
        char *str;
        int i;
        int64_t i64;
        float f;
        double dbl;
    } value;
};

struct StreamSpecifiedValueList {
    StreamSpecifiedValue *opt; // in the order written
    int nb_opt;
    const CmdOptionDef *def;   // writing row, or the canonical row
    int type;                  // CmdOptionType of the stored values
};

// Stands in for any name missing from a table: routes it to the library
// option classes (avoption_route).
extern const CmdOptionDef avoption_passthrough_def;

// (option context, positional argument) -> negative stops the parse.
typedef int (*CmdPositionalHandler)(void *optctx, const char *arg);

struct CmdOptionGroup;

// Checks the table rules on every row; a broken rule aborts the process.
void option_table_check(const CmdOptionDef *table);
// Row lookup: skips one leading '/'; the first row whose name is a prefix of
// the text followed by the end or ':'; the terminating row when none.
const CmdOptionDef *option_find_row(const CmdOptionDef *table, const char *text);

int option_write_value(void *optctx, const CmdOptionDef *po, const char *opt, const char *arg,
                       const CmdOptionDef *table);
int option_parse_one(void *optctx, const char *opt, const char *arg, const CmdOptionDef *table);
int options_parse_simple(void *optctx, int argc, char **argv, const CmdOptionDef *table,
                         CmdPositionalHandler positional);
int option_group_apply(void *optctx, const CmdOptionGroup *g, const CmdOptionDef *table);
int option_parse_number(const char *context, const char *numstr, int type, double min,
                        double max, double *dst);
int array_grow(void **array, int elem_size, int *size, int new_size);
void *array_append_new(void *ptr_array, int elem_size, int *nb_elems);
char *file_read_all(const char *filename);
// The text with the password of every URL's user info replaced by "***"
// ("scheme://user:***@host"): what log lines and dumps show of a URL.
std::string mask_url_passwords(const char *text);

// ---------------------------------------------------------------------------
// Command-line splitting and option routing.

struct CmdOptionGroupDef {
    const char *name;       // shown in messages
    const char *separator;  // option (without '-') that closes a group; null: a non-option
    uint32_t allowed_flags; // OPTF_* of which an applied option needs one; 0 = any
};

struct CmdOption {
    const CmdOptionDef *def;
    const char *key;   // as written without its '-'
    const char *value; // argument text, or the constant "1"/"0"
};

struct CmdOptionGroup {
    const CmdOptionGroupDef *def;
    const char *arg;
    CmdOption *options;
    int nb_options;
    AVDictionary *codec_dict;
    AVDictionary *format_dict;
    AVDictionary *scaler_dict;
    AVDictionary *resampler_dict;
};

struct CmdOptionGroupList {
    const CmdOptionGroupDef *def;
    CmdOptionGroup *groups;
    int nb_groups;
};

struct CmdLineSplit {
    CmdOptionGroup global_group;
    CmdOptionGroupList *group_lists;
    int nb_group_lists;
    CmdOptionGroup open_group;
};

extern const CmdOptionGroupDef global_option_group;

// Process-wide toolkit state.
extern AVDictionary *route_codec;
extern AVDictionary *route_format;
extern AVDictionary *route_scaler;
extern AVDictionary *route_resampler;
extern char **utf8_argv;
extern int utf8_argc;
// Set by -hide_banner (row 29 of the common rows) and the early scan.
extern int hide_banner;

int cmdline_split(CmdLineSplit *out, int argc, char **argv, const CmdOptionDef *table,
                  const CmdOptionGroupDef *defs, int nb_defs);
void cmdline_split_free(CmdLineSplit *split);
int cmdline_add_option(CmdLineSplit *split, const CmdOptionDef *po, const char *key,
                       const char *value);
int cmdline_finish_group(CmdLineSplit *split, int def_index, const char *arg);
int avoption_route(void *optctx, const char *opt, const char *arg);
void avoption_dicts_free(void);
// On POSIX systems argv already holds the bytes as typed: nothing to do.
void argv_utf8_from_command_line(int *argc, char ***argv);
int cmdline_find_option(int argc, char **argv, const CmdOptionDef *table, const char *name);
