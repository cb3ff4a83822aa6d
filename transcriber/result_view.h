// The result of one transcription as the writers read it: taken from the
// library context after the call, or built by hand in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <whisper.h>

struct result_token {
    int32_t id = 0;
    float p = 0.0f;
    int64_t t0 = -1, t1 = -1;  // 10 ms units; -1 when the library has none
    int64_t t_dtw = -1;
    std::string text;
};

struct result_segment {
    int64_t t0 = 0, t1 = 0;
    std::string text;
    bool speaker_turn_next = false;
    std::vector<result_token> tokens;
};

struct model_info {
    std::string type;
    bool multilingual = false;
    int32_t vocab = 0, audio_ctx = 0, audio_state = 0, audio_head = 0, audio_layer = 0;
    int32_t text_ctx = 0, text_state = 0, text_head = 0, text_layer = 0, mels = 0, ftype = 0;
};

struct transcript_result {
    std::vector<result_segment> segments;
    int32_t token_eot = 0;   // ids from here on are special tokens
    std::string language;    // detected or given language of the result
    std::string system_info;
    model_info model;
};

transcript_result read_result(whisper_context *ctx);
