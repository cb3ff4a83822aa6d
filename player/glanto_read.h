// The read thread (opening the input, choosing and opening streams, routing
// packets into the queues, seeking, looping and the end of playback), the
// opening and closing of one stream, stream cycling, chapter seeks and the
// teardown of a whole state.
#pragma once

#include <cstdint>

#include <SDL2/SDL.h>

#include "glanto_state.h"

// The device opener, replaceable so the fallback order can be checked
// without a sound card: SDL_OpenAudioDevice with no device name.
typedef SDL_AudioDeviceID (*AudioDeviceOpener)(const SDL_AudioSpec *wanted,
                                               SDL_AudioSpec *obtained);
extern AudioDeviceOpener audio_device_opener;
extern SDL_AudioDeviceID audio_dev;

int read_thread(void *arg);
int read_thread_loop(VideoState *is);
int io_interrupt_check(void *ctx);
int start_stream_decoding(VideoState *is, int stream_index);
void stop_stream_decoding(VideoState *is, int stream_index);
void close_media(VideoState *is);
void switch_stream(VideoState *is, int codec_type);
void seek_by_chapter(VideoState *is, int incr);
// Hardware buffer size in bytes, or -1.
int open_audio_device(VideoState *is, AVChannelLayout *wanted_channel_layout,
                      int wanted_sample_rate, AudioFormatSpec *audio_hw_params);

// The packet is within -t of the start position.
int packet_in_play_range(const AVFormatContext *ic, const AVPacket *pkt, int64_t start_time,
                         int64_t duration);
// A kind needs no more packets now.
int stream_has_enough_packets(const AVStream *st, int stream_id, const PacketBuffer *queue);
// Samples in one device buffer for a rate: at least 512, a power of two.
int audio_buffer_samples(int freq);
