// FrameSideRecord: fresh values, copy on write with deep copies, and the
// read-only getters that never copy.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "vextra_frame_side.h"

namespace {

// Checks a record that has not been written to. Both the writable and the read-only getters go
// through it, for frames and packets alike. ASSERT_NE leaves only this helper when the pointer is
// null, so the calling test carries on after the failure.
void expect_fresh(const FrameSideRecord *r)
{
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->dts_est, 0);
    // Unset is the largest value here and not 0 as for dts_est, so a frame number of 0 stays
    // distinct from no number.
    EXPECT_EQ(r->dec_frame_num, UINT64_MAX);
    EXPECT_EQ(r->dec_pts, AV_NOPTS_VALUE);
    // A 0/0 rational is no valid time base or rate, which makes it usable as the unset value.
    EXPECT_EQ(r->dec_tb.num, 0);
    EXPECT_EQ(r->dec_tb.den, 0);
    EXPECT_EQ(r->frame_rate_filter.num, 0);
    EXPECT_EQ(r->frame_rate_filter.den, 0);
    EXPECT_EQ(r->bits_per_raw_sample, 0);
    for (int i = 0; i < FRAME_SIDE_STAGE_NB; i++)
        EXPECT_EQ(r->wallclock[i], AV_NOPTS_VALUE) << "stage " << i;
    EXPECT_EQ(r->par_enc, nullptr);
    EXPECT_EQ(r->nb_side_data, 0);
}

// Fills a record with values, encoder parameters with extradata and one
// side-data entry with metadata.
void populate(FrameSideRecord *r)
{
    r->dts_est = 1234;
    r->dec_frame_num = 7;
    r->dec_pts = 99;
    r->dec_tb = AVRational{1, 25};
    r->wallclock[FRAME_SIDE_STAGE_DEMUX] = 555;
    r->par_enc = avcodec_parameters_alloc();
    r->par_enc->codec_id = AV_CODEC_ID_MPEG4;
    r->par_enc->width = 320;
    // The parameters own their extradata and free it with the library's allocator, so it must come
    // from av_mallocz. The zeroed padding is extra room for readers and is not counted:
    // extradata_size stays 8.
    r->par_enc->extradata = static_cast<uint8_t *>(av_mallocz(8 + AV_INPUT_BUFFER_PADDING_SIZE));
    r->par_enc->extradata_size = 8;
    memcpy(r->par_enc->extradata, "abcdefgh", 8);

    AVFrameSideData sd = {};
    sd.type = AV_FRAME_DATA_DISPLAYMATRIX;
    sd.buf = av_buffer_alloc(36);
    sd.data = sd.buf->data;
    sd.size = 36;
    memset(sd.data, 3, 36);
    av_dict_set(&sd.metadata, "k", "v", 0);
    ASSERT_EQ(frame_side_data_array_add(&r->side_data, &r->nb_side_data, &sd), 0);
    // Gives up the local buffer reference and dictionary. The entry in the array is read later, so
    // it has to hold its own.
    av_buffer_unref(&sd.buf);
    av_dict_free(&sd.metadata);
}

}  // namespace

TEST(frame_side_record, FreshRecordHasNoValues)
{
    AVFrame *f = av_frame_alloc();
    expect_fresh(frame_side_record_get(f));
    // The getter hangs the record on the frame's opaque_ref, so freeing the frame also releases
    // the record.
    ASSERT_NE(f->opaque_ref, nullptr);
    AVPacket *p = av_packet_alloc();
    expect_fresh(packet_side_record_get(p));
    av_frame_free(&f);
    av_packet_free(&p);
}

TEST(frame_side_record, WritableGetOnOwnRecordDoesNotCopy)
{
    AVFrame *f = av_frame_alloc();
    FrameSideRecord *a = frame_side_record_get(f);
    a->dts_est = 5;
    // With a single reference the second call returns the same record, and the 5 written through
    // the first pointer is visible.
    FrameSideRecord *b = frame_side_record_get(f);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->dts_est, 5);
    av_frame_free(&f);
}

TEST(frame_side_record, SharedRecordIsDeepCopiedOnWrite)
{
    AVFrame *orig = av_frame_alloc();
    orig->format = AV_PIX_FMT_GRAY8;
    orig->width = orig->height = 8;
    // av_frame_ref needs a frame with a format, dimensions and data, hence the small real picture.
    ASSERT_EQ(av_frame_get_buffer(orig, 0), 0);
    FrameSideRecord *o = frame_side_record_get(orig);
    populate(o);

    AVFrame *copy = av_frame_alloc();
    ASSERT_EQ(av_frame_ref(copy, orig), 0);  // shares the record
    // Proves that the two frames start out sharing; without this, the different pointers below
    // would show nothing.
    ASSERT_EQ(copy->opaque_ref->data, orig->opaque_ref->data);

    FrameSideRecord *c = frame_side_record_get(copy);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, o);
    EXPECT_EQ(c->dts_est, 1234);
    EXPECT_EQ(c->dec_frame_num, 7u);
    EXPECT_EQ(c->wallclock[FRAME_SIDE_STAGE_DEMUX], 555);
    ASSERT_NE(c->par_enc, nullptr);
    // The parameters and their extradata must both be new allocations; a copied pointer would let
    // the writes below reach the original.
    EXPECT_NE(c->par_enc, o->par_enc);
    EXPECT_NE(c->par_enc->extradata, o->par_enc->extradata);
    EXPECT_EQ(memcmp(c->par_enc->extradata, "abcdefgh", 8), 0);
    ASSERT_EQ(c->nb_side_data, 1);
    EXPECT_NE(c->side_data[0], o->side_data[0]);
    EXPECT_EQ(c->side_data[0]->type, AV_FRAME_DATA_DISPLAYMATRIX);
    EXPECT_STREQ(av_dict_get(c->side_data[0]->metadata, "k", nullptr, 0)->value, "v");

    // Changing the copy leaves the original as it was.
    c->dts_est = 1;
    c->par_enc->width = 640;
    c->par_enc->extradata[0] = 'Z';
    av_dict_set(&c->side_data[0]->metadata, "k", "changed", 0);
    EXPECT_EQ(o->dts_est, 1234);
    EXPECT_EQ(o->par_enc->width, 320);
    EXPECT_EQ(o->par_enc->extradata[0], 'a');
    EXPECT_STREQ(av_dict_get(o->side_data[0]->metadata, "k", nullptr, 0)->value, "v");

    av_frame_free(&copy);
    av_frame_free(&orig);
}

TEST(frame_side_record, ReadOnlyGetNeverCopies)
{
    AVPacket *a = av_packet_alloc();
    const FrameSideRecord *fresh = packet_side_record_get_ro(a);
    // A packet with no record yet still gives a non-null pointer with unset values, so readers
    // need no null check.
    expect_fresh(fresh);
    packet_side_record_get(a)->dts_est = 77;

    AVPacket *b = av_packet_alloc();
    ASSERT_EQ(av_packet_ref(b, a), 0);
    const FrameSideRecord *ro = packet_side_record_get_ro(b);
    // Two packets hold the record now, which would make the writable getter copy. The read-only
    // one returns the shared bytes themselves.
    EXPECT_EQ(ro, reinterpret_cast<const FrameSideRecord *>(a->opaque_ref->data));
    EXPECT_EQ(ro->dts_est, 77);

    AVFrame *f = av_frame_alloc();
    expect_fresh(frame_side_record_get_ro(f));
    av_packet_free(&a);
    av_packet_free(&b);
    av_frame_free(&f);
}
