/*
 * Vets model files by walking their bytes from start to end without loading the weights, and
 * matches alignment-head presets against a model's size. Both file checks open the file through
 * open_model, read their own header fields through a reader that refuses to pass the end of the
 * file, and leave the rest to walk_tensors. Sections are read in file order, since each read
 * starts where the last one stopped, and the first problem ends the check with its text in fault.
 * The header that check_model_file fills carries the layer and head counts that dtw_preset_fits
 * takes.
 */
#include "model_check.h"

#include <cstdio>
#include <memory>

#include <sys/stat.h>

#include <ggml.h>
#include <whisper.h>

namespace {

// Lets unique_ptr close the file on every return path; it calls the deleter only for a non-null
// pointer, so a failed fopen needs no test here.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// Bounded forward reader over a file it does not own. pos counts the bytes consumed and stays
// within 0..size; size is taken once at opening. A value-initialised reader has size 0 and refuses
// any read of one byte or more.
struct reader {
    FILE *f;
    int64_t size, pos = 0;

    bool read(void *p, size_t n) {
        if ((int64_t)n > size - pos || fread(p, 1, n, f) != n) return false;
        pos += (int64_t)n;
        return true;
    }
    bool skip(int64_t n) {
        // Seeking past the end of a file can succeed, so the bound has to be tested here; a
        // negative n would move backwards. Comparing with size - pos instead of adding n to pos
        // avoids overflow.
        if (n < 0 || n > size - pos || fseeko(f, (off_t)n, SEEK_CUR) != 0) return false;
        pos += n;
        return true;
    }
    int64_t left() const { return size - pos; }
};

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// The weight type of a model's ftype, or WSP_GGML_TYPE_COUNT for a value the
// library does not know (its own conversion aborts the process on those).
wsp_ggml_type weight_type(int32_t ftype) {
    // The remainder of a negative number can be 0: -1000 % 1000 would pass for ftype 0.
    if (ftype < 0) return WSP_GGML_TYPE_COUNT;
    // Thousands are dropped before the lookup, so 2007 selects the same type as 7.
    switch ((wsp_ggml_ftype)(ftype % 1000)) {
    case WSP_GGML_FTYPE_ALL_F32: return WSP_GGML_TYPE_F32;
    case WSP_GGML_FTYPE_MOSTLY_F16: return WSP_GGML_TYPE_F16;
    case WSP_GGML_FTYPE_MOSTLY_BF16: return WSP_GGML_TYPE_BF16;
    case WSP_GGML_FTYPE_MOSTLY_Q4_0: return WSP_GGML_TYPE_Q4_0;
    case WSP_GGML_FTYPE_MOSTLY_Q4_1: return WSP_GGML_TYPE_Q4_1;
    case WSP_GGML_FTYPE_MOSTLY_Q1_0: return WSP_GGML_TYPE_Q1_0;
    case WSP_GGML_FTYPE_MOSTLY_Q2_0: return WSP_GGML_TYPE_Q2_0;
    case WSP_GGML_FTYPE_MOSTLY_Q5_0: return WSP_GGML_TYPE_Q5_0;
    case WSP_GGML_FTYPE_MOSTLY_Q5_1: return WSP_GGML_TYPE_Q5_1;
    case WSP_GGML_FTYPE_MOSTLY_Q8_0: return WSP_GGML_TYPE_Q8_0;
    case WSP_GGML_FTYPE_MOSTLY_MXFP4: return WSP_GGML_TYPE_MXFP4;
    case WSP_GGML_FTYPE_MOSTLY_NVFP4: return WSP_GGML_TYPE_NVFP4;
    case WSP_GGML_FTYPE_MOSTLY_Q2_K: return WSP_GGML_TYPE_Q2_K;
    case WSP_GGML_FTYPE_MOSTLY_Q3_K: return WSP_GGML_TYPE_Q3_K;
    case WSP_GGML_FTYPE_MOSTLY_Q4_K: return WSP_GGML_TYPE_Q4_K;
    case WSP_GGML_FTYPE_MOSTLY_Q5_K: return WSP_GGML_TYPE_Q5_K;
    case WSP_GGML_FTYPE_MOSTLY_Q6_K: return WSP_GGML_TYPE_Q6_K;
    case WSP_GGML_FTYPE_MOSTLY_IQ2_XXS: return WSP_GGML_TYPE_IQ2_XXS;
    case WSP_GGML_FTYPE_MOSTLY_IQ2_XS: return WSP_GGML_TYPE_IQ2_XS;
    case WSP_GGML_FTYPE_MOSTLY_IQ3_XXS: return WSP_GGML_TYPE_IQ3_XXS;
    case WSP_GGML_FTYPE_MOSTLY_IQ1_S: return WSP_GGML_TYPE_IQ1_S;
    case WSP_GGML_FTYPE_MOSTLY_IQ1_M: return WSP_GGML_TYPE_IQ1_M;
    case WSP_GGML_FTYPE_MOSTLY_IQ4_NL: return WSP_GGML_TYPE_IQ4_NL;
    case WSP_GGML_FTYPE_MOSTLY_IQ4_XS: return WSP_GGML_TYPE_IQ4_XS;
    case WSP_GGML_FTYPE_MOSTLY_IQ3_S: return WSP_GGML_TYPE_IQ3_S;
    case WSP_GGML_FTYPE_MOSTLY_IQ2_S: return WSP_GGML_TYPE_IQ2_S;
    default: return WSP_GGML_TYPE_COUNT;
    }
}

// Opens a model file and reads its magic.
bool open_model(const std::string &path, std::unique_ptr<FILE, file_closer> &f, reader &in, std::string &fault) {
    f.reset(fopen(path.c_str(), "rb"));
    struct stat st;
    if (!f) {
        fault = "cannot be opened";
        return false;
    }
    // Tested on the open descriptor, so type and size belong to the very file that is read. fopen
    // can succeed on a directory, hence the regular-file test.
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        fault = "is not a regular file";
        return false;
    }
    in = reader{f.get(), (int64_t)st.st_size};
    uint32_t magic = 0;
    // Read in the machine's byte order: on a little-endian one the file starts with the bytes 6c
    // 6d 67 67. On success the reader stands at offset 4.
    if (!in.read(&magic, 4) || magic != 0x67676d6c) {
        fault = "is not a model file (bad magic)";
        return false;
    }
    return true;
}

