// Drawing the window: pictures, subtitles, backgrounds and visualisations.
#include "glanto_render.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "glanto_audio.h"
#include "glanto_opts.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

// Draws the player window through SDL. render_display clears the target, picks either the audio
// visualisation or the current picture with its subtitle, and presents the result. Textures live
// in VideoState and are reused between calls; ensure_texture rebuilds one only when its size or
// format changes, and the uploaded flags on ring entries prevent copying the same data twice.
// fit_display_rect places the picture, and the stored rectangle is then shared by the background,
// picture and subtitle steps. The window and renderer globals must be set before the first draw.
SDL_Window *window = nullptr;
SDL_Renderer *renderer = nullptr;
SDL_RendererInfo renderer_info{};
// While this is non-null, draw_picture hands it the decoded frame and skips the SDL textures,
// background and subtitle steps.
VulkanRenderer *vk_renderer = nullptr;

// Formats that SDL can take without conversion. The AV_PIX_FMT_NE entries and the RGB32 family
// name different byte layouts depending on machine endianness, to match SDL's packed 32-bit
// formats. An entry added here with alpha also has to be added to the blend test in
// texture_format_and_blend.
const TextureFormatEntry texture_format_map[] = {
    {AV_PIX_FMT_RGB8, SDL_PIXELFORMAT_RGB332},
    {AV_PIX_FMT_RGB444, SDL_PIXELFORMAT_RGB444},
    {AV_PIX_FMT_RGB555, SDL_PIXELFORMAT_RGB555},
    {AV_PIX_FMT_BGR555, SDL_PIXELFORMAT_BGR555},
    {AV_PIX_FMT_RGB565, SDL_PIXELFORMAT_RGB565},
    {AV_PIX_FMT_BGR565, SDL_PIXELFORMAT_BGR565},
    {AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24},
    {AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24},
    {AV_PIX_FMT_0RGB32, SDL_PIXELFORMAT_RGB888},
    {AV_PIX_FMT_0BGR32, SDL_PIXELFORMAT_BGR888},
    {AV_PIX_FMT_NE(RGB0, 0BGR), SDL_PIXELFORMAT_RGBX8888},
    {AV_PIX_FMT_NE(BGR0, 0RGB), SDL_PIXELFORMAT_BGRX8888},
    {AV_PIX_FMT_RGB32, SDL_PIXELFORMAT_ARGB8888},
    {AV_PIX_FMT_RGB32_1, SDL_PIXELFORMAT_RGBA8888},
    {AV_PIX_FMT_BGR32, SDL_PIXELFORMAT_ABGR8888},
    {AV_PIX_FMT_BGR32_1, SDL_PIXELFORMAT_BGRA8888},
    {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_IYUV},
    {AV_PIX_FMT_YUYV422, SDL_PIXELFORMAT_YUY2},
    {AV_PIX_FMT_UYVY422, SDL_PIXELFORMAT_UYVY},
};
const int texture_format_map_size = FF_ARRAY_ELEMS(texture_format_map);

// ---------------------------------------------------------------------------
// GPU renderer interface.

VulkanRenderer *renderer_find(void)
{
    // Always reports that there is no GPU renderer, so callers have to handle null. Except for
    // renderer_destroy, the wrappers below dereference their argument unchecked.
    return nullptr;
}

int renderer_create(VulkanRenderer *r, SDL_Window *w, AVDictionary *opt)
{
    return r->ops->create(r, w, opt);
}

int renderer_get_hw_device(VulkanRenderer *r, AVBufferRef **dev)
{
    return r->ops->get_hw_dev(r, dev);
}

int renderer_display(VulkanRenderer *r, AVFrame *frame, const SDL_Rect *rect)
{
    return r->ops->display(r, frame, rect);
}

int renderer_resize(VulkanRenderer *r, int width, int height)
{
    return r->ops->resize(r, width, height);
}

void renderer_destroy(VulkanRenderer *r)
{
    if (r)
        r->ops->destroy(r);
}

// ---------------------------------------------------------------------------
// Window size and title.

