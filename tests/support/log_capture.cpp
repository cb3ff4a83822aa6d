/*
 * Installs a process-wide FFmpeg log callback that formats each message twice, joins pieces into
 * whole lines and stores them for tests to query. FFmpeg calls a static function, so the lines
 * live in file-level state that all LogCapture objects share, guarded by one mutex. Construction
 * empties that state before the callback goes in; destruction restores logging but leaves the
 * stored lines.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace {
std::mutex g_mutex;
std::vector<CapturedLine> g_lines;
std::string g_pending;      // text of a line not yet ended by '\n'
std::string g_pending_full;
int g_pending_level = 0;
}

LogCapture::LogCapture()
{
    saved_level_ = av_log_get_level();
    clear();
    av_log_set_level(AV_LOG_TRACE);
    av_log_set_callback(&LogCapture::callback);
}

LogCapture::~LogCapture()
{
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(saved_level_);
}

void LogCapture::callback(void *avcl, int level, const char *fmt, va_list vl)
{
    char text[4096];
    char full[4096];
    va_list copy;
    // vsnprintf uses up the list it is given, and av_log_format_line2 still needs vl afterwards,
    // so the first formatting works on a copy.
    va_copy(copy, vl);
    vsnprintf(text, sizeof(text), fmt, copy);
    va_end(copy);
    int print_prefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, full, sizeof(full), &print_prefix);

    std::lock_guard<std::mutex> lock(g_mutex);
    // A joined line keeps the level of its first piece.
    if (g_pending.empty())
        g_pending_level = level;
    g_pending += text;
    g_pending_full += full;
    // A line is complete when its text ends with a line end; pieces without
    // one are joined to the next message, as the console would show them.
    if (!g_pending.empty() && g_pending.back() == '\n') {
        g_pending.pop_back();
        if (!g_pending_full.empty() && g_pending_full.back() == '\n')
            g_pending_full.pop_back();
        g_lines.push_back({g_pending_level, g_pending, g_pending_full});
        g_pending.clear();
        g_pending_full.clear();
    }
}

std::vector<CapturedLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<CapturedLine> out = g_lines;
    // An unfinished line is returned too, but stays pending.
    if (!g_pending.empty())
        out.push_back({g_pending_level, g_pending, g_pending_full});
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    g_pending.clear();
    g_pending_full.clear();
}

bool LogCapture::contains(const std::string &needle, int level) const
{
    // lines() hands back a copy, so the search runs with the mutex released.
    for (const auto &l : lines())
        if ((level < -100 || l.level == level) && l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

std::string LogCapture::dump() const
{
    std::string s;
    for (const auto &l : lines())
    {
        s += '[';
        s += std::to_string(l.level);
        s += "] ";
        s += l.text;
        s += '\n';
    }
    return s;
}
