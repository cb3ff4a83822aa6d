// Per-stream codec options, dictionary utilities, preset files and the
// rotation angle of a display matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cmdutils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

// Picks from `opts` the entries that apply to stream `st` of `s` and to
// `codec` (null: codec not chosen yet, every entry that the stream's
// specifier admits is kept). Keys with ":spec" are filtered by the stream
// specifier. *dst receives the kept entries (the caller owns it); *used, when
// given, records each kept key as written with an empty value.
int codec_options_for_stream(const AVDictionary *opts, enum AVCodecID codec_id,
                             const AVFormatContext *s, const AVStream *st, const AVCodec *codec,
                             AVDictionary **dst, AVDictionary **used);

// One dictionary per stream of `s` (specifiers resolved); *dst is null for a
// file without streams. The caller frees each dictionary, then the array.
int stream_info_options_for_file(const AVFormatContext *s, const AVDictionary *codec_opts,
                                 AVDictionary ***dst);

// Deletes from *a every key present in b.
void dict_remove_keys(AVDictionary **a, const AVDictionary *b);
// 0 when m is empty; otherwise logs "Option %s not found." at fatal level
// with the first key left and returns AVERROR_OPTION_NOT_FOUND.
int dict_check_unused(const AVDictionary *m);
// Logs the dictionary as a titled, indented key/value list.
void dict_print(void *ctx, const AVDictionary *m, const char *name, const char *indent,
                int log_level);

// Opens the preset file `preset_name` (a path when is_path is set, else a
// name searched in $VEXTRA_DATADIR, $HOME/.vextra and <program folder>/zqpresets,
// as NAME.zqpreset and then CODEC-NAME.zqpreset). `filename` receives the last
// name tried. A name that does not fit the buffer is never opened.
FILE *preset_file_open(char *filename, size_t filename_size, const char *preset_name,
                       int is_path, const char *codec_name);

// Clockwise rotation in whole degrees 0..359 of a display matrix (null: 0).
double display_rotation_degrees(const int32_t *displaymatrix);
