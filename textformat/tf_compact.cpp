// "compact" and "csv": one line per element, items separated by one character.
#include "tf_internal.h"

#include <cinttypes>
#include <cstring>

// Writes each outermost plain section as one line of separated fields, with two sets of defaults
// over the same code. The init function must run first: it checks the options, picks the escape
// function and fills the table of special characters that the entry functions consult. A section
// header either starts a line or, for a nested section, builds a key prefix in the level buffer so
// that its entries continue the parent's line. Both entry functions end in one shared routine that
// adds separator, prefix, key and value, and the section footer ends the line. Item counts in the
// text context decide where separators go.
struct CompactContext {
    const AVClass *av_class;
    char *item_sep_str;
    char item_sep;
    int nokey;
    int print_section;
    char *escape_mode_str;
    const char *(*escape_str)(AVBPrint *dst, const char *src, char sep, void *log_ctx);
    int nested_section[SECTION_MAX_NB_LEVELS];
    int terminate_line[SECTION_MAX_NB_LEVELS];
    // Nonzero for the characters the escape mode changes; a value without
    // any of them is written as it is.
    unsigned char special[256];
};

// The option tables write straight into the struct through these offsets, so a field's type has to
// fit its option type: char * for strings, int for booleans.
#define OFFSET(x) offsetof(CompactContext, x)

// The long and the short name of a setting share one field. Defaults are applied entry by entry,
// so both rows must carry the same default or the later one wins.
static const AVOption compact_options[] = {
    {"item_sep", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = "|"}, 0, 0, 0, nullptr},
    {"s", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = "|"}, 0, 0, 0, nullptr},
    {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"escape", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "c"}, 0, 0, 0, nullptr},
    {"e", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "c"}, 0, 0, 0, nullptr},
    {"print_section", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"p", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr},
};

// Differs from the table above only in defaults: a comma, keys hidden and csv quoting. Section
// names stay on, so a line still begins with the name of its section.
static const AVOption csv_options[] = {
    {"item_sep", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = ","}, 0, 0, 0, nullptr},
    {"s", "set item separator", OFFSET(item_sep_str), AV_OPT_TYPE_STRING, {.str = ","}, 0, 0, 0, nullptr},
    {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"escape", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "csv"}, 0, 0, 0, nullptr},
    {"e", "set escape mode", OFFSET(escape_mode_str), AV_OPT_TYPE_STRING, {.str = "csv"}, 0, 0, 0, nullptr},
    {"print_section", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {"p", "print section name", OFFSET(print_section), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, 0, nullptr},
    {nullptr},
};

static const AVClass compact_class = {
    .class_name = "compact",
    .item_name = av_default_item_name,
    .option = compact_options,
    .version = LIBAVUTIL_VERSION_INT,
};

static const AVClass csv_class = {
    .class_name = "csv",
    .item_name = av_default_item_name,
    .option = csv_options,
    .version = LIBAVUTIL_VERSION_INT,
};

// Control characters and the backslash as C escapes; the separator gets a
// backslash in front. Most values need no escape at all and are handed back
// as they are; otherwise the runs between special characters are copied
// whole (dumps of packet data are long).
static const char *c_escape_str(AVBPrint *dst, const char *src, char sep, void *log_ctx)
{
    // The closing zero ends the set for strcspn, so the separator has to stand before it.
    const char reject[] = {'\b', '\f', '\n', '\r', '\\', sep, '\0'};
    const char *p = src;
    size_t run = strcspn(p, reject);
    // The result is either the source itself or the buffer's text, so a caller must be done with
    // it before finalizing the buffer.
    if (!p[run])
        return src;
    // Each round copies a plain run and then one escaped character. With '|' as separator, "a|b"
    // copies "a", writes "\|", copies "b" and stops at the terminator, giving "a\|b".
    for (;;) {
        av_bprint_append_data(dst, p, static_cast<unsigned>(run));
        p += run;
        if (!*p)
            break;
        // A separator that is itself one of the characters named here takes that named case and
        // not the default.
        switch (*p) {
        case '\b': av_bprint_append_data(dst, "\\b", 2); break;
        case '\f': av_bprint_append_data(dst, "\\f", 2); break;
        case '\n': av_bprint_append_data(dst, "\\n", 2); break;
        case '\r': av_bprint_append_data(dst, "\\r", 2); break;
        case '\\': av_bprint_append_data(dst, "\\\\", 2); break;
        default: // the separator
            av_bprint_chars(dst, '\\', 1);
            av_bprint_chars(dst, *p, 1);
        }
        p++;
        // The run may be zero when two special characters are adjacent; the append then adds
        // nothing and the next round escapes the second one.
        run = strcspn(p, reject);
    }
    return dst->str;
}

