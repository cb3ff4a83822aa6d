// Test media for the player, written at test time through the media
// libraries: Matroska files with a video stream whose frames can carry
// their number as grey codes, audio streams of seeded PCM or tones,
// chapters, a bitmap (dvdsub) and a text (subrip) subtitle stream.
#pragma once

#include <string>

struct TestMediaSpec {
    int video_width = 0;  // 0: no video
    int video_height = 0;
    int video_fps = 25;
    bool frame_codes = false; // frame k shows k as two grey levels (see glanto_frame_code_level)
    double seconds = 1.0;
    int audio_streams = 0;
    int audio_rate = 8000;
    int audio_channels = 1;
    int chapters = 0;     // evenly spaced
    bool dvdsub = false;  // one rectangle shown from 0.2 s to 0.8 s
    bool subrip = false;  // one text subtitle at the same time
    int rotation = 0;     // clockwise degrees kept as the video's display matrix
    std::string format = "matroska"; // "mp4" takes mpeg4 video and no subtitles
};

// 0, or a negative library error code (logged).
int glanto_testgen_write(const std::string &path, const TestMediaSpec &spec);

// The luma level of digit `d` (0..15) of a frame code; frame k shows
// digit k % 16 in its left half and k / 16 in its right half.
int glanto_frame_code_level(int d);
