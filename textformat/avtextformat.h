// Structured text output: a text context prints a tree of named sections of
// key/value entries through one formatter into one writer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/bprint.h>
#include <libavutil/dict.h>
#include <libavutil/hash.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

#include "avtextwriters.h"

#define SECTION_MAX_NB_CHILDREN 11
#define SECTION_MAX_NB_LEVELS 12
#define SECTION_MAX_NB_SECTIONS 100

struct AVTextContext;

// Flags of a catalogue row.
#define SECTION_FLAG_WRAPPER 0x1           // holds only other sections (the root)
#define SECTION_FLAG_ARRAY 0x2             // a list of elements of its child kinds
#define SECTION_FLAG_VARIABLE_FIELDS 0x4   // entries have free keys (tags)
#define SECTION_FLAG_HAS_TYPE 0x8          // each element has a type given by get_type
#define SECTION_FLAG_NUMBERED_BY_TYPE 0x10 // elements are numbered per element kind
#define SECTION_FLAG_NODE 0x20             // diagram formatters draw a node
#define SECTION_FLAG_LINK 0x40             // diagram formatters draw a link
#define SECTION_FLAG_DIV 0x80              // diagram formatters wrap the content in a div
#define SECTION_FLAG_SUBGRAPH 0x100        // diagram formatters open a subgraph

// Flags of AVTextSectionData.
#define SECTION_DATA_FLAG_TEXT_SHAPE 0x1
#define SECTION_DATA_FLAG_ROUNDED 0x2

// Optional data a caller passes when opening a section.
struct AVTextSectionData {
    const char *id;
    const char *type;
    int flags;
};

// One row of a section catalogue; a row's id equals its index.
struct AVTextSection {
    int id;
    const char *name;
    int flags;
    int children_ids[SECTION_MAX_NB_CHILDREN + 1]; // ended by -1
    const char *element_name;
    const char *unique_name;
    const char *(*get_type)(const void *data);
    const char *id_key;
    const char *src_id_key;
    const char *dest_id_key;
    const char *linktype_key;
};

struct AVTextContextSettings {
    int (*key_filter)(AVTextContext *tctx, const char *key);
    int show_optional_fields; // 1 always, 0 never, -1 auto
    int show_unit;
    int use_prefix;
    int use_byte_binary_prefix;
    int use_sexagesimal;
    int data_dump_format; // 0 xxd-style hex dump, 1 base64
};

#define FMT_FLAG_OPTIONAL_FIELDS 0x1
#define FMT_FLAG_MIXED_ARRAYS 0x2
#define FMT_FLAG_DIAGRAM 0x4

struct AVTextFormatDef {
    const AVClass *priv_class;
    int priv_size;
    const char *name;
    int (*init)(AVTextContext *tctx);
    int (*uninit)(AVTextContext *tctx);
    void (*print_section_header)(AVTextContext *tctx, const void *data);
    void (*print_section_footer)(AVTextContext *tctx);
    void (*print_integer)(AVTextContext *tctx, const char *key, int64_t value);
    void (*print_string)(AVTextContext *tctx, const char *key, const char *value);
    int flags;
};

enum {
    STRING_VALIDATION_FAIL = 0,
    STRING_VALIDATION_REPLACE = 1,
    STRING_VALIDATION_IGNORE = 2,
    STRING_VALIDATION_NB
};

struct AVTextContext {
    const AVClass *av_class;
    const AVTextFormatDef *formatter;
    AVTextWriterContext *writer; // not owned
    void *priv;                  // the formatter's private data
    const AVTextSection *section_table;
    int nb_sections;
    int level; // -1 when no section is open
    unsigned int item_count[SECTION_MAX_NB_LEVELS];
    unsigned int item_count_by_section[SECTION_MAX_NB_LEVELS][SECTION_MAX_NB_SECTIONS];
    const AVTextSection *open_sections[SECTION_MAX_NB_LEVELS];
    AVBPrint level_buf[SECTION_MAX_NB_LEVELS];
    AVTextContextSettings settings;
    AVHashContext *hash;
    int string_validation;
    char *string_validation_replacement;
    unsigned int utf8_flags;
};

