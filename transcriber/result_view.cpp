/*
 * Copies the outcome of a finished transcription out of the library context into plain structs.
 * Segments come first with their tokens nested inside, then the values that hold for the whole
 * result, then the model's sizes. The strings are the result's own copies, so reading them needs
 * no further call into the library.
 */
#include "result_view.h"

transcript_result read_result(whisper_context *ctx) {
    transcript_result r;
    const int n = whisper_full_n_segments(ctx);
    // Sized once before the loop, so the reference s stays valid while its segment is filled.
    r.segments.resize((size_t)n);
    for (int i = 0; i < n; i++) {
        result_segment &s = r.segments[(size_t)i];
        s.t0 = whisper_full_get_segment_t0(ctx, i);
        s.t1 = whisper_full_get_segment_t1(ctx, i);
        s.text = whisper_full_get_segment_text(ctx, i);
        s.speaker_turn_next = whisper_full_get_segment_speaker_turn_next(ctx, i);
        const int nt = whisper_full_n_tokens(ctx, i);
        s.tokens.resize((size_t)nt);
        for (int j = 0; j < nt; j++) {
            const whisper_token_data d = whisper_full_get_token_data(ctx, i, j);
            result_token &t = s.tokens[(size_t)j];
            t.id = d.id;
            t.p = d.p;
            t.t0 = d.t0;
            t.t1 = d.t1;
            t.t_dtw = d.t_dtw;
            // Special tokens are copied as well; a reader that wants only text drops ids from
            // token_eot on, as output_wts does.
            t.text = whisper_token_to_str(ctx, d.id);
        }
    }
    r.token_eot = whisper_token_eot(ctx);
    // an id the library cannot name gives an empty language, not a null text
    const char *lang = whisper_lang_str(whisper_full_lang_id(ctx));
    r.language = lang ? lang : "";
    r.system_info = whisper_print_system_info();
    model_info &m = r.model;
    m.type = whisper_model_type_readable(ctx);
    m.multilingual = whisper_is_multilingual(ctx) != 0;
    m.vocab = whisper_model_n_vocab(ctx);
    m.audio_ctx = whisper_model_n_audio_ctx(ctx);
    m.audio_state = whisper_model_n_audio_state(ctx);
    m.audio_head = whisper_model_n_audio_head(ctx);
    m.audio_layer = whisper_model_n_audio_layer(ctx);
    m.text_ctx = whisper_model_n_text_ctx(ctx);
    m.text_state = whisper_model_n_text_state(ctx);
    m.text_head = whisper_model_n_text_head(ctx);
    m.text_layer = whisper_model_n_text_layer(ctx);
    m.mels = whisper_model_n_mels(ctx);
    m.ftype = whisper_model_ftype(ctx);
    return r;
}