// A field holding the separator, a double quote or a line end is quoted,
// with double quotes doubled.
static const char *csv_escape_str(AVBPrint *dst, const char *src, char sep, void *log_ctx)
{
    bool needs_quoting = false;
    // One hit is enough to decide, since the whole field is quoted and not just the part around
    // the hit.
    for (const char *p = src; *p; p++) {
        if (*p == '"' || *p == '\n' || *p == '\r' || (sep && *p == sep)) {
            needs_quoting = true;
            break;
        }
    }
    // Without quoting no double quote is present: the text stays as it is.
    if (!needs_quoting)
        return src;
    av_bprint_chars(dst, '"', 1);
    // Copies up to each double quote, writes two in its place and goes on behind it. The text a"b
    // becomes "a""b", while a,b only gains the outer quotes.
    for (;;) {
        const char *quote = strchr(src, '"');
        const size_t run = quote ? static_cast<size_t>(quote - src) : strlen(src);
        av_bprint_append_data(dst, src, static_cast<unsigned>(run));
        if (!quote)
            break;
        av_bprint_append_data(dst, "\"\"", 2);
        src = quote + 1;
    }
    av_bprint_chars(dst, '"', 1);
    return dst->str;
}

// Leaves the buffer untouched. Its address also serves as the mark for "no escaping" when the init
// function fills the table.
static const char *none_escape_str(AVBPrint *dst, const char *src, char sep, void *log_ctx)
{
    return src;
}

// Turns the option strings into the separator, the escape function and the lookup table used for
// each entry. A bad separator or an unknown mode is logged and answered with EINVAL.
static int compact_init(AVTextContext *tctx)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);

    // The length is counted in bytes, so an empty string and a single non-ASCII UTF-8 character
    // are both refused.
    if (!compact->item_sep_str || strlen(compact->item_sep_str) != 1) {
        av_log(tctx, AV_LOG_ERROR,
               "Item separator '%s' specified, but must contain a single character\n",
               compact->item_sep_str ? compact->item_sep_str : "");
        return AVERROR(EINVAL);
    }
    compact->item_sep = compact->item_sep_str[0];

    const char *mode = compact->escape_mode_str ? compact->escape_mode_str : "";
    // These lists must name every fixed character that the chosen function changes. Text without a
    // hit in the table never reaches that function, so a character left out here would be written
    // raw.
    const char *special = "";
    if (!strcmp(mode, "none")) {
        compact->escape_str = none_escape_str;
    } else if (!strcmp(mode, "c")) {
        compact->escape_str = c_escape_str;
        special = "\b\f\n\r\\";
    } else if (!strcmp(mode, "csv")) {
        compact->escape_str = csv_escape_str;
        special = "\"\n\r";
    } else {
        av_log(tctx, AV_LOG_ERROR, "Unknown escape mode '%s'\n", mode);
        return AVERROR(EINVAL);
    }
    memset(compact->special, 0, sizeof(compact->special));
    for (const char *p = special; *p; p++)
        compact->special[static_cast<unsigned char>(*p)] = 1;
    // The separator is known only at run time and is added here. In "none" mode the table stays
    // all zero, so text containing the separator is written unchanged.
    if (compact->escape_str != none_escape_str)
        compact->special[static_cast<unsigned char>(compact->item_sep)] = 1;
    return 0;
}