static std::mutex title_mutex;
// Heap string owned here and guarded by title_mutex. It stays null until an input supplies a
// title, or if the allocation fails, and show_window_first_time then falls back to the file name.
static char *title_from_input = nullptr;

void window_title_set_from_input(const char *title, const char *input_name)
{
    std::lock_guard<std::mutex> lock(title_mutex);
    // av_free accepts null, so the first call needs no special case. Freeing and replacing under
    // one lock keeps a reader from copying a released string.
    av_free(title_from_input);
    title_from_input = av_asprintf("%s - %s", title, input_name);
}

// Fits the picture into the area by trying full height first and falling back to full width if
// that is too wide, then centres it. A 640x480 picture with square pixels in a 1280x720 area gets
// width 720*4/3 = 960 and x offset 160. A 1920x1080 picture in 800x800 would need width 1422, so
// it becomes 800x450 with y offset 175.
void fit_display_rect(SDL_Rect *rect, int scr_xleft, int scr_ytop, int scr_width, int scr_height,
                      int pic_width, int pic_height, AVRational pic_sar)
{
    AVRational aspect_ratio = pic_sar;
    int64_t width, height, x, y;

    // An unknown sample aspect ratio arrives as zero or an invalid fraction; both compare as not
    // above zero and are treated as square pixels.
    if (av_cmp_q(aspect_ratio, av_make_q(0, 1)) <= 0)
        aspect_ratio = av_make_q(1, 1);
    if (pic_width > 0 && pic_height > 0)
        aspect_ratio = av_mul_q(aspect_ratio, av_make_q(pic_width, pic_height));
    // Guards the divisions below: after this both terms are positive, whatever the picture size or
    // ratio was.
    if (aspect_ratio.num <= 0 || aspect_ratio.den <= 0)
        aspect_ratio = av_make_q(1, 1);

    height = scr_height;
    // Clearing the low bit rounds the derived side down to an even number; the side taken from the
    // area keeps its exact size.
    width = av_rescale(height, aspect_ratio.num, aspect_ratio.den) & ~1;
    if (width > scr_width) {
        width = scr_width;
        height = av_rescale(width, aspect_ratio.den, aspect_ratio.num) & ~1;
    }
    x = (scr_width - width) / 2;
    y = (scr_height - height) / 2;
    rect->x = scr_xleft + (int)x;
    rect->y = scr_ytop + (int)y;
    // Even an extreme ratio or an empty area leaves a rectangle of at least one pixel each way.
    rect->w = FFMAX((int)width, 1);
    rect->h = FFMAX((int)height, 1);
}

// Derives the window size used when none was requested. With no limits set, the picture height is
// kept and the width follows the aspect ratio: 720x576 with a 16:15 sample ratio gives 768x576.
// With one side requested, the other is effectively unbounded, so the requested side decides the
// scale.
void update_default_window_size(int width, int height, AVRational sar)
{
    if (width <= 0 || height <= 0)
        return;
    SDL_Rect rect;
    int max_width = screen_width.load() ? screen_width.load() : (int)INT_MAX;
    int max_height = screen_height.load() ? screen_height.load() : (int)INT_MAX;
    // Without this both bounds would be INT_MAX and the fit would produce an enormous window.
    if (max_width == INT_MAX && max_height == INT_MAX)
        max_height = height;
    fit_display_rect(&rect, 0, 0, max_width, max_height, width, height, sar);
    default_width = rect.w;
    default_height = rect.h;
}

// ---------------------------------------------------------------------------
// Textures.

