// The state of one played input: queues, rings, clocks, decoders, the audio
// and video paths' fields and the display's. The main thread owns it; the
// read thread, the decoder threads and the sound callback share it, and every
// field more than one of them touches is an atomic or sits behind a queue's
// or ring's own lock.
#pragma once

#include <atomic>
#include <cstdint>

#include <SDL2/SDL.h>

#include "glanto_queue.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/tx.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

enum SyncMaster { AV_SYNC_AUDIO_MASTER = 0, AV_SYNC_VIDEO_MASTER = 1, AV_SYNC_EXTERNAL_CLOCK = 2 };

enum ShowMode { SHOW_MODE_NONE = -1, SHOW_MODE_VIDEO = 0, SHOW_MODE_WAVES = 1, SHOW_MODE_RDFT = 2 };

enum VideoBackground { VIDEO_BG_TILES = 0, VIDEO_BG_COLOR = 1, VIDEO_BG_NONE = 2 };

struct AudioFormatSpec {
    int freq = 0;
    AVChannelLayout ch_layout{};
    enum AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int frame_size = 0;
    int bytes_per_sec = 0;
};

constexpr int SAMPLE_ARRAY_SIZE = 8 * 65536;

// The program's own quit event: SDL's first user event plus 2. Its code is
// the exit status.
constexpr Uint32 FF_QUIT_EVENT = SDL_USEREVENT + 2;

struct VideoState {
    SDL_Thread *read_tid = nullptr;
    const AVInputFormat *iformat = nullptr;
    std::atomic<int> abort_request{0};
    std::atomic<int> force_refresh{0};
    std::atomic<int> paused{0};
    int last_paused = 0;
    std::atomic<int> queue_attachments_req{0};
    std::atomic<int> seek_req{0};
    int seek_flags = 0;
    int64_t seek_pos = 0;
    int64_t seek_rel = 0;
    std::atomic<int> read_pause_return{0};
    AVFormatContext *ic = nullptr;
    int realtime = 0;
    // -bytes as the read thread resolved it; read by the key and mouse seeks.
    std::atomic<int> seek_by_bytes{0};

    PlaybackClock audclk;
    PlaybackClock vidclk;
    PlaybackClock extclk;

    DecodedFrameRing pictq;
    DecodedFrameRing subpq;
    DecodedFrameRing sampq;

    StreamDecoder auddec;
    StreamDecoder viddec;
    StreamDecoder subdec;

    std::atomic<int> audio_stream{-1};
    int av_sync_type = AV_SYNC_AUDIO_MASTER;

    double audio_clock = NAN;
    int audio_clock_serial = -1;
    double audio_diff_cum = 0;
    double audio_diff_avg_coef = 0;
    double audio_diff_threshold = 0;
    int audio_diff_avg_count = 0;
    std::atomic<AVStream *> audio_st{nullptr};
    PacketBuffer audioq;
    int audio_hw_buf_size = 0;
    uint8_t *audio_buf = nullptr;
    uint8_t *audio_buf1 = nullptr;
    unsigned int audio_buf1_size = 0;
    unsigned int audio_buf_size = 0;
    int audio_buf_index = 0;
    std::atomic<int> audio_write_buf_size{0};
    std::atomic<int> audio_volume{0};
    std::atomic<int> muted{0};
    AudioFormatSpec audio_src;
    AudioFormatSpec audio_filter_src;
    AudioFormatSpec audio_tgt;
    SwrContext *swr_ctx = nullptr;
    std::atomic<int> frame_drops_early{0};
    std::atomic<int> frame_drops_late{0};

    std::atomic<int> show_mode{SHOW_MODE_NONE};
    // Written by the sound callback, read by the visualisation without a
    // lock: a view may show a block that is being overwritten.
    int16_t *sample_array = nullptr;
    std::atomic<int> sample_array_index{0};
    int last_i_start = 0;
    AVTXContext *rdft = nullptr;
    av_tx_fn rdft_fn = nullptr;
    int rdft_bits = 0;
    float *real_data = nullptr;
    AVComplexFloat *rdft_data = nullptr;
    int xpos = 0;
    double last_vis_time = 0;
    SDL_Rect last_display_rect{0, 0, 0, 0};
    uint8_t video_bg_color[4] = {0, 0, 0, 255};
    int video_background = VIDEO_BG_TILES;
    SDL_Texture *vis_texture = nullptr;
    SDL_Texture *sub_texture = nullptr;
    SDL_Texture *vid_texture = nullptr;

    std::atomic<int> subtitle_stream{-1};
    std::atomic<AVStream *> subtitle_st{nullptr};
    PacketBuffer subtitleq;

    double frame_timer = 0;
    double frame_last_returned_time = 0;
    std::atomic<double> frame_last_filter_delay{0};
    std::atomic<int> video_stream{-1};
    std::atomic<AVStream *> video_st{nullptr};
    PacketBuffer videoq;
    double max_frame_duration = 0;
    SwsContext *sub_convert_ctx = nullptr;
    std::atomic<int> eof{0};

    char *filename = nullptr;
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    int xleft = 0, ytop = 0;
    std::atomic<int> step{0};

    std::atomic<int> vfilter_idx{0};
    AVFilterContext *in_video_filter = nullptr;
    AVFilterContext *out_video_filter = nullptr;
    AVFilterContext *in_audio_filter = nullptr;
    AVFilterContext *out_audio_filter = nullptr;
    AVFilterGraph *agraph = nullptr;

    int last_video_stream = -1, last_audio_stream = -1, last_subtitle_stream = -1;

    SDL_cond *continue_read_thread = nullptr;
};

// Effective master: video or audio only when that stream is open.
int master_sync_kind(const VideoState *is);
double master_clock_time(const VideoState *is);
// The one way pause changes: moves the frame timer across the pause and sets
// the three clocks' paused flags.
void flip_pause(VideoState *is);
// Ignored while another request is pending.
void request_seek(VideoState *is, int64_t pos, int64_t rel, int by_bytes);

// A zeroed state with its rings, queues, condition and clocks; null (after
// the failure was logged) when one of them cannot be made.
VideoState *video_state_create(const char *filename, const AVInputFormat *iformat);

// Posts the quit event; status is the exit status the main thread uses.
void post_quit_event(VideoState *is, int status);
