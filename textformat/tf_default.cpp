// "default": bracketed blocks of key=value lines.
#include "tf_internal.h"

#include <cinttypes>

// Prints each plain section as a bracketed block with one key=value line per entry. The header
// opens the block or, for a section inside another plain one, prints nothing and builds an
// upper-case prefix in the level buffer instead. The entry functions put that prefix before their
// keys, and the footer closes just those blocks that the header opened. The nested_section flags
// carry the header's decision to the footer, level by level.
struct DefaultContext {
    const AVClass *av_class;
    int nokey;
    int noprint_wrappers;
    int nested_section[SECTION_MAX_NB_LEVELS];
};

#define OFFSET(x) offsetof(DefaultContext, x)

// Each setting appears under a long and a short name that write the same field, so the defaults of
// a pair have to agree.
static const AVOption default_options[] = {
    {"noprint_wrappers", "do not print headers and footers", OFFSET(noprint_wrappers),
     AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {"nw", "do not print headers and footers", OFFSET(noprint_wrappers), AV_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, 0, nullptr},
    {"nokey", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0,
     nullptr},
    {"nk", "force no key printing", OFFSET(nokey), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr},
};

static const AVClass default_class = {
    .class_name = "default",
    .item_name = av_default_item_name,
    .option = default_options,
    .version = LIBAVUTIL_VERSION_INT,
};

// Only 'a' to 'z' are changed; at most 31 characters are used.
static const char *upcase_string(char *dst, size_t dst_size, const char *src)
{
    size_t i;
    // Stops one short of dst_size to leave room for the terminator, so dst_size must be at least
    // 1. Subtracting 32 maps 'a' (97) to 'A' (65).
    for (i = 0; src[i] && i < dst_size - 1; i++)
        dst[i] = (src[i] >= 'a' && src[i] <= 'z') ? src[i] - 32 : src[i];
    dst[i] = 0;
    return dst;
}

static void default_print_section_header(AVTextContext *tctx, const void *data)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    // Used for two names in turn. That works because the nested name is already copied into the
    // level buffer when the section name overwrites it.
    char buf[32];
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];
    const AVTextSection *parent = tf_parent_section(tctx);

    av_bprint_clear(&tctx->level_buf[tctx->level]);
    // The prefix extends the parent's, so nesting adds up: "tag" below an empty prefix gives
    // "TAG:", and "item" below that gives "TAG:ITEM:".
    if (parent && !tf_is_wrapper_or_array(parent)) {
        def->nested_section[tctx->level] = 1;
        av_bprintf(&tctx->level_buf[tctx->level], "%s%s:", tctx->level_buf[tctx->level - 1].str,
                   upcase_string(buf, sizeof(buf),
                                 section->element_name ? section->element_name : section->name));
    }

    // Tested only after the prefix is built: hiding the wrappers removes the bracket lines, but
    // nested keys keep their prefix.
    if (def->noprint_wrappers || def->nested_section[tctx->level] ||
        tf_is_wrapper_or_array(section))
        return;
    writer_printf(tctx, "[%s]\n", upcase_string(buf, sizeof(buf), section->name));
}

static void default_print_section_footer(AVTextContext *tctx)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    char buf[32];
    if (!tf_section_access_ok(tctx))
        return;
    const AVTextSection *section = tctx->open_sections[tctx->level];

    // Must stay the same condition as in the header, or blocks would be opened without being
    // closed or the other way round.
    if (def->noprint_wrappers || def->nested_section[tctx->level] ||
        tf_is_wrapper_or_array(section))
        return;
    writer_printf(tctx, "[/%s]\n", upcase_string(buf, sizeof(buf), section->name));
}

static void default_print_str(AVTextContext *tctx, const char *key, const char *value)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    TfPiece out(tctx);
    // The prefix belongs to the key and disappears with it, which leaves bare values, one per
    // line.
    if (!def->nokey) {
        out.put(tctx->level_buf[tctx->level]);
        out.put(key);
        out.put('=');
    }
    // The value is copied without escaping, so a line end inside it also breaks the output line.
    out.put(value);
    out.put('\n');
    out.flush();
}

static void default_print_int(AVTextContext *tctx, const char *key, int64_t value)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    if (!tf_section_access_ok(tctx))
        return;
    TfPiece out(tctx);
    if (!def->nokey) {
        out.put(tctx->level_buf[tctx->level]);
        out.put(key);
        out.put('=');
    }
    out.put_int(value);
    out.put('\n');
    // Writes what is still gathered; the piece is a local object and does not write by itself when
    // it goes out of scope.
    out.flush();
}

const AVTextFormatDef avtextformatter_default = {
    .priv_class = &default_class,
    .priv_size = sizeof(DefaultContext),
    .name = "default",
    .init = nullptr,
    .uninit = nullptr,
    .print_section_header = default_print_section_header,
    .print_section_footer = default_print_section_footer,
    .print_integer = default_print_int,
    .print_string = default_print_str,
    .flags = FMT_FLAG_OPTIONAL_FIELDS,
};
