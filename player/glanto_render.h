// Rendering on the main thread: the window's first showing, the picture
// with its background and subtitles, the waves and spectrum views, texture
// management, picture placement, and the GPU renderer interface (which this
// build fills with no renderer).
#pragma once

#include <atomic>
#include <cstdint>

#include <SDL2/SDL.h>

#include "glanto_state.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/pixfmt.h>
}

struct TextureFormatEntry {
    enum AVPixelFormat format;
    uint32_t texture_fmt;
};
extern const TextureFormatEntry texture_format_map[];
extern const int texture_format_map_size;

// A GPU renderer that can take over picture display: its class, then five
// operations in this order.
struct VulkanRenderer;
struct VulkanRendererOps {
    int (*create)(VulkanRenderer *renderer, SDL_Window *window, AVDictionary *opt);
    int (*get_hw_dev)(VulkanRenderer *renderer, AVBufferRef **dev);
    int (*display)(VulkanRenderer *renderer, AVFrame *frame, const SDL_Rect *rect);
    int (*resize)(VulkanRenderer *renderer, int width, int height);
    void (*destroy)(VulkanRenderer *renderer);
};
struct VulkanRenderer {
    const AVClass *av_class;
    const VulkanRendererOps *ops;
};

// None in this build.
VulkanRenderer *renderer_find(void);
int renderer_create(VulkanRenderer *renderer, SDL_Window *window, AVDictionary *opt);
int renderer_get_hw_device(VulkanRenderer *renderer, AVBufferRef **dev);
int renderer_display(VulkanRenderer *renderer, AVFrame *frame, const SDL_Rect *rect);
int renderer_resize(VulkanRenderer *renderer, int width, int height);
void renderer_destroy(VulkanRenderer *renderer);

// Main-thread objects, made at start-up.
extern SDL_Window *window;
extern SDL_Renderer *renderer;
extern SDL_RendererInfo renderer_info;
extern VulkanRenderer *vk_renderer;

void render_display(VideoState *is);
int ensure_texture(SDL_Texture **texture, Uint32 new_format, int new_width, int new_height,
                   SDL_BlendMode blendmode, int init_texture);
void fit_display_rect(SDL_Rect *rect, int scr_xleft, int scr_ytop, int scr_width, int scr_height,
                      int pic_width, int pic_height, AVRational pic_sar);
// Recomputes the default window size from a picture; pictures without a
// positive size leave it alone.
void update_default_window_size(int width, int height, AVRational sar);
// The "title - input" window title taken from the input's metadata.
void window_title_set_from_input(const char *title, const char *input_name);
// Clears the texture areas of an expired, uploaded subtitle.
void clear_subtitle_rects(VideoState *is, DecodedFrame *sp);
// Transform size bits for a window height: the smallest b >= 1 with
// 2^b >= 2 x height.
int rdft_size_bits(int height);
// The waves view's trigger: among zero crossings in the 1000 samples before
// `start`, the one with the steepest fall; `start` when none.
int waves_trigger_start(const int16_t *samples, int start, int channels);