// Either prepares the prefix for a nested section, writing nothing yet, or starts a new line. The
// chosen way is kept per level for the footer.
static void compact_print_section_header(AVTextContext *tctx, const void *data)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];
    const AVTextSection *parent = tf_parent_section(tctx);
    AVBPrint *buf = &tctx->level_buf[tctx->level];

    compact->terminate_line[tctx->level] = 1;
    av_bprint_clear(buf);

    // Typed sections always nest under a parent; others do so only if they are no array and the
    // parent is neither wrapper nor array. An array inside a plain section therefore goes to the
    // other branch.
    if (parent && ((section->flags & SECTION_FLAG_HAS_TYPE) ||
                   (!(section->flags & SECTION_FLAG_ARRAY) && !tf_is_wrapper_or_array(parent)))) {
        // Nested entries continue the parent's line with a prefix.
        compact->nested_section[tctx->level] = 1;
        // Starting from the parent's prefix makes deeper levels add up. With an empty parent
        // prefix and the element name "tag", the prefix is "tag:" and an entry reads
        // "tag:title=x".
        av_bprintf(buf, "%s%s", tctx->level_buf[tctx->level - 1].str,
                   section->element_name ? section->element_name : section->name);
        if (section->flags & SECTION_FLAG_HAS_TYPE) {
            const char *type = section->get_type ? section->get_type(data) : nullptr;
            av_bprint_chars(buf, '/', 1);
            // The type is reduced to lower-case letters, digits and '_', so "Display Matrix"
            // becomes "display_matrix". With no type function or a null type, nothing follows the
            // slash.
            for (const char *p = type ? type : ""; *p; p++) {
                char c = *p;
                if (c >= 'A' && c <= 'Z')
                    c = c - 'A' + 'a';
                else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
                    c = '_';
                av_bprint_chars(buf, c, 1);
            }
        }
        av_bprint_chars(buf, ':', 1);
        // The nested section goes on counting from its parent, as both share a line: if the parent
        // has already printed fields, the first nested entry sees a nonzero count and puts a
        // separator in front.
        tctx->item_count[tctx->level] = tctx->item_count[tctx->level - 1];
    } else {
        TfPiece out(tctx);
        // An array prints no name of its own, but its contents follow on the parent's line, so
        // fields already there must be separated from them.
        if (parent && (section->flags & SECTION_FLAG_ARRAY) && !tf_is_wrapper_or_array(parent) &&
            tctx->item_count[tctx->level - 1])
            out.put(compact->item_sep);
        // The name brings its own separator, because the first entry adds none while the item
        // count is zero.
        if (compact->print_section && !tf_is_wrapper_or_array(section)) {
            out.put(section->name);
            out.put(compact->item_sep);
        }
        // The piece has no destructor that writes, so text not flushed here would be lost.
        out.flush();
    }
}

static void compact_print_section_footer(AVTextContext *tctx)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];

    // Nested sections leave the line open for the parent, whose own footer ends it. Wrappers and
    // arrays have no line to end.
    if (!compact->nested_section[tctx->level] && compact->terminate_line[tctx->level] &&
        !tf_is_wrapper_or_array(section))
        writer_w8(tctx, '\n');
}

static bool has_special(const CompactContext *compact, const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (compact->special[static_cast<unsigned char>(text[i])])
            return true;
    return false;
}

// Writes text through the escape function when it holds a character the
// escape mode changes.
static void put_escaped(TfPiece &out, AVTextContext *tctx, const CompactContext *compact,
                        const char *text, size_t len, bool special)
{
    // The plain path writes exactly len bytes, while the escape path ignores len and reads up to
    // the terminator. Text flagged as special must therefore be NUL-terminated.
    if (!special) {
        out.put(text, len);
        return;
    }
    AVBPrint buf;
    av_bprint_init(&buf, 1, AV_BPRINT_SIZE_UNLIMITED);
    // The returned pointer may point into buf, so it has to be copied into the piece before the
    // buffer is finalized.
    out.put(compact->escape_str(&buf, text, compact->item_sep, tctx));
    av_bprint_finalize(&buf, nullptr);
}

