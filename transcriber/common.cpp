/*
 * Supplies helpers for language-model command-line programs: option parsing, vocabulary loading,
 * tokenizing, token sampling, simple audio checks and string utilities. gpt_vocab_init fills both
 * maps of a gpt_vocab through json_parse; gpt_tokenize looks texts up in one, and the samplers
 * take the number of logits from the size of the other. The vocabulary must therefore be loaded,
 * and special tokens added, before those calls. Both samplers scale the logits themselves and
 * share draw for the random choice. The number readers serve the options, the vocabulary and the
 * tokenizer tests alike.
 */
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// One word for the system's command interpreter, taken literally.
std::string quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

// Parses in 64 bits and narrows only after the range check, so 3000000000 is refused instead of
// wrapping. On failure out is left unchanged. Text after the number is ignored, which json_parse
// relies on when a value is followed by a line break before the closing brace.
bool read_int32(const std::string &text, int32_t &out) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = (int32_t)v;
    return true;
}

bool read_float(const std::string &text, float &out) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    float v = strtof(s, &end);
    // strtof may also report ERANGE for results too small to represent, so only an infinite result
    // counts as out of range: 1e50 is refused, while 1e-50 is accepted as a value at or near zero.
    if (end == s || (errno == ERANGE && std::isinf(v))) return false;
    out = v;
    return true;
}

// Advances the caller's index i onto the value, so the parsing loop continues after it. A next
// argument that begins with '-' counts as missing, and in that case the call prints the usage and
// does not return.
std::string get_next_arg(int &i, int argc, char **argv, const std::string &flag, gpt_params &params) {
    if (i + 1 < argc && argv[i + 1][0] != '-') return argv[++i];
    fprintf(stderr, "error: %s requires one argument.\n", flag.c_str());
    gpt_print_usage(argc, argv, params);
    exit(0);
}

bool gpt_params_parse(int argc, char **argv, gpt_params &params) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Numeric options only choose a destination here; reading and checking the value is then
        // shared below. A new int32 or float option needs just one more line in this chain.
        int32_t *int_member = nullptr;
        float *float_member = nullptr;
        if (arg == "-s" || arg == "--seed") int_member = &params.seed;
        else if (arg == "-t" || arg == "--threads") int_member = &params.threads;
        else if (arg == "-n" || arg == "--n_predict") int_member = &params.n_predict;
        else if (arg == "-np" || arg == "--n_parallel") int_member = &params.n_parallel;
        else if (arg == "--top_k") int_member = &params.top_k;
        else if (arg == "--repeat-last-n") int_member = &params.repeat_last_n;
        else if (arg == "-b" || arg == "--batch_size") int_member = &params.batch_size;
        else if (arg == "-c" || arg == "--context") int_member = &params.context;
        else if (arg == "-ngl" || arg == "--gpu-layers" || arg == "--n-gpu-layers") int_member = &params.gpu_layers;
        else if (arg == "--top_p") float_member = &params.top_p;
        else if (arg == "--temp") float_member = &params.temp;
        else if (arg == "--repeat-penalty") float_member = &params.repeat_penalty;

        if (int_member || float_member) {
            const std::string value = get_next_arg(i, argc, argv, arg, params);
            if (int_member ? !read_int32(value, *int_member) : !read_float(value, *float_member)) {
                fprintf(stderr, "error: invalid value '%s' for argument %s\n", value.c_str(), arg.c_str());
                gpt_print_usage(argc, argv, params);
                return false;
            }
        } else if (arg == "-p" || arg == "--prompt") {
            params.prompt = get_next_arg(i, argc, argv, arg, params);
        } else if (arg == "-m" || arg == "--model") {
            params.model = get_next_arg(i, argc, argv, arg, params);
        } else if (arg == "-tt" || arg == "--token_test") {
            params.token_test = get_next_arg(i, argc, argv, arg, params);
        } else if (arg == "--ignore-eos") {
            params.ignore_eos = true;
        } else if (arg == "-i" || arg == "--interactive") {
            params.interactive = true;
        } else if (arg == "-ip" || arg == "--interactive-port") {
            // Giving a port also switches interactive mode on, so -i is not needed beside it.
            params.interactive = true;
            const std::string value = get_next_arg(i, argc, argv, arg, params);
            if (!read_int32(value, params.interactive_port)) {
                fprintf(stderr, "error: invalid value '%s' for argument %s\n", value.c_str(), arg.c_str());
                gpt_print_usage(argc, argv, params);
                return false;
            }
        } else if (arg == "-f" || arg == "--file") {
            const std::string name = get_next_arg(i, argc, argv, arg, params);
            std::ifstream file(name, std::ios::binary);
            if (!file) {
                fprintf(stderr, "error: failed to open file '%s'\n", name.c_str());
                return false;
            }
            // The file is appended to the prompt while -p replaces it, so the order matters: -p A
            // -f F gives A followed by the file, but -f F -p A gives only A. One final newline is
            // dropped, which most editors add.
            params.prompt.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            if (!params.prompt.empty() && params.prompt.back() == '\n') params.prompt.pop_back();
        } else if (arg == "-h" || arg == "--help") {
            gpt_print_usage(argc, argv, params);
            exit(0);
        } else {
            fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            gpt_print_usage(argc, argv, params);
            exit(0);
        }
    }
    return true;
}