int ensure_texture(SDL_Texture **texture, Uint32 new_format, int new_width, int new_height,
                   SDL_BlendMode blendmode, int init_texture)
{
    Uint32 format;
    int access, w, h;
    if (!*texture || SDL_QueryTexture(*texture, &format, &access, &w, &h) < 0 ||
        new_width != w || new_height != h || new_format != format) {
        void *pixels;
        int pitch;
        if (*texture)
            SDL_DestroyTexture(*texture);
        if (!(*texture = SDL_CreateTexture(renderer, new_format, SDL_TEXTUREACCESS_STREAMING,
                                           new_width, new_height)))
            return -1;
        if (SDL_SetTextureBlendMode(*texture, blendmode) < 0)
            return -1;
        if (init_texture) {
            if (SDL_LockTexture(*texture, nullptr, &pixels, &pitch) < 0)
                return -1;
            // Clears by pitch rather than by width, because a locked row can be longer than its
            // visible pixels.
            memset(pixels, 0, (size_t)pitch * new_height);
            SDL_UnlockTexture(*texture);
        }
        av_log(nullptr, AV_LOG_VERBOSE, "Created %dx%d texture with %s.\n", new_width, new_height,
               SDL_GetPixelFormatName(new_format));
    }
    return 0;
}

static void texture_format_and_blend(int format, Uint32 *sdl_pix_fmt, SDL_BlendMode *sdl_blendmode)
{
    *sdl_blendmode = SDL_BLENDMODE_NONE;
    *sdl_pix_fmt = SDL_PIXELFORMAT_UNKNOWN;
    // Only these four formats carry alpha. The blend mode set here is also what
    // draw_video_background later tests to decide whether a background can show through.
    if (format == AV_PIX_FMT_RGB32 || format == AV_PIX_FMT_RGB32_1 || format == AV_PIX_FMT_BGR32 ||
        format == AV_PIX_FMT_BGR32_1)
        *sdl_blendmode = SDL_BLENDMODE_BLEND;
    for (int i = 0; i < texture_format_map_size; i++) {
        if (format == texture_format_map[i].format) {
            *sdl_pix_fmt = texture_format_map[i].texture_fmt;
            return;
        }
    }
}

// Copies a frame into a streaming texture. Frames stored bottom-up have negative line sizes, which
// the SDL update calls cannot take, so the copy starts at the last row with a positive pitch. The
// texture is then upside down, and draw_picture undoes that with flip_v.
static int upload_texture(SDL_Texture **tex, AVFrame *frame)
{
    int ret = 0;
    Uint32 sdl_pix_fmt;
    SDL_BlendMode sdl_blendmode;
    texture_format_and_blend(frame->format, &sdl_pix_fmt, &sdl_blendmode);
    if (ensure_texture(tex,
                       sdl_pix_fmt == SDL_PIXELFORMAT_UNKNOWN ? (Uint32)SDL_PIXELFORMAT_ARGB8888
                                                              : sdl_pix_fmt,
                       frame->width, frame->height, sdl_blendmode, 0) < 0)
        return -1;
    switch (sdl_pix_fmt) {
    case SDL_PIXELFORMAT_IYUV:
        if (frame->linesize[0] > 0 && frame->linesize[1] > 0 && frame->linesize[2] > 0) {
            ret = SDL_UpdateYUVTexture(*tex, nullptr, frame->data[0], frame->linesize[0],
                                       frame->data[1], frame->linesize[1], frame->data[2],
                                       frame->linesize[2]);
        } else if (frame->linesize[0] < 0 && frame->linesize[1] < 0 && frame->linesize[2] < 0) {
            // Chroma planes have half the rows, rounded up: a height of 5 has 3 chroma rows, so
            // the last one starts at index 2.
            int ch = AV_CEIL_RSHIFT(frame->height, 1);
            ret = SDL_UpdateYUVTexture(
                *tex, nullptr, frame->data[0] + frame->linesize[0] * (frame->height - 1),
                -frame->linesize[0], frame->data[1] + frame->linesize[1] * (ch - 1),
                -frame->linesize[1], frame->data[2] + frame->linesize[2] * (ch - 1),
                -frame->linesize[2]);
        } else {
            av_log(nullptr, AV_LOG_ERROR,
                   "Mixed negative and positive linesizes are not supported.\n");
            return -1;
        }
        break;
    default:
        if (frame->linesize[0] < 0)
            ret = SDL_UpdateTexture(*tex, nullptr,
                                    frame->data[0] + frame->linesize[0] * (frame->height - 1),
                                    -frame->linesize[0]);
        else
            ret = SDL_UpdateTexture(*tex, nullptr, frame->data[0], frame->linesize[0]);
        break;
    }
    return ret;
}

