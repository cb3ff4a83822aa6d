/*
 * Turns a finished transcript into text, WebVTT, SubRip, CSV, JSON, LRC or a token score list.
 * open() readies a stream, an output_* function prints the whole result to it, and close() or the
 * next successful open() completes it. The writers don't check their own prints: stdio keeps a
 * sticky error flag on the stream, which close() tests before the file gets its final name.
 * Speaker labels are worked out per segment from the channel samples, and JSON strings all pass
 * through escape_json_text().
 */
#include "writers.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include <unistd.h>

#include "common-whisper.h"
#include "transcript.h"

// is_stdout is declared before segment_callback, so it is already set when the callback
// initializer reads it; keep that order in the struct. With base "-" the live callback is dropped.
fout_factory::fout_factory(const std::string &base, whisper_new_segment_callback live)
    : path(base), base_length(base.size()), is_stdout(base == "-"), segment_callback(is_stdout ? nullptr : live) {}

// Closing here also renames the last file into place. A failure at this point shows up only on
// stderr, so a caller that needs write_failed has to call close() first.
fout_factory::~fout_factory() { close(); }

// Returns false when there is nothing to write to. A second format on stdout is refused without
// setting write_failed, while a file that can't be created does set it.
bool fout_factory::open(const char *ext, const char *name) {
    if (is_stdout) {
        if (used_stdout) {
            fprintf(stderr, "warning: Not appending multiple file formats to stdout\n");
            return false;
        }
        close();
        used_stdout = true;
        stream = stdout;
        return true;
    }
    // The previous output has to be finished while path still holds its name, because close()
    // renames to path.
    close();
    // Cuts off the last format's extension: with base "talk", ".srt" after ".txt" gives
    // "talk.srt", not "talk.txt.srt".
    path.resize(base_length);
    path += ext;
    // A name of our own beside the target; "x" fails rather than reuse a
    // file that is already there.
    for (int attempt = 0; attempt < 100 && !stream; attempt++) {
        // For "talk.srt" and process 4242 the names tried are "talk.srt.tmp4242", then
        // "talk.srt.tmp4242-1", "talk.srt.tmp4242-2" and so on.
        temp_path = path;
        temp_path += ".tmp";
        temp_path += std::to_string(getpid());
        if (attempt) {
            temp_path += '-';
            temp_path += std::to_string(attempt);
        }
        stream = fopen(temp_path.c_str(), "wx");
        // Only a name collision is worth another attempt; a missing folder or denied permission
        // would fail the same way under each name.
        if (!stream && errno != EEXIST) break;
    }
    if (!stream) {
        fprintf(stderr, "%s: failed to open '%s' for writing\n", __func__, path.c_str());
        write_failed = true;
        return false;
    }
    fprintf(stderr, "%s: saving output to '%s'\n", name, path.c_str());
    return true;
}

