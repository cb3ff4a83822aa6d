/*
 * Prints new segments and progress while the library runs, and supplies the colour, style and
 * speaker choices this needs. Both callbacks get their settings through a print_user_data, which
 * must stay alive while they can be called; the progress callback also keeps its last threshold
 * there. Speaker labels need has_two_channels to be true first, because the estimate reads two
 * channels without testing for them.
 */
#include "transcript.h"

#include <cmath>
#include <cstdio>

#include "common-whisper.h"

std::string set_xterm256_foreground(int r, int g, int b) {
    static const int levels[6] = {0, 95, 135, 175, 215, 255};
    // Thresholds lie midway between levels: 48 parts 0 from 95, 115 parts 95 from 135, and from
    // there each step is 40, so 154 gives 2 and 155 gives 3.
    auto cube = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    int ri = cube(r), gi = cube(g), bi = cube(b);
    int grey = (int)(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
    int grey_index = (grey - 3) / 10;
    int grey_level = 10 * grey_index + 8;
    auto sq = [](int d) { return d * d; };
    int cube_dist = sq(levels[ri] - r) + sq(levels[gi] - g) + sq(levels[bi] - b);
    int grey_dist = sq(grey_level - r) + sq(grey_level - g) + sq(grey_level - b);
    // The nearer candidate by squared distance wins, the cube on a tie. For (220, 5, 12) the cube
    // offers (215, 0, 0) at distance 194 and the grey of level 68 is far off, so the index is 16 +
    // 36 * 4 = 160.
    int index = cube_dist <= grey_dist ? 16 + 36 * ri + 6 * gi + bi : 232 + grey_index;
    return "\033[38;5;" + std::to_string(index) + "m";
}

const std::vector<std::string> k_colors = {
    set_xterm256_foreground(220, 5, 12),    set_xterm256_foreground(232, 96, 28),
    set_xterm256_foreground(241, 147, 45),  set_xterm256_foreground(246, 193, 65),
    set_xterm256_foreground(247, 240, 86),  set_xterm256_foreground(144, 201, 135),
    set_xterm256_foreground(78, 178, 101),
};

// Lowest confidence first: inverse, underlined, dim.
const std::vector<std::string> k_styles = {"\033[7m", "\033[4m", "\033[2m"};

int color_index(float p) {
    // Cubing spreads the colours over the high probabilities: 0.5 gives 0.875 and index 0, 0.9
    // gives 5.1 and index 5. A p of 1 gives 7 and needs the clamp to 6.
    int i = (int)(std::pow((double)p, 3) * (double)k_colors.size());
    if (i < 0) i = 0;
    if (i > (int)k_colors.size() - 1) i = (int)k_colors.size() - 1;
    return i;
}

int style_index(float p) {
    double v = p;
    return v < 0.33 ? 0 : v < 0.66 ? 1 : 2;
}

std::string estimate_diarization_speaker(const std::vector<std::vector<float>> &channels, int64_t t0,
                                         int64_t t1, bool id_only) {
    const int n = (int)channels[0].size();
    const int is0 = timestamp_to_sample(t0, n, VOXLET_SAMPLE_RATE);
    const int is1 = timestamp_to_sample(t1, n, VOXLET_SAMPLE_RATE);
    const char *id = "?";
    if (is0 < is1) {
        double energy0 = 0.0, energy1 = 0.0;
        for (int j = is0; j < is1; j++) {
            energy0 += std::fabs(channels[0][j]);
            energy1 += std::fabs(channels[1][j]);
        }
        // One sum must beat the other by more than a tenth: 12 against 10 names the channel, while
        // 10.5 against 10, or two silent channels, leave "?".
        if (energy0 > 1.1 * energy1) id = "0";
        else if (energy1 > 1.1 * energy0) id = "1";
    }
    std::string speaker = id_only ? "" : "(speaker ";
    speaker += id;
    if (!id_only) speaker += ')';
    return speaker;
}

bool has_two_channels(const whisper_params &params, const std::vector<std::vector<float>> &channels) {
    return params.diarize && channels.size() == 2;
}

void whisper_print_segment_callback(whisper_context *ctx, whisper_state * /*state*/, int n_new, void *user_data) {
    const auto &data = *static_cast<print_user_data *>(user_data);
    const whisper_params &params = *data.params;
    const auto &channels = *data.channels;
    const int n_segments = whisper_full_n_segments(ctx);
    const int s0 = n_segments - n_new;
    if (s0 == 0) printf("\n");
    for (int i = s0; i < n_segments; i++) {
        int64_t t0 = 0, t1 = 0;
        // The speaker estimate needs the times too, even when they are not printed.
        if (!params.no_timestamps || params.diarize) {
            t0 = whisper_full_get_segment_t0(ctx, i);
            t1 = whisper_full_get_segment_t1(ctx, i);
        }
        if (!params.no_timestamps)
            printf("[%s --> %s]  ", to_timestamp(t0).c_str(), to_timestamp(t1).c_str());
        std::string speaker;
        if (has_two_channels(params, channels)) speaker = estimate_diarization_speaker(channels, t0, t1);
        if (params.print_colors || params.print_confidence) {
            for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j) {
                if (!params.print_special && whisper_full_get_token_id(ctx, i, j) >= whisper_token_eot(ctx))
                    continue;
                const char *text = whisper_full_get_token_text(ctx, i, j);
                const float p = whisper_full_get_token_p(ctx, i, j);
                const std::string &mark = params.print_colors ? k_colors[color_index(p)] : k_styles[style_index(p)];
                printf("%s%s%s%s", speaker.c_str(), mark.c_str(), text, "\033[0m");
            }
        } else {
            printf("%s%s", speaker.c_str(), whisper_full_get_segment_text(ctx, i));
        }
        if (params.tinydiarize && whisper_full_get_segment_speaker_turn_next(ctx, i))
            printf("%s", params.speaker_turn_text.c_str());
        if (!params.no_timestamps || params.diarize) printf("\n");
        // Output to a pipe is buffered, so each segment is flushed to appear at once.
        fflush(stdout);
    }
}

void whisper_print_progress_callback(whisper_context * /*ctx*/, whisper_state * /*state*/, int progress,
                                     void *user_data) {
    auto &data = *static_cast<print_user_data *>(user_data);
    const int step = data.params->progress_step;
    if (progress >= data.progress_prev + step) {
        // The threshold moves by one step, not to progress, so it stays on the grid of steps and
        // one call prints at most one line: with a step of 5 from 0, calls with 7 and 12 both
        // print.
        data.progress_prev += step;
        fprintf(stderr, "%s: progress = %3d%%\n", __func__, progress);
    }
}

void cb_log_disable(enum ggml_log_level, const char *, void *) {}
