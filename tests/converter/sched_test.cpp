// The scheduler driven by scripted fake nodes: validation, start and stop,
// hand-over and end of stream both ways, result merging, parking before the
// header, SDP start order, the schedule computation (a table over the pure
// function), the flow-control window, flush end times and sync groups.
#include <gtest/gtest.h>

#include "case_name.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "compat.h"
#include "log_capture.h"
#include "vextra_sched.h"
#include "vextra_sched_internal.h"

namespace {

// Scripted times count milliseconds, while the scheduler fields read below (last_dts, the finish
// time) count microseconds, so a step of 40 here shows up there as 40000.
const AVRational MS = {1, 1000};

// ---------------------------------------------------------------------------
// Fake nodes. Each node context begins with a log class, as the real records do.

struct Harness;

// Declared ahead of Node because node_class needs the callback's address and every Node in turn
// starts out pointing at node_class.
const char *node_name(void *p);
// libavutil logging takes the AVClass pointer from the start of the context and calls the
// item-name callback. That is how a node's scripted name gets into the log lines that the
// thread-start test searches for "mux0" and "mux1".
const AVClass node_class = {"FakeNode", node_name, nullptr, LIBAVUTIL_VERSION_INT};

// Script for one demuxer stream: packet i gets dts and pts i * dts_step in time base tb. A count
// of 0 gives a stream that never sends a packet, which the parking tests use to have an output
// that stays silent.
struct StreamScript {
    int count = 0;
    int64_t dts_step = 40;
    int64_t duration = 40;
    AVRational tb = MS;
    int payload = 16;  // bytes; 0: no buffer
};

// One record serves all node kinds; each fake reads just the fields of its own section and the
// common ones at the end. A test fills in the script before the start, the node's thread updates
// it during the run, and results are read back after the stop. The class pointer has to stay the
// first field, because logging finds it there.
struct Node {
    const AVClass *cls = &node_class;
    Harness *h = nullptr;
    std::string name;
    // Assigned by the scheduler_add_* call and counted per kind, so a demuxer and a muxer can both
    // have index 0. It stays 0 until the node has been added.
    unsigned idx = 0;  // node index

    // demuxer
    std::vector<StreamScript> streams;
    // The key counts packets over all streams of the demuxer in sending order, not packets of one
    // stream.
    std::map<int, unsigned> flags_at;      // packet number -> send flags
    // The request goes out just before packet number flush_after is sent, so 4 means after packets
    // 0 to 3. The value must be below the total number of packets: once no stream has anything
    // left, the loop ends before this check.
    int flush_after = -1;                   // send a flush request after this many packets
    int64_t flush_pts = AV_NOPTS_VALUE;     // result of the flush request
    AVRational flush_tb = {0, 1};
    int flush_ret = 0;
    int hold_until_terminate = 0;           // send nothing, wait for the stop
    // Runs on the demuxer's thread, so whatever it touches outside its own node needs a lock or an
    // atomic. It is skipped for sends that returned an error or end of stream.
    std::function<void(Node *, int)> after_send;  // hook after every successful send
    // Packet numbers start at 0 within the stream; -1 means that no send on the stream was
    // refused.
    std::vector<int> first_eof_at;          // per stream: packet number whose send returned EOF

    // decoder
    int64_t end_ts = AV_NOPTS_VALUE;        // reported after a flush
    AVRational end_tb = MS;
    int audio_samples = 0;                  // make audio frames of this size
    int param_frame_first = 0;              // first frame carries only parameters
    // The marker is a frame without a buffer whose opaque is 2. fake_fg marks a single input as
    // done only when it sees one, so a decoder that feeds a graph with several inputs needs this
    // set.
    int send_eof_marker = 0;                // send an end frame on output 0 at the end
    int exit_on_flush = 0;
    int dec_frames_sent = 0;

    // filter graph
    unsigned nb_inputs = 0, nb_outputs = 0;
    // When 0, the graph asks for its lowest unfinished input and stays with it until that input
    // ends. When 1, it takes frames from whichever input has one.
    int want_any_input = 0;

    // encoder
    int enc_open_ret = 0;                   // open callback result
    int opened_calls = 0;
    // Stays -1 if the open callback was never called, so a test can tell that case from a frame
    // without a buffer (0).
    int open_frame_had_buf = -1;

    // muxer
    std::map<int, int> finish_after;        // stream -> finish after this many packets
    // Copied from the harness counters as the first thing the muxer thread does, so it shows which
    // headers and SDP files existed when the thread began.
    int started_with_inits = -1;
    int started_with_sdp = -1;

    // every node
    int fail_after = -1;                    // return fail_code after this many items
    int fail_code = 0;
    // Counted by the decoder, encoder and muxer fakes. fake_demux leaves it alone, which lets a
    // test's after_send hook use it as its own counter.
    int items = 0;
    int saw_exit = 0;
};

const char *node_name(void *p) { return static_cast<Node *>(p)->name.c_str(); }

// What one muxer stream received. The data pointers are kept as addresses to compare and must not
// be read through, since the muxer drops its packet reference right after recording it.
struct MuxRecord {
    std::vector<int64_t> dts;
    std::vector<const uint8_t *> data;
    int eof = 0;
};

struct EncRecord {
    std::vector<int64_t> pts;
    std::vector<int> nb_samples;
    int eof = 0;
};

struct Harness;
MuxRecord &mr(Harness &h, unsigned mux, unsigned stream);

// Owns the scheduler, the node records and everything the fake threads report. The destructor body
// runs before the members are destroyed, so the scheduler is torn down while the node contexts it
// points to still exist.
struct Harness {
    Scheduler *sch = scheduler_create();
    // Held through unique_ptr so that a Node's address does not change when the vector grows; the
    // scheduler and the tests keep raw pointers to the nodes.
    std::vector<std::unique_ptr<Node>> nodes;
    // Guards events, mux and enc while node threads run. It is not recursive, so event() and mr()
    // must not be called with it held.
    std::mutex lock;
    std::vector<std::string> events;
    std::map<std::pair<unsigned, unsigned>, MuxRecord> mux;  // (muxer, stream)
    std::map<unsigned, EncRecord> enc;
    std::atomic<int> inits{0};
    std::atomic<int> sdp_written{0};

    ~Harness() { scheduler_destroy(&sch); }

