// The text context: nesting state, entry gate, value formatting and string
// validation shared by every formatter.
#include "avtextformat.h"
#include "tf_internal.h"

#include "compat.h"
#include "zq_assert.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

// A broken internal rule ends the process: callers never reach it with user
// input.
#define TF_ASSERT_TEXT(cond, text) ZQ_ASSERT_TEXT_AT("zqtools/textformat/avtextformat", cond, text)

// Holds the state of one text output run and turns typed values into key/value strings for a
// formatter. avtextformat_open builds the context, section begin and end move `level` up and down,
// and the print functions work inside the innermost open section. The unit, time, dump and hash
// printers format into a buffer and hand it to avtextformat_print_string, while plain integers go
// to the formatter's print_integer. Both routes pass entry_gate and then raise item_count for the
// current level. This table serves both the lookup by name and the listing of formatter option
// classes.
static const AVTextFormatDef *const registered_formatters[] = {
    &avtextformatter_default, &avtextformatter_compact, &avtextformatter_csv,
    &avtextformatter_flat,    &avtextformatter_ini,     &avtextformatter_json,
    &avtextformatter_xml,     &avtextformatter_mermaid, &avtextformatter_mermaidhtml,
};

// The formatter can still be null here: open sets av_class and the defaults before it assigns the
// formatter, and a log call in between would land on the fallback name.
const char *text_context_item_name(void *ptr)
{
    AVTextContext *tctx = static_cast<AVTextContext *>(ptr);
    return tctx->formatter ? tctx->formatter->name : "textformat";
}

// Exposes the formatter's private data as the one child of the context. This is how av_opt_set
// with AV_OPT_SEARCH_CHILDREN, used in open, reaches options that belong to the formatter. Private
// data without a priv_class is not offered, because an option child has to start with an AVClass
// pointer.
void *text_context_child_next(void *obj, void *prev)
{
    AVTextContext *tctx = static_cast<AVTextContext *>(obj);
    if (!prev && tctx->formatter && tctx->formatter->priv_class && tctx->priv)
        return tctx->priv;
    return nullptr;
}

// The opaque iterator carries a table index cast to a pointer, so a null start means index 0. Each
// hit stores the index after it. At the end the table size is stored, so further calls keep
// returning null.
static const AVClass *text_context_child_class_iterate(void **iter)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*iter);
    const size_t n = sizeof(registered_formatters) / sizeof(registered_formatters[0]);
    for (; i < n; i++) {
        const AVClass *c = registered_formatters[i]->priv_class;
        if (c) {
            *iter = reinterpret_cast<void *>(i + 1);
            return c;
        }
    }
    *iter = reinterpret_cast<void *>(i);
    return nullptr;
}

#define OFFSET(x) offsetof(AVTextContext, x)

// Long and short names share one field, so setting either has the same effect. Defaults are
// applied in table order, which means that for such a pair the later row's default is the one that
// stays. The "sv" unit ties the ignore, replace and fail constants to the validation mode.
static const AVOption textcontext_options[] = {
    {"string_validation", "set string validation mode", OFFSET(string_validation),
     AV_OPT_TYPE_INT, {.i64 = STRING_VALIDATION_REPLACE}, 0, STRING_VALIDATION_NB - 1, 0, "sv"},
    {"sv", "set string validation mode", OFFSET(string_validation), AV_OPT_TYPE_INT,
     {.i64 = STRING_VALIDATION_REPLACE}, 0, STRING_VALIDATION_NB - 1, 0, "sv"},
    {"ignore", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = STRING_VALIDATION_IGNORE}, 0, 0, 0, "sv"},
    {"replace", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = STRING_VALIDATION_REPLACE}, 0, 0, 0, "sv"},
    {"fail", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = STRING_VALIDATION_FAIL}, 0, 0, 0, "sv"},
    {"string_validation_replacement", "set string validation replacement string",
     OFFSET(string_validation_replacement), AV_OPT_TYPE_STRING, {.str = ""}, 0, 0, 0, nullptr},
    {"svr", "set string validation replacement string", OFFSET(string_validation_replacement),
     AV_OPT_TYPE_STRING, {.str = "\xEF\xBF\xBD"}, 0, 0, 0, nullptr},
    {nullptr},
};

// av_log and the av_opt functions find this through the av_class pointer in the context, so that
// pointer has to be set before either is used on it.
static const AVClass textcontext_class = {
    .class_name = "AVTextContext",
    .item_name = text_context_item_name,
    .option = textcontext_options,
    .version = LIBAVUTIL_VERSION_INT,
    .child_next = text_context_child_next,
    .child_class_iterate = text_context_child_class_iterate,
};

