/*
 * Checks the helpers that present a transcript (confidence colours and styles, speaker guesses,
 * progress lines) and the mapping from program options to the library's parameters. Inputs are
 * made up in memory, so no model is loaded. Speaker times are in hundredths of a second at 16000
 * samples per second.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "full_params.h"
#include "transcript.h"

TEST(Transcript, ColourTableAndConfidenceStyles) {
    const int expected[] = {160, 166, 208, 215, 227, 114, 71};
    ASSERT_EQ(k_colors.size(), 7u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(k_colors[i], "\033[38;5;" + std::to_string(expected[i]) + "m");
    // Entry 12 of the grey ramp is 8 + 12 * 10 = 128, an exact match, at index 232 + 12 = 244.
    EXPECT_EQ(set_xterm256_foreground(128, 128, 128), "\033[38;5;244m");  // a grey wins over the cube
    // The style changes at 0.33 and 0.66. The colour does not rise evenly: 0.5 still gets the
    // first entry and 0.66 the third. Values outside 0 to 1 are clamped to the first or last
    // entry.
    const struct {
        float p;
        int color, style;
    } cases[] = {{0.0f, 0, 0}, {0.32f, 0, 0}, {0.33f, 0, 1}, {0.5f, 0, 1}, {0.66f, 2, 2}, {0.9f, 5, 2},
                 {1.0f, 6, 2}, {1.5f, 6, 2}, {-1.0f, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(color_index(c.p), c.color) << c.p;
        EXPECT_EQ(style_index(c.p), c.style) << c.p;
    }
}

TEST(Transcript, SpeakerEstimate) {
    std::vector<std::vector<float>> ch(2, std::vector<float>(32000, 0.0f));
    for (int i = 0; i < 32000; i++) {
        ch[0][i] = i < 16000 ? 1.05f : 1.0f;  // first second: left 5 % louder, not enough
        // 1.0 against 0.9 is a ratio of 1.11, just enough. The negative sign shows that magnitudes
        // are compared, not signed sums.
        ch[1][i] = i < 16000 ? 1.0f : -0.9f;  // second second: left over 1.1 x right
    }
    // The last argument asks for the bare id, without the "(speaker ...)" wrapping.
    EXPECT_EQ(estimate_diarization_speaker(ch, 0, 100, true), "?");
    EXPECT_EQ(estimate_diarization_speaker(ch, 100, 200, true), "0");
    EXPECT_EQ(estimate_diarization_speaker(ch, 100, 200), "(speaker 0)");
    for (int i = 0; i < 16000; i++) ch[1][i] = 2.0f;
    EXPECT_EQ(estimate_diarization_speaker(ch, 0, 100), "(speaker 1)");
    // No samples means both sides are equal, so neither wins.
    EXPECT_EQ(estimate_diarization_speaker(ch, 50, 50), "(speaker ?)");    // zero length
    EXPECT_EQ(estimate_diarization_speaker(ch, 500, 900), "(speaker ?)");  // past the end
}

// Each line printed moves progress_prev on by one step of 5, not up to the current value. 12
// prints and sets it to 5, so 13 prints again and sets 10; 14 is short of 15, and 15 prints.
TEST(Transcript, ProgressCatchesUpOneStepAtATime) {
    whisper_params p;
    std::vector<std::vector<float>> none;
    // Holds pointers to p and none, so both must outlive the callback calls.
    print_user_data data{&p, &none, 0};
    testing::internal::CaptureStderr();
    for (int progress : {3, 12, 13, 14, 15})
        whisper_print_progress_callback(nullptr, nullptr, progress, &data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "whisper_print_progress_callback: progress =  12%\n"
              "whisper_print_progress_callback: progress =  13%\n"
              "whisper_print_progress_callback: progress =  15%\n");
    EXPECT_EQ(data.progress_prev, 15);
}

TEST(FullParams, MappingFromTheOptions) {
    whisper_params p;
    p.beam_size = 1;
    whisper_full_params w = make_full_params(p);
    EXPECT_EQ(w.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_FALSE(w.token_timestamps);
    EXPECT_EQ(w.suppress_regex, nullptr);
    EXPECT_FLOAT_EQ(w.temperature_inc, 0.2f);
    // Without a limit from the user, the library's own default stays in place.
    EXPECT_EQ(w.n_max_text_ctx, whisper_full_default_params(WHISPER_SAMPLING_GREEDY).n_max_text_ctx);
    EXPECT_TRUE(w.print_timestamps);
    EXPECT_FALSE(w.print_realtime);

    p.output_words = true;
    p.no_fallback = true;
    // Zero is a real limit here, not "unset", as the check below shows.
    p.max_context = 0;
    p.suppress_regex = "^x";
    p.no_timestamps = true;
    w = make_full_params(p);
    // Word output needs a segment length, so 60 stands in while max_len is unset; the explicit 10
    // further down takes precedence.
    EXPECT_EQ(w.max_len, 60);
    EXPECT_TRUE(w.token_timestamps);
    EXPECT_FLOAT_EQ(w.temperature_inc, 0.0f);
    EXPECT_EQ(w.n_max_text_ctx, 0);
    EXPECT_STREQ(w.suppress_regex, "^x");
    EXPECT_FALSE(w.print_timestamps);
    p.max_len = 10;
    EXPECT_EQ(make_full_params(p).max_len, 10);

    p.output_words = false;
    p.max_len = 0;
    p.output_json_full = true;
    // Full JSON turns on token timestamps by itself, with word output off again.
    EXPECT_TRUE(make_full_params(p).token_timestamps);

    // a grammar with a start rule selects beam search even with one beam
    p.grammar_parsed = grammar_parser::parse("root ::= \"a\"");
    p.grammar_rule = "root";
    w = make_full_params(p);
    EXPECT_EQ(w.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    // Kept in a local because set_grammar passes the parameters a pointer to the rules, which has
    // to stay valid while w is used.
    auto rules = p.grammar_parsed.c_rules();
    ASSERT_TRUE(set_grammar(w, p, rules));
    EXPECT_EQ(w.n_grammar_rules, 1u);
    EXPECT_EQ(w.i_start_rule, 0u);
    p.grammar_rule = "nope";
    whisper_full_params untouched = make_full_params(p);
    // An unknown start rule makes set_grammar return false before it changes the parameters.
    EXPECT_FALSE(set_grammar(untouched, p, rules));
    EXPECT_EQ(untouched.grammar_rules, nullptr);
}
