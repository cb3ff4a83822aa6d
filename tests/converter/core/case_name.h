// Names for parameterised test cases.
#pragma once

#include <string>

// Readable names for table cases: the text with everything but letters and
// digits turned into '_', plus the row number.
inline std::string case_name(const std::string &text, size_t index)
{
    std::string out;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ok)
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    if (out.size() > 48)
        out.resize(48);
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return (out.empty() ? std::string("case") : out) + "_" + std::to_string(index);
}
