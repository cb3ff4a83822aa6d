// "flat": one fully qualified key=value per line, quoted for POSIX shells.
#include "tf_internal.h"

#include <cinttypes>
#include <cstring>

// Writes every entry as a line of its own that carries the full path of its section. The header
// prints nothing: it derives the path from the parent's level buffer, adding the section name and,
// inside arrays, an element number. The entry functions then print that path, the key and the
// value, so no footer is needed. String values are put in double quotes with shell characters
// escaped, while integers are written bare.
struct FlatContext {
    const AVClass *av_class;
    const char *sep_str;
    char sep;
    int hierarchical;
};

#define OFFSET(x) offsetof(FlatContext, x)

// The separator is taken as a string and checked for its length by the init function, which must
// run before any section is printed.
static const AVOption flat_options[] = {
    {"sep_char", "set separator", OFFSET(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    {"s", "set separator", OFFSET(sep_str), AV_OPT_TYPE_STRING, {.str = "."}, 0, 0, 0, nullptr},
    {"hierarchical", "specify if the section specification should be hierarchical",
     OFFSET(hierarchical), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"h", "specify if the section specification should be hierarchical", OFFSET(hierarchical),
     AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr},
};

static const AVClass flat_class = {
    .class_name = "flat",
    .item_name = av_default_item_name,
    .option = flat_options,
    .version = LIBAVUTIL_VERSION_INT,
};

static int flat_init(AVTextContext *tctx)
{
    FlatContext *flat = static_cast<FlatContext *>(tctx->priv);
    // Counts bytes, so an empty separator or a multi-byte character is refused with EINVAL.
    if (!flat->sep_str || strlen(flat->sep_str) != 1) {
        av_log(tctx, AV_LOG_ERROR,
               "Item separator '%s' specified, but must contain a single character\n",
               flat->sep_str ? flat->sep_str : "");
        return AVERROR(EINVAL);
    }
    flat->sep = flat->sep_str[0];
    return 0;
}

// Keys become shell variable names: anything but ASCII letters and digits
// turns into '_'.
static const char *flat_escape_key_str(AVBPrint *dst, const char *src, char sep)
{
    // Works byte by byte: "a-b" becomes "a_b", and a two-byte UTF-8 letter becomes two
    // underscores. Different keys can therefore end up with the same name.
    for (const char *p = src; *p; p++) {
        bool alnum = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
        av_bprint_chars(dst, alnum ? *p : '_', 1);
    }
    return dst->str;
}

// Values go inside double quotes: the characters a shell expands there get a
// backslash.
static const char *flat_escape_value_str(AVBPrint *dst, const char *src)
{
    // The surrounding quotes are added by the caller. As an example, a$b"c becomes a\$b\"c, and a
    // line end becomes a backslash and an 'n', which keeps the entry on one line.
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '\n': av_bprintf(dst, "%s", "\\n"); break;
        case '\r': av_bprintf(dst, "%s", "\\r"); break;
        case '\\': av_bprintf(dst, "%s", "\\\\"); break;
        case '"':  av_bprintf(dst, "%s", "\\\""); break;
        case '`':  av_bprintf(dst, "%s", "\\`"); break;
        case '$':  av_bprintf(dst, "%s", "\\$"); break;
        default:   av_bprint_chars(dst, *p, 1); break;
        }
    }
    return dst->str;
}

static void flat_print_section_header(AVTextContext *tctx, const void *data)
{
    FlatContext *flat = static_cast<FlatContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];
    const AVTextSection *parent = tf_parent_section(tctx);
    AVBPrint *buf = &tctx->level_buf[tctx->level];

    av_bprint_clear(buf);
    // The root adds nothing to the path, so its children start from an empty prefix.
    if (!parent)
        return;
    av_bprintf(buf, "%s", tctx->level_buf[tctx->level - 1].str);
    // In non-hierarchical mode wrappers and arrays stay out of the path, but the parent's prefix
    // was already copied and still reaches the sections below.
    if (!flat->hierarchical && tf_is_wrapper_or_array(section))
        return;
    // The path ends in a separator so that the key can follow directly. With '.', a section
    // "stream" as element 0 of the array "streams" has the path "streams.stream.0.".
    av_bprintf(buf, "%s%s", section->name, flat->sep_str);
    // The number counts elements of the same kind if the array is numbered by type, and all its
    // elements otherwise.
    if (parent->flags & SECTION_FLAG_ARRAY)
        av_bprintf(buf, "%u%s", tf_element_number(tctx), flat->sep_str);
}

static void flat_print_int(AVTextContext *tctx, const char *key, int64_t value)
{
    if (!tf_section_access_ok(tctx))
        return;
    writer_printf(tctx, "%s%s=%" PRId64 "\n", tctx->level_buf[tctx->level].str, key, value);
}

static void flat_print_str(AVTextContext *tctx, const char *key, const char *value)
{
    FlatContext *flat = static_cast<FlatContext *>(tctx->priv);
    AVBPrint buf;
    if (!tf_section_access_ok(tctx))
        return;

    writer_put_str(tctx, tctx->level_buf[tctx->level].str);
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    writer_printf(tctx, "%s=", flat_escape_key_str(&buf, key, flat->sep));
    // The key has been written by now; without clearing, the value would be appended to it and the
    // key printed twice.
    av_bprint_clear(&buf);
    writer_printf(tctx, "\"%s\"\n", flat_escape_value_str(&buf, value));
    av_bprint_finalize(&buf, nullptr);
}

const AVTextFormatDef avtextformatter_flat = {
    .priv_class = &flat_class,
    .priv_size = sizeof(FlatContext),
    .name = "flat",
    .init = flat_init,
    .uninit = nullptr,
    .print_section_header = flat_print_section_header,
    .print_section_footer = nullptr,
    .print_integer = flat_print_int,
    .print_string = flat_print_str,
    .flags = FMT_FLAG_OPTIONAL_FIELDS | FMT_FLAG_MIXED_ARRAYS,
};
