// GBNF grammars: parsed into the rule encoding the speech library's
// grammar-constrained sampling reads, and printed back as text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <whisper.h>

namespace grammar_parser {

struct parse_state {
    // rule name -> rule id; ids are dense, in order of first appearance
    std::map<std::string, uint32_t> symbol_ids;
    // indexed by rule id; empty for a name that is used but never defined
    std::vector<std::vector<whisper_grammar_element>> rules;

    // The first element of each rule in id order (null for an empty rule).
    // Valid while the state is neither changed nor destroyed.
    std::vector<const whisper_grammar_element *> c_rules() const;
};

// Parses a whole grammar. A syntax error is reported on standard error and
// gives an empty state.
parse_state parse(const char *src);

// Prints every rule in GBNF form; an inconsistent state is reported on
// standard error and stops the printing.
void print_grammar(FILE *file, const parse_state &state);

}  // namespace grammar_parser