    // Creates the record only; the caller still has to register it with the scheduler and store
    // the returned index.
    Node *node(const std::string &name)
    {
        nodes.push_back(std::make_unique<Node>());
        Node *n = nodes.back().get();
        n->h = this;
        n->name = name;
        return n;
    }
    void event(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
};

// A stream that received nothing gets an empty record here, so checks for 0 packets work without a
// special case. The lock covers the lookup alone: the returned reference stays valid because map
// entries do not move, but its contents should be read once the muxer thread has ended.
MuxRecord &mr(Harness &h, unsigned mux, unsigned stream)
{
    std::lock_guard<std::mutex> g(h.lock);
    return h.mux[{mux, stream}];
}

// ---- demuxer

int64_t stream_dts(const StreamScript &s, int i) { return i * s.dts_step; }

// Sends the scripted packets merged by time across streams. With steps 40 and 23 the order is
// stream 0 at 0, stream 1 at 0, stream 1 at 23, stream 0 at 40, stream 1 at 46. End of stream on
// one stream removes just that stream; a stop or a real error ends the whole loop.
int fake_demux(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    Scheduler *sch = n->h->sch;
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;

    // Keeps the demuxer alive and silent for the whole run, so its outputs never get a timestamp
    // and the run ends only through scheduler_stop.
    if (n->hold_until_terminate) {
        while (!scheduler_terminating(sch))
            sched_yield();
        av_packet_free(&pkt);
        return 0;
    }

    std::vector<int> sent(n->streams.size(), 0);
    std::vector<int> done(n->streams.size(), 0);
    n->first_eof_at.assign(n->streams.size(), -1);
    int total = 0;
    while (true) {
        // The stream whose next packet has the smallest dts goes next.
        int s = -1;
        for (size_t i = 0; i < n->streams.size(); i++) {
            if (done[i] || sent[i] >= n->streams[i].count)
                continue;
            // Compared across time bases, since streams may use different ones. The strict "less
            // than" gives a tie to the lower stream index.
            if (s < 0 || av_compare_ts(stream_dts(n->streams[i], sent[i]), n->streams[i].tb,
                                       stream_dts(n->streams[s], sent[s]), n->streams[s].tb) < 0)
                s = static_cast<int>(i);
        }
        if (s < 0)
            break;

        // A flush request is an empty packet with stream index -1. The scheduler answers through
        // the same packet, so pts and time_base are saved before the packet is reused. A negative
        // result becomes the thread's own result.
        if (total == n->flush_after) {
            av_packet_unref(pkt);
            pkt->stream_index = -1;
            n->flush_ret = scheduler_demux_send(sch, n->idx, pkt, 0);
            n->flush_pts = pkt->pts;
            n->flush_tb = pkt->time_base;
            if (n->flush_ret < 0) {
                ret = n->flush_ret;
                break;
            }
        }
        // Checked before sending, so fail_after = 1 lets packet 0 through and fails in place of
        // packet 1.
        if (n->fail_after >= 0 && total == n->fail_after) {
            ret = n->fail_code;
            break;
        }

        const StreamScript &st = n->streams[s];
        // Clears whatever the last send or flush left behind, such as the flush answer's pts and
        // the stream index of -1.
        av_packet_unref(pkt);
        if (st.payload)
            av_new_packet(pkt, st.payload);
        pkt->stream_index = s;
        pkt->dts = pkt->pts = stream_dts(st, sent[s]);
        pkt->duration = st.duration;
        pkt->time_base = st.tb;
        // The count() check avoids operator[] on a missing key, which would add an entry to the
        // script.
        unsigned flags = n->flags_at.count(total) ? n->flags_at[total] : 0;
        int r = scheduler_demux_send(sch, n->idx, pkt, flags);
        // Counted before the result is looked at, so a refused packet uses up its number as well.
        // That is why first_eof_at takes sent[s] - 1 below.
        sent[s]++;
        total++;
        // A stop in progress is not a failure: the loop ends with ret still 0 and the node only
        // notes that it saw the exit.
        if (r == AVERROR_EXIT) {
            n->saw_exit = 1;
            break;
        }
        // Nobody wants this stream any longer. The others go on, and the loop ends by itself when
        // no stream is left to choose.
        if (r == AVERROR_EOF) {
            if (n->first_eof_at[s] < 0)
                n->first_eof_at[s] = sent[s] - 1;
            done[s] = 1;
            continue;
        }
        if (r < 0) {
            ret = r;
            break;
        }
        if (n->after_send)
            n->after_send(n, s);
    }
    av_packet_free(&pkt);
    return ret;
}

// ---- decoder

AVFrame *make_frame(Node *n, const AVPacket *pkt)
{
    // Builds the one frame that stands for a packet. Audio times are derived from the number of
    // frames made so far, not from the packet: with 960 samples per frame, frame 3 gets pts 2880
    // in 1/48000 units. Video frames take over the packet's pts, duration and time base.
    AVFrame *f = av_frame_alloc();
    if (n->audio_samples) {
        f->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&f->ch_layout, 1);
        f->sample_rate = 48000;
        f->nb_samples = n->audio_samples;
        f->time_base = AVRational{1, 48000};
        f->pts = static_cast<int64_t>(n->dec_frames_sent) * n->audio_samples;
    } else {
        f->format = AV_PIX_FMT_GRAY8;
        f->width = f->height = 16;
        f->pts = pkt->pts;
        COMPAT_FRAME_DURATION(f) = pkt->duration;
        f->time_base = pkt->time_base;
    }
    // Having a buffer is what tells a real frame from the parameter-only frame and the end marker,
    // both of which have buf[0] null.
    av_frame_get_buffer(f, 0);
    return f;
}

// Turns each packet into one frame and offers it to all outputs. The packet passed to
// scheduler_dec_receive works both ways: after a flush request it carries this decoder's end time
// back on the next call.
int fake_dec(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    Scheduler *sch = n->h->sch;
    AVPacket *pkt = av_packet_alloc();
    int ret = 0;

    if (n->param_frame_first) {
        // Unreferencing resets all fields, so only the format, sample rate and time base set here
        // remain. The encoder's open callback then sees parameters without any data.
        AVFrame *pf = make_frame(n, pkt);
        av_frame_unref(pf);
        pf->format = n->audio_samples ? static_cast<int>(AV_SAMPLE_FMT_S16) : static_cast<int>(AV_PIX_FMT_GRAY8);
        pf->sample_rate = 48000;
        pf->time_base = AVRational{1, 48000};
        ret = scheduler_dec_send(sch, n->idx, 0, pf);
        av_frame_free(&pf);
        // An encoder that already wants no more is no reason to fail, so end of stream is
        // tolerated and the decoder goes on to read its packets.
        if (ret < 0 && ret != AVERROR_EOF)
            goto end;
        ret = 0;
    }

    while (true) {
        ret = scheduler_dec_receive(sch, n->idx, pkt);
        if (ret == AVERROR_EOF) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        // A packet with no data, no side data and no opaque is a flush request. A scripted stream
        // with payload 0 produces packets that look just like one, so such a stream should not
        // feed this decoder.
        if (!pkt->data && !pkt->side_data_elems && !pkt->opaque) {
            // flush request: report where this decoder ended
            n->h->event(n->name + " flush");
            // Leaves without reporting an end time, which is how a test gets a demuxer to wait on
            // a decoder that goes away. ret is not negative here, so the thread still ends
            // normally.
            if (n->exit_on_flush)
                break;
            av_packet_unref(pkt);
            // Filled in for the next scheduler_dec_receive call, which hands the time to the
            // demuxer waiting on its flush.
            pkt->pts = n->end_ts;
            pkt->time_base = n->end_tb;
            continue;
        }
        // The failing packet has been received but makes no frame, so fail_after = 0 means that
        // nothing reaches the encoder.
        if (n->fail_after >= 0 && n->items == n->fail_after) {
            ret = n->fail_code;
            break;
        }
        n->items++;
        AVFrame *f = make_frame(n, pkt);
        av_packet_unref(pkt);
        // Every output gets the frame; the decoder is done when none wants more.
        unsigned nb_out = sch->dec[n->idx].nb_outputs, nb_eof = 0;
        ret = 0;
        for (unsigned o = 0; o < nb_out; o++) {
            // Each output gets a reference of its own, so a send that takes over the frame's
            // contents leaves the frame intact for the next output.
            AVFrame *copy = av_frame_clone(f);
            int r = scheduler_dec_send(sch, n->idx, o, copy);
            av_frame_free(&copy);
            if (r == AVERROR_EOF)
                nb_eof++;
            else if (r < 0 && !ret)
                ret = r;
        }
        // With two outputs, one refusal leaves the decoder running for the other; it ends when
        // both refuse the same frame. A real error has priority over this count.
        if (!ret && nb_eof == nb_out)
            ret = AVERROR_EOF;
        av_frame_free(&f);
        // Counts offered frames, including one that every output refused. Audio pts values are
        // built from this number.
        n->dec_frames_sent++;
        if (ret == AVERROR_EOF) {
            n->h->event(n->name + " consumers done");
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
    }
    // Goes to output 0 only, so the output that leads to a filter graph must be number 0. A
    // consumer that has already finished may refuse it without turning the run into a failure.
    if (ret >= 0 && n->send_eof_marker) {
        AVFrame *f = av_frame_alloc();
        f->opaque = reinterpret_cast<void *>(static_cast<intptr_t>(2));
        int r = scheduler_dec_send(sch, n->idx, 0, f);
        av_frame_free(&f);
        if (r < 0 && r != AVERROR_EOF)
            ret = r;
    }
end:
    av_packet_free(&pkt);
    return ret;
}

// ---- filter graph: forwards frames of input i to output min(i, outputs-1)

int fake_fg(void *arg)
{
    // Reads until all inputs have ended, then closes the outputs that are still open. Inputs end
    // one by one through marker frames, or all together when the receive call returns end of file.
    Node *n = static_cast<Node *>(arg);
    Scheduler *sch = n->h->sch;
    AVFrame *f = av_frame_alloc();
    std::vector<int> in_done(n->nb_inputs, 0);
    std::vector<int> out_done(n->nb_outputs, 0);
    int ret = 0;

    while (true) {
        // The value nb_inputs means "no input in particular". Otherwise the lowest input that has
        // not ended is requested, so with two inputs nothing is asked from input 1 until input 0
        // is done.
        unsigned want = n->nb_inputs;
        if (!n->want_any_input)
            for (unsigned i = 0; i < n->nb_inputs; i++)
                if (!in_done[i]) {
                    want = i;
                    break;
                }
        unsigned in = want;
        // The index works both ways: it goes in as the wanted input and comes back as the input
        // the frame belongs to.
        ret = scheduler_filter_receive(sch, n->idx, &in, f);
        // No frame this time; going round again works out the wanted input afresh.
        if (ret == AVERROR(EAGAIN))
            continue;
        if (ret == AVERROR_EOF) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        // One past the last input marks a command rather than a media frame. It has to be handled
        // before the code below, which uses the index to address in_done and the outputs.
        if (in == n->nb_inputs) {
            n->h->event(n->name + " command");
            av_frame_unref(f);
            continue;
        }
        // End marker of a single input. The scheduler is told that the input is finished, and the
        // graph carries on until the last input has been marked.
        if (!f->buf[0] && f->opaque == reinterpret_cast<void *>(static_cast<intptr_t>(2))) {
            in_done[in] = 1;
            scheduler_filter_finish_input(sch, n->idx, in);
            av_frame_unref(f);
            bool all = true;
            for (int d : in_done)
                all = all && d;
            if (all)
                break;
            continue;
        }
        // Surplus inputs share the last output: with two inputs and one output, both go to output
        // 0. The graph needs at least one output for this to hold.
        unsigned out = in < n->nb_outputs ? in : n->nb_outputs - 1;
        // Frames for a closed output are dropped, but the input is still read, so the other inputs
        // and outputs keep moving.
        if (out_done[out]) {
            av_frame_unref(f);
            continue;
        }
        ret = scheduler_filter_send(sch, n->idx, out, f);
        av_frame_unref(f);
        if (ret == AVERROR_EOF) {
            out_done[out] = 1;
            ret = 0;
        } else if (ret < 0) {
            break;
        }
    }
    // A null frame tells the scheduler that the output has ended. It is sent after an error too,
    // so the encoders behind the graph still get their end; outputs that refused a frame earlier
    // are skipped.
    for (unsigned o = 0; o < n->nb_outputs; o++)
        if (!out_done[o])
            scheduler_filter_send(sch, n->idx, o, nullptr);
    av_frame_free(&f);
    return ret;
}

// ---- encoder

int fake_enc_open(void *arg, const AVFrame *frame)
{
    // Records that the callback ran and whether its frame had data. A positive enc_open_ret acts
    // as a frame size in samples and is accepted only for encoders in a sync group; 0 asks for
    // nothing.
    Node *n = static_cast<Node *>(arg);
    n->opened_calls++;
    n->open_frame_had_buf = frame->buf[0] != nullptr;
    return n->enc_open_ret;
}

int fake_enc(void *arg)
{
    // Makes one small packet per frame and copies the timing over, so the muxer records can be
    // checked against the decoder's frames.
    Node *n = static_cast<Node *>(arg);
    Scheduler *sch = n->h->sch;
    AVFrame *f = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret;
    while (true) {
        ret = scheduler_enc_receive(sch, n->idx, f);
        if (ret == AVERROR_EOF) {
            // Counted rather than set, so that a second end of stream would show up in a test as
            // 2.
            std::lock_guard<std::mutex> g(n->h->lock);
            n->h->enc[n->idx].eof++;
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        {
            // Recorded before the scripted failure is checked, so the frame on which the encoder
            // fails is part of the record.
            std::lock_guard<std::mutex> g(n->h->lock);
            n->h->enc[n->idx].pts.push_back(f->pts);
            n->h->enc[n->idx].nb_samples.push_back(f->nb_samples);
        }
        if (n->fail_after >= 0 && n->items == n->fail_after) {
            ret = n->fail_code;
            break;
        }
        n->items++;
        av_new_packet(pkt, 8);
        pkt->pts = pkt->dts = f->pts;
        // Audio durations are the sample count, which fits the 1/48000 time base of the audio
        // frames; video frames have no samples and use their own duration.
        pkt->duration = f->nb_samples ? f->nb_samples : COMPAT_FRAME_DURATION(f);
        pkt->time_base = f->time_base;
        av_frame_unref(f);
        ret = scheduler_enc_send(sch, n->idx, pkt);
        av_packet_unref(pkt);
        // Any refusal, including end of file from a finished muxer stream, ends the thread with
        // that code. The scheduler does not count end of file as an error, as the result table
        // below shows.
        if (ret < 0)
            break;
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    return ret;
}

// ---- muxer

int fake_mux_init(void *arg)
{
    // The counter goes up even when the callback is scripted to fail, so inits counts calls and
    // not successes.
    Node *n = static_cast<Node *>(arg);
    n->h->inits++;
    n->h->event(n->name + " init");
    return n->fail_after == -2 ? n->fail_code : 0;
}

int fake_sdp_write(const char *path);
// The writer callback receives a path and no context, so the harness has to be reached through a
// global. A test that installs the callback sets this first and clears it before its harness goes
// away.
Harness *sdp_harness = nullptr;
int fake_sdp_write(const char *path)
{
    sdp_harness->sdp_written++;
    // A null path means that the scheduler asked for the automatic SDP and not for a named file.
    sdp_harness->event(std::string("sdp ") + (path ? path : "(auto)"));
    return 0;
}

int fake_mux(void *arg)
{
    // Stores what arrives per stream until the scheduler reports the end of the whole muxer. The
    // two counters are copied before the first receive, because they have to describe the moment
    // the thread started.
    Node *n = static_cast<Node *>(arg);
    Scheduler *sch = n->h->sch;
    n->started_with_inits = n->h->inits.load();
    n->started_with_sdp = n->h->sdp_written.load();
    AVPacket *pkt = av_packet_alloc();
    std::map<int, int> count;
    int ret = 0;
    while (true) {
        ret = scheduler_mux_receive(sch, n->idx, pkt);
        // A negative stream index means that no stream is left, whatever ret says, so it is tested
        // before the per-stream end below.
        if (pkt->stream_index < 0) {
            ret = 0;
            break;
        }
        int s = pkt->stream_index;
        // End of one stream only. It is acknowledged through scheduler_mux_finish_stream, and the
        // loop goes on with the remaining streams.
        if (ret == AVERROR_EOF) {
            {
                std::lock_guard<std::mutex> g(n->h->lock);
                n->h->mux[{n->idx, static_cast<unsigned>(s)}].eof++;
            }
            scheduler_mux_finish_stream(sch, n->idx, s);
            continue;
        }
        {
            // The packet is recorded before the failure and finish scripts are applied, so the
            // last accepted packet appears in the record as well.
            std::lock_guard<std::mutex> g(n->h->lock);
            MuxRecord &r = n->h->mux[{n->idx, static_cast<unsigned>(s)}];
            r.dts.push_back(pkt->dts);
            r.data.push_back(pkt->data);
        }
        av_packet_unref(pkt);
        if (n->fail_after >= 0 && n->items == n->fail_after) {
            ret = n->fail_code;
            break;
        }
        n->items++;
        // With a value of 5 the stream is closed right after its fifth packet. The equality test
        // makes this call once, even if packets that were already queued still arrive.
        if (n->finish_after.count(s) && ++count[s] == n->finish_after[s])
            scheduler_mux_finish_stream(sch, n->idx, s);
    }
    av_packet_free(&pkt);
    return ret;
}

// ---------------------------------------------------------------------------
// Graph building helpers

Node *add_demux(Harness &h, const std::string &name, std::vector<StreamScript> streams)
{
    // The scheduler numbers streams in the order they are added, and fake_demux uses the script's
    // position as the stream index, so the two must agree.
    Node *n = h.node(name);
    n->streams = std::move(streams);
    n->idx = scheduler_add_demuxer(h.sch, fake_demux, n);
    for (size_t i = 0; i < n->streams.size(); i++)
        EXPECT_EQ(scheduler_add_demuxer_stream(h.sch, n->idx), static_cast<int>(i));
    return n;
}

Node *add_mux(Harness &h, const std::string &name, unsigned streams, bool ready = true, int sdp_auto = 0)
{
    Node *n = h.node(name);
    // With ready = false the streams stay unready, which holds back the header and makes packets
    // park until the test calls scheduler_mux_stream_ready itself.
    n->idx = scheduler_add_muxer(h.sch, fake_mux, fake_mux_init, n, sdp_auto, 0);
    for (unsigned i = 0; i < streams; i++) {
        EXPECT_EQ(scheduler_add_muxer_stream(h.sch, n->idx), static_cast<int>(i));
        if (ready) {
            EXPECT_EQ(scheduler_mux_stream_ready(h.sch, n->idx, i), 0);
        }
    }
    return n;
}

Node *add_dec(Harness &h, const std::string &name, int end_ts = 0)
{
    // The flush tests pass end_ts = 1 so that a flush waits for this decoder's end time.
    Node *n = h.node(name);
    n->idx = scheduler_add_decoder(h.sch, fake_dec, n, end_ts);
    return n;
}

Node *add_enc(Harness &h, const std::string &name, bool open_cb = false)
{
    Node *n = h.node(name);
    n->idx = scheduler_add_encoder(h.sch, fake_enc, n, open_cb ? fake_enc_open : nullptr);
    return n;
}

Node *add_fg(Harness &h, const std::string &name, unsigned in, unsigned out)
{
    Node *n = h.node(name);
    n->nb_inputs = in;
    n->nb_outputs = out;
    n->idx = scheduler_add_filter_graph(h.sch, in, out, fake_fg, n);
    return n;
}

// ASSERT_EQ leaves only the function it stands in, so after a failed link the calling test records
// the failure and still goes on.
void link(Harness &h, NodeRef a, NodeRef b) { ASSERT_EQ(scheduler_link(h.sch, a, b), 0); }

// Runs the started scheduler to its end (with a watchdog) and stops it.
int run_to_end(Harness &h, int64_t *finish_ts = nullptr)
{
    // Waits in short steps so that a hanging graph is noticed after 20 seconds. Even then the
    // scheduler is stopped, and its merged result is returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int64_t ts;
    while (!scheduler_wait(h.sch, 100000, &ts)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "run did not finish";
            break;
        }
    }
    return scheduler_stop(h.sch, finish_ts);
}

StreamScript stream(int count, int64_t step = 40, int payload = 16)
{
    // Duration equals the step, so packets follow each other without gaps and a stream ends at
    // count * step: 50 packets of 40 end at 2000 ms.
    StreamScript s;
    s.count = count;
    s.dts_step = step;
    s.duration = step;
    s.payload = payload;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation and the cycle check

struct ValidateCase {
    // Text expected in the error log; the test's name is derived from it too.
    const char *message;
    std::function<void(Harness &)> build;
};

class sched_validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(sched_validate, StartRefusesAnIncompleteGraph)
{
    Harness h;
    GetParam().build(h);
    // Capturing begins after the graph is built, so the message must come from the start call. The
    // state check at the end shows that the refusal came before anything had been started.
    LogCapture log;
    EXPECT_EQ(scheduler_start(h.sch), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains(GetParam().message, AV_LOG_ERROR)) << log.dump();
    EXPECT_EQ(h.sch->state, SCH_STATE_UNINIT);
}

INSTANTIATE_TEST_SUITE_P(
    cases, sched_validate,
    ::testing::Values(
        ValidateCase{"Demuxer stream 1 not connected to any sink",
                     [](Harness &h) {
                         // Two streams, one link: stream 1 is left open.
                         Node *d = add_demux(h, "in", {stream(1), stream(1)});
                         Node *m = add_mux(h, "out", 1);
                         link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
                     }},
        ValidateCase{"Decoder not connected to a source",
                     [](Harness &h) {
                         // The path from decoder to muxer is complete; only the decoder's input is
                         // missing.
                         Node *dec = add_dec(h, "dec");
                         Node *e = add_enc(h, "enc");
                         Node *m = add_mux(h, "out", 1);
                         link(h, sch_dec_out(dec->idx, 0), sch_enc(e->idx));
                         link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
                     }},
        ValidateCase{"Decoder output 1 not connected to any sink",
                     [](Harness &h) {
                         Node *d = add_demux(h, "in", {stream(1)});
                         Node *dec = add_dec(h, "dec");
                         // A decoder begins with output 0, so the first one added is number 1. It
                         // is never linked, while output 0 has a full path to the muxer.
                         EXPECT_EQ(scheduler_add_decoder_output(h.sch, dec->idx), 1);
                         Node *e = add_enc(h, "enc");
                         Node *m = add_mux(h, "out", 1);
                         link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
                         link(h, sch_dec_out(dec->idx, 0), sch_enc(e->idx));
                         link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
                     }},
        ValidateCase{"Encoder not connected to a source",
                     [](Harness &h) {
                         Node *e = add_enc(h, "enc");
                         Node *m = add_mux(h, "out", 1);
                         link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
                     }},
        ValidateCase{"Encoder not connected to any sink",
                     [](Harness &h) {
                         // Complete up to the encoder, with no muxer behind it.
                         Node *d = add_demux(h, "in", {stream(1)});
                         Node *dec = add_dec(h, "dec");
                         Node *e = add_enc(h, "enc");
                         link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
                         link(h, sch_dec_out(dec->idx, 0), sch_enc(e->idx));
                     }},
        ValidateCase{"Muxer stream #0 not connected to a source", [](Harness &h) { add_mux(h, "out", 1); }},
        ValidateCase{"Filtergraph input 0 not connected to a source",
                     [](Harness &h) {
                         Node *fg = add_fg(h, "fg", 1, 1);
                         Node *e = add_enc(h, "enc");
                         Node *m = add_mux(h, "out", 1);
                         link(h, sch_filter_out(fg->idx, 0), sch_enc(e->idx));
                         link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
                     }},
        ValidateCase{"Filtergraph 0 output 1 not connected to a sink",
                     [](Harness &h) {
                         // The graph has two outputs and only the first is linked.
                         Node *d = add_demux(h, "in", {stream(1)});
                         Node *dec = add_dec(h, "dec");
                         Node *fg = add_fg(h, "fg", 1, 2);
                         Node *e = add_enc(h, "enc");
                         Node *m = add_mux(h, "out", 1);
                         link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
                         link(h, sch_dec_out(dec->idx, 0), sch_filter_in(fg->idx, 0));
                         link(h, sch_filter_out(fg->idx, 0), sch_enc(e->idx));
                         link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
                     }},
        ValidateCase{"Transcoding graph has a cycle", [](Harness &h) {
                         // Every input and output is connected here, so the connection checks pass
                         // and only the cycle check can refuse the graph.
                         Node *a = add_fg(h, "fga", 1, 1);
                         Node *b = add_fg(h, "fgb", 1, 1);
                         link(h, sch_filter_out(a->idx, 0), sch_filter_in(b->idx, 0));
                         link(h, sch_filter_out(b->idx, 0), sch_filter_in(a->idx, 0));
                     }}),
    [](const auto &tp) { return case_name(tp.param.message, tp.index); });

// demuxer -> decoder -> graph -> graph -> graph -> encoder -> muxer
TEST(sched_validate, ChainOfThreeGraphsRunsToTheEnd)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(30)});
    Node *dec = add_dec(h, "dec");
    // The marker ends the first graph's input; each graph then closes its output, and the end
    // travels down the chain.
    dec->send_eof_marker = 1;
    Node *g[3];
    for (int i = 0; i < 3; i++)
        g[i] = add_fg(h, "fg" + std::to_string(i), 1, 1);
    Node *e = add_enc(h, "enc");
    Node *m = add_mux(h, "out", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_filter_in(g[0]->idx, 0));
    link(h, sch_filter_out(g[0]->idx, 0), sch_filter_in(g[1]->idx, 0));
    link(h, sch_filter_out(g[1]->idx, 0), sch_filter_in(g[2]->idx, 0));
    link(h, sch_filter_out(g[2]->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 30u);
    EXPECT_EQ(mr(h, 0, 0).eof, 1);
}

// A loopback decoder that feeds the graph its own encoder is fed by.
TEST(sched_validate, LoopThroughALoopbackDecoderIsACycle)
{
    // The encoder feeds both the muxer and the loopback decoder, and that decoder's frames return
    // to input 1 of the graph in front of the encoder. All links are present, so the refusal can
    // only come from the cycle check, which has to follow edges through encoders and decoders as
    // well as graphs.
    Harness h;
    Node *d = add_demux(h, "in", {stream(1)});
    Node *dec = add_dec(h, "dec");
    Node *fg = add_fg(h, "fg", 2, 1);
    Node *e = add_enc(h, "enc");
    Node *loop = add_dec(h, "loop");
    Node *m = add_mux(h, "out", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_filter_in(fg->idx, 0));
    link(h, sch_filter_out(fg->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
    link(h, sch_enc(e->idx), sch_dec_in(loop->idx));
    link(h, sch_dec_out(loop->idx, 0), sch_filter_in(fg->idx, 1));
    LogCapture log;
    EXPECT_EQ(scheduler_start(h.sch), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Transcoding graph has a cycle", AV_LOG_ERROR));
}

struct LinkDeathCase {
    // Used as a regular expression on the dying process's stderr, so brackets and bars in the
    // asserted code are escaped.
    const char *assertion;
    std::function<void(Harness &)> build;
};

class sched_link_death : public ::testing::TestWithParam<LinkDeathCase> {};

TEST_P(sched_link_death, BrokenLinkRuleAborts)
{
    // The thread-safe style runs the test again in a fresh process instead of continuing after a
    // plain fork, which matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Harness h;
            GetParam().build(h);
        },
        GetParam().assertion);
}

INSTANTIATE_TEST_SUITE_P(
    rules, sched_link_death,
    ::testing::Values(
        LinkDeathCase{"Assertion !ms->src.type failed at zqtools/vextra_sched",
                      [](Harness &h) {
                          // Two demuxer streams linked to the same muxer stream: the second link
                          // finds the source already set.
                          Node *d = add_demux(h, "in", {stream(1), stream(1)});
                          Node *m = add_mux(h, "out", 1);
                          scheduler_link(h.sch, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
                          scheduler_link(h.sch, sch_demux_stream(d->idx, 1), sch_mux_stream(m->idx, 0));
                      }},
        LinkDeathCase{"Assertion src.idx < sch->nb_demux && src.idx_stream < sch->demux\\[src.idx\\].nb_streams",
                      [](Harness &h) {
                          // No demuxer has been added, so index 3 is out of range.
                          Node *m = add_mux(h, "out", 1);
                          scheduler_link(h.sch, sch_demux_stream(3, 0), sch_mux_stream(m->idx, 0));
                      }},
        LinkDeathCase{"Assertion !dec->src.type failed",
                      [](Harness &h) {
                          // A decoder takes a single source, so the second link aborts.
                          Node *d = add_demux(h, "in", {stream(1), stream(1)});
                          Node *dec = add_dec(h, "dec");
                          scheduler_link(h.sch, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
                          scheduler_link(h.sch, sch_demux_stream(d->idx, 1), sch_dec_in(dec->idx));
                      }},
        LinkDeathCase{"Assertion !fo->dst.type failed",
                      [](Harness &h) {
                          // A filter output takes a single sink, unlike a demuxer stream or an
                          // encoder, which other tests link to two.
                          Node *fg = add_fg(h, "fg", 0, 1);
                          Node *a = add_enc(h, "a");
                          Node *b = add_enc(h, "b");
                          scheduler_link(h.sch, sch_filter_out(fg->idx, 0), sch_enc(a->idx));
                          scheduler_link(h.sch, sch_filter_out(fg->idx, 0), sch_enc(b->idx));
                      }},
        LinkDeathCase{"Assertion dst.type == SCH_NODE_TYPE_MUX \\|\\| dst.type == SCH_NODE_TYPE_DEC failed",
                      [](Harness &h) {
                          // Packets cannot go straight to an encoder; a demuxer stream may lead
                          // only to a muxer or a decoder.
                          Node *d = add_demux(h, "in", {stream(1)});
                          Node *e = add_enc(h, "enc");
                          scheduler_link(h.sch, sch_demux_stream(d->idx, 0), sch_enc(e->idx));
                      }},
        LinkDeathCase{"Assertion mux->nb_streams_ready < mux->nb_streams failed", [](Harness &h) {
                          // add_mux has already marked the only stream as ready, so one more call
                          // would count 2 ready streams out of 1.
                          Node *m = add_mux(h, "out", 1);
                          scheduler_mux_stream_ready(h.sch, m->idx, 0);
                      }}),
    [](const auto &tp) { return case_name(tp.param.assertion, tp.index); });

// ---------------------------------------------------------------------------
// Stream copy, back-propagation of end of stream, moved references

TEST(sched_copy, TwoStreamsArriveInOrderWithOneEofEach)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(50, 40), stream(80, 23)});
    Node *m = add_mux(h, "out", 2);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 1), sch_mux_stream(m->idx, 1));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    int64_t finish_ts = 0;
    EXPECT_EQ(run_to_end(h, &finish_ts), 0);

