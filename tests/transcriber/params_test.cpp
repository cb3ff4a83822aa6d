/*
 * Runs the command-line parser on argument lists and compares the resulting options, then checks
 * how response-file text is split into arguments. The splitter is called directly, on strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli_params.h"
#include "response_file.h"

namespace {

// Builds an argv around the strings and parses it. The program name goes in first because
// inserting can move the strings, which would leave collected pointers dangling.
whisper_params parse(std::vector<std::string> args) {
    args.insert(args.begin(), "voxlet");
    std::vector<char *> ptrs;
    for (auto &a : args) ptrs.push_back(a.data());
    whisper_params p;
    whisper_params_parse((int)ptrs.size(), ptrs.data(), p);
    return p;
}

}  // namespace

TEST(Params, ValuesAndFlags) {
    // "-1" after -mc is a value, not an option. "0x1p-2" is 1 * 2^-2 = 0.25, and " 2.5e1" is 25
    // despite the leading space. "-", "" and "@x" stay plain input files.
    auto p = parse({"-on", "-500x", "-mc", "-1", "-t", "8x", "-l", "DE", "-oj", "-nfa", "-fa", "-ng", "-tp",
                    "0x1p-2", "-vmsd", "inf", "a.wav", "-", "", "-f", "-b.wav", "--output-file", "a",
                    "-of", "b", "@x", "--grammar-penalty", " 2.5e1"});
    // a value is taken whatever it looks like; trailing text after the number is ignored
    EXPECT_EQ(p.offset_n, -500);
    EXPECT_EQ(p.max_context, -1);
    EXPECT_EQ(p.n_threads, 8);
    EXPECT_EQ(p.language, "de");
    EXPECT_TRUE(p.output_json_flag);
    EXPECT_FALSE(p.output_json_full);
    EXPECT_TRUE(p.flash_attn);
    EXPECT_FALSE(p.use_gpu);
    EXPECT_FLOAT_EQ(p.temperature, 0.25f);
    EXPECT_TRUE(std::isinf(p.vad_max_speech_duration_s));
    EXPECT_FLOAT_EQ(p.grammar_penalty, 25.0f);
    EXPECT_EQ(p.input_files, (std::vector<std::string>{"a.wav", "-", "", "-b.wav", "@x"}));
    EXPECT_EQ(p.output_bases, (std::vector<std::string>{"a", "b"}));
}

TEST(Params, FlashAttentionLastOneWinsAndJsonFullSetsBoth) {
    EXPECT_FALSE(parse({"-fa", "-nfa"}).flash_attn);
    EXPECT_TRUE(parse({"--no-flash-attn", "--flash-attn"}).flash_attn);
    auto p = parse({"-ojf"});
    EXPECT_TRUE(p.output_json_flag && p.output_json_full);
}

TEST(Params, ResponseFileLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_response_lines("-m\nmodel.bin\na.wav\n"), (V{"-m", "model.bin", "a.wav"}));
    EXPECT_EQ(split_response_lines("-m\r\nx y\r\n\nlast"), (V{"-m", "x y", "", "last"}));
    EXPECT_EQ(split_response_lines(""), V{});
    // A final line feed ends a line and starts no new one, so this is one empty line, while empty
    // text has none.
    EXPECT_EQ(split_response_lines("\n"), V{""});
    // Only the CR directly before the line feed is dropped.
    EXPECT_EQ(split_response_lines("a\r\r\n \n"), (V{"a\r", " "}));
    EXPECT_EQ(split_response_lines("@other\n"), V{"@other"});
}
