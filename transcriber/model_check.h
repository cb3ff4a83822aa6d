// What voxlet checks before it hands a model file or an alignment-head
// preset to the speech library, whose loader aborts the process or reads
// uninitialised memory on some files it should refuse.
#pragma once

#include <cstdint>
#include <string>

struct model_header {
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// True when path holds a model the library reads as it stands: the magic,
// hyperparameters in range, a known weight type, the mel filter bank, the
// vocabulary and every tensor record complete, and at least the tensor data
// the header implies. Otherwise false, with fault naming the first problem.
bool check_model_file(const std::string &path, model_header &header, std::string &fault);

// The same for a voice-activity model: the magic, its hyperparameters in
// range, every tensor record complete and at least one tensor.
bool check_vad_model_file(const std::string &path, std::string &fault);

// The library's alignment-head preset for a name, or -1 for none.
int dtw_preset_from_name(const std::string &name);

// True when every alignment head of the preset exists in a model with these
// text layers and heads.
bool dtw_preset_fits(int preset, int32_t n_text_layer, int32_t n_text_head);
