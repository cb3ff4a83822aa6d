#include "vextra_frame_side.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

AVFrameSideData *frame_side_data_clone_entry(const AVFrameSideData *src)
{
    AVFrameSideData *sd = static_cast<AVFrameSideData *>(av_mallocz(sizeof(*sd)));
    if (!sd)
        return nullptr;
    sd->type = src->type;
    if (src->buf) {
        sd->buf = av_buffer_ref(src->buf);
        if (!sd->buf)
            goto fail;
        sd->data = src->data;
        sd->size = src->size;
    } else if (src->size) {
        sd->buf = av_buffer_alloc(src->size);
        if (!sd->buf)
            goto fail;
        memcpy(sd->buf->data, src->data, src->size);
        sd->data = sd->buf->data;
        sd->size = src->size;
    }
    if (src->metadata && av_dict_copy(&sd->metadata, src->metadata, 0) < 0)
        goto fail;
    return sd;
fail:
    av_buffer_unref(&sd->buf);
    av_dict_free(&sd->metadata);
    av_freep(&sd);
    return nullptr;
}

static void side_data_entry_free(AVFrameSideData **psd)
{
    AVFrameSideData *sd = *psd;
    if (!sd)
        return;
    av_buffer_unref(&sd->buf);
    av_dict_free(&sd->metadata);
    av_freep(psd);
}

void frame_side_data_array_free(AVFrameSideData ***sd, int *nb_sd)
{
    for (int i = 0; i < *nb_sd; i++)
        side_data_entry_free(&(*sd)[i]);
    av_freep(sd);
    *nb_sd = 0;
}

int frame_side_data_array_add(AVFrameSideData ***sd, int *nb_sd, const AVFrameSideData *src)
{
    AVFrameSideData **n = static_cast<AVFrameSideData **>(av_realloc_array(*sd, *nb_sd + 1, sizeof(**sd)));
    if (!n)
        return AVERROR(ENOMEM);
    *sd = n;
    AVFrameSideData *entry = frame_side_data_clone_entry(src);
    if (!entry)
        return AVERROR(ENOMEM);
    n[(*nb_sd)++] = entry;
    return 0;
}

// The buffer behind a record. A shared record is read by the thread that
// copies it while another thread may go on to write it in place, reuse it from
// the pool or free it, once the copier has dropped its reference. The
// reference count and the pool order this, but they live in the media
// library, where a race detector cannot see them; so the copier also bumps
// `handed_over` (release) before dropping its reference, and the writer,
// reuser or freer reads it (acquire) first. The order is then visible in our
// own code, and a copy that really overlapped a write would be reported. The
// record comes first, so the buffer's data is the record.
struct SharedRecord {
    FrameSideRecord rec;
    unsigned handed_over;
};

static void handed_over_wait(AVBufferRef *buf)
{
    SharedRecord *shared = reinterpret_cast<SharedRecord *>(buf->data);
    (void)__atomic_load_n(&shared->handed_over, __ATOMIC_ACQUIRE);
}

static void frame_side_record_free(void *opaque, uint8_t *data)
{
    SharedRecord *shared = reinterpret_cast<SharedRecord *>(data);
    (void)__atomic_load_n(&shared->handed_over, __ATOMIC_ACQUIRE);
    FrameSideRecord *fsr = &shared->rec;
    frame_side_data_array_free(&fsr->side_data, &fsr->nb_side_data);
    avcodec_parameters_free(&fsr->par_enc);
    av_free(shared);
}

static void frame_side_record_defaults(FrameSideRecord *fsr)
{
    fsr->dts_est = 0;
    fsr->dec_frame_num = UINT64_MAX;
    fsr->dec_pts = AV_NOPTS_VALUE;
    fsr->dec_tb = AVRational{0, 0};
    fsr->frame_rate_filter = AVRational{0, 0};
    fsr->bits_per_raw_sample = 0;
    for (int i = 0; i < FRAME_SIDE_STAGE_NB; i++)
        fsr->wallclock[i] = AV_NOPTS_VALUE;
    fsr->par_enc = nullptr;
    fsr->side_data = nullptr;
    fsr->nb_side_data = 0;
}

