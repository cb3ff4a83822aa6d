// voxlet: transcribes the speech in audio files with a speech model.
#include <cstdio>
#include <string>
#include <vector>

#include <whisper_compat.h>

#include "cli_params.h"
#include "common.h"
#include "response_file.h"

int main(int argc, char **argv) {
    ggml_backend_load_all();

    whisper_params params;
    whisper_params_set_defaults(params);

    std::vector<std::string> args = choose_arguments(argc, argv);
    std::vector<char *> arg_ptrs;
    for (std::string &a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    whisper_params_parse((int)args.size(), arg_ptrs.data(), params);

    for (size_t i = 0; i < params.input_files.size();) {
        const std::string &f = params.input_files[i];
        if (f != "-" && !is_file_exist(f.c_str())) {
            fprintf(stderr, "error: input file not found '%s'\n", f.c_str());
            params.input_files.erase(params.input_files.begin() + (long)i);
            continue;
        }
        i++;
    }
    if (params.input_files.empty()) {
        fprintf(stderr, "error: no input files specified\n");
        whisper_print_usage((int)args.size(), arg_ptrs.data(), params);
        return VOXLET_EXIT_USAGE;
    }
    return 0;
}
