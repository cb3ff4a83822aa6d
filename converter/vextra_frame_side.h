// FrameSideRecord: the record that travels with a packet or frame through the
// converter's pipeline as its opaque reference (reference-counted through a
// buffer reference), and its copy-on-write getters.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

// Stage wall-clock times (monotonic clock, microseconds).
enum FrameSideStage {
    FRAME_SIDE_STAGE_DEMUX = 0,
    FRAME_SIDE_STAGE_DECODE_START,
    FRAME_SIDE_STAGE_DECODE_END,
    FRAME_SIDE_STAGE_FILTER_START,
    FRAME_SIDE_STAGE_FILTER_END,
    FRAME_SIDE_STAGE_ENCODE_START,
    FRAME_SIDE_STAGE_ENCODE_END,
    FRAME_SIDE_STAGE_NB,
};

struct FrameSideRecord {
    int64_t dts_est;                   // demuxer-estimated dts, microseconds
    uint64_t dec_frame_num;            // UINT64_MAX: none
    int64_t dec_pts;                   // AV_NOPTS_VALUE: none
    AVRational dec_tb;                 // time base of dec_pts
    AVRational frame_rate_filter;      // frame rate reported by the graph output
    int bits_per_raw_sample;
    int64_t wallclock[FRAME_SIDE_STAGE_NB];
    AVCodecParameters *par_enc;        // owned, or null
    AVFrameSideData **side_data;       // owned entries
    int nb_side_data;
};

// Writable record of the item: created when missing, copied when shared. Null
// on allocation failure (see the .cpp for what the item keeps then).
FrameSideRecord *frame_side_record_get(AVFrame *frame);
FrameSideRecord *packet_side_record_get(AVPacket *pkt);

// Read-only forms: create a record only when the item has none, otherwise
// return the existing one without copying.
const FrameSideRecord *frame_side_record_get_ro(AVFrame *frame);
const FrameSideRecord *packet_side_record_get_ro(AVPacket *pkt);

// Side-data entries of our own (the installed libavutil has no stand-alone
// side-data arrays): clone one entry, free an array.
AVFrameSideData *frame_side_data_clone_entry(const AVFrameSideData *src);
void frame_side_data_array_free(AVFrameSideData ***sd, int *nb_sd);
// Appends a clone of src to the array; 0 or AVERROR(ENOMEM).
int frame_side_data_array_add(AVFrameSideData ***sd, int *nb_sd, const AVFrameSideData *src);
