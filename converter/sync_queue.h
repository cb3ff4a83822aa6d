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
void sync_queue_set_frame_samples(SyncQueue *sq, unsigned int stream_idx, int frame_samples);

// item: AVFrame* or AVPacket* by the queue's type, null for end of stream.
// Returns 0 (the reference moved in), AVERROR_EOF (stream already finished,
// the item stays with the caller) or an allocation error.
int sync_queue_push(SyncQueue *sq, unsigned int stream_idx, void *item);
// stream_idx -1: any stream. item must be blank. Returns the index of the
// stream whose item was filled, AVERROR(EAGAIN) or AVERROR_EOF.
int sync_queue_pull(SyncQueue *sq, int stream_idx, void *item);
