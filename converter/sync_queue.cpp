/*
 * Buffers the frames or packets of several streams and lets them out in step, so that all streams
 * can end at a common time. A push moves an item into its stream's FIFO and raises that stream's
 * head, the end time it has reached. The lowest head among the limiting streams that are not
 * followers becomes the queue head, and while there is one, a timestamped item can be pulled only
 * if it ends no later than that. A limiting stream that finishes with a known head sets the end
 * for the others. If a pull finds nothing, a heartbeat may push quiet streams' heads forward and
 * the pull is tried again.
 */
#include "sync_queue.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "compat.h"
#include "zq_assert.h"

#define sq_assert(cond) ZQ_ASSERT_AT("zqtools/sync_queue", cond)

// One stream's buffer and counters. Other code keeps the index rather than a pointer, because
// adding a stream reallocates the array and may move every entry.
struct SyncQueueStream {
    AVFifo *fifo;  // AVFrame* or AVPacket*
    AVRational tb;
    uint64_t samples_queued;
    // Latest end time reached, in tb units, whether by a pushed item or by a heartbeat. New times
    // can only raise it; AV_NOPTS_VALUE means none is known yet.
    int64_t head_ts;
    int64_t pushed_ts;  // end of the latest item pushed (the head without heartbeats)
    // Nonzero if this stream's end also ends the others.
    int limiting;
    int follower;  // made from another stream of the queue: never holds it back
    int finished;
    // Counts what was pushed, not what was pulled. With frame_samples set it counts whole output
    // frames rather than input frames.
    uint64_t frames_sent;
    uint64_t samples_sent;
    uint64_t frames_max;
    // Samples per pulled audio frame; 0 hands items out as they were pushed.
    int frame_samples;
};

struct SyncQueue {
    // Decides what each void pointer in the FIFOs and the pool really is, so it must not change
    // once the queue exists.
    SyncQueueType type;
    void *logctx;
    int finished;
    // Index of the stream whose head bounds what may be released, -1 until one is chosen.
    int head_stream;
    // Index of the finished limiting stream with the earliest head, -1 while there is none. Its
    // head is the common end.
    int head_finished_stream;
    // Microseconds of backlog that trigger a heartbeat, and also the furthest a heartbeat may move
    // a limiting stream past its real data.
    int64_t buf_size_us;
    SyncQueueStream *streams;
    unsigned int nb_streams;
    int have_limiting;
    uintptr_t align_mask;
    // Spare packets/frames, so a steady flow allocates nothing.
    AVFifo *pool;
};

// ---------------------------------------------------------------------------
// Items

static AVRational item_tb(const SyncQueue *sq, const void *item)
{
    return sq->type == SYNC_QUEUE_FRAMES ? static_cast<const AVFrame *>(item)->time_base
                                         : static_cast<const AVPacket *>(item)->time_base;
}

static int item_samples(const SyncQueue *sq, const void *item)
{
    // Packets count as 0 samples, so the sample counters stay at zero in a packet queue.
    return sq->type == SYNC_QUEUE_FRAMES ? static_cast<const AVFrame *>(item)->nb_samples : 0;
}

