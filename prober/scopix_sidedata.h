// Printers of side data: packet and stream side data, frame side data and
// the metadata records both share (scopix_sidedata.cpp).
#pragma once

#include <cstdint>

#include "compat.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "avtextformat.h"

// Opens `section_id` (packet 26, stream group 54 or stream 66) with the item
// as its data, prints "side_data_type" and the entries of the item's kind;
// the caller closes the section. `width` and `height` are the picture size
// used for tiled spherical bounds.
void write_side_data_fields(AVTextContext *tctx, int width, int height, const AVPacketSideData *sd,
                            int section_id);

// Prints "side_data_type" and the entries of one frame side-data item into
// the side_data section the caller has opened.
void write_frame_side_data_fields(AVTextContext *tctx, const AVFrameSideData *sd,
                                  const AVFrame *frame, const AVStream *stream);

// "displaymatrix": a line end, then three rows "%08x: " + 3 x " %11d".
void write_display_matrix_field(AVTextContext *tctx, const int32_t *matrix);
void write_mastering_display_fields(AVTextContext *tctx, const AVMasteringDisplayMetadata *m);
void write_hdr10plus_fields(AVTextContext *tctx, const AVDynamicHDRPlus *m);
