/*
 * Checks the helpers of the speech and text tools by exact results and messages: argument parsing,
 * vocabulary and tokenizer, samplers, audio filters and string functions. Three local helpers
 * supply the input: a temporary file, a parsed argument list and a seven-token vocabulary.
 * Messages are compared by capturing stdout or stderr around a call, while calls that end the
 * process run under EXPECT_EXIT in a child. Random choices are tested with seeded generators or
 * with odds so uneven that the outcome is settled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common.h"

namespace {

// Returns the path of a new file holding content, or an empty string on failure. mkstemp
// overwrites the X characters, so the name must be a writable array. Removing the file is left to
// the caller.
std::string temp_file(const std::string &content) {
    char name[] = "/tmp/voxlet-common-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "";
    if (write(fd, content.data(), content.size()) != (ssize_t)content.size()) return "";
    close(fd);
    return name;
}

// Puts a program name in front, since parsing starts after argv[0]. The list is taken by value
// because the parser wants writable strings, and the pointers are collected only after the
// insertion, which may move them.
gpt_params parse(std::vector<std::string> args, bool *ok = nullptr) {
    args.insert(args.begin(), "tool");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    gpt_params p;
    bool r = gpt_params_parse((int)argv.size(), argv.data(), p);
    if (ok) *ok = r;
    return p;
}

// Ids equal the positions in the list, 0 to 6, and both maps are filled together so that they stay
// inverse. "<|end|>" is an ordinary entry until a test registers it as special.
gpt_vocab small_vocab() {
    gpt_vocab v;
    const char *tokens[] = {"a", "b", "ab", " hello", " ", "<|end|>", "c"};
    for (int i = 0; i < 7; i++) {
        v.ids_by_token[tokens[i]] = i;
        v.tokens_by_id[i] = tokens[i];
    }
    return v;
}

}  // namespace

TEST(Utility, ParameterParsing) {
    const std::string prompt = temp_file("first line\n");
    bool ok = false;
    auto p = parse({"-s", "7", "-t", "3", "--top_p", "0.5", "-p", "x", "-f", prompt, "-f", prompt, "-ip", "99",
                    "--ignore-eos", "-ngl", "2"},
                   &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p.seed, 7);
    EXPECT_EQ(p.threads, 3);
    EXPECT_FLOAT_EQ(p.top_p, 0.5f);
    EXPECT_EQ(p.prompt, "xfirst linefirst line");  // -f appends, one final line end dropped each time
    // No separate interactive flag was given; setting the port with -ip turns this on.
    EXPECT_TRUE(p.interactive);
    EXPECT_EQ(p.interactive_port, 99);
    EXPECT_TRUE(p.ignore_eos);
    EXPECT_EQ(p.gpu_layers, 2);
    unlink(prompt.c_str());

    testing::internal::CaptureStderr();
    // A prompt file that cannot be opened makes the parser return false, unlike the errors in the
    // next test, which end the process.
    parse({"-f", "/nonexistent/prompt"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: failed to open file '/nonexistent/prompt'\n");
    // a value that is not a number: a message and the usage, not an abort
    testing::internal::CaptureStderr();
    parse({"-t", "many"}, &ok);
    EXPECT_FALSE(ok);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix, so the long usage text after it need not be
    // repeated here.
    EXPECT_EQ(err.rfind("error: invalid value 'many' for argument -t\nusage: ", 0), 0u) << err;
}

// These errors leave with status 0, the same as success. The second case shows that a word
// starting with a dash is not accepted as the value of -m.
TEST(Utility, ParserExitsWithTheUsage) {
    EXPECT_EXIT(parse({"-t"}), testing::ExitedWithCode(0), "error: -t requires one argument.\nusage: tool");
    EXPECT_EXIT(parse({"-m", "-x"}), testing::ExitedWithCode(0), "error: -m requires one argument.");
    EXPECT_EXIT(parse({"--bogus"}), testing::ExitedWithCode(0), "error: unknown argument: --bogus\nusage: tool");
}

TEST(Utility, UsageText) {
    gpt_params p;
    char name[] = "tool";
    char *argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    // The defaults in the text come from the fields of p, so a changed default in gpt_params also
    // changes the strings expected below.
    gpt_print_usage(1, argv, p);
    const std::string u = testing::internal::GetCapturedStderr();
    EXPECT_EQ(u.rfind("usage: tool [options]\n\noptions:\n  -h, --help            show this help message and exit\n"
                      "  -s SEED, --seed SEED  RNG seed (default: -1)\n", 0),
              0u);
    EXPECT_NE(u.find("  --top_p N             top-p sampling (default: 0.9)\n"), std::string::npos);
    EXPECT_NE(u.find("  --repeat-penalty N    penalize repeat sequence of tokens (default: 1.00, 1.0 = disabled)\n"),
              std::string::npos);
    EXPECT_NE(u.find("                        model path (default: model.bin)\n\n"), std::string::npos);
}

TEST(Utility, VocabularyFile) {
    const std::string f = temp_file("{\"\\u0120hello\": 5, \"a\\\"b\": \"7\", \"x\\u010ay\":8,\"bad\": z, \"dup\": 1, \"dup\": 2}");
    auto m = json_parse(f);
    EXPECT_EQ(m.at(" hello"), 5);
    EXPECT_EQ(m.at("a\"b"), 7);
    EXPECT_EQ(m.at("x\ny"), 8);
    EXPECT_EQ(m.count("bad"), 0u);
    EXPECT_EQ(m.at("dup"), 2);
    gpt_vocab v;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpt_vocab_init(f, v));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "gpt_vocab_init: loading vocab from '" + f + "'\ngpt_vocab_init: vocab size = 4\n");
    EXPECT_EQ(v.tokens_by_id.at(5), " hello");
    unlink(f.c_str());
    EXPECT_TRUE(json_parse(temp_file("[1]")).empty());
    // A missing vocabulary ends the process with status 1, whereas a file without an object just
    // gives an empty map.
    EXPECT_EXIT(json_parse("/nonexistent/vocab.json"), testing::ExitedWithCode(1), "Failed to open /nonexistent/vocab.json");
}

TEST(Utility, Tokenizer) {
    std::vector<std::string> words;
    gpt_split_words("I'll say 42 times!!  ok", words);
    // One space belongs to the word after it. Of the two spaces before "ok" the first therefore
    // becomes a word of its own.
    EXPECT_EQ(words, (std::vector<std::string>{"I", "'ll", " say", " 42", " times", "!!", " ", " ok"}));

    gpt_vocab v = small_vocab();
    testing::internal::CaptureStderr();
    // The longest token wins, so "ab" gives 2 rather than 0 and 1. The unknown "x" is reported and
    // skipped, and the rest is still tokenized.
    EXPECT_EQ(gpt_tokenize(v, "abxa hello"), (std::vector<int32_t>{2, 0, 3}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_tokenize: unknown token 'x'\n");
    v.add_special_token("<|end|>");
    // Special tokens are cut out before the text is split into words, so "<|end|>" arrives whole
    // as 5.
    EXPECT_EQ(gpt_tokenize(v, "ab<|end|>c"), (std::vector<int32_t>{2, 5, 6}));
    v.add_special_token("a.b");  // regular-expression characters in a special token stand for themselves
    v.ids_by_token["a.b"] = 9;
    // If the dot matched any character, "axb" would be taken as one special token; instead "a" and
    // "b" come out around the unknown "x".
    EXPECT_EQ(gpt_tokenize(v, "axb"), (std::vector<int32_t>{0, 1}));
}

TEST(Utility, TokenizerTests) {
    gpt_vocab v = small_vocab();
    // Of the six lines three survive: the ids of "bad" are not all numbers, "short" has no arrow,
    // and the second "ab" replaces the first. The space in " a" is part of the text, which
    // tokenizes to 4 and 0.
    const std::string f = temp_file("ab => 2\nab => 0,1\naba => 2,0\nbad => x,1\nshort\n a => 4,0\n");
    auto tests = extract_tests_from_file(f);
    EXPECT_EQ(tests.size(), 3u);
    EXPECT_EQ(tests.at("ab"), (std::vector<int32_t>{0, 1}));  // the later line replaces the earlier
    testing::internal::CaptureStderr();
    // Only "ab" fails, because the file expects 0 and 1 while the tokenizer prefers the single
    // token 2.
    test_gpt_tokenizer(v, f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test_gpt_tokenizer : failed test: 'ab'\n"
              "test_gpt_tokenizer : tokens in hf:   a(0), b(1), \n"
              "test_gpt_tokenizer : tokens in ggml: ab(2), \n"
              "test_gpt_tokenizer : 1 tests failed out of 3 tests.\n");
    unlink(f.c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(extract_tests_from_file("").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "extract_tests_from_file : No test file found.\n");
}

TEST(Utility, Samplers) {
    gpt_vocab v = small_vocab();
    // Tokens 3 and 5 tie at 9.0, which makes the choice of the first one visible.
    const float logits[7] = {0.1f, 5.0f, 0.3f, 9.0f, 0.2f, 9.0f, -1.0f};
    const float clear[7] = {0.1f, 5.0f, 0.3f, 9.0f, 0.2f, 8.0f, -1.0f};
    std::mt19937 rng(1);
    // no temperature: the first largest logit, for both samplers
    EXPECT_EQ(gpt_sample_top_k_top_p(v, logits, 3, 0.9, 0.0, rng), 3);
    // Token 3 is among the recent ones, yet it is still chosen: at temperature zero the penalty is
    // not applied.
    const int32_t last[2] = {3, 1};
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(v, logits, last, 2, 3, 0.9, 0.0, 64, 1.3f, rng), 3);
    // top_k of one is greedy; out-of-range top_k and repeat windows are clamped
    for (int k : {1, 0, -5})
        EXPECT_EQ(gpt_sample_top_k_top_p(v, clear, k, 1.0, 1.0, rng), 3) << k;
    // Here top_k exceeds the seven tokens. The draws are random, so just the range of the ids is
    // checked.
    for (int i = 0; i < 50; i++) {
        int id = gpt_sample_top_k_top_p(v, logits, 100, 1.0, 1.0, rng);
        EXPECT_TRUE(id >= 0 && id < 7);
    }
    // a tiny top_p keeps only the best; the repeat penalty pushes a recent token down
    EXPECT_EQ(gpt_sample_top_k_top_p(v, clear, 7, 0.01, 1.0, rng), 3);
    // The penalty of 2.0 takes token 3 from 4.0 down to 2.0, below the 3.9 of token 5. Temperature
    // 0.1 stretches the gap of 1.9 to 19, so 200 draws out of 200 are safe to expect.
    const float two[7] = {0, 0, 0, 4.0f, 0, 3.9f, 0};
    const int32_t recent[1] = {3};
    int fives = 0;
    for (int i = 0; i < 200; i++)
        fives += gpt_sample_top_k_top_p_repeat(v, two, recent, 1, 2, 1.0, 0.1, 1000, 2.0f, rng) == 5;
    EXPECT_EQ(fives, 200);
}

TEST(Utility, RandomPromptAndAudioHelpers) {
    std::mt19937 rng;
    rng.seed(5489u);
    // the generator's next output decides: output % 10 indexes the prompt list
    std::mt19937 copy = rng;
    const char *prompts[] = {"So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They"};
    EXPECT_EQ(gpt_random_prompt(rng), prompts[copy() % 10]);
    std::mt19937 g13;
    for (uint32_t seed = 0;; seed++) {  // a generator whose next output is 3 modulo 10, as 13 is
        g13.seed(seed);
        // Drawing from a copy leaves g13 itself unused, so its next output is still the one that
        // was examined.
        std::mt19937 peek = g13;
        if (peek() % 10 == 3) break;
    }
    EXPECT_EQ(gpt_random_prompt(g13), "The");

    std::vector<float> one = {0.5f};
    high_pass_filter(one, 100.0f, 16000.0f);
    EXPECT_EQ(one[0], 0.5f);
    // A constant input shows the decay: the first sample passes unchanged, the second is smaller
    // but still positive, and the last is almost zero.
    std::vector<float> dc(200, 1.0f);
    high_pass_filter(dc, 100.0f, 16000.0f);
    EXPECT_EQ(dc[0], 1.0f);
    EXPECT_LT(std::fabs(dc[199]), 0.01f);  // a constant signal dies away
    EXPECT_GT(dc[1], 0.0f);
    EXPECT_LT(dc[1], 1.0f);

    std::vector<float> short_buf(100, 1.0f);
    // The last 1000 ms would need 16000 samples and there are 100, so the answer is false without
    // a comparison.
    EXPECT_FALSE(vad_simple(short_buf, 16000, 1000, 0.6f, 0.0f, false));
    std::vector<float> loud_then_quiet(32000, 0.0f);
    // Alternating signs give a mean of zero but a mean magnitude of 0.5, the quantity the detector
    // compares.
    for (int i = 0; i < 16000; i++) loud_then_quiet[i] = (i % 2) ? 0.5f : -0.5f;
    std::vector<float> quiet_then_loud(loud_then_quiet.rbegin(), loud_then_quiet.rend());
    // The last 500 ms are 8000 silent samples: 0 is below 0.6 times the overall 0.25, so the
    // result is true. Reversed, the end has 0.5, above 0.15, and the result is false.
    EXPECT_TRUE(vad_simple(loud_then_quiet, 16000, 500, 0.6f, 0.0f, false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vad_simple(quiet_then_loud, 16000, 500, 0.6f, 0.0f, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("vad_simple: energy_all: 0.250000, energy_last: 0.500000", 0), 0u);
}

TEST(Utility, TextHelpers) {
    // Three edits over the longer length of 7 give about 0.57. Two empty strings count as equal,
    // which avoids dividing by zero.
    EXPECT_FLOAT_EQ(similarity("kitten", "sitting"), 1.0f - 3.0f / 7.0f);
    EXPECT_FLOAT_EQ(similarity("", ""), 1.0f);
    EXPECT_FLOAT_EQ(similarity("abc", ""), 0.0f);
    EXPECT_FLOAT_EQ(similarity("same", "same"), 1.0f);
    const struct {
        const char *s, *from, *to, *out;
    } cases[] = {
        {"a.b.c", ".", "::", "a::b::c"}, {"aaa", "a", "aa", "aaaaaa"}, {"abc", "", "-", "-a-b-c-"},
        {"abc", "", "", "abc"},          {"", "", "x", "x"},             {"abc", "z", "y", "abc"},
    };
    // Inserted text is not searched again, or "a" to "aa" would never finish. An empty search
    // string matches before each character and at the end.
    for (const auto &c : cases) EXPECT_EQ(replace(c.s, c.from, c.to), c.out) << c.s << "/" << c.from;
    EXPECT_EQ(trim("  \t a b \n"), "a b");
    EXPECT_EQ(trim(""), "");
    EXPECT_TRUE(is_file_exist("/proc/self/exe"));
    EXPECT_FALSE(is_file_exist("/nonexistent/file"));
}

TEST(Utility, SpeakWithFileQuotesThePath) {
    char dir[] = "/tmp/voxlet-speak-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The space, semicolon and quotes would split the command or run touch if the path were passed
    // unquoted; a file PWNED would then appear in dir.
    const std::string path = std::string(dir) + "/say; touch PWNED 'x'.txt";
    // the command is the caller's own: here it copies the file it is given
    const std::string command = std::string("cd ") + dir + " && sh -c 'cp \"$2\" said' sh";
    EXPECT_TRUE(speak_with_file(command, "hello", path, 3));
    std::ifstream said(std::string(dir) + "/said");
    std::string text;
    std::getline(said, text);
    EXPECT_EQ(text, "hello");
    EXPECT_FALSE(is_file_exist((std::string(dir) + "/PWNED").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(speak_with_file("false", "x", path, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speak_with_file: failed to speak\n");
    testing::internal::CaptureStderr();
    // The command "true" cannot fail, so this false result comes from the file that could not be
    // opened.
    EXPECT_FALSE(speak_with_file("true", "x", std::string(dir) + "/no/such/dir/f", 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speak_with_file: failed to open speak_file\n");
    ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}
