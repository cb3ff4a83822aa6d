// The converter's scheduler: it owns the transcoding graph of one run (demuxer,
// decoder, filter-graph, encoder and muxer nodes, one thread each), the links
// between them and every queue between two threads. Node threads move packets
// and frames only through the per-node send/receive operations below; after
// each change the scheduler recomputes which sources may run so that all
// outputs advance at nearly the same output time.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

struct Scheduler;

enum SchedulerNodeType {
    SCH_NODE_TYPE_NONE = 0,
    SCH_NODE_TYPE_DEMUX,
    SCH_NODE_TYPE_MUX,
    SCH_NODE_TYPE_DEC,
    SCH_NODE_TYPE_ENC,
    SCH_NODE_TYPE_FILTER_IN,
    SCH_NODE_TYPE_FILTER_OUT,
};

// One end of a link.
struct NodeRef {
    int type;                 // SchedulerNodeType
    unsigned int idx;         // node index among the nodes of its kind
    unsigned int idx_stream;  // demuxer stream, muxer stream, decoder output, graph input/output
};

inline NodeRef sch_demux_stream(unsigned file, unsigned stream) { return {SCH_NODE_TYPE_DEMUX, file, stream}; }
inline NodeRef sch_mux_stream(unsigned file, unsigned stream) { return {SCH_NODE_TYPE_MUX, file, stream}; }
inline NodeRef sch_dec_in(unsigned dec) { return {SCH_NODE_TYPE_DEC, dec, 0}; }
inline NodeRef sch_dec_out(unsigned dec, unsigned out) { return {SCH_NODE_TYPE_DEC, dec, out}; }
inline NodeRef sch_enc(unsigned enc) { return {SCH_NODE_TYPE_ENC, enc, 0}; }
inline NodeRef sch_filter_in(unsigned fg, unsigned in) { return {SCH_NODE_TYPE_FILTER_IN, fg, in}; }
inline NodeRef sch_filter_out(unsigned fg, unsigned out) { return {SCH_NODE_TYPE_FILTER_OUT, fg, out}; }

// Thread function of a node: gets the node context, returns 0 or a negative
// error (AVERROR_EOF counts as success). The node context (InputFile, Decoder,
// FilterGraph, OutputStream, OutputFile) must begin with a log class pointer:
// the scheduler logs the node's messages with it.
typedef int (*SchThreadFunc)(void *ctx);

// Encoder open callback: called with the encoder's node context and its first
// frame by whichever thread sends that frame. Returns 0, a positive fixed audio
// frame size in samples (the encoder must then be in a sync group), or an error.
typedef int (*SchEncOpenFunc)(void *ctx, const AVFrame *frame);

// Muxer initialisation callback (writes the header): called once with the node
// context when every stream of the muxer is ready.
typedef int (*SchMuxInitFunc)(void *ctx);

// Writes the SDP when it is due (path, or null for the automatic case). Set
// by the program; without one an SDP request fails with AVERROR(ENOSYS).
typedef int (*SchSdpWriteFunc)(const char *path);

Scheduler *scheduler_create(void);
void scheduler_destroy(Scheduler **psch);

int scheduler_set_sdp_path(Scheduler *sch, const char *path);
void scheduler_set_sdp_writer(Scheduler *sch, SchSdpWriteFunc write_sdp);

// Construction, before scheduler_start. Each returns the new index or a
// negative error (AVERROR(ENOMEM)).
int scheduler_add_demuxer(Scheduler *sch, SchThreadFunc func, void *ctx);
int scheduler_add_demuxer_stream(Scheduler *sch, unsigned int demux_idx);
// send_end_ts: the decoder reports where it ended after a flush request.
int scheduler_add_decoder(Scheduler *sch, SchThreadFunc func, void *ctx, int send_end_ts);
int scheduler_add_decoder_output(Scheduler *sch, unsigned int dec_idx);
int scheduler_add_filter_graph(Scheduler *sch, unsigned int nb_inputs, unsigned int nb_outputs,
                               SchThreadFunc func, void *ctx);
int scheduler_add_encoder(Scheduler *sch, SchThreadFunc func, void *ctx, SchEncOpenFunc open_cb);
// thread_queue_size 0 means the default of 8 packets.
int scheduler_add_muxer(Scheduler *sch, SchThreadFunc func, SchMuxInitFunc init, void *ctx,
                        int sdp_auto, unsigned int thread_queue_size);
