/*
 * Runs a transcoding job as a graph of nodes (demuxers, decoders, filter graphs, encoders, muxers)
 * on threads of their own, joined by bounded queues. Nodes are added, then linked, then started;
 * from there the node functions move packets and frames with the send and receive calls until the
 * ends of their streams have passed down to the muxers. Each muxer stream records how far it has
 * got, and under the schedule lock those times decide which demuxers and source graphs may run and
 * which wait at their gates. Muxers start late, once all their streams are ready, so packets for
 * them are parked until then. Two further locks guard muxer start-up and the end of the run, and
 * encoders that must stay in step pass their frames through a shared sync group first.
 */
#include "vextra_sched.h"
#include "vextra_sched_internal.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "compat.h"
#include "zq_assert.h"

#define sch_assert(cond) ZQ_ASSERT_AT("zqtools/vextra_sched", cond)

// Default limits of a muxer stream's parked-packet FIFO, used until the output
// set-up hands over its own (-max_muxing_queue_size, -muxing_queue_data_threshold).
enum { DEFAULT_MUX_MAX_PACKETS = 128 };
// Up to this many parked bytes the number of packets is not limited; DEFAULT_MUX_MAX_PACKETS
// counts only beyond it (see mux_park_packet).
static const size_t DEFAULT_MUX_DATA_THRESHOLD = 50 * 1024 * 1024;
// Used when a muxer was added with a thread_queue_size of 0.
static const size_t DEFAULT_MUX_QUEUE_SIZE = 8;
static const size_t DEC_QUEUE_SIZE = 8;
static const size_t FRAME_QUEUE_SIZE = 2;
// Frames a sync group may stage for one encoder before its producer waits.
static const size_t SYNC_STAGED_MAX = 2;
// In microseconds, like the last_dts values it is compared with. With the slowest stream at
// 2000000, a stream at 2099999 may still run and one at 2100000 must wait.
static const int64_t SCHEDULE_TOLERANCE = 100 * 1000;

// ---------------------------------------------------------------------------
// Small helpers

