// The audio path: the audio decoder thread and its filter graph, the sound
// device's callback with the resampler and the drift correction that follows
// the master clock, the samples kept for the visualisations, and the volume.
#pragma once

#include <atomic>
#include <cstdint>

#include "glanto_state.h"

extern "C" {
#include <libavfilter/avfilter.h>
}

// Monotonic microseconds at which the current sound callback began (0 before
// the first one); the waves view reads it to find the samples being heard.
extern std::atomic<int64_t> audio_callback_time;

int audio_decoder_thread(void *arg);
int audio_decoder_loop(VideoState *is);
int build_audio_filter_graph(VideoState *is, const char *afilters, int force_output_format);
// Links source -> (chain) -> sink, moves the chain's filters to the front of
// the graph's list and configures the graph.
int link_filter_chain(AVFilterGraph *graph, const char *filtergraph, AVFilterContext *source_ctx,
                      AVFilterContext *sink_ctx);
void audio_output_callback(void *opaque, uint8_t *stream, int len);
int fetch_audio_block(VideoState *is);
int sync_audio_samples(VideoState *is, int nb_samples);
void store_visual_samples(VideoState *is, const int16_t *samples, int samples_size);
void adjust_volume_db(VideoState *is, int sign);
// The volume after one 0.75 dB step from `volume` (0..128).
int volume_step(int volume, int sign);
// `key=value:` pairs of a dictionary, the last ':' removed; "sws_flags" is
// written as "flags" when rename_sws_flags is set.
char *dict_to_filter_options(const AVDictionary *d, int rename_sws_flags);
// Whether two sample formats differ the way the filter graph cares about:
// one-channel planar and packed forms count as the same.
int audio_formats_differ(enum AVSampleFormat fmt1, int64_t channel_count1,
                         enum AVSampleFormat fmt2, int64_t channel_count2);
