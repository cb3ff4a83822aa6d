// Packet queues, frame rings, clocks and the decoding step of the player.
#include "glanto_queue.h"

#include <cmath>

extern "C" {
#include <libavutil/time.h>
}

// Carries packets to the decoders and decoded frames onward, and keeps the clocks that time them.
// Packets wait in a PacketBuffer, decoder_next_frame feeds them to the codec, and finished frames
// pass through a DecodedFrameRing. The queue's serial ties these together: starting or flushing a
// queue raises it, and packets, frames and clocks carrying an older number count as stale. The
// queue's abort flag also ends waits on the ring. A decoder is started after its init and aborted
// before it is destroyed. Times are in seconds on a monotonic clock.
double player_now(void)
{
    return av_gettime_relative() / 1000000.0;
}

// ---------------------------------------------------------------------------
// Packet queue.

int packet_buffer_init(PacketBuffer *q)
{
    // The fifo starts with room for one entry and grows as needed, so it sets no small fixed limit
    // on queued packets.
    q->entries = av_fifo_alloc2(1, sizeof(PacketEntry), AV_FIFO_FLAG_AUTO_GROW);
    if (!q->entries)
        return AVERROR(ENOMEM);
    q->nb_packets = 0;
    q->size = 0;
    q->duration = 0;
    q->serial = 0;
    q->mutex = SDL_CreateMutex();
    if (!q->mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    q->cond = SDL_CreateCond();
    if (!q->cond) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    // A new queue starts aborted: appended packets are dropped and takes return -1 until
    // packet_buffer_start is called.
    q->abort_request = 1;
    return 0;
}

void packet_buffer_start(PacketBuffer *q)
{
    SDL_LockMutex(q->mutex);
    q->abort_request = 0;
    q->serial = q->serial + 1;
    SDL_UnlockMutex(q->mutex);
}

// Takes over the packet's contents on every path, including failure, so the caller gets back a
// blank pkt to reuse. Dropped packets are not reported.
void packet_buffer_append(PacketBuffer *q, AVPacket *pkt)
{
    AVPacket *pkt1 = av_packet_alloc();
    if (!pkt1) {
        av_packet_unref(pkt);
        return;
    }
    av_packet_move_ref(pkt1, pkt);

    SDL_LockMutex(q->mutex);
    if (q->abort_request) {
        SDL_UnlockMutex(q->mutex);
        av_packet_free(&pkt1);
        return;
    }
    PacketEntry e{pkt1, q->serial};
    if (av_fifo_write(q->entries, &e, 1) < 0) {
        SDL_UnlockMutex(q->mutex);
        av_packet_free(&pkt1);
        return;
    }
    q->nb_packets = q->nb_packets + 1;
    // The entry's own size is counted too, so even packets without data add to the total.
    // packet_buffer_take must subtract the same sum.
    q->size = q->size + pkt1->size + (int64_t)sizeof(e);
    q->duration = q->duration + pkt1->duration;
    SDL_CondSignal(q->cond);
    SDL_UnlockMutex(q->mutex);
}

// Does not clear pkt, so the caller has to pass one without data. Such a packet makes libavcodec
// drain the frames it still holds.
void packet_buffer_append_empty(PacketBuffer *q, AVPacket *pkt, int stream_index)
{
    pkt->stream_index = stream_index;
    packet_buffer_append(q, pkt);
}

// Blocks until a packet arrives or the queue is aborted, returning 1 or -1. Abort is tested first,
// so it wins even while packets are queued.
int packet_buffer_take(PacketBuffer *q, AVPacket *pkt, int *serial)
{
    int ret;
    SDL_LockMutex(q->mutex);
    for (;;) {
        if (q->abort_request) {
            ret = -1;
            break;
        }
        PacketEntry e;
        if (av_fifo_read(q->entries, &e, 1) >= 0) {
            q->nb_packets = q->nb_packets - 1;
            // The totals are adjusted before the move, because av_packet_move_ref resets the
            // source packet's size and duration.
            q->size = q->size - (e.pkt->size + (int64_t)sizeof(e));
            q->duration = q->duration - e.pkt->duration;
            av_packet_move_ref(pkt, e.pkt);
            if (serial)
                *serial = e.serial;
            av_packet_free(&e.pkt);
            ret = 1;
            break;
        }
        // The wait releases the mutex so that a producer can append; the loop then tests both
        // conditions again, as a wakeup alone proves nothing.
        SDL_CondWait(q->cond, q->mutex);
    }
    SDL_UnlockMutex(q->mutex);
    return ret;
}

void packet_buffer_flush(PacketBuffer *q)
{
    PacketEntry e;
    SDL_LockMutex(q->mutex);
    while (av_fifo_read(q->entries, &e, 1) >= 0)
        av_packet_free(&e.pkt);
    q->nb_packets = 0;
    q->size = 0;
    q->duration = 0;
    // Raising the serial makes packets already taken, and frames decoded from them, recognisable
    // as stale.
    q->serial = q->serial + 1;
    SDL_UnlockMutex(q->mutex);
}

void packet_buffer_abort(PacketBuffer *q)
{
    SDL_LockMutex(q->mutex);
    q->abort_request = 1;
    SDL_CondSignal(q->cond);
    SDL_UnlockMutex(q->mutex);
}

// The flush has to come before the fifo is freed, since the entries hold the only pointers to
// their packets.
void packet_buffer_destroy(PacketBuffer *q)
{
    if (q->mutex)
        packet_buffer_flush(q);
    av_fifo_freep2(&q->entries);
    if (q->mutex)
        SDL_DestroyMutex(q->mutex);
    if (q->cond)
        SDL_DestroyCond(q->cond);
    q->mutex = nullptr;
    q->cond = nullptr;
}

// ---------------------------------------------------------------------------
// Frame ring.

void frame_slot_unref(DecodedFrame *vp)
{
    av_frame_unref(vp->frame);
    avsubtitle_free(&vp->sub);
}

int frame_ring_init(DecodedFrameRing *f, PacketBuffer *pktq, int max_size, int keep_last)
{
    f->mutex = SDL_CreateMutex();
    if (!f->mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    f->cond = SDL_CreateCond();
    if (!f->cond) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    f->pktq = pktq;
    // The cap keeps indices inside the fixed queue array. Each slot gets one AVFrame here, which
    // is reused until the ring is destroyed.
    f->max_size = FFMIN(max_size, FRAME_RING_SLOTS);
    f->keep_last = !!keep_last;
    f->rindex = f->windex = 0;
    f->size = 0;
    f->rindex_shown = 0;
    for (int i = 0; i < f->max_size; i++)
        if (!(f->queue[i].frame = av_frame_alloc()))
            return AVERROR(ENOMEM);
    return 0;
}

void frame_ring_destroy(DecodedFrameRing *f)
{
    for (int i = 0; i < f->max_size; i++) {
        DecodedFrame *vp = &f->queue[i];
        if (vp->frame)
            frame_slot_unref(vp);
        av_frame_free(&vp->frame);
    }
    if (f->mutex)
        SDL_DestroyMutex(f->mutex);
    if (f->cond)
        SDL_DestroyCond(f->cond);
    f->mutex = nullptr;
    f->cond = nullptr;
}

// Taking the mutex closes the gap between a waiter's test of the abort flag and its sleep, so the
// signal cannot be missed.
void frame_ring_wake(DecodedFrameRing *f)
{
    SDL_LockMutex(f->mutex);
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

// With rindex_shown at 1, rindex is the frame already shown and the next one follows it. For
// max_size 3 and rindex 2, this gives slot 0, peek_next slot 1 and peek_last slot 2. None of them
// checks that the slot is filled.
DecodedFrame *frame_ring_peek(DecodedFrameRing *f)
{
    return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

DecodedFrame *frame_ring_peek_next(DecodedFrameRing *f)
{
    return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}

DecodedFrame *frame_ring_peek_last(DecodedFrameRing *f)
{
    return &f->queue[f->rindex];
}

// Returns the slot without claiming it; the writer fills it and then calls frame_ring_push.
// Returns null on abort.
DecodedFrame *frame_ring_wait_writable(DecodedFrameRing *f)
{
    SDL_LockMutex(f->mutex);
    while (f->size >= f->max_size && !f->pktq->abort_request)
        SDL_CondWait(f->cond, f->mutex);
    SDL_UnlockMutex(f->mutex);
    if (f->pktq->abort_request)
        return nullptr;
    return &f->queue[f->windex];
}

DecodedFrame *frame_ring_wait_readable(DecodedFrameRing *f)
{
    SDL_LockMutex(f->mutex);
    // A kept frame still counts in size, so size 1 with rindex_shown 1 leaves nothing to read.
    while (f->size - f->rindex_shown <= 0 && !f->pktq->abort_request)
        SDL_CondWait(f->cond, f->mutex);
    SDL_UnlockMutex(f->mutex);
    if (f->pktq->abort_request)
        return nullptr;
    return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

void frame_ring_push(DecodedFrameRing *f)
{
    // windex moves outside the mutex, so a ring must have a single writer. The size change under
    // the mutex is what publishes the frame.
    if (++f->windex == f->max_size)
        f->windex = 0;
    SDL_LockMutex(f->mutex);
    f->size = f->size + 1;
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

void frame_ring_advance(DecodedFrameRing *f)
{
    // With keep_last, the first call only marks the frame as shown. From size 2, remaining drops
    // to 1 while the slot stays held; the second call releases it.
    if (f->keep_last && !f->rindex_shown) {
        f->rindex_shown = 1;
        return;
    }
    // The slot is released before size drops, or the writer could be filling it at the same time.
    frame_slot_unref(&f->queue[f->rindex]);
    if (++f->rindex == f->max_size)
        f->rindex = 0;
    SDL_LockMutex(f->mutex);
    f->size = f->size - 1;
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

int frame_ring_remaining(const DecodedFrameRing *f)
{
    return f->size - f->rindex_shown;
}

// Gives -1 if no frame has been shown yet or the shown one predates the latest flush.
int64_t frame_ring_last_position(const DecodedFrameRing *f)
{
    const DecodedFrame *fp = &f->queue[f->rindex];
    if (f->rindex_shown && fp->serial == f->pktq->serial)
        return fp->pos;
    return -1;
}

// ---------------------------------------------------------------------------
// Clocks.

double clock_time_at(const PlaybackClock *c, double now)
{
    if (*c->queue_serial != c->serial)
        return NAN;
    if (c->paused)
        return c->pts;
    // For pts 10 set at time 100 the drift is -90. At time 104 this gives 14 at speed 1.0, and 12
    // at speed 0.5.
    return c->pts_drift + now - (now - c->last_updated) * (1.0 - c->speed);
}

double clock_time(const PlaybackClock *c)
{
    return clock_time_at(c, player_now());
}

void clock_set_at(PlaybackClock *c, double pts, int serial, double time)
{
    c->pts = pts;
    c->last_updated = time;
    c->pts_drift = pts - time;
    c->serial = serial;
}

void clock_set(PlaybackClock *c, double pts, int serial)
{
    clock_set_at(c, pts, serial, player_now());
}

void clock_set_speed(PlaybackClock *c, double speed)
{
    // Rebasing first keeps the new speed from applying to time already elapsed, which would make
    // the clock jump.
    clock_set(c, clock_time(c), c->serial);
    c->speed = speed;
}

void clock_init(PlaybackClock *c, const std::atomic<int> *queue_serial)
{
    c->speed = 1.0;
    c->paused = 0;
    c->queue_serial = queue_serial;
    // The clock reads NAN until it is set, even if the serial matches, because pts itself is NAN.
    clock_set(c, NAN, -1);
}

void clock_follow(PlaybackClock *c, const PlaybackClock *other)
{
    double clock = clock_time(c);
    double other_clock = clock_time(other);
    // Small differences are left alone. The NAN test is needed because a comparison with NAN is
    // false.
    if (!std::isnan(other_clock) &&
        (std::isnan(clock) || fabs(clock - other_clock) > AV_NOSYNC_THRESHOLD))
        clock_set(c, other_clock, other->serial);
}

// ---------------------------------------------------------------------------
// Decoder.

int stream_decoder_init(StreamDecoder *d, AVCodecContext *avctx, PacketBuffer *queue,
                        SDL_cond *empty_queue_cond)
{
    d->pkt = av_packet_alloc();
    if (!d->pkt)
        return AVERROR(ENOMEM);
    d->avctx = avctx;
    d->queue = queue;
    d->empty_queue_cond = empty_queue_cond;
    d->start_pts = AV_NOPTS_VALUE;
    d->start_pts_tb = AVRational{0, 1};
    d->next_pts = AV_NOPTS_VALUE;
    d->next_pts_tb = AVRational{0, 1};
    // No queue serial is -1, so the first packet always counts as a change and loads start_pts
    // into next_pts.
    d->pkt_serial = -1;
    d->finished = 0;
    d->packet_pending = 0;
    d->thread = nullptr;
    return 0;
}

int stream_decoder_start(StreamDecoder *d, int (*fn)(void *), const char *thread_name, void *arg)
{
    // Must precede thread creation, or the thread could see the queue still aborted and quit at
    // once.
    packet_buffer_start(d->queue);
    d->thread = SDL_CreateThread(fn, thread_name, arg);
    if (!d->thread) {
        av_log(nullptr, AV_LOG_ERROR, "SDL_CreateThread(): %s\n", SDL_GetError());
        return AVERROR(ENOMEM);
    }
    return 0;
}

void stream_decoder_abort(StreamDecoder *d, DecodedFrameRing *fq)
{
    // The flag is set before the ring is woken, since its waiters test it. The flush waits until
    // the thread has ended.
    packet_buffer_abort(d->queue);
    frame_ring_wake(fq);
    SDL_WaitThread(d->thread, nullptr);
    d->thread = nullptr;
    packet_buffer_flush(d->queue);
}

void stream_decoder_destroy(StreamDecoder *d)
{
    av_packet_free(&d->pkt);
    avcodec_free_context(&d->avctx);
}

// Returns 1 with a frame or subtitle, 0 at the end of the stream and -1 on abort. Output is
// drained before another packet is sent.
int decoder_next_frame(StreamDecoder *d, AVFrame *frame, AVSubtitle *sub)
{
    int ret = AVERROR(EAGAIN);

    for (;;) {
        if (d->queue->serial == d->pkt_serial) {
            do {
                if (d->queue->abort_request)
                    return -1;

                switch (d->avctx->codec_type) {
                case AVMEDIA_TYPE_VIDEO:
                    ret = avcodec_receive_frame(d->avctx, frame);
                    if (ret >= 0) {
                        // -1 takes libavcodec's best estimate, 0 takes the packet's dts, and other
                        // values keep the frame's own pts.
                        if (d->reorder_pts == -1)
                            frame->pts = frame->best_effort_timestamp;
                        else if (!d->reorder_pts)
                            frame->pts = frame->pkt_dts;
                    }
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    ret = avcodec_receive_frame(d->avctx, frame);
                    if (ret >= 0) {
                        // Audio pts are converted to units of one sample, so adding nb_samples
                        // predicts the next. At 48000 Hz, 500 ms becomes 24000, and 1024 samples
                        // later 25024, used if the next frame has no pts.
                        AVRational tb{1, frame->sample_rate};
                        if (frame->pts != AV_NOPTS_VALUE)
                            frame->pts = av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
                        else if (d->next_pts != AV_NOPTS_VALUE)
                            frame->pts = av_rescale_q(d->next_pts, d->next_pts_tb, tb);
                        if (frame->pts != AV_NOPTS_VALUE) {
                            d->next_pts = frame->pts + frame->nb_samples;
                            d->next_pts_tb = tb;
                        }
                    }
                    break;
                default:
                    break;
                }
                if (ret == AVERROR_EOF) {
                    // Recording the serial tells which run of packets ended. The codec needs the
                    // flush before it accepts packets again after draining.
                    d->finished = d->pkt_serial;
                    avcodec_flush_buffers(d->avctx);
                    return 0;
                }
                if (ret >= 0)
                    return 1;
            } while (ret != AVERROR(EAGAIN));
        }

        do {
            if (d->queue->nb_packets == 0)
                SDL_CondSignal(d->empty_queue_cond);
            if (d->packet_pending) {
                d->packet_pending = 0;
            } else {
                int old_serial = d->pkt_serial;
                if (packet_buffer_take(d->queue, d->pkt, &d->pkt_serial) < 0)
                    return -1;
                if (old_serial != d->pkt_serial) {
                    // A new serial means the stream was interrupted, so codec state and the
                    // predicted pts from the old run are discarded.
                    avcodec_flush_buffers(d->avctx);
                    d->finished = 0;
                    d->next_pts = d->start_pts;
                    d->next_pts_tb = d->start_pts_tb;
                }
            }
            if (d->queue->serial == d->pkt_serial)
                break;
            av_packet_unref(d->pkt);
        } while (true);

        if (d->avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            int got_frame = 0;
            ret = avcodec_decode_subtitle2(d->avctx, sub, &got_frame, d->pkt);
            if (ret < 0) {
                ret = AVERROR(EAGAIN);
            } else {
                // While draining, the empty packet is sent again until no subtitle comes out. A
                // ret of 0 makes the loop above return 1.
                if (got_frame && !d->pkt->data)
                    d->packet_pending = 1;
                ret = got_frame ? 0 : (d->pkt->data ? AVERROR(EAGAIN) : AVERROR_EOF);
            }
            av_packet_unref(d->pkt);
        } else {
            // The frame's pkt_pos carries the packet's byte position back.
            if (avcodec_send_packet(d->avctx, d->pkt) == AVERROR(EAGAIN)) {
                av_log(d->avctx, AV_LOG_ERROR,
                       "Receive_frame and send_packet both returned EAGAIN, which is an API "
                       "violation.\n");
                // The codec did not consume the packet, so it stays in d->pkt for the next round.
                d->packet_pending = 1;
            } else {
                av_packet_unref(d->pkt);
            }
        }
    }
}
