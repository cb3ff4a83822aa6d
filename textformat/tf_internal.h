// Helpers shared by the formatters.
#pragma once

#include "avtextformat.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Logs "Invalid section access at level %d" and answers false.
bool tf_section_access_fail(AVTextContext *tctx);

// True when a section is open at the current level (and at its parent's);
// otherwise logs "Invalid section access at level %d" and answers false.
// Inline: every entry passes here.
static inline bool tf_section_access_ok(AVTextContext *tctx)
{
    if (tctx->level < 0 || tctx->level >= SECTION_MAX_NB_LEVELS ||
        !tctx->open_sections[tctx->level] ||
        (tctx->level > 0 && !tctx->open_sections[tctx->level - 1]))
        return tf_section_access_fail(tctx);
    return true;
}

// The section open at the parent level, or null at level 0.
static inline const AVTextSection *tf_parent_section(const AVTextContext *tctx)
{
    return tctx->level > 0 ? tctx->open_sections[tctx->level - 1] : nullptr;
}

static inline bool tf_is_wrapper_or_array(const AVTextSection *s)
{
    return s && (s->flags & (SECTION_FLAG_WRAPPER | SECTION_FLAG_ARRAY));
}

// Element number of the section at the current level in its array parent.
static inline unsigned tf_element_number(const AVTextContext *tctx)
{
    const AVTextSection *parent = tf_parent_section(tctx);
    const AVTextSection *section = tctx->open_sections[tctx->level];
    if (parent && (parent->flags & SECTION_FLAG_NUMBERED_BY_TYPE))
        return tctx->item_count_by_section[tctx->level - 1][section->id];
    return tctx->item_count[tctx->level - 1];
}

// Decimal text of an integer, the same as "%" PRId64 gives it; `buf` holds
// at least 21 bytes. Returns the length.
static inline size_t tf_format_int(char *buf, int64_t value)
{
    char *end = std::to_chars(buf, buf + 20, value).ptr;
    *end = '\0';
    return static_cast<size_t>(end - buf);
}

// Writes an integer in decimal without going through a format string: entries
// are printed for every packet, and the printf family costs several times
// more than the conversion itself.
static inline void tf_put_int(AVTextContext *tctx, int64_t value)
{
    char buf[24];
    tf_format_int(buf, value);
    writer_put_str(tctx, buf);
}

// The text of one formatter call, gathered and handed to the writer in one
// piece: a writer call costs far more than copying the bytes, and an entry is
// made of several small parts. Everything is written by flush() before the
// call returns, so callers see the writer's content exactly as before.
struct TfPiece {
    AVTextContext *tctx;
    size_t len = 0;
    char buf[480];

    explicit TfPiece(AVTextContext *t) : tctx(t) {}
    TfPiece(const TfPiece &) = delete;
    TfPiece &operator=(const TfPiece &) = delete;

    void put(const char *s, size_t n)
    {
        while (n) {
            if (len == sizeof(buf) - 1)
                flush();
            size_t k = sizeof(buf) - 1 - len;
            if (k > n)
                k = n;
            memcpy(buf + len, s, k);
            len += k;
            s += k;
            n -= k;
        }
    }
    void put(const char *s) { put(s, strlen(s)); }
    // A print buffer's text; a buffer cut short by a failed allocation holds
    // fewer bytes than its length says.
    void put(const AVBPrint &bp) { put(bp.str, bp.len < bp.size ? bp.len : bp.size - 1); }
    void put(char c)
    {
        if (!c) { // a zero byte cannot travel inside the piece's text
            flush();
            writer_w8(tctx, 0);
            return;
        }
        if (len == sizeof(buf) - 1)
            flush();
        buf[len++] = c;
    }
    void put_int(int64_t value)
    {
        if (len + 21 >= sizeof(buf))
            flush();
        len += tf_format_int(buf + len, value);
    }
    void flush()
    {
        if (!len)
            return;
        buf[len] = '\0';
        writer_put_str(tctx, buf);
        len = 0;
    }
};
