// Records every media-library log line (level and formatted text) while a
// test runs, so exact messages can be asserted at their levels.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct CapturedLine {
    int level;
    std::string text;   // the formatted line, without the "[class @ 0x...] " prefix
    std::string full;   // the line as the default callback would print it
};

class LogCapture {
public:
    LogCapture();     // installs the capturing callback and sets level trace
    ~LogCapture();    // restores the default callback and the previous level

    std::vector<CapturedLine> lines() const;
    void clear();
    // True when some captured line at exactly `level` contains `needle`
    // (level < -100 means any level).
    bool contains(const std::string &needle, int level = -1000) const;
    // Every captured line joined with '\n' (for failure messages).
    std::string dump() const;

private:
    static void callback(void *avcl, int level, const char *fmt, va_list vl);
    int saved_level_;
};
