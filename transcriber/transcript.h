// The live transcript that voxlet prints while the library transcribes, its
// progress lines, and the stereo speaker estimate the writers share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <whisper_compat.h>

#include "cli_params.h"

// Handed to the new-segment and progress callbacks, one per input.
struct print_user_data {
    const whisper_params *params;
    // the input's two channels; empty unless it was decoded for diarization
    // from a source of at least two channels
    const std::vector<std::vector<float>> *channels;
    int progress_prev;
};

// Colours by rising confidence, and the three confidence styles.
extern const std::vector<std::string> k_colors;
extern const std::vector<std::string> k_styles;

std::string set_xterm256_foreground(int r, int g, int b);

// Index into k_colors and k_styles for a token probability.
int color_index(float p);
int style_index(float p);

// "0" or "1" for the channel with clearly more energy over t0..t1 (10 ms
// units), else "?"; without id_only wrapped as "(speaker N)".
std::string estimate_diarization_speaker(const std::vector<std::vector<float>> &channels, int64_t t0,
                                         int64_t t1, bool id_only = false);

// True when speaker labels are printed and written.
bool has_two_channels(const whisper_params &params, const std::vector<std::vector<float>> &channels);

void whisper_print_segment_callback(whisper_context *ctx, whisper_state *state, int n_new, void *user_data);
void whisper_print_progress_callback(whisper_context *ctx, whisper_state *state, int progress, void *user_data);

// A library log sink that drops everything.
void cb_log_disable(enum ggml_log_level level, const char *text, void *user_data);