int scheduler_add_muxer_stream(Scheduler *sch, unsigned int mux_idx);
void scheduler_set_mux_stream_buffering(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx,
                                        size_t data_threshold, int max_packets);
// Counts the stream ready; when it is the muxer's last one and the scheduler
// runs, the muxer is initialised and started at once.
int scheduler_mux_stream_ready(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx);
int scheduler_add_subtitle_heartbeat(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx,
                                     unsigned int dec_idx);
int scheduler_add_encoder_sync_group(Scheduler *sch, uint64_t buf_size_us, void *logctx);
// max_frames: INT64_MAX (or above) for no limit.
int scheduler_join_encoder_sync_group(Scheduler *sch, unsigned int sq_idx, unsigned int enc_idx,
                                      int limiting, uint64_t max_frames);
int scheduler_link(Scheduler *sch, NodeRef src, NodeRef dst);
void scheduler_drop_filter_graph(Scheduler *sch, unsigned int fg_idx);

int scheduler_start(Scheduler *sch);
// Waits at most timeout_us for the run to finish. Returns 1 when every muxer
// has finished or a thread failed; *transcode_ts gets the current output time
// (microseconds, AV_NOPTS_VALUE when none).
int scheduler_wait(Scheduler *sch, int64_t timeout_us, int64_t *transcode_ts);
// Terminates and joins every thread; returns the first real error (0 on
// success). *finish_ts (optional) gets the largest end time of any muxer stream.
int scheduler_stop(Scheduler *sch, int64_t *finish_ts);
int scheduler_stop_if_running(Scheduler *sch, int64_t *finish_ts);
// 1 once the run is being stopped: node threads that sleep or retry on their
// own (pacing, EAGAIN from a device) leave their loops when it is set.
int scheduler_terminating(const Scheduler *sch);

// ---------------------------------------------------------------------------
// Per-node operations, called from the node threads.

enum {
    // scheduler_demux_send: stream copies get end of stream instead of this
    // packet; decoders still get it.
    DEMUX_SEND_STREAMCOPY_EOF = 1,
};

// pkt->stream_index is the scheduler stream index, or -1 for a flush request
// (an empty packet); after a flush request pkt->pts/time_base hold the latest
// end time the decoders reported. Returns 0, AVERROR_EOF (every destination of
// the stream is done), AVERROR_EXIT (the run terminates) or an error.
int scheduler_demux_send(Scheduler *sch, unsigned int demux_idx, AVPacket *pkt, unsigned int flags);

// Before calling it after a flush packet, the decoder puts its end time in
// pkt->pts / pkt->time_base. Returns 0 or AVERROR_EOF.
int scheduler_dec_receive(Scheduler *sch, unsigned int dec_idx, AVPacket *pkt);
int scheduler_dec_send(Scheduler *sch, unsigned int dec_idx, unsigned int out_idx, AVFrame *frame);

// *in_idx: the input wanted next (nb_inputs for none in particular); on return
// the input (or command stream = nb_inputs) the frame came from. Returns 0,
// AVERROR(EAGAIN) or AVERROR_EOF.
int scheduler_filter_receive(Scheduler *sch, unsigned int fg_idx, unsigned int *in_idx, AVFrame *frame);
void scheduler_filter_finish_input(Scheduler *sch, unsigned int fg_idx, unsigned int in_idx);
// frame null: end of stream on that output.
int scheduler_filter_send(Scheduler *sch, unsigned int fg_idx, unsigned int out_idx, AVFrame *frame);
int scheduler_filter_send_command(Scheduler *sch, unsigned int fg_idx, AVFrame *frame);
void scheduler_filter_stop_input(Scheduler *sch, unsigned int fg_idx);

int scheduler_enc_receive(Scheduler *sch, unsigned int enc_idx, AVFrame *frame);
int scheduler_enc_send(Scheduler *sch, unsigned int enc_idx, AVPacket *pkt);

// pkt->stream_index is set to the muxer stream (-1 once all streams ended).
int scheduler_mux_receive(Scheduler *sch, unsigned int mux_idx, AVPacket *pkt);
void scheduler_mux_finish_stream(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx);
int scheduler_mux_send_heartbeat(Scheduler *sch, unsigned int mux_idx, unsigned int stream_idx,
                                 const AVPacket *pkt);

// Names the calling thread (node threads name themselves); the name is cut to
// the 15 bytes the system keeps.
void thread_name_set(const char *name);
