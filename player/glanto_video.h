// The video path: the video decoder thread with its filter graph (automatic
// rotation, -vf, conversion to what the renderer shows), the bitmap subtitle
// decoder, and the display clock that decides on every refresh which picture
// is due, which are dropped and when the visualisation is redrawn.
#pragma once

#include <cstdint>

#include "glanto_state.h"

extern "C" {
#include <libavfilter/avfilter.h>
}

int video_decoder_thread(void *arg);
int video_decoder_loop(VideoState *is);
int subtitle_decoder_thread(void *arg);
int subtitle_decoder_loop(VideoState *is);
int build_video_filter_graph(AVFilterGraph *graph, VideoState *is, const char *vfilters,
                             AVFrame *frame);

// One refresh at time `now` (seconds); may lower *remaining_time.
void display_tick(VideoState *is, double *remaining_time, double now);
double picture_gap(const VideoState *is, const DecodedFrame *vp, const DecodedFrame *nextvp);
double target_delay(const VideoState *is, double delay);
// One step of the external clock's speed for a realtime input.
void update_external_clock_speed(VideoState *is);

// The filters that turn a picture upright for a display matrix: up to two
// names with their arguments (null when none), in the order they run.
struct RotationFilter {
    const char *name;
    const char *arg; // points into a static text or into arg_buf
};
struct RotationPlan {
    RotationFilter filters[2];
    int count;
    char arg_buf[64];
};
void rotation_plan(const int32_t *displaymatrix, RotationPlan *plan);

// The sink's pixel formats for the renderer's texture formats, in the
// renderer's order, ended by AV_PIX_FMT_NONE; returns the count.
int sink_pixel_formats(const uint32_t *texture_formats, int nb_texture_formats,
                       enum AVPixelFormat *out, int out_size);
