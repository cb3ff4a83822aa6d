/*
 * Turns a command line into a filled whisper_params and prints the help text that describes it.
 * Four tables tie option names to members through member pointers, and a single loop looks each
 * argument up in them and stores the value. Defaults have to be set first, then arguments parsed
 * over them; the help text shows whatever the structure holds when it is printed. Malformed
 * numbers stop the program at once, while range checks wait until the last argument has been read.
 * Errors end the process here, so a parse that returns has passed these checks.
 */
#include "cli_params.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <whisper.h>

#include "common.h"

// The thread count is the number of hardware threads, capped at 4 and raised to at least 1, since
// the standard library may report 0 when it cannot tell: 16 gives 4, 2 gives 2 and 0 gives 1. The
// two search widths are each read from the library's defaults for their own strategy, greedy for
// best_of and beam search for beam_size, so they follow the linked library.
void whisper_params_set_defaults(whisper_params &params) {
    unsigned hw = std::thread::hardware_concurrency();
    params.n_threads = (int32_t)(hw < 4 ? hw : 4);
    if (params.n_threads < 1) params.n_threads = 1;
    params.best_of = whisper_full_default_params(WHISPER_SAMPLING_GREEDY).greedy.best_of;
    params.beam_size = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH).beam_search.beam_size;
}

// Prints the single line without the usage text, unlike invalid_value. It is called when an option
// that takes a value is the last argument.
[[noreturn]] void requires_value_error(const std::string &arg) {
    fprintf(stderr, "error: argument %s requires value\n", arg.c_str());
    exit(VOXLET_EXIT_USAGE);
}

