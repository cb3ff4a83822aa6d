// Bounded hand-over of packets or frames between threads: any number of
// producers send on numbered streams, one consumer receives in arrival order.
// End of stream travels both ways (producer done / consumer wants no more), and
// a choke flag lets the scheduler hold the consumer back.
#pragma once

#include <cstddef>

enum ThreadQueueType {
    THREAD_QUEUE_FRAMES,
    THREAD_QUEUE_PACKETS,
};

// thread_queue_receive flag: do not wait, return AVERROR(EAGAIN) instead.
enum { THREAD_QUEUE_RECV_NO_WAIT = 1 };

struct ThreadQueue;

// queue_size is the bound of the whole queue, shared by all streams. Every
// item slot is allocated here, so sending and receiving never allocate.
ThreadQueue *thread_queue_create(unsigned int nb_streams, size_t queue_size,
                                 enum ThreadQueueType type);
void thread_queue_destroy(ThreadQueue **ptq);

// data is an AVPacket* or AVFrame* (by the queue's type). On success its
// reference moves into the queue and the caller's item is left blank.
// Returns 0, AVERROR_EOF (receiver finished the stream; item stays with the
// caller) or AVERROR(EINVAL) (the sender already finished this stream).
int thread_queue_send(ThreadQueue *tq, unsigned int stream_idx, void *data);

// Fills data (which must be blank) and *stream_idx. Returns 0,
// AVERROR_EOF with the stream that just ended (or -1 once every stream has
// ended), or AVERROR(EAGAIN) with THREAD_QUEUE_RECV_NO_WAIT.
int thread_queue_receive(ThreadQueue *tq, int *stream_idx, void *data,
                         unsigned int flags);

void thread_queue_end_send(ThreadQueue *tq, unsigned int stream_idx);
void thread_queue_end_receive(ThreadQueue *tq, unsigned int stream_idx);
void thread_queue_set_choked(ThreadQueue *tq, int choked);

// Number of threads currently blocked inside the queue (for tests that must
// know a thread is parked before they act).
int thread_queue_waiters(ThreadQueue *tq);
