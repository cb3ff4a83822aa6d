// Build-time tool: compresses a text file as gzip (reproducibly: no name, no
// time) and writes it as a C array, after checking the constraints the text
// must meet where it is pasted.
//
//   embed_gz INPUT OUTPUT.c SYMBOL [--css] [--token TEXT]
//
// --css refuses double quotes, tabs, carriage returns and other control
// bytes (the style sheet is pasted into a JSON string), and '<' and '>'
// (the diagram library drops a style sheet holding them); --token requires
// TEXT to occur exactly once, ignoring case.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

static int count_icase(const std::string &hay, const std::string &needle)
{
    auto lower = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string h = lower(hay), n = lower(needle);
    int count = 0;
    for (size_t pos = h.find(n); pos != std::string::npos; pos = h.find(n, pos + 1))
        count++;
    return count;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s INPUT OUTPUT.c SYMBOL [--css] [--token TEXT]\n", argv[0]);
        return 2;
    }
    const char *input = argv[1], *output = argv[2], *symbol = argv[3];
    bool css = false;
    std::string token;
    for (int i = 4; i < argc; i++) {
        if (!strcmp(argv[i], "--css"))
            css = true;
        else if (!strcmp(argv[i], "--token") && i + 1 < argc)
            token = argv[++i];
        else {
            fprintf(stderr, "embed_gz: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        fprintf(stderr, "embed_gz: cannot read %s\n", input);
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();

    if (text.size() >= 65534) {
        fprintf(stderr, "embed_gz: %s is too large (%zu bytes)\n", input, text.size());
        return 1;
    }
    if (css) {
        for (size_t i = 0; i < text.size(); i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '<' || c == '>' || (c < 32 && c != '\n') || c == 127) {
                fprintf(stderr, "embed_gz: %s: forbidden byte 0x%02x at offset %zu\n", input, c, i);
                return 1;
            }
        }
        if (text.find("url(data:") != std::string::npos) {
            fprintf(stderr, "embed_gz: %s: data URLs are dropped by the diagram library\n", input);
            return 1;
        }
    }
    if (!token.empty() && count_icase(text, token) != 1) {
        fprintf(stderr, "embed_gz: %s must hold %s exactly once\n", input, token.c_str());
        return 1;
    }

    z_stream s;
    memset(&s, 0, sizeof(s));
    if (deflateInit2(&s, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        fprintf(stderr, "embed_gz: deflateInit2 failed\n");
        return 1;
    }
    std::vector<unsigned char> out(deflateBound(&s, text.size()) + 64);
    s.next_in = reinterpret_cast<Bytef *>(text.data());
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
        fprintf(stderr, "embed_gz: deflate failed\n");
        deflateEnd(&s);
        return 1;
    }
    out.resize(s.total_out);
    deflateEnd(&s);

    FILE *f = fopen(output, "w");
    if (!f) {
        fprintf(stderr, "embed_gz: cannot write %s\n", output);
        return 1;
    }
    fprintf(f, "/* Generated at build time from %s; do not edit. */\n", strrchr(input, '/') ? strrchr(input, '/') + 1 : input);
    fprintf(f, "const unsigned char %s[] = {", symbol);
    for (size_t i = 0; i < out.size(); i++)
        fprintf(f, "%s0x%02x,", i % 16 ? " " : "\n    ", out[i]);
    fprintf(f, "\n};\nconst unsigned long %s_len = %zu;\n", symbol, out.size());
    if (fclose(f) != 0) {
        fprintf(stderr, "embed_gz: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