namespace {

// The usage text that follows the message shows params as filled so far, not the untouched
// defaults. option is the spelling that was typed, short or long, so the message matches the
// command line.
[[noreturn]] void invalid_value(int argc, char **argv, const whisper_params &params,
                                const std::string &option, const std::string &value) {
    fprintf(stderr, "error: invalid value '%s' for argument %s\n", value.c_str(), option.c_str());
    whisper_print_usage(argc, argv, params);
    exit(VOXLET_EXIT_USAGE);
}

// One row for each option with a whole-number value. The member pointer lets the same parsing code
// write to whichever field the row names, so a new option needs just a row here and a line in the
// usage text.
struct int_option {
    const char *short_name;
    const char *long_name;
    int32_t whisper_params::*member;
    int32_t minimum;  // smallest value the run accepts
};

// Carries no minimum: a float only has to be readable as a number. The two temperature members are
// the exception and are checked together at the end of parsing.
struct float_option {
    const char *short_name;
    const char *long_name;
    float whisper_params::*member;
};

// The value is stored as typed, apart from the language, which is lowercased first.
struct text_option {
    const char *short_name;
    const char *long_name;
    std::string whisper_params::*member;
};

// A switch takes no value from the command line; the row says what to store. This lets a negative
// switch share a member with its positive one: -fa stores true and -nfa stores false in
// flash_attn, and the later of the two wins.
struct flag_option {
    const char *short_name;
    const char *long_name;
    bool whisper_params::*member;
    bool value;
};

// Marks a row without a lower limit. No 32-bit integer is below it, so it could not refuse a value
// even if it were compared; the parser uses it to skip recording the option.
constexpr int32_t any_value = INT32_MIN;

// A minimum of 1 refuses zero, as in "-t 0", while a minimum of 0 refuses only negative numbers,
// so "-ml 0" is accepted. Rows with any_value let negative numbers through, for example "-on -3".
const int_option int_options[] = {
    {"-t", "--threads", &whisper_params::n_threads, 1},
    {"-p", "--processors", &whisper_params::n_processors, 1},
    {"-ot", "--offset-t", &whisper_params::offset_t_ms, 0},
    {"-on", "--offset-n", &whisper_params::offset_n, any_value},
    {"-d", "--duration", &whisper_params::duration_ms, 0},
    {"-mc", "--max-context", &whisper_params::max_context, any_value},
    {"-ml", "--max-len", &whisper_params::max_len, 0},
    {"-bo", "--best-of", &whisper_params::best_of, 0},
    {"-bs", "--beam-size", &whisper_params::beam_size, 0},
    {"-ac", "--audio-ctx", &whisper_params::audio_ctx, any_value},
    {"-vspd", "--vad-min-speech-duration-ms", &whisper_params::vad_min_speech_duration_ms, any_value},
    {"-vsd", "--vad-min-silence-duration-ms", &whisper_params::vad_min_silence_duration_ms, any_value},
    // a negative padding makes the library size a speech segment below zero
    {"-vp", "--vad-speech-pad-ms", &whisper_params::vad_speech_pad_ms, 0},
};

// A null short name means that the option has only its long form; find_option tests for this
// before comparing.
const float_option float_options[] = {
    {"-wt", "--word-thold", &whisper_params::word_thold},
    {"-et", "--entropy-thold", &whisper_params::entropy_thold},
    {"-lpt", "--logprob-thold", &whisper_params::logprob_thold},
    {"-nth", "--no-speech-thold", &whisper_params::no_speech_thold},
    {"-tp", "--temperature", &whisper_params::temperature},
    {"-tpi", "--temperature-inc", &whisper_params::temperature_inc},
    {nullptr, "--grammar-penalty", &whisper_params::grammar_penalty},
    {"-vt", "--vad-threshold", &whisper_params::vad_threshold},
    {"-vmsd", "--vad-max-speech-duration-s", &whisper_params::vad_max_speech_duration_s},
    {"-vo", "--vad-samples-overlap", &whisper_params::vad_samples_overlap},
};

// Nothing here judges the text. Whether a language or DTW preset exists, or a model can be opened,
// is left to the caller.
const text_option text_options[] = {
    {"-fp", "--font-path", &whisper_params::font_path},
    {"-l", "--language", &whisper_params::language},
    {nullptr, "--prompt", &whisper_params::prompt},
    {"-m", "--model", &whisper_params::model},
    {"-oved", "--ov-e-device", &whisper_params::openvino_device},
    {"-dtw", "--dtw", &whisper_params::dtw},
    {nullptr, "--suppress-regex", &whisper_params::suppress_regex},
    {nullptr, "--grammar", &whisper_params::grammar},
    {nullptr, "--grammar-rule", &whisper_params::grammar_rule},
    {"-vm", "--vad-model", &whisper_params::vad_model},
};

// Each row sets exactly one member, which is why --output-json-full is handled apart in the
// parser: it has to set two.
const flag_option flag_options[] = {
    {"-debug", "--debug-mode", &whisper_params::debug_mode, true},
    {"-tr", "--translate", &whisper_params::translate, true},
    {"-di", "--diarize", &whisper_params::diarize, true},
    {"-tdrz", "--tinydiarize", &whisper_params::tinydiarize, true},
    {"-sow", "--split-on-word", &whisper_params::split_on_word, true},
    {"-nf", "--no-fallback", &whisper_params::no_fallback, true},
    {"-otxt", "--output-txt", &whisper_params::output_txt, true},
    {"-ovtt", "--output-vtt", &whisper_params::output_vtt, true},
    {"-osrt", "--output-srt", &whisper_params::output_srt, true},
    {"-owts", "--output-words", &whisper_params::output_words, true},
    {"-ocsv", "--output-csv", &whisper_params::output_csv, true},
    {"-oj", "--output-json", &whisper_params::output_json_flag, true},
    {"-olrc", "--output-lrc", &whisper_params::output_lrc, true},
    {"-np", "--no-prints", &whisper_params::no_prints, true},
    {"-ps", "--print-special", &whisper_params::print_special, true},
    {"-pc", "--print-colors", &whisper_params::print_colors, true},
    {nullptr, "--print-confidence", &whisper_params::print_confidence, true},
    {"-pp", "--print-progress", &whisper_params::print_progress, true},
    {"-nt", "--no-timestamps", &whisper_params::no_timestamps, true},
    {"-dl", "--detect-language", &whisper_params::detect_language, true},
    {"-ls", "--log-score", &whisper_params::log_score, true},
    {"-ng", "--no-gpu", &whisper_params::use_gpu, false},
    {"-fa", "--flash-attn", &whisper_params::flash_attn, true},
    {"-nfa", "--no-flash-attn", &whisper_params::flash_attn, false},
    {"-sns", "--suppress-nst", &whisper_params::suppress_nst, true},
    {nullptr, "--carry-initial-prompt", &whisper_params::carry_initial_prompt, true},
    {nullptr, "--vad", &whisper_params::vad, true},
};

// Returns the first row whose short or long name equals the argument, or null. The null test on
// the short name must come first, because comparing a std::string with a null pointer is
// undefined. The table size is deduced from the array, so rows can be added without keeping a
// count. The result points into a constant table with static lifetime, so it can be stored for
// later.
template <typename T, size_t N>
const T *find_option(const T (&table)[N], const std::string &arg) {
    for (const T &o : table)
        if ((o.short_name && arg == o.short_name) || arg == o.long_name) return &o;
    return nullptr;
}

}  // namespace