    const int counts[2] = {50, 80};
    const int steps[2] = {40, 23};
    for (unsigned s = 0; s < 2; s++) {
        MuxRecord &r = mr(h, 0, s);
        ASSERT_EQ(r.dts.size(), static_cast<size_t>(counts[s]));
        for (size_t i = 0; i < r.dts.size(); i++)
            EXPECT_EQ(r.dts[i], static_cast<int64_t>(i) * steps[s]);
        EXPECT_EQ(r.eof, 1);
    }
    EXPECT_EQ(h.inits.load(), 1);
    // Stream 0 ends at 50 * 40 = 2000 ms and stream 1 at 80 * 23 = 1840 ms, so the first one
    // decides: 2000000 microseconds.
    EXPECT_EQ(finish_ts, 50 * 40 * 1000);  // the largest end time, in microseconds
}

TEST(sched_copy, PacketsAreMovedNotCopied)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(5)});
    std::vector<const uint8_t *> sent;
    std::mutex sent_lock;
    Node *m = add_mux(h, "out", 1);
    Node *m2 = add_mux(h, "out2", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m2->idx, 0));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    // Both muxers see the same payload buffers: references, not copies.
    ASSERT_EQ(mr(h, 0, 0).data.size(), 5u);
    ASSERT_EQ(mr(h, 1, 0).data.size(), 5u);
    // Equal addresses prove that the payload was shared. Comparing the bytes would not, because a
    // copy would have the same contents.
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(mr(h, 0, 0).data[i], mr(h, 1, 0).data[i]);
}

