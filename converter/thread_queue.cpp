#include "thread_queue.h"

#include <pthread.h>
#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "zq_assert.h"

#define tq_assert(cond) ZQ_ASSERT_AT("zqtools/thread_queue", cond)

enum {
    FINISHED_SEND = 1,
    FINISHED_RECV = 2,
};

// The items and their stream indices live in one fixed ring: both have the
// queue's capacity, stay in step, and every slot holds a preallocated packet or
// frame that references are moved into and out of.
struct ThreadQueue {
    int choked;
    int *finished;
    unsigned int nb_streams;
    ThreadQueueType type;

    void **slots;
    unsigned int *slot_stream;
    size_t capacity;
    size_t head;
    size_t count;

    int waiters;
    // Bumped (atomically, under the lock) on every state change that a waiter
    // may care about; a thread about to sleep first watches it for a moment.
    unsigned int seq;

    pthread_mutex_t lock;
    pthread_cond_t cond;
};

static void item_free(ThreadQueueType type, void **item)
{
    if (type == THREAD_QUEUE_PACKETS)
        av_packet_free(reinterpret_cast<AVPacket **>(item));
    else
        av_frame_free(reinterpret_cast<AVFrame **>(item));
}

static void item_unref(ThreadQueueType type, void *item)
{
    if (type == THREAD_QUEUE_PACKETS)
        av_packet_unref(static_cast<AVPacket *>(item));
    else
        av_frame_unref(static_cast<AVFrame *>(item));
}

static void item_move(ThreadQueueType type, void *dst, void *src)
{
    if (type == THREAD_QUEUE_PACKETS)
        av_packet_move_ref(static_cast<AVPacket *>(dst), static_cast<AVPacket *>(src));
    else
        av_frame_move_ref(static_cast<AVFrame *>(dst), static_cast<AVFrame *>(src));
}

void thread_queue_destroy(ThreadQueue **ptq)
{
    ThreadQueue *tq = *ptq;
    if (!tq)
        return;
    if (tq->slots) {
        for (size_t i = 0; i < tq->capacity; i++)
            item_free(tq->type, &tq->slots[i]);
    }
    av_freep(&tq->slots);
    av_freep(&tq->slot_stream);
    av_freep(&tq->finished);
    pthread_cond_destroy(&tq->cond);
    pthread_mutex_destroy(&tq->lock);
    av_freep(ptq);
}

ThreadQueue *thread_queue_create(unsigned int nb_streams, size_t queue_size,
                                 ThreadQueueType type)
{
    if (!queue_size)
        return nullptr;
    ThreadQueue *tq = static_cast<ThreadQueue *>(av_mallocz(sizeof(*tq)));
    if (!tq)
        return nullptr;
    tq->type = type;
    tq->nb_streams = nb_streams;
    tq->capacity = queue_size;

    if (pthread_mutex_init(&tq->lock, nullptr)) {
        av_freep(&tq);
        return nullptr;
    }
    if (pthread_cond_init(&tq->cond, nullptr)) {
        pthread_mutex_destroy(&tq->lock);
        av_freep(&tq);
        return nullptr;
    }

    tq->finished = static_cast<int *>(av_calloc(nb_streams ? nb_streams : 1, sizeof(*tq->finished)));
    tq->slots = static_cast<void **>(av_calloc(queue_size, sizeof(*tq->slots)));
    tq->slot_stream = static_cast<unsigned int *>(av_calloc(queue_size, sizeof(*tq->slot_stream)));
    if (!tq->finished || !tq->slots || !tq->slot_stream)
        goto fail;
    for (size_t i = 0; i < queue_size; i++) {
        tq->slots[i] = type == THREAD_QUEUE_PACKETS ? static_cast<void *>(av_packet_alloc())
                                                    : static_cast<void *>(av_frame_alloc());
        if (!tq->slots[i])
            goto fail;
    }
    return tq;
fail:
    thread_queue_destroy(&tq);
    return nullptr;
}

// A busy hand-over (a producer sending while the consumer drains) changes the
// queue again within microseconds; watching the change counter briefly before
// sleeping saves a sleep and a wake-up per item there.
enum { SPIN_ROUNDS = 256 };

static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

static void queue_announce(ThreadQueue *tq)
{
    __atomic_store_n(&tq->seq, tq->seq + 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&tq->cond);
}

