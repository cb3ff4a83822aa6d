// Shared helpers of the text output tests: a context printing into a memory
// buffer, and a small catalogue.
#pragma once

#include <string>

extern "C" {
#include <libavutil/bprint.h>
}

#include "avtextformat.h"
#include "avtextwriters.h"

// As with the table below, each value equals a row index, and T_COUNT, being last, is the number
// of rows.
enum TestSectionId {
    T_ROOT,
    T_STREAMS,
    T_STREAM,
    T_TAGS,
    T_GRAPH,
    T_NODE,
    T_LINK,
    T_ENTITY,
    T_LONG,
    T_COUNT
};

// A static local in an inline function gives all test files the same table, valid until the
// program ends. The last row's name has 40 characters, for code that handles long names.
inline const AVTextSection *test_sections()
{
    static const AVTextSection s[] = {
        {T_ROOT, "root", SECTION_FLAG_WRAPPER, {T_STREAMS, -1}},
        {T_STREAMS, "streams", SECTION_FLAG_ARRAY, {T_STREAM, -1}},
        {T_STREAM, "stream", 0, {T_TAGS, -1}},
        {T_TAGS, "tags", SECTION_FLAG_VARIABLE_FIELDS, {-1}, "tag", "stream_tags"},
        {T_GRAPH, "graph", SECTION_FLAG_SUBGRAPH, {-1}},
        {T_NODE, "node", SECTION_FLAG_NODE | SECTION_FLAG_DIV, {-1}, nullptr, nullptr, nullptr, "id"},
        {T_LINK, "link", SECTION_FLAG_LINK, {-1}, nullptr, nullptr, nullptr, nullptr, "src", "dest", "kind"},
        {T_ENTITY, "entity", SECTION_FLAG_NODE | SECTION_FLAG_LINK, {-1}, nullptr, nullptr, nullptr, "id", "id", "ref", "kind"},
        {T_LONG, "a_very_long_section_name_beyond_31_chars", 0, {-1}},
    };
    return s;
}

// A context of one formatter writing into a buffer; text() is what it wrote.
struct BufferedContext {
    AVBPrint buf;
    AVTextWriterContext *wctx = nullptr;
    AVTextContext *tctx = nullptr;
    // A constructor can't return a code, so the result of the open is kept here; check it before
    // using the print helpers, which need tctx.
    int open_ret = 0;

    BufferedContext(const AVTextFormatDef *fmt, const char *args = nullptr,
                    const AVTextContextSettings *settings = nullptr, const char *hash = nullptr,
                    const AVTextSection *sections = test_sections(), int nb = T_COUNT)
    {
        av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
        avtextwriter_create_buffer(&wctx, &buf);
        // Used when the caller gives no settings: all zero except for the optional fields, as in
        // the test driver.
        AVTextContextSettings def = {};
        def.show_optional_fields = -1;
        open_ret = avtextformat_open(&tctx, fmt, wctx, args, sections, nb, settings ? settings : &def, hash);
    }
    ~BufferedContext()
    {
        // The context is null if the open failed. It goes first, then the writer, and last the
        // buffer that the writer appends to.
        if (tctx)
            avtextformat_close(&tctx);
        avtextwriter_close(&wctx);
        av_bprint_finalize(&buf, nullptr);
    }
    // Built from the length, so embedded zero bytes are kept.
    std::string text() const { return std::string(buf.str, buf.len); }
    void begin(int id, const AVTextSectionData *d = nullptr) { avtextformat_section_begin(tctx, d, id); }
    void end() { avtextformat_section_end(tctx); }
    void str(const char *k, const char *v, int flags = 0) { avtextformat_print_string(tctx, k, v, flags); }
    void num(const char *k, int64_t v, int flags = 0) { avtextformat_print_int(tctx, k, v, flags); }
};