// The conversion mode is global SDL state, not a texture property. draw_picture therefore sets it
// before uploading and drawing, and passes null afterwards to restore automatic selection for
// later users.
static void set_yuv_conversion_mode(AVFrame *frame)
{
    SDL_YUV_CONVERSION_MODE mode = SDL_YUV_CONVERSION_AUTOMATIC;
    if (frame && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUYV422 ||
                  frame->format == AV_PIX_FMT_UYVY422)) {
        // Full range is tested before the matrix, so a full-range BT.709 frame gets the JPEG mode.
        if (frame->color_range == AVCOL_RANGE_JPEG)
            mode = SDL_YUV_CONVERSION_JPEG;
        else if (frame->colorspace == AVCOL_SPC_BT709)
            mode = SDL_YUV_CONVERSION_BT709;
        else if (frame->colorspace == AVCOL_SPC_BT470BG || frame->colorspace == AVCOL_SPC_SMPTE170M)
            mode = SDL_YUV_CONVERSION_BT601;
    }
    SDL_SetYUVConversionMode(mode);
}

static void fill_rect(int x, int y, int w, int h)
{
    SDL_Rect rect{x, y, w, h};
    // Skips empty rectangles, such as the zero-height bar of a silent sample.
    if (w && h)
        SDL_RenderFillRect(renderer, &rect);
}

// Paints behind a picture that has alpha. It must run after the upload, which creates the texture
// whose blend mode is tested, and before the picture is copied. An opaque picture would cover the
// background, so nothing is drawn for it.
static void draw_video_background(VideoState *is)
{
    const int tile_size = 64;
    SDL_Rect *rect = &is->last_display_rect;
    SDL_BlendMode blend = SDL_BLENDMODE_NONE;
    SDL_GetTextureBlendMode(is->vid_texture, &blend);
    if (blend != SDL_BLENDMODE_BLEND)
        return;
    switch (is->video_background) {
    case VIDEO_BG_TILES:
        // The checkerboard comes from overlapping fills: a light base, dark bands over every other
        // column and row, then light squares where those bands cross. The cell at (0,0) ends
        // light, (64,0) and (0,64) dark, and (64,64) keeps the light base. FFMIN trims the cells
        // at the right and bottom edges.
        SDL_SetRenderDrawColor(renderer, 237, 237, 237, 255);
        fill_rect(rect->x, rect->y, rect->w, rect->h);
        SDL_SetRenderDrawColor(renderer, 222, 222, 222, 255);
        for (int x = 0; x < rect->w; x += tile_size * 2)
            fill_rect(rect->x + x, rect->y, FFMIN(tile_size, rect->w - x), rect->h);
        for (int y = 0; y < rect->h; y += tile_size * 2)
            fill_rect(rect->x, rect->y + y, rect->w, FFMIN(tile_size, rect->h - y));
        SDL_SetRenderDrawColor(renderer, 237, 237, 237, 255);
        for (int y = 0; y < rect->h; y += tile_size * 2)
            for (int x = 0; x < rect->w; x += tile_size * 2)
                fill_rect(rect->x + x, rect->y + y, FFMIN(tile_size, rect->w - x),
                          FFMIN(tile_size, rect->h - y));
        break;
    case VIDEO_BG_COLOR: {
        const uint8_t *c = is->video_bg_color;
        SDL_SetRenderDrawColor(renderer, c[0], c[1], c[2], c[3]);
        fill_rect(rect->x, rect->y, rect->w, rect->h);
        break;
    }
    case VIDEO_BG_NONE:
        // Turning blending off makes the copy ignore alpha. The setting stays with the texture, so
        // later frames leave at the test above until the texture is recreated.
        SDL_SetTextureBlendMode(is->vid_texture, SDL_BLENDMODE_NONE);
        break;
    }
}