// Walks the tensor records that fill the rest of the file: each one
// complete, with a known type and its data inside the file.
bool walk_tensors(reader &in, int64_t &n_tensors, int64_t &data_bytes, std::string &fault) {
    // A whole file ends exactly after a record, so leftover bytes are taken as the start of
    // another and fail. The counters are added to, not reset; callers start them at 0.
    while (in.left() > 0) {
        int32_t head[3];  // dimensions, name length, type
        if (!in.read(head, sizeof head)) {
            fault = "ends inside a tensor record";
            return false;
        }
        const int32_t n_dims = head[0], name_len = head[1], ttype = head[2];
        // The range test comes before the type size lookup, which needs a valid id; an id in range
        // with size 0 is refused too. The cap on the name length bounds the allocation below.
        if (!in_range(n_dims, 1, 4) || !in_range(name_len, 1, 1024) || !in_range(ttype, 0, WSP_GGML_TYPE_COUNT - 1) ||
            wsp_ggml_type_size((wsp_ggml_type)ttype) == 0) {
            fault = "has a malformed tensor record (tensor " + std::to_string(n_tensors + 1) + ")";
            return false;
        }
        int32_t ne[4] = {1, 1, 1, 1};
        int64_t rows = 1;
        for (int d = 0; d < n_dims; d++) {
            if (!in.read(&ne[d], 4) || !in_range(ne[d], 1, 1 << 30)) {
                fault = "has a malformed tensor record (tensor " + std::to_string(n_tensors + 1) + ")";
                return false;
            }
            if (d > 0) rows *= ne[d];
        }
        std::string name((size_t)name_len, '\0');
        if (!in.read(name.data(), name.size())) {
            fault = "ends inside a tensor record";
            return false;
        }
        const auto type = (wsp_ggml_type)ttype;
        // A row must consist of whole blocks. With blocks of 32 values in 18 bytes, 384 values
        // take 12 blocks or 216 bytes, while 80 values leave a remainder and give -1.
        const int64_t row = ne[0] % wsp_ggml_blck_size(type) == 0 ? (int64_t)wsp_ggml_row_size(type, ne[0]) : -1;
        const int64_t bytes = row < 0 || rows > INT64_MAX / (row ? row : 1) ? -1 : row * rows;
        // The data is skipped, not read, so memory use does not grow with the size of the weights.
        if (bytes < 0 || !in.skip(bytes)) {
            fault = "is cut short: tensor '" + name + "' ends past the end of the file";
            return false;
        }
        n_tensors++;
        data_bytes += bytes;
    }
    return true;
}

}  // namespace

