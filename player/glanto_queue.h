// Packet queues, decoded-frame rings, playback clocks and the serial-aware
// decoding step that the player's threads share. Every flush or start of a
// queue bumps its serial; whatever carries an older serial is stale and is
// dropped by whoever meets it, which is how a seek invalidates everything in
// flight without stopping a thread.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include <SDL2/SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/fifo.h>
}

// One queue element; it counts 16 bytes against the queue's byte size.
struct PacketEntry {
    AVPacket *pkt;
    int serial;
};

struct PacketBuffer {
    AVFifo *entries = nullptr;
    // Written under the mutex; read without it by the read thread's throttle
    // and the status line, which only need a recent value.
    std::atomic<int> nb_packets{0};
    std::atomic<int64_t> size{0};     // payload bytes + 16 per entry
    std::atomic<int64_t> duration{0}; // in the stream's time base
    std::atomic<int> abort_request{1};
    std::atomic<int> serial{0};
    SDL_mutex *mutex = nullptr;
    SDL_cond *cond = nullptr;
};

constexpr int FRAME_RING_SLOTS = 16;
constexpr int PICTURE_RING_SIZE = 3;
constexpr int SUBTITLE_RING_SIZE = 16;
constexpr int SAMPLE_RING_SIZE = 9;

struct DecodedFrame {
    AVFrame *frame = nullptr;
    AVSubtitle sub{};
    int serial = 0;
    double pts = 0;      // seconds, NaN when unknown
    double duration = 0; // seconds
    int64_t pos = -1;    // byte position of the source packet
    int width = 0, height = 0, format = 0;
    AVRational sar{0, 1};
    int uploaded = 0;
    int flip_v = 0;
};

struct DecodedFrameRing {
    DecodedFrame queue[FRAME_RING_SLOTS];
    int rindex = 0;               // consumer only
    int windex = 0;               // producer only
    std::atomic<int> size{0};     // changed under the mutex
    int max_size = 0;
    int keep_last = 0;
    std::atomic<int> rindex_shown{0}; // consumer only, read by remaining()
    SDL_mutex *mutex = nullptr;
    SDL_cond *cond = nullptr;
    PacketBuffer *pktq = nullptr;
};

// Fields are atomics: the audio callback, the main thread and the read
// thread write clocks without a lock; readers accept a momentarily mixed
// state of pts and drift, never a torn value.
struct PlaybackClock {
    std::atomic<double> pts{NAN};
    std::atomic<double> pts_drift{0};
    std::atomic<double> last_updated{0};
    std::atomic<double> speed{1.0};
    std::atomic<int> serial{-1};
    std::atomic<int> paused{0};
    const std::atomic<int> *queue_serial = nullptr;
};

constexpr double AV_NOSYNC_THRESHOLD = 10.0;

struct StreamDecoder {
    AVPacket *pkt = nullptr;
    PacketBuffer *queue = nullptr;
    AVCodecContext *avctx = nullptr;
    int pkt_serial = -1;
    std::atomic<int> finished{0};
    int packet_pending = 0;
    SDL_cond *empty_queue_cond = nullptr;
    int64_t start_pts = AV_NOPTS_VALUE;
    AVRational start_pts_tb{0, 1};
    int64_t next_pts = AV_NOPTS_VALUE;
    AVRational next_pts_tb{0, 1};
    // -drp: -1 best-effort timestamp, 0 packet dts, 1 the decoder's pts.
    int reorder_pts = -1;
    SDL_Thread *thread = nullptr;
};

// "now" in seconds from the library's monotonic clock.
double player_now(void);

int packet_buffer_init(PacketBuffer *q);
void packet_buffer_start(PacketBuffer *q);
// Takes the caller's reference in every case (the packet is left blank).
void packet_buffer_append(PacketBuffer *q, AVPacket *pkt);
void packet_buffer_append_empty(PacketBuffer *q, AVPacket *pkt, int stream_index);
// 1 with the packet and its serial, -1 when the queue is aborted.
int packet_buffer_take(PacketBuffer *q, AVPacket *pkt, int *serial);
void packet_buffer_flush(PacketBuffer *q);
void packet_buffer_abort(PacketBuffer *q);
void packet_buffer_destroy(PacketBuffer *q);

// Only stores the queue pointer, so a ring may be set up before its queue.
int frame_ring_init(DecodedFrameRing *f, PacketBuffer *pktq, int max_size, int keep_last);
void frame_ring_destroy(DecodedFrameRing *f);
DecodedFrame *frame_ring_wait_writable(DecodedFrameRing *f);
void frame_ring_push(DecodedFrameRing *f);
DecodedFrame *frame_ring_wait_readable(DecodedFrameRing *f);
DecodedFrame *frame_ring_peek(DecodedFrameRing *f);
DecodedFrame *frame_ring_peek_next(DecodedFrameRing *f);
DecodedFrame *frame_ring_peek_last(DecodedFrameRing *f);
void frame_ring_advance(DecodedFrameRing *f);
int frame_ring_remaining(const DecodedFrameRing *f);
int64_t frame_ring_last_position(const DecodedFrameRing *f);
void frame_ring_wake(DecodedFrameRing *f);
void frame_slot_unref(DecodedFrame *vp);

double clock_time_at(const PlaybackClock *c, double now);
double clock_time(const PlaybackClock *c);
void clock_set_at(PlaybackClock *c, double pts, int serial, double time);
void clock_set(PlaybackClock *c, double pts, int serial);
void clock_set_speed(PlaybackClock *c, double speed);
void clock_init(PlaybackClock *c, const std::atomic<int> *queue_serial);
void clock_follow(PlaybackClock *c, const PlaybackClock *other);

int stream_decoder_init(StreamDecoder *d, AVCodecContext *avctx, PacketBuffer *queue,
                        SDL_cond *empty_queue_cond);
int stream_decoder_start(StreamDecoder *d, int (*fn)(void *), const char *thread_name,
                         void *arg);
void stream_decoder_abort(StreamDecoder *d, DecodedFrameRing *fq);
void stream_decoder_destroy(StreamDecoder *d);
// 1 a frame or subtitle, 0 end of stream at this serial, -1 aborted.
int decoder_next_frame(StreamDecoder *d, AVFrame *frame, AVSubtitle *sub);
