// voxlet: transcribes the speech in audio files with a speech model.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include <whisper_compat.h>

#include "cli_params.h"
#include "common-whisper.h"
#include "common.h"
#include "full_params.h"
#include "grammar-parser.h"
#include "karaoke.h"
#include "model_check.h"
#include "response_file.h"
#include "result_view.h"
#include "transcript.h"
#include "writers.h"

namespace {

// These join the usage codes from the headers and the plain 1 that main returns after a failed
// write. An unknown DTW preset also ends with EXIT_MODEL, although no model has been opened by
// then.
enum {
    EXIT_MODEL = 3,
    EXIT_GRAMMAR = 4,
    EXIT_TRANSCRIPTION = 10,
};

// Never set: the library asks them whether to start encoding and whether to
// stop, and voxlet always lets it run.
bool is_aborted[2] = {false, false};

// The vector ends with a null pointer that is not an argument, hence size() - 1. The cast only
// drops the constness that data() adds to the pointer array.
[[noreturn]] void usage_error(const std::vector<char *> &argv, const whisper_params &params) {
    whisper_print_usage((int)argv.size() - 1, const_cast<char **>(argv.data()), params);
    exit(VOXLET_EXIT_USAGE);
}

// Shared by the refused model file, the unsuitable DTW preset and the null context. At all three
// points no context exists, so there is nothing to free.
[[noreturn]] void model_error() {
    fprintf(stderr, "error: failed to initialize whisper context\n");
    exit(EXIT_MODEL);
}

// The name of the first rule that is referenced but has no definition.
const std::string *undefined_rule(const grammar_parser::parse_state &g) {
    // A rule can lack a definition in two ways: its id lies past the end of the table, or its slot
    // is there but empty. With ids root=0, a=1, b=2 and two rules stored, b fails the size test,
    // which has to come before the indexing. The returned pointer refers to a key inside g and is
    // good only while g keeps it.
    for (const auto &kv : g.symbol_ids)
        if (kv.second >= g.rules.size() || g.rules[kv.second].empty()) return &kv.first;
    return nullptr;
}

using writer_fn = void (*)(FILE *, const transcript_result &, const whisper_params &, const channel_lists &);

// With several processors the speech library builds regular expressions on
// each of its threads, and the standard library fills its character-narrowing
// cache lazily with plain writes; filling it once before any thread starts
// leaves the threads only reading it.
void narrow_cache_fill() {
    // The facet belongs to the locale that is global at this moment, so a locale installed later
    // could bring one whose cache is still empty. The narrowed characters are discarded; only the
    // side effect counts.
    const auto &ct = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; c++) (void)ct.narrow(static_cast<char>(c), '\0');
}

}  // namespace