// "0X" followed by the bytes as upper-case hex digits.
static void bprint_bytes(AVBPrint *bp, const uint8_t *ubuf, size_t ubuf_size)
{
    av_bprintf(bp, "0X");
    for (size_t i = 0; i < ubuf_size; i++)
        av_bprintf(bp, "%02X", ubuf[i]);
}

// "%.6f" of a value below 4e9 in magnitude, written to `out` (at least 20
// bytes); false for larger and non-finite values. The exact decimal value of
// the double times 10^6 is p + err (err from the fused multiply-add, exact);
// it is rounded to the nearest whole number, ties to even, as printf does.
// Below 2^52 p has a fraction step of at most 1/2, so |err| <= 1/4 and only
// floor(p) and floor(p) + 1 can be nearest; (p - n) - 0.5 is exact whenever
// it is close enough to -err to matter.
static bool format_fixed6_small(char *out, size_t *len, double value)
{
    // Works on the magnitude and adds the sign at the end, so rounding is symmetric around zero.
    const double a = std::fabs(value);
    // Written as a negated comparison so that NaN fails it too. The bound keeps p below 4e15,
    // which is under 2^52.
    if (!(a < 4.0e9))
        return false;
    const double p = a * 1e6;
    const double err = std::fma(a, 1e6, -p);
    const double n = std::floor(p);
    const double t = (p - n) - 0.5;
    uint64_t q = static_cast<uint64_t>(n);
    // Rounds up when the exact fraction is above one half, or on a tie when q is odd. 0.0078125
    // gives p = 7812.5 and err = 0, a tie with q even, so the text is 0.007812. 0.0234375 gives
    // 23437.5 with q odd, so q becomes 23438 and the text 0.023438.
    if (t > -err || (t == -err && (q & 1)))
        q++;
    char *o = out;
    if (std::signbit(value)) // also "-0.000000", like printf
        *o++ = '-';
    // The whole part has at most 10 digits here, so sign, digits, point, six decimals and the
    // terminator take at most 19 bytes.
    o = std::to_chars(o, o + 12, q / 1000000).ptr;
    *o++ = '.';
    unsigned f = static_cast<unsigned>(q % 1000000);
    // Filled from the right so that leading zeros are kept: f = 7812 becomes 007812.
    for (int i = 5; i >= 0; i--) {
        o[i] = static_cast<char>('0' + f % 10);
        f /= 10;
    }
    o += 6;
    *o = '\0';
    *len = static_cast<size_t>(o - out);
    return true;
}

// The same text as snprintf(buf, size, "%.*f", precision, value), including
// the cut at `size` - 1 bytes and the returned full length. The conversion
// is exact and rounds like printf, at a fraction of its cost: times and
// values are printed for every packet and frame.
static int format_fixed(char *buf, size_t size, double value, int precision)
{
    // Longest fixed text of a double: sign, 309 digits, point, decimals.
    char text[320 + 16];
    size_t len;
    // The fast path writes straight into buf and does not cut, hence the demand for 20 bytes.
    // Smaller buffers, other precisions and values it refuses take the general path.
    if (precision == 6 && size >= 20 && format_fixed6_small(buf, &len, value))
        return static_cast<int>(len);
    // With 6 decimals the longest result is 1 + 309 + 1 + 6 = 317 bytes, which fits `text`.
    // to_chars adds no terminator, so one is written after the copy.
    std::to_chars_result r =
        std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) // cannot happen with the precisions used here
        return snprintf(buf, size, "%.*f", precision, value);
    len = static_cast<size_t>(r.ptr - text);
    // A size of 0 writes nothing and still returns the length. The test also keeps size - 1 from
    // wrapping around.
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    // This is the uncut length and may exceed what buf holds, so a caller using it as an offset
    // has to clamp it first.
    return static_cast<int>(len);
}

// Passes the variadic arguments on to the writer's own vprintf. The context has to have a writer
// by then; open stores the pointer without looking at it.
void writer_printf(AVTextContext *tctx, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    tctx->writer->writer->vprintf(tctx->writer, fmt, args);
    va_end(args);
}

// Tears the context down and sets the caller's pointer to null, returning the formatter's uninit
// result. The failure path of open also ends here, so uninit can run on a context whose init
// failed or was not reached. The writer and the section table are not released; they stay with the
// caller.
int avtextformat_close(AVTextContext **ptctx)
{
    if (!ptctx || !*ptctx)
        return AVERROR(EINVAL);
    AVTextContext *tctx = *ptctx;
    int ret = 0;

    av_hash_freep(&tctx->hash);
    // Runs while the private data and its options still exist, since uninit may need them.
    if (tctx->formatter && tctx->formatter->uninit)
        ret = tctx->formatter->uninit(tctx);
    // Option strings inside the private data are freed before the block that holds their pointers.
    if (tctx->formatter && tctx->formatter->priv_class && tctx->priv)
        av_opt_free(tctx->priv);
    for (int i = 0; i < SECTION_MAX_NB_LEVELS; i++)
        av_bprint_finalize(&tctx->level_buf[i], nullptr);
    av_freep(&tctx->priv);
    av_opt_free(tctx);
    av_freep(ptctx);
    return ret;
}