// Figures printed through a format are read from params and follow its contents, whereas the
// seed's -1 is plain text and has to be kept in step by hand.
void gpt_print_usage(int /*argc*/, char **argv, const gpt_params &params) {
    fprintf(stderr, "usage: %s [options]\n", argv[0]);
    fprintf(stderr, "\n");
    fprintf(stderr, "options:\n");
    fprintf(stderr, "  -h, --help            show this help message and exit\n");
    fprintf(stderr, "  -s SEED, --seed SEED  RNG seed (default: -1)\n");
    fprintf(stderr, "  -t N, --threads N     number of threads to use during computation (default: %d)\n", params.threads);
    fprintf(stderr, "  -p PROMPT, --prompt PROMPT\n");
    fprintf(stderr, "                        prompt to start generation with (default: random)\n");
    fprintf(stderr, "  -f FNAME, --file FNAME\n");
    fprintf(stderr, "                        load prompt from a file\n");
    fprintf(stderr, "  -tt TOKEN_TEST, --token_test TOKEN_TEST\n");
    fprintf(stderr, "                        test tokenization\n");
    fprintf(stderr, "  -n N, --n_predict N   number of tokens to predict (default: %d)\n", params.n_predict);
    fprintf(stderr, "  --top_k N             top-k sampling (default: %d)\n", params.top_k);
    fprintf(stderr, "  --top_p N             top-p sampling (default: %.1f)\n", params.top_p);
    fprintf(stderr, "  --temp N              temperature (default: %.1f)\n", params.temp);
    fprintf(stderr, "  --repeat-last-n N     last n tokens to consider for penalize (default: %d, 0 = disabled)\n", params.repeat_last_n);
    fprintf(stderr, "  --repeat-penalty N    penalize repeat sequence of tokens (default: %.2f, 1.0 = disabled)\n", (double)params.repeat_penalty);
    fprintf(stderr, "  -b N, --batch_size N  batch size for prompt processing (default: %d)\n", params.batch_size);
    fprintf(stderr, "  -c N, --context N     context / KV cache size (default: %d)\n", params.context);
    fprintf(stderr, "  --ignore-eos          ignore EOS token during generation\n");
    fprintf(stderr, "  -ngl N, --gpu-layers N  number of layers to offload to GPU on supported models (default: %d)\n", params.gpu_layers);
    fprintf(stderr, "  -m FNAME, --model FNAME\n");
    fprintf(stderr, "                        model path (default: %s)\n", params.model.c_str());
    fprintf(stderr, "\n");
}

// The order of the calls matters: gpt_tokenize tries the tokens in this order at each position, so
// a longer token must be added before a shorter one that is its prefix.
void gpt_vocab::add_special_token(const std::string &text) { special_tokens.push_back(text); }