static AVBufferRef *record_alloc(void *opaque, size_t size)
{
    SharedRecord *shared = static_cast<SharedRecord *>(av_mallocz(sizeof(*shared)));
    if (!shared)
        return nullptr;
    AVBufferRef *buf = av_buffer_create(reinterpret_cast<uint8_t *>(shared), sizeof(*shared),
                                        frame_side_record_free, nullptr, 0);
    if (!buf)
        av_free(shared);
    return buf;
}

// Every packet of a run gets a record, made on one thread and released on
// another; records come from one process-wide pool, so a packet costs one
// small reference instead of three allocations. A record returned to the pool
// keeps what it owned until it is handed out again.
static AVBufferRef *record_from_pool(void)
{
    static std::once_flag once;
    static AVBufferPool *pool;
    std::call_once(once, [] {
        pool = av_buffer_pool_init2(sizeof(SharedRecord), nullptr, record_alloc, nullptr);
    });
    if (!pool)
        return nullptr;
    AVBufferRef *buf = av_buffer_pool_get(pool);
    if (buf) {
        handed_over_wait(buf);
        FrameSideRecord *fsr = reinterpret_cast<FrameSideRecord *>(buf->data);
        frame_side_data_array_free(&fsr->side_data, &fsr->nb_side_data);
        avcodec_parameters_free(&fsr->par_enc);
    }
    return buf;
}

// Makes *dst a writable record: fresh when *dst is empty, a deep copy when it
// is shared. On failure returns the error; see the cases below.
static int side_record_make_writable(AVBufferRef **dst)
{
    if (*dst && av_buffer_is_writable(*dst)) {
        handed_over_wait(*dst);
        return 0;
    }

    AVBufferRef *buf = record_from_pool();
    // The item keeps its old reference.
    if (!buf)
        return AVERROR(ENOMEM);
    FrameSideRecord *fsr = reinterpret_cast<FrameSideRecord *>(buf->data);

    if (!*dst) {
        frame_side_record_defaults(fsr);
    } else {
        const FrameSideRecord *src = reinterpret_cast<const FrameSideRecord *>((*dst)->data);
        memcpy(fsr, src, sizeof(*fsr));
        // The copied pointers still belong to the original: own our copies.
        fsr->par_enc = nullptr;
        fsr->side_data = nullptr;
        fsr->nb_side_data = 0;

        int ret = 0;
        if (src->par_enc) {
            fsr->par_enc = avcodec_parameters_alloc();
            ret = fsr->par_enc ? avcodec_parameters_copy(fsr->par_enc, src->par_enc) : AVERROR(ENOMEM);
        }
        for (int i = 0; ret >= 0 && i < src->nb_side_data; i++)
            ret = frame_side_data_array_add(&fsr->side_data, &fsr->nb_side_data, src->side_data[i]);
        SharedRecord *from = reinterpret_cast<SharedRecord *>((*dst)->data);
        __atomic_fetch_add(&from->handed_over, 1u, __ATOMIC_RELEASE);
        if (ret < 0) {
            av_buffer_unref(&buf);
            av_buffer_unref(dst);
            return ret;
        }
        av_buffer_unref(dst);
    }

    *dst = buf;
    return 0;
}

FrameSideRecord *frame_side_record_get(AVFrame *frame)
{
    if (side_record_make_writable(&frame->opaque_ref) < 0)
        return nullptr;
    return reinterpret_cast<FrameSideRecord *>(frame->opaque_ref->data);
}

FrameSideRecord *packet_side_record_get(AVPacket *pkt)
{
    if (side_record_make_writable(&pkt->opaque_ref) < 0)
        return nullptr;
    return reinterpret_cast<FrameSideRecord *>(pkt->opaque_ref->data);
}

const FrameSideRecord *frame_side_record_get_ro(AVFrame *frame)
{
    if (!frame->opaque_ref && side_record_make_writable(&frame->opaque_ref) < 0)
        return nullptr;
    return reinterpret_cast<const FrameSideRecord *>(frame->opaque_ref->data);
}

const FrameSideRecord *packet_side_record_get_ro(AVPacket *pkt)
{
    if (!pkt->opaque_ref && side_record_make_writable(&pkt->opaque_ref) < 0)
        return nullptr;
    return reinterpret_cast<const FrameSideRecord *>(pkt->opaque_ref->data);
}