bool check_model_file(const std::string &path, model_header &h, std::string &fault) {
    std::unique_ptr<FILE, file_closer> f;
    reader in{};
    if (!open_model(path, f, in, fault)) return false;
    int32_t v[11];
    if (!in.read(v, sizeof v)) {
        fault = "ends inside its hyperparameters";
        return false;
    }
    // Filled by position, so the fields of model_header must keep the file's order. The caller's
    // header is set from here on even if a later test returns false.
    h = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
    // The lower bounds of 1 matter below, where the head counts become divisors. A zero n_mels,
    // for one, gives the fault "has n_mels 0, outside 1..512".
    struct {
        const char *name;
        int32_t value, lo, hi;
    } ranges[] = {
        // the library derives its special token ids from these vocabulary sizes
        {"n_vocab", h.n_vocab, 51864, 51866},
        {"n_audio_ctx", h.n_audio_ctx, 1, 1500},
        {"n_audio_state", h.n_audio_state, 1, 1 << 14},
        {"n_audio_head", h.n_audio_head, 1, 1 << 10},
        {"n_audio_layer", h.n_audio_layer, 1, 1 << 10},
        {"n_text_ctx", h.n_text_ctx, 1, 1 << 14},
        {"n_text_state", h.n_text_state, 1, 1 << 14},
        {"n_text_head", h.n_text_head, 1, 1 << 10},
        {"n_text_layer", h.n_text_layer, 1, 1 << 10},
        {"n_mels", h.n_mels, 1, 512},
    };
    for (const auto &r : ranges)
        if (!in_range(r.value, r.lo, r.hi)) {
            fault = std::string("has ") + r.name + " " + std::to_string(r.value) + ", outside " +
                    std::to_string(r.lo) + ".." + std::to_string(r.hi);
            return false;
        }
    // The size estimate below relies on this too: it uses one state size for both halves.
    if (h.n_text_state != h.n_audio_state) {
        fault = "has n_text_state " + std::to_string(h.n_text_state) + " unlike n_audio_state " +
                std::to_string(h.n_audio_state);
        return false;
    }
    // Attention splits the state evenly among the heads: 384 over 6 heads gives 64 each, over 5 it
    // leaves 4 and is refused.
    if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) {
        fault = "has a state size that its heads do not divide";
        return false;
    }
    const wsp_ggml_type wtype = weight_type(h.ftype);
    if (wtype == WSP_GGML_TYPE_COUNT || wsp_ggml_type_size(wtype) == 0) {
        fault = "has an unknown weight type (ftype " + std::to_string(h.ftype) + ")";
        return false;
    }

    int32_t n_mel = 0, n_fft = 0;
    // The bank repeats the mel count, which must equal the header's; for 80 mels, 80 * 201 * 4 =
    // 64320 bytes are skipped.
    if (!in.read(&n_mel, 4) || !in.read(&n_fft, 4) || n_mel != h.n_mels || n_fft != 201 ||
        !in.skip((int64_t)n_mel * n_fft * 4)) {
        fault = "has no mel filter bank of " + std::to_string(h.n_mels) + " x 201 values";
        return false;
    }

    int32_t n_tokens = 0;
    if (!in.read(&n_tokens, 4) || !in_range(n_tokens, 0, h.n_vocab)) {
        fault = "has a vocabulary of " + std::to_string(n_tokens) + " entries for n_vocab " + std::to_string(h.n_vocab);
        return false;
    }
    for (int32_t i = 0; i < n_tokens; i++) {
        uint32_t len = 0;
        // len is unsigned, so even 0xFFFFFFFF becomes a large positive skip that is measured
        // against the bytes left, never a negative one.
        if (!in.read(&len, 4) || !in.skip(len)) {
            fault = "ends inside its vocabulary";
            return false;
        }
    }

    int64_t n_tensors = 0, data_bytes = 0;
    if (!walk_tensors(in, n_tensors, data_bytes, fault)) return false;
    if (n_tensors == 0) {
        fault = "holds no tensors";
        return false;
    }
    // The weights the header implies: token and positional embeddings and
    // the attention and feed-forward matrices of every layer.
    const double s = h.n_audio_state;
    // Per layer, four s x s attention matrices and two s x 4s feed-forward ones make 12 * s * s;
    // the text layer's second attention block makes it 16. Doubles hold the products without
    // integer overflow.
    const double big = (double)h.n_vocab * s + 12.0 * s * s * h.n_audio_layer + 16.0 * s * s * h.n_text_layer;
    const double bytes_per_weight = (double)wsp_ggml_type_size(wtype) / (double)wsp_ggml_blck_size(wtype);
    // Example: vocabulary 51865, s 384, 4 and 4 layers, contexts 1500 and 448, 2-byte weights: big
    // is 36431232 and implied is 72862464 + 2992128 = 75854592 bytes. Biases and norms are not
    // counted, so this is a lower bound.
    const double implied = big * bytes_per_weight + 4.0 * s * (h.n_audio_ctx + h.n_text_ctx);
    if ((double)data_bytes < implied) {
        fault = "holds " + std::to_string(data_bytes) + " bytes of tensor data, fewer than its header implies";
        return false;
    }
    return true;
}

