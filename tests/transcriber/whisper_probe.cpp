// Loads a model through the speech library and reports what it holds; with
// --run, also transcribes a second of silence, as the program would.
//   whisper_probe MODEL [--run]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <whisper_compat.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: whisper_probe MODEL [--run]\n");
        return 2;
    }
    // a failed load must not fork a debugger for a backtrace
    setenv("WSP_GGML_NO_BACKTRACE", "1", 1);
    ggml_backend_load_all();
    whisper_context_params cparams = whisper_context_default_params();
    whisper_context *ctx = whisper_init_from_file_with_params(argv[1], cparams);
    if (!ctx) {
        printf("init failed\n");
        return 1;
    }
    printf("type=%s vocab=%d multilingual=%d mels=%d\n", whisper_model_type_readable(ctx),
           whisper_model_n_vocab(ctx), whisper_is_multilingual(ctx), whisper_model_n_mels(ctx));
    int status = 0;
    if (argc > 2 && strcmp(argv[2], "--run") == 0) {
        std::vector<float> silence(16000, 0.0f);
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.n_threads = 2;
        p.print_progress = false;
        p.print_realtime = false;
        int ret = whisper_full(ctx, p, silence.data(), (int)silence.size());
        printf("full=%d segments=%d\n", ret, whisper_full_n_segments(ctx));
        status = ret == 0 ? 0 : 1;
    }
    whisper_free(ctx);
    return status;
}
