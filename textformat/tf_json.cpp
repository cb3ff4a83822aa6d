// "json": objects and arrays with indentation, or one line per element.
#include "tf_internal.h"

#include <cinttypes>
#include <cstring>

// Writes the section tree as nested JSON objects and arrays. The init function chooses the spacing
// strings, after which headers open a bracket and deepen the indentation, and footers undo both in
// reverse. Commas are written before an item or section and never after, based on the item counts
// in the text context. Elements of an array numbered by type start with a "type" item that is not
// counted, so both the header and the item prefix have to allow for it.
struct JSONContext {
    const AVClass *av_class;
    int indent_level;
    int compact;
    const char *item_sep;
    const char *item_start_end;
};

#define OFFSET(x) offsetof(JSONContext, x)

static const AVOption json_options[] = {
    {"compact", "enable compact output", OFFSET(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"c", "enable compact output", OFFSET(compact), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr},
};

static const AVClass json_class = {
    .class_name = "json",
    .item_name = av_default_item_name,
    .option = json_options,
    .version = LIBAVUTIL_VERSION_INT,
};

static int json_init(AVTextContext *tctx)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    // Both fields point to string literals, so nothing has to be freed. Compact mode keeps the
    // items of an object on one line.
    json->item_sep = json->compact ? ", " : ",\n";
    json->item_start_end = json->compact ? " " : "\n";
    return 0;
}

static const char *json_escape_str(AVBPrint *dst, const char *src, void *log_ctx)
{
    static const char json_escape[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t', 0};
    static const char json_subst[] = {'"', '\\', 'b', 'f', 'n', 'r', 't', 0};

    if (!src) {
        av_log(log_ctx, AV_LOG_WARNING, "Cannot escape NULL string, returning NULL\n");
        return nullptr;
    }
    for (const char *p = src; *p; p++) {
        // The two arrays run in parallel: a line end is found at index 4, where the other array
        // holds 'n'. The loop condition keeps out the zero byte, which strchr would match at the
        // end of the list.
        const char *s = strchr(json_escape, *p);
        if (s) {
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, json_subst[s - json_escape], 1);
        } else if (static_cast<unsigned char>(*p) < 32) {
            av_bprintf(dst, "\\u00%02x", static_cast<unsigned char>(*p));
        } else {
            av_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

// The escape function answers null for a null source, and null must not reach a %s; such a text is
// printed as an empty string.
static inline const char *nonnull(const char *s)
{
    return s ? s : "";
}

// Expects tctx and json in the calling function. The width is four columns per level, but %c
// always prints its character, so level 0 still gives one space.
#define JSON_INDENT() writer_printf(tctx, "%*c", json->indent_level * 4, ' ')

static void json_print_section_header(AVTextContext *tctx, const void *data)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    AVBPrint buf;
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];
    const AVTextSection *parent = tf_parent_section(tctx);

    // The element that holds this section may already hold its "type" item
    // without having counted it.
    bool parent_has_type_item = tctx->level >= 2 &&
        (tctx->open_sections[tctx->level - 2]->flags & SECTION_FLAG_NUMBERED_BY_TYPE);
    // The comma belongs to the previous sibling and is written only once another one follows,
    // which avoids a trailing comma. The root has no sibling.
    if (tctx->level && (tctx->item_count[tctx->level - 1] || parent_has_type_item))
        writer_put_str(tctx, ",\n");

    // A wrapper opens a bare brace without name or indentation and returns before the print buffer
    // is set up, so there is nothing to finalize.
    if (section->flags & SECTION_FLAG_WRAPPER) {
        writer_put_str(tctx, "{\n");
        json->indent_level++;
        return;
    }

    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    JSON_INDENT();
    // Raised after the opening line is indented and before the "type" item is, which puts the
    // contents one step deeper than their bracket.
    json->indent_level++;
    if (section->flags & SECTION_FLAG_ARRAY) {
        writer_printf(tctx, "\"%s\": [\n", nonnull(json_escape_str(&buf, section->name, tctx)));
    } else if (parent && !(parent->flags & SECTION_FLAG_ARRAY)) {
        // A member of an object needs a name; the last branch covers array elements and a root
        // that is no wrapper, where a name would be invalid JSON.
        writer_printf(tctx, "\"%s\": {%s", nonnull(json_escape_str(&buf, section->name, tctx)),
                      json->item_start_end);
    } else {
        writer_printf(tctx, "{%s", json->item_start_end);
        // Elements of a mixed array say which kind they are.
        if (parent && (parent->flags & SECTION_FLAG_NUMBERED_BY_TYPE)) {
            if (!json->compact)
                JSON_INDENT();
            writer_printf(tctx, "\"type\": \"%s\"", section->name);
        }
    }
    av_bprint_finalize(&buf, nullptr);
}

static void json_print_section_footer(AVTextContext *tctx)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];

    // The root is closed with a brace whatever its flags are.
    if (tctx->level == 0) {
        json->indent_level--;
        writer_put_str(tctx, "\n}\n");
    } else if (section->flags & SECTION_FLAG_ARRAY) {
        writer_w8(tctx, '\n');
        // Lowered before indenting so that the closing bracket lines up with the line that opened
        // it. Arrays use line breaks in compact mode as well; only objects are drawn together.
        json->indent_level--;
        JSON_INDENT();
        writer_w8(tctx, ']');
    } else {
        // Ends the last item's line, or in compact mode gives the space before the brace, where no
        // indentation may follow.
        writer_put_str(tctx, json->item_start_end);
        json->indent_level--;
        if (!json->compact)
            JSON_INDENT();
        writer_w8(tctx, '}');
    }
}

