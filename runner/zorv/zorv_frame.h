// One frame of a composition as producers hand it to consumers: a planar
// YUV 4:2:0 picture (BT.601/709 limited range) and its share of the sound as
// 48 kHz stereo signed 16-bit samples.
#pragma once

#include <cstdint>
#include <vector>

enum { ZORV_AUDIO_RATE = 48000, ZORV_AUDIO_CHANNELS = 2 };

struct zorv_frame {
    int position = 0;
    int width = 0;
    int height = 0;
    uint8_t *planes[3] = {nullptr, nullptr, nullptr};
    int linesize[3] = {0, 0, 0};
    std::vector<uint8_t> picture;  // the three planes, tightly packed
    int samples = 0;
    std::vector<int16_t> audio;    // samples x 2, interleaved
};

// Sizes the picture (odd sizes round the chroma planes up).
void zorv_frame_alloc_video(zorv_frame *frame, int width, int height);
// Fills the picture with one colour given in 8-bit RGB.
void zorv_frame_fill_rgb(zorv_frame *frame, int r, int g, int b);
void zorv_frame_silence(zorv_frame *frame, int samples);
// The number of samples that belong to frame `position` at the given frame
// rate, so that frames always add up to whole seconds of sound.
int zorv_frame_samples(int position, int fps_num, int fps_den);
// The first sample of frame `position`.
int64_t zorv_frame_first_sample(int64_t position, int fps_num, int fps_den);