#define PRINT_FLAG_OPTIONAL 0x1
#define PRINT_FLAG_VALIDATE 0x2

typedef int AVTextValueFormat;
#define AV_TEXTFORMAT_VALUE_FMT_INT 0
#define AV_TEXTFORMAT_VALUE_FMT_BYTES 1
#define AV_TEXTFORMAT_VALUE_FMT_DOUBLE 256
#define AV_TEXTFORMAT_VALUE_FMT_SECONDS 257
#define AV_TEXTFORMAT_VALUE_FMT_DECIBELS 258

int avtextformat_open(AVTextContext **ptctx, const AVTextFormatDef *formatter,
                      AVTextWriterContext *writer, const char *args,
                      const AVTextSection *sections, int nb_sections,
                      const AVTextContextSettings *settings, const char *hash_name);
int avtextformat_close(AVTextContext **ptctx);

void avtextformat_section_begin(AVTextContext *tctx, const void *data, int section_id);
void avtextformat_section_end(AVTextContext *tctx);

void avtextformat_print_int(AVTextContext *tctx, const char *key, int64_t val, int flags);
void avtextformat_print_unit_int(AVTextContext *tctx, const char *key, int64_t value,
                                 AVTextValueFormat fmt, const char *unit);
void avtextformat_print_unit_double(AVTextContext *tctx, const char *key, double value,
                                    AVTextValueFormat fmt, const char *unit);
int avtextformat_print_string(AVTextContext *tctx, const char *key, const char *val,
                              int flags);
void avtextformat_print_rational(AVTextContext *tctx, const char *key, AVRational q,
                                 char sep);
void avtextformat_print_time(AVTextContext *tctx, const char *key, int64_t ts,
                             const AVRational *time_base, int is_duration);
void avtextformat_print_ts(AVTextContext *tctx, const char *key, int64_t ts, int is_duration);
void avtextformat_print_data_dump(AVTextContext *tctx, const char *key, const uint8_t *data,
                                  int size);
void avtextformat_print_hash(AVTextContext *tctx, const char *key, const uint8_t *data,
                             int size);

const AVTextFormatDef *avtextformat_find_formatter(const char *name);
int avtextformat_validate_utf8(AVTextContext *tctx, char **dstp, const char *src);

const char *text_context_item_name(void *ptr);
void *text_context_child_next(void *obj, void *prev);

// Writing through the context's writer (used by the formatters).
static inline void writer_w8(AVTextContext *tctx, int c)
{
    tctx->writer->writer->write_byte(tctx->writer, c);
}
static inline void writer_put_str(AVTextContext *tctx, const char *str)
{
    tctx->writer->writer->write_string(tctx->writer, str);
}
void writer_printf(AVTextContext *tctx, const char *fmt, ...) av_printf_format(2, 3);

// The registered formatters, in lookup order.
extern const AVTextFormatDef avtextformatter_default;
extern const AVTextFormatDef avtextformatter_compact;
extern const AVTextFormatDef avtextformatter_csv;
extern const AVTextFormatDef avtextformatter_flat;
extern const AVTextFormatDef avtextformatter_ini;
extern const AVTextFormatDef avtextformatter_json;
extern const AVTextFormatDef avtextformatter_xml;
extern const AVTextFormatDef avtextformatter_mermaid;
extern const AVTextFormatDef avtextformatter_mermaidhtml;

// Diagram set-up of the mermaid formatters (owned by the caller; must
// outlive the context).
struct MermaidDiagramSetup {
    int diagram_type; // 0 flowchart, 1 entity-relationship diagram
    const char *css;
    const char *html_template;
};
#define AV_DIAGRAMTYPE_GRAPH 0
#define AV_DIAGRAMTYPE_ENTITYRELATIONSHIP 1

void mermaid_set_diagram_setup(AVTextContext *tctx, MermaidDiagramSetup *setup);