// A small scanner for one flat object of texts and numbers, not a general JSON parser. It searches
// for a quote, takes the key, steps over one separator with spaces around it, and takes a value
// that is quoted or runs to the next comma or brace. A file that cannot be opened ends the process
// with status 1; one that does not start with '{' gives an empty map.
std::map<std::string, int32_t> json_parse(const std::string &fname) {
    std::map<std::string, int32_t> result;
    std::ifstream ifs(fname, std::ios::binary);
    if (!ifs) {
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        exit(1);
    }
    const std::string json((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
    if (json.empty() || json[0] != '{') return result;

    const size_t n = json.size();
    // a quoted text from the opening quote at i, a backslash and the
    // character after it taken over as they are; i ends past the closing quote
    auto quoted_text = [&](size_t &i) {
        std::string text;
        for (i++; i < n && json[i] != '"'; i++) {
            text += json[i];
            if (json[i] == '\\' && i + 1 < n) text += json[++i];
        }
        i++;
        return text;
    };
    auto skip_spaces = [&](size_t &i) {
        while (i < n && json[i] == ' ') i++;
    };
    for (size_t i = 1; i < n;) {
        if (json[i] != '"') {
            i++;
            continue;
        }
        std::string key = quoted_text(i);
        // quoted_text steps once past the closing quote, so i can exceed n only if the text ended
        // without one.
        if (i > n) break;
        skip_spaces(i);
        i++;  // the separator
        skip_spaces(i);
        std::string value;
        if (i < n && json[i] == '"') {
            // A quoted value is consumed whole, so that its text is not mistaken for the next key.
            value = quoted_text(i);
        } else {
            while (i < n && json[i] != ',' && json[i] != '}') value += json[i++];
        }
        key = replace(key, "\\u0120", " ");
        key = replace(key, "\\u010a", "\n");
        key = replace(key, "\\\"", "\"");
        int32_t id;
        // An entry whose value is not an int32 is skipped, and a repeated key keeps its last
        // value.
        if (read_int32(value, id)) result[key] = id;
    }
    return result;
}

bool gpt_vocab_init(const std::string &fname, gpt_vocab &vocab) {
    printf("%s: loading vocab from '%s'\n", __func__, fname.c_str());
    vocab.ids_by_token = json_parse(fname);
    // If two tokens share an id, the one later in key order stays in this map, which then has
    // fewer entries than ids_by_token.
    for (const auto &kv : vocab.ids_by_token) vocab.tokens_by_id[kv.second] = kv.first;
    printf("%s: vocab size = %d\n", __func__, (int)vocab.ids_by_token.size());
    return true;
}

void gpt_split_words(std::string str, std::vector<std::string> &words) {
    static const std::regex re(
        "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+",
        std::regex::ECMAScript);
    std::smatch m;
    while (std::regex_search(str, m, re)) {
        words.push_back(m.str());
        // m points into the old str; the suffix becomes a separate string before str is
        // overwritten, and m is refilled by the next search.
        str = m.suffix();
    }
}

// Splits the text into words and covers each word with the longest vocabulary entries from left to
// right. Special tokens are cut out first, so that the word rules cannot break them apart.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text) {
    std::vector<std::string> words;
    if (vocab.special_tokens.empty()) {
        gpt_split_words(text, words);
    } else {
        static const std::regex special_chars("[\\[\\\\\\^\\$\\.\\|\\?\\*\\+\\(\\)\\{\\}]");
        std::string pattern;
        for (const std::string &token : vocab.special_tokens) {
            if (!pattern.empty()) pattern += "|";
            // Characters with a meaning in a regex get a backslash, so the token matches
            // literally: <|end|> becomes <\|end\|>.
            pattern += std::regex_replace(token, special_chars, "\\$&");
        }
        const std::regex re(pattern);
        std::smatch m;
        std::string str = text;
        while (std::regex_search(str, m, re)) {
            // Only the text between special tokens goes through the word rules; the token itself
            // is kept as one word.
            gpt_split_words(m.prefix(), words);
            words.push_back(m.str());
            str = m.suffix();
        }
        gpt_split_words(str, words);
    }

    std::vector<gpt_vocab::id> tokens;
    for (const std::string &word : words) {
        for (size_t i = 0; i < word.size();) {
            bool found = false;
            // The end j moves back from the end of the word, so the longest match wins. With "
            // year" and "s" in the vocabulary but not " years", the word " years" gives those two
            // tokens.
            for (size_t j = word.size(); j > i; j--) {
                auto it = vocab.ids_by_token.find(word.substr(i, j - i));
                if (it != vocab.ids_by_token.end()) {
                    tokens.push_back(it->second);
                    i = j;
                    found = true;
                    break;
                }
            }
            if (!found) {
                // A byte that starts no known token is reported and skipped, which guarantees
                // progress but leaves it out of the result.
                fprintf(stderr, "%s: unknown token '%s'\n", __func__, word.substr(i, 1).c_str());
                i++;
            }
        }
    }
    return tokens;
}

// A test line holds a text, " => " and a comma-separated list of ids; the first separator on the
// line counts. Lines without one are passed over, and a text that occurs twice keeps its last
// list. A file that cannot be opened gives no tests.
std::map<std::string, std::vector<gpt_vocab::id>> extract_tests_from_file(const std::string &fpath_test) {
    std::map<std::string, std::vector<gpt_vocab::id>> tests;
    if (fpath_test.empty()) {
        fprintf(stderr, "%s : No test file found.\n", __func__);
        return tests;
    }
    std::ifstream in(fpath_test);
    std::string line;
    const std::string sep = " => ";
    while (std::getline(in, line)) {
        const size_t pos = line.find(sep);
        if (line.size() < 4 || pos == std::string::npos) continue;
        std::vector<gpt_vocab::id> ids;
        std::stringstream list(line.substr(pos + sep.size()));
        std::string item;
        bool ok = true;
        while (std::getline(list, item, ',')) {
            int32_t id;
            if (!read_int32(item, id)) {
                ok = false;  // a token that is not a number: the line is no test
                break;
            }
            ids.push_back(id);
        }
        if (ok) tests[line.substr(0, pos)] = ids;
    }
    return tests;
}

void test_gpt_tokenizer(gpt_vocab &vocab, const std::string &fpath_test) {
    const auto tests = extract_tests_from_file(fpath_test);
    size_t n_fails = 0;
    auto name_of = [&](gpt_vocab::id id) {
        // find is used because operator[] would insert missing ids, and the size of this map is
        // what the samplers take as the number of logits.
        auto it = vocab.tokens_by_id.find(id);
        return it == vocab.tokens_by_id.end() ? std::string() : it->second;
    };
    for (const auto &test : tests) {
        const std::vector<gpt_vocab::id> tokens = gpt_tokenize(vocab, test.first);
        // A test passes only if the ids agree in number, order and value.
        if (tokens == test.second) continue;
        n_fails++;
        fprintf(stderr, "%s : failed test: '%s'\n", __func__, test.first.c_str());
        fprintf(stderr, "%s : tokens in hf:   ", __func__);
        for (const auto &t : test.second) fprintf(stderr, "%s(%d), ", name_of(t).c_str(), t);
        fprintf(stderr, "\n");
        fprintf(stderr, "%s : tokens in ggml: ", __func__);
        for (const auto &t : tokens) fprintf(stderr, "%s(%d), ", name_of(t).c_str(), t);
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "%s : %zu tests failed out of %zu tests.\n", __func__, n_fails, tests.size());
}

namespace {

// Index of the largest logit (the first on ties).
gpt_vocab::id argmax(const float *logits, int n) {
    // The index is returned as the token id, so logits must be ordered by id and hold at least n
    // values.
    gpt_vocab::id best = 0;
    for (int i = 1; i < n; i++)
        if (logits[i] > logits[best]) best = i;
    return best;
}

// Steps 2-5 of both samplers: keep the top_k, softmax, cut at top_p, draw.
gpt_vocab::id draw(std::vector<std::pair<double, gpt_vocab::id>> &logits_id, int top_k, double top_p,
                   std::mt19937 &rng) {
    const int n = (int)logits_id.size();
    // clamp needs n to be at least 1, which both samplers ensure by returning early for an empty
    // vocabulary. A top_k of 0 or less therefore keeps one candidate, and one above n keeps them
    // all.
    top_k = std::clamp(top_k, 1, n);
    // Only the first top_k places need to be in order, which is cheaper than sorting the whole
    // vocabulary. The cut at top_p depends on this descending order.
    std::partial_sort(logits_id.begin(), logits_id.begin() + top_k, logits_id.end(),
                      [](const auto &a, const auto &b) { return a.first > b.first; });
    logits_id.resize((size_t)top_k);

    // Subtracting the maximum leaves the ratios unchanged and makes the largest exponential 1, so
    // exp cannot overflow for large logits.
    const double maxl = logits_id.front().first;
    std::vector<double> probs;
    probs.reserve(logits_id.size());
    double sum = 0.0;
    for (const auto &kv : logits_id) {
        const double p = exp(kv.first - maxl);
        probs.push_back(p);
        sum += p;
    }
    for (double &p : probs) p /= sum;

    if (top_p < 1.0) {
        double cumsum = 0.0;
        // Keeps the shortest leading run whose probabilities reach top_p. With 0.5, 0.3, 0.2 and
        // top_p = 0.7 the sums are 0.5 and 0.8, so two remain and are rescaled to 0.625 and 0.375.
        // At least one candidate always survives.
        for (int i = 0; i < top_k; i++) {
            cumsum += probs[(size_t)i];
            if (cumsum >= top_p) {
                top_k = i + 1;
                probs.resize((size_t)top_k);
                logits_id.resize((size_t)top_k);
                break;
            }
        }
        for (double &p : probs) p /= cumsum;
    }
    // The distribution yields a position in the shortened list, which is then mapped back to the
    // token id stored there.
    std::discrete_distribution<> dist(probs.begin(), probs.end());
    return logits_id[(size_t)dist(rng)].second;
}

}  // namespace

gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab &vocab, const float *logits, int top_k, double top_p,
                                     double temp, std::mt19937 &rng) {
    // logits must hold one value for each vocabulary entry, with ids running from 0 to n_logits -
    // 1, because the loop index doubles as the id.
    const int n_logits = (int)vocab.tokens_by_id.size();
    if (n_logits == 0) return 0;
    // no temperature: the most likely token, not a division by zero
    if (temp <= 0) return argmax(logits, n_logits);
    std::vector<std::pair<double, gpt_vocab::id>> logits_id;
    logits_id.reserve((size_t)n_logits);
    // Dividing by the temperature widens the gaps between logits below 1 and narrows them above 1:
    // at 0.5 a gap of 2 becomes 4.
    const double scale = 1.0 / temp;
    for (int i = 0; i < n_logits; i++) logits_id.emplace_back(logits[i] * scale, i);
    return draw(logits_id, top_k, top_p, rng);
}

gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab &vocab, const float *logits,
                                            const int32_t *last_n_tokens_data, size_t last_n_tokens_data_size,
                                            int top_k, double top_p, double temp, int repeat_last_n,
                                            float repeat_penalty, std::mt19937 &rng) {
    const int n_logits = (int)vocab.tokens_by_id.size();
    if (temp <= 0) return n_logits < 2 ? 0 : argmax(logits, n_logits);
    if (n_logits == 0) return 0;
    // The window covers the newest tokens at the end of the array and is limited to what exists; a
    // negative repeat_last_n counts as 0. With 64 tokens and repeat_last_n = 10, recent points at
    // element 54.
    const size_t window = std::min((size_t)std::max(repeat_last_n, 0), last_n_tokens_data_size);
    const int32_t *recent = last_n_tokens_data + (last_n_tokens_data_size - window);
    const int32_t *end = last_n_tokens_data + last_n_tokens_data_size;

    std::vector<std::pair<double, gpt_vocab::id>> logits_id;
    logits_id.reserve((size_t)n_logits);
    const double scale = 1.0 / temp;
    for (int i = 0; i < n_logits; i++) {
        double v = logits[i] * scale;
        // The operation depends on the sign so that a penalty above 1 lowers the token in both
        // cases: at 1.3, a score of 2.6 becomes 2.0 and -1.0 becomes -1.3. Dividing a negative
        // score would raise it instead.
        if (window > 0 && std::find(recent, end, i) != end) v = logits[i] < 0.0 ? v * repeat_penalty : v / repeat_penalty;
        logits_id.emplace_back(v, i);
    }
    return draw(logits_id, top_k, top_p, rng);
}

