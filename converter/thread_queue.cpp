#include "thread_queue.h"

#include <pthread.h>
#include <time.h>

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

// How long a receiver that found the queue empty lets items gather while the
// producer is busy (microseconds): the bound on the delay a batch adds.
static const int64_t LINGER_US = 1000;

// The stream index of every slot lives in a ring of the queue's capacity; the
// packets or frames that references are moved into and out of are allocated
// the first time their slot is used, so a large bound costs memory only when
// that many items are actually waiting.
//
// Hand-over happens in batches: while the producer keeps sending, a receiver
// that ran dry sleeps on a short timer and is woken once `batch` items are
// waiting (or the queue is full, or a stream ends), instead of once per item;
// a producer blocked on a full queue is woken once `batch` slots are free.
// Nobody is signalled when nobody sleeps. A thread that would sleep while its
// peer is known to be running (not asleep in the queue, and for a receiver,
// a producer that sent within the linger time) first watches the change
// counter for a moment, which saves both threads a sleep when the peer is
// about to act.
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
    size_t batch;

    // Threads asleep in the queue and not yet signalled: a waker takes them
    // off at once (bumping the generation), so a thread that was just woken
    // already counts as running for its peer.
    int recv_waiting;
    int recv_timed;  // of recv_waiting: asleep on the linger timer
    unsigned int recv_gen;
    int send_waiting;
    unsigned int send_gen;
    int64_t last_send_us;
    // Bumped (atomically, under the lock) on every change a waiter may care
    // about; read without the lock while spinning.
    unsigned int seq;

    pthread_mutex_t lock;
    pthread_cond_t recv_cond;
    pthread_cond_t send_cond;
};

static int64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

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
            if (tq->slots[i])
                item_free(tq->type, &tq->slots[i]);
    }
    av_freep(&tq->slots);
    av_freep(&tq->slot_stream);
    av_freep(&tq->finished);
    pthread_cond_destroy(&tq->send_cond);
    pthread_cond_destroy(&tq->recv_cond);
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
    tq->batch = queue_size / 2 ? queue_size / 2 : 1;
    if (tq->batch > 64)
        tq->batch = 64;
    tq->last_send_us = INT64_MIN / 2;

    pthread_condattr_t attr;
    if (pthread_mutex_init(&tq->lock, nullptr)) {
        av_freep(&tq);
        return nullptr;
    }
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (pthread_cond_init(&tq->recv_cond, &attr)) {
        pthread_condattr_destroy(&attr);
        pthread_mutex_destroy(&tq->lock);
        av_freep(&tq);
        return nullptr;
    }
    if (pthread_cond_init(&tq->send_cond, nullptr)) {
        pthread_condattr_destroy(&attr);
        pthread_cond_destroy(&tq->recv_cond);
        pthread_mutex_destroy(&tq->lock);
        av_freep(&tq);
        return nullptr;
    }
    pthread_condattr_destroy(&attr);

    tq->finished = static_cast<int *>(av_calloc(nb_streams ? nb_streams : 1, sizeof(*tq->finished)));
    tq->slots = static_cast<void **>(av_calloc(queue_size, sizeof(*tq->slots)));
    tq->slot_stream = static_cast<unsigned int *>(av_calloc(queue_size, sizeof(*tq->slot_stream)));
    if (!tq->finished || !tq->slots || !tq->slot_stream)
        thread_queue_destroy(&tq);
    return tq;
}

enum { SPIN_ROUNDS = 256 };

static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

static void changed(ThreadQueue *tq)
{
    __atomic_store_n(&tq->seq, tq->seq + 1, __ATOMIC_RELEASE);
}

// Called with the lock held; returns with it held. True when the queue
// changed meanwhile (the caller re-checks instead of sleeping).
static bool spin_for_change(ThreadQueue *tq)
{
    unsigned int seen = tq->seq;
    pthread_mutex_unlock(&tq->lock);
    for (int i = 0; i < SPIN_ROUNDS; i++) {
        if (__atomic_load_n(&tq->seq, __ATOMIC_ACQUIRE) != seen)
            break;
        cpu_relax();
    }
    pthread_mutex_lock(&tq->lock);
    return tq->seq != seen;
}

static void wake_receiver(ThreadQueue *tq)
{
    if (tq->recv_waiting) {
        tq->recv_waiting = 0;
        tq->recv_timed = 0;
        tq->recv_gen++;
        pthread_cond_broadcast(&tq->recv_cond);
    }
}

