/*
 * Builds the speech library's parameter struct from the program's options. make_full_params starts
 * from the library's greedy defaults and overwrites them field by field; set_grammar then adds the
 * grammar fields to that same struct, because they need a rule array the caller has to own.
 * Several text fields are pointers into the options record's strings, so that record must stay
 * alive and unchanged for as long as the result is in use.
 */
#include "full_params.h"

bool grammar_requested(const whisper_params &params) {
    return !params.grammar_parsed.rules.empty() && !params.grammar_rule.empty();
}

whisper_full_params make_full_params(const whisper_params &params) {
    whisper_full_params w = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // A grammar forces beam search even when beam_size is 1.
    w.strategy = (params.beam_size > 1 || grammar_requested(params)) ? WHISPER_SAMPLING_BEAM_SEARCH
                                                                     : WHISPER_SAMPLING_GREEDY;
    w.print_realtime = false;
    w.print_progress = params.print_progress;
    w.print_timestamps = !params.no_timestamps;
    w.print_special = params.print_special;
    w.translate = params.translate;
    w.language = params.language.c_str();
    w.detect_language = params.detect_language;
    w.n_threads = params.n_threads;
    // A negative max_context keeps the library's own default; 0 is passed on as a real limit.
    if (params.max_context >= 0) w.n_max_text_ctx = params.max_context;
    w.offset_ms = params.offset_t_ms;
    w.duration_ms = params.duration_ms;
    // Limiting segment length relies on token times, so a positive max_len turns them on as well.
    w.token_timestamps = params.output_words || params.output_json_full || params.max_len > 0;
    w.thold_pt = params.word_thold;
    // Word output with no limit given gets 60; an explicit 30 stays 30, and without word output 0
    // stays 0.
    w.max_len = params.output_words && params.max_len == 0 ? 60 : params.max_len;
    w.split_on_word = params.split_on_word;
    w.audio_ctx = params.audio_ctx;
    w.debug_mode = params.debug_mode;
    w.tdrz_enable = params.tinydiarize;
    // Null, rather than an empty pattern, means no regex.
    w.suppress_regex = params.suppress_regex.empty() ? nullptr : params.suppress_regex.c_str();
    w.initial_prompt = params.prompt.c_str();
    w.carry_initial_prompt = params.carry_initial_prompt;
    w.no_timestamps = params.no_timestamps;
    w.suppress_nst = params.suppress_nst;
    w.greedy.best_of = params.best_of;
    w.beam_search.beam_size = params.beam_size;
    w.temperature = params.temperature;
    // A zero step switches off the retries at higher temperatures.
    w.temperature_inc = params.no_fallback ? 0.0f : params.temperature_inc;
    w.entropy_thold = params.entropy_thold;
    w.logprob_thold = params.logprob_thold;
    w.no_speech_thold = params.no_speech_thold;
    w.vad = params.vad;
    w.vad_model_path = params.vad_model.c_str();
    w.vad_params.threshold = params.vad_threshold;
    w.vad_params.min_speech_duration_ms = params.vad_min_speech_duration_ms;
    w.vad_params.min_silence_duration_ms = params.vad_min_silence_duration_ms;
    w.vad_params.max_speech_duration_s = params.vad_max_speech_duration_s;
    w.vad_params.speech_pad_ms = params.vad_speech_pad_ms;
    w.vad_params.samples_overlap = params.vad_samples_overlap;
    return w;
}

bool set_grammar(whisper_full_params &wparams, const whisper_params &params,
                 std::vector<const whisper_grammar_element *> &rules) {
    // The lookup comes before any write, so a failed call leaves wparams as it was.
    auto it = params.grammar_parsed.symbol_ids.find(params.grammar_rule);
    if (it == params.grammar_parsed.symbol_ids.end()) return false;
    wparams.grammar_rules = rules.data();
    wparams.n_grammar_rules = rules.size();
    wparams.i_start_rule = it->second;
    wparams.grammar_penalty = params.grammar_penalty;
    return true;
}
