// "ini": INI sections named by their path in the tree.
#include "tf_internal.h"

#include <cinttypes>

// Writes an INI heading for each plain section below the root and escaped key=value lines under
// it. The header builds a dotted path from the parent's level buffer and prints it in brackets;
// wrappers and arrays extend the path without a heading. Entries need no prefix, as they belong to
// the heading above them, and a section ends where the next one starts.
struct IniContext {
    const AVClass *av_class;
    int hierarchical;
};

#define OFFSET(x) offsetof(IniContext, x)

static const AVOption ini_options[] = {
    {"hierarchical", "specify if the section specification should be hierarchical",
     OFFSET(hierarchical), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"h", "specify if the section specification should be hierarchical", OFFSET(hierarchical),
     AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr},
};

static const AVClass ini_class = {
    .class_name = "ini",
    .item_name = av_default_item_name,
    .option = ini_options,
    .version = LIBAVUTIL_VERSION_INT,
};

static const char *ini_escape_str(AVBPrint *dst, const char *src)
{
    // Read as unsigned so that the test for control characters below does not catch bytes from
    // 0x80 up, which would be negative in a signed char. UTF-8 text passes through unchanged.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; p++) {
        unsigned char c = *p;
        switch (c) {
        case '\b': av_bprintf(dst, "%s", "\\b"); break;
        case '\f': av_bprintf(dst, "%s", "\\f"); break;
        case '\n': av_bprintf(dst, "%s", "\\n"); break;
        case '\r': av_bprintf(dst, "%s", "\\r"); break;
        case '\t': av_bprintf(dst, "%s", "\\t"); break;
        // Characters with a meaning in INI text keep their form behind a backslash: "a=b" becomes
        // "a\=b".
        case '\\':
        case '#':
        case '=':
        case ':':
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, c, 1);
            break;
        default:
            // The remaining control characters are written as four hex digits, the first two being
            // zero: byte 1 gives "\x0001".
            if (c < 32)
                av_bprintf(dst, "\\x00%02x", c);
            else
                av_bprint_chars(dst, c, 1);
            break;
        }
    }
    return dst->str;
}

static void ini_print_section_header(AVTextContext *tctx, const void *data)
{
    IniContext *ini = static_cast<IniContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];
    const AVTextSection *parent = tf_parent_section(tctx);
    AVBPrint *buf = &tctx->level_buf[tctx->level];

    av_bprint_clear(buf);
    // The root prints the banner in place of a heading and leaves its path empty.
    if (!parent) {
        writer_put_str(tctx, "# scopix output\n\n");
        return;
    }
    // A blank line separates this section from what its parent has already printed; the first
    // child gets none.
    if (tctx->item_count[tctx->level - 1])
        writer_w8(tctx, '\n');

    av_bprintf(buf, "%s", tctx->level_buf[tctx->level - 1].str);
    // The parent's path is copied before this return, so the sections below a skipped wrapper or
    // array still continue it.
    if (!ini->hierarchical && tf_is_wrapper_or_array(section))
        return;
    // The dot is put before the name and only after a non-empty path, so no path starts with one:
    // "streams" first, then "streams.stream.0" for an element.
    if (buf->len)
        av_bprint_chars(buf, '.', 1);
    av_bprintf(buf, "%s", section->name);
    if (parent->flags & SECTION_FLAG_ARRAY)
        av_bprintf(buf, ".%u", tf_element_number(tctx));

    // The heading is printed last because it needs the finished path, including the element
    // number.
    if (!tf_is_wrapper_or_array(section))
        writer_printf(tctx, "[%s]\n", buf->str);
}

static void ini_print_str(AVTextContext *tctx, const char *key, const char *value)
{
    AVBPrint buf;
    if (!tf_section_access_ok(tctx))
        return;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    writer_printf(tctx, "%s=", ini_escape_str(&buf, key));
    // The same buffer serves key and value in turn. The key is already written here, and clearing
    // keeps it out of the value.
    av_bprint_clear(&buf);
    writer_printf(tctx, "%s\n", ini_escape_str(&buf, value));
    av_bprint_finalize(&buf, nullptr);
}

static void ini_print_int(AVTextContext *tctx, const char *key, int64_t value)
{
    if (!tf_section_access_ok(tctx))
        return;
    writer_printf(tctx, "%s=%" PRId64 "\n", key, value);
}

const AVTextFormatDef avtextformatter_ini = {
    .priv_class = &ini_class,
    .priv_size = sizeof(IniContext),
    .name = "ini",
    .init = nullptr,
    .uninit = nullptr,
    .print_section_header = ini_print_section_header,
    .print_section_footer = nullptr,
    .print_integer = ini_print_int,
    .print_string = ini_print_str,
    .flags = FMT_FLAG_OPTIONAL_FIELDS | FMT_FLAG_MIXED_ARRAYS,
};