// Expects the program name in argv[0] and starts behind it. Each argument is tried in turn as an
// input name, the help option, a switch and the full JSON option, and last as an option that takes
// the next argument as its value. Options and inputs may be mixed freely, and a repeated option
// overwrites the earlier value, except for -f and -of, which add to lists.
void whisper_params_parse(int argc, char **argv, whisper_params &params) {
    // The option text and value that last set each range-checked member: the
    // checks run once every argument is read, so only the last value counts.
    struct checked {
        // Points at a row of int_options, which supplies both the member and its minimum when the
        // check finally runs.
        const int_option *option;
        std::string typed, value;
    };
    // Holds at most one entry for each member, since an older one is removed before a new one is
    // added.
    std::vector<checked> last_set;
    std::pair<std::string, std::string> temperature_set, temperature_inc_set;  // option and value as typed

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // A lone "-" counts as an input although it starts with a dash, and so does an empty
        // argument. Everything else that starts with a dash has to be a known option.
        if (arg == "-" || arg.empty() || arg[0] != '-') {
            params.input_files.push_back(arg);
            continue;
        }
        // Acts as soon as it is met, so "-t 8 -h" shows 8 as the thread count, while "-h -t 8"
        // shows the default. An error in an earlier argument wins over the help.
        if (arg == "-h" || arg == "--help") {
            whisper_print_usage(argc, argv, params);
            exit(VOXLET_EXIT_HELP);
        }
        if (const flag_option *f = find_option(flag_options, arg)) {
            params.*(f->member) = f->value;
            continue;
        }
        // The full form also turns on the JSON output itself, so it works without -oj.
        if (arg == "-ojf" || arg == "--output-json-full") {
            params.output_json_flag = true;
            params.output_json_full = true;
            continue;
        }
        // An option name occurs in only one of these tables or in the list names, so at most one
        // of the four results is set and the order of the branches below does not matter.
        const int_option *io = find_option(int_options, arg);
        const float_option *fo = find_option(float_options, arg);
        const text_option *to = find_option(text_options, arg);
        bool list = arg == "-f" || arg == "--file" || arg == "-of" || arg == "--output-file";
        if (!io && !fo && !to && !list) {
            fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            whisper_print_usage(argc, argv, params);
            exit(VOXLET_EXIT_USAGE);
        }
        // Tested only after the name is known, so an unknown option in last place is reported as
        // unknown and not as lacking a value.
        if (i + 1 >= argc) requires_value_error(arg);
        // The next argument is taken whatever it looks like, which is what allows negative numbers
        // such as "-on -3". It also means that "-m -t" sets the model path to "-t". The increment
        // keeps the loop from reading the value again as an argument.
        std::string value = argv[++i];
        if (io) {
            // Unreadable text is refused on the spot, while a number out of range may still be
            // replaced later: "-t abc -t 4" fails, but "-t 0 -t 4" runs with 4 threads.
            if (!read_int32(value, params.*(io->member))) invalid_value(argc, argv, params, arg, value);
            if (io->minimum != any_value) {
                // Matches by member and not by name, so -t and --threads replace each other. For
                // "-t 0 --threads -1" the error then quotes "--threads" and "-1", the text that
                // really set the final value; with the old entry left in, it would blame "-t" and
                // "0".
                std::erase_if(last_set, [&](const checked &c) { return c.option->member == io->member; });
                last_set.push_back({io, arg, value});
            }
        } else if (fo) {
            if (!read_float(value, params.*(fo->member))) invalid_value(argc, argv, params, arg, value);
            // The typed text is kept because the temperature check comes after the loop and has to
            // name the option that caused the trouble. An empty name means that the option was not
            // given.
            if (fo->member == &whisper_params::temperature) temperature_set = {arg, value};
            if (fo->member == &whisper_params::temperature_inc) temperature_inc_set = {arg, value};
        } else if (to) {
            // Only the ASCII letters A to Z are changed, independent of the locale. "EN" becomes
            // "en" and "Auto" becomes "auto", which the caller compares in lower case.
            if (to->member == &whisper_params::language)
                for (char &c : value)
                    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
            params.*(to->member) = value;
        } else if (arg == "-f" || arg == "--file") {
            params.input_files.push_back(value);
        } else {
            // Order matters here, because the caller picks the output base by its index in this
            // list.
            params.output_bases.push_back(value);
        }
    }

    // Values the library cannot run with (a zero thread or processor count
    // divides by zero or stops its thread pool; a negative offset reads before
    // the audio) are refused before any input is read.
    for (const checked &c : last_set)
        if (params.*(c.option->member) < c.option->minimum) invalid_value(argc, argv, params, c.typed, c.value);

    // With fallback on, the library tries the temperatures from -tp up to 1
    // in steps of -tpi. A start above 1 (or not a number) leaves it none to
    // try and a tiny step leaves it counting almost forever: either way the
    // run never ends.
    if (!params.no_fallback && params.temperature_inc > 0.0f) {
        // Counts the increments between the start and 1: a start of 0 with an increment of 0.2
        // gives 5, while 0.0005 gives 2000 and is refused. The enclosing test has already ruled
        // out a zero increment, so the division is defined.
        const double steps = (1.0 - (double)params.temperature) / (double)params.temperature_inc;
        // Written as a negated "less than" so that a start that is not a number is caught too,
        // since each comparison with it is false. The small margin lets a start of exactly 1
        // through.
        if (!(params.temperature < 1.0f + 1e-6f) || steps > 1000.0) {
            // Picks which option to blame. A bad start is the fault of the temperature, and so is
            // an excess of steps when no increment was typed: a start of -300 with an untyped
            // increment of 0.2 makes 1505 steps, and only the temperature can be quoted. In the
            // remaining case the increment is named.
            const bool start = !(params.temperature < 1.0f + 1e-6f) || temperature_inc_set.first.empty();
            const auto &[typed, value] = start ? temperature_set : temperature_inc_set;
            invalid_value(argc, argv, params, typed, value);
        }
    }
}

