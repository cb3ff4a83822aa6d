// The least the speech library needs for one transcription, as the
// reference for bench/voxlet_run.sh: load the model, decode the audio, make
// the one whisper_full call with the parameters voxlet would pass for the
// same options, and free the context. Writes nothing.
//   voxlet_bare MODEL AUDIO THREADS
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <whisper_compat.h>

#include "cli_params.h"
#include "common-whisper.h"
#include "full_params.h"
#include "transcript.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: voxlet_bare MODEL AUDIO THREADS\n");
        return 2;
    }
    whisper_log_set(cb_log_disable, nullptr);
    // the options bench/voxlet_run.sh gives voxlet
    whisper_params params;
    whisper_params_set_defaults(params);
    params.n_threads = atoi(argv[3]);
    params.beam_size = 1;
    params.no_fallback = true;
    params.output_words = params.output_json_full = params.output_json_flag = true;
    params.output_txt = params.output_vtt = params.output_srt = params.output_csv = params.output_lrc = true;
    params.log_score = true;

    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    if (!read_audio_data(argv[2], mono, channels, false)) return 1;
    whisper_context *ctx = whisper_init_from_file_with_params(argv[1], whisper_context_default_params());
    if (!ctx) return 1;
    const whisper_full_params wparams = make_full_params(params);
    const int ret = whisper_full(ctx, wparams, mono.data(), (int)mono.size());
    printf("segments=%d\n", whisper_full_n_segments(ctx));
    whisper_free(ctx);
    return ret == 0 ? 0 : 1;
}