// End time of an item; with nb_samples > 0 that many samples of an audio frame.
static int64_t item_end_ts(const SyncQueue *sq, const void *item, int nb_samples)
{
    if (sq->type == SYNC_QUEUE_PACKETS) {
        const AVPacket *pkt = static_cast<const AVPacket *>(item);
        return pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pkt->pts + pkt->duration;
    }
    const AVFrame *f = static_cast<const AVFrame *>(item);
    if (f->pts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    // Lets a caller ask where a partial frame would end. With pts 9600, a 1/48000 time base and a
    // 48000 Hz rate, 1024 samples end at 10624 even if the frame itself holds 4096.
    if (nb_samples > 0 && f->sample_rate > 0)
        return f->pts + av_rescale_q(nb_samples, AVRational{1, f->sample_rate}, f->time_base);
    return f->pts + COMPAT_FRAME_DURATION(f);
}

static void item_move(const SyncQueue *sq, void *dst, void *src)
{
    if (sq->type == SYNC_QUEUE_FRAMES)
        av_frame_move_ref(static_cast<AVFrame *>(dst), static_cast<AVFrame *>(src));
    else
        av_packet_move_ref(static_cast<AVPacket *>(dst), static_cast<AVPacket *>(src));
}

static void item_free(const SyncQueue *sq, void **item)
{
    if (sq->type == SYNC_QUEUE_FRAMES)
        av_frame_free(reinterpret_cast<AVFrame **>(item));
    else
        av_packet_free(reinterpret_cast<AVPacket **>(item));
}

static void *pool_get(SyncQueue *sq)
{
    void *item;
    // A spare is already blank, since pool_put only takes emptied items. The result is null only
    // when a fresh allocation fails.
    if (av_fifo_read(sq->pool, &item, 1) >= 0)
        return item;
    return sq->type == SYNC_QUEUE_FRAMES ? static_cast<void *>(av_frame_alloc())
                                         : static_cast<void *>(av_packet_alloc());
}

// Takes a blank item back.
static void pool_put(SyncQueue *sq, void *item)
{
    // Ownership passes to the pool. If the pool cannot grow, the item is freed, so the caller must
    // not touch it afterwards in either case.
    if (av_fifo_write(sq->pool, &item, 1) < 0)
        item_free(sq, &item);
}

// ---------------------------------------------------------------------------
// Creation and release

SyncQueue *sync_queue_create(SyncQueueType type, int64_t buf_size_us, void *logctx)
{
    SyncQueue *sq = static_cast<SyncQueue *>(av_mallocz(sizeof(*sq)));
    if (!sq)
        return nullptr;
    sq->type = type;
    sq->buf_size_us = buf_size_us;
    sq->logctx = logctx;
    // Index 0 is a valid stream, so the zeroed memory would wrongly name it as head.
    sq->head_stream = -1;
    sq->head_finished_stream = -1;
    sq->pool = av_fifo_alloc2(4, sizeof(void *), AV_FIFO_FLAG_AUTO_GROW);
    if (!sq->pool) {
        av_freep(&sq);
        return nullptr;
    }
    return sq;
}

void sync_queue_destroy(SyncQueue **psq)
{
    SyncQueue *sq = *psq;
    if (!sq)
        return;
    // Items still queued are owned by the queue and are freed here. The type must still be
    // readable at this point, so the queue itself goes last.
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        SyncQueueStream *st = &sq->streams[i];
        if (st->fifo) {
            void *item;
            while (av_fifo_read(st->fifo, &item, 1) >= 0)
                item_free(sq, &item);
            av_fifo_freep2(&st->fifo);
        }
    }
    if (sq->pool) {
        void *item;
        while (av_fifo_read(sq->pool, &item, 1) >= 0)
            item_free(sq, &item);
        av_fifo_freep2(&sq->pool);
    }
    av_freep(&sq->streams);
    av_freep(psq);
}

int sync_queue_add_stream(SyncQueue *sq, int limiting)
{
    SyncQueueStream *n = static_cast<SyncQueueStream *>(
        av_realloc_array(sq->streams, sq->nb_streams + 1, sizeof(*sq->streams)));
    if (!n)
        return AVERROR(ENOMEM);
    // Stored before the FIFO is allocated because the old array may already be gone. If that
    // allocation then fails, nb_streams is not raised, and the next call reuses the same entry.
    sq->streams = n;
    SyncQueueStream *st = &n[sq->nb_streams];
    memset(st, 0, sizeof(*st));
    st->fifo = av_fifo_alloc2(1, sizeof(void *), AV_FIFO_FLAG_AUTO_GROW);
    if (!st->fifo)
        return AVERROR(ENOMEM);
    // Placeholder until the first push brings the real time base.
    st->tb = AVRational{1, 1};
    st->head_ts = AV_NOPTS_VALUE;
    st->pushed_ts = AV_NOPTS_VALUE;
    st->frames_max = UINT64_MAX;
    st->limiting = limiting;
    if (limiting)
        sq->have_limiting = 1;
    return static_cast<int>(sq->nb_streams++);
}

// ---------------------------------------------------------------------------
// Stream state