TEST(sched_copy, MuxerThatWantsNoMoreStopsItsSource)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(200), stream(20)});
    Node *m = add_mux(h, "out", 2);
    // Stream 0 has 200 packets but its muxer stream closes after five, so the refusal has to
    // travel back to the demuxer while stream 1 continues.
    m->finish_after[0] = 5;
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 1), sch_mux_stream(m->idx, 1));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    // The demuxer learns of it within a queue's worth of packets.
    ASSERT_GE(d->first_eof_at[0], 5);
    // Packets already queued are accepted before the refusal is seen, so the first refused packet
    // may be any number from 5 to 14.
    EXPECT_LT(d->first_eof_at[0], 5 + 8 + 2);
    EXPECT_EQ(d->first_eof_at[1], -1);
    EXPECT_EQ(mr(h, 0, 1).dts.size(), 20u);
}

TEST(sched_copy, TranscodeChainDeliversEveryFrame)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(40), stream(25, 21)});
    Node *dec0 = add_dec(h, "dec0");
    Node *dec1 = add_dec(h, "dec1");
    // The graph reads input 0 until its marker arrives and only then turns to input 1, so both
    // decoders must send one.
    dec0->send_eof_marker = dec1->send_eof_marker = 1;
    Node *fg = add_fg(h, "fg", 2, 2);
    Node *e0 = add_enc(h, "enc0");
    Node *e1 = add_enc(h, "enc1");
    Node *m = add_mux(h, "out", 2);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec0->idx));
    link(h, sch_demux_stream(d->idx, 1), sch_dec_in(dec1->idx));
    link(h, sch_dec_out(dec0->idx, 0), sch_filter_in(fg->idx, 0));
    link(h, sch_dec_out(dec1->idx, 0), sch_filter_in(fg->idx, 1));
    link(h, sch_filter_out(fg->idx, 0), sch_enc(e0->idx));
    link(h, sch_filter_out(fg->idx, 1), sch_enc(e1->idx));
    link(h, sch_enc(e0->idx), sch_mux_stream(m->idx, 0));
    link(h, sch_enc(e1->idx), sch_mux_stream(m->idx, 1));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 40u);
    EXPECT_EQ(mr(h, 0, 1).dts.size(), 25u);
    EXPECT_EQ(h.enc[0].eof, 1);
    EXPECT_EQ(h.enc[1].eof, 1);
}