// Builds a context in a fixed order: defaults, private data, settings, option string, hash,
// replacement check, and the formatter's init last, so init sees the final configuration. *ptctx
// stays null unless all of it succeeds. Settings are copied as a struct, but the writer and
// section table are kept by pointer and have to outlive the context.
int avtextformat_open(AVTextContext **ptctx, const AVTextFormatDef *formatter,
                      AVTextWriterContext *writer, const char *args,
                      const AVTextSection *sections, int nb_sections,
                      const AVTextContextSettings *settings, const char *hash_name)
{
    TF_ASSERT_TEXT(ptctx && formatter, "ptctx && formatter");
    AVTextContext *tctx;
    int ret = 0;
    AVDictionary *opts = nullptr;
    const AVDictionaryEntry *opt = nullptr;

    *ptctx = nullptr;
    tctx = static_cast<AVTextContext *>(av_mallocz(sizeof(*tctx)));
    if (!tctx)
        return AVERROR(ENOMEM);
    // Done before the first jump to `fail`, because close finalizes every level buffer.
    for (int i = 0; i < SECTION_MAX_NB_LEVELS; i++)
        av_bprint_init(&tctx->level_buf[i], 1, AV_BPRINT_SIZE_UNLIMITED);
    tctx->av_class = &textcontext_class;
    av_opt_set_defaults(tctx);

    // The formatter is known from here on, so a failed open can be closed
    // like any other context.
    tctx->formatter = formatter;
    if (formatter->priv_size > 0) {
        tctx->priv = av_mallocz(formatter->priv_size);
        if (!tctx->priv) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
    }
    if (settings)
        tctx->settings = *settings;

    if (nb_sections > SECTION_MAX_NB_SECTIONS) {
        av_log(tctx, AV_LOG_ERROR,
               "The number of section definitions (%d) is larger than the maximum allowed (%d)\n",
               nb_sections, SECTION_MAX_NB_SECTIONS);
        ret = AVERROR(EINVAL);
        goto fail;
    }

    // Means that no section is open; the first section_begin raises it to 0.
    tctx->level = -1;
    tctx->section_table = sections;
    tctx->writer = writer;
    tctx->nb_sections = nb_sections;

    // The first member of the private struct has to be its AVClass pointer. av_opt_set_defaults
    // reads the option table through it, so it is stored first.
    if (formatter->priv_class && tctx->priv) {
        *static_cast<const AVClass **>(tctx->priv) = formatter->priv_class;
        av_opt_set_defaults(tctx->priv);
    }

    if (args) {
        // Options have the form key=value, separated by colons: "a=1:b=2" gives two entries.
        ret = av_dict_parse_string(&opts, args, "=", ":", 0);
        if (ret < 0) {
            av_log(tctx, AV_LOG_ERROR,
                   "Failed to parse option string '%s' provided to textformat context\n", args);
            goto fail;
        }
        while ((opt = av_dict_iterate(opts, opt))) {
            // Searches the context's own options and the formatter's. A key found in neither is an
            // error and makes the whole open fail.
            ret = av_opt_set(tctx, opt->key, opt->value, AV_OPT_SEARCH_CHILDREN);
            if (ret < 0) {
                av_log(tctx, AV_LOG_ERROR,
                       "Failed to set option '%s' with value '%s' provided to textformat context\n",
                       opt->key, opt->value);
                goto fail;
            }
        }
        av_dict_free(&opts);
    }

    if (hash_name) {
        ret = av_hash_alloc(&tctx->hash, hash_name);
        if (ret < 0) {
            // av_hash_alloc reports an unknown name as EINVAL, and then the known names are
            // listed. Other errors, such as lack of memory, pass without the list.
            if (ret == AVERROR(EINVAL)) {
                const char *n;
                av_log(nullptr, AV_LOG_ERROR, "Unknown hash algorithm '%s'\nKnown algorithms:",
                       hash_name);
                for (int i = 0; (n = av_hash_names(i)); i++)
                    av_log(nullptr, AV_LOG_ERROR, " %s", n);
                av_log(nullptr, AV_LOG_ERROR, "\n");
            }
            goto fail;
        }
    }

    // The replacement text must itself be valid.
    if (tctx->string_validation_replacement) {
        // Checked once here because avtextformat_validate_utf8 inserts this text as it stands,
        // without decoding its own output.
        const uint8_t *p = reinterpret_cast<const uint8_t *>(tctx->string_validation_replacement);
        const uint8_t *endp = p + strlen(tctx->string_validation_replacement);
        while (*p) {
            const uint8_t *p0 = p;
            int32_t code;
            if (av_utf8_decode(&code, &p, endp, tctx->utf8_flags) < 0) {
                AVBPrint bp;
                av_bprint_init(&bp, 0, AV_BPRINT_SIZE_AUTOMATIC);
                bprint_bytes(&bp, p0, p - p0);
                av_log(tctx, AV_LOG_ERROR,
                       "Invalid UTF8 sequence %s found in string validation replace '%s'\n",
                       bp.str, tctx->string_validation_replacement);
                av_bprint_finalize(&bp, nullptr);
                ret = AVERROR_INVALIDDATA;
                goto fail;
            }
        }
    }

    if (formatter->init) {
        ret = formatter->init(tctx);
        if (ret < 0)
            goto fail;
    }

    *ptctx = tctx;
    return 0;

fail:
    // Covers jumps out of the option loop, where the dictionary is still filled. After a normal
    // pass it is already null and this does nothing.
    av_dict_free(&opts);
    avtextformat_close(&tctx);
    return ret;
}

