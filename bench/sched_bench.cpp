// Packets per second through the scheduler with fake nodes, and how many heap
// allocations each packet costs once the run is warm.
//
//   copy:      demuxer -> muxer (stream copy)
//   transcode: demuxer -> decoder -> encoder -> muxer
//
// The fake nodes move data-less packets and frames, so every allocation that
// is counted belongs to the scheduler and its queues.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "vextra_sched.h"

// ---------------------------------------------------------------------------
// Counting allocator: every malloc-family call of the process (the media
// library allocates through posix_memalign) bumps one counter.
static std::atomic<long> g_allocs{0};

extern "C" {
// The C library's own allocator entry points, declared by hand since no public header names them.
// The wrappers below forward here and not to malloc, which would call itself without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

// A malloc defined in the program takes the place of the C library's for the shared libraries as
// well, so their calls are counted too. Relaxed order is enough because the counter is a plain
// tally that guards no other data.
void *malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
// Counts one per call, even if the block grows in place, so the tally is of calls and not of new
// blocks.
void *realloc(void *p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
// Not counted: the counter only rises, and the difference of two readings is the number of
// allocation calls between them, not of blocks still held.
void free(void *p) { __libc_free(p); }
// Failure is told through the return value, and the caller's pointer is written only on success.
int posix_memalign(void **out, size_t align, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    void *p = __libc_memalign(align, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void *aligned_alloc(size_t align, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
void *memalign(size_t align, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
}

// ---------------------------------------------------------------------------
// Fake nodes

namespace {

const AVClass bench_class = {"bench", av_default_item_name, nullptr, LIBAVUTIL_VERSION_INT};

struct Ctx {
    // Must stay the first member: the library's logging takes the first pointer of a context to be
    // its AVClass.
    const AVClass *cls = &bench_class;
    Scheduler *sch = nullptr;
    // The index the scheduler gave this node when it was added; the node functions pass it back
    // with each call.
    unsigned idx = 0;
    long packets = 0;
};

// Sends packets with timestamps 0, 1, 2 and so on in milliseconds. One packet is reused, and its
// fields are set anew on each turn, so nothing depends on what the send leaves in it.
int demux_main(void *arg)
{
    Ctx *c = static_cast<Ctx *>(arg);
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;
    for (long i = 0; i < c->packets; i++) {
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = i;
        pkt->duration = 1;
        pkt->time_base = AVRational{1, 1000};
        ret = scheduler_demux_send(c->sch, c->idx, pkt, 0);
        if (ret < 0)
            break;
    }
    av_packet_free(&pkt);
    // An end or exit code from the send counts as a normal finish; other errors go back to the
    // scheduler.
    return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
}

// Turns each packet into one empty frame that carries only its timing, until a receive or send
// returns a negative code.
int dec_main(void *arg)
{
    Ctx *c = static_cast<Ctx *>(arg);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int ret;
    while ((ret = scheduler_dec_receive(c->sch, c->idx, pkt)) >= 0) {
        frame->pts = pkt->pts;
        frame->pkt_duration = pkt->duration;
        frame->time_base = pkt->time_base;
        av_packet_unref(pkt);
        ret = scheduler_dec_send(c->sch, c->idx, 0, frame);
        if (ret < 0)
            break;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
}

// The mirror of dec_main. Nothing is reordered here, so the decoding timestamp equals the
// presentation timestamp.
int enc_main(void *arg)
{
    Ctx *c = static_cast<Ctx *>(arg);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int ret;
    while ((ret = scheduler_enc_receive(c->sch, c->idx, frame)) >= 0) {
        pkt->pts = pkt->dts = frame->pts;
        pkt->duration = frame->pkt_duration;
        pkt->time_base = frame->time_base;
        av_frame_unref(frame);
        ret = scheduler_enc_send(c->sch, c->idx, pkt);
        if (ret < 0)
            break;
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return ret == AVERROR_EOF ? 0 : ret;
}

int mux_main(void *arg)
{
    Ctx *c = static_cast<Ctx *>(arg);
    AVPacket *pkt = av_packet_alloc();
    while (true) {
        int ret = scheduler_mux_receive(c->sch, c->idx, pkt);
        // A negative index ends the loop and must be tested before the end-of-file code: that code
        // with a valid index ends just one stream, which is reported back before the loop goes on.
        if (pkt->stream_index < 0)
            break;
        if (ret == AVERROR_EOF) {
            scheduler_mux_finish_stream(c->sch, c->idx, pkt->stream_index);
            continue;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
}

// One run of `packets` packets through the chain; returns the allocations
// counted from the start of the scheduler to its stop.
long run_chain(bool transcode, long packets)
{
    // The nodes reach these through raw pointers while they run, so they must live until
    // scheduler_stop has returned.
    Ctx demux, dec, enc, mux;
    Scheduler *sch = scheduler_create();
    demux.sch = dec.sch = enc.sch = mux.sch = sch;
    demux.packets = packets;
    demux.idx = scheduler_add_demuxer(sch, demux_main, &demux);
    scheduler_add_demuxer_stream(sch, demux.idx);
    mux.idx = scheduler_add_muxer(sch, mux_main, nullptr, &mux, 0, 0);
    scheduler_add_muxer_stream(sch, mux.idx);
    scheduler_mux_stream_ready(sch, mux.idx, 0);
    if (transcode) {
        dec.idx = scheduler_add_decoder(sch, dec_main, &dec, 0);
        enc.idx = scheduler_add_encoder(sch, enc_main, &enc, nullptr);
        scheduler_link(sch, sch_demux_stream(demux.idx, 0), sch_dec_in(dec.idx));
        scheduler_link(sch, sch_dec_out(dec.idx, 0), sch_enc(enc.idx));
        scheduler_link(sch, sch_enc(enc.idx), sch_mux_stream(mux.idx, 0));
    } else {
        scheduler_link(sch, sch_demux_stream(demux.idx, 0), sch_mux_stream(mux.idx, 0));
    }

    // Read after the chain is built and again before it is destroyed, so neither of those steps is
    // in the count.
    long before = g_allocs.load();
    if (scheduler_start(sch) < 0)
        abort();
    while (!scheduler_wait(sch, 100000, nullptr)) {
    }
    if (scheduler_stop(sch, nullptr) < 0)
        abort();
    long allocs = g_allocs.load() - before;
    scheduler_destroy(&sch);
    return allocs;
}

void chain_bench(benchmark::State &state, bool transcode)
{
    av_log_set_level(AV_LOG_QUIET);
    const long packets = state.range(0);
    // Allocations that grow with the packet count (start-up costs cancel out).
    long small = run_chain(transcode, packets);
    long large = run_chain(transcode, 2 * packets);

    // The two counted runs above stay outside this timed loop. Each timed turn builds, runs and
    // destroys a whole chain.
    for (auto _ : state)
        run_chain(transcode, packets);

    state.SetItemsProcessed(state.iterations() * packets);
    state.counters["packets_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * packets), benchmark::Counter::kIsRate);
    // The inverted rate is seconds per packet: 100000 packets in 0.05 s give 0.0000005, which the
    // console shows with a nano suffix as 500n.
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * packets),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // With 500 fixed allocations and 2 per packet, 100000 packets cost 200500 and 200000 cost
    // 400500; the difference of 200000 over 100000 packets gives 2.
    state.counters["allocs_per_packet"] = static_cast<double>(large - small) / static_cast<double>(packets);
    state.counters["allocs_per_run"] = static_cast<double>(small);
}

void BM_copy_chain(benchmark::State &state) { chain_bench(state, false); }
void BM_transcode_chain(benchmark::State &state) { chain_bench(state, true); }

}  // namespace

// The benchmark thread waits in scheduler_wait during a run, so its own CPU time would miss the
// work; wall time is measured and is also the base of the rates.
BENCHMARK(BM_copy_chain)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_transcode_chain)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
