// Fuzzing entry point: the text output's string validation. The first byte
// picks the formatter, the validation mode and its replacement; the rest,
// split at NUL bytes, is printed as keys and values through every section
// kind, and validated on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "avtextformat.h"
#include "avtextwriters.h"

namespace {

enum { S_ROOT, S_STREAMS, S_STREAM, S_TAGS, S_GRAPH, S_NODE, S_LINK, S_COUNT };

// Rows stand in the order of the enum, so a row's index equals its id. Child lists hold ids and
// end with -1; a new section needs an enum entry before S_COUNT and a row at the same place.
const AVTextSection sections[] = {
    { S_ROOT, "root", SECTION_FLAG_WRAPPER, { S_STREAMS, S_GRAPH, -1 } },
    { S_STREAMS, "streams", SECTION_FLAG_ARRAY, { S_STREAM, -1 } },
    { S_STREAM, "stream", 0, { S_TAGS, -1 } },
    { S_TAGS, "tags", SECTION_FLAG_VARIABLE_FIELDS, { -1 }, "tag", "stream_tags" },
    { S_GRAPH, "graph", SECTION_FLAG_SUBGRAPH, { S_NODE, S_LINK, -1 } },
    { S_NODE, "node", SECTION_FLAG_NODE | SECTION_FLAG_DIV, { -1 }, nullptr, nullptr, nullptr,
      "id" },
    { S_LINK, "link", SECTION_FLAG_LINK, { -1 }, nullptr, nullptr, nullptr, nullptr, "src",
      "dest", "kind" },
};

// The number of entries must match the modulus 9 used to pick one.
const AVTextFormatDef *const formatters[] = {
    &avtextformatter_default, &avtextformatter_compact, &avtextformatter_csv,
    &avtextformatter_flat,    &avtextformatter_ini,     &avtextformatter_json,
    &avtextformatter_xml,     &avtextformatter_mermaid, &avtextformatter_mermaidhtml,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    if (size < 1 || size > 8192)
        return 0;
    // One byte carries all choices. With 100, 100 % 9 = 1 picks compact, 100 / 9 = 11 and 11 % 3 =
    // 2 picks "fail", and 100 / 27 = 3 with 3 % 3 = 0 picks the first replacement. The choices
    // repeat every 81 values, so each combination occurs both with and without bit 0x80.
    const unsigned pick = data[0];
    const AVTextFormatDef *fmt = formatters[pick % 9];
    static const char *const modes[] = { "ignore", "replace", "fail" };
    static const char *const replacements[] = { "", "?", "\xEF\xBF\xBD" };
    std::string args = std::string("string_validation=") + modes[(pick / 9) % 3] +
                       ":string_validation_replacement=" + replacements[(pick / 27) % 3];

    std::vector<std::string> strings;
    std::string cur;
    for (size_t i = 1; i < size; i++) {
        if (!data[i]) {
            strings.push_back(cur);
            cur.clear();
        } else {
            cur += (char)data[i];
        }
    }
    strings.push_back(cur);
    // At least two strings are needed for the key and value loops to run once.
    while (strings.size() < 2)
        strings.push_back("");

    AVBPrint buf;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *wctx = nullptr;
    AVTextContext *tctx = nullptr;
    AVTextContextSettings settings = {};
    settings.show_optional_fields = -1;
    // If the writer cannot be created, the formatter is not opened and tctx stays null, which the
    // cleanup below tests for.
    if (avtextwriter_create_buffer(&wctx, &buf) >= 0 &&
        avtextformat_open(&tctx, fmt, wctx, args.c_str(), sections, S_COUNT, &settings,
                          nullptr) >= 0) {
        if (pick & 0x80)
            tctx->utf8_flags |= AV_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES;
        for (const std::string &s : strings) {
            // Starting from null keeps av_free harmless when validation fails without producing a
            // string.
            char *out = nullptr;
            avtextformat_validate_utf8(tctx, &out, s.c_str());
            av_free(out);
        }
        avtextformat_section_begin(tctx, nullptr, S_ROOT);
        avtextformat_section_begin(tctx, nullptr, S_STREAMS);
        avtextformat_section_begin(tctx, nullptr, S_STREAM);
        // Strings are taken in pairs and an odd last one is left out. Here only the second of each
        // pair is printed, under a fixed key; the tags section uses the first as the key.
        for (size_t i = 0; i + 1 < strings.size(); i += 2)
            avtextformat_print_string(tctx, "value", strings[i + 1].c_str(), PRINT_FLAG_VALIDATE);
        avtextformat_section_begin(tctx, nullptr, S_TAGS);
        for (size_t i = 0; i + 1 < strings.size(); i += 2)
            avtextformat_print_string(tctx, strings[i].c_str(), strings[i + 1].c_str(),
                                      PRINT_FLAG_VALIDATE);
        avtextformat_section_end(tctx);
        avtextformat_section_end(tctx);
        avtextformat_section_end(tctx);
        avtextformat_section_end(tctx);
        avtextformat_section_end(tctx);
    }
    // Teardown goes from user to used: the formatter before its writer, and the writer before the
    // buffer it was created on.
    if (tctx)
        avtextformat_close(&tctx);
    if (wctx)
        avtextwriter_close(&wctx);
    av_bprint_finalize(&buf, nullptr);
    return 0;
}