TEST(sched_copy, CommandsReachTheGraph)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(3)});
    // The silent demuxer keeps the graph waiting without frames, so the command has to wake it up
    // by itself.
    d->hold_until_terminate = 1;
    Node *dec = add_dec(h, "dec");
    Node *fg = add_fg(h, "fg", 1, 1);
    Node *e = add_enc(h, "enc");
    Node *m = add_mux(h, "out", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_filter_in(fg->idx, 0));
    link(h, sch_filter_out(fg->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    AVFrame *cmd = av_frame_alloc();
    // The index returned by the receive call identifies the command, not this value; fake_fg tests
    // the index before it looks at opaque.
    cmd->opaque = reinterpret_cast<void *>(static_cast<intptr_t>(3));
    EXPECT_EQ(scheduler_filter_send_command(h.sch, fg->idx, cmd), 0);
    av_frame_free(&cmd);
    // The command is handled on the graph's thread, so its event is polled for under the harness
    // lock, with a limit of 5 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        {
            std::lock_guard<std::mutex> g(h.lock);
            if (std::find(h.events.begin(), h.events.end(), "fg command") != h.events.end())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        sched_yield();
    }
    // The stop also ends the held demuxer, which leaves its loop when scheduler_terminating
    // becomes true.
    EXPECT_EQ(scheduler_stop(h.sch, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Results

struct ResultCase {
    int demux_code;  // 0: runs to the end
    int dec_code;    // returned by the decoder after its first packet; 0: none
    int expected;
};

class sched_result : public ::testing::TestWithParam<ResultCase> {};

TEST_P(sched_result, FirstRealErrorInStopOrderWins)
{
    const ResultCase c = GetParam();
    Harness h;
    Node *d = add_demux(h, "in", {stream(20)});
    // Both failures happen whatever the timing: the demuxer fails right after
    // queueing its first packet, the decoder on receiving it.
    if (c.demux_code) {
        // Packet 0 is sent, then the thread fails, so the decoder still has something to receive.
        d->fail_after = 1;
        d->fail_code = c.demux_code;
    }
    Node *dec = add_dec(h, "dec");
    if (c.dec_code) {
        dec->fail_after = 0;
        dec->fail_code = c.dec_code;
    }
    Node *e = add_enc(h, "enc");
    Node *m = add_mux(h, "out", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
    LogCapture log;
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), c.expected);
    // End of file returned by a task counts as a normal end, so the error line is looked for only
    // with other codes.
    if (c.dec_code && c.dec_code != AVERROR_EOF) {
        EXPECT_TRUE(log.contains("Task finished with error code: " + std::to_string(c.dec_code) + " (" +
                                     av_err2str(c.dec_code) + ")",
                                 AV_LOG_ERROR))
            << log.dump();
    }
}

// With ENOMEM from the demuxer and EIO from the decoder, the demuxer's code is returned, whichever
// thread failed first. With end of file from the demuxer and EIO from the decoder, EIO is
// returned, because end of file is passed over in the merge.
INSTANTIATE_TEST_SUITE_P(cases, sched_result,
                         ::testing::Values(ResultCase{0, 0, 0}, ResultCase{0, AVERROR_EOF, 0},
                                           ResultCase{AVERROR_EOF, 0, 0}, ResultCase{0, AVERROR(EIO), AVERROR(EIO)},
                                           ResultCase{AVERROR(ENOMEM), AVERROR(EIO), AVERROR(ENOMEM)},
                                           ResultCase{AVERROR_EOF, AVERROR(EIO), AVERROR(EIO)}),
    [](const auto &tp) { return case_name(std::to_string(tp.param.demux_code) + " " + std::to_string(tp.param.dec_code), tp.index); });

TEST(sched_result, FailingThreadWakesTheWaitAtOnce)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(1000)});
    Node *dec = add_dec(h, "dec");
    dec->fail_after = 0;
    dec->fail_code = AVERROR(EIO);
    Node *e = add_enc(h, "enc");
    Node *m = add_mux(h, "out", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
    LogCapture log;
    ASSERT_EQ(scheduler_start(h.sch), 0);
    // One wait with a very long time-out returns as soon as the task fails
    // (or at once, when it already has).
    auto result = std::async(std::launch::async, [&] { return scheduler_wait(h.sch, 3600LL * 1000000, nullptr); });
    // The wait runs on its own thread so that the test can limit it to 10 seconds, far below the
    // wait's own time-out. Returning in time shows that the failure woke it.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);

    // Once the failure is recorded, a wait does not sleep at all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        // The flag is set by another thread, so it is read under the lock that guards it.
        pthread_mutex_lock(&h.sch->finish_lock);
        int failed = h.sch->task_failed;
        pthread_mutex_unlock(&h.sch->finish_lock);
        if (failed)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        sched_yield();
    }
    auto again = std::async(std::launch::async, [&] { return scheduler_wait(h.sch, 3600LL * 1000000, nullptr); });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get(), 1);
    // -5 is AVERROR(EIO) on Linux, written out here to match the numbers in the two log lines that
    // follow.
    EXPECT_EQ(scheduler_stop(h.sch, nullptr), -5);
    EXPECT_TRUE(log.contains("Task finished with error code: -5 (Input/output error)", AV_LOG_ERROR));
    EXPECT_TRUE(log.contains("Terminating thread with return code -5 (Input/output error)", AV_LOG_ERROR));
}

// ---------------------------------------------------------------------------
// Parking before the header

TEST(sched_parking, TooManyPacketsFailsTheSender)
{
    Harness h;
    // Stream 1 sends nothing; it is there so that the muxer has an output that is not ready, which
    // keeps the header from being written.
    Node *d = add_demux(h, "in", {stream(40), stream(0)});
    Node *m = add_mux(h, "out", 2, false);
    // A byte threshold of 0 puts the limit of 16 packets in force from the start, so the
    // seventeenth packet makes the send fail.
    scheduler_set_mux_stream_buffering(h.sch, m->idx, 0, 0, 16);
    ASSERT_EQ(scheduler_mux_stream_ready(h.sch, m->idx, 0), 0);  // stream 1 never becomes ready
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 1), sch_mux_stream(m->idx, 1));
    LogCapture log;
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), AVERROR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(log.contains("Too many packets buffered for output stream.", AV_LOG_ERROR)) << log.dump();
    // The header was never written, as stream 1 did not become ready.
    EXPECT_EQ(h.inits.load(), 0);
    // 16 packets, then the end that the failed demuxer still delivers.
    EXPECT_EQ(av_fifo_can_read(h.sch->mux[0].streams[0].pre_mux_queue), 17u);
}

TEST(sched_parking, UnderTheByteThresholdTheQueueKeepsGrowing)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(100), stream(0)});
    Node *m = add_mux(h, "out", 2, false);
    // 100 packets of 16 bytes are 1600 bytes, far below the threshold of 1048576, so the limit of
    // 16 packets does not apply and the FIFO may grow past it.
    scheduler_set_mux_stream_buffering(h.sch, m->idx, 0, 1 << 20, 16);
    ASSERT_EQ(scheduler_mux_stream_ready(h.sch, m->idx, 0), 0);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 1), sch_mux_stream(m->idx, 1));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    // The demuxer ends (its end reaches the parked FIFO too); then the last stream becomes ready.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        pthread_mutex_lock(&h.sch->mux_ready_lock);
        size_t parked = av_fifo_can_read(h.sch->mux[0].streams[0].pre_mux_queue);
        pthread_mutex_unlock(&h.sch->mux_ready_lock);
        // 100 packets plus the parked end of stream. Waiting for the full number makes sure that
        // everything was parked before the header is released.
        if (parked == 101)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        sched_yield();
    }
    // The last missing stream becomes ready on the test's thread, which releases the header and
    // then the parked packets.
    ASSERT_EQ(scheduler_mux_stream_ready(h.sch, m->idx, 1), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 100u);
    EXPECT_EQ(mr(h, 0, 0).eof, 1);
    // A stream without packets still has to deliver its end, or the muxer would go on waiting for
    // it.
    EXPECT_EQ(mr(h, 0, 1).eof, 1);
}

