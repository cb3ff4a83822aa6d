// The transcript writers (text, WebVTT, SubRip, CSV, JSON, LRC, score list)
// and the output state that opens one output per format on a common base.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <whisper.h>

#include "cli_params.h"
#include "result_view.h"

// One per input. Files are written under a temporary name in the target's
// folder and renamed into place once complete, so a failed write never
// leaves a half-written file under the final name.
struct fout_factory {
    std::string path;
    size_t base_length;
    bool is_stdout;
    bool used_stdout = false;
    whisper_new_segment_callback segment_callback;
    FILE *stream = nullptr;
    bool write_failed = false;  // some output of this input could not be opened or written

    fout_factory(const std::string &base, whisper_new_segment_callback live);
    ~fout_factory();
    fout_factory(const fout_factory &) = delete;
    fout_factory &operator=(const fout_factory &) = delete;

    // Opens the output for one format (base + ext, or standard output once).
    bool open(const char *ext, const char *name);
    // Finishes the open output: flushed, closed and renamed into place.
    void close();

private:
    std::string temp_path;
};

// A JSON string body: '"' and '\' escaped, control characters written as
// escapes, and bytes that are not valid UTF-8 as U+FFFD.
std::string escape_json_text(const std::string &text);

using channel_lists = std::vector<std::vector<float>>;

void output_txt(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels);
void output_vtt(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels);
void output_srt(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels);
void output_csv(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels);
void output_json(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels);
void output_lrc(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels);
void output_score(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels);