static void finish_stream(SyncQueue *sq, unsigned int stream_idx)
{
    SyncQueueStream *st = &sq->streams[stream_idx];

    if (!st->finished)
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", stream_idx,
               av_ts2timestr(st->head_ts, &st->tb));
    st->finished = 1;

    // A stream that ends without ever having a time cannot define a common end, so it only
    // finishes itself.
    if (st->limiting && st->head_ts != AV_NOPTS_VALUE) {
        if (sq->head_finished_stream < 0 ||
            av_compare_ts(st->head_ts, st->tb, sq->streams[sq->head_finished_stream].head_ts,
                          sq->streams[sq->head_finished_stream].tb) < 0)
            sq->head_finished_stream = static_cast<int>(stream_idx);

        // Nothing may end after the earliest finished limiting stream.
        SyncQueueStream *hf = &sq->streams[sq->head_finished_stream];
        // Streams already at or past the end take no more input. If a limiting stream ends at 250
        // in 1/25 (10 s), one at 528000 in 1/48000 (11 s) finishes now, while one at 9 s stays
        // open until stream_head_update sees it reach 10 s.
        for (unsigned int i = 0; i < sq->nb_streams; i++) {
            SyncQueueStream *o = &sq->streams[i];
            if (i == stream_idx || o->head_ts == AV_NOPTS_VALUE)
                continue;
            if (av_compare_ts(o->head_ts, o->tb, hf->head_ts, hf->tb) >= 0) {
                if (!o->finished)
                    av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
                           av_ts2timestr(o->head_ts, &o->tb));
                o->finished = 1;
            }
        }
    }

    // The queue is finished only when every stream is. Items that may still be released are pulled
    // first, because the pull path tests for them before it tests for the end.
    for (unsigned int i = 0; i < sq->nb_streams; i++)
        if (!sq->streams[i].finished)
            return;
    if (!sq->finished)
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish queue\n");
    sq->finished = 1;
}

static void queue_head_update(SyncQueue *sq)
{
    if (sq->head_stream < 0) {
        // The head is known only once every limiting stream has a time.
        int first = -1;
        for (unsigned int i = 0; i < sq->nb_streams; i++) {
            SyncQueueStream *st = &sq->streams[i];
            if (!st->limiting || st->follower)
                continue;
            if (st->head_ts == AV_NOPTS_VALUE)
                return;
            if (first < 0)
                first = static_cast<int>(i);
        }
        if (first < 0)
            return;
        sq->head_stream = first;
    }
    // Picks the smallest head among the eligible streams. The current head is looked up again on
    // each round because the previous round may have replaced it. Finished streams still take
    // part, and their frozen head keeps the others from being released past it.
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        SyncQueueStream *head = &sq->streams[sq->head_stream];
        SyncQueueStream *o = &sq->streams[i];
        if (o->limiting && !o->follower && o->head_ts != AV_NOPTS_VALUE &&
            av_compare_ts(o->head_ts, o->tb, head->head_ts, head->tb) < 0)
            sq->head_stream = static_cast<int>(i);
    }
}

static void stream_head_update(SyncQueue *sq, unsigned int stream_idx, int64_t ts)
{
    SyncQueueStream *st = &sq->streams[stream_idx];
    // Heads never move back, so an item that ends earlier than a previous one changes nothing
    // here.
    if (ts == AV_NOPTS_VALUE || (st->head_ts != AV_NOPTS_VALUE && st->head_ts >= ts))
        return;
    st->head_ts = ts;

    // Once a limiting stream has ended, any stream that reaches that end finishes too. The item
    // that carried it there stays queued, and the comparison in receive_for_stream decides whether
    // it leaves.
    if (sq->head_finished_stream >= 0) {
        SyncQueueStream *hf = &sq->streams[sq->head_finished_stream];
        if (av_compare_ts(hf->head_ts, hf->tb, ts, st->tb) <= 0)
            finish_stream(sq, stream_idx);
    }

    // Only a move of the head stream itself can change the minimum. Another stream's head only
    // rises, so it cannot drop below the current one.
    if (st->limiting && !st->follower &&
        (sq->head_stream < 0 || sq->head_stream == static_cast<int>(stream_idx)))
        queue_head_update(sq);
}

void sync_queue_set_frame_limit(SyncQueue *sq, unsigned int stream_idx, uint64_t max_frames)
{
    sq_assert(stream_idx < sq->nb_streams);
    SyncQueueStream *st = &sq->streams[stream_idx];
    st->frames_max = max_frames;
    // The limit may already be met when it is set: a limit of 0 finishes the stream before its
    // first item.
    if (st->frames_sent >= st->frames_max)
        finish_stream(sq, stream_idx);
}