// A stream whose parked FIFO is exactly full still gets its end parked, so the
// muxer sees the end once it starts.
TEST(sched_parking, EndOfStreamFitsIntoAFullQueue)
{
    Harness h;
    // Sixteen packets reach the limit of 16 without exceeding it, so no send fails and the end of
    // stream arrives at a full FIFO.
    Node *d = add_demux(h, "in", {stream(16), stream(0)});
    Node *m = add_mux(h, "out", 2, false);
    scheduler_set_mux_stream_buffering(h.sch, m->idx, 0, 0, 16);
    ASSERT_EQ(scheduler_mux_stream_ready(h.sch, m->idx, 0), 0);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 1), sch_mux_stream(m->idx, 1));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        pthread_mutex_lock(&h.sch->schedule_lock);
        // Set once the source's end has been processed. Waiting for it means that the end was
        // handled while the stream was still parked and not after the muxer had started.
        int ended = h.sch->mux[0].streams[0].source_finished;
        pthread_mutex_unlock(&h.sch->schedule_lock);
        if (ended)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        sched_yield();
    }
    ASSERT_EQ(scheduler_mux_stream_ready(h.sch, m->idx, 1), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 16u);
    EXPECT_EQ(mr(h, 0, 0).eof, 1);
}

// The header is written only when the last stream is ready (here by the
// demuxer thread itself, as an encoder would on its first frame); the parked
// packets then reach the muxer in dts order.
TEST(sched_parking, ParkedPacketsGoOutInDtsOrderAfterTheHeader)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(30, 40), stream(30, 25)});
    Node *m = add_mux(h, "out", 2, false);
    ASSERT_EQ(scheduler_mux_stream_ready(h.sch, m->idx, 0), 0);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 1), sch_mux_stream(m->idx, 1));
    int inits_before_ready = -1;
    // Called on the demuxer's thread after each accepted packet. At the twentieth it notes that no
    // header exists yet and then marks stream 1 as ready, so the header gets written in the middle
    // of the run. Both captured locals outlive the thread's use of them, because the run ends
    // inside this test.
    d->after_send = [&](Node *n, int) {
        if (++n->items == 20) {
            inits_before_ready = h.inits.load();
            ASSERT_EQ(scheduler_mux_stream_ready(h.sch, m->idx, 1), 0);
        }
    };
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(inits_before_ready, 0);
    EXPECT_EQ(h.inits.load(), 1);
    // The muxer thread began after the init callback had run.
    EXPECT_EQ(m->started_with_inits, 1);
    for (unsigned s = 0; s < 2; s++) {
        MuxRecord &r = mr(h, 0, s);
        ASSERT_EQ(r.dts.size(), 30u);
        // Strictly rising times also rule out a parked packet delivered twice, or one overtaken by
        // a packet sent after the header.
        for (size_t i = 1; i < r.dts.size(); i++)
            EXPECT_LT(r.dts[i - 1], r.dts[i]);
    }
}

// ---------------------------------------------------------------------------
// SDP: no muxer starts before every header is written and the SDP exists.

TEST(sched_sdp, MuxersStartAfterAllInitsAndTheSdpInIndexOrder)
{
    Harness h;
    sdp_harness = &h;
    scheduler_set_sdp_writer(h.sch, fake_sdp_write);
    ASSERT_EQ(scheduler_set_sdp_path(h.sch, "out.sdp"), 0);
    Node *d = add_demux(h, "in", {stream(10), stream(10)});
    // A demuxer without streams, registered by hand. Nothing can be read from it, so it should get
    // no thread.
    Node *empty = h.node("in-empty");
    empty->idx = scheduler_add_demuxer(h.sch, fake_demux, empty);
    Node *m0 = add_mux(h, "mux0", 1);
    Node *m1 = add_mux(h, "mux1", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m0->idx, 0));
    link(h, sch_demux_stream(d->idx, 1), sch_mux_stream(m1->idx, 0));
    LogCapture log;
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);

    // Demuxers and muxers add no other events in this graph, so the first three entries are
    // exactly the two headers followed by the SDP file.
    ASSERT_GE(h.events.size(), 3u);
    EXPECT_EQ(h.events[0], "mux0 init");
    EXPECT_EQ(h.events[1], "mux1 init");
    EXPECT_EQ(h.events[2], "sdp out.sdp");
    EXPECT_EQ(m0->started_with_inits, 2);
    EXPECT_EQ(m0->started_with_sdp, 1);
    EXPECT_EQ(m1->started_with_sdp, 1);
    // Thread starts are logged by the starting thread, in start order.
    int first = -1, second = -1;
    // Events cannot show the order in which threads started, so it is taken from the captured log.
    // The full line contains the node's name, supplied through node_class.
    std::vector<CapturedLine> lines = log.lines();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].text != "Starting thread...")
            continue;
        if (lines[i].full.find("mux0") != std::string::npos && first < 0)
            first = static_cast<int>(i);
        if (lines[i].full.find("mux1") != std::string::npos && second < 0)
            second = static_cast<int>(i);
        EXPECT_EQ(lines[i].full.find("in-empty"), std::string::npos) << "a demuxer without streams got a thread";
    }
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    // The stream-less demuxer's end was run by the stop instead.
    EXPECT_EQ(h.sch->demux[empty->idx].task_exited, 1);
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 10u);
    EXPECT_EQ(mr(h, 1, 0).dts.size(), 10u);
    // The harness is a local of this test, so the global must not keep pointing at it.
    sdp_harness = nullptr;
}

TEST(sched_sdp, AutomaticSdpWhenEveryMuxerAsks)
{
    Harness h;
    sdp_harness = &h;
    scheduler_set_sdp_writer(h.sch, fake_sdp_write);
    Node *d = add_demux(h, "in", {stream(3)});
    // The last argument asks for the automatic SDP. No path is set, so the writer is called with
    // null, after the single header at events[0].
    Node *m0 = add_mux(h, "mux0", 1, true, 1);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m0->idx, 0));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(h.sdp_written.load(), 1);
    EXPECT_EQ(h.events[1], "sdp (auto)");
    sdp_harness = nullptr;
}

TEST(sched_sdp, InitFailureStopsTheStart)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(3)});
    Node *m = add_mux(h, "mux0", 1);
    // The streams are ready before the start, so the init callback runs inside scheduler_start and
    // its error is returned from there. The state is then STOPPED, unlike a graph refused by
    // validation, which stays UNINIT.
    m->fail_after = -2;
    m->fail_code = AVERROR(EIO);
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    EXPECT_EQ(scheduler_start(h.sch), AVERROR(EIO));
    EXPECT_EQ(h.sch->state, SCH_STATE_STOPPED);
}

// ---------------------------------------------------------------------------
// The schedule computation, as a table over its state.
//
// Fixture: d0 -> mux s0 (copy), d1 -> mux s1 (copy),
//          d2 -> dec0 -> fg0 input 0, fg0 output 0 -> enc0 -> mux s2.

struct ScheduleCase {
    const char *what;
    int64_t last_dts[3];   // microseconds; AV_NOPTS_VALUE: none yet
    int finished[3];
    int demux_exited[3];
    int fg_exited;
    int fg_best;           // 0: wants input 0; 1 (= nb_inputs): none in particular
    int fi_recv_finished;
    int fi_send_finished;
    // 1 means that the gate is open, the reverse of the choked_next field it is compared with.
    int open[4];           // expected: d0, d1, d2, fg0 may run
    // Expected return value: the largest time among unfinished outputs, or no value if none of
    // them has a time.
    int64_t output_ts;
};