std::string gpt_random_prompt(std::mt19937 &rng) {
    static const char *const prompts[10] = {"So", "Once upon a time", "When", "The", "After",
                                            "If", "import", "He", "She", "They"};
    // The modulus must match the length of the array. One number is drawn from the caller's
    // generator, so later draws from it shift by one.
    return prompts[rng() % 10];
}

void high_pass_filter(std::vector<float> &data, float cutoff, float sample_rate) {
    if (data.size() < 2) return;
    const float rc = (float)(1.0 / (6.283185307179586 * cutoff));
    const float dt = 1.0f / sample_rate;
    const float alpha = dt / (rc + dt);
    float y = data[0];
    float previous_input = data[0];
    for (size_t i = 1; i < data.size(); i++) {
        const float x = data[i];
        y = alpha * (y + x - previous_input);
        // The input sample is remembered before data[i] is overwritten, since the next step needs
        // the unfiltered value. The first sample of the buffer stays as it was.
        previous_input = x;
        data[i] = y;
    }
}

bool vad_simple(std::vector<float> &pcmf32, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose) {
    const int n_samples = (int)pcmf32.size();
    const int n_samples_last = (sample_rate * last_ms) / 1000;
    // The last stretch has to be shorter than the whole buffer to be compared with it, so too
    // little audio gives false.
    if (n_samples_last >= n_samples) return false;
    // Filtering works in place and changes the caller's samples; a freq_thold of 0 or less leaves
    // them alone.
    if (freq_thold > 0.0f) high_pass_filter(pcmf32, freq_thold, (float)sample_rate);

    float energy_all = 0.0f, energy_last = 0.0f;
    for (int i = 0; i < n_samples; i++) {
        energy_all += fabsf(pcmf32[i]);
        if (i >= n_samples - n_samples_last) energy_last += fabsf(pcmf32[i]);
    }
    energy_all /= n_samples;
    energy_last /= n_samples_last;
    if (verbose)
        fprintf(stderr, "%s: energy_all: %f, energy_last: %f, vad_thold: %f, freq_thold: %f\n", __func__,
                energy_all, energy_last, vad_thold, freq_thold);
    // True means the end has gone quiet relative to the whole buffer. With a mean magnitude of
    // 0.02 overall and a vad_thold of 0.6 the limit is 0.012, so a mean of 0.01 in the last
    // last_ms milliseconds gives true.
    return !(energy_last > vad_thold * energy_all);
}

