// libFuzzer target: the GBNF parser and printer on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "grammar-parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = fopen("/dev/null", "w");
    std::string text(reinterpret_cast<const char *>(data), size);
    grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    grammar_parser::print_grammar(sink, state);
    // every reference names a rule that has an id
    for (const auto &rule : state.rules)
        for (const auto &e : rule)
            if (e.type == WHISPER_GRETYPE_RULE_REF && e.value >= state.rules.size() &&
                e.value >= state.symbol_ids.size())
                __builtin_trap();
    (void)state.c_rules();
    return 0;
}
