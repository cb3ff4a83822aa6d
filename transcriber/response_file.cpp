/*
 * Builds the argument list from the command line or, when the sole argument starts with @, from
 * the lines of the file it names.
 */
#include "response_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli_params.h"

std::vector<std::string> split_response_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string::npos ? text.size() : lf;
        // Example: "a\r\n\nb\r" gives "a", an empty argument and "b\r", since a CR goes only when
        // a line feed follows.
        size_t stop = end;
        // a file written with CR LF line ends reads as it would on the
        // platform whose text mode drops the CR
        if (lf != std::string::npos && stop > start && text[stop - 1] == '\r') stop--;
        lines.push_back(text.substr(start, stop - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::vector<std::string> choose_arguments(int argc, char **argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (argc == 2 && argv[1][0] == '@') {
        std::string path = argv[1] + 1;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "error: response file '%s' not found\n", path.c_str());
            exit(VOXLET_EXIT_NO_RESPONSE_FILE);
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        args.resize(1);
        // Lines are taken literally: spaces do not split them, and a line starting with @ opens no
        // further file.
        for (std::string &line : split_response_lines(text)) args.push_back(std::move(line));
    }
    return args;
}