void sync_queue_set_follower(SyncQueue *sq, unsigned int stream_idx)
{
    sq_assert(stream_idx < sq->nb_streams);
    // A head chosen earlier may be this very stream, and the flag would not undo that choice.
    sq_assert(sq->head_stream < 0);
    sq->streams[stream_idx].follower = 1;
}

void sync_queue_set_frame_samples(SyncQueue *sq, unsigned int stream_idx, int frame_samples)
{
    sq_assert(sq->type == SYNC_QUEUE_FRAMES);
    sq_assert(stream_idx < sq->nb_streams);
    sq->streams[stream_idx].frame_samples = frame_samples;
    // The CPU alignment is a power of two, so subtracting 1 gives a mask of the low bits that must
    // be zero: 32 gives 31.
    sq->align_mask = av_cpu_max_align() - 1;
}

// ---------------------------------------------------------------------------
// Push

int sync_queue_push(SyncQueue *sq, unsigned int stream_idx, void *item)
{
    sq_assert(stream_idx < sq->nb_streams);
    SyncQueueStream *st = &sq->streams[stream_idx];

    if (!item) {
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u EOF\n", stream_idx);
        finish_stream(sq, stream_idx);
        return 0;
    }
    // The item has not been touched yet, so the caller still owns it.
    if (st->finished)
        return AVERROR_EOF;

    AVRational tb = item_tb(sq, item);
    sq_assert(tb.num > 0 && tb.den > 0);
    if (av_cmp_q(tb, st->tb)) {
        // Queued items are compared using the stream's single time base, so it may change only
        // while the FIFO is empty. The recorded times are converted to keep their meaning.
        sq_assert(!av_fifo_can_read(st->fifo));
        if (st->head_ts != AV_NOPTS_VALUE)
            st->head_ts = av_rescale_q(st->head_ts, st->tb, tb);
        if (st->pushed_ts != AV_NOPTS_VALUE)
            st->pushed_ts = av_rescale_q(st->pushed_ts, st->tb, tb);
        st->tb = tb;
    }

    int nb_samples = item_samples(sq, item);
    if (sq->type == SYNC_QUEUE_FRAMES && nb_samples) {
        AVFrame *f = static_cast<AVFrame *>(item);
        sq_assert(f->sample_rate > 0);
        // The end time is taken from the duration, so it is derived from the sample count instead
        // of relying on what the caller set: 1024 samples at 48000 Hz in 1/48000 become 1024.
        COMPAT_FRAME_DURATION(f) = av_rescale_q(nb_samples, AVRational{1, f->sample_rate}, tb);
    }

    int64_t ts = item_end_ts(sq, item, 0);
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: send %u ts %s\n", stream_idx, av_ts2timestr(ts, &tb));

    void *slot = pool_get(sq);
    if (!slot)
        return AVERROR(ENOMEM);
    item_move(sq, slot, item);
    // On failure the reference is moved back, so an error leaves the item with the caller and the
    // emptied slot returns to the pool.
    if (av_fifo_write(st->fifo, &slot, 1) < 0) {
        item_move(sq, item, slot);
        pool_put(sq, slot);
        return AVERROR(ENOMEM);
    }

    if (ts != AV_NOPTS_VALUE && (st->pushed_ts == AV_NOPTS_VALUE || ts > st->pushed_ts))
        st->pushed_ts = ts;
    stream_head_update(sq, stream_idx, ts);

    st->samples_queued += nb_samples;
    st->samples_sent += nb_samples;
    // Input and output frame sizes may differ, so the limit is counted in output frames: with 1024
    // per frame, two pushes of 1152 give 2304 / 1024 = 2, and the 256 left over count towards the
    // third.
    if (st->frame_samples)
        st->frames_sent = st->samples_sent / st->frame_samples;
    else
        st->frames_sent++;

    // Must follow the head update, so that the end recorded by finish_stream includes the item
    // just pushed.
    if (st->frames_sent >= st->frames_max) {
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u frames_max %llu reached\n", stream_idx,
               static_cast<unsigned long long>(st->frames_max));
        finish_stream(sq, stream_idx);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Pull

static int frame_is_aligned(const SyncQueue *sq, const AVFrame *f)
{
    int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
    int planes = planar ? f->ch_layout.nb_channels : 1;
    for (int i = 0; i < planes; i++)
        if (reinterpret_cast<uintptr_t>(f->extended_data[i]) & sq->align_mask)
            return 0;
    // The plane size must be a nonzero multiple of the alignment as well. With a mask of 31, 4096
    // passes, 4100 fails on its low bits and 0 fails the second test.
    return !(static_cast<uintptr_t>(f->linesize[0]) & sq->align_mask) &&
           static_cast<uintptr_t>(f->linesize[0]) > sq->align_mask;
}

// Drops the first nb_samples samples of a queued audio frame in place.
static void frame_advance(AVFrame *f, int nb_samples)
{
    int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
    int planes = planar ? f->ch_layout.nb_channels : 1;
    int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
    // Bytes to skip in each plane. Interleaved audio has one plane holding all channels, so 1024
    // stereo 16-bit samples take 1024 * 2 * 2 = 4096 bytes, while planar float takes 1024 * 4 in
    // each plane.
    int offset = nb_samples * bps * (planar ? 1 : f->ch_layout.nb_channels);

    for (int i = 0; i < planes; i++)
        f->extended_data[i] += offset;
    // The two arrays may be the same memory, so data is copied from extended_data instead of being
    // advanced again, which would skip twice as far.
    for (int i = 0; i < planes && i < AV_NUM_DATA_POINTERS; i++)
        f->data[i] = f->extended_data[i];
    f->linesize[0] -= offset;
    f->nb_samples -= nb_samples;
    int64_t delta = av_rescale_q(nb_samples, AVRational{1, f->sample_rate}, f->time_base);
    if (f->pts != AV_NOPTS_VALUE)
        f->pts += delta;
    COMPAT_FRAME_DURATION(f) = av_rescale_q(f->nb_samples, AVRational{1, f->sample_rate}, f->time_base);
}

// Cuts exactly n samples off the front of the stream into dst.
static int receive_samples(SyncQueue *sq, SyncQueueStream *st, AVFrame *dst, int n)
{
    AVFrame *front;
    av_fifo_peek(st->fifo, &front, 1, 0);

    // A long aligned frame is split without copying: dst takes a second reference to the same
    // buffer and the front is moved past the n samples. If that leaves the front misaligned, the
    // next cut takes the copying path below, which needs at least n samples queued.
    if (front->nb_samples > n && frame_is_aligned(sq, front)) {
        int ret = av_frame_ref(dst, front);
        if (ret < 0)
            return ret;
        dst->nb_samples = n;
        COMPAT_FRAME_DURATION(dst) = av_rescale_q(n, AVRational{1, dst->sample_rate}, dst->time_base);
        frame_advance(front, n);
        return 0;
    }

    dst->format = front->format;
    dst->sample_rate = front->sample_rate;
    dst->nb_samples = n;
    int ret = av_channel_layout_copy(&dst->ch_layout, &front->ch_layout);
    if (ret >= 0)
        ret = av_frame_get_buffer(dst, 0);
    // Takes the pts of the first contributing frame, so it must run before the loop advances or
    // recycles that frame. The duration it copies belongs to the source frame and is replaced at
    // the end.
    if (ret >= 0)
        ret = av_frame_copy_props(dst, front);
    if (ret < 0) {
        // Nothing has been taken from the FIFO yet, so a failure leaves the queued samples intact
        // and dst blank.
        av_frame_unref(dst);
        return ret;
    }

    int done = 0;
    // Gathers from as many frames as needed. For n = 1024 with 600 and 800 queued, the first round
    // takes 600 and recycles that frame, the second takes 424 and leaves 376 at the front.
    while (done < n) {
        av_fifo_peek(st->fifo, &front, 1, 0);
        int k = FFMIN(front->nb_samples, n - done);
        av_samples_copy(dst->extended_data, front->extended_data, done, 0, k, front->ch_layout.nb_channels,
                        static_cast<AVSampleFormat>(front->format));
        if (k == front->nb_samples) {
            av_fifo_drain2(st->fifo, 1);
            av_frame_unref(front);
            pool_put(sq, front);
        } else {
            frame_advance(front, k);
        }
        done += k;
    }
    COMPAT_FRAME_DURATION(dst) = av_rescale_q(n, AVRational{1, dst->sample_rate}, dst->time_base);
    return 0;
}

// A stream is done once it has let everything out, or when all it still holds
// lies past the point where the group ended (that is never released): saying
// so at once lets its encoder end while a follower, which waits for that
// encoder, keeps the group itself open.
static int stream_done(const SyncQueue *sq, const SyncQueueStream *st)
{
    if (sq->finished || (st->finished && !av_fifo_can_read(st->fifo)))
        return 1;
    if (!st->finished || sq->head_finished_stream < 0)
        return 0;
    // Measures the same piece that receive_for_stream would try to release next, so the two agree
    // on whether it lies past the end. The FIFO is known to hold an item here.
    int n = st->frame_samples;
    if (static_cast<uint64_t>(n) > st->samples_queued)
        n = static_cast<int>(st->samples_queued);
    void *front;
    av_fifo_peek(st->fifo, &front, 1, 0);
    int64_t ts = item_end_ts(sq, front, n);
    const SyncQueueStream *hf = &sq->streams[sq->head_finished_stream];
    return ts != AV_NOPTS_VALUE && av_compare_ts(ts, st->tb, hf->head_ts, hf->tb) > 0;
}

static int receive_for_stream(SyncQueue *sq, unsigned int stream_idx, void *item)
{
    sq_assert(stream_idx < sq->nb_streams);
    SyncQueueStream *st = &sq->streams[stream_idx];

    // Audio waits for a full output frame, except that a finished stream gives up its short
    // remainder. Without re-chunking, frame_samples is 0 and the sample test always passes.
    if (av_fifo_can_read(st->fifo) &&
        (static_cast<uint64_t>(st->frame_samples) <= st->samples_queued || st->finished)) {
        int n = st->frame_samples;
        if (st->finished && static_cast<uint64_t>(n) > st->samples_queued)
            n = static_cast<int>(st->samples_queued);

        void *front;
        av_fifo_peek(st->fifo, &front, 1, 0);
        int64_t ts = item_end_ts(sq, front, n);
        SyncQueueStream *head = sq->head_stream >= 0 ? &sq->streams[sq->head_stream] : nullptr;

        if (!head || ts == AV_NOPTS_VALUE || !sq->have_limiting ||
            av_compare_ts(ts, st->tb, head->head_ts, head->tb) <= 0) {
            // The whole item is moved out when no re-chunking is asked for, or when the front
            // already has the right size and alignment. A frame of the right size but misaligned
            // is copied.
            if (!n || (item_samples(sq, front) == n &&
                       frame_is_aligned(sq, static_cast<AVFrame *>(front)))) {
                av_fifo_drain2(st->fifo, 1);
                st->samples_queued -= item_samples(sq, front);
                item_move(sq, item, front);
                pool_put(sq, front);
            } else {
                int ret = receive_samples(sq, st, static_cast<AVFrame *>(item), n);
                if (ret < 0)
                    return ret;
                st->samples_queued -= n;
            }
            av_log(sq->logctx, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", stream_idx,
                   av_ts2timestr(ts, &st->tb), sq->head_stream,
                   head ? av_ts2timestr(head->head_ts, &head->tb) : "N/A");
            return 0;
        }
    }

    // Reached only when nothing could be released, so the end is not reported while an eligible
    // item is waiting.
    return stream_done(sq, st) ? AVERROR_EOF : AVERROR(EAGAIN);
}

static int receive_internal(SyncQueue *sq, int stream_idx, void *item)
{
    if (stream_idx >= 0) {
        int ret = receive_for_stream(sq, static_cast<unsigned int>(stream_idx), item);
        return ret < 0 ? ret : stream_idx;
    }

    // Streams are tried from index 0, so a lower index wins when several have something ready. The
    // end is reported only if every stream reports it, while one that merely waits gives EAGAIN.
    unsigned int nb_eof = 0;
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        int ret = receive_for_stream(sq, i, item);
        if (ret == AVERROR_EOF)
            nb_eof++;
        else if (ret == 0)
            return static_cast<int>(i);
        else if (ret != AVERROR(EAGAIN))
            return ret;
    }
    return nb_eof == sq->nb_streams ? AVERROR_EOF : AVERROR(EAGAIN);
}