// Opens a section one level deeper and lets the formatter print its header. An unknown id is
// logged and leaves the level unchanged.
void avtextformat_section_begin(AVTextContext *tctx, const void *data, int section_id)
{
    if (section_id < 0 || section_id >= tctx->nb_sections) {
        av_log(tctx, AV_LOG_ERROR, "Invalid section_id for section_header: %d\n", section_id);
        return;
    }
    tctx->level++;
    // Tested after the increment and before any array is indexed with the new level. Nesting too
    // deep ends the process.
    TF_ASSERT_TEXT(tctx->level < SECTION_MAX_NB_LEVELS, "tctx->level < 12");

    // Slots are reused by sections that follow one another at the same depth, so counts left by
    // the previous one have to be cleared.
    tctx->item_count[tctx->level] = 0;
    memset(tctx->item_count_by_section[tctx->level], 0,
           sizeof(tctx->item_count_by_section[tctx->level]));
    // Set before the header is printed, so the formatter finds the new section at the current
    // level.
    tctx->open_sections[tctx->level] = &tctx->section_table[section_id];

    if (tctx->formatter->print_section_header)
        tctx->formatter->print_section_header(tctx, data);
}

// Closes the innermost section. The parent's counts rise here and not in section_begin, so the
// header of a third child sees 2 in its parent's item_count while its footer sees 3, if the parent
// holds nothing else.
void avtextformat_section_end(AVTextContext *tctx)
{
    if (tctx->level < 0 || tctx->level >= SECTION_MAX_NB_LEVELS) {
        av_log(tctx, AV_LOG_ERROR, "Invalid level for section_footer: %d\n", tctx->level);
        return;
    }
    int section_id = tctx->open_sections[tctx->level]->id;
    int parent_section_id =
        tctx->level ? tctx->open_sections[tctx->level - 1]->id : -1; // root has no parent

    if (parent_section_id >= 0) {
        tctx->item_count[tctx->level - 1]++;
        // Indexed by the id stored in the table entry, so that id has to lie within the count
        // array.
        tctx->item_count_by_section[tctx->level - 1][section_id]++;
    }
    if (tctx->formatter->print_section_footer)
        tctx->formatter->print_section_footer(tctx);
    // Lowered last, because the footer still needs the closing section at the current level.
    tctx->level--;
}

// The gate every entry passes before it reaches the formatter.
static bool entry_gate(AVTextContext *tctx, const char *key, bool have_val, int flags)
{
    if (tctx->settings.show_optional_fields == 0)
        return false;
    // With the setting at -1 the formatter decides: optional entries are dropped unless it carries
    // FMT_FLAG_OPTIONAL_FIELDS.
    if (tctx->settings.show_optional_fields == -1 && (flags & PRINT_FLAG_OPTIONAL) &&
        !(tctx->formatter->flags & FMT_FLAG_OPTIONAL_FIELDS))
        return false;
    // Comes after the tests on optional fields, so an entry they drop may have a null value. One
    // that gets this far needs a key, a value and an open section, and the key filter can rely on
    // a non-null key.
    TF_ASSERT_TEXT(key && have_val && tctx->level >= 0 && tctx->level < SECTION_MAX_NB_LEVELS,
                   "key && val && tctx->level >= 0 && tctx->level < 12");
    if (tctx->settings.key_filter && !tctx->settings.key_filter(tctx, key))
        return false;
    return true;
}