static inline int atomic_get(const int *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
// These helpers work on plain integer fields, so the records holding them can still be cleared
// with memset and grown with av_realloc_array.
static inline void atomic_put(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
static inline int atomic_swap(int *p, int v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
static inline int64_t atomic_get64(const int64_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline void atomic_put64(int64_t *p, int64_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Appends one zeroed element to a growable array; returns it or null.
template <typename T>
static T *array_grow_one(T **arr, unsigned int *nb)
{
    // Growing may move the whole array, so a pointer to an element is good only until the next
    // append. That is why nodes refer to each other by index (NodeRef) and not by address. On
    // failure the old array and its count stay as they were.
    T *n = static_cast<T *>(av_realloc_array(*arr, *nb + 1, sizeof(T)));
    if (!n)
        return nullptr;
    *arr = n;
    memset(&n[*nb], 0, sizeof(T));
    return &n[(*nb)++];
}

// Keeps two parallel arrays, the destinations and their finished flags, at the same length. The
// count is raised only after both have grown; if the second allocation fails, the flag array
// merely has a spare byte and the list still reads as before.
static int node_list_append(NodeRef **dst, uint8_t **finished, unsigned int *nb, NodeRef ref)
{
    uint8_t *f = static_cast<uint8_t *>(av_realloc(*finished, *nb + 1));
    if (!f)
        return AVERROR(ENOMEM);
    *finished = f;
    f[*nb] = 0;
    unsigned int n = *nb;
    NodeRef *r = array_grow_one(dst, &n);
    if (!r)
        return AVERROR(ENOMEM);
    *r = ref;
    *nb = n;
    return 0;
}

static const AVClass scheduler_class = {"Scheduler", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
static const AVClass sch_demux_class = {"SchDemux", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
static const AVClass sch_dec_class = {"SchDec", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
static const AVClass sch_enc_class = {"SchEnc", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
static const AVClass sch_fg_class = {"SchFilterGraph", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};
static const AVClass sch_mux_class = {"SchMux", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};

// The context passed here is also the log context of the node's messages, so it must suit av_log.
// A non-null parent marks the node as one to launch and to stop; scheduler_drop_filter_graph
// clears it.
static void task_init(Scheduler *sch, TaskThread *task, int type, unsigned int idx,
                      SchThreadFunc func, void *ctx)
{
    task->parent = sch;
    task->node.type = type;
    task->node.idx = idx;
    task->node.idx_stream = 0;
    task->func = func;
    task->func_arg = ctx;
}

static int choke_gate_init(ChokeGate *g)
{
    if (pthread_mutex_init(&g->lock, nullptr))
        return AVERROR(ENOMEM);
    if (pthread_cond_init(&g->cond, nullptr)) {
        pthread_mutex_destroy(&g->lock);
        return AVERROR(ENOMEM);
    }
    // A gate starts open. It stays so until a schedule pass decides otherwise, so nodes can run
    // before the first pass.
    g->choked = 0;
    g->choked_prev = 0;
    g->choked_next = 0;
    g->waiters = 0;
    return 0;
}

static void choke_gate_uninit(ChokeGate *g)
{
    pthread_mutex_destroy(&g->lock);
    pthread_cond_destroy(&g->cond);
}

// The flag changes under the gate's lock, so a thread that has just tested it in choke_gate_wait
// cannot miss the signal before it sleeps. The signal wakes one waiter, which fits a gate that
// only its own node waits at.
static void choke_gate_set(ChokeGate *g, int choked)
{
    pthread_mutex_lock(&g->lock);
    atomic_swap(&g->choked, choked);
    pthread_cond_signal(&g->cond);
    pthread_mutex_unlock(&g->lock);
}

// Blocks while the gate is choked and the run goes on; returns 1 when the run
// terminates.
static int choke_gate_wait(Scheduler *sch, ChokeGate *g)
{
    // The usual case, an open gate, costs no lock. Termination is still reported, so a running
    // node learns of a stop at its next pass through the gate.
    if (!atomic_get(&g->choked))
        return atomic_get(&sch->terminate);
    pthread_mutex_lock(&g->lock);
    // Termination ends the wait even though the gate stays choked: scheduler_stop raises terminate
    // first and then sets the gates to choked just to wake their waiters.
    while (atomic_get(&g->choked) && !atomic_get(&sch->terminate)) {
        g->waiters++;
        pthread_cond_wait(&g->cond, &g->lock);
        g->waiters--;
    }
    int terminate = atomic_get(&sch->terminate);
    pthread_mutex_unlock(&g->lock);
    return terminate;
}

// ---------------------------------------------------------------------------
// Creation and release

Scheduler *scheduler_create(void)
{
    Scheduler *sch = static_cast<Scheduler *>(av_mallocz(sizeof(*sch)));
    if (!sch)
        return nullptr;
    sch->av_class = &scheduler_class;
    // Starts as true and is combined by AND with the flag of each added muxer, so it remains set
    // only if all of them ask for the SDP.
    sch->sdp_auto = 1;
    sch->last_dts = AV_NOPTS_VALUE;

    pthread_condattr_t attr;
    if (pthread_mutex_init(&sch->schedule_lock, nullptr))
        goto fail0;
    if (pthread_mutex_init(&sch->mux_ready_lock, nullptr))
        goto fail1;
    if (pthread_mutex_init(&sch->finish_lock, nullptr))
        goto fail2;
    // The main loop waits with a monotonic deadline, so clock jumps cannot
    // stall or hurry it.
    if (pthread_condattr_init(&attr))
        goto fail3;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (pthread_cond_init(&sch->finish_cond, &attr)) {
        pthread_condattr_destroy(&attr);
        goto fail3;
    }
    pthread_condattr_destroy(&attr);
    return sch;

// The labels undo the steps in reverse order, each falling through to the next, so a failure
// releases exactly what had been set up before it.
fail3:
    pthread_mutex_destroy(&sch->finish_lock);
fail2:
    pthread_mutex_destroy(&sch->mux_ready_lock);
fail1:
    pthread_mutex_destroy(&sch->schedule_lock);
fail0:
    av_freep(&sch);
    return nullptr;
}

static void sync_group_free(EncoderSyncGroup *sq)
{
    sync_queue_destroy(&sq->sq);
    av_frame_free(&sq->frame);
    pthread_mutex_destroy(&sq->lock);
    pthread_cond_destroy(&sq->drained);
    av_freep(&sq->enc_idx);
}

// Runs twice for a dropped graph, once when it is dropped and once from scheduler_destroy. Setting
// the counts to zero makes loops over the inputs and outputs pass the graph by.
static void filter_graph_free_nodes(SchFilterGraph *fg)
{
    thread_queue_destroy(&fg->queue);
    av_freep(&fg->inputs);
    av_freep(&fg->outputs);
    fg->nb_inputs = fg->nb_outputs = 0;
}

void scheduler_destroy(Scheduler **psch)
{
    Scheduler *sch = *psch;
    if (!sch)
        return;

    // The threads must be joined before anything is freed, as they use the queues, gates and locks
    // released below. A scheduler that was never started or is already stopped passes straight
    // through.
    scheduler_stop_if_running(sch, nullptr);

    for (unsigned int i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        for (unsigned int j = 0; j < d->nb_streams; j++) {
            av_freep(&d->streams[j].dst);
            av_freep(&d->streams[j].dst_finished);
        }
        av_freep(&d->streams);
        av_packet_free(&d->send_pkt);
        choke_gate_uninit(&d->gate);
    }
    av_freep(&sch->demux);

    for (unsigned int i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned int j = 0; j < mux->nb_streams; j++) {
            MuxStreamSlot *ms = &mux->streams[j];
            if (ms->pre_mux_queue) {
                AVPacket *pkt;
                // Packets still parked belong to the FIFO. An entry may be null, the mark for the
                // end of the stream, which av_packet_free accepts.
                while (av_fifo_read(ms->pre_mux_queue, &pkt, 1) >= 0)
                    av_packet_free(&pkt);
                av_fifo_freep2(&ms->pre_mux_queue);
            }
            av_freep(&ms->sub_heartbeat_dst);
        }
        av_freep(&mux->streams);
        av_packet_free(&mux->sub_heartbeat_pkt);
        thread_queue_destroy(&mux->queue);
    }
    av_freep(&sch->mux);

    for (unsigned int i = 0; i < sch->nb_dec; i++) {
        SchDec *dec = &sch->dec[i];
        thread_queue_destroy(&dec->queue);
        av_thread_message_queue_free(&dec->queue_end_ts);
        for (unsigned int j = 0; j < dec->nb_outputs; j++) {
            av_freep(&dec->outputs[j].dst);
            av_freep(&dec->outputs[j].dst_finished);
        }
        av_freep(&dec->outputs);
        av_frame_free(&dec->send_frame);
    }
    av_freep(&sch->dec);

    for (unsigned int i = 0; i < sch->nb_enc; i++) {
        SchEnc *enc = &sch->enc[i];
        av_freep(&enc->dst);
        av_freep(&enc->dst_finished);
        thread_queue_destroy(&enc->queue);
        av_packet_free(&enc->send_pkt);
        if (enc->sq_staged) {
            // Frames staged for the encoder but not handed over belong to this FIFO; as with
            // parked packets, a null entry marks the end.
            AVFrame *f;
            while (av_fifo_read(enc->sq_staged, &f, 1) >= 0)
                av_frame_free(&f);
            av_fifo_freep2(&enc->sq_staged);
        }
    }
    av_freep(&sch->enc);

    for (unsigned int i = 0; i < sch->nb_sq_enc; i++)
        sync_group_free(&sch->sq_enc[i]);
    av_freep(&sch->sq_enc);

    for (unsigned int i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        filter_graph_free_nodes(fg);
        choke_gate_uninit(&fg->gate);
    }
    av_freep(&sch->filters);

    av_freep(&sch->sdp_filename);
    pthread_mutex_destroy(&sch->schedule_lock);
    pthread_mutex_destroy(&sch->mux_ready_lock);
    pthread_mutex_destroy(&sch->finish_lock);
    pthread_cond_destroy(&sch->finish_cond);
    av_freep(psch);
}

int scheduler_set_sdp_path(Scheduler *sch, const char *path)
{
    // The copy is made before the old path is released, so running out of memory leaves the
    // earlier setting in place.
    char *copy = av_strdup(path);
    if (!copy)
        return AVERROR(ENOMEM);
    av_freep(&sch->sdp_filename);
    sch->sdp_filename = copy;
    return 0;
}

// Needed whenever an SDP is to be written: without a writer muxer_launch fails with
// AVERROR(ENOSYS) at the point where the last muxer becomes ready.
void scheduler_set_sdp_writer(Scheduler *sch, SchSdpWriteFunc write_sdp)
{
    sch->sdp_write = write_sdp;
}

// ---------------------------------------------------------------------------
// Construction

int scheduler_add_demuxer(Scheduler *sch, SchThreadFunc func, void *ctx)
{
    unsigned int idx = sch->nb_demux;
    SchDemux *d = array_grow_one(&sch->demux, &sch->nb_demux);
    if (!d)
        return AVERROR(ENOMEM);
    d->av_class = &sch_demux_class;
    task_init(sch, &d->task, SCH_NODE_TYPE_DEMUX, idx, func, ctx);
    d->send_pkt = av_packet_alloc();
    if (!d->send_pkt || choke_gate_init(&d->gate) < 0) {
        av_packet_free(&d->send_pkt);
        // Lowering the count is enough to give the slot back: the next append reuses it and
        // array_grow_one clears it again.
        sch->nb_demux--;
        return AVERROR(ENOMEM);
    }
    return static_cast<int>(idx);
}

int scheduler_add_demuxer_stream(Scheduler *sch, unsigned int demux_idx)
{
    sch_assert(demux_idx < sch->nb_demux);
    SchDemux *d = &sch->demux[demux_idx];
    unsigned int idx = d->nb_streams;
    if (!array_grow_one(&d->streams, &d->nb_streams))
        return AVERROR(ENOMEM);
    return static_cast<int>(idx);
}

// Creates the decoder with its first output and a one-stream packet queue. With send_end_ts set it
// also gets a one-entry message queue, through which it answers each flush from the demuxer with
// the end time of what it decoded (see demux_flush and scheduler_dec_receive).
int scheduler_add_decoder(Scheduler *sch, SchThreadFunc func, void *ctx, int send_end_ts)
{
    unsigned int idx = sch->nb_dec;
    SchDec *dec = array_grow_one(&sch->dec, &sch->nb_dec);
    if (!dec)
        return AVERROR(ENOMEM);
    dec->av_class = &sch_dec_class;
    task_init(sch, &dec->task, SCH_NODE_TYPE_DEC, idx, func, ctx);

    int ret = AVERROR(ENOMEM);
    if (!array_grow_one(&dec->outputs, &dec->nb_outputs))
        goto fail;
    dec->send_frame = av_frame_alloc();
    if (!dec->send_frame)
        goto fail;
    dec->queue = thread_queue_create(1, DEC_QUEUE_SIZE, THREAD_QUEUE_PACKETS);
    if (!dec->queue)
        goto fail;
    if (send_end_ts) {
        ret = av_thread_message_queue_alloc(&dec->queue_end_ts, 1, sizeof(SchEndTs));
        if (ret < 0)
            goto fail;
    }
    return static_cast<int>(idx);
fail:
    thread_queue_destroy(&dec->queue);
    av_frame_free(&dec->send_frame);
    av_freep(&dec->outputs);
    sch->nb_dec--;
    return ret;
}

// Output 0 already exists from scheduler_add_decoder, so the first call for a decoder returns 1.
int scheduler_add_decoder_output(Scheduler *sch, unsigned int dec_idx)
{
    sch_assert(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec[dec_idx];
    unsigned int idx = dec->nb_outputs;
    if (!array_grow_one(&dec->outputs, &dec->nb_outputs))
        return AVERROR(ENOMEM);
    return static_cast<int>(idx);
}

int scheduler_add_filter_graph(Scheduler *sch, unsigned int nb_inputs, unsigned int nb_outputs,
                               SchThreadFunc func, void *ctx)
{
    unsigned int idx = sch->nb_filters;
    SchFilterGraph *fg = array_grow_one(&sch->filters, &sch->nb_filters);
    if (!fg)
        return AVERROR(ENOMEM);
    fg->av_class = &sch_fg_class;
    task_init(sch, &fg->task, SCH_NODE_TYPE_FILTER_IN, idx, func, ctx);

    if (nb_inputs) {
        fg->inputs = static_cast<FilterGraphInput *>(av_calloc(nb_inputs, sizeof(*fg->inputs)));
        if (!fg->inputs)
            goto fail;
    }
    fg->nb_inputs = nb_inputs;
    if (nb_outputs) {
        fg->outputs = static_cast<FilterGraphOutput *>(av_calloc(nb_outputs, sizeof(*fg->outputs)));
        if (!fg->outputs)
            goto fail;
    }
    fg->nb_outputs = nb_outputs;
    // The value nb_inputs, one past the last input, means that the graph waits for no input. The
    // schedule then opens the graph's own gate instead of looking for a source to run. A graph
    // starts this way until it asks for an input in scheduler_filter_receive.
    fg->best_input = nb_inputs;
    if (choke_gate_init(&fg->gate) < 0)
        goto fail;
    // One stream per input plus the command stream, all sharing one bound.
    fg->queue = thread_queue_create(nb_inputs + 1, FRAME_QUEUE_SIZE, THREAD_QUEUE_FRAMES);
    if (!fg->queue) {
        // Released here and not at the label below, because that label is also reached before the
        // gate has been set up.
        choke_gate_uninit(&fg->gate);
        goto fail;
    }
    return static_cast<int>(idx);
fail:
    av_freep(&fg->inputs);
    av_freep(&fg->outputs);
    sch->nb_filters--;
    return AVERROR(ENOMEM);
}

int scheduler_add_encoder(Scheduler *sch, SchThreadFunc func, void *ctx, SchEncOpenFunc open_cb)
{
    unsigned int idx = sch->nb_enc;
    SchEnc *enc = array_grow_one(&sch->enc, &sch->nb_enc);
    if (!enc)
        return AVERROR(ENOMEM);
    enc->av_class = &sch_enc_class;
    task_init(sch, &enc->task, SCH_NODE_TYPE_ENC, idx, func, ctx);
    enc->open_cb = open_cb;
    // An index of -1 means that the encoder belongs to no sync group. The first entry will hold
    // the group, the second the encoder's stream number inside that group's sync queue.
    enc->sq_idx[0] = enc->sq_idx[1] = -1;
    enc->send_pkt = av_packet_alloc();
    enc->queue = thread_queue_create(1, FRAME_QUEUE_SIZE, THREAD_QUEUE_FRAMES);
    if (!enc->send_pkt || !enc->queue) {
        av_packet_free(&enc->send_pkt);
        thread_queue_destroy(&enc->queue);
        sch->nb_enc--;
        return AVERROR(ENOMEM);
    }
    return static_cast<int>(idx);
}

int scheduler_add_muxer(Scheduler *sch, SchThreadFunc func, SchMuxInitFunc init, void *ctx,
                        int sdp_auto, unsigned int thread_queue_size)
{
    unsigned int idx = sch->nb_mux;
    SchMux *mux = array_grow_one(&sch->mux, &sch->nb_mux);
    if (!mux)
        return AVERROR(ENOMEM);
    mux->av_class = &sch_mux_class;
    task_init(sch, &mux->task, SCH_NODE_TYPE_MUX, idx, func, ctx);
    mux->init = init;
    // Only the size is kept here. The queue itself needs the number of streams, which are added
    // later, so start_prepare creates it.
    mux->queue_size = thread_queue_size;
    sch->sdp_auto &= sdp_auto ? 1 : 0;
    return static_cast<int>(idx);
}

int scheduler_add_muxer_stream(Scheduler *sch, unsigned int mux_idx)
{
    sch_assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    unsigned int idx = mux->nb_streams;
    MuxStreamSlot *ms = array_grow_one(&mux->streams, &mux->nb_streams);
    if (!ms)
        return AVERROR(ENOMEM);
    // Room for 8 entries and no automatic growth: mux_park_packet grows the FIFO itself, as that
    // is where the limits on parked packets are applied.
    ms->pre_mux_queue = av_fifo_alloc2(8, sizeof(AVPacket *), 0);
    if (!ms->pre_mux_queue) {
        mux->nb_streams--;
        return AVERROR(ENOMEM);
    }
    ms->last_dts = AV_NOPTS_VALUE;
    ms->max_packets = DEFAULT_MUX_MAX_PACKETS;
    ms->data_threshold = DEFAULT_MUX_DATA_THRESHOLD;
    return static_cast<int>(idx);
}

// Both limits work together: max_packets is looked at only when the parked bytes would exceed
// data_threshold, and only when the FIFO has to grow.
void scheduler_set_mux_stream_buffering(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx,
                                        size_t data_threshold, int max_packets)
{
    sch_assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    sch_assert(stream_idx < mux->nb_streams);
    mux->streams[stream_idx].data_threshold = data_threshold;
    mux->streams[stream_idx].max_packets = max_packets;
}

// Makes the packets of one muxer stream drive a subtitle decoder: scheduler_mux_send_heartbeat
// sends their properties, without data, to the decoders listed here. The scratch packet is made
// once and shared by all streams of the muxer.
int scheduler_add_subtitle_heartbeat(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx,
                                     unsigned int dec_idx)
{
    sch_assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    sch_assert(stream_idx < mux->nb_streams);
    MuxStreamSlot *ms = &mux->streams[stream_idx];
    sch_assert(dec_idx < sch->nb_dec);

    if (!mux->sub_heartbeat_pkt) {
        mux->sub_heartbeat_pkt = av_packet_alloc();
        if (!mux->sub_heartbeat_pkt)
            return AVERROR(ENOMEM);
    }
    unsigned int *slot = array_grow_one(&ms->sub_heartbeat_dst, &ms->nb_sub_heartbeat_dst);
    if (!slot)
        return AVERROR(ENOMEM);
    *slot = dec_idx;
    return 0;
}

int scheduler_add_encoder_sync_group(Scheduler *sch, uint64_t buf_size_us, void *logctx)
{
    unsigned int idx = sch->nb_sq_enc;
    EncoderSyncGroup *sq = array_grow_one(&sch->sq_enc, &sch->nb_sq_enc);
    if (!sq)
        return AVERROR(ENOMEM);
    sq->sq = sync_queue_create(SYNC_QUEUE_FRAMES, static_cast<int64_t>(buf_size_us), logctx);
    sq->frame = av_frame_alloc();
    // The lock is tried last, so when this test fails there is no lock to destroy. The condition
    // variable comes after it, and its failure path therefore has one more step.
    if (!sq->sq || !sq->frame || pthread_mutex_init(&sq->lock, nullptr)) {
        sync_queue_destroy(&sq->sq);
        av_frame_free(&sq->frame);
        sch->nb_sq_enc--;
        return AVERROR(ENOMEM);
    }
    if (pthread_cond_init(&sq->drained, nullptr)) {
        sync_queue_destroy(&sq->sq);
        av_frame_free(&sq->frame);
        pthread_mutex_destroy(&sq->lock);
        sch->nb_sq_enc--;
        return AVERROR(ENOMEM);
    }
    return static_cast<int>(idx);
}

int scheduler_join_encoder_sync_group(Scheduler *sch, unsigned int sq_idx, unsigned int enc_idx,
                                      int limiting, uint64_t max_frames)
{
    sch_assert(sq_idx < sch->nb_sq_enc);
    EncoderSyncGroup *sq = &sch->sq_enc[sq_idx];
    sch_assert(enc_idx < sch->nb_enc);
    SchEnc *enc = &sch->enc[enc_idx];

    // The append works on a copy of the count, and the encoder becomes a member only when the real
    // count is raised at the end. The position in enc_idx must equal the stream number given by
    // the sync queue, because sync_group_collect uses that number to find the encoder.
    unsigned int n = sq->nb_enc_idx;
    unsigned int *slot = array_grow_one(&sq->enc_idx, &n);
    if (!slot)
        return AVERROR(ENOMEM);
    int ret = sync_queue_add_stream(sq->sq, limiting);
    if (ret < 0)
        return ret;
    if (!enc->sq_staged) {
        // This FIFO grows by itself. Its length is held down by the producers instead, which wait
        // in enc_sync_send when too much is staged and another thread is draining it.
        enc->sq_staged = av_fifo_alloc2(4, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
        if (!enc->sq_staged)
            return AVERROR(ENOMEM);
    }
    *slot = enc_idx;
    sq->nb_enc_idx = n;
    enc->sq_idx[0] = static_cast<int>(sq_idx);
    enc->sq_idx[1] = ret;
    // Larger values, such as an INT64_MAX that stands for no limit, set no frame limit on the sync
    // queue.
    if (max_frames < static_cast<uint64_t>(INT64_MAX))
        sync_queue_set_frame_limit(sq->sq, static_cast<unsigned int>(ret), max_frames);
    return 0;
}

// Records an edge on both ends: the sink keeps its one source and the producer adds the sink to
// its list. The asserts admit demuxer to muxer or decoder, decoder to graph or encoder, graph to
// graph or encoder, and encoder to muxer or decoder. A sink can be linked once only; a node type
// of zero means not linked yet. The sink's source is written after the append succeeded, so a
// failed link leaves the sink free.
int scheduler_link(Scheduler *sch, NodeRef src, NodeRef dst)
{
    switch (src.type) {
    case SCH_NODE_TYPE_DEMUX: {
        sch_assert(src.idx < sch->nb_demux && src.idx_stream < sch->demux[src.idx].nb_streams);
        DemuxStreamSlot *ds = &sch->demux[src.idx].streams[src.idx_stream];
        sch_assert(dst.type == SCH_NODE_TYPE_MUX || dst.type == SCH_NODE_TYPE_DEC);
        if (dst.type == SCH_NODE_TYPE_MUX) {
            sch_assert(dst.idx < sch->nb_mux && dst.idx_stream < sch->mux[dst.idx].nb_streams);
            MuxStreamSlot *ms = &sch->mux[dst.idx].streams[dst.idx_stream];
            sch_assert(!ms->src.type);
            int ret = node_list_append(&ds->dst, &ds->dst_finished, &ds->nb_dst, dst);
            if (ret < 0)
                return ret;
            ms->src = src;
        } else {
            sch_assert(dst.idx < sch->nb_dec);
            SchDec *dec = &sch->dec[dst.idx];
            sch_assert(!dec->src.type);
            int ret = node_list_append(&ds->dst, &ds->dst_finished, &ds->nb_dst, dst);
            if (ret < 0)
                return ret;
            dec->src = src;
        }
        return 0;
    }
    case SCH_NODE_TYPE_DEC: {
        sch_assert(src.idx < sch->nb_dec && src.idx_stream < sch->dec[src.idx].nb_outputs);
        DecoderOutputSlot *o = &sch->dec[src.idx].outputs[src.idx_stream];
        sch_assert(dst.type == SCH_NODE_TYPE_FILTER_IN || dst.type == SCH_NODE_TYPE_ENC);
        if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
            sch_assert(dst.idx < sch->nb_filters && dst.idx_stream < sch->filters[dst.idx].nb_inputs);
            FilterGraphInput *fi = &sch->filters[dst.idx].inputs[dst.idx_stream];
            sch_assert(!fi->src.type);
            int ret = node_list_append(&o->dst, &o->dst_finished, &o->nb_dst, dst);
            if (ret < 0)
                return ret;
            fi->src = src;
        } else {
            sch_assert(dst.idx < sch->nb_enc);
            SchEnc *enc = &sch->enc[dst.idx];
            sch_assert(!enc->src.type);
            int ret = node_list_append(&o->dst, &o->dst_finished, &o->nb_dst, dst);
            if (ret < 0)
                return ret;
            enc->src = src;
        }
        return 0;
    }
    case SCH_NODE_TYPE_FILTER_OUT: {
        sch_assert(src.idx < sch->nb_filters && src.idx_stream < sch->filters[src.idx].nb_outputs);
        FilterGraphOutput *fo = &sch->filters[src.idx].outputs[src.idx_stream];
        // A graph output has a single destination, unlike demuxer streams, decoder outputs and
        // encoders, which keep lists.
        sch_assert(!fo->dst.type);
        sch_assert(dst.type == SCH_NODE_TYPE_FILTER_IN || dst.type == SCH_NODE_TYPE_ENC);
        if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
            sch_assert(dst.idx < sch->nb_filters && dst.idx_stream < sch->filters[dst.idx].nb_inputs);
            FilterGraphInput *fi = &sch->filters[dst.idx].inputs[dst.idx_stream];
            sch_assert(!fi->src.type);
            fi->src = src;
        } else {
            sch_assert(dst.idx < sch->nb_enc);
            SchEnc *enc = &sch->enc[dst.idx];
            sch_assert(!enc->src.type);
            enc->src = src;
        }
        fo->dst = dst;
        return 0;
    }
    case SCH_NODE_TYPE_ENC: {
        sch_assert(src.idx < sch->nb_enc);
        SchEnc *enc = &sch->enc[src.idx];
        sch_assert(dst.type == SCH_NODE_TYPE_MUX || dst.type == SCH_NODE_TYPE_DEC);
        if (dst.type == SCH_NODE_TYPE_MUX) {
            sch_assert(dst.idx < sch->nb_mux && dst.idx_stream < sch->mux[dst.idx].nb_streams);
            MuxStreamSlot *ms = &sch->mux[dst.idx].streams[dst.idx_stream];
            sch_assert(!ms->src.type);
            int ret = node_list_append(&enc->dst, &enc->dst_finished, &enc->nb_dst, dst);
            if (ret < 0)
                return ret;
            ms->src = src;
        } else {
            // Loopback decoding: the packets of an encoder are decoded again, which makes it
            // possible for a chain to lead back to where it began. check_acyclic and
            // mark_sync_followers deal with that.
            sch_assert(dst.idx < sch->nb_dec);
            SchDec *dec = &sch->dec[dst.idx];
            sch_assert(!dec->src.type);
            int ret = node_list_append(&enc->dst, &enc->dst_finished, &enc->nb_dst, dst);
            if (ret < 0)
                return ret;
            dec->src = src;
        }
        return 0;
    }
    default:
        sch_assert(src.type == SCH_NODE_TYPE_DEMUX || src.type == SCH_NODE_TYPE_DEC ||
                   src.type == SCH_NODE_TYPE_FILTER_OUT || src.type == SCH_NODE_TYPE_ENC);
        return AVERROR(EINVAL);
    }
}

void scheduler_drop_filter_graph(Scheduler *sch, unsigned int fg_idx)
{
    sch_assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    sch_assert(sch->state == SCH_STATE_UNINIT);
    // Without a parent the graph is neither launched nor stopped. Its slot stays in the array,
    // since removing it would shift the indices by which the other nodes refer to their graphs.
    fg->task.parent = nullptr;
    filter_graph_free_nodes(fg);
    fg->best_input = 0;
    // Counted as exited, so that the fallback in schedule_compute does not open this graph's gate
    // in place of one that can still do something.
    fg->task_exited = 1;
}

// ---------------------------------------------------------------------------
// The schedule

static void unchoke_downstream(Scheduler *sch, NodeRef dst);

// Follows one stream back to whatever produces its data and opens that gate. Decoders and encoders
// have no gate and are passed through. At a graph the walk continues from the input the graph is
// waiting for; a graph that waits for none is the producer itself.
static void unchoke_upstream(Scheduler *sch, NodeRef src)
{
    switch (src.type) {
    case SCH_NODE_TYPE_DEMUX: {
        SchDemux *d = &sch->demux[src.idx];
        // Besides saving work this ends the recursion: opening a demuxer walks downstream, which
        // may walk upstream again through a graph and arrive at the same demuxer.
        if (!d->gate.choked_next)
            return;
        d->gate.choked_next = 0;
        // Whatever the demuxer feeds must be able to move as well.
        for (unsigned int i = 0; i < d->nb_streams; i++)
            if (d->streams[i].nb_dst)
                unchoke_downstream(sch, d->streams[i].dst[0]);
        return;
    }
    case SCH_NODE_TYPE_DEC:
        unchoke_upstream(sch, sch->dec[src.idx].src);
        return;
    case SCH_NODE_TYPE_ENC:
        unchoke_upstream(sch, sch->enc[src.idx].src);
        return;
    case SCH_NODE_TYPE_FILTER_OUT: {
        SchFilterGraph *fg = &sch->filters[src.idx];
        // The graph needs no input now, so nothing further up would help it; its own gate is what
        // holds it.
        if (fg->best_input == fg->nb_inputs)
            fg->gate.choked_next = 0;
        else
            unchoke_upstream(sch, fg->inputs[fg->best_input].src);
        return;
    }
    default:
        return;
    }
}

// A demuxer delivers its streams interleaved. If one of them runs into a graph that is waiting for
// an input from elsewhere, that other source has to run too, or the full queue would block the
// demuxer. The walk stops at muxers, which have no gate.
static void unchoke_downstream(Scheduler *sch, NodeRef dst)
{
    switch (dst.type) {
    case SCH_NODE_TYPE_ENC: {
        SchEnc *enc = &sch->enc[dst.idx];
        for (unsigned int i = 0; i < enc->nb_dst; i++)
            unchoke_downstream(sch, enc->dst[i]);
        return;
    }
    case SCH_NODE_TYPE_DEC: {
        SchDec *dec = &sch->dec[dst.idx];
        for (unsigned int i = 0; i < dec->nb_outputs; i++)
            if (dec->outputs[i].nb_dst)
                unchoke_downstream(sch, dec->outputs[i].dst[0]);
        return;
    }
    case SCH_NODE_TYPE_FILTER_IN: {
        SchFilterGraph *fg = &sch->filters[dst.idx];
        if (fg->best_input == fg->nb_inputs)
            fg->gate.choked_next = 0;
        else
            unchoke_upstream(sch, fg->inputs[fg->best_input].src);
        return;
    }
    default:
        return;
    }
}

// The stream of a follower encoder moves only as its group's leader moves, so
// it never trails on its own account; its chain (through the loopback decoder)
// is kept running instead. Counted as trailing, its unknown start would hold
// back every other input of the group, which the group itself waits for.
static int mux_stream_follows(const Scheduler *sch, const MuxStreamSlot *ms)
{
    return ms->src.type == SCH_NODE_TYPE_ENC && sch->enc[ms->src.idx].follower;
}

// Decides the next state of all gates from the progress of the muxer streams and returns the
// furthest time reached, or AV_NOPTS_VALUE. It only fills choked_next; schedule_refresh applies
// it. With unfinished streams at 1000000, 1050000 and 1300000 microseconds, the first two are
// within the tolerance of the slowest and their sources are opened, the third waits unless it
// shares a source with them, and 1300000 is returned.
int64_t schedule_compute(Scheduler *sch)
{
    int64_t trailing = INT64_MAX;
    int have_trailing = 0, trailing_unknown = 0;
    int64_t output_ts = AV_NOPTS_VALUE;

    for (unsigned int i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned int j = 0; j < mux->nb_streams; j++) {
            MuxStreamSlot *ms = &mux->streams[j];
            // A finished stream will not advance any more; counted as the slowest it would choke
            // all the others for good.
            if (ms->source_finished)
                continue;
            if (mux_stream_follows(sch, ms)) {
                if (ms->last_dts != AV_NOPTS_VALUE)
                    output_ts = output_ts == AV_NOPTS_VALUE ? ms->last_dts : FFMAX(output_ts, ms->last_dts);
                continue;
            }
            if (ms->last_dts == AV_NOPTS_VALUE) {
                trailing_unknown = 1;
                continue;
            }
            have_trailing = 1;
            trailing = FFMIN(trailing, ms->last_dts);
            output_ts = output_ts == AV_NOPTS_VALUE ? ms->last_dts : FFMAX(output_ts, ms->last_dts);
        }
    }
    // As long as one unfinished stream has no time yet, there is no slowest time to compare with.
    // Only the streams without a time qualify then, so those already under way wait for the others
    // to begin.
    if (trailing_unknown)
        have_trailing = 0;

    // Each pass starts with all gates closed and opens only what the walks below reach, so nothing
    // left from the previous pass can keep a gate open.
    for (unsigned int i = 0; i < sch->nb_demux; i++)
        sch->demux[i].gate.choked_next = 1;
    for (unsigned int i = 0; i < sch->nb_filters; i++)
        sch->filters[i].gate.choked_next = 1;

    int have_unchoked = 0;
    for (unsigned int i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned int j = 0; j < mux->nb_streams; j++) {
            MuxStreamSlot *ms = &mux->streams[j];
            if (ms->source_finished)
                continue;
            // Followers are opened without a look at their time, so the loopback chain that feeds
            // them keeps moving.
            if (mux_stream_follows(sch, ms)) {
                unchoke_upstream(sch, ms->src);
                have_unchoked = 1;
                continue;
            }
            int qualifies = have_trailing
                                ? ms->last_dts != AV_NOPTS_VALUE && ms->last_dts - trailing < SCHEDULE_TOLERANCE
                                : ms->last_dts == AV_NOPTS_VALUE;
            if (!qualifies)
                continue;
            unchoke_upstream(sch, ms->src);
            have_unchoked = 1;
        }
    }

    // Let producers of inputs the graph has closed run into their end.
    for (unsigned int i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        for (unsigned int j = 0; j < fg->nb_inputs; j++) {
            FilterGraphInput *fi = &fg->inputs[j];
            if (fi->receive_finished && !fi->send_finished)
                unchoke_upstream(sch, fi->src);
        }
    }

    // Reached when no muxer stream is unfinished. Nodes that are still alive must nevertheless run
    // to their end, so the first one that has not exited is opened. When it ends, demux_done or
    // filter_done refreshes the schedule and the next one gets its turn.
    if (!have_unchoked) {
        int found = 0;
        for (unsigned int i = 0; i < sch->nb_demux && !found; i++) {
            if (!sch->demux[i].task_exited) {
                sch->demux[i].gate.choked_next = 0;
                found = 1;
            }
        }
        for (unsigned int i = 0; i < sch->nb_filters && !found; i++) {
            if (!sch->filters[i].task_exited) {
                sch->filters[i].gate.choked_next = 0;
                found = 1;
            }
        }
    }
    return output_ts;
}

static void demux_choke_apply(Scheduler *sch, SchDemux *d, int choked)
{
    // Passes the gate's state on to the queue directly behind each stream, so that what the
    // demuxer has already queued is held along with it. A muxer's queue is left alone, and so is a
    // graph with several inputs, whose single queue also carries frames from other sources.
    for (unsigned int i = 0; i < d->nb_streams; i++) {
        DemuxStreamSlot *ds = &d->streams[i];
        if (!ds->nb_dst)
            continue;
        NodeRef dst = ds->dst[0];
        ThreadQueue *tq = nullptr;
        switch (dst.type) {
        case SCH_NODE_TYPE_DEC:
            tq = sch->dec[dst.idx].queue;
            break;
        case SCH_NODE_TYPE_ENC:
            tq = sch->enc[dst.idx].queue;
            break;
        case SCH_NODE_TYPE_FILTER_IN:
            if (sch->filters[dst.idx].nb_inputs == 1)
                tq = sch->filters[dst.idx].queue;
            break;
        default:
            break;
        }
        if (tq)
            thread_queue_set_choked(tq, choked);
    }
}

// Call under the schedule lock.
static void schedule_refresh(Scheduler *sch)
{
    // Once the run is being stopped the gates must stay as scheduler_stop left them, so nothing is
    // recomputed.
    if (atomic_get(&sch->terminate))
        return;

    // The present states are noted so that only gates that really change are locked and signalled
    // afterwards. This runs with almost each packet that reaches a muxer stream, and most passes
    // change little.
    for (unsigned int i = 0; i < sch->nb_demux; i++)
        sch->demux[i].gate.choked_prev = atomic_get(&sch->demux[i].gate.choked);
    for (unsigned int i = 0; i < sch->nb_filters; i++)
        sch->filters[i].gate.choked_prev = atomic_get(&sch->filters[i].gate.choked);

    int64_t output_ts = schedule_compute(sch);
    // Stored atomically because scheduler_wait reads it for the progress report without holding
    // the schedule lock.
    atomic_put64(&sch->last_dts, output_ts);

    for (unsigned int i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        if (d->gate.choked_next == d->gate.choked_prev)
            continue;
        choke_gate_set(&d->gate, d->gate.choked_next);
        demux_choke_apply(sch, d, d->gate.choked_next);
    }
    for (unsigned int i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        if (fg->gate.choked_next != fg->gate.choked_prev)
            choke_gate_set(&fg->gate, fg->gate.choked_next);
    }
}

static void schedule_update_locked(Scheduler *sch)
{
    pthread_mutex_lock(&sch->schedule_lock);
    schedule_refresh(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
}

// ---------------------------------------------------------------------------
// Threads

static void *node_thread_main(void *arg);

static int task_launch(TaskThread *task)
{
    // A dropped filter graph has no parent and nothing to run.
    if (!task->parent)
        return 0;
    av_log(task->func_arg, AV_LOG_VERBOSE, "Starting thread...\n");
    sch_assert(!task->thread_running);
    int ret = pthread_create(&task->thread, nullptr, node_thread_main, task);
    if (ret) {
        av_log(task->func_arg, AV_LOG_ERROR, "pthread_create() failed: %s\n", strerror(ret));
        return AVERROR(ret);
    }
    task->thread_running = 1;
    return 0;
}

static int task_join(TaskThread *task)
{
    void *thread_ret = nullptr;
    int ret = pthread_join(task->thread, &thread_ret);
    sch_assert(ret == 0);
    task->thread_running = 0;
    // The node's result travels as an integer inside the thread's return pointer; node_thread_main
    // packs it the same way.
    return static_cast<int>(reinterpret_cast<intptr_t>(thread_ret));
}

static int muxer_flush_pending(Scheduler *sch, unsigned int mux_idx);
static int node_finish(Scheduler *sch, NodeRef node);

// Under the mux-ready lock, or before any thread exists.
static int muxer_launch(Scheduler *sch, unsigned int mux_idx)
{
    SchMux *mux = &sch->mux[mux_idx];
    // Runs the muxer's init callback once its last stream is ready, on the thread that reported
    // that stream or on the one that starts the scheduler. Other threads that want to park packets
    // wait for the lock meanwhile.
    int ret = mux->init ? mux->init(mux->task.func_arg) : 0;
    if (ret < 0)
        return ret;
    sch->nb_mux_ready++;

    // With no SDP to write, a muxer does not depend on the others. The thread is launched before
    // the flush because more packets may be parked than its bounded queue can hold, and somebody
    // must be taking them out.
    if (!sch->sdp_filename && !sch->sdp_auto) {
        ret = task_launch(&mux->task);
        if (ret < 0)
            return ret;
        return muxer_flush_pending(sch, mux_idx);
    }

    // The SDP describes every output, so no muxer writes before all are ready.
    if (sch->nb_mux_ready < sch->nb_mux)
        return 0;

    ret = sch->sdp_write ? sch->sdp_write(sch->sdp_filename) : AVERROR(ENOSYS);
    if (ret < 0) {
        av_log(sch, AV_LOG_ERROR, "Error writing the SDP.\n");
        return ret;
    }
    // This is the call for the last muxer, so it starts all of them, including those whose earlier
    // calls returned without launching anything.
    for (unsigned int i = 0; i < sch->nb_mux; i++) {
        ret = task_launch(&sch->mux[i].task);
        if (ret < 0)
            return ret;
        ret = muxer_flush_pending(sch, i);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int scheduler_mux_stream_ready(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx)
{
    sch_assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    sch_assert(stream_idx < mux->nb_streams);
    int ret = 0;

    pthread_mutex_lock(&sch->mux_ready_lock);
    sch_assert(mux->nb_streams_ready < mux->nb_streams);
    // Before the start only the count is kept, and scheduler_start launches the muxers that are
    // complete by then. Afterwards the call that reports the last stream launches the muxer. Each
    // stream must report once only, which the assert above checks.
    if (++mux->nb_streams_ready == mux->nb_streams && sch->state >= SCH_STATE_STARTED)
        ret = muxer_launch(sch, mux_idx);
    pthread_mutex_unlock(&sch->mux_ready_lock);
    return ret;
}

// Searches depth first from each graph back through its inputs, with its own stack instead of
// recursion. A graph's state is 0 when unseen, 1 while on the current path and 2 when finished. If
// graph 0 is fed by graph 1 and graph 1 by graph 0, the search marks both with 1, meets graph 0
// again and reports a cycle, since neither could ever get its first frame.
static int check_acyclic(Scheduler *sch)
{
    if (!sch->nb_filters)
        return 0;
    struct Pos {
        unsigned int fg;
        unsigned int in;
    };
    uint8_t *state = static_cast<uint8_t *>(av_calloc(sch->nb_filters, 1));
    // One entry per graph is enough: a graph is pushed only while its state is 1, and it enters
    // that state once.
    Pos *stack = static_cast<Pos *>(av_malloc_array(sch->nb_filters, sizeof(Pos)));
    int ret = 0;
    if (!state || !stack) {
        ret = AVERROR(ENOMEM);
        goto out;
    }

    for (unsigned int start = 0; start < sch->nb_filters && !ret; start++) {
        if (state[start])
            continue;
        unsigned int depth = 0;
        Pos cur = {start, 0};
        state[start] = 1;
        while (true) {
            SchFilterGraph *fg = &sch->filters[cur.fg];
            if (cur.in >= fg->nb_inputs) {
                state[cur.fg] = 2;
                if (!depth)
                    break;
                cur = stack[--depth];
                continue;
            }
            // The input index moves on before the position is pushed, so after a pop the search
            // continues with the next input and does not repeat this one.
            NodeRef src = fg->inputs[cur.in++].src;
            // Walk back through decoders and encoders (loopback decoding
            // can close a loop that way); the step bound guards against a
            // decoder/encoder loop with no graph in it.
            unsigned int steps = 0, max_steps = sch->nb_dec + sch->nb_enc + 1;
            while ((src.type == SCH_NODE_TYPE_DEC || src.type == SCH_NODE_TYPE_ENC) && steps++ <= max_steps)
                src = src.type == SCH_NODE_TYPE_DEC ? sch->dec[src.idx].src : sch->enc[src.idx].src;
            if (steps > max_steps || (src.type == SCH_NODE_TYPE_FILTER_OUT && state[src.idx] == 1)) {
                av_log(sch->filters[start].task.func_arg, AV_LOG_ERROR, "Transcoding graph has a cycle\n");
                ret = AVERROR(EINVAL);
                break;
            }
            if (src.type != SCH_NODE_TYPE_FILTER_OUT || state[src.idx] == 2)
                continue;
            stack[depth++] = cur;
            cur = {src.idx, 0};
            state[src.idx] = 1;
        }
    }
out:
    av_freep(&state);
    av_freep(&stack);
    return ret;
}

// An encoder whose frames are made, through a loopback decoder (and graphs),
// from the packets of another encoder of its own sync group can never get
// ahead of that encoder; were it allowed to hold that encoder's frames back,
// neither would ever move again. Such an encoder still ends the group, but no
// longer holds it back.
static int mark_sync_followers(Scheduler *sch)
{
    if (!sch->nb_sq_enc)
        return 0;
    // Visited marks share one array: decoders first, then graphs, then encoders. With 2 decoders
    // and 1 graph, encoder 0 has slot 3. A node is pushed at most once for each starting encoder,
    // so the stack cannot outgrow the number of nodes.
    unsigned int nb_nodes = sch->nb_dec + sch->nb_filters + sch->nb_enc;
    uint8_t *seen = static_cast<uint8_t *>(av_malloc(nb_nodes));
    NodeRef *stack = static_cast<NodeRef *>(av_malloc_array(nb_nodes + 1, sizeof(NodeRef)));
    if (!seen || !stack) {
        av_freep(&seen);
        av_freep(&stack);
        return AVERROR(ENOMEM);
    }
    for (unsigned int e = 0; e < sch->nb_enc; e++) {
        int group = sch->enc[e].sq_idx[0];
        if (group < 0)
            continue;
        // The marks are cleared for each starting encoder, as the same node may lie downstream of
        // several.
        memset(seen, 0, nb_nodes);
        unsigned int depth = 0;
        auto push = [&](NodeRef n) {
            unsigned int slot;
            if (n.type == SCH_NODE_TYPE_DEC)
                slot = n.idx;
            else if (n.type == SCH_NODE_TYPE_FILTER_IN)
                slot = sch->nb_dec + n.idx;
            else if (n.type == SCH_NODE_TYPE_ENC)
                slot = sch->nb_dec + sch->nb_filters + n.idx;
            else
                return;
            if (seen[slot])
                return;
            seen[slot] = 1;
            stack[depth++] = n;
        };
        for (unsigned int i = 0; i < sch->enc[e].nb_dst; i++)
            push(sch->enc[e].dst[i]);
        while (depth) {
            NodeRef n = stack[--depth];
            if (n.type == SCH_NODE_TYPE_DEC) {
                const SchDec *dec = &sch->dec[n.idx];
                for (unsigned int j = 0; j < dec->nb_outputs; j++)
                    for (unsigned int k = 0; k < dec->outputs[j].nb_dst; k++)
                        push(dec->outputs[j].dst[k]);
            } else if (n.type == SCH_NODE_TYPE_FILTER_IN) {
                const SchFilterGraph *fg = &sch->filters[n.idx];
                for (unsigned int j = 0; j < fg->nb_outputs; j++)
                    push(fg->outputs[j].dst);
            } else {
                SchEnc *enc = &sch->enc[n.idx];
                // The starting encoder itself is left out, and so are encoders of other groups,
                // which its group does not wait for. The flag on the encoder is what the schedule
                // tests; the call before it tells the sync queue.
                if (enc->sq_idx[0] == group && n.idx != e) {
                    sync_queue_set_follower(sch->sq_enc[group].sq, static_cast<unsigned int>(enc->sq_idx[1]));
                    enc->follower = 1;
                }
                for (unsigned int j = 0; j < enc->nb_dst; j++)
                    push(enc->dst[j]);
            }
        }
    }
    av_freep(&seen);
    av_freep(&stack);
    return 0;
}

// The muxer's queue is the one whose bound the user sets; a failure to make
// it (size given) or to make room for one more packet in it (size 0) names
// the option.
static void mux_queue_alloc_failed(SchMux *mux, size_t size)
{
    if (size)
        av_log(mux->task.func_arg, AV_LOG_ERROR,
               "Cannot allocate the muxer's packet queue of %zu packets "
               "(set by -thread_queue_size)\n", size);
    else
        av_log(mux->task.func_arg, AV_LOG_ERROR,
               "Cannot allocate a packet in the muxer's queue of %u packets "
               "(set by -thread_queue_size)\n", mux->queue_size ? mux->queue_size
                                                               : (unsigned)DEFAULT_MUX_QUEUE_SIZE);
}

// Checks that all links are in place and creates the muxer queues, whose stream counts are final
// by now. It runs before any thread exists, so a bad graph is reported without anything to stop.
static int start_prepare(Scheduler *sch)
{
    for (unsigned int i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        for (unsigned int j = 0; j < d->nb_streams; j++) {
            if (!d->streams[j].nb_dst) {
                av_log(d->task.func_arg, AV_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", j);
                return AVERROR(EINVAL);
            }
        }
    }

    for (unsigned int i = 0; i < sch->nb_dec; i++) {
        SchDec *dec = &sch->dec[i];
        if (!dec->src.type) {
            av_log(dec->task.func_arg, AV_LOG_ERROR, "Decoder not connected to a source\n");
            return AVERROR(EINVAL);
        }
        for (unsigned int j = 0; j < dec->nb_outputs; j++) {
            if (!dec->outputs[j].nb_dst) {
                av_log(dec->task.func_arg, AV_LOG_ERROR, "Decoder output %u not connected to any sink\n", j);
                return AVERROR(EINVAL);
            }
        }
    }

    for (unsigned int i = 0; i < sch->nb_enc; i++) {
        SchEnc *enc = &sch->enc[i];
        if (!enc->src.type) {
            av_log(enc->task.func_arg, AV_LOG_ERROR, "Encoder not connected to a source\n");
            return AVERROR(EINVAL);
        }
        if (!enc->nb_dst) {
            av_log(enc->task.func_arg, AV_LOG_ERROR, "Encoder not connected to any sink\n");
            return AVERROR(EINVAL);
        }
    }

    for (unsigned int i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned int j = 0; j < mux->nb_streams; j++) {
            if (!mux->streams[j].src.type) {
                av_log(mux->task.func_arg, AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", j);
                return AVERROR(EINVAL);
            }
        }
        if (!mux->queue) {
            size_t size = mux->queue_size ? mux->queue_size : DEFAULT_MUX_QUEUE_SIZE;
            mux->queue = thread_queue_create(mux->nb_streams, size, THREAD_QUEUE_PACKETS);
            if (!mux->queue) {
                mux_queue_alloc_failed(mux, size);
                return AVERROR(ENOMEM);
            }
        }
    }

    for (unsigned int i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        for (unsigned int j = 0; j < fg->nb_inputs; j++) {
            if (!fg->inputs[j].src.type) {
                av_log(fg->task.func_arg, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", j);
                return AVERROR(EINVAL);
            }
        }
        for (unsigned int j = 0; j < fg->nb_outputs; j++) {
            if (!fg->outputs[j].dst.type) {
                av_log(fg->task.func_arg, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", i, j);
                return AVERROR(EINVAL);
            }
        }
    }

    // Comes after the link checks, since the walk reads the source of each input, decoder and
    // encoder on its way.
    int ret = check_acyclic(sch);
    if (ret < 0)
        return ret;
    return mark_sync_followers(sch);
}

int scheduler_start(Scheduler *sch)
{
    int ret = start_prepare(sch);
    if (ret < 0)
        return ret;

    sch_assert(sch->state == SCH_STATE_UNINIT);
    // Must be set before the first launch: scheduler_mux_stream_ready starts a muxer only in this
    // state, and encoder threads may report their streams ready at once.
    sch->state = SCH_STATE_STARTED;

    for (unsigned int i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        // Handles muxers whose streams were all ready before the start. No encoder, graph, decoder
        // or demuxer thread has been launched yet, so none of them can complete a muxer while this
        // loop looks at it. Threads are launched from the sinks towards the sources.
        if (mux->nb_streams_ready == mux->nb_streams) {
            pthread_mutex_lock(&sch->mux_ready_lock);
            ret = muxer_launch(sch, i);
            pthread_mutex_unlock(&sch->mux_ready_lock);
            if (ret < 0)
                goto fail;
        }
    }
    for (unsigned int i = 0; i < sch->nb_enc; i++)
        if ((ret = task_launch(&sch->enc[i].task)) < 0)
            goto fail;
    for (unsigned int i = 0; i < sch->nb_filters; i++)
        if ((ret = task_launch(&sch->filters[i].task)) < 0)
            goto fail;
    for (unsigned int i = 0; i < sch->nb_dec; i++)
        if ((ret = task_launch(&sch->dec[i].task)) < 0)
            goto fail;
    for (unsigned int i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        // Left without a thread. When the run is stopped, task_stop finishes such a demuxer
        // directly.
        if (!d->nb_streams)
            continue;
        if ((ret = task_launch(&d->task)) < 0)
            goto fail;
    }

    // Brings the gates, open since their creation, in line with the first schedule.
    schedule_update_locked(sch);
    return 0;

fail:
    // Some threads may be running already. Stopping joins those and finishes the nodes that were
    // never launched, so the ends of the streams still reach the threads that wait for them.
    scheduler_stop(sch, nullptr);
    return ret;
}

int scheduler_wait(Scheduler *sch, int64_t timeout_us, int64_t *transcode_ts)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The nanoseconds may exceed one second and are carried over. With tv_nsec at 700000000 and a
    // timeout of 1500000 microseconds, the sum is 1200000000: the seconds grow by 1 + 1 and
    // 200000000 nanoseconds remain.
    int64_t ns = deadline.tv_nsec + (timeout_us % 1000000) * 1000;
    deadline.tv_sec += timeout_us / 1000000 + ns / 1000000000;
    deadline.tv_nsec = ns % 1000000000;

    pthread_mutex_lock(&sch->finish_lock);
    // A failure or the end that already happened is reported at once.
    if (sch->nb_mux_done < sch->nb_mux && !sch->task_failed)
        pthread_cond_timedwait(&sch->finish_cond, &sch->finish_lock, &deadline);
    // The condition is evaluated again after the wait, so the result is 1 only if all muxers are
    // done or a task failed. A timeout or a spurious wake-up gives 0, and the caller simply calls
    // again.
    int ret = sch->nb_mux_done == sch->nb_mux || sch->task_failed;
    pthread_mutex_unlock(&sch->finish_lock);

    if (transcode_ts)
        *transcode_ts = atomic_get64(&sch->last_dts);
    return ret;
}

// A node whose thread was never launched is finished here on the caller's thread. Its neighbours
// still need the end of their streams, which otherwise the node's own thread would send.
static int task_stop(Scheduler *sch, TaskThread *task)
{
    if (task->thread_running)
        return task_join(task);
    if (!task->parent)
        return 0;
    return node_finish(sch, task->node);
}

// Keeps the first real error. AVERROR_EOF counts as weaker: given 0, AVERROR_EOF, AVERROR(EIO) and
// AVERROR(ENOMEM) in this order, the result is AVERROR(EIO).
static void merge_result(int *ret, int r)
{
    if ((*ret == 0 || *ret == AVERROR_EOF) && r < 0)
        *ret = r;
}

int scheduler_stop(Scheduler *sch, int64_t *finish_ts)
{
    int ret = 0;

    // Set before the gates are touched. A schedule pass that is under way finishes before the lock
    // below is obtained, and any later one returns at once, so nothing undoes the gate states set
    // here.
    atomic_swap(&sch->terminate, 1);

    pthread_mutex_lock(&sch->schedule_lock);
    for (unsigned int i = 0; i < sch->nb_filters; i++)
        choke_gate_set(&sch->filters[i].gate, 1);
    for (unsigned int i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        choke_gate_set(&d->gate, 1);
        // Whatever the demuxer already queued may drain.
        demux_choke_apply(sch, d, 0);
    }
    pthread_mutex_unlock(&sch->schedule_lock);

    // Joined from the sources to the sinks, so that each stage has received the end of its input
    // by the time its own thread is waited for.
    for (unsigned int i = 0; i < sch->nb_demux; i++)
        merge_result(&ret, task_stop(sch, &sch->demux[i].task));
    for (unsigned int i = 0; i < sch->nb_dec; i++)
        merge_result(&ret, task_stop(sch, &sch->dec[i].task));
    for (unsigned int i = 0; i < sch->nb_filters; i++)
        merge_result(&ret, task_stop(sch, &sch->filters[i].task));
    for (unsigned int i = 0; i < sch->nb_enc; i++)
        merge_result(&ret, task_stop(sch, &sch->enc[i].task));
    for (unsigned int i = 0; i < sch->nb_mux; i++)
        merge_result(&ret, task_stop(sch, &sch->mux[i].task));

    if (finish_ts) {
        // The furthest time any muxer stream has reached, read after the joins so that it includes
        // the last packets.
        int64_t ts = AV_NOPTS_VALUE;
        pthread_mutex_lock(&sch->schedule_lock);
        for (unsigned int i = 0; i < sch->nb_mux; i++)
            for (unsigned int j = 0; j < sch->mux[i].nb_streams; j++) {
                int64_t d = sch->mux[i].streams[j].last_dts;
                if (d != AV_NOPTS_VALUE && (ts == AV_NOPTS_VALUE || d > ts))
                    ts = d;
            }
        pthread_mutex_unlock(&sch->schedule_lock);
        *finish_ts = ts;
    }

    // From now on scheduler_stop_if_running does nothing, so scheduler_destroy does not join the
    // threads a second time.
    sch->state = SCH_STATE_STOPPED;
    return ret;
}

int scheduler_stop_if_running(Scheduler *sch, int64_t *finish_ts)
{
    if (sch->state != SCH_STATE_STARTED) {
        if (finish_ts)
            *finish_ts = AV_NOPTS_VALUE;
        return 0;
    }
    return scheduler_stop(sch, finish_ts);
}

int scheduler_terminating(const Scheduler *sch)
{
    return atomic_get(&sch->terminate);
}

// ---------------------------------------------------------------------------
// Muxer streams

static int mux_park_packet(SchMux *mux, MuxStreamSlot *ms, AVPacket *pkt)
{
    // The FIFO doubles when full. Starting from 8 entries it goes to 16 and on, without a limit
    // while the parked bytes stay within the threshold. Beyond it max_packets applies: with a
    // maximum of 128, a FIFO of 64 may still grow to 128, but at 128 the new size is not larger
    // than the current one and the packet is refused. A maximum of 0 or less refuses any growth
    // beyond the threshold.
    if (!av_fifo_can_write(ms->pre_mux_queue)) {
        size_t cur = av_fifo_can_read(ms->pre_mux_queue);
        size_t pkt_size = pkt ? static_cast<size_t>(pkt->size) : 0;
        size_t limit = SIZE_MAX;
        if (ms->data_size + pkt_size > ms->data_threshold)
            limit = ms->max_packets > 0 ? static_cast<size_t>(ms->max_packets) : 0;
        size_t new_size = FFMIN(2 * cur, limit);
        // The end of the stream always fits: without it the muxer would wait
        // for this stream forever once it starts.
        if (!pkt && new_size <= cur)
            new_size = cur + 1;
        if (new_size <= cur) {
            av_log(mux->task.func_arg, AV_LOG_ERROR, "Too many packets buffered for output stream.\n");
            return AVERROR_BUFFER_TOO_SMALL;
        }
        int ret = av_fifo_grow2(ms->pre_mux_queue, new_size - cur);
        if (ret < 0)
            return ret;
    }

    // A null entry stands for the end of the stream, so the end keeps its place behind the packets
    // parked before it.
    AVPacket *tmp = nullptr;
    if (pkt) {
        tmp = av_packet_alloc();
        if (!tmp)
            return AVERROR(ENOMEM);
        // Takes over the contents and leaves the caller's packet blank, ready for reuse.
        av_packet_move_ref(tmp, pkt);
        ms->data_size += tmp->size;
    }
    av_fifo_write(ms->pre_mux_queue, &tmp, 1);
    return 0;
}

// The way into a muxer for both stream copies and encoded packets; a null packet ends the stream.
// Before the muxer has started the packet is parked, afterwards it goes to the queue, and in both
// cases the stream's progress is then given to the schedule.
static int mux_queue_or_send(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx, AVPacket *pkt)
{
    SchMux *mux = &sch->mux[mux_idx];
    MuxStreamSlot *ms = &mux->streams[stream_idx];
    int64_t end_ts = AV_NOPTS_VALUE;
    int ret = 0;

    // Worked out before the packet is handed over, as parking empties it. The schedule uses the
    // end of the packet: a dts of 90000 with a duration of 3000 in units of 1/90000 gives 1033333
    // microseconds.
    if (pkt && pkt->dts != AV_NOPTS_VALUE)
        end_ts = av_rescale_q(pkt->dts + pkt->duration, pkt->time_base, AV_TIME_BASE_Q);

    int parked = 0;
    if (!atomic_get(&mux->mux_started)) {
        pthread_mutex_lock(&sch->mux_ready_lock);
        // Tested again under the lock, which muxer_flush_pending holds while it empties the FIFOs
        // and sets the flag. With the first test alone, a packet could be parked just after the
        // flush and would not be written.
        if (!atomic_get(&mux->mux_started)) {
            ret = mux_park_packet(mux, ms, pkt);
            parked = 1;
        }
        pthread_mutex_unlock(&sch->mux_ready_lock);
        if (parked && ret < 0)
            return ret;
    }

    if (!parked) {
        if (pkt) {
            // The muxer closed this stream while the parked packets were being flushed. No
            // producer was there to be told, so the next packet gets the answer.
            if (ms->init_eof)
                return AVERROR_EOF;
            ret = thread_queue_send(mux->queue, stream_idx, pkt);
            if (ret == AVERROR(ENOMEM))
                mux_queue_alloc_failed(mux, 0);
            if (ret < 0)
                return ret;
        } else {
            thread_queue_end_send(mux->queue, stream_idx);
        }
    }

    // A packet without a dts says nothing about progress, so the schedule stays as it is.
    if (pkt && end_ts == AV_NOPTS_VALUE)
        return 0;

    pthread_mutex_lock(&sch->schedule_lock);
    if (pkt)
        ms->last_dts = end_ts;
    else
        ms->source_finished = 1;
    // Refreshed with each advance, as this stream may have left the tolerance or may have let
    // others back into it. The schedule lock is taken only after the mux-ready lock has been
    // released.
    schedule_refresh(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
    return 0;
}

// Under the mux-ready lock, right after the muxer thread started.
static int muxer_flush_pending(Scheduler *sch, unsigned int mux_idx)
{
    // Merges the parked streams by time: each round sends the packet with the lowest dts among the
    // heads of the FIFOs. With heads at 0.5 s and 0.3 s the second goes first. Packets without a
    // dts and end marks cannot be ordered and are sent as soon as they reach the head.
    SchMux *mux = &sch->mux[mux_idx];

    while (true) {
        int min_stream = -1;
        AVPacket *min_pkt = nullptr;
        for (unsigned int i = 0; i < mux->nb_streams; i++) {
            MuxStreamSlot *ms = &mux->streams[i];
            AVPacket *pkt;
            if (av_fifo_peek(ms->pre_mux_queue, &pkt, 1, 0) < 0)
                continue;
            if (!pkt || pkt->dts == AV_NOPTS_VALUE) {
                min_stream = static_cast<int>(i);
                break;
            }
            if (min_stream < 0 || av_compare_ts(pkt->dts, pkt->time_base, min_pkt->dts, min_pkt->time_base) < 0) {
                min_stream = static_cast<int>(i);
                min_pkt = pkt;
            }
        }
        if (min_stream < 0)
            break;

        MuxStreamSlot *ms = &mux->streams[min_stream];
        AVPacket *pkt;
        av_fifo_read(ms->pre_mux_queue, &pkt, 1);
        if (pkt) {
            ms->data_size -= pkt->size;
            int ret = 0;
            // After the muxer has closed a stream its remaining parked packets are only freed. The
            // refusal is remembered in init_eof, and the flush goes on with the other streams.
            if (!ms->init_eof)
                ret = thread_queue_send(mux->queue, min_stream, pkt);
            av_packet_free(&pkt);
            if (ret == AVERROR_EOF)
                ms->init_eof = 1;
            else if (ret < 0) {
                if (ret == AVERROR(ENOMEM))
                    mux_queue_alloc_failed(mux, 0);
                return ret;
            }
        } else {
            thread_queue_end_send(mux->queue, min_stream);
        }
    }

    // Set when the FIFOs are empty and while the lock is still held. A producer waiting for the
    // lock then sees the flag and sends to the queue directly, behind everything that was parked,
    // so the order within its stream is kept.
    atomic_put(&mux->mux_started, 1);
    return 0;
}

int scheduler_mux_receive(Scheduler *sch, unsigned int mux_idx, AVPacket *pkt)
{
    sch_assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    int stream_idx = -1;
    int ret = thread_queue_receive(mux->queue, &stream_idx, pkt, 0);
    // Tells the muxer which stream the packet belongs to, in the scheduler's own numbering of this
    // muxer's streams.
    pkt->stream_index = stream_idx;
    return ret;
}

void scheduler_mux_finish_stream(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx)
{
    sch_assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    sch_assert(stream_idx < mux->nb_streams);
    // Closes the receiving side first, so that producers are told to stop, and then marks the
    // stream finished. Without the mark the schedule would go on waiting for a stream that no
    // longer advances.
    thread_queue_end_receive(mux->queue, stream_idx);

    pthread_mutex_lock(&sch->schedule_lock);
    mux->streams[stream_idx].source_finished = 1;
    schedule_refresh(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
}

int scheduler_mux_send_heartbeat(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx,
                                 const AVPacket *pkt)
{
    sch_assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    sch_assert(stream_idx < mux->nb_streams);
    MuxStreamSlot *ms = &mux->streams[stream_idx];

    for (unsigned int i = 0; i < ms->nb_sub_heartbeat_dst; i++) {
        SchDec *dst = &sch->dec[ms->sub_heartbeat_dst[i]];
        // Only the properties are copied, so the decoder gets times without data. The scratch
        // packet belongs to the whole muxer, so heartbeats of one muxer must not be sent from two
        // threads at once.
        int ret = av_packet_copy_props(mux->sub_heartbeat_pkt, pkt);
        if (ret < 0)
            return ret;
        // The result is not needed: a decoder that takes no more input has no use for heartbeats.
        // The packet is cleared afterwards in any case, ready for the next decoder.
        thread_queue_send(dst->queue, 0, mux->sub_heartbeat_pkt);
        av_packet_unref(mux->sub_heartbeat_pkt);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Demuxers

static int demux_send_to_dst(Scheduler *sch, NodeRef dst, uint8_t *finished, AVPacket *pkt,
                             unsigned int flags)
{
    // Delivers one packet, or with a null packet the end, to one destination. All ways of ending
    // meet at the label below, which passes the end on and sets the finished flag; callers skip a
    // flagged destination, so it is ended only once.
    int ret;
    if (dst.type == SCH_NODE_TYPE_MUX) {
        // The flag ends stream copies only, for instance when a copy has reached its end while
        // decoding goes on. Decoders on the same stream still receive the packet.
        if (pkt && (flags & DEMUX_SEND_STREAMCOPY_EOF)) {
            av_packet_unref(pkt);
            pkt = nullptr;
        }
        if (!pkt)
            goto finish;
        ret = mux_queue_or_send(sch, dst.idx, dst.idx_stream, pkt);
        if (ret == AVERROR_EOF)
            goto finish;
        return ret;
    }

    // decoder
    if (!pkt)
        goto finish;
    ret = thread_queue_send(sch->dec[dst.idx].queue, 0, pkt);
    if (ret == AVERROR_EOF)
        goto finish;
    return ret;

finish:
    if (dst.type == SCH_NODE_TYPE_MUX)
        mux_queue_or_send(sch, dst.idx, dst.idx_stream, nullptr);
    else
        thread_queue_end_send(sch->dec[dst.idx].queue, 0);
    *finished = 1;
    // AVERROR_EOF tells the caller that its packet was not taken and must be unreferenced; 0 means
    // that the requested end has been delivered.
    return pkt ? AVERROR_EOF : 0;
}

static int demux_flush(Scheduler *sch, SchDemux *d, AVPacket *pkt)
{
    // The packet must be blank, because a packet without content is what decoders take as a
    // request to flush. On return it carries the latest end time reported by them.
    sch_assert(!pkt->buf && !pkt->data && !pkt->side_data_elems);
    SchEndTs max_end = {AV_NOPTS_VALUE, {0, 1}};

    for (unsigned int i = 0; i < d->nb_streams; i++) {
        DemuxStreamSlot *ds = &d->streams[i];
        for (unsigned int j = 0; j < ds->nb_dst; j++) {
            if (ds->dst_finished[j] || ds->dst[j].type != SCH_NODE_TYPE_DEC)
                continue;
            SchDec *dec = &sch->dec[ds->dst[j].idx];
            int ret = thread_queue_send(dec->queue, 0, pkt);
            if (ret == AVERROR_EOF)
                continue;
            if (ret < 0)
                return ret;
            if (dec->queue_end_ts) {
                SchEndTs ts;
                // Waits until the decoder has drained and answered through scheduler_dec_receive.
                // A decoder that ends instead makes this return AVERROR_EOF (see dec_done), so the
                // demuxer is not left waiting.
                ret = av_thread_message_queue_recv(dec->queue_end_ts, &ts, 0);
                if (ret < 0)
                    return ret;
                // The time bases may differ, so the raw numbers cannot be compared: 240000 in
                // units of 1/48000 is 5 s and later than 441000 in units of 1/90000, which is 4.9
                // s.
                if (ts.ts != AV_NOPTS_VALUE &&
                    (max_end.ts == AV_NOPTS_VALUE || av_compare_ts(ts.ts, ts.tb, max_end.ts, max_end.tb) > 0))
                    max_end = ts;
            }
        }
    }
    pkt->pts = max_end.ts;
    pkt->time_base = max_end.tb;
    return 0;
}

int scheduler_demux_send(Scheduler *sch, unsigned int demux_idx, AVPacket *pkt, unsigned int flags)
{
    sch_assert(demux_idx < sch->nb_demux);
    SchDemux *d = &sch->demux[demux_idx];

    // The point where a demuxer that is too far ahead is held back. Each packet passes here, so it
    // stops within one packet after its gate has closed.
    if (choke_gate_wait(sch, &d->gate))
        return AVERROR_EXIT;

    // A stream index of -1 is a flush request for all decoders behind this demuxer and not a
    // packet of any stream.
    if (pkt->stream_index == -1)
        return demux_flush(sch, d, pkt);

    sch_assert(pkt->stream_index >= 0 && static_cast<unsigned int>(pkt->stream_index) < d->nb_streams);
    DemuxStreamSlot *ds = &d->streams[pkt->stream_index];

    // The last live destination gets the packet itself and earlier ones get references made in
    // send_pkt. With destinations 0 and 2 live and 1 finished, last is 2: 0 gets a reference, 1 is
    // skipped and 2 gets the original.
    int last = -1;
    for (unsigned int i = 0; i < ds->nb_dst; i++)
        if (!ds->dst_finished[i])
            last = static_cast<int>(i);
    if (last < 0) {
        av_packet_unref(pkt);
        return AVERROR_EOF;
    }

    for (int i = 0; i <= last; i++) {
        if (ds->dst_finished[i])
            continue;
        AVPacket *to_send = pkt;
        if (i < last) {
            to_send = d->send_pkt;
            int ret = av_packet_ref(to_send, pkt);
            if (ret < 0)
                return ret;
        }
        int ret = demux_send_to_dst(sch, ds->dst[i], &ds->dst_finished[i], to_send, flags);
        if (ret < 0) {
            av_packet_unref(to_send);
            // One destination that wants no more does not keep the packet from the others.
            if (ret == AVERROR_EOF)
                continue;
            return ret;
        }
    }

    // AVERROR_EOF is returned only when no destination is left, which tells the demuxer that it
    // need not send this stream any more.
    for (unsigned int i = 0; i < ds->nb_dst; i++)
        if (!ds->dst_finished[i])
            return 0;
    return AVERROR_EOF;
}

// Ends whatever the demuxer had not ended itself, so no consumer waits for a source that is gone.
// The exit is recorded afterwards, and the refresh lets the schedule move on to other nodes.
static int demux_done(Scheduler *sch, unsigned int demux_idx)
{
    SchDemux *d = &sch->demux[demux_idx];
    for (unsigned int i = 0; i < d->nb_streams; i++) {
        DemuxStreamSlot *ds = &d->streams[i];
        for (unsigned int j = 0; j < ds->nb_dst; j++) {
            if (ds->dst_finished[j])
                continue;
            demux_send_to_dst(sch, ds->dst[j], &ds->dst_finished[j], nullptr, 0);
        }
    }
    pthread_mutex_lock(&sch->schedule_lock);
    d->task_exited = 1;
    schedule_refresh(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
    return 0;
}

// ---------------------------------------------------------------------------
// Decoders, encoders and graphs

static void filter_input_finish_send(Scheduler *sch, unsigned int fg_idx, unsigned int in_idx)
{
    SchFilterGraph *fg = &sch->filters[fg_idx];
    pthread_mutex_lock(&sch->schedule_lock);
    FilterGraphInput *fi = &fg->inputs[in_idx];
    // An input can be ended more than once, for example when a refused frame ends it and the
    // producer's exit comes later. Only the first call may count, or the commands would be closed
    // while other inputs are still open.
    if (!fi->send_finished) {
        fi->send_finished = 1;
        thread_queue_end_send(fg->queue, in_idx);
        // Once no input can bring anything, commands end too.
        if (++fg->nb_inputs_finished_send == fg->nb_inputs)
            thread_queue_end_send(fg->queue, fg->nb_inputs);
        schedule_refresh(sch);
    }
    pthread_mutex_unlock(&sch->schedule_lock);
}

static int enc_queue_send(SchEnc *enc, AVFrame *frame)
{
    if (!frame) {
        thread_queue_end_send(enc->queue, 0);
        return 0;
    }
    // Once the queue has refused a frame, for whatever reason, later frames get AVERROR_EOF
    // without another attempt. An end is passed on regardless, above.
    if (enc->in_finished)
        return AVERROR_EOF;
    int ret = thread_queue_send(enc->queue, 0, frame);
    if (ret < 0)
        enc->in_finished = 1;
    return ret;
}

// Moves what the group lets through into the members' staging FIFOs.
// Group lock held.
static int sync_group_collect(Scheduler *sch, EncoderSyncGroup *sq)
{
    while (true) {
        // Asks for a frame of any stream the group lets through; a result of 0 or more is the
        // stream's number and so the position in enc_idx.
        int ret = sync_queue_pull(sq->sq, -1, sq->frame);
        if (ret < 0) {
            // A stream that has ended and let everything out ends its
            // encoder now rather than with the whole group: the encoder's
            // last packets may be what another member still waits for.
            for (unsigned int i = 0; i < sq->nb_enc_idx; i++) {
                SchEnc *e = &sch->enc[sq->enc_idx[i]];
                if (e->sq_end_staged)
                    continue;
                // AVERROR(EAGAIN) means that nothing can leave for now, so only streams that are
                // completely done get their end. Any other error ends all members that have not
                // been ended yet.
                if (ret == AVERROR(EAGAIN) &&
                    !sync_queue_stream_done(sq->sq, static_cast<unsigned int>(e->sq_idx[1])))
                    continue;
                AVFrame *end = nullptr;
                if (av_fifo_write(e->sq_staged, &end, 1) < 0)
                    return AVERROR(ENOMEM);
                e->sq_end_staged = 1;
            }
            return 0;
        }
        SchEnc *dst = &sch->enc[sq->enc_idx[ret]];
        // The encoder's end is already staged, and nothing may follow it.
        if (dst->sq_end_staged) {
            av_frame_unref(sq->frame);
            continue;
        }
        AVFrame *f = av_frame_alloc();
        if (!f || av_fifo_write(dst->sq_staged, &f, 1) < 0) {
            av_frame_free(&f);
            av_frame_unref(sq->frame);
            return AVERROR(ENOMEM);
        }
        // The empty frame is staged first and filled afterwards, so that a failed write needs no
        // frame moved back. Nobody sees it empty, as the group lock is held throughout.
        av_frame_move_ref(f, sq->frame);
    }
}

// Hands the staged frames over to the encoders' queues. A queue may be full
// for a long time (its encoder may wait, through a loopback decoder and a
// graph, for the very thread that sends here), so nothing is sent under the
// group lock; one thread at a time drains each encoder, which keeps its
// frames in order. Group lock held on entry and on return.
static int sync_group_drain(Scheduler *sch, EncoderSyncGroup *sq)
{
    int ret = 0;
    // Passes repeat until one finds nothing to do: ending one encoder's stream may stage frames
    // for members that this pass has already left behind.
    int progress = 1;
    while (progress) {
        progress = 0;
        for (unsigned int i = 0; i < sq->nb_enc_idx; i++) {
            SchEnc *dst = &sch->enc[sq->enc_idx[i]];
            // Skips encoders with nothing staged and those another thread is draining; that thread
            // will also take whatever has been added since, as it reads until the FIFO is empty.
            if (dst->sq_draining || !av_fifo_can_read(dst->sq_staged))
                continue;
            dst->sq_draining = 1;
            progress = 1;
            AVFrame *f;
            while (av_fifo_read(dst->sq_staged, &f, 1) >= 0) {
                // The lock is released only around the send. Other threads may stage more frames
                // in the meantime, which the loop picks up in order.
                pthread_mutex_unlock(&sq->lock);
                int r = enc_queue_send(dst, f);
                pthread_mutex_lock(&sq->lock);
                pthread_cond_broadcast(&sq->drained);
                av_frame_free(&f);
                // A refusal becomes the end of that encoder's stream in the sync queue. The value
                // returned from here is then that of the collection, so the thread that happens to
                // drain is not told that its own encoder has ended.
                if (r == AVERROR_EOF) {
                    // The encoder wants no more: its stream of the group
                    // ends, which may let the other streams' frames go.
                    sync_queue_push(sq->sq, static_cast<unsigned int>(dst->sq_idx[1]), nullptr);
                    r = sync_group_collect(sch, sq);
                }
                // Only the first error is kept, and the draining goes on so that the other
                // encoders still get their frames.
                if (r < 0 && ret >= 0)
                    ret = r;
            }
            dst->sq_draining = 0;
            pthread_cond_broadcast(&sq->drained);
        }
    }
    return ret;
}

static int enc_sync_send(Scheduler *sch, SchEnc *enc, AVFrame *frame)
{
    EncoderSyncGroup *sq = &sch->sq_enc[enc->sq_idx[0]];
    int ret;

    // The sync queue may hold the end back, but the schedule must not wait
    // for these streams any more. Done before the group lock: the schedule
    // lock is never taken under it.
    if (!frame) {
        pthread_mutex_lock(&sch->schedule_lock);
        for (unsigned int i = 0; i < enc->nb_dst; i++) {
            if (enc->dst[i].type != SCH_NODE_TYPE_MUX)
                continue;
            sch->mux[enc->dst[i].idx].streams[enc->dst[i].idx_stream].source_finished = 1;
        }
        schedule_refresh(sch);
        pthread_mutex_unlock(&sch->schedule_lock);
    }

    pthread_mutex_lock(&sq->lock);
    ret = sync_queue_push(sq->sq, static_cast<unsigned int>(enc->sq_idx[1]), frame);
    if (ret >= 0)
        ret = sync_group_collect(sch, sq);
    // Drains even if the push failed, since the group may hold staged frames of other members.
    int r = sync_group_drain(sch, sq);
    if (ret >= 0)
        ret = r;
    // While another thread hands this encoder's frames over, its producer
    // waits for them to go, as it would for room in the encoder queue.
    while (enc->sq_draining && av_fifo_can_read(enc->sq_staged) > SYNC_STAGED_MAX)
        pthread_cond_wait(&sq->drained, &sq->lock);
    pthread_mutex_unlock(&sq->lock);
    return ret;
}

static int send_to_encoder(Scheduler *sch, unsigned int enc_idx, AVFrame *frame)
{
    SchEnc *enc = &sch->enc[enc_idx];

    // The encoder is opened by the first frame that arrives, on the sending thread and before the
    // frame is queued, because its settings depend on the frame. An end without any frame passes
    // by without opening anything.
    if (enc->open_cb && frame && !enc->opened) {
        int ret = enc->open_cb(enc->task.func_arg, frame);
        if (ret < 0)
            return ret;
        // A positive result is the number of samples the encoder wants per frame, which the sync
        // queue must know to cut the frames to size. It is permitted only for encoders that belong
        // to a group.
        if (ret > 0) {
            sch_assert(enc->sq_idx[0] >= 0);
            EncoderSyncGroup *sq = &sch->sq_enc[enc->sq_idx[0]];
            pthread_mutex_lock(&sq->lock);
            sync_queue_set_frame_samples(sq->sq, static_cast<unsigned int>(enc->sq_idx[1]), ret);
            pthread_mutex_unlock(&sq->lock);
        }
        enc->opened = 1;
        // A frame that only carried parameters has done its job.
        if (!frame->buf[0]) {
            av_frame_unref(frame);
            return 0;
        }
    }

    return enc->sq_idx[0] >= 0 ? enc_sync_send(sch, enc, frame) : enc_queue_send(enc, frame);
}

// The counterpart of demux_send_to_dst for decoded frames, with the same convention: AVERROR_EOF
// when a frame was refused, 0 when a requested end was delivered, and the finished flag set in
// both cases.
static int dec_send_to_dst(Scheduler *sch, NodeRef dst, uint8_t *finished, AVFrame *frame)
{
    int ret;
    if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
        if (!frame)
            goto finish;
        ret = thread_queue_send(sch->filters[dst.idx].queue, dst.idx_stream, frame);
        if (ret == AVERROR_EOF)
            goto finish;
        return ret;
    }

    if (!frame)
        goto finish;
    ret = send_to_encoder(sch, dst.idx, frame);
    if (ret == AVERROR_EOF)
        goto finish;
    return ret;

finish:
    if (dst.type == SCH_NODE_TYPE_FILTER_IN)
        filter_input_finish_send(sch, dst.idx, dst.idx_stream);
    else
        send_to_encoder(sch, dst.idx, nullptr);
    *finished = 1;
    return frame ? AVERROR_EOF : 0;
}

static int frame_copy_for_dst(AVFrame *dst, const AVFrame *src)
{
    // With data a new reference is enough, as av_frame_ref brings the properties and the layout
    // fields along.
    if (src->buf[0])
        return av_frame_ref(dst, src);
    // A frame without data carries only properties (an end-of-stream time, a
    // heartbeat, parameters); give every destination the same ones.
    int ret = av_frame_copy_props(dst, src);
    if (ret < 0)
        return ret;
    // av_frame_copy_props leaves out what describes the data itself, such as the format, the
    // dimensions and the channel layout. Without these lines a frame that announces parameters
    // would reach all destinations but the last without them.
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->sample_rate = src->sample_rate;
    dst->nb_samples = src->nb_samples;
    dst->opaque = src->opaque;
    ret = av_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret < 0)
        av_frame_unref(dst);
    return ret;
}

int scheduler_dec_send(Scheduler *sch, unsigned int dec_idx, unsigned int out_idx, AVFrame *frame)
{
    sch_assert(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec[dec_idx];
    sch_assert(out_idx < dec->nb_outputs);
    DecoderOutputSlot *o = &dec->outputs[out_idx];

    // Shares the frame among the destinations as scheduler_demux_send does with packets. The
    // copies go through one scratch frame for the whole decoder, so calls must not overlap, not
    // even for different outputs.
    int last = -1;
    for (unsigned int i = 0; i < o->nb_dst; i++)
        if (!o->dst_finished[i])
            last = static_cast<int>(i);
    if (last < 0) {
        av_frame_unref(frame);
        return AVERROR_EOF;
    }

    for (int i = 0; i <= last; i++) {
        if (o->dst_finished[i])
            continue;
        AVFrame *to_send = frame;
        if (i < last) {
            to_send = dec->send_frame;
            int ret = frame_copy_for_dst(to_send, frame);
            if (ret < 0)
                return ret;
        }
        int ret = dec_send_to_dst(sch, o->dst[i], &o->dst_finished[i], to_send);
        if (ret < 0) {
            av_frame_unref(to_send);
            if (ret == AVERROR_EOF)
                continue;
            return ret;
        }
    }

    for (unsigned int i = 0; i < o->nb_dst; i++)
        if (!o->dst_finished[i])
            return 0;
    return AVERROR_EOF;
}

static int packet_has_content(const AVPacket *pkt)
{
    // Heartbeat markers count as content: they are not flush requests.
    return pkt->data || pkt->side_data_elems || pkt->opaque;
}

int scheduler_dec_receive(Scheduler *sch, unsigned int dec_idx, AVPacket *pkt)
{
    sch_assert(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec[dec_idx];

    // The second half of the flush. After a packet without content was received, the next call
    // must bring the end time of the decoded data in the packet's pts and time_base; it is passed
    // to the demuxer waiting in demux_flush before anything else is received.
    if (dec->queue_end_ts && dec->expect_end_ts) {
        SchEndTs ts = {pkt->pts, pkt->time_base};
        int ret = av_thread_message_queue_send(dec->queue_end_ts, &ts, 0);
        if (ret < 0)
            return ret;
        dec->expect_end_ts = 0;
    }

    int idx;
    int ret = thread_queue_receive(dec->queue, &idx, pkt, 0);
    sch_assert(idx == 0 || idx == -1);
    // Notes that an answer is due at the next call. Heartbeats do not count here, or the decoder
    // would answer a question that no demuxer has asked.
    if (ret == 0 && dec->queue_end_ts && !packet_has_content(pkt))
        dec->expect_end_ts = 1;
    return ret;
}

static int dec_done(Scheduler *sch, unsigned int dec_idx)
{
    SchDec *dec = &sch->dec[dec_idx];
    // Refuses further input first, so a producer does not go on filling a queue that nobody reads.
    // Then the outputs still open are ended.
    thread_queue_end_receive(dec->queue, 0);
    // A demuxer waiting for this decoder's end time gets end of stream.
    if (dec->queue_end_ts)
        av_thread_message_queue_set_err_recv(dec->queue_end_ts, AVERROR_EOF);
    for (unsigned int i = 0; i < dec->nb_outputs; i++) {
        DecoderOutputSlot *o = &dec->outputs[i];
        for (unsigned int j = 0; j < o->nb_dst; j++)
            if (!o->dst_finished[j])
                dec_send_to_dst(sch, o->dst[j], &o->dst_finished[j], nullptr);
    }
    return 0;
}

int scheduler_enc_receive(Scheduler *sch, unsigned int enc_idx, AVFrame *frame)
{
    sch_assert(enc_idx < sch->nb_enc);
    int idx;
    return thread_queue_receive(sch->enc[enc_idx].queue, &idx, frame, 0);
}

static int enc_send_to_dst(Scheduler *sch, NodeRef dst, uint8_t *finished, AVPacket *pkt)
{
    int ret;
    // The destination is the muxer's stream or a loopback decoder. As in demux_send_to_dst, a
    // refusal by the destination and a null packet from the caller take the same way out and set
    // the finished flag.
    if (dst.type == SCH_NODE_TYPE_MUX) {
        if (!pkt)
            goto finish;
        ret = mux_queue_or_send(sch, dst.idx, dst.idx_stream, pkt);
        if (ret == AVERROR_EOF)
            goto finish;
        return ret;
    }

    if (!pkt)
        goto finish;
    ret = thread_queue_send(sch->dec[dst.idx].queue, 0, pkt);
    if (ret == AVERROR_EOF)
        goto finish;
    return ret;

finish:
    if (dst.type == SCH_NODE_TYPE_MUX)
        mux_queue_or_send(sch, dst.idx, dst.idx_stream, nullptr);
    else
        thread_queue_end_send(sch->dec[dst.idx].queue, 0);
    *finished = 1;
    return pkt ? AVERROR_EOF : 0;
}

int scheduler_enc_send(Scheduler *sch, unsigned int enc_idx, AVPacket *pkt)
{
    sch_assert(enc_idx < sch->nb_enc);
    SchEnc *enc = &sch->enc[enc_idx];

    int last = -1;
    for (unsigned int i = 0; i < enc->nb_dst; i++)
        if (!enc->dst_finished[i])
            last = static_cast<int>(i);
    if (last < 0) {
        av_packet_unref(pkt);
        // The packet is dropped without an error. Unlike scheduler_demux_send and
        // scheduler_dec_send, this function does not report that the last destination is gone, so
        // the encoder goes on until its input ends.
        return 0;
    }

    for (int i = 0; i <= last; i++) {
        if (enc->dst_finished[i])
            continue;
        AVPacket *to_send = pkt;
        if (i < last) {
            to_send = enc->send_pkt;
            int ret = av_packet_ref(to_send, pkt);
            if (ret < 0)
                return ret;
        }
        int ret = enc_send_to_dst(sch, enc->dst[i], &enc->dst_finished[i], to_send);
        if (ret < 0) {
            av_packet_unref(to_send);
            if (ret == AVERROR_EOF)
                continue;
            return ret;
        }
    }
    return 0;
}

// Runs after the encoder's last packet. Ending the destinations here finishes the muxer streams
// and lets loopback decoders run to their end.
static int enc_done(Scheduler *sch, unsigned int enc_idx)
{
    SchEnc *enc = &sch->enc[enc_idx];
    thread_queue_end_receive(enc->queue, 0);
    for (unsigned int i = 0; i < enc->nb_dst; i++)
        if (!enc->dst_finished[i])
            enc_send_to_dst(sch, enc->dst[i], &enc->dst_finished[i], nullptr);
    return 0;
}

// On entry in_idx names the input the graph wants most, or nb_inputs if it wants none; on success
// it names the stream the frame came from. For a graph with 2 inputs, 0 and 1 are frames of the
// inputs and 2 is a command.
int scheduler_filter_receive(Scheduler *sch, unsigned int fg_idx, unsigned int *in_idx, AVFrame *frame)
{
    sch_assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    sch_assert(*in_idx <= fg->nb_inputs);

    // Only this thread writes best_input, so it may read it unlocked.
    if (*in_idx != fg->best_input) {
        pthread_mutex_lock(&sch->schedule_lock);
        // Steers the schedule: unchoke_upstream follows this input, so a change has to be applied
        // before the thread blocks in the receive below, or the source it needs might stay choked.
        fg->best_input = *in_idx;
        schedule_refresh(sch);
        pthread_mutex_unlock(&sch->schedule_lock);
    }

    if (*in_idx == fg->nb_inputs) {
        int idx;
        // The graph can go on without input, so it only looks for a waiting frame or command and
        // then passes its gate. AVERROR(EAGAIN) means that nothing came and the graph may produce
        // more; AVERROR_EOF means that the run is stopping or that the queue has ended.
        int ret = thread_queue_receive(fg->queue, &idx, frame, THREAD_QUEUE_RECV_NO_WAIT);
        if (ret == 0) {
            *in_idx = static_cast<unsigned int>(idx);
            return 0;
        }
        if (ret == AVERROR_EOF && idx < 0)
            return AVERROR_EOF;
        int terminate = choke_gate_wait(sch, &fg->gate);
        return terminate ? AVERROR_EOF : AVERROR(EAGAIN);
    }

    while (true) {
        int idx;
        int ret = thread_queue_receive(fg->queue, &idx, frame, 0);
        // A negative index means that all streams of the queue have ended, while an end reported
        // for a single stream carries that stream's index.
        if (idx < 0)
            return AVERROR_EOF;
        if (ret == 0) {
            *in_idx = static_cast<unsigned int>(idx);
            return 0;
        }
        // The end of a single input is ignored here: the graph learns of it
        // from the end-of-stream frame that precedes it.
    }
}

void scheduler_filter_finish_input(Scheduler *sch, unsigned int fg_idx, unsigned int in_idx)
{
    sch_assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    sch_assert(in_idx < fg->nb_inputs);

    pthread_mutex_lock(&sch->schedule_lock);
    FilterGraphInput *fi = &fg->inputs[in_idx];
    if (!fi->receive_finished) {
        // Besides refusing more frames, this makes the schedule open the source of the input until
        // it has sent its end; a choked producer would otherwise not find out that it can stop.
        fi->receive_finished = 1;
        thread_queue_end_receive(fg->queue, in_idx);
        // When the last input is closed the command stream is closed with it.
        if (++fg->nb_inputs_finished_receive == fg->nb_inputs)
            thread_queue_end_receive(fg->queue, fg->nb_inputs);
        schedule_refresh(sch);
    }
    pthread_mutex_unlock(&sch->schedule_lock);
}

int scheduler_filter_send(Scheduler *sch, unsigned int fg_idx, unsigned int out_idx, AVFrame *frame)
{
    sch_assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    sch_assert(out_idx < fg->nb_outputs);
    NodeRef dst = fg->outputs[out_idx].dst;

    if (dst.type == SCH_NODE_TYPE_ENC) {
        int ret = send_to_encoder(sch, dst.idx, frame);
        // The encoder refused the frame, so its end is sent right away. The caller still gets
        // AVERROR_EOF and can stop filtering for this output.
        if (ret == AVERROR_EOF)
            send_to_encoder(sch, dst.idx, nullptr);
        return ret;
    }

    if (!frame) {
        filter_input_finish_send(sch, dst.idx, dst.idx_stream);
        return 0;
    }
    int ret = thread_queue_send(sch->filters[dst.idx].queue, dst.idx_stream, frame);
    if (ret == AVERROR_EOF)
        filter_input_finish_send(sch, dst.idx, dst.idx_stream);
    return ret;
}

// Commands use the extra stream behind the inputs and share the queue's bound with the frames.
int scheduler_filter_send_command(Scheduler *sch, unsigned int fg_idx, AVFrame *frame)
{
    sch_assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    return thread_queue_send(fg->queue, fg->nb_inputs, frame);
}

void scheduler_filter_stop_input(Scheduler *sch, unsigned int fg_idx)
{
    sch_assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    pthread_mutex_lock(&sch->schedule_lock);
    // Tells the schedule that the graph can proceed by itself, so its own gate is opened instead
    // of a source. Must be called on the graph's own thread, because scheduler_filter_receive
    // reads this field without a lock.
    fg->best_input = fg->nb_inputs;
    schedule_refresh(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
}

static int filter_done(Scheduler *sch, unsigned int fg_idx)
{
    SchFilterGraph *fg = &sch->filters[fg_idx];
    int ret = 0;

    pthread_mutex_lock(&sch->schedule_lock);
    for (unsigned int i = 0; i < fg->nb_inputs; i++) {
        fg->inputs[i].receive_finished = 1;
        thread_queue_end_receive(fg->queue, i);
    }
    // Set outright instead of counted up, since some inputs may have been closed before by
    // scheduler_filter_finish_input.
    fg->nb_inputs_finished_receive = fg->nb_inputs;
    thread_queue_end_receive(fg->queue, fg->nb_inputs);
    // Released before the outputs are ended: both calls below can take the schedule lock
    // themselves and would deadlock if it were still held.
    pthread_mutex_unlock(&sch->schedule_lock);

    for (unsigned int i = 0; i < fg->nb_outputs; i++) {
        NodeRef dst = fg->outputs[i].dst;
        int err = 0;
        if (dst.type == SCH_NODE_TYPE_ENC)
            err = send_to_encoder(sch, dst.idx, nullptr);
        else if (dst.type == SCH_NODE_TYPE_FILTER_IN)
            filter_input_finish_send(sch, dst.idx, dst.idx_stream);
        // An encoder that had already ended is no failure. Of other errors the first is kept, and
        // the remaining outputs are ended all the same.
        if (err < 0 && err != AVERROR_EOF && !ret)
            ret = err;
    }

    pthread_mutex_lock(&sch->schedule_lock);
    fg->task_exited = 1;
    schedule_refresh(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
    return ret;
}

// Closes all streams of the muxer towards their producers and the schedule, then counts the muxer
// as done. scheduler_wait reports the end of the run when that count reaches the number of muxers.
static int mux_done(Scheduler *sch, unsigned int mux_idx)
{
    SchMux *mux = &sch->mux[mux_idx];

    pthread_mutex_lock(&sch->schedule_lock);
    for (unsigned int i = 0; i < mux->nb_streams; i++) {
        if (mux->queue)
            thread_queue_end_receive(mux->queue, i);
        mux->streams[i].source_finished = 1;
    }
    schedule_refresh(sch);
    pthread_mutex_unlock(&sch->schedule_lock);

    pthread_mutex_lock(&sch->finish_lock);
    sch_assert(sch->nb_mux_done < sch->nb_mux);
    sch->nb_mux_done++;
    pthread_cond_signal(&sch->finish_cond);
    pthread_mutex_unlock(&sch->finish_lock);
    return 0;
}

// Called at the end of a node's thread, or from task_stop for a node that never had one. Either
// way the neighbours receive the ends they wait for.
static int node_finish(Scheduler *sch, NodeRef node)
{
    switch (node.type) {
    case SCH_NODE_TYPE_DEMUX:
        return demux_done(sch, node.idx);
    case SCH_NODE_TYPE_MUX:
        return mux_done(sch, node.idx);
    case SCH_NODE_TYPE_DEC:
        return dec_done(sch, node.idx);
    case SCH_NODE_TYPE_ENC:
        return enc_done(sch, node.idx);
    case SCH_NODE_TYPE_FILTER_IN:
        return filter_done(sch, node.idx);
    default:
        sch_assert(node.type == SCH_NODE_TYPE_DEMUX);
        return AVERROR_BUG;
    }
}

static void *node_thread_main(void *arg)
{
    TaskThread *task = static_cast<TaskThread *>(arg);
    Scheduler *sch = task->parent;

    int ret = task->func(task->func_arg);
    if (ret < 0)
        av_log(task->func_arg, AV_LOG_ERROR, "Task finished with error code: %d (%s)\n", ret, av_err2str(ret));

    // Runs after a failure too, since the neighbours would otherwise wait for data or room that
    // never comes. An error of the task itself takes precedence over one from finishing, and
    // AVERROR_EOF counts as success.
    int err = node_finish(sch, task->node);
    if (ret >= 0 || ret == AVERROR_EOF)
        ret = err;
    if (ret == AVERROR_EOF)
        ret = 0;

    if (ret >= 0) {
        av_log(task->func_arg, AV_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n", 0, "success");
        return reinterpret_cast<void *>(static_cast<intptr_t>(0));
    }

    pthread_mutex_lock(&sch->finish_lock);
    // Makes scheduler_wait return at once, so the main loop can stop the other nodes without
    // waiting for the muxers. Set under the lock, so the wake-up cannot fall between its test and
    // its wait.
    sch->task_failed = 1;
    pthread_cond_signal(&sch->finish_cond);
    pthread_mutex_unlock(&sch->finish_lock);

    av_log(task->func_arg, AV_LOG_ERROR, "Terminating thread with return code %d (%s)\n", ret, av_err2str(ret));
    return reinterpret_cast<void *>(static_cast<intptr_t>(ret));
}

void thread_name_set(const char *name)
{
    // The kernel keeps 15 bytes of a thread name; a longer one is refused.
    char buf[16];
    // Cuts the name to 15 bytes and adds the terminator, so a long name shows up shortened instead
    // of being refused.
    av_strlcpy(buf, name, sizeof(buf));
    pthread_setname_np(pthread_self(), buf);
}