// Called with the lock held; returns with it held, after a state change or a
// spurious wake-up (callers re-check their condition).
static void queue_wait(ThreadQueue *tq)
{
    unsigned int seen = tq->seq;
    pthread_mutex_unlock(&tq->lock);
    for (int i = 0; i < SPIN_ROUNDS; i++) {
        if (__atomic_load_n(&tq->seq, __ATOMIC_ACQUIRE) != seen)
            break;
        cpu_relax();
    }
    pthread_mutex_lock(&tq->lock);
    if (tq->seq != seen)
        return;
    tq->waiters++;
    pthread_cond_wait(&tq->cond, &tq->lock);
    tq->waiters--;
}

int thread_queue_send(ThreadQueue *tq, unsigned int stream_idx, void *data)
{
    tq_assert(stream_idx < tq->nb_streams);
    int ret;

    pthread_mutex_lock(&tq->lock);
    int *finished = &tq->finished[stream_idx];

    if (*finished & FINISHED_SEND) {
        ret = AVERROR(EINVAL);
        goto out;
    }

    while (!(*finished & FINISHED_RECV) && tq->count >= tq->capacity)
        queue_wait(tq);

    if (*finished & FINISHED_RECV) {
        *finished |= FINISHED_SEND;
        ret = AVERROR_EOF;
        goto out;
    }

    {
        size_t tail = (tq->head + tq->count) % tq->capacity;
        tq->slot_stream[tail] = stream_idx;
        item_move(tq->type, tq->slots[tail], data);
        tq->count++;
    }
    ret = 0;
    queue_announce(tq);

out:
    pthread_mutex_unlock(&tq->lock);
    return ret;
}

static int receive_locked(ThreadQueue *tq, int *stream_idx, void *data)
{
    while (tq->count) {
        size_t pos = tq->head;
        unsigned int idx = tq->slot_stream[pos];
        tq_assert(idx < tq->nb_streams);
        tq->head = (tq->head + 1) % tq->capacity;
        tq->count--;

        if (tq->finished[idx] & FINISHED_RECV) {
            item_unref(tq->type, tq->slots[pos]);
            continue;
        }
        item_move(tq->type, data, tq->slots[pos]);
        *stream_idx = static_cast<int>(idx);
        return 0;
    }

    if (!tq->nb_streams)
        return AVERROR_EOF;

    // Report each stream's end exactly once, after all of its items.
    bool all_done = true;
    for (unsigned int i = 0; i < tq->nb_streams; i++) {
        if (tq->finished[i] & FINISHED_RECV)
            continue;
        if (tq->finished[i]) {
            tq->finished[i] |= FINISHED_RECV;
            *stream_idx = static_cast<int>(i);
            return AVERROR_EOF;
        }
        all_done = false;
    }
    return all_done ? AVERROR_EOF : AVERROR(EAGAIN);
}

int thread_queue_receive(ThreadQueue *tq, int *stream_idx, void *data, unsigned int flags)
{
    int ret;
    *stream_idx = -1;
    item_unref(tq->type, data);

    pthread_mutex_lock(&tq->lock);
    while (true) {
        size_t can_read = tq->count;

        ret = tq->choked ? AVERROR(EAGAIN) : receive_locked(tq, stream_idx, data);

        // Wake producers blocked on a full queue.
        if (tq->count != can_read)
            queue_announce(tq);

        if (ret == AVERROR(EAGAIN) && !(flags & THREAD_QUEUE_RECV_NO_WAIT)) {
            queue_wait(tq);
            continue;
        }
        break;
    }
    pthread_mutex_unlock(&tq->lock);
    return ret;
}

void thread_queue_end_send(ThreadQueue *tq, unsigned int stream_idx)
{
    tq_assert(stream_idx < tq->nb_streams);
    pthread_mutex_lock(&tq->lock);
    tq->finished[stream_idx] |= FINISHED_SEND;
    // The consumer must be able to drain and see the end even while choked.
    tq->choked = 0;
    queue_announce(tq);
    pthread_mutex_unlock(&tq->lock);
}

void thread_queue_end_receive(ThreadQueue *tq, unsigned int stream_idx)
{
    tq_assert(stream_idx < tq->nb_streams);
    pthread_mutex_lock(&tq->lock);
    tq->finished[stream_idx] |= FINISHED_RECV;
    queue_announce(tq);
    pthread_mutex_unlock(&tq->lock);
}

void thread_queue_set_choked(ThreadQueue *tq, int choked)
{
    pthread_mutex_lock(&tq->lock);
    int old = tq->choked;
    tq->choked = choked;
    if (old != choked)
        queue_announce(tq);
    pthread_mutex_unlock(&tq->lock);
}

int thread_queue_waiters(ThreadQueue *tq)
{
    pthread_mutex_lock(&tq->lock);
    int n = tq->waiters;
    pthread_mutex_unlock(&tq->lock);
    return n;
}
