// voxlet's option record, its command-line parser and the usage text.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "grammar-parser.h"

// Exit statuses of the command line.
enum {
    VOXLET_EXIT_HELP = 0,
    VOXLET_EXIT_NO_RESPONSE_FILE = 1,
    VOXLET_EXIT_USAGE = 2,  // unknown option, missing or invalid value, no input
};

struct whisper_params {
    int32_t n_threads = 4;
    int32_t n_processors = 1;
    int32_t offset_t_ms = 0;
    int32_t offset_n = 0;
    int32_t duration_ms = 0;
    int32_t progress_step = 5;
    int32_t max_context = -1;
    int32_t max_len = 0;
    int32_t best_of = 5;
    int32_t beam_size = 5;
    int32_t audio_ctx = 0;

    float word_thold = 0.01f;
    float entropy_thold = 2.40f;
    float logprob_thold = -1.00f;
    float no_speech_thold = 0.6f;
    float grammar_penalty = 100.0f;
    float temperature = 0.0f;
    float temperature_inc = 0.2f;

    bool debug_mode = false;
    bool translate = false;
    bool detect_language = false;
    bool diarize = false;
    bool tinydiarize = false;
    bool split_on_word = false;
    bool no_fallback = false;
    bool output_txt = false;
    bool output_vtt = false;
    bool output_srt = false;
    bool output_words = false;
    bool output_csv = false;
    bool output_json_flag = false;
    bool output_json_full = false;
    bool output_lrc = false;
    bool no_prints = false;
    bool print_special = false;
    bool print_colors = false;
    bool print_confidence = false;
    bool print_progress = false;
    bool no_timestamps = false;
    bool log_score = false;
    bool use_gpu = true;
    bool flash_attn = true;
    bool suppress_nst = false;
    bool carry_initial_prompt = false;

    std::string language = "en";
    std::string prompt;
    std::string font_path = "/System/Library/Fonts/Supplemental/Courier New Bold.ttf";
    std::string model = "models/ggml-base.en.bin";
    std::string grammar;
    std::string grammar_rule;
    std::string speaker_turn_text = " [SPEAKER_TURN]";
    std::string suppress_regex;
    std::string openvino_device = "CPU";
    std::string dtw;

    std::vector<std::string> input_files;
    std::vector<std::string> output_bases;

    grammar_parser::parse_state grammar_parsed;

    bool vad = false;
    std::string vad_model;
    float vad_threshold = 0.5f;
    int32_t vad_min_speech_duration_ms = 250;
    int32_t vad_min_silence_duration_ms = 100;
    float vad_max_speech_duration_s = FLT_MAX;
    int32_t vad_speech_pad_ms = 30;
    float vad_samples_overlap = 0.1f;
};

// The defaults that come from the system and the speech library: the thread
// count (at most 4, at least 1) and the library's greedy best-of count and
// beam size.
void whisper_params_set_defaults(whisper_params &params);

// Reads every argument after the program name into params. Ends the process
// on -h/--help (status 0), on an unknown option, a missing value or a value
// that is not a number in range (status 2).
void whisper_params_parse(int argc, char **argv, whisper_params &params);

void whisper_print_usage(int argc, char **argv, const whisper_params &params);

[[noreturn]] void requires_value_error(const std::string &arg);
