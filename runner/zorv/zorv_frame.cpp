/*
 * Lays out planar 4:2:0 pictures in one buffer, fills them with a colour, and works out how much
 * sound belongs to each frame. The planes point into the picture buffer, so allocation has to come
 * before filling.
 */
#include "zorv_frame.h"

#include <cstring>

void zorv_frame_alloc_video(zorv_frame *f, int width, int height)
{
    // Chroma sizes round up so odd edges are covered: 5x3 has 3x2 chroma planes and takes 15 + 2 *
    // 6 = 27 bytes.
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    f->width = width;
    f->height = height;
    f->picture.resize((size_t)width * height + 2 * (size_t)cw * ch);
    f->planes[0] = f->picture.data();
    f->planes[1] = f->planes[0] + (size_t)width * height;
    f->planes[2] = f->planes[1] + (size_t)cw * ch;
    f->linesize[0] = width;
    f->linesize[1] = cw;
    f->linesize[2] = cw;
}

void zorv_frame_fill_rgb(zorv_frame *f, int r, int g, int b)
{
    // BT.601 limited range: what the encoders and readers assume by default.
    int y = 16 + (int)((65.481 * r + 128.553 * g + 24.966 * b) / 255.0 + 0.5);
    int u = 128 + (int)((-37.797 * r - 74.203 * g + 112.0 * b) / 255.0 + (b >= r ? 0.5 : -0.5));
    int v = 128 + (int)((112.0 * r - 93.786 * g - 18.214 * b) / 255.0 + (r >= b ? 0.5 : -0.5));
    int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
    memset(f->planes[0], y, (size_t)f->width * f->height);
    memset(f->planes[1], u, (size_t)cw * ch);
    memset(f->planes[2], v, (size_t)cw * ch);
}

void zorv_frame_silence(zorv_frame *f, int samples)
{
    f->samples = samples > 0 ? samples : 0;
    f->audio.assign((size_t)f->samples * ZORV_AUDIO_CHANNELS, 0);
}

int64_t zorv_frame_first_sample(int64_t position, int fps_num, int fps_den)
{
    if (fps_num <= 0 || fps_den <= 0)
        return position * ZORV_AUDIO_RATE / 25;
    // Exact integer arithmetic; positions are non-negative.
    return position * ZORV_AUDIO_RATE * fps_den / fps_num;
}

int zorv_frame_samples(int position, int fps_num, int fps_den)
{
    if (position < 0)
        position = 0;
    // Subtracting two start positions keeps rounding from adding up. At 48000 Hz and 30000/1001
    // fps, frame 0 gets 1601 samples and frame 1 gets 3203 - 1601 = 1602.
    return (int)(zorv_frame_first_sample(position + 1, fps_num, fps_den) -
                 zorv_frame_first_sample(position, fps_num, fps_den));
}