bool check_vad_model_file(const std::string &path, std::string &fault) {
    std::unique_ptr<FILE, file_closer> f;
    reader in{};
    if (!open_model(path, f, in, fault)) return false;

    int32_t type_len = 0;
    if (!in.read(&type_len, 4) || !in_range(type_len, 0, 256) || !in.skip(type_len)) {
        fault = "has no model type name of up to 256 bytes";
        return false;
    }
    // version (three numbers), window and context sizes, then the encoder
    int32_t head[6];
    if (!in.read(head, sizeof head)) {
        fault = "ends inside its hyperparameters";
        return false;
    }
    // The three version numbers in head[0] to head[2] are read but not tested. A context of 0 is
    // allowed, a window of 0 is not.
    if (!in_range(head[3], 1, 1 << 20) || !in_range(head[4], 0, 1 << 20)) {
        fault = "has a window of " + std::to_string(head[3]) + " and a context of " + std::to_string(head[4]) +
                " samples, outside 1..1048576 and 0..1048576";
        return false;
    }
    // the library builds four encoder layers whatever the file says
    const int32_t n_layers = head[5];
    if (!in_range(n_layers, 4, 64)) {
        fault = "has n_encoder_layers " + std::to_string(n_layers) + ", outside 4..64";
        return false;
    }
    // Three sizes per layer and four more: 16 values for 4 layers, 196 at the limit of 64.
    for (int32_t i = 0; i < n_layers * 3 + 4; i++) {
        int32_t v = 0;
        if (!in.read(&v, 4)) {
            fault = "ends inside its hyperparameters";
            return false;
        }
        if (!in_range(v, 1, 1 << 16)) {
            fault = "has a layer size of " + std::to_string(v) + ", outside 1..65536";
            return false;
        }
    }
    int64_t n_tensors = 0, data_bytes = 0;
    if (!walk_tensors(in, n_tensors, data_bytes, fault)) return false;
    if (n_tensors == 0) {
        fault = "holds no tensors";
        return false;
    }
    return true;
}

int dtw_preset_from_name(const std::string &name) {
    static const struct {
        const char *name;
        int preset;
    } presets[] = {
        {"tiny.en", WHISPER_AHEADS_TINY_EN},     {"tiny", WHISPER_AHEADS_TINY},
        {"base.en", WHISPER_AHEADS_BASE_EN},     {"base", WHISPER_AHEADS_BASE},
        {"small.en", WHISPER_AHEADS_SMALL_EN},   {"small", WHISPER_AHEADS_SMALL},
        {"medium.en", WHISPER_AHEADS_MEDIUM_EN}, {"medium", WHISPER_AHEADS_MEDIUM},
        {"large.v1", WHISPER_AHEADS_LARGE_V1},   {"large.v2", WHISPER_AHEADS_LARGE_V2},
        {"large.v3", WHISPER_AHEADS_LARGE_V3},   {"large.v3.turbo", WHISPER_AHEADS_LARGE_V3_TURBO},
    };
    // Names match exactly, case included, so "large" alone gives -1.
    for (const auto &p : presets)
        if (name == p.name) return p.preset;
    return -1;
}

bool dtw_preset_fits(int preset, int32_t n_text_layer, int32_t n_text_head) {
    // The highest text layer and head that each preset's alignment heads use
    // (the library's preset tables for the published model sizes).
    static const struct {
        int preset, layer, head;
    } reach[] = {
        {WHISPER_AHEADS_TINY_EN, 3, 5},     {WHISPER_AHEADS_TINY, 3, 5},
        {WHISPER_AHEADS_BASE_EN, 5, 7},     {WHISPER_AHEADS_BASE, 5, 7},
        {WHISPER_AHEADS_SMALL_EN, 11, 11},  {WHISPER_AHEADS_SMALL, 10, 9},
        {WHISPER_AHEADS_MEDIUM_EN, 21, 15}, {WHISPER_AHEADS_MEDIUM, 23, 15},
        {WHISPER_AHEADS_LARGE_V1, 23, 19},  {WHISPER_AHEADS_LARGE_V2, 27, 19},
        {WHISPER_AHEADS_LARGE_V3, 25, 18},  {WHISPER_AHEADS_LARGE_V3_TURBO, 3, 14},
    };
    // Layers and heads count from 0, so the highest index must be below the count: the tiny preset
    // (3, 5) needs 4 layers and 6 heads. A preset not in the table, -1 included, fits no model.
    for (const auto &r : reach)
        if (r.preset == preset) return r.layer < n_text_layer && r.head < n_text_head;
    return false;
}
