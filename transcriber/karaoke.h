// The karaoke script: a shell script whose one converter command draws the
// transcript over a black video of the input's length, token by token.
#pragma once

#include <string>

#include "cli_params.h"
#include "result_view.h"
#include "writers.h"

// Replaces every occurrence of search (not empty) in text, scanning on
// behind each inserted replacement.
void replace_all(std::string &text, const std::string &search, const std::string &replacement);

// One word of a shell command line that the shell hands on unchanged: bare
// when it holds nothing the shell treats specially, else in double quotes
// with the characters that stay special there escaped.
std::string shell_word(const std::string &arg);

// Writes the script to fout's open stream and closes it. duration is in
// seconds; script_path is only named in the closing message.
void output_wts(const transcript_result &r, fout_factory &fout, const whisper_params &params,
                const channel_lists &channels, const std::string &input_path, float duration,
                const std::string &script_path);