float similarity(const std::string &s0, const std::string &s1) {
    // Two empty texts would otherwise lead to 0 / 0 in the final division.
    if (s0.empty() && s1.empty()) return 1.0f;
    // Levenshtein distance over two rows
    std::vector<int> prev(s1.size() + 1), row(s1.size() + 1);
    // Row 0 is the cost of building the first j characters of s1 from nothing.
    for (size_t j = 0; j <= s1.size(); j++) prev[j] = (int)j;
    for (size_t i = 1; i <= s0.size(); i++) {
        row[0] = (int)i;
        for (size_t j = 1; j <= s1.size(); j++) {
            const int cost = s0[i - 1] == s1[j - 1] ? 0 : 1;
            // The three candidates are a deletion, an insertion, and a substitution or a free
            // match.
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
        }
        // After the swap prev holds the row just finished, which is why the result is read from
        // prev and not from row.
        row.swap(prev);
    }
    // Dividing by the longer length keeps the result between 0 and 1: "kitten" and "sitting"
    // differ by 3 edits, so they give 1 - 3/7, about 0.57.
    return 1.0f - (float)prev[s1.size()] / (float)std::max(s0.size(), s1.size());
}

std::string replace(const std::string &s, const std::string &from, const std::string &to) {
    if (from.empty()) {
        // an empty pattern matches before every character and at the end
        if (to.empty()) return s;
        std::string out;
        for (char c : s) out += to + c;
        // With to = "-", the text "ab" becomes "-a-b-".
        return out + to;
    }
    std::string result = s;
    size_t pos = 0;
    while ((pos = result.find(from, pos)) != std::string::npos) {
        result.replace(pos, from.length(), to);
        // The search resumes after the inserted text, so replacing "a" with "aa" ends instead of
        // finding its own output again.
        pos += to.length();
    }
    return result;
}

std::string trim(const std::string &s) {
    // The two alternatives strip whitespace at either end and leave inner runs alone; a text of
    // only whitespace becomes empty.
    static const std::regex e("^\\s+|\\s+$");
    return std::regex_replace(s, e, "");
}

// Tests whether the file can be opened for reading, so one that exists but may not be read also
// gives false.
bool is_file_exist(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

bool speak_with_file(const std::string &command, const std::string &text, const std::string &path, int voice_id) {
    std::ofstream speak_file(path.c_str());
    if (speak_file.fail()) {
        fprintf(stderr, "%s: failed to open speak_file\n", __func__);
        return false;
    }
    speak_file.write(text.c_str(), (std::streamsize)text.size());
    // The file must be closed before the command starts, or buffered text might not yet be there
    // for it to read.
    speak_file.close();
    // command goes to the shell as it stands and may carry its own arguments, while path is quoted
    // into a single word. Command "say.sh", voice 2 and path "my text" give: say.sh 2 'my text'.
    // The call waits for the command to finish, and a non-zero result counts as failure.
    const std::string line = command + " " + std::to_string(voice_id) + " " + quoted(path);
    if (system(line.c_str()) != 0) {
        fprintf(stderr, "%s: failed to speak\n", __func__);
        return false;
    }
    return true;
}