// Prints to stderr, which keeps standard output free for results. The brackets show the current
// members, so the caller decides by the moment of the call whether they are defaults or values
// already parsed. argc is accepted but not used; argv supplies just the program name.
void whisper_print_usage(int /*argc*/, char **argv, const whisper_params &params) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    // The largest float stands for no limit and would print as 39 digits before the decimal point,
    // so its name is shown instead. The buffer has room for the longest output "%f" can produce
    // from a float.
    char vmsd[64];
    if (params.vad_max_speech_duration_s == FLT_MAX) snprintf(vmsd, sizeof vmsd, "FLT_MAX");
    else snprintf(vmsd, sizeof vmsd, "%f", params.vad_max_speech_duration_s);
    FILE *o = stderr;
    fprintf(o, "\n");
    fprintf(o, "usage: %s [options] file0 file1 ...\n", argv[0]);
    fprintf(o, "supported audio formats: flac, mp3, ogg, wav\n");
    fprintf(o, "\n");
    fprintf(o, "options:\n");
    fprintf(o, "  -h,        --help                 [default] show this help message and exit\n");
    // The width of 7 is a minimum: shorter values are padded on the right to keep the descriptions
    // aligned, and longer ones push the text along without being cut.
    fprintf(o, "  -t N,      --threads N            [%-7d] number of threads to use during computation\n", params.n_threads);
    fprintf(o, "  -p N,      --processors N         [%-7d] number of processors to use during computation\n", params.n_processors);
    fprintf(o, "  -ot N,     --offset-t N           [%-7d] time offset in milliseconds\n", params.offset_t_ms);
    fprintf(o, "  -on N,     --offset-n N           [%-7d] segment index offset\n", params.offset_n);
    fprintf(o, "  -d  N,     --duration N           [%-7d] duration of audio to process in milliseconds\n", params.duration_ms);
    fprintf(o, "  -mc N,     --max-context N        [%-7d] maximum number of text context tokens to store\n", params.max_context);
    fprintf(o, "  -ml N,     --max-len N            [%-7d] maximum segment length in characters\n", params.max_len);
    fprintf(o, "  -sow,      --split-on-word        [%-7s] split on word rather than on token\n", b(params.split_on_word));
    fprintf(o, "  -bo N,     --best-of N            [%-7d] number of best candidates to keep\n", params.best_of);
    fprintf(o, "  -bs N,     --beam-size N          [%-7d] beam size for beam search\n", params.beam_size);
    fprintf(o, "  -ac N,     --audio-ctx N          [%-7d] audio context size (0 - all)\n", params.audio_ctx);
    fprintf(o, "  -wt N,     --word-thold N         [%-7.2f] word timestamp probability threshold\n", params.word_thold);
    fprintf(o, "  -et N,     --entropy-thold N      [%-7.2f] entropy threshold for decoder fail\n", params.entropy_thold);
    fprintf(o, "  -lpt N,    --logprob-thold N      [%-7.2f] log probability threshold for decoder fail\n", params.logprob_thold);
    fprintf(o, "  -nth N,    --no-speech-thold N    [%-7.2f] no speech threshold\n", params.no_speech_thold);
    fprintf(o, "  -tp,       --temperature N        [%-7.2f] The sampling temperature, between 0 and 1\n", params.temperature);
    fprintf(o, "  -tpi,      --temperature-inc N    [%-7.2f] The increment of temperature, between 0 and 1\n", params.temperature_inc);
    fprintf(o, "  -debug,    --debug-mode           [%-7s] enable debug mode (eg. dump log_mel)\n", b(params.debug_mode));
    fprintf(o, "  -tr,       --translate            [%-7s] translate from source language to english\n", b(params.translate));
    fprintf(o, "  -di,       --diarize              [%-7s] stereo audio diarization\n", b(params.diarize));
    fprintf(o, "  -tdrz,     --tinydiarize          [%-7s] enable tinydiarize (requires a tdrz model)\n", b(params.tinydiarize));
    fprintf(o, "  -nf,       --no-fallback          [%-7s] do not use temperature fallback while decoding\n", b(params.no_fallback));
    fprintf(o, "  -otxt,     --output-txt           [%-7s] output result in a text file\n", b(params.output_txt));
    fprintf(o, "  -ovtt,     --output-vtt           [%-7s] output result in a vtt file\n", b(params.output_vtt));
    fprintf(o, "  -osrt,     --output-srt           [%-7s] output result in a srt file\n", b(params.output_srt));
    fprintf(o, "  -olrc,     --output-lrc           [%-7s] output result in a lrc file\n", b(params.output_lrc));
    fprintf(o, "  -owts,     --output-words         [%-7s] output script for generating karaoke video\n", b(params.output_words));
    fprintf(o, "  -fp,       --font-path            [%-7s] path to a monospace font for karaoke video\n", params.font_path.c_str());
    fprintf(o, "  -ocsv,     --output-csv           [%-7s] output result in a CSV file\n", b(params.output_csv));
    fprintf(o, "  -oj,       --output-json          [%-7s] output result in a JSON file\n", b(params.output_json_flag));
    fprintf(o, "  -ojf,      --output-json-full     [%-7s] include more information in the JSON file\n", b(params.output_json_full));
    // The bracket is left empty because this option fills a list and has no single value to show;
    // the same holds for -f below.
    fprintf(o, "  -of FNAME, --output-file FNAME    [%-7s] output file path (without file extension)\n", "");
    fprintf(o, "  -np,       --no-prints            [%-7s] do not print anything other than the results\n", b(params.no_prints));
    fprintf(o, "  -ps,       --print-special        [%-7s] print special tokens\n", b(params.print_special));
    fprintf(o, "  -pc,       --print-colors         [%-7s] print colors\n", b(params.print_colors));
    fprintf(o, "             --print-confidence     [%-7s] print confidence\n", b(params.print_confidence));
    fprintf(o, "  -pp,       --print-progress       [%-7s] print progress\n", b(params.print_progress));
    fprintf(o, "  -nt,       --no-timestamps        [%-7s] do not print timestamps\n", b(params.no_timestamps));
    fprintf(o, "  -l LANG,   --language LANG        [%-7s] spoken language ('auto' for auto-detect)\n", params.language.c_str());
    fprintf(o, "  -dl,       --detect-language      [%-7s] exit after automatically detecting language\n", b(params.detect_language));
    fprintf(o, "             --prompt PROMPT        [%-7s] initial prompt (max n_text_ctx/2 tokens)\n", params.prompt.c_str());
    fprintf(o, "             --carry-initial-prompt [%-7s] always prepend initial prompt\n", b(params.carry_initial_prompt));
    fprintf(o, "  -m FNAME,  --model FNAME          [%-7s] model path\n", params.model.c_str());
    fprintf(o, "  -f FNAME,  --file FNAME           [%-7s] input audio file path\n", "");
    fprintf(o, "  -oved D,   --ov-e-device DNAME    [%-7s] the OpenVINO device used for encode inference\n", params.openvino_device.c_str());
    fprintf(o, "  -dtw MODEL --dtw MODEL            [%-7s] compute token-level timestamps\n", params.dtw.c_str());
    fprintf(o, "  -ls,       --log-score            [%-7s] log best decoder scores of tokens\n", b(params.log_score));
    // The member says whether the GPU is used, so it is negated to show whether this switch is in
    // effect. --no-flash-attn below is turned round in the same way.
    fprintf(o, "  -ng,       --no-gpu               [%-7s] disable GPU\n", b(!params.use_gpu));
    fprintf(o, "  -fa,       --flash-attn           [%-7s] enable flash attention\n", b(params.flash_attn));
    fprintf(o, "  -nfa,      --no-flash-attn        [%-7s] disable flash attention\n", b(!params.flash_attn));
    fprintf(o, "  -sns,      --suppress-nst         [%-7s] suppress non-speech tokens\n", b(params.suppress_nst));
    fprintf(o, "  --suppress-regex REGEX            [%-7s] regular expression matching tokens to suppress\n", params.suppress_regex.c_str());
    fprintf(o, "  --grammar GRAMMAR                 [%-7s] GBNF grammar to guide decoding\n", params.grammar.c_str());
    fprintf(o, "  --grammar-rule RULE               [%-7s] top-level GBNF grammar rule name\n", params.grammar_rule.c_str());
    fprintf(o, "  --grammar-penalty N               [%-7.1f] scales down logits of nongrammar tokens\n", params.grammar_penalty);
    // The longer option names in this group need a wider column, so its lines are aligned among
    // themselves and not with those above.
    fprintf(o, "\nVoice Activity Detection (VAD) options:\n");
    fprintf(o, "             --vad                           [%-7s] enable Voice Activity Detection (VAD)\n", b(params.vad));
    fprintf(o, "  -vm FNAME, --vad-model FNAME               [%-7s] VAD model path\n", params.vad_model.c_str());
    fprintf(o, "  -vt N,     --vad-threshold N               [%-7.2f] VAD threshold for speech recognition\n", params.vad_threshold);
    fprintf(o, "  -vspd N,   --vad-min-speech-duration-ms  N [%-7d] VAD min speech duration (0.0-1.0)\n", params.vad_min_speech_duration_ms);
    fprintf(o, "  -vsd N,    --vad-min-silence-duration-ms N [%-7d] VAD min silence duration (to split segments)\n", params.vad_min_silence_duration_ms);
    fprintf(o, "  -vmsd N,   --vad-max-speech-duration-s   N [%-7s] VAD max speech duration (auto-split longer)\n", vmsd);
    fprintf(o, "  -vp N,     --vad-speech-pad-ms           N [%-7d] VAD speech padding (extend segments)\n", params.vad_speech_pad_ms);
    fprintf(o, "  -vo N,     --vad-samples-overlap         N [%-7.2f] VAD samples overlap (seconds between segments)\n", params.vad_samples_overlap);
    fprintf(o, "\n");
}