static void wake_senders(ThreadQueue *tq)
{
    if (tq->send_waiting) {
        tq->send_waiting = 0;
        tq->send_gen++;
        pthread_cond_broadcast(&tq->send_cond);
    }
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

    while (!(*finished & FINISHED_RECV) && tq->count >= tq->capacity) {
        // A full queue is always a whole batch: the receiver is awake.
        wake_receiver(tq);
        if (!tq->recv_waiting && spin_for_change(tq))
            continue;
        unsigned int gen = tq->send_gen;
        tq->send_waiting++;
        pthread_cond_wait(&tq->send_cond, &tq->lock);
        if (gen == tq->send_gen)  // woken spuriously: still counted
            tq->send_waiting--;
    }

    if (*finished & FINISHED_RECV) {
        *finished |= FINISHED_SEND;
        ret = AVERROR_EOF;
        goto out;
    }

    {
        size_t tail = (tq->head + tq->count) % tq->capacity;
        if (!tq->slots[tail]) {
            tq->slots[tail] = tq->type == THREAD_QUEUE_PACKETS
                                  ? static_cast<void *>(av_packet_alloc())
                                  : static_cast<void *>(av_frame_alloc());
            if (!tq->slots[tail]) {
                ret = AVERROR(ENOMEM);
                goto out;
            }
        }
        tq->slot_stream[tail] = stream_idx;
        item_move(tq->type, tq->slots[tail], data);
        tq->count++;
    }
    ret = 0;
    changed(tq);
    tq->last_send_us = now_us();
    if (tq->recv_waiting && (tq->recv_timed < tq->recv_waiting || tq->count >= tq->batch))
        wake_receiver(tq);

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

// Called with the lock held, when the receiver has nothing to take.
static void receiver_sleep(ThreadQueue *tq)
{
    unsigned int gen = tq->recv_gen;
    tq->recv_waiting++;
    int64_t now = now_us();
    if (!tq->choked && tq->batch > 1 && now - tq->last_send_us < LINGER_US) {
        // The producer is busy: let a batch gather, but never for longer
        // than the linger time.
        int64_t until = now + LINGER_US;
        struct timespec ts = { static_cast<time_t>(until / 1000000),
                               static_cast<long>(until % 1000000) * 1000 };
        tq->recv_timed++;
        pthread_cond_timedwait(&tq->recv_cond, &tq->lock, &ts);
        if (gen == tq->recv_gen)  // timed out or woken spuriously
            tq->recv_timed--;
    } else {
        pthread_cond_wait(&tq->recv_cond, &tq->lock);
    }
    if (gen == tq->recv_gen)
        tq->recv_waiting--;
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

        // Wake producers blocked on a full queue once a batch of slots is free.
        if (tq->count != can_read) {
            changed(tq);
            if (tq->count + tq->batch <= tq->capacity || !tq->count)
                wake_senders(tq);
        }

        if (ret == AVERROR(EAGAIN) && !(flags & THREAD_QUEUE_RECV_NO_WAIT)) {
            if (!tq->choked && !tq->send_waiting && now_us() - tq->last_send_us < LINGER_US &&
                spin_for_change(tq))
                continue;
            receiver_sleep(tq);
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
    changed(tq);
    wake_receiver(tq);
    pthread_mutex_unlock(&tq->lock);
}

void thread_queue_end_receive(ThreadQueue *tq, unsigned int stream_idx)
{
    tq_assert(stream_idx < tq->nb_streams);
    pthread_mutex_lock(&tq->lock);
    tq->finished[stream_idx] |= FINISHED_RECV;
    changed(tq);
    wake_senders(tq);
    pthread_mutex_unlock(&tq->lock);
}

void thread_queue_set_choked(ThreadQueue *tq, int choked)
{
    pthread_mutex_lock(&tq->lock);
    int old = tq->choked;
    tq->choked = choked;
    if (old != choked) {
        changed(tq);
        wake_receiver(tq);
    }
    pthread_mutex_unlock(&tq->lock);
}

int thread_queue_waiters(ThreadQueue *tq)
{
    pthread_mutex_lock(&tq->lock);
    int n = tq->recv_waiting + tq->send_waiting;
    pthread_mutex_unlock(&tq->lock);
    return n;
}