class sched_schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(sched_schedule, GatesFollowTheTrailingOutput)
{
    const ScheduleCase c = GetParam();
    // The graph is built but never started. No threads exist, so the test can write the
    // scheduler's state directly without locks and call the computation once.
    Harness h;
    Node *d0 = add_demux(h, "d0", {stream(1)});
    Node *d1 = add_demux(h, "d1", {stream(1)});
    Node *d2 = add_demux(h, "d2", {stream(1)});
    Node *dec = add_dec(h, "dec0");
    Node *fg = add_fg(h, "fg0", 1, 1);
    Node *e = add_enc(h, "enc0");
    Node *m = add_mux(h, "out", 3);
    link(h, sch_demux_stream(d0->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d1->idx, 0), sch_mux_stream(m->idx, 1));
    link(h, sch_demux_stream(d2->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_filter_in(fg->idx, 0));
    link(h, sch_filter_out(fg->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 2));

    Scheduler *sch = h.sch;
    for (int i = 0; i < 3; i++) {
        sch->mux[0].streams[i].last_dts = c.last_dts[i];
        sch->mux[0].streams[i].source_finished = c.finished[i];
        sch->demux[i].task_exited = c.demux_exited[i];
    }
    sch->filters[0].task_exited = c.fg_exited;
    sch->filters[0].best_input = c.fg_best;
    sch->filters[0].inputs[0].receive_finished = c.fi_recv_finished;
    sch->filters[0].inputs[0].send_finished = c.fi_send_finished;

    int64_t out = schedule_compute(sch);
    // The decision is left in choked_next, so the test reads it without any gate having to act on
    // it.
    int open[4] = {!sch->demux[0].gate.choked_next, !sch->demux[1].gate.choked_next,
                   !sch->demux[2].gate.choked_next, !sch->filters[0].gate.choked_next};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(open[i], c.open[i]) << c.what << ": node " << i;
    EXPECT_EQ(out, c.output_ts) << c.what;
}

const int64_t NOPTS = AV_NOPTS_VALUE;

// An output qualifies when it is less than 100000 microseconds ahead of the slowest unfinished
// one: 99999 opens d1, 100000 does not. Finished outputs drop out: with s0 finished at 0, the
// slowest is s1 at 300000, and s2 at 320000 is only 20000 ahead, so both may run. For s2 the graph
// opens itself when it wants no particular input, and d2 when it wants input 0. When nothing is
// left to feed, the first demuxer still running is opened, then the first graph.
INSTANTIATE_TEST_SUITE_P(
    table, sched_schedule,
    ::testing::Values(
        ScheduleCase{"nothing sent yet: every source runs", {NOPTS, NOPTS, NOPTS}, {0, 0, 0}, {0, 0, 0}, 0, 1, 0, 0,
                     {1, 1, 0, 1}, NOPTS},
        ScheduleCase{"no trailing time: only sources of untimed streams", {0, NOPTS, 500000}, {0, 0, 0}, {0, 0, 0},
                     0, 1, 0, 0, {0, 1, 0, 0}, 500000},
        ScheduleCase{"99999 ahead still qualifies", {0, 99999, 5000000}, {0, 0, 0}, {0, 0, 0}, 0, 1, 0, 0,
                     {1, 1, 0, 0}, 5000000},
        ScheduleCase{"100000 ahead waits", {0, 100000, 5000000}, {0, 0, 0}, {0, 0, 0}, 0, 1, 0, 0, {1, 0, 0, 0},
                     5000000},
        ScheduleCase{"finished streams do not hold the others back", {0, 300000, 320000}, {1, 0, 0}, {0, 0, 0}, 0,
                     1, 0, 0, {0, 1, 0, 1}, 320000},
        ScheduleCase{"a graph that wants input 0 opens that input's demuxer", {900000, 900000, 0}, {0, 0, 0},
                     {0, 0, 0}, 0, 0, 0, 0, {0, 0, 1, 0}, 900000},
        ScheduleCase{"a graph that wants nothing in particular runs itself", {900000, 900000, 0}, {0, 0, 0},
                     {0, 0, 0}, 0, 1, 0, 0, {0, 0, 0, 1}, 900000},
        ScheduleCase{"an input the graph closed lets its producer finish", {0, 0, 9000000}, {0, 0, 0}, {0, 0, 0}, 0,
                     1, 1, 0, {1, 1, 1, 1}, 9000000},
        ScheduleCase{"a closed input whose producer already ended changes nothing", {0, 0, 9000000}, {0, 0, 0},
                     {0, 0, 0}, 0, 1, 1, 1, {1, 1, 0, 0}, 9000000},
        ScheduleCase{"everything finished: the first demuxer still running", {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 0, 1,
                     0, 0, {1, 0, 0, 0}, NOPTS},
        ScheduleCase{"fallback skips exited demuxers", {0, 0, 0}, {1, 1, 1}, {1, 0, 0}, 0, 1, 0, 0, {0, 1, 0, 0},
                     NOPTS},
        ScheduleCase{"every demuxer exited: the first graph", {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 0, 1, 0, 0,
                     {0, 0, 0, 1}, NOPTS},
        ScheduleCase{"nothing left to run", {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1, 1, 0, 0, {0, 0, 0, 0}, NOPTS}),
    [](const auto &tp) { return case_name(tp.param.what, tp.index); });

// ---------------------------------------------------------------------------
// The flow-control window with real threads, and a prompt stop.

TEST(sched_window, OutputsStayWithinTheWindowOfTheSlowest)
{
    Harness h;
    // 150 packets of 40 ms last 6000 ms and 260 of 23 ms last 5980 ms, so both demuxers are active
    // for almost the whole run and keep holding each other back.
    Node *a = add_demux(h, "a", {stream(150, 40)});
    Node *b = add_demux(h, "b", {stream(260, 23)});
    Node *ma = add_mux(h, "ma", 1);
    Node *mb = add_mux(h, "mb", 1);
    link(h, sch_demux_stream(a->idx, 0), sch_mux_stream(ma->idx, 0));
    link(h, sch_demux_stream(b->idx, 0), sch_mux_stream(mb->idx, 0));

    std::atomic<int64_t> worst_lead{0};
    // Shared by both demuxer threads. The scheduler's lock keeps the two times consistent with
    // each other and also makes updating the maximum a single step.
    auto check = [&](Node *n, int) {
        // Right after a send: this stream's end time against the slowest
        // unfinished one. One packet may overshoot the window.
        pthread_mutex_lock(&h.sch->schedule_lock);
        // The muxers were added in the order ma, mb, so demuxer a feeds muxer 0 and demuxer b
        // muxer 1.
        int64_t mine = h.sch->mux[n == a ? 0 : 1].streams[0].last_dts;
        MuxStreamSlot &other = h.sch->mux[n == a ? 1 : 0].streams[0];
        // An output that has finished or has no time yet sets no limit, so a lead over it would
        // mean nothing.
        if (!other.source_finished && other.last_dts != AV_NOPTS_VALUE && mine != AV_NOPTS_VALUE) {
            int64_t lead = mine - other.last_dts;
            if (lead > worst_lead)
                worst_lead = lead;
        }
        pthread_mutex_unlock(&h.sch->schedule_lock);
    };
    a->after_send = check;
    b->after_send = check;
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    // The window is 100000 microseconds, and a packet let through just inside it adds at most its
    // own length, 40000 for the longer packets of a.
    EXPECT_LT(worst_lead.load(), 100000 + 40000);
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 150u);
    EXPECT_EQ(mr(h, 1, 0).dts.size(), 260u);
}

TEST(sched_window, StopReleasesADemuxerHeldAtItsGate)
{
    Harness h;
    // Far more packets than could pass, so only the gate can be holding a back while b stays
    // silent.
    Node *a = add_demux(h, "a", {stream(100000, 40)});
    Node *b = add_demux(h, "b", {stream(1)});
    b->hold_until_terminate = 1;  // its output never gets a time
    Node *ma = add_mux(h, "ma", 1);
    Node *mb = add_mux(h, "mb", 1);
    link(h, sch_demux_stream(a->idx, 0), sch_mux_stream(ma->idx, 0));
    link(h, sch_demux_stream(b->idx, 0), sch_mux_stream(mb->idx, 0));
    ASSERT_EQ(scheduler_start(h.sch), 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        pthread_mutex_lock(&h.sch->demux[a->idx].gate.lock);
        // Stopping before a sleeps at its gate would test nothing, so the test waits until the
        // gate reports one waiter.
        int waiting = h.sch->demux[a->idx].gate.waiters;
        pthread_mutex_unlock(&h.sch->demux[a->idx].gate.lock);
        if (waiting == 1)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        sched_yield();
    }
    // Run on another thread so that a stop that fails to wake the gate is reported after 5
    // seconds.
    auto stopped = std::async(std::launch::async, [&] { return scheduler_stop(h.sch, nullptr); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    // The released send returned AVERROR_EXIT, so the demuxer left its loop because of the stop
    // and not because it ran out of packets.
    EXPECT_EQ(a->saw_exit, 1);
    EXPECT_EQ(scheduler_terminating(h.sch), 1);
    // Held after its first packet: the other output had no time yet.
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 1u);
}

// ---------------------------------------------------------------------------
// Send flags, flush end times, sync groups

TEST(sched_flags, StreamCopyEofSparesTheDecoder)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(10)});
    // Packet 0 carries the flag. The stream goes both to a copy output and to a decoder, and the
    // flag ends only the copy.
    d->flags_at[0] = DEMUX_SEND_STREAMCOPY_EOF;
    Node *m = add_mux(h, "out", 2);
    Node *dec = add_dec(h, "dec");
    Node *e = add_enc(h, "enc");
    link(h, sch_demux_stream(d->idx, 0), sch_mux_stream(m->idx, 0));
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 1));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 0u);  // the copy ended at the first packet
    EXPECT_EQ(mr(h, 0, 0).eof, 1);
    EXPECT_EQ(dec->items, 10);  // the decoder got every packet
    EXPECT_EQ(mr(h, 0, 1).dts.size(), 10u);
    // One consumer was left, so no send reported end of stream to the demuxer.
    EXPECT_EQ(d->first_eof_at[0], -1);
}

TEST(sched_flush, FlushReturnsTheLatestDecoderEndTime)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(6)});
    d->flush_after = 4;
    Node *dec0 = add_dec(h, "dec0", 1);
    // 1500 ms is 1.5 s and dec1's 180000 / 90000 is 2 s, so dec1 ends later although the two
    // numbers cannot be compared directly. The answer keeps dec1's own time base, as the checks on
    // flush_tb show.
    dec0->end_ts = 1500;
    dec0->end_tb = MS;
    Node *dec1 = add_dec(h, "dec1", 1);
    dec1->end_ts = 2 * 90000;
    dec1->end_tb = AVRational{1, 90000};
    Node *e0 = add_enc(h, "enc0");
    Node *e1 = add_enc(h, "enc1");
    Node *m = add_mux(h, "out", 2);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec0->idx));
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec1->idx));
    link(h, sch_dec_out(dec0->idx, 0), sch_enc(e0->idx));
    link(h, sch_dec_out(dec1->idx, 0), sch_enc(e1->idx));
    link(h, sch_enc(e0->idx), sch_mux_stream(m->idx, 0));
    link(h, sch_enc(e1->idx), sch_mux_stream(m->idx, 1));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    EXPECT_EQ(run_to_end(h), 0);
    EXPECT_EQ(d->flush_ret, 0);
    EXPECT_EQ(d->flush_pts, 180000);
    EXPECT_EQ(d->flush_tb.num, 1);
    EXPECT_EQ(d->flush_tb.den, 90000);
    // Packets after the flush still flow.
    EXPECT_EQ(mr(h, 0, 0).dts.size(), 6u);
    EXPECT_EQ(mr(h, 0, 1).dts.size(), 6u);
}