// Makes a finished subtitle's areas transparent again. The texture is reused across subtitles and
// zeroed only on creation, so old pixels would otherwise remain. It relies on the rectangles
// having been clipped by upload_subtitle, which writes the clipped values back into them.
void clear_subtitle_rects(VideoState *is, DecodedFrame *sp)
{
    for (unsigned i = 0; i < sp->sub.num_rects; i++) {
        AVSubtitleRect *sub_rect = sp->sub.rects[i];
        if (sub_rect->w <= 0 || sub_rect->h <= 0)
            continue;
        uint8_t *pixels;
        int pitch;
        SDL_Rect r{sub_rect->x, sub_rect->y, sub_rect->w, sub_rect->h};
        if (!SDL_LockTexture(is->sub_texture, &r, (void **)&pixels, &pitch)) {
            for (int j = 0; j < sub_rect->h; j++, pixels += pitch)
                memset(pixels, 0, sub_rect->w << 2);
            SDL_UnlockTexture(is->sub_texture);
        }
    }
}

// Returns 0, or -1 when the rest of the picture must not be drawn.
static int upload_subtitle(VideoState *is, DecodedFrame *vp, DecodedFrame *sp)
{
    // A subtitle without its own canvas size takes the picture's. The whole canvas is later
    // stretched over the display rectangle, so its coordinates scale with the video.
    if (!sp->width || !sp->height) {
        sp->width = vp->width;
        sp->height = vp->height;
    }
    if (ensure_texture(&is->sub_texture, SDL_PIXELFORMAT_ARGB8888, sp->width, sp->height,
                       SDL_BLENDMODE_BLEND, 1) < 0)
        return -1;

    for (unsigned i = 0; i < sp->sub.num_rects; i++) {
        AVSubtitleRect *sub_rect = sp->sub.rects[i];
        uint8_t *pixels[4];
        int pitch[4];

        // Position is clipped first because the size limits depend on it. On a canvas 720 wide, x
        // = 700 and w = 50 become w = 20.
        sub_rect->x = av_clip(sub_rect->x, 0, sp->width);
        sub_rect->y = av_clip(sub_rect->y, 0, sp->height);
        sub_rect->w = av_clip(sub_rect->w, 0, sp->width - sub_rect->x);
        sub_rect->h = av_clip(sub_rect->h, 0, sp->height - sub_rect->y);
        // A rectangle clipped away entirely has nothing to draw; converting
        // it would fail and blank the picture for the subtitle's lifetime.
        if (sub_rect->w <= 0 || sub_rect->h <= 0)
            continue;

        // Source and destination sizes are equal, so this only expands palette indices to 32-bit
        // colour. The context is reused while consecutive rectangles have the same size.
        is->sub_convert_ctx = sws_getCachedContext(is->sub_convert_ctx, sub_rect->w, sub_rect->h,
                                                   AV_PIX_FMT_PAL8, sub_rect->w, sub_rect->h,
                                                   AV_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
        if (!is->sub_convert_ctx) {
            av_log(nullptr, AV_LOG_FATAL, "Cannot initialize the conversion context\n");
            return -1;
        }
        SDL_Rect r{sub_rect->x, sub_rect->y, sub_rect->w, sub_rect->h};
        if (!SDL_LockTexture(is->sub_texture, &r, (void **)pixels, pitch)) {
            sws_scale(is->sub_convert_ctx, (const uint8_t *const *)sub_rect->data,
                      sub_rect->linesize, 0, sub_rect->h, pixels, pitch);
            SDL_UnlockTexture(is->sub_texture);
        }
    }
    sp->uploaded = 1;
    return 0;
}

static void draw_picture(VideoState *is)
{
    DecodedFrame *vp;
    DecodedFrame *sp = nullptr;
    SDL_Rect *rect = &is->last_display_rect;

    vp = frame_ring_peek_last(&is->pictq);
    // Recomputed on each draw, so a resized window takes effect even when the same picture is
    // shown again.
    fit_display_rect(rect, is->xleft, is->ytop, is->width, is->height, vp->width, vp->height,
                     vp->sar);
    if (vk_renderer) {
        renderer_display(vk_renderer, vp->frame, rect);
        return;
    }

    if (is->subtitle_st) {
        if (frame_ring_remaining(&is->subpq) > 0) {
            sp = frame_ring_peek(&is->subpq);
            // start_display_time is in milliseconds relative to the subtitle's pts: with pts 10.0
            // and a value of 500, it appears once the picture reaches 10.5 seconds.
            if (vp->pts >= sp->pts + ((float)sp->sub.start_display_time / 1000)) {
                if (!sp->uploaded && upload_subtitle(is, vp, sp) < 0)
                    return;
            } else {
                // Not due yet. Null here also suppresses the subtitle copy at the end.
                sp = nullptr;
            }
        }
    }

    set_yuv_conversion_mode(vp->frame);

    // A picture may be drawn repeatedly, for example after a resize; only its first draw copies
    // the pixels.
    if (!vp->uploaded) {
        if (upload_texture(&is->vid_texture, vp->frame) < 0) {
            set_yuv_conversion_mode(nullptr);
            return;
        }
        vp->uploaded = 1;
        // Must be recorded with the upload, since it describes the row order now held in the
        // texture.
        vp->flip_v = vp->frame->linesize[0] < 0;
    }

    draw_video_background(is);

    SDL_RenderCopyEx(renderer, is->vid_texture, nullptr, rect, 0, nullptr,
                     vp->flip_v ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE);
    set_yuv_conversion_mode(nullptr);
    if (sp)
        SDL_RenderCopy(renderer, is->sub_texture, nullptr, rect);
}

static inline int sample_index(int a, int b)
{
    // The remainder keeps the sign of a in C++, so a negative position is moved up: -3 with a size
    // of 10 gives 7.
    a %= b;
    return a < 0 ? a + b : a;
}

// Finds the smallest power of two that is at least twice the height, so half the transform
// provides one frequency bin per pixel row. A height of 720 needs 1440 samples, giving 11 bits
// (2048) and 1024 bins.
int rdft_size_bits(int height)
{
    int rdft_bits;
    for (rdft_bits = 1; (1 << rdft_bits) < 2 * height; rdft_bits++)
        ;
    return rdft_bits;
}

// Keeps the waveform steady on screen by searching backwards from start for the steepest fall
// through zero. Each candidate is scored by the drop between a sample and the one nine frames
// later on the same channel. If none qualifies, start is returned unchanged.
int waves_trigger_start(const int16_t *samples, int start, int channels)
{
    int h = INT_MIN;
    int i_start = start;
    for (int i = 0; i < 1000; i += channels) {
        int idx = (SAMPLE_ARRAY_SIZE + start - i) % SAMPLE_ARRAY_SIZE;
        int a = samples[idx];
        int b = samples[(idx + 4 * channels) % SAMPLE_ARRAY_SIZE];
        int c = samples[(idx + 5 * channels) % SAMPLE_ARRAY_SIZE];
        int d = samples[(idx + 9 * channels) % SAMPLE_ARRAY_SIZE];
        int score = a - d;
        // The exclusive or of two integers is negative only when their signs differ, meaning the
        // signal changes sign between the fourth and fifth frames.
        if (h < score && (b ^ c) < 0) {
            h = score;
            i_start = idx;
        }
    }
    return i_start;
}

static void draw_visualisation(VideoState *is)
{
    int i, i_start, x, y1, y, ys, delay, n, nb_display_channels;
    int ch, channels, h, h2;
    int64_t time_diff;
    int rdft_bits, nb_freq;
    int width = is->width, height = is->height;

    rdft_bits = rdft_size_bits(height);
    nb_freq = 1 << (rdft_bits - 1);

    channels = is->audio_tgt.ch_layout.nb_channels;
    nb_display_channels = channels;
    if (channels <= 0)
        return;
    if (!is->paused) {
        // Frames needed per channel: one per pixel column for waves, or a full transform length
        // for the spectrum.
        int data_used = is->show_mode == SHOW_MODE_WAVES ? width : (2 * nb_freq);
        n = 2 * channels;
        delay = is->audio_write_buf_size;
        // Two bytes per 16-bit sample times the channels turns the buffered byte count into a
        // count of frames.
        delay /= n;

        // Read once into a local so the zero test and the subtraction use the same value.
        int64_t cb_time = audio_callback_time;
        if (cb_time) {
            time_diff = av_gettime_relative() - cb_time;
            // The device has kept playing since the callback, so that time is taken off: 10 ms at
            // 48000 Hz is 480 frames.
            delay -= (int)(time_diff * is->audio_tgt.freq / 1000000);
        }

        delay += 2 * data_used;
        // Stepping back at least data_used frames keeps the displayed span from running past the
        // newest sample.
        if (delay < data_used)
            delay = data_used;

        i_start = x = sample_index(is->sample_array_index - delay * channels, SAMPLE_ARRAY_SIZE);
        if (is->show_mode == SHOW_MODE_WAVES)
            i_start = waves_trigger_start(is->sample_array, i_start, channels);
        // Remembered so that redraws while paused show the same stretch of sound.
        is->last_i_start = i_start;
    } else {
        i_start = is->last_i_start;
    }

    if (is->show_mode == SHOW_MODE_WAVES) {
        SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255);

        h = height / nb_display_channels;
        // Each channel's trace may reach 45% of its band above and below the centre line, leaving
        // a gap between neighbours.
        h2 = (h * 9) / 20;
        for (ch = 0; ch < nb_display_channels; ch++) {
            i = i_start + ch;
            y1 = is->ytop + ch * h + (h / 2);
            for (x = 0; x < width; x++) {
                // The shift by 15 scales a full 16-bit sample to h2. With h = 360 and h2 = 162, a
                // sample of -32768 gives a bar 162 pixels high, starting that far above the centre
                // because negative values are drawn upwards.
                y = (is->sample_array[i] * h2) >> 15;
                if (y < 0) {
                    y = -y;
                    ys = y1 - y;
                } else {
                    ys = y1;
                }
                fill_rect(is->xleft + x, ys, 1, y);
                i += channels;
                if (i >= SAMPLE_ARRAY_SIZE)
                    i -= SAMPLE_ARRAY_SIZE;
            }
        }

        SDL_SetRenderDrawColor(renderer, 0, 0, 255, 255);

        for (ch = 1; ch < nb_display_channels; ch++) {
            y = is->ytop + ch * h;
            fill_rect(is->xleft, y, width, 1);
        }
    } else {
        int err = 0;
        if (ensure_texture(&is->vis_texture, SDL_PIXELFORMAT_ARGB8888, width, height,
                           SDL_BLENDMODE_NONE, 1) < 0)
            return;

        // Returns to the left edge after the last column, and also when the window has become
        // narrower than the current position.
        if (is->xpos >= width)
            is->xpos = 0;
        // The buffers below hold two channels, and the colours have room for two.
        nb_display_channels = FFMIN(nb_display_channels, 2);
        // The transform depends only on its size, so it and its buffers are rebuilt only when the
        // height moves to another power of two.
        if (rdft_bits != is->rdft_bits) {
            const float rdft_scale = 1.0;
            av_tx_uninit(&is->rdft);
            av_freep(&is->real_data);
            av_freep(&is->rdft_data);
            is->rdft_bits = rdft_bits;
            // Space for two channels of 2 * nb_freq input samples each.
            is->real_data = (float *)av_malloc_array(nb_freq, 4 * sizeof(*is->real_data));
            is->rdft_data =
                (AVComplexFloat *)av_malloc_array(nb_freq + 1, 2 * sizeof(*is->rdft_data));
            err = av_tx_init(&is->rdft, &is->rdft_fn, AV_TX_FLOAT_RDFT, 0, 1 << rdft_bits,
                             &rdft_scale, 0);
        }
        // Both buffers are checked: either missing would be written through.
        if (err < 0 || !is->rdft_data || !is->real_data || !is->rdft) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Failed to allocate buffers for RDFT, switching to waves display\n");
            // Takes effect on the next draw; this one leaves the spectrum unpainted.
            is->show_mode = SHOW_MODE_WAVES;
        } else {
            float *data_in[2];
            AVComplexFloat *data[2];
            SDL_Rect rect{is->xpos, 0, 1, height};
            uint32_t *pixels;
            int pitch;
            for (ch = 0; ch < nb_display_channels; ch++) {
                data_in[ch] = is->real_data + 2 * nb_freq * ch;
                data[ch] = is->rdft_data + nb_freq * ch;
                i = i_start + ch;
                for (x = 0; x < 2 * nb_freq; x++) {
                    // A parabolic window: w runs from -1 to just under 1, so the weight is 0 at
                    // the first sample and 1 in the middle, which softens the edges of the block.
                    double w = (x - nb_freq) * (1.0 / nb_freq);
                    data_in[ch][x] = is->sample_array[i] * (1.0 - w * w);
                    i += channels;
                    if (i >= SAMPLE_ARRAY_SIZE)
                        i -= SAMPLE_ARRAY_SIZE;
                }
                is->rdft_fn(is->rdft, data[ch], data_in[ch], sizeof(float));
                // The transform yields nb_freq + 1 bins. The last is folded into the unused
                // imaginary part of the first, and must be moved before the next channel runs,
                // because data[1] begins at that same element.
                data[ch][0].im = data[ch][nb_freq].re;
                data[ch][nb_freq].re = 0;
            }
            if (!SDL_LockTexture(is->vis_texture, &rect, (void **)&pixels, &pitch)) {
                // SDL reports the pitch in bytes; dividing by four allows stepping in 32-bit
                // pixels.
                pitch >>= 2;
                // Starts just past the last row and steps upwards, so the lowest frequencies are
                // at the bottom.
                pixels += pitch * height;
                for (y = 0; y < height; y++) {
                    double w = 1 / sqrt(nb_freq);
                    int a = (int)sqrt(w * sqrt(data[0][y].re * data[0][y].re +
                                                data[0][y].im * data[0][y].im));
                    // The first channel becomes red, the second green and their average blue. With
                    // one channel b equals a, which gives shades of grey.
                    int b = (nb_display_channels == 2)
                                ? (int)sqrt(w * hypot(data[1][y].re, data[1][y].im))
                                : a;
                    a = FFMIN(a, 255);
                    b = FFMIN(b, 255);
                    pixels -= pitch;
                    *pixels = (a << 16) + (b << 8) + ((a + b) >> 1);
                }
                SDL_UnlockTexture(is->vis_texture);
            }
            SDL_RenderCopy(renderer, is->vis_texture, nullptr, nullptr);
        }
    }
    // The column advances only while playing, so a paused spectrum rewrites the same column.
    if (!is->paused)
        is->xpos++;
}

