// Decodes one input as voxlet does and reports the result; --dump writes the
// samples as raw 32-bit floats (mono, then the two channels of a stereo
// decode) for an outside reader to compare.
//   audio_probe [--stereo] [--dump FILE] PATH
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common-whisper.h"

int main(int argc, char **argv) {
    bool stereo = false;
    const char *dump = nullptr;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--stereo") == 0) stereo = true;
        else if (strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dump = argv[++i];
        else path = argv[i];
    }
    if (!path) {
        fprintf(stderr, "usage: audio_probe [--stereo] [--dump FILE] PATH\n");
        return 2;
    }
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    int source_channels = -1;
    bool ok = read_audio_data(path, mono, channels, stereo, &source_channels);
    printf("ok=%d frames=%zu channel_lists=%zu source_channels=%d\n", ok ? 1 : 0, mono.size(),
           channels.size(), source_channels);
    if (ok && dump) {
        FILE *f = fopen(dump, "wb");
        if (!f) return 3;
        fwrite(mono.data(), sizeof(float), mono.size(), f);
        for (const auto &c : channels) fwrite(c.data(), sizeof(float), c.size(), f);
        fclose(f);
    }
    return ok ? 0 : 1;
}