TEST(sched_flush, DecoderThatExitsEndsTheWaitWithEof)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(6)});
    d->flush_after = 2;
    Node *dec = add_dec(h, "dec", 1);
    // The decoder leaves on the request without answering it, so the demuxer's flush call must be
    // ended by the decoder's exit.
    dec->exit_on_flush = 1;
    Node *e = add_enc(h, "enc");
    Node *m = add_mux(h, "out", 1);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec->idx));
    link(h, sch_dec_out(dec->idx, 0), sch_enc(e->idx));
    link(h, sch_enc(e->idx), sch_mux_stream(m->idx, 0));
    ASSERT_EQ(scheduler_start(h.sch), 0);
    // The merged result does not matter here; only the outcome of the flush call is checked.
    run_to_end(h);
    EXPECT_EQ(d->flush_ret, AVERROR_EOF);
}

// demuxer -> decoder(s) -> encoder(s) in one sync group -> muxer
struct SyncRig {
    // Declared first, so it is built before the nodes are added to it and destroyed after the
    // pointer lists.
    Harness h;
    std::vector<Node *> dec, enc;
    int group = -1;
    // Builds n parallel chains from one demuxer to one muxer, with all encoders in one sync group
    // and each given the open callback. limit is the number of frames an encoder may take before
    // the group finishes; INT64_MAX means that it is never reached. The graph is left unstarted so
    // that a test can still change the nodes.
    SyncRig(int n, int frames, int audio_samples, int open_ret, uint64_t limit, int param_first = 0)
    {
        std::vector<StreamScript> streams(n, stream(frames));
        Node *d = add_demux(h, "in", streams);
        Node *m = add_mux(h, "out", n);
        group = scheduler_add_encoder_sync_group(h.sch, 10000000, nullptr);
        for (int i = 0; i < n; i++) {
            Node *dn = add_dec(h, "dec" + std::to_string(i));
            dn->audio_samples = audio_samples;
            dn->param_frame_first = param_first;
            Node *en = add_enc(h, "enc" + std::to_string(i), true);
            en->enc_open_ret = open_ret;
            link(h, sch_demux_stream(d->idx, i), sch_dec_in(dn->idx));
            link(h, sch_dec_out(dn->idx, 0), sch_enc(en->idx));
            link(h, sch_enc(en->idx), sch_mux_stream(m->idx, i));
            EXPECT_EQ(scheduler_join_encoder_sync_group(h.sch, group, en->idx, 1, limit), 0);
            dec.push_back(dn);
            enc.push_back(en);
        }
    }
};

TEST(sched_syncgroup, OpenCallbackFrameSizeRechunksAudio)
{
    // The decoder makes frames of 960 samples and the open callback returns 1024, so the group has
    // to join and split frames: 10 * 960 = 9600 = 9 * 1024 + 384.
    SyncRig r(1, 10, 960, 1024, INT64_MAX);
    ASSERT_EQ(scheduler_start(r.h.sch), 0);
    EXPECT_EQ(run_to_end(r.h), 0);
    EXPECT_EQ(r.enc[0]->opened_calls, 1);
    EncRecord &rec = r.h.enc[0];
    // 9600 samples: nine of 1024 and the rest.
    ASSERT_EQ(rec.nb_samples.size(), 10u);
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(rec.nb_samples[i], 1024);
        EXPECT_EQ(rec.pts[i], static_cast<int64_t>(i) * 1024);
    }
    // The last frame is short, 384 samples, and is delivered without padding.
    EXPECT_EQ(rec.nb_samples[9], 9600 - 9 * 1024);
}

TEST(sched_syncgroup, ParameterOnlyFirstFrameOpensAndIsDropped)
{
    // The last argument makes the decoder send a frame without a buffer first. It opens the
    // encoder but must not be encoded, so five packets still give five frames.
    SyncRig r(1, 5, 0, 0, INT64_MAX, 1);
    ASSERT_EQ(scheduler_start(r.h.sch), 0);
    EXPECT_EQ(run_to_end(r.h), 0);
    EXPECT_EQ(r.enc[0]->opened_calls, 1);
    EXPECT_EQ(r.enc[0]->open_frame_had_buf, 0);
    EXPECT_EQ(r.h.enc[0].pts.size(), 5u);  // only the real frames
}

TEST(sched_syncgroup, FinishedGroupEndsEveryEncoderAndRefusesFrames)
{
    // A limit of 3 with ten frames per chain: the group finishes early, both encoders stop at
    // three frames, and the decoders find their next sends refused.
    SyncRig r(2, 10, 0, 0, 3);
    ASSERT_EQ(scheduler_start(r.h.sch), 0);
    EXPECT_EQ(run_to_end(r.h), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(r.h.enc[i].pts.size(), 3u) << "encoder " << i;
        EXPECT_EQ(r.h.enc[i].eof, 1);
        // Its decoder was refused once the group had finished.
        EXPECT_LT(r.dec[i]->dec_frames_sent, 10) << "decoder " << i;
        EXPECT_EQ(mr(r.h, 0, static_cast<unsigned>(i)).dts.size(), 3u);
    }
}

TEST(sched_syncgroup, PositiveOpenResultOutsideAGroupAborts)
{
    // The graph is started inside the child process, where a frame size of 1024 from an encoder
    // without a sync group trips the assertion.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Harness h;
            Node *d = add_demux(h, "in", {stream(2)});
            Node *dn = add_dec(h, "dec");
            Node *en = add_enc(h, "enc", true);
            en->enc_open_ret = 1024;
            Node *m = add_mux(h, "out", 1);
            scheduler_link(h.sch, sch_demux_stream(d->idx, 0), sch_dec_in(dn->idx));
            scheduler_link(h.sch, sch_dec_out(dn->idx, 0), sch_enc(en->idx));
            scheduler_link(h.sch, sch_enc(en->idx), sch_mux_stream(m->idx, 0));
            scheduler_start(h.sch);
            run_to_end(h);
        },
        "Assertion enc->sq_idx\\[0\\] >= 0 failed");
}

TEST(sched_thread_name, LongNamesAreCutTo15Bytes)
{
    char got[64] = {};
    // A separate thread is renamed so that the test runner's own thread keeps its name. Linux
    // limits a thread name to 16 bytes with the terminating zero, which leaves 15 characters.
    std::thread t([&] {
        thread_name_set("mux0:matroska-and-more");
        pthread_getname_np(pthread_self(), got, sizeof(got));
    });
    t.join();
    EXPECT_STREQ(got, "mux0:matroska-a");
}

// An encoder of a sync group feeds a loopback decoder, which feeds (through a
// graph) another encoder of the same group. Neither the group's hold on the
// first encoder's frames nor a full encoder queue may stop the cycle; this
// stalled in most runs once. Run it with --gtest_repeat to see it stays put.
TEST(sched_syncgroup, LoopbackIntoTheSameGroupRunsToTheEnd)
{
    Harness h;
    Node *d = add_demux(h, "in", {stream(2000)});
    Node *dec0 = add_dec(h, "dec0");
    // Output 1 feeds enc0 directly and output 0 feeds the graph, so the end marker, which goes to
    // output 0, reaches the graph.
    ASSERT_EQ(scheduler_add_decoder_output(h.sch, dec0->idx), 1);
    Node *fg = add_fg(h, "fg", 2, 1);
    // Without this the graph would read input 0 to its end before taking a frame from the loopback
    // decoder on input 1.
    fg->want_any_input = 1;
    Node *e0 = add_enc(h, "enc0");
    Node *e1 = add_enc(h, "enc1");
    Node *loop = add_dec(h, "loop");
    // The graph ends when both inputs are marked as done, so the loopback decoder needs a marker
    // as well as dec0.
    loop->send_eof_marker = 1;
    dec0->send_eof_marker = 1;
    Node *m = add_mux(h, "out", 2);
    link(h, sch_demux_stream(d->idx, 0), sch_dec_in(dec0->idx));
    link(h, sch_dec_out(dec0->idx, 1), sch_enc(e0->idx));
    link(h, sch_dec_out(dec0->idx, 0), sch_filter_in(fg->idx, 0));
    link(h, sch_enc(e0->idx), sch_mux_stream(m->idx, 0));
    link(h, sch_enc(e0->idx), sch_dec_in(loop->idx));
    link(h, sch_dec_out(loop->idx, 0), sch_filter_in(fg->idx, 1));
    // The graph feeds enc1, whose packets go only to the muxer. Nothing leads back to enc0, so the
    // cycle check accepts the graph; what ties the two encoders together is the sync group.
    link(h, sch_filter_out(fg->idx, 0), sch_enc(e1->idx));
    link(h, sch_enc(e1->idx), sch_mux_stream(m->idx, 1));
    int g = scheduler_add_encoder_sync_group(h.sch, 10000000, nullptr);
    ASSERT_EQ(scheduler_join_encoder_sync_group(h.sch, g, e0->idx, 1, INT64_MAX), 0);
    ASSERT_EQ(scheduler_join_encoder_sync_group(h.sch, g, e1->idx, 1, INT64_MAX), 0);
    ASSERT_EQ(scheduler_start(h.sch), 0);
    // Only an end without error is checked; a stall would be reported by the time limit in
    // run_to_end.
    EXPECT_EQ(run_to_end(h), 0);
}
