// Writes a tiny speech model in the library's file format, with weights drawn
// from a seeded generator, so tests can load it and run real transcriptions.
// What it "recognises" is meaningless; the same seed gives the same bytes.
//
//   make_test_model [--vocab N] [--state N] [--heads N] [--layers N]
//                   [--seed N] [--tokens N] -o FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sizes of the model to write. state, heads and layers apply to the encoder and the decoder alike.
struct model_shape {
    int32_t n_vocab = 51864;  // 51864: English only; 51865 and up: multilingual
    int32_t n_audio_ctx = 1500;
    int32_t state = 64;
    int32_t heads = 1;
    int32_t layers = 4;       // 4 layers per side reads as the "tiny" size
    int32_t n_text_ctx = 448;
    int32_t n_mels = 80;
    int32_t tokens = 400;     // tokens listed in the file; the loader names the rest
    uint64_t seed = 1;
};

// Writes values in the machine's byte order and supplies the random numbers. After the first short
// write ok stays false and nothing more is written, so callers need to check it only once, at the
// end.
struct writer {
    FILE *f;
    // Must not be zero: the shifts and xors below would then yield zero for ever.
    uint64_t rng;
    bool ok = true;

    void bytes(const void *p, size_t n) {
        if (ok && fwrite(p, 1, n, f) != n) ok = false;
    }
    void i32(int32_t v) { bytes(&v, 4); }
    void u32(uint32_t v) { bytes(&v, 4); }
    float next() {
        // xorshift64*: the same numbers on every machine and library
        rng ^= rng >> 12;
        rng ^= rng << 25;
        rng ^= rng >> 27;
        uint64_t r = rng * 0x2545F4914F6CDD1DULL;
        // The top 53 bits divided by 2^53 give a fraction from 0 to just under 1, stretched to -1
        // to 1. A middle value of 2^52 gives 0.5 and so 0.
        return (float)((double)(r >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }
    // Writes one tensor record: dimension count, name length, type, dimensions, name, then the
    // data. The values lie within scale of offset, so 0.1 and 1.0 give 0.9 to 1.1. Each element
    // uses one draw, so adding, resizing or moving a tensor changes all weights after it.
    void tensor(const std::string &name, std::vector<int32_t> ne, float scale, float offset = 0.0f) {
        i32((int32_t)ne.size());
        i32((int32_t)name.size());
        i32(0);  // F32
        size_t n = 1;
        for (int32_t d : ne) {
            i32(d);
            n *= (size_t)d;
        }
        bytes(name.data(), name.size());
        std::vector<float> data(n);
        for (float &v : data) v = offset + scale * next();
        bytes(data.data(), n * sizeof(float));
    }
};

// Builds up to count distinct tokens: 95 printable ASCII characters, 52 letters with a leading
// space, then two-letter pairs. The default 400 takes 253 pairs and ends at "js". There are 823 in
// total, so a larger count returns just those.
std::vector<std::string> vocabulary(int count) {
    std::vector<std::string> v;
    for (int c = 32; c < 127 && (int)v.size() < count; c++) v.push_back(std::string(1, (char)c));
    for (int c = 'a'; c <= 'z' && (int)v.size() < count; c++) v.push_back(std::string(" ") + (char)c);
    for (int c = 'A'; c <= 'Z' && (int)v.size() < count; c++) v.push_back(std::string(" ") + (char)c);
    for (int a = 'a'; a <= 'z' && (int)v.size() < count; a++)
        for (int b = 'a'; b <= 'z' && (int)v.size() < count; b++) v.push_back(std::string(1, (char)a) + (char)b);
    return v;
}

// Writes one block; cross adds a second attention group, which only the decoder blocks have.
// Normalisation weights are centred on 1 and the rest on 0, so normalised signals keep roughly
// their scale.
void write_layer(writer &w, const std::string &prefix, int32_t s, bool cross) {
    const int32_t S = 4 * s;
    w.tensor(prefix + "mlp_ln.weight", {s}, 0.1f, 1.0f);
    w.tensor(prefix + "mlp_ln.bias", {s}, 0.02f);
    w.tensor(prefix + "mlp.0.weight", {s, S}, 0.02f);
    w.tensor(prefix + "mlp.0.bias", {S}, 0.02f);
    w.tensor(prefix + "mlp.2.weight", {S, s}, 0.02f);
    w.tensor(prefix + "mlp.2.bias", {s}, 0.02f);
    const char *kinds[] = {"attn", "cross_attn"};
    for (int k = 0; k < (cross ? 2 : 1); k++) {
        std::string a = prefix + kinds[k];
        w.tensor(a + "_ln.weight", {s}, 0.1f, 1.0f);
        w.tensor(a + "_ln.bias", {s}, 0.02f);
        w.tensor(a + ".query.weight", {s, s}, 0.02f);
        w.tensor(a + ".query.bias", {s}, 0.02f);
        // The key projection has no bias, unlike query, value and out.
        w.tensor(a + ".key.weight", {s, s}, 0.02f);
        w.tensor(a + ".value.weight", {s, s}, 0.02f);
        w.tensor(a + ".value.bias", {s}, 0.02f);
        w.tensor(a + ".out.weight", {s, s}, 0.02f);
        w.tensor(a + ".out.bias", {s}, 0.02f);
    }
}

// Writes header, filter bank, vocabulary and tensors in that order, and returns false if opening,
// writing or closing fails.
bool write_model(const char *path, const model_shape &m) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    // Multiplying by an odd constant gives each seed its own start, and the + 1 keeps seed 0 away
    // from the zero state.
    writer w{f, m.seed * 0x9E3779B97F4A7C15ULL + 1};
    w.u32(0x67676d6c);
    // state, heads and layers appear twice, once for the audio side and once for the text side.
    for (int32_t v : {m.n_vocab, m.n_audio_ctx, m.state, m.heads, m.layers, m.n_text_ctx, m.state,
                      m.heads, m.layers, m.n_mels, 0})
        w.i32(v);
    // mel filter bank: any values load; small positive ones keep the input sane
    w.i32(m.n_mels);
    w.i32(201);
    for (int i = 0; i < m.n_mels * 201; i++) {
        // Gives 0 to 0.02. These draws come before the tensors, so n_mels also shifts every
        // weight.
        float v = 0.01f * (1.0f + w.next());
        w.bytes(&v, 4);
    }
    std::vector<std::string> vocab = vocabulary(m.tokens);
    // Writes the real size, not m.tokens, so the count matches the entries even when the
    // vocabulary runs out.
    w.i32((int32_t)vocab.size());
    for (const std::string &t : vocab) {
        w.u32((uint32_t)t.size());
        w.bytes(t.data(), t.size());
    }
    const int32_t s = m.state;
    w.tensor("encoder.positional_embedding", {s, m.n_audio_ctx}, 0.02f);
    w.tensor("encoder.conv1.weight", {3, m.n_mels, s}, 0.02f);
    w.tensor("encoder.conv1.bias", {1, s}, 0.02f);
    w.tensor("encoder.conv2.weight", {3, s, s}, 0.02f);
    w.tensor("encoder.conv2.bias", {1, s}, 0.02f);
    w.tensor("encoder.ln_post.weight", {s}, 0.1f, 1.0f);
    w.tensor("encoder.ln_post.bias", {s}, 0.02f);
    for (int i = 0; i < m.layers; i++) write_layer(w, "encoder.blocks." + std::to_string(i) + ".", s, false);
    w.tensor("decoder.positional_embedding", {s, m.n_text_ctx}, 0.02f);
    // Sized by n_vocab, not by the tokens listed. By default it holds 64 * 51864 floats, about 13
    // MB.
    w.tensor("decoder.token_embedding.weight", {s, m.n_vocab}, 0.02f);
    w.tensor("decoder.ln.weight", {s}, 0.1f, 1.0f);
    w.tensor("decoder.ln.bias", {s}, 0.02f);
    for (int i = 0; i < m.layers; i++) write_layer(w, "decoder.blocks." + std::to_string(i) + ".", s, true);
    bool ok = w.ok;
    // Buffered data may reach the disk only here, so a full disk can first show up as a failed
    // close.
    if (fclose(f) != 0) ok = false;
    return ok;
}

int usage() {
    fprintf(stderr, "usage: make_test_model [--vocab N] [--state N] [--heads N] [--layers N] "
                    "[--seed N] [--tokens N] -o FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    model_shape m;
    const char *out = nullptr;
    // Options come in pairs: each round takes a name and the argument after it, and a name without
    // a value ends in the usage text.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        // Accepts whole decimal numbers from 1 to 2^30 - 1, which fit the int32_t fields; "12x",
        // "0" and an empty string are refused.
        bool number = end != v && *end == '\0' && n > 0 && n < (1L << 30);
        // Tested before number, because a file name need not be numeric.
        if (a == "-o") out = v;
        else if (!number) return usage();
        else if (a == "--vocab") m.n_vocab = (int32_t)n;
        else if (a == "--state") m.state = (int32_t)n;
        else if (a == "--heads") m.heads = (int32_t)n;
        else if (a == "--layers") m.layers = (int32_t)n;
        else if (a == "--seed") m.seed = (uint64_t)n;
        else if (a == "--tokens") m.tokens = (int32_t)n;
        else return usage();
    }
    if (!out) return usage();
    if (!write_model(out, m)) {
        fprintf(stderr, "make_test_model: cannot write '%s'\n", out);
        return 1;
    }
    return 0;
}