// An entry stopped by the gate is not counted. One that passes is counted even if the formatter
// has no print_integer.
void avtextformat_print_int(AVTextContext *tctx, const char *key, int64_t val, int flags)
{
    if (!entry_gate(tctx, key, true, flags))
        return;
    if (tctx->formatter->print_integer)
        tctx->formatter->print_integer(tctx, key, val);
    // Raised after printing, so the formatter sees the number of earlier items, 0 for the first
    // one in a section.
    tctx->item_count[tctx->level]++;
}

// Copies src into a new string, treating each invalid sequence as string_validation says. With "?"
// as replacement, an `a`, a lone 0xFF byte and a `b` become "a?b". The caller frees *dstp, also
// after AVERROR_INVALIDDATA, when it holds the text before the bad sequence. If memory runs out,
// *dstp is null.
int avtextformat_validate_utf8(AVTextContext *tctx, char **dstp, const char *src)
{
    const uint8_t *p, *endp;
    AVBPrint dstbuf;
    int invalid_chars_nb = 0, ret = 0;

    av_bprint_init(&dstbuf, 0, AV_BPRINT_SIZE_UNLIMITED);
    endp = reinterpret_cast<const uint8_t *>(src) + strlen(src);
    for (p = reinterpret_cast<const uint8_t *>(src); *p;) {
        int32_t code;
        // av_utf8_decode moves p forward even when it fails. The saved start gives the extent of
        // the sequence and the loop still advances.
        const uint8_t *p0 = p;
        if (av_utf8_decode(&code, &p, endp, tctx->utf8_flags) < 0) {
            AVBPrint bp;
            av_bprint_init(&bp, 0, AV_BPRINT_SIZE_AUTOMATIC);
            bprint_bytes(&bp, p0, p - p0);
            av_log(tctx, AV_LOG_DEBUG, "Invalid UTF-8 sequence '%s' found in string '%s'\n",
                   bp.str, src);
            av_bprint_finalize(&bp, nullptr);
            invalid_chars_nb++;

            switch (tctx->string_validation) {
            case STRING_VALIDATION_FAIL:
                av_log(tctx, AV_LOG_ERROR, "Invalid UTF-8 sequence found in string '%s'\n", src);
                ret = AVERROR_INVALIDDATA;
                goto end;
            case STRING_VALIDATION_REPLACE:
                av_bprintf(&dstbuf, "%s", tctx->string_validation_replacement);
                break;
            default: // ignore: keep the bytes as they are
                av_bprint_append_data(&dstbuf, reinterpret_cast<const char *>(p0), p - p0);
                break;
            }
        } else {
            av_bprint_append_data(&dstbuf, reinterpret_cast<const char *>(p0), p - p0);
        }
    }

    if (invalid_chars_nb && tctx->string_validation == STRING_VALIDATION_REPLACE)
        av_log(tctx, AV_LOG_WARNING,
               "%d invalid UTF-8 sequence(s) found in string '%s', replaced with '%s'\n",
               invalid_chars_nb, src, tctx->string_validation_replacement);

end:
    // An append to the buffer reports no error, so a failed allocation shows up only in this test.
    // It takes precedence over a validation error.
    if (!av_bprint_is_complete(&dstbuf)) {
        av_bprint_finalize(&dstbuf, nullptr);
        *dstp = nullptr;
        return AVERROR(ENOMEM);
    }
    av_bprint_finalize(&dstbuf, dstp);
    if (!*dstp)
        return AVERROR(ENOMEM);
    return ret;
}

// Sends one string entry to the formatter and counts it. With PRINT_FLAG_VALIDATE, key and value
// are first copied through avtextformat_validate_utf8, and if either fails nothing is printed, but
// the item is still counted and the error returned. An entry dropped by the gate returns 0.
int avtextformat_print_string(AVTextContext *tctx, const char *key, const char *val, int flags)
{
    const AVTextSection *section;
    int ret = 0;

    if (!entry_gate(tctx, key, val != nullptr, flags))
        return 0;
    section = tctx->open_sections[tctx->level];

    if (flags & PRINT_FLAG_VALIDATE) {
        char *key1 = nullptr, *val1 = nullptr;
        ret = avtextformat_validate_utf8(tctx, &key1, key);
        if (ret < 0)
            goto end;
        ret = avtextformat_validate_utf8(tctx, &val1, val);
        if (ret < 0)
            goto end;
        if (tctx->formatter->print_string)
            tctx->formatter->print_string(tctx, key1, val1);
    // Reached by success and failure alike. val1 is still null if the key failed, which av_free
    // accepts.
    end:
        if (ret < 0)
            av_log(tctx, AV_LOG_ERROR, "Invalid key=value string combination %s=%s in section %s\n",
                   key, val, section->unique_name ? section->unique_name : section->name);
        av_free(key1);
        av_free(val1);
    } else if (tctx->formatter->print_string) {
        tctx->formatter->print_string(tctx, key, val);
    }

    tctx->item_count[tctx->level]++;
    return ret;
}

