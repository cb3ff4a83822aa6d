// The library's transcription parameters for one input, from voxlet's options.
#pragma once

#include <vector>

#include <whisper.h>

#include "cli_params.h"

// Grammar-constrained sampling is asked for: a parsed grammar and a start rule.
bool grammar_requested(const whisper_params &params);

// Every field voxlet sets, apart from the grammar and the callbacks.
whisper_full_params make_full_params(const whisper_params &params);

// Points the grammar fields at rules (kept alive by the caller) and the start
// rule. False, with the fields left alone, when the start rule is not a name
// of the grammar.
bool set_grammar(whisper_full_params &wparams, const whisper_params &params,
                 std::vector<const whisper_grammar_element *> &rules);