static void json_print_item_prefix(AVTextContext *tctx)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    const AVTextSection *parent = tf_parent_section(tctx);
    // Inside an element of an array numbered by type, even the first counted item needs a
    // separator, because "type" is already there.
    if (tctx->item_count[tctx->level] || (parent && (parent->flags & SECTION_FLAG_NUMBERED_BY_TYPE)))
        writer_put_str(tctx, json->item_sep);
    if (!json->compact)
        JSON_INDENT();
}

static void json_print_str(AVTextContext *tctx, const char *key, const char *value)
{
    AVBPrint buf;
    if (!tf_section_access_ok(tctx))
        return;
    // Comes after the access check, so that a refused entry leaves no stray comma behind.
    json_print_item_prefix(tctx);
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    writer_printf(tctx, "\"%s\":", nonnull(json_escape_str(&buf, key, tctx)));
    // The key's text lies in this buffer and has been written by now; the value must start from an
    // empty one.
    av_bprint_clear(&buf);
    writer_printf(tctx, " \"%s\"", nonnull(json_escape_str(&buf, value, tctx)));
    av_bprint_finalize(&buf, nullptr);
}

static void json_print_int(AVTextContext *tctx, const char *key, int64_t value)
{
    AVBPrint buf;
    if (!tf_section_access_ok(tctx))
        return;
    json_print_item_prefix(tctx);
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    // The key is escaped, but the number stands without quotes, so readers see a JSON number and
    // not a string.
    writer_printf(tctx, "\"%s\": %" PRId64, nonnull(json_escape_str(&buf, key, tctx)), value);
    av_bprint_finalize(&buf, nullptr);
}

const AVTextFormatDef avtextformatter_json = {
    .priv_class = &json_class,
    .priv_size = sizeof(JSONContext),
    .name = "json",
    .init = json_init,
    .uninit = nullptr,
    .print_section_header = json_print_section_header,
    .print_section_footer = json_print_section_footer,
    .print_integer = json_print_int,
    .print_string = json_print_str,
    .flags = FMT_FLAG_MIXED_ARRAYS,
};