// Entries made by the value printers go through the gate without flags.
static void print_formatted(AVTextContext *tctx, const char *key, const char *val)
{
    // Without PRINT_FLAG_VALIDATE the result is 0 on every path, so it can be dropped.
    avtextformat_print_string(tctx, key, val, 0);
}

// The row number is the power of 1024 or 1000, which lets the index be computed from a logarithm.
static const struct {
    double bin_val;
    double dec_val;
    const char *bin_str;
    const char *dec_str;
} si_prefixes[] = {
    {1.0, 1.0, "", ""},
    {1.024e3, 1e3, "Ki", "K"},
    {1.048576e6, 1e6, "Mi", "M"},
    {1.073741824e9, 1e9, "Gi", "G"},
    {1.099511627776e12, 1e12, "Ti", "T"},
    {1.125899906842624e15, 1e15, "Pi", "P"},
};
// Index of the last row; it has to change together with the table.
static const int si_prefix_max = 5;

// Turns a logarithm into a table row by cutting off the fraction. 48000 gives log10 / 3 = 1.56 and
// so row 1, K. Zero, negatives and NaN give row 0; anything past the table gives the last row.
static int clamp_prefix_index(double x)
{
    if (!(x > 0)) // also NaN
        return 0;
    if (x >= si_prefix_max)
        return si_prefix_max;
    return static_cast<int>(x);
}

// Appends to the text already in buf, which has to be terminated within size. Prefix and unit
// share one space, as in "48 KHz".
static void append_unit_suffix(AVTextContext *tctx, char *buf, size_t size, const char *prefix,
                               const char *unit)
{
    size_t len = strlen(buf);
    if (tctx->settings.show_unit && unit) {
        if (*prefix || *unit)
            snprintf(buf + len, size - len, " %s%s", prefix, unit);
    } else if (*prefix) {
        snprintf(buf + len, size - len, " %s", prefix);
    }
}

// H:MM:SS.micro, computed in whole numbers so that huge or non-finite values
// cannot overflow; negative values of a minute or more carry one leading sign.
static void format_sexagesimal(char *buf, size_t size, double secs)
{
    // The limit lies below the largest int64_t, which keeps the cast further down defined.
    if (!std::isfinite(secs) || std::fabs(secs) >= 9.0e18) {
        snprintf(buf, size, "%f", secs);
        return;
    }
    const char *sign = "";
    if (secs <= -60.0) {
        sign = "-";
        secs = -secs;
    }
    // 3725.5 gives 62 minutes, printed as 1:02:05.500000. -90.5 has its sign taken off above and
    // prints as -0:01:30.500000.
    int64_t mins = static_cast<int64_t>(secs) / 60;
    snprintf(buf, size, "%s%" PRId64 ":%02d:%09.6f", sign, mins / 60, static_cast<int>(mins % 60),
             secs - static_cast<double>(mins) * 60);
}

// Prints an integer, scaled by a prefix if the settings ask for it. 2048 in the bytes format with
// binary prefixes gives row 1 and 2, so "2 Ki" plus any unit; 1536 gives "1.500000 Ki".
void avtextformat_print_unit_int(AVTextContext *tctx, const char *key, int64_t value,
                                 AVTextValueFormat fmt, const char *unit)
{
    TF_ASSERT_TEXT(fmt < AV_TEXTFORMAT_VALUE_FMT_DOUBLE, "fmt < AV_TEXTFORMAT_VALUE_FMT_DOUBLE");
    char buf[128];
    const char *prefix = "";

    if (!tctx->settings.use_prefix) {
        // Formats the integer itself and not a double, which could not hold every value above 2^53
        // exactly.
        tf_format_int(buf, value);
    } else {
        double v = static_cast<double>(value);
        // Zero, one and negative values have no useful logarithm for choosing a prefix and are
        // printed as they are.
        if (v <= 1) {
            tf_format_int(buf, value);
        } else {
            int index;
            bool binary = fmt == AV_TEXTFORMAT_VALUE_FMT_BYTES && tctx->settings.use_byte_binary_prefix;
            if (binary) {
                index = clamp_prefix_index(log2(v) / 10);
                v /= si_prefixes[index].bin_val;
                prefix = si_prefixes[index].bin_str;
            } else {
                index = clamp_prefix_index(log10(v) / 3);
                v /= si_prefixes[index].dec_val;
                prefix = si_prefixes[index].dec_str;
            }
            // A whole result is printed without decimals. After scaling, v is small enough for the
            // cast to long long.
            if (v == static_cast<double>(static_cast<long long>(v)))
                tf_format_int(buf, static_cast<long long>(v));
            else
                format_fixed(buf, sizeof(buf), v, 6);
        }
    }
    append_unit_suffix(tctx, buf, sizeof(buf), prefix, unit);
    print_formatted(tctx, key, buf);
}

