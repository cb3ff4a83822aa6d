// Audio input for the transcriber (any container and codec the media
// libraries read, converted to 16 kHz 32-bit float) and the text and sample
// forms of the library's times (int64 counts of 10 ms).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int VOXLET_SAMPLE_RATE = 16000;

// Decodes path ("-": standard input) into mono samples; with stereo, also the
// left and right channels of a two-channel decode, and mono[i] = L[i] + R[i].
// source_channels (when given) receives the channel count of the source
// itself. On failure one message goes to standard error and the result is
// false.
bool read_audio_data(const std::string &path, std::vector<float> &mono,
                     std::vector<std::vector<float>> &channels, bool stereo,
                     int *source_channels = nullptr);

// "HH:MM:SS.mmm" (or "," before the milliseconds); hours are not limited.
std::string to_timestamp(int64_t t, bool comma = false);

// Library time to a sample index, clamped to [0, n_samples - 1] (0 when there
// are no samples).
int timestamp_to_sample(int64_t t, int n_samples, int sample_rate);
