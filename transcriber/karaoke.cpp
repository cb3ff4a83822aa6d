/*
 * Turns a transcript into a bash script that renders it as a karaoke video. The transcript becomes
 * one long filter chain in which every text token adds its own timed highlight and underline, and
 * each segment with text adds a grey background line. Text is first fitted to the filter's
 * quoting, and only the finished arguments go through shell_word, so the two layers of escaping
 * stay apart. The script's stream is closed on every path out of output_wts.
 */
#include "karaoke.h"

#include <cstdio>
#include <cstring>

#include "transcript.h"

void replace_all(std::string &text, const std::string &search, const std::string &replacement) {
    // An empty search matches at every position, so without this return the loop would never end.
    if (search.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        pos += replacement.size();
    }
}

std::string shell_word(const std::string &arg) {
    static const char *safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    // An empty argument has to be quoted, or the shell would drop the word and shift those after
    // it.
    if (!arg.empty() && arg.find_first_not_of(safe) == std::string::npos) return arg;
    std::string out = "\"";
    for (size_t i = 0; i < arg.size(); i++) {
        const char c = arg[i];
        if (c == '"' || c == '$' || c == '`') {
            out += '\\';
        } else if (c == '\\') {
            // inside double quotes a backslash is kept as it is unless the
            // next character (or the closing quote) would take it
            const char next = i + 1 < arg.size() ? arg[i + 1] : '"';
            // Example: a\$b becomes "a\\\$b", the backslash doubled because a dollar follows and
            // the dollar escaped on its own turn, while the backslash-space pairs of the underline
            // text pass unchanged.
            if (strchr("\"$`\\\n", next)) out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

namespace {

std::string seconds(double t) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", t);
    return buf;
}

}  // namespace

void output_wts(const transcript_result &r, fout_factory &fout, const whisper_params &params,
                const channel_lists &channels, const std::string &input_path, float duration,
                const std::string &script_path) {
    // The font of the first input serves every later one.
    static const std::string font = params.font_path;
    FILE *f = fout.stream;

    // Opened only to prove the font readable; this comes before any output, so a missing font
    // leaves nothing written by this function.
    FILE *font_file = fopen(font.c_str(), "rb");
    if (!font_file) {
        fprintf(stderr, "%s: font not found at '%s', please specify a monospace font with -fp\n", __func__,
                font.c_str());
        fout.close();
        return;
    }
    fclose(font_file);

    // The converter's arguments are built as it must receive them; each goes
    // into the script as one shell word, so nothing in a file name, the font
    // path or the transcript can run as shell code.
    const std::string draw = "drawtext=fontfile='" + font + "':fontsize=24:";
    std::string chain;
    for (size_t i = 0; i < r.segments.size(); i++) {
        const result_segment &s = r.segments[i];
        // This entry is added for every segment, text or not, so the token entries below can all
        // start with a comma and only the chain's very first entry goes without.
        if (i > 0) chain += ",";
        chain += draw + "fontcolor=gray:x=(w-text_w)/2:y=h/2:text='':enable='between(t," + seconds(s.t0 / 100.0) +
                 "," + seconds(s.t0 / 100.0) + ")'";

        std::string speaker;
        if (has_two_channels(params, channels)) speaker = estimate_diarization_speaker(channels, s.t0, s.t1);

        bool first = true;
        for (size_t j = 0; j < s.tokens.size(); j++) {
            const result_token &tj = s.tokens[j];
            if (tj.id >= r.token_eot) continue;
            std::string background, highlight, underline;
            if (!speaker.empty()) {
                background = speaker;
                highlight = speaker;
                // Eleven blanks, the length of a label such as (speaker 0), keep the underline
                // level with the other two lines.
                for (int k = 0; k < 11; k++) underline += "\\ ";
            }
            background += "> ";
            highlight += "> ";
            underline += "\\ \\ ";
            // For tokens " Hi" and " you" with j at the second, background is ">  Hi you",
            // highlight has three blanks before " you|", and underline puts four underscores
            // there. Lengths count bytes.
            for (size_t k = 0; k < s.tokens.size(); k++) {
                const result_token &tk = s.tokens[k];
                if (tk.id >= r.token_eot) continue;
                background += tk.text;
                if (k == j) {
                    highlight += tk.text;
                    underline.append(tk.text.size(), '_');
                    highlight += "|";
                } else {
                    for (size_t b = 0; b < tk.text.size(); b++) {
                        highlight += "\\ ";
                        underline += "\\ ";
                    }
                }
            }
            // drawtext quotes its text with apostrophes: a typographic one
            // stands in for each apostrophe of the transcript
            replace_all(background, "'", "\xE2\x80\x99");
            replace_all(highlight, "'", "\xE2\x80\x99");

            // The background is the same for each j, so only the first text token adds it, shown
            // for the whole segment; the two entries after it show during their own token.
            if (first) {
                chain += "," + draw + "fontcolor=gray:x=(w-text_w)/2:y=h/2:text='" + background +
                         "':enable='between(t," + seconds(s.t0 / 100.0) + "," + seconds(s.t1 / 100.0) + ")'";
                first = false;
            }
            chain += "," + draw + "fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2:text='" + highlight +
                     "':enable='between(t," + seconds(tj.t0 / 100.0) + "," + seconds(tj.t1 / 100.0) + ")'";
            chain += "," + draw + "fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2+16:text='" + underline +
                     "':enable='between(t," + seconds(tj.t0 / 100.0) + "," + seconds(tj.t1 / 100.0) + ")'";
        }
    }

    const std::string video = input_path + ".mp4";
    const std::string color = "color=size=1200x120:duration=" + seconds(duration) + ":rate=25:color=black";
    fprintf(f, "#!/bin/bash\n\n");
    fprintf(f, "vextra -i %s -f lavfi -i %s -vf %s -c:v libx264 -pix_fmt yuv420p -y %s\n",
            shell_word(input_path).c_str(), shell_word(color).c_str(), shell_word(chain).c_str(),
            shell_word(video).c_str());
    fprintf(f, "\n\n");
    fprintf(f, "echo %s\n\n", shell_word("Your video has been saved to " + video).c_str());
    fprintf(f, "echo %s\n\n", shell_word("  glanto " + video).c_str());
    fout.close();
    fprintf(stderr, "# %s: run 'source %s' to generate karaoke video\n", __func__, script_path.c_str());
}