// Floating-point counterpart of avtextformat_print_unit_int, with decimal prefixes only. Decibel
// values are converted from a linear ratio and get one decimal: 0.5 gives 20 * log10(0.5) = -6.02,
// printed as -6.0.
void avtextformat_print_unit_double(AVTextContext *tctx, const char *key, double value,
                                    AVTextValueFormat fmt, const char *unit)
{
    TF_ASSERT_TEXT(fmt >= AV_TEXTFORMAT_VALUE_FMT_DOUBLE, "fmt >= AV_TEXTFORMAT_VALUE_FMT_DOUBLE");
    char buf[128];
    const char *prefix = "";
    double v;
    bool decibels = false;

    if (fmt == AV_TEXTFORMAT_VALUE_FMT_DECIBELS) {
        v = 20 * log10(value);
        decibels = true;
    } else if (fmt == AV_TEXTFORMAT_VALUE_FMT_SECONDS && tctx->settings.use_sexagesimal) {
        // This notation takes neither prefix nor unit, so it returns before the suffix step.
        format_sexagesimal(buf, sizeof(buf), value);
        print_formatted(tctx, key, buf);
        return;
    } else {
        v = value;
    }

    // A ratio of 0 makes v minus infinity, so the finite test matters as well as the size test.
    if (tctx->settings.use_prefix && std::isfinite(v) && v > 1) {
        int index = clamp_prefix_index(log10(v) / 3);
        v /= si_prefixes[index].dec_val;
        prefix = si_prefixes[index].dec_str;
    }
    format_fixed(buf, sizeof(buf), v, decibels ? 1 : 6);
    append_unit_suffix(tctx, buf, sizeof(buf), prefix, unit);
    print_formatted(tctx, key, buf);
}

// Prints the two numbers as stored, without reducing the fraction or dividing, so a zero
// denominator does no harm.
void avtextformat_print_rational(AVTextContext *tctx, const char *key, AVRational q, char sep)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%d%c%d", q.num, sep, q.den);
    print_formatted(tctx, key, buf);
}

// Converts ticks to seconds: 3003 with a time base of 1/90000 prints as 0.033367. A timestamp is
// absent when it is AV_NOPTS_VALUE, a duration when it is 0, while a timestamp of 0 is a real
// time. Absent values become an optional "N/A", and time_base is not read for them.
void avtextformat_print_time(AVTextContext *tctx, const char *key, int64_t ts,
                             const AVRational *time_base, int is_duration)
{
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0)) {
        avtextformat_print_string(tctx, key, "N/A", PRINT_FLAG_OPTIONAL);
        return;
    }
    char buf[128];
    double d = static_cast<double>(ts) * av_q2d(*time_base);
    if (tctx->settings.use_sexagesimal) {
        format_sexagesimal(buf, sizeof(buf), d);
    } else {
        const char *prefix = "";
        if (tctx->settings.use_prefix && std::isfinite(d) && d > 1) {
            int index = clamp_prefix_index(log10(d) / 3);
            d /= si_prefixes[index].dec_val;
            prefix = si_prefixes[index].dec_str;
        }
        int n = format_fixed(buf, sizeof(buf), d, 6);
        // format_fixed returns the uncut length, so without this clamp buf + len could point past
        // the buffer.
        size_t len = n < static_cast<int>(sizeof(buf)) ? static_cast<size_t>(n) : sizeof(buf) - 1;
        if (tctx->settings.show_unit)
            snprintf(buf + len, sizeof(buf) - len, " %ss", prefix);
        else if (*prefix)
            snprintf(buf + len, sizeof(buf) - len, " %s", prefix);
    }
    print_formatted(tctx, key, buf);
}

// Uses the same rule for absent values as avtextformat_print_time, but prints the raw tick count.
void avtextformat_print_ts(AVTextContext *tctx, const char *key, int64_t ts, int is_duration)
{
    if ((!is_duration && ts == AV_NOPTS_VALUE) || (is_duration && ts == 0))
        avtextformat_print_string(tctx, key, "N/A", PRINT_FLAG_OPTIONAL);
    else
        avtextformat_print_int(tctx, key, ts, 0);
}