// Does nothing when no stream is open, so repeated calls are harmless. write_failed is only ever
// set here, not cleared, so one failed output marks the whole input.
void fout_factory::close() {
    if (!stream) return;
    // stdout belongs to the process, so it is flushed and checked but not closed or renamed.
    if (stream == stdout) {
        stream = nullptr;
        if (fflush(stdout) != 0 || ferror(stdout)) {
            fprintf(stderr, "error: failed to write '%s'\n", path.c_str());
            write_failed = true;
        }
        return;
    }
    bool ok = fflush(stream) == 0 && !ferror(stream);
    // fclose() comes first in the expression so that it runs even when ok is already false; the
    // other way round, the stream would leak after a failed flush. It can also report a late write
    // error itself.
    ok = fclose(stream) == 0 && ok;
    stream = nullptr;
    // Runs only after a complete write, so an existing target stays untouched when anything
    // earlier failed.
    if (ok && rename(temp_path.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(temp_path.c_str());
        fprintf(stderr, "error: failed to write '%s'\n", path.c_str());
        write_failed = true;
    }
}

namespace {

// Gives an empty string without two channels, so callers can print the label unconditionally.
std::string long_label(const whisper_params &params, const channel_lists &channels, const result_segment &s) {
    return has_two_channels(params, channels) ? estimate_diarization_speaker(channels, s.t0, s.t1, false) : "";
}

// Has no channel check of its own; callers test has_two_channels() first.
std::string short_label(const channel_lists &channels, const result_segment &s) {
    return estimate_diarization_speaker(channels, s.t0, s.t1, true);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence(const std::string &s, size_t i) {
    const auto b = [&](size_t k) { return (unsigned char)s[k]; };
    const unsigned char c = b(i);
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and leads
    // above F4 would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the string is invalid; this test also keeps the loop below
    // within bounds.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects what the lead byte alone can't: overlong forms (E0 80 80 decodes to 0), values past
    // U+10FFFF (F4 90 80 80) and surrogates (ED A0 80 is U+D800).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The JSON document's pieces: d tabs of indentation, and each member or
// closing bracket ends with a comma unless it is the last of its container.
struct json_writer {
    FILE *f;
    int d = 0;

    void indent() {
        for (int i = 0; i < d; i++) fputc('\t', f);
    }
    void end(bool last) { fputs(last ? "\n" : ",\n", f); }
    // The name is written unescaped, so it must be a literal that needs no escaping.
    void key(const char *name) {
        indent();
        fprintf(f, "\"%s\": ", name);
    }
    void start_obj(const char *name) {
        key(name);
        fputs("{\n", f);
        d++;
    }
    void start_elem() {
        indent();
        fputs("{\n", f);
        d++;
    }
    void end_obj(bool last) {
        // Depth drops before indenting so the bracket lines up with the line that opened it.
        d--;
        indent();
        fputc('}', f);
        end(last);
    }
    void start_arr(const char *name) {
        key(name);
        fputs("[\n", f);
        d++;
    }
    void end_arr(bool last) {
        d--;
        indent();
        fputc(']', f);
        end(last);
    }
    void str(const char *name, const std::string &v, bool last) {
        key(name);
        fprintf(f, "\"%s\"", escape_json_text(v).c_str());
        end(last);
    }
    void num(const char *name, int64_t v, bool last) {
        key(name);
        fprintf(f, "%" PRId64, v);
        end(last);
    }
    void flt(const char *name, double v, bool last) {
        key(name);
        fprintf(f, "%g", v);
        end(last);
    }
    void boolean(const char *name, bool v, bool last) {
        key(name);
        fputs(v ? "true" : "false", f);
        end(last);
    }
};

}  // namespace

std::string escape_json_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        size_t len = utf8_sequence(text, i);
        if (len == 0) {
            out += "\\ufffd";
            // Skips one byte only, so decoding picks up again at the next valid lead. A string
            // ending in the truncated pair E2 82 yields two replacements.
            i++;
            continue;
        }
        if (len > 1) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
        i++;
    }
    return out;
}

void output_txt(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels) {
    for (const result_segment &s : r.segments)
        fprintf(f, "%s%s\n", long_label(params, channels, s).c_str(), s.text.c_str());
}

void output_vtt(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels) {
    fputs("WEBVTT\n\n", f);
    for (const result_segment &s : r.segments) {
        std::string speaker;
        if (has_two_channels(params, channels)) speaker = "<v Speaker" + short_label(channels, s) + ">";
        fprintf(f, "%s --> %s\n", to_timestamp(s.t0).c_str(), to_timestamp(s.t1).c_str());
        fprintf(f, "%s%s\n\n", speaker.c_str(), s.text.c_str());
    }
}

void output_srt(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels) {
    for (size_t i = 0; i < r.segments.size(); i++) {
        const result_segment &s = r.segments[i];
        // Cues count from 1 plus the offset: with offset_n 10 the first cue is 11.
        fprintf(f, "%" PRId64 "\n", (int64_t)i + 1 + params.offset_n);
        fprintf(f, "%s --> %s\n", to_timestamp(s.t0, true).c_str(), to_timestamp(s.t1, true).c_str());
        fprintf(f, "%s%s\n\n", long_label(params, channels, s).c_str(), s.text.c_str());
    }
}

void output_csv(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels) {
    const bool two = has_two_channels(params, channels);
    fprintf(f, "start,end,%stext\n", two ? "speaker," : "");
    for (const result_segment &s : r.segments) {
        std::string text;
        for (char c : s.text) {
            // Quotes are doubled inside the quoted field, so say "hi" is written as "say ""hi""".
            // Commas and line breaks need no change there.
            if (c == '"') text += '"';
            text += c;
        }
        // Segment times are in units of 10 ms, so t0 = 123 is written as 1230 ms.
        fprintf(f, "%" PRId64 ",%" PRId64 ",", s.t0 * 10, s.t1 * 10);
        if (two) fprintf(f, "%s,", short_label(channels, s).c_str());
        fprintf(f, "\"%s\"\n", text.c_str());
    }
}

void output_json(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels) {
    const bool two = has_two_channels(params, channels);
    json_writer j{f};
    fputs("{\n", f);
    // The root braces are printed by hand because start_elem() would be matched by an end_obj()
    // that indents; depth 1 stands for being inside them.
    j.d = 1;
    j.str("systeminfo", r.system_info, false);
    j.start_obj("model");
    j.str("type", r.model.type, false);
    j.boolean("multilingual", r.model.multilingual, false);
    j.num("vocab", r.model.vocab, false);
    j.start_obj("audio");
    j.num("ctx", r.model.audio_ctx, false);
    j.num("state", r.model.audio_state, false);
    j.num("head", r.model.audio_head, false);
    j.num("layer", r.model.audio_layer, true);
    j.end_obj(false);
    j.start_obj("text");
    j.num("ctx", r.model.text_ctx, false);
    j.num("state", r.model.text_state, false);
    j.num("head", r.model.text_head, false);
    j.num("layer", r.model.text_layer, true);
    j.end_obj(false);
    j.num("mels", r.model.mels, false);
    j.num("ftype", r.model.ftype, true);
    j.end_obj(false);
    j.start_obj("params");
    j.str("model", params.model, false);
    j.str("language", params.language, false);
    j.boolean("translate", params.translate, true);
    j.end_obj(false);
    j.start_obj("result");
    j.str("language", r.language, true);
    j.end_obj(false);
    j.start_arr("transcription");
    for (size_t i = 0; i < r.segments.size(); i++) {
        const result_segment &s = r.segments[i];
        j.start_elem();
        j.start_obj("timestamps");
        j.str("from", to_timestamp(s.t0, true), false);
        j.str("to", to_timestamp(s.t1, true), true);
        j.end_obj(false);
        j.start_obj("offsets");
        j.num("from", s.t0 * 10, false);
        j.num("to", s.t1 * 10, true);
        j.end_obj(false);
        const bool tokens = params.output_json_full;
        // Each optional member that may follow has to be ruled out before one is marked last. The
        // order is text, tokens, speaker, speaker_turn_next, and the flags below shrink
        // accordingly; a new optional member must be added to each earlier test.
        j.str("text", s.text, !tokens && !two && !params.tinydiarize);
        if (tokens) {
            j.start_arr("tokens");
            for (size_t k = 0; k < s.tokens.size(); k++) {
                const result_token &t = s.tokens[k];
                j.start_elem();
                j.str("text", t.text, false);
                // A negative time means the token has none, and both blocks are left out. The id
                // always follows, so the commas stay right either way.
                if (t.t0 > -1 && t.t1 > -1) {
                    j.start_obj("timestamps");
                    j.str("from", to_timestamp(t.t0, true), false);
                    j.str("to", to_timestamp(t.t1, true), true);
                    j.end_obj(false);
                    j.start_obj("offsets");
                    j.num("from", t.t0 * 10, false);
                    j.num("to", t.t1 * 10, true);
                    j.end_obj(false);
                }
                j.num("id", t.id, false);
                j.flt("p", t.p, false);
                j.flt("t_dtw", (double)(float)t.t_dtw, true);
                j.end_obj(k + 1 == s.tokens.size());
            }
            j.end_arr(!two && !params.tinydiarize);
        }
        if (two) j.str("speaker", short_label(channels, s), !params.tinydiarize);
        if (params.tinydiarize) j.boolean("speaker_turn_next", s.speaker_turn_next, true);
        j.end_obj(i + 1 == r.segments.size());
    }
    j.end_arr(true);
    fputs("}\n", f);
}

void output_lrc(FILE *f, const transcript_result &r, const whisper_params &params, const channel_lists &channels) {
    fputs("[by:quillon]\n", f);
    for (const result_segment &s : r.segments) {
        const int64_t ms = s.t0 * 10;
        char stamp[32];
        // t0 = 6543 is 65430 ms and prints as 01:05.43. Minutes are not wrapped into hours, so
        // they can pass 59.
        snprintf(stamp, sizeof stamp, "%02" PRId64 ":%02" PRId64 ".%02" PRId64, ms / 60000, (ms % 60000) / 1000,
                 (ms % 1000) / 10);
        fprintf(f, "[%s]%s%s\n", stamp, long_label(params, channels, s).c_str(), s.text.c_str());
    }
}

void output_score(FILE *f, const transcript_result &r, const whisper_params &, const channel_lists &) {
    for (const result_segment &s : r.segments)
        for (const result_token &t : s.tokens) {
            fprintf(f, "%s\t%g\n", t.text.c_str(), (double)t.p);
            // Flushing after each token lets a reader of the stream see scores as they are
            // written.
            fflush(f);
        }
}
