// Holds back frames (in front of encoders) or packets (in front of a muxer) of
// the streams of one output so that they are released in step and cut at a
// common end: -shortest, per-stream frame limits, and re-chunking of audio to
// an encoder's fixed frame size. Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>

enum SyncQueueType {
    SYNC_QUEUE_PACKETS = 0,
    SYNC_QUEUE_FRAMES = 1,
};

struct SyncQueue;

SyncQueue *sync_queue_create(enum SyncQueueType type, int64_t buf_size_us, void *logctx);
void sync_queue_destroy(SyncQueue **psq);

// Returns the new stream index or AVERROR(ENOMEM).
int sync_queue_add_stream(SyncQueue *sq, int limiting);
void sync_queue_set_frame_limit(SyncQueue *sq, unsigned int stream_idx, uint64_t max_frames);
// The stream's items are made from what another stream of the queue lets
// through (a loopback decoder between them), so it can never get ahead of it:
// it still ends the queue as a limiting stream does, but its head no longer
// holds the other streams back. Set before the first push.
void sync_queue_set_follower(SyncQueue *sq, unsigned int stream_idx);
void sync_queue_set_frame_samples(SyncQueue *sq, unsigned int stream_idx, int frame_samples);

// item: AVFrame* or AVPacket* by the queue's type, null for end of stream.
// Returns 0 (the reference moved in), AVERROR_EOF (stream already finished,
// the item stays with the caller) or an allocation error.
int sync_queue_push(SyncQueue *sq, unsigned int stream_idx, void *item);
// stream_idx -1: any stream. item must be blank. Returns the index of the
// stream whose item was filled, AVERROR(EAGAIN) or AVERROR_EOF.
int sync_queue_pull(SyncQueue *sq, int stream_idx, void *item);
// 1 once the stream has ended and everything it queued has been pulled.
int sync_queue_stream_done(const SyncQueue *sq, unsigned int stream_idx);