// Builds the whole dump as one string value that starts with a line break. Format 1 gives base64
// lines; other values give lines with offset, hex pairs and printable characters.
void avtextformat_print_data_dump(AVTextContext *tctx, const char *key, const uint8_t *data,
                                  int size)
{
    AVBPrint bp;
    unsigned offset = 0;

    // Lines are built by hand and appended whole: a packet's dump has
    // thousands of bytes, and a formatted print per byte dominated the run.
    const unsigned lines = size > 0 ? static_cast<unsigned>(size) / 16 + 1 : 0;
    // A hex line takes 10 + 41 + 16 + 1 = 68 bytes, and the 2 extra are the first line break and
    // the terminator. Very large estimates start small and let the buffer grow.
    av_bprint_init(&bp, lines * 68 + 2 < 1u << 26 ? lines * 68 + 2 : 0, AV_BPRINT_SIZE_UNLIMITED);
    av_bprint_chars(&bp, '\n', 1);
    if (tctx->settings.data_dump_format == 1) {
        while (size > 0) {
            // 60 is a multiple of 3, so each full chunk encodes to 80 characters without padding
            // and only the last line can end in "=".
            int l = FFMIN(size, 60);
            char b64[AV_BASE64_SIZE(60)];
            av_base64_encode(b64, sizeof(b64), data, l);
            av_bprint_append_data(&bp, b64, static_cast<unsigned>(strlen(b64)));
            av_bprint_chars(&bp, '\n', 1);
            data += l;
            size -= l;
        }
    } else {
        static const char hex[] = "0123456789abcdef";
        while (size > 0) {
            int l = FFMIN(size, 16);
            char line[80];
            char *o = line;
            // "%08x: "
            for (int shift = 28; shift >= 0; shift -= 4)
                *o++ = hex[(offset >> shift) & 15];
            *o++ = ':';
            *o++ = ' ';
            for (int i = 0; i < l; i++) {
                *o++ = hex[data[i] >> 4];
                *o++ = hex[data[i] & 15];
                // A space follows every second byte, giving groups of four hex digits.
                if (i & 1)
                    *o++ = ' ';
            }
            // Fills the hex column to 41 characters so that the text column lines up. A full line
            // has 32 digits and 8 spaces, leaving 1; a line of 5 bytes has 10 and 2, leaving 29.
            const int pad = 41 - 2 * l - l / 2;
            memset(o, ' ', pad);
            o += pad;
            for (int i = 0; i < l; i++)
                *o++ = data[i] >= 32 && data[i] <= 126 ? static_cast<char>(data[i]) : '.';
            *o++ = '\n';
            av_bprint_append_data(&bp, line, static_cast<unsigned>(o - line));
            offset += l;
            data += l;
            size -= l;
        }
    }
    print_formatted(tctx, key, bp.str);
    av_bprint_finalize(&bp, nullptr);
}

// Prints the digest as the algorithm name, a colon and hex digits. If open was given no hash name,
// no entry is made at all.
void avtextformat_print_hash(AVTextContext *tctx, const char *key, const uint8_t *data, int size)
{
    char buf[AV_HASH_MAX_SIZE * 2 + 64];
    if (!tctx->hash)
        return;
    // The one hash context made in open is reused, so it has to be reset before each block of
    // data.
    av_hash_init(tctx->hash);
    av_hash_update(tctx->hash, data, size);
    int len = snprintf(buf, sizeof(buf), "%s:", av_hash_get_name(tctx->hash));
    // The digits start right after the colon, and the size passed is what remains of buf.
    av_hash_final_hex(tctx->hash, reinterpret_cast<uint8_t *>(buf + len),
                      static_cast<int>(sizeof(buf)) - len);
    print_formatted(tctx, key, buf);
}

// Accepts a bare formatter name or one followed by "=" and options. For a formatter named json,
// "json" and "json=c=1" match but "jsonx" does not. Returns null if nothing fits.
const AVTextFormatDef *avtextformat_find_formatter(const char *name)
{
    if (!name)
        return nullptr;
    for (const AVTextFormatDef *f : registered_formatters) {
        size_t len = strlen(f->name);
        // Equal first len bytes prove that name is at least that long, so name[len] can be read.
        // Testing that byte lets one name be the start of another, whatever the table order.
        if (!strncmp(f->name, name, len) && (name[len] == '\0' || name[len] == '='))
            return f;
    }
    return nullptr;
}

// Returns false in every case, so a failed check can log and yield its result in one expression.
bool tf_section_access_fail(AVTextContext *tctx)
{
    av_log(tctx, AV_LOG_ERROR, "Invalid section access at level %d\n", tctx->level);
    return false;
}