// When one stream runs far ahead of a quiet one, move the quiet streams' heads
// so that the buffered frames can go. Returns 1 when it fired.
static int overflow_heartbeat(SyncQueue *sq, int stream_idx)
{
    // With no particular stream asked for, the one with the latest head is taken as the one
    // running ahead.
    if (stream_idx < 0) {
        for (unsigned int i = 0; i < sq->nb_streams; i++) {
            SyncQueueStream *st = &sq->streams[i];
            if (st->head_ts == AV_NOPTS_VALUE)
                continue;
            if (stream_idx < 0 ||
                av_compare_ts(st->head_ts, st->tb, sq->streams[stream_idx].head_ts, sq->streams[stream_idx].tb) > 0)
                stream_idx = static_cast<int>(i);
        }
        if (stream_idx < 0)
            return 0;
    }

    SyncQueueStream *st = &sq->streams[stream_idx];
    if (st->head_ts == AV_NOPTS_VALUE)
        return 0;

    int64_t tail = AV_NOPTS_VALUE;
    size_t nb = av_fifo_can_read(st->fifo);
    // Finds the end of the oldest queued item that has a time. The distance from there to the
    // stream's head is the backlog compared with buf_size_us.
    for (size_t i = 0; i < nb && tail == AV_NOPTS_VALUE; i++) {
        void *it;
        av_fifo_peek(st->fifo, &it, 1, i);
        tail = item_end_ts(sq, it, 0);
    }
    if (tail == AV_NOPTS_VALUE || tail >= st->head_ts ||
        av_rescale_q(st->head_ts - tail, st->tb, AV_TIME_BASE_Q) < sq->buf_size_us)
        return 0;

    // Just past the oldest item, so that the heads holding it back no longer do. In 1/1000 with a
    // 10 s buffer, a tail of 500 and a head of 10600 are 10100 ms apart, so slower streams are
    // moved towards 501.
    int64_t target = tail + 1;
    for (unsigned int i = 0; i < sq->nb_streams; i++) {
        SyncQueueStream *o = &sq->streams[i];
        if (static_cast<int>(i) == stream_idx || o->finished)
            continue;
        if (o->head_ts != AV_NOPTS_VALUE && av_compare_ts(o->head_ts, o->tb, target, st->tb) >= 0)
            continue;
        int64_t new_ts = av_rescale_q(target, st->tb, o->tb);
        if (o->head_ts != AV_NOPTS_VALUE)
            new_ts = FFMAX(new_ts, o->head_ts + 1);
        // A limiting stream that is still coming is moved at most one buffer
        // past what it really sent: the buffer bounds how far the others may
        // run past its end.
        if (o->limiting && o->pushed_ts != AV_NOPTS_VALUE) {
            // With 3000 really pushed in 1/1000 and a 10 s buffer, the head may go to 13000 at
            // most. A stream already there is skipped, and the others keep waiting for it.
            int64_t cap = o->pushed_ts + av_rescale_q(sq->buf_size_us, AV_TIME_BASE_Q, o->tb);
            new_ts = FFMIN(new_ts, cap);
            if (o->head_ts != AV_NOPTS_VALUE && new_ts <= o->head_ts)
                continue;
        }
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i,
               av_ts2timestr(o->head_ts, &o->tb), av_ts2timestr(new_ts, &o->tb));
        stream_head_update(sq, i, new_ts);
    }
    return 1;
}

int sync_queue_stream_done(const SyncQueue *sq, unsigned int stream_idx)
{
    sq_assert(stream_idx < sq->nb_streams);
    return stream_done(sq, &sq->streams[stream_idx]);
}

int sync_queue_pull(SyncQueue *sq, int stream_idx, void *item)
{
    sq_assert(stream_idx < 0 || static_cast<unsigned int>(stream_idx) < sq->nb_streams);
    int ret = receive_internal(sq, stream_idx, item);
    // Retried once per call, since moved heads may have made an item eligible. If not, the caller
    // gets the result of the second try.
    if (ret == AVERROR(EAGAIN) && overflow_heartbeat(sq, stream_idx))
        ret = receive_internal(sq, stream_idx, item);
    return ret;
}