int main(int argc, char **argv) {
    // Loads the ggml compute backends, which must be registered before a context that could use
    // them is created.
    ggml_backend_load_all();
    narrow_cache_fill();

    // Defaults go in before parsing, so that arguments overwrite them and the usage text can show
    // them.
    whisper_params params;
    whisper_params_set_defaults(params);

    // args owns the text and arg_ptrs points into its strings, so args must not change while the
    // pointers are in use, which is until the failure message after transcription. The closing
    // null mimics the real argv and is left out of the count passed on.
    std::vector<std::string> args = choose_arguments(argc, argv);
    std::vector<char *> arg_ptrs;
    for (std::string &a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    whisper_params_parse((int)args.size(), arg_ptrs.data(), params);

    // The index advances only past an entry that is kept, because erasing moves the next one into
    // the same slot: in {a, gone, b}, b lands at index 1 and is checked there. The message is
    // printed before the erase, as f refers to the erased element.
    for (size_t i = 0; i < params.input_files.size();) {
        const std::string &f = params.input_files[i];
        if (f != "-" && !is_file_exist(f.c_str())) {
            fprintf(stderr, "error: input file not found '%s'\n", f.c_str());
            params.input_files.erase(params.input_files.begin() + (long)i);
            continue;
        }
        i++;
    }
    // Reached when no input was named and also when every named one was missing; if at least one
    // remains, the run goes on with it.
    if (params.input_files.empty()) {
        fprintf(stderr, "error: no input files specified\n");
        usage_error(arg_ptrs, params);
    }
    // "auto" is a request for detection and has no language id, so it has to bypass the lookup.
    if (params.language != "auto" && whisper_lang_id(params.language.c_str()) == -1) {
        fprintf(stderr, "error: unknown language '%s'\n", params.language.c_str());
        usage_error(arg_ptrs, params);
    }
    if (params.diarize && params.tinydiarize) {
        fprintf(stderr, "error: cannot use both --diarize and --tinydiarize\n");
        usage_error(arg_ptrs, params);
    }

    // Installed before the context is created, since loading a model already writes to the log.
    if (params.no_prints) whisper_log_set(cb_log_disable, nullptr);

    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = params.use_gpu;
    cparams.flash_attn = params.flash_attn;
    if (!params.dtw.empty()) {
        // A negative result means the name is unknown; otherwise the number is the library's own
        // enum value. The name is resolved before the model file is touched, so a typing error is
        // reported at once.
        const int preset = dtw_preset_from_name(params.dtw);
        if (preset < 0) {
            fprintf(stderr, "error: unknown DTW preset '%s'\n", params.dtw.c_str());
            return EXIT_MODEL;
        }
        cparams.dtw_token_timestamps = true;
        cparams.dtw_aheads_preset = (whisper_alignment_heads_preset)preset;
    }

    // A failed load must not fork a debugger for a backtrace.
    setenv("WSP_GGML_NO_BACKTRACE", "1", 1);
    // Filled by the check below; its layer and head counts then decide whether the DTW preset
    // suits this model.
    model_header header{};
    std::string fault;
    if (!check_model_file(params.model, header, fault)) {
        fprintf(stderr, "error: model file '%s' %s\n", params.model.c_str(), fault.c_str());
        model_error();
    }
    // With flash attention on, the library switches DTW off by itself.
    if (cparams.dtw_token_timestamps && !cparams.flash_attn &&
        !dtw_preset_fits(cparams.dtw_aheads_preset, header.n_text_layer, header.n_text_head)) {
        fprintf(stderr, "error: DTW preset '%s' needs more text layers or heads than the model has (%d, %d)\n",
                params.dtw.c_str(), header.n_text_layer, header.n_text_head);
        model_error();
    }
    // From here on the context is owned by main, and each way out has to pass through
    // whisper_free.
    whisper_context *ctx = whisper_init_from_file_with_params(params.model.c_str(), cparams);
    if (!ctx) model_error();

    // The null arguments let the library derive the encoder and cache paths from the model path.
    // The result is ignored because a build without OpenVINO merely reports failure and the normal
    // encoder is used.
    whisper_ctx_init_openvino_encoder(ctx, nullptr, params.openvino_device.c_str(), nullptr);

    if (!params.grammar.empty()) {
        // The option takes either grammar text or a file name: the text is assumed first and
        // replaced by the contents if such a file exists.
        std::string text = params.grammar;
        if (is_file_exist(params.grammar.c_str())) {
            std::ifstream in(params.grammar, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        grammar_parser::parse_state g = grammar_parser::parse(text.c_str());
        // An empty table means that parsing failed, so there is nothing to search. An undefined
        // rule prints its name first and then shares the same error exit.
        const std::string *missing = g.rules.empty() ? nullptr : undefined_rule(g);
        if (missing) fprintf(stderr, "error: grammar rule '%s' is used but not defined\n", missing->c_str());
        if (g.rules.empty() || missing) {
            fprintf(stderr, "error: failed to parse grammar \"%s\"\n", params.grammar.c_str());
            whisper_free(ctx);
            return EXIT_GRAMMAR;
        }
        fprintf(stderr, "%s: grammar:\n", __func__);
        grammar_parser::print_grammar(stderr, g);
        fprintf(stderr, "\n");
        // The move comes last because missing, when set, points into g. params then keeps the
        // rules for all the inputs.
        params.grammar_parsed = std::move(g);
    }

    // Remembers a failed write across inputs, so that the remaining files are still processed
    // before the exit status turns to 1.
    bool write_failed = false;
    for (size_t f = 0; f < params.input_files.size(); f++) {
        const std::string &input = params.input_files[f];
        // Taken by index: with inputs a.wav and b.wav and a single base "out", the bases are "out"
        // and "b.wav".
        const std::string base = f < params.output_bases.size() && !params.output_bases[f].empty()
                                     ? params.output_bases[f]
                                     : input;
        fout_factory fout(base, whisper_print_segment_callback);
        // a result on standard output is not mixed with the live transcript
        if (fout.is_stdout) params.print_progress = false;

        std::vector<float> mono;
        std::vector<std::vector<float>> channels;
        int source_channels = 0;
        if (!read_audio_data(input, mono, channels, params.diarize, &source_channels)) {
            fprintf(stderr, "error: failed to read audio file '%s'\n", input.c_str());
            continue;
        }
        // speaker labels need a source that really had two channels
        if (source_channels < 2) channels.clear();
        // At 16000 samples a second, 5000 ms is sample 80000, so a clip of exactly 80000 samples
        // is refused and one of 80001 passes. The product is formed in 64 bits because at that
        // rate 32 bits would overflow beyond about 134 seconds.
        if (params.offset_t_ms > 0 && (int64_t)params.offset_t_ms * VOXLET_SAMPLE_RATE / 1000 >= (int64_t)mono.size()) {
            fprintf(stderr, "error: offset %d ms is past the end of '%s'\n", params.offset_t_ms, input.c_str());
            continue;
        }

        // This changes params itself, so the override carries over to the inputs that follow.
        if (!whisper_is_multilingual(ctx) && (params.language != "en" || params.translate)) {
            params.language = "en";
            params.translate = false;
            fprintf(stderr, "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                    __func__);
        }
        if (params.detect_language) params.language = "auto";

        if (!params.no_prints) {
            fprintf(stderr, "\n");
            fprintf(stderr, "system_info: n_threads = %d / %d | %s\n", params.n_threads * params.n_processors,
                    (int)std::thread::hardware_concurrency(), whisper_print_system_info());
            fprintf(stderr, "\n");
            fprintf(stderr,
                    "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, %d beams + best of %d, "
                    "lang = %s, task = %s, %stimestamps = %d ...\n",
                    __func__, input.c_str(), (int)mono.size(), (double)((float)mono.size() / VOXLET_SAMPLE_RATE),
                    params.n_threads, params.n_processors, params.beam_size, params.best_of,
                    params.language.c_str(), params.translate ? "translate" : "transcribe",
                    params.tinydiarize ? "tdrz = 1, " : "", params.no_timestamps ? 0 : 1);
            if (params.print_colors)
                fprintf(stderr, "%s: color scheme: red (low confidence), yellow (medium), green (high confidence)\n",
                        __func__);
            else if (params.print_confidence)
                fprintf(stderr,
                        "%s: confidence: highlighted (low confidence), underlined (medium), dim (high confidence)\n",
                        __func__);
            fprintf(stderr, "\n");
        }

        // Built anew for each input, and after the language settings above, so that it picks up
        // their changes.
        whisper_full_params wparams = make_full_params(params);
        // Held in a named variable so that the pointer list outlives the transcription call that
        // may read it.
        std::vector<const whisper_grammar_element *> rules = params.grammar_parsed.c_rules();
        if (grammar_requested(params) && !set_grammar(wparams, params, rules))
            fprintf(stderr, "%s: warning: grammar rule '%s' not found - skipping grammar sampling\n", __func__,
                    params.grammar_rule.c_str());

        // Holds addresses of params and channels, which both live past the call. The segment and
        // progress callbacks share this one object, and it starts afresh for each input.
        print_user_data user_data{&params, &channels, 0};
        wparams.new_segment_callback = fout.segment_callback;
        wparams.new_segment_callback_user_data = &user_data;
        if (params.print_progress) {
            wparams.progress_callback = whisper_print_progress_callback;
            wparams.progress_callback_user_data = &user_data;
        }
        // The two callbacks have opposite senses: this one returns true to go on, while the abort
        // callback returns true to stop, hence the negation only here. Neither lambda captures, so
        // both convert to plain function pointers and get their flag through the user data.
        wparams.encoder_begin_callback = [](whisper_context *, whisper_state *, void *flag) {
            return !*static_cast<bool *>(flag);
        };
        wparams.encoder_begin_callback_user_data = &is_aborted[0];
        wparams.abort_callback = [](void *flag) { return *static_cast<bool *>(flag); };
        wparams.abort_callback_user_data = &is_aborted[1];

        // The library loads the voice-activity model inside the call and
        // aborts, hangs or reads past its buffers on a file it should refuse;
        // such a file fails the call as an unreadable one does.
        std::string vad_fault;
        if (params.vad && !params.vad_model.empty() && !check_vad_model_file(params.vad_model, vad_fault))
            fprintf(stderr, "error: VAD model file '%s' %s\n", params.vad_model.c_str(), vad_fault.c_str());
        if (!vad_fault.empty() ||
            whisper_full_parallel(ctx, wparams, mono.data(), (int)mono.size(), params.n_processors) != 0) {
            // Unlike unreadable audio, this ends the whole run; later inputs are not tried, but
            // the output of earlier ones stays.
            fprintf(stderr, "%s: failed to process audio\n", arg_ptrs[0]);
            whisper_free(ctx);
            return EXIT_TRANSCRIPTION;
        }

        // Copied out of the context before the next input's run replaces its segments.
        const transcript_result result = read_result(ctx);
        // A null writer marks the karaoke script, which needs more than the common signature
        // offers: the input path, the duration and the output factory itself.
        const struct {
            bool on;
            const char *ext, *name;
            writer_fn write;
        } writers[] = {
            {params.output_txt, ".txt", "output_txt", output_txt},
            {params.output_vtt, ".vtt", "output_vtt", output_vtt},
            {params.output_srt, ".srt", "output_srt", output_srt},
            {params.output_words, ".wts", "output_wts", nullptr},
            {params.output_csv, ".csv", "output_csv", output_csv},
            {params.output_json_flag, ".json", "output_json", output_json},
            {params.output_lrc, ".lrc", "output_lrc", output_lrc},
            {params.log_score, ".score.txt", "output_score", output_score},
        };
        // open is called only for formats that are switched on, and a failed open skips that
        // format without stopping the others.
        for (const auto &w : writers) {
            if (!w.on || !fout.open(w.ext, w.name)) continue;
            if (w.write) {
                w.write(fout.stream, result, params, channels);
                fout.close();
            } else {
                // The 1000 extra samples lengthen the clip slightly: at 16000 a second, 160000
                // samples give 10.0625 seconds instead of 10.
                const float duration = (float)(mono.size() + 1000) / VOXLET_SAMPLE_RATE;
                output_wts(result, fout, params, channels, input, duration, fout.path);
            }
        }
        if (fout.is_stdout && !fout.used_stdout)
            fprintf(stderr, "warning: '--output-file -' used without any other '--output-*'");
        // fout is gone at the end of this pass, so its flag has to be carried out of the loop
        // here.
        if (fout.write_failed) write_failed = true;
    }

    // The timings are read from the context and so must be printed before it is freed.
    if (!params.no_prints) whisper_print_timings(ctx);
    whisper_free(ctx);
    return write_failed ? 1 : 0;
}
