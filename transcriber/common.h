// The general utility module linked with the transcriber: a parameter record
// for text-generation tools with its parser, a byte-pair vocabulary and
// tokenizer, two samplers, an energy-based voice-activity test, and small
// text helpers. voxlet itself uses only is_file_exist.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

struct gpt_params {
    int32_t seed = -1;  // -1: from the clock
    int32_t threads = 4;
    int32_t n_predict = 200;
    int32_t n_parallel = 1;
    int32_t batch_size = 8;
    int32_t context = 2048;
    int32_t gpu_layers = 0;
    bool ignore_eos = false;
    int32_t top_k = 40;
    float top_p = 0.9f;
    float temp = 0.9f;
    int32_t repeat_last_n = 64;
    float repeat_penalty = 1.00f;
    std::string model = "model.bin";
    std::string prompt;
    std::string token_test;
    bool interactive = false;
    int32_t interactive_port = -1;
};

// True when every argument was taken; false when a -f file does not open or
// a number does not read. -h, an unknown option or a missing value print the
// usage and end the process with status 0.
bool gpt_params_parse(int argc, char **argv, gpt_params &params);
void gpt_print_usage(int argc, char **argv, const gpt_params &params);
std::string get_next_arg(int &i, int argc, char **argv, const std::string &flag, gpt_params &params);

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;

    std::map<token, id> ids_by_token;
    std::map<id, token> tokens_by_id;
    std::vector<std::string> special_tokens;

    void add_special_token(const std::string &text);
};

// A flat JSON object of "text": number pairs.
std::map<std::string, int32_t> json_parse(const std::string &fname);
bool gpt_vocab_init(const std::string &fname, gpt_vocab &vocab);

void gpt_split_words(std::string str, std::vector<std::string> &words);
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text);

std::map<std::string, std::vector<gpt_vocab::id>> extract_tests_from_file(const std::string &fpath_test);
void test_gpt_tokenizer(gpt_vocab &vocab, const std::string &fpath_test);

gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab &vocab, const float *logits, int top_k, double top_p,
                                     double temp, std::mt19937 &rng);
gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab &vocab, const float *logits,
                                            const int32_t *last_n_tokens_data, size_t last_n_tokens_data_size,
                                            int top_k, double top_p, double temp, int repeat_last_n,
                                            float repeat_penalty, std::mt19937 &rng);

std::string gpt_random_prompt(std::mt19937 &rng);

void high_pass_filter(std::vector<float> &data, float cutoff, float sample_rate);
// True when the last last_ms of the buffer are quiet against the whole.
bool vad_simple(std::vector<float> &pcmf32, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose);

// 1 - edit distance / longer length (two empty texts are alike: 1).
float similarity(const std::string &s0, const std::string &s1);
std::string replace(const std::string &s, const std::string &from, const std::string &to);
std::string trim(const std::string &s);

// Numbers as options give them: leading white space, a sign, then a decimal
// integer (in int32 range) or a floating-point number (decimal, hexadecimal,
// inf or nan; not one too large for a float); trailing text is ignored.
// False, with out untouched, when there is no such number.
bool read_int32(const std::string &text, int32_t &out);
bool read_float(const std::string &text, float &out);

// True when a read-only stream opens on path (a directory counts: its
// decoding then fails with its own message).
bool is_file_exist(const char *path);

// Writes text to path and runs the command line `command voice_id path`
// (command is the caller's own command line; the path is quoted).
bool speak_with_file(const std::string &command, const std::string &text, const std::string &path, int voice_id);