static void show_window_first_time(VideoState *is)
{
    int w = screen_width ? screen_width.load() : default_width.load();
    int h = screen_height ? screen_height.load() : default_height.load();

    const char *title = settings.window_title;
    {
        std::lock_guard<std::mutex> lock(title_mutex);
        // A title from the settings wins, then the one from the input, then the file name. The
        // copy is taken under the lock because window_title_set_from_input may free the source.
        if (!title && title_from_input)
            settings.window_title = av_strdup(title_from_input);
    }
    if (!settings.window_title)
        settings.window_title = av_strdup(settings.input_filename);
    SDL_SetWindowTitle(window, settings.window_title);

    SDL_SetWindowSize(window, w, h);
    SDL_SetWindowPosition(window, settings.screen_left, settings.screen_top);
    if (settings.is_full_screen)
        SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_ShowWindow(window);

    // A non-zero width is also how render_display knows that the window has already been shown.
    is->width = w;
    is->height = h;
}

void render_display(VideoState *is)
{
    if (!is->width)
        show_window_first_time(is);

    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    // Audio is visualised whenever the mode is not plain video, even if a video stream exists.
    // With nothing to draw, the cleared black window is still presented.
    if (is->audio_st && is->show_mode != SHOW_MODE_VIDEO)
        draw_visualisation(is);
    else if (is->video_st)
        draw_picture(is);
    SDL_RenderPresent(renderer);
}
