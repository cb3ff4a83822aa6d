// libFuzzer target: the response-file line splitter. Joining the lines
// again must give back the text, less the dropped CRs and the final line feed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "response_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines = split_response_lines(text);
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find('\n') != std::string::npos) __builtin_trap();
        joined += lines[i];
        bool last = i + 1 == lines.size();
        if (!last || (!text.empty() && text.back() == '\n')) {
            // put back what the splitter took: the line feed and a CR before it
            size_t at = joined.size();
            if (text.compare(at, 2, "\r\n") == 0) joined += "\r\n";
            else joined += "\n";
        }
    }
    if (joined != text) __builtin_trap();
    return 0;
}