// One entry: the separator, then the prefix, the key, '=' and the value. A
// key may be a free tag name holding the separator or a quote, so it is
// escaped like the value. csv quotes such a field as a whole, since a quote
// that opens in the middle of a field is no quote to a csv reader.
// Integers are never escaped themselves.
static void compact_print_entry(AVTextContext *tctx, const char *key, const char *value,
                                size_t value_len, bool value_special)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    // Holds text only for nested sections; otherwise it was cleared by the header and adds
    // nothing.
    const AVBPrint &prefix = tctx->level_buf[tctx->level];

    TfPiece out(tctx);
    if (tctx->item_count[tctx->level])
        out.put(compact->item_sep);
    // Without keys the section prefix is dropped too, and only the value is written.
    if (compact->nokey) {
        put_escaped(out, tctx, compact, value, value_len, value_special);
    } else {
        const size_t key_len = strlen(key);
        const bool key_special = has_special(compact, key, key_len);
        // Key and value are joined first and quoted once: the key "a,b" with the value "x" gives
        // "a,b=x" inside a single pair of quotes.
        if (compact->escape_str == csv_escape_str && (key_special || value_special)) {
            AVBPrint field;
            av_bprint_init(&field, 1, AV_BPRINT_SIZE_UNLIMITED);
            av_bprintf(&field, "%s%s=", prefix.str, key);
            av_bprint_append_data(&field, value, static_cast<unsigned>(value_len));
            put_escaped(out, tctx, compact, field.str, field.len, true);
            av_bprint_finalize(&field, nullptr);
        } else {
            // Here the parts can be escaped one by one: in "c" mode with '|', the key a|b and the
            // value x give a\|b=x.
            out.put(prefix);
            put_escaped(out, tctx, compact, key, key_len, key_special);
            out.put('=');
            put_escaped(out, tctx, compact, value, value_len, value_special);
        }
    }
    out.flush();
}

static void compact_print_str(AVTextContext *tctx, const char *key, const char *value)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    // One scan answers both questions. If it reaches the terminator, the value is plain and the
    // distance walked is its length; only a value with a special character needs a separate
    // strlen. The value must not be null.
    const char *p = value;
    while (*p && !compact->special[static_cast<unsigned char>(*p)])
        p++;
    const bool special = *p != '\0';
    compact_print_entry(tctx, key, value, special ? strlen(value) : static_cast<size_t>(p - value),
                        special);
}

static void compact_print_int(AVTextContext *tctx, const char *key, int64_t value)
{
    if (!tf_section_access_ok(tctx))
        return;
    // The longest result, "-9223372036854775808", takes 20 characters and a terminator.
    char digits[24];
    const size_t len = tf_format_int(digits, value);
    compact_print_entry(tctx, key, digits, len, false);
}

const AVTextFormatDef avtextformatter_compact = {
    .priv_class = &compact_class,
    .priv_size = sizeof(CompactContext),
    .name = "compact",
    .init = compact_init,
    .uninit = nullptr,
    .print_section_header = compact_print_section_header,
    .print_section_footer = compact_print_section_footer,
    .print_integer = compact_print_int,
    .print_string = compact_print_str,
    .flags = FMT_FLAG_OPTIONAL_FIELDS,
};

// Shares all functions and the context struct with "compact"; only the name and the option class
// differ, so a change to any of those functions affects both formats.
const AVTextFormatDef avtextformatter_csv = {
    .priv_class = &csv_class,
    .priv_size = sizeof(CompactContext),
    .name = "csv",
    .init = compact_init,
    .uninit = nullptr,
    .print_section_header = compact_print_section_header,
    .print_section_footer = compact_print_section_footer,
    .print_integer = compact_print_int,
    .print_string = compact_print_str,
    .flags = FMT_FLAG_OPTIONAL_FIELDS,
};
