// Records of the scheduler, visible to its own tests (white-box checks of the
// schedule computation and of the flow-control state). Nothing else includes
// this header.
#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/threadmessage.h>
}

#include "sync_queue.h"
#include "thread_queue.h"
#include "vextra_sched.h"

enum SchedulerState {
    SCH_STATE_UNINIT = 0,
    SCH_STATE_STARTED = 1,
    SCH_STATE_STOPPED = 2,
};

struct TaskThread {
    Scheduler *parent;  // null: the thread is never to be started
    NodeRef node;
    SchThreadFunc func;
    void *func_arg;
    pthread_t thread;
    int thread_running;
};

struct ChokeGate {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int choked;       // atomic
    int choked_prev;  // schedule lock
    int choked_next;  // schedule lock
    int waiters;      // gate mutex: threads blocked at the gate (read by tests)
};

struct DemuxStreamSlot {
    NodeRef *dst;
    uint8_t *dst_finished;
    unsigned int nb_dst;
};

struct SchDemux {
    const AVClass *av_class;
    DemuxStreamSlot *streams;
    unsigned int nb_streams;
    TaskThread task;
    ChokeGate gate;
    AVPacket *send_pkt;
    int task_exited;  // schedule lock
};

struct DecoderOutputSlot {
    NodeRef *dst;
    uint8_t *dst_finished;
    unsigned int nb_dst;
};

struct SchEndTs {
    int64_t ts;
    AVRational tb;
};

struct SchDec {
    const AVClass *av_class;
    NodeRef src;
    DecoderOutputSlot *outputs;
    unsigned int nb_outputs;
    TaskThread task;
    ThreadQueue *queue;
    AVThreadMessageQueue *queue_end_ts;
    int expect_end_ts;
    AVFrame *send_frame;
};

struct SchEnc {
    const AVClass *av_class;
    NodeRef src;
    NodeRef *dst;
    uint8_t *dst_finished;
    unsigned int nb_dst;
    int sq_idx[2];  // sync group, stream inside it; -1 when not in a group
    int follower;   // fed, through a loopback decoder, by another encoder of its group
    SchEncOpenFunc open_cb;
    int opened;
    int in_finished;
    // Frames the sync group let through, waiting to enter the queue: they
    // are handed over outside the group lock (group lock; null = end).
    AVFifo *sq_staged;
    int sq_draining;   // group lock: a thread is handing this encoder's frames over
    int sq_end_staged; // group lock
    TaskThread task;
    ThreadQueue *queue;
    AVPacket *send_pkt;
};

struct FilterGraphInput {
    NodeRef src;
    int send_finished;     // schedule lock
    int receive_finished;  // schedule lock
};

struct FilterGraphOutput {
    NodeRef dst;
};

struct SchFilterGraph {
    const AVClass *av_class;
    FilterGraphInput *inputs;
    unsigned int nb_inputs;
    unsigned int nb_inputs_finished_send;
    unsigned int nb_inputs_finished_receive;
    FilterGraphOutput *outputs;
    unsigned int nb_outputs;
    TaskThread task;
    ThreadQueue *queue;
    ChokeGate gate;
    unsigned int best_input;  // schedule lock; nb_inputs: none in particular
    int task_exited;          // schedule lock
};

struct MuxStreamSlot {
    NodeRef src;
    unsigned int *sub_heartbeat_dst;
    unsigned int nb_sub_heartbeat_dst;
    AVFifo *pre_mux_queue;  // AVPacket*; null entry = end of stream
    size_t data_size;
    int max_packets;
    size_t data_threshold;
    int init_eof;
    int64_t last_dts;      // schedule lock; microseconds
    int source_finished;   // schedule lock
};

struct SchMux {
    const AVClass *av_class;
    MuxStreamSlot *streams;
    unsigned int nb_streams;
    unsigned int nb_streams_ready;
    SchMuxInitFunc init;
    TaskThread task;
    int mux_started;  // atomic
    unsigned int queue_size;
    ThreadQueue *queue;
    AVPacket *sub_heartbeat_pkt;
};

struct EncoderSyncGroup {
    SyncQueue *sq;
    AVFrame *frame;
    pthread_mutex_t lock;
    pthread_cond_t drained;  // a staged frame entered an encoder queue
    unsigned int *enc_idx;
    unsigned int nb_enc_idx;
};

struct Scheduler {
    const AVClass *av_class;

    SchDemux *demux;
    unsigned int nb_demux;
    SchMux *mux;
    unsigned int nb_mux;
    SchDec *dec;
    unsigned int nb_dec;
    SchEnc *enc;
    unsigned int nb_enc;
    EncoderSyncGroup *sq_enc;
    unsigned int nb_sq_enc;
    SchFilterGraph *filters;
    unsigned int nb_filters;

    unsigned int nb_mux_ready;  // mux-ready lock
    unsigned int nb_mux_done;   // finish lock
    int task_failed;            // finish lock

    char *sdp_filename;
    int sdp_auto;
    SchSdpWriteFunc sdp_write;

    int terminate;  // atomic
    int state;

    int64_t last_dts;  // atomic: the output time for the progress report

    pthread_mutex_t schedule_lock;
    pthread_mutex_t mux_ready_lock;
    pthread_mutex_t finish_lock;
    pthread_cond_t finish_cond;
};

// The schedule computation: reads the scheduler's flow-control state and sets
// every demuxer's and graph's gate.choked_next (0 = may run). Touches nothing
// else; returns the output time (largest end time of the unfinished muxer
// streams, AV_NOPTS_VALUE when none). Call under the schedule lock.
int64_t schedule_compute(Scheduler *sch);
