// Opening an output file: the record and the output context, the muxer node,
// the choice of output streams (unlabelled graph outputs, explicit maps or
// the automatic choice per media type), attachments, the output byte stream,
// metadata, chapters, programs and dispositions, and the sync queues.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "devices.h"
#include "sync_queue.h"
#include "vextra.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

std::atomic<int> nb_output_dumped{0};

// Callback for libavutil logging, which calls it with the context passed to av_log to get the
// message prefix. The buffer changes during opening: it holds "out#0" at first and "out#0/mp4"
// once the muxer is known, so early and late messages about one file have different prefixes.
const char *output_file_item_name(void *obj)
{
    return static_cast<OutputFile *>(obj)->log_name;
}

// Makes an OutputFile usable as an av_log context; av_log requires the pointer to this class to be
// the first member of the object it is given. There is no option table, and the two zero offsets
// mean that the record has neither its own log level offset nor a parent context.
static const AVClass output_file_class = {
    .class_name = "OutputFile",
    .item_name = output_file_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = 0,
    .category = AV_CLASS_CATEGORY_MUXER,
};

// Float seconds to integer microseconds, clamped to the range of the target.
static int64_t seconds_to_us_clamped(double s, int64_t lo, int64_t hi)
{
    // Truncates toward zero: 0.5 s gives 500000. The range tests must come before the cast,
    // because converting an out-of-range double to int64_t is undefined behaviour.
    double v = s * 1000000.0;
    // NaN fails both range comparisons below and would reach the cast, so it is turned into 0
    // first.
    if (std::isnan(v))
        return 0;
    if (v <= (double)lo)
        return lo;
    // The comparison is >= because INT64_MAX has no exact double: it rounds up to 2^63, which
    // itself does not fit in int64_t.
    if (v >= (double)hi)
        return hi;
    return (int64_t)v;
}

// Shared filter of the automatic mappers: a stream that the user discarded entirely is never a
// candidate. map_manual makes the same test itself, but treats a hit as an error instead of
// passing over the stream.
static int input_stream_usable(const InputStream *ist)
{
    return ist->user_set_discard != AVDISCARD_ALL;
}

// ---------------------------------------------------------------------------
// Automatic selection.

static int map_auto_video(OutputFile *of, PerFileOptions *o)
{
    // Picks at most one video stream in two rounds: the best stream within each input, then the
    // best among those winners. Returns 0 when nothing fits, so a missing video stream is not an
    // error at this point.
    AVFormatContext *oc = of->fc;
    InputStream *best_ist = nullptr;
    int64_t best_score = 0;
    int qcr;

    // The URL takes part in the guess because image muxers derive the codec from the file
    // extension. AV_CODEC_ID_NONE means that the format takes no video.
    if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO) ==
        AV_CODEC_ID_NONE)
        return 0;

    // Besides yes, no or an error, this query can return the tag 'APIC', by which a muxer says
    // that it stores such a codec only as an attached picture. The loop below then reverses its
    // preference and accepts cover art only.
    qcr = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
    for (int j = 0; j < nb_input_files; j++) {
        InputFile *ifile = input_files[j];
        InputStream *file_best_ist = nullptr;
        int64_t file_best_score = 0;

        // Input stream groups (tile grids) do not exist in the installed
        // libraries, so only streams are candidates.
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream *ist = ifile->streams[i];
            int64_t score;

            if (!input_stream_usable(ist) || ist->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
                continue;
#ifdef AV_CODEC_PROP_ENHANCEMENT
            {
                const AVCodecDescriptor *desc = avcodec_descriptor_get(ist->st->codecpar->codec_id);
                if (desc && (desc->props & AV_CODEC_PROP_ENHANCEMENT))
                    continue;
            }
#endif
            // Pixel count plus bonuses. A default 1280x720 stream scores 921600 + 5000000 =
            // 5921600 and beats a plain 1920x1080 one with 2073600, while having delivered packets
            // outweighs both. The cast makes the product 64-bit, so large dimensions cannot
            // overflow an int.
            score = (int64_t)ist->st->codecpar->width * ist->st->codecpar->height +
                    100000000 * !!(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                    5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
            // For an ordinary muxer, cover art drops to the lowest score that can still win, so it
            // is chosen only when no stream with a higher score exists.
            if ((qcr != MKTAG('A', 'P', 'I', 'C')) &&
                (ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                score = 1;
            if (qcr == MKTAG('A', 'P', 'I', 'C') &&
                !(ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                continue;

            // The strict comparison keeps the earlier stream on a tie. As the best score starts at
            // 0, a stream with no known size and no bonus is not selected.
            if (score > file_best_score) {
                file_best_score = score;
                file_best_ist = ist;
            }
        }
        if (file_best_ist) {
            // The default bonus counts only inside one input, so it is removed before inputs are
            // compared: a default 1280x720 stream goes back to 921600 and loses to 1920x1080 from
            // another file. Cover art forced to score 1 never received the bonus, hence the
            // condition; subtracting from it would make the score negative and rule it out.
            if ((qcr == MKTAG('A', 'P', 'I', 'C')) ||
                !(file_best_ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                file_best_score -= 5000000 * !!(file_best_ist->st->disposition & AV_DISPOSITION_DEFAULT);
            if (file_best_score > best_score) {
                best_score = file_best_score;
                best_ist = file_best_ist;
            }
        }
    }
    if (best_ist)
        return output_stream_create(of, o, AVMEDIA_TYPE_VIDEO, best_ist, nullptr, nullptr, nullptr);
    return 0;
}

// Same two rounds as map_auto_video, with the channel count in place of the pixel count and no
// special case for pictures.
static int map_auto_audio(OutputFile *of, PerFileOptions *o)
{
    AVFormatContext *oc = of->fc;
    InputStream *best_ist = nullptr;
    int64_t best_score = 0;

    if (av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO) ==
        AV_CODEC_ID_NONE)
        return 0;

    for (int j = 0; j < nb_input_files; j++) {
        InputFile *ifile = input_files[j];
        InputStream *file_best_ist = nullptr;
        int64_t file_best_score = 0;
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream *ist = ifile->streams[i];
            int64_t score;
            if (!input_stream_usable(ist) || ist->st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            // Within one file a default stereo stream (5000002) beats a plain 5.1 stream (6).
            // Between files the bonus is taken off again, so 2 against 6 makes the 5.1 stream win.
            score = ist->st->codecpar->ch_layout.nb_channels +
                    100000000 * !!(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                    5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
            if (score > file_best_score) {
                file_best_score = score;
                file_best_ist = ist;
            }
        }
        if (file_best_ist) {
            file_best_score -= 5000000 * !!(file_best_ist->st->disposition & AV_DISPOSITION_DEFAULT);
            if (file_best_score > best_score) {
                best_score = file_best_score;
                best_ist = file_best_ist;
            }
        }
    }
    if (best_ist)
        return output_stream_create(of, o, AVMEDIA_TYPE_AUDIO, best_ist, nullptr, nullptr, nullptr);
    return 0;
}

// Takes the first subtitle stream that suits the output, with no scoring, and returns straight
// after creating it, so at most one is mapped.
static int map_auto_subtitle(OutputFile *of, PerFileOptions *o)
{
    AVFormatContext *oc = of->fc;
    const char *subtitle_codec_name = per_type_option_pick_string(&o->codec_names, 's');

    // Without a codec named by the user the muxer's default subtitle encoder is needed; if this
    // build lacks it, nothing is mapped and the result is still success.
    if (!avcodec_find_encoder(oc->oformat->subtitle_codec) && !subtitle_codec_name)
        return 0;

    for (InputStream *ist = input_stream_next(nullptr); ist; ist = input_stream_next(ist)) {
        if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE || !input_stream_usable(ist))
            continue;
        // A codec named by the user skips the compatibility test below: the first usable subtitle
        // stream is taken whatever its format.
        if (subtitle_codec_name)
            return output_stream_create(of, o, AVMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr, nullptr);

        const AVCodecDescriptor *input_descriptor = avcodec_descriptor_get(ist->st->codecpar->codec_id);
        const AVCodecDescriptor *output_descriptor = nullptr;
        const AVCodec *output_codec = avcodec_find_encoder(oc->oformat->subtitle_codec);
        int input_props = 0, output_props = 0;
        if (output_codec)
            output_descriptor = avcodec_descriptor_get(output_codec->id);
        if (input_descriptor)
            input_props = input_descriptor->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB);
        if (output_descriptor)
            output_props = output_descriptor->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB);
        // Text and bitmap subtitles are not converted into each other, so the masked kinds must be
        // equal: a text input goes with a text encoder, while a bitmap input is passed over and
        // the search continues. A descriptor with no properties at all, on either side, is
        // accepted too, since it gives nothing to compare.
        if (output_codec && input_descriptor && output_descriptor &&
            (input_props == output_props ||
             // the two descriptors have no properties at all
             !input_descriptor->props || !output_descriptor->props))
            return output_stream_create(of, o, AVMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr, nullptr);
    }
    return 0;
}

// Unlike the other three mappers this one does not stop at the first match: each usable data
// stream whose codec equals the one guessed for the muxer gets an output stream.
static int map_auto_data(OutputFile *of, PerFileOptions *o)
{
    AVFormatContext *oc = of->fc;
    enum AVCodecID codec_id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_DATA);

    if (codec_id == AV_CODEC_ID_NONE)
        return 0;
    for (InputStream *ist = input_stream_next(nullptr); ist; ist = input_stream_next(ist)) {
        if (!input_stream_usable(ist))
            continue;
        if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
            ist->st->codecpar->codec_id == codec_id) {
            int ret = output_stream_create(of, o, AVMEDIA_TYPE_DATA, ist, nullptr, nullptr, nullptr);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Indexed by position, not by media type value. streams_create has a local types array in the same
// order to test the disable bits, so both tables must be changed together.
const AutoMapFunc auto_map_streams[4] = {
    map_auto_video,
    map_auto_audio,
    map_auto_data,
    map_auto_subtitle,
};

// ---------------------------------------------------------------------------
// Explicit maps.

static int map_manual(OutputFile *of, PerFileOptions *o, const StreamMap *map)
{
    // A disabled map entry stays in the list and is passed over as success, so the remaining maps
    // are still processed.
    if (map->disabled)
        return 0;

    // A map names either a filter graph output by its link label or an input stream by its
    // indices. The label takes precedence, and the indices are then not looked at.
    if (map->linklabel) {
        OutputFilter *ofilter = nullptr;
        FilterGraph *fg = nullptr;
        // The outer loop also stops once ofilter is set, so fg still points at the graph that owns
        // the match when it is used in the message below.
        for (int j = 0; j < nb_filtergraphs && !ofilter; j++) {
            fg = filtergraphs[j];
            for (int k = 0; k < fg->nb_outputs; k++) {
                const char *label = graph_output_link_label(fg->outputs[k]);
                if (label && !strcmp(label, map->linklabel)) {
                    ofilter = fg->outputs[k];
                    break;
                }
            }
        }
        if (!ofilter) {
            av_log(of, AV_LOG_FATAL,
                   "Output with label '%s' does not exist in any defined filter graph, or was "
                   "already used elsewhere.\n", map->linklabel);
            return AVERROR(EINVAL);
        }
        av_log(of, AV_LOG_VERBOSE,
               "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n",
               fg->index, map->linklabel);
        return output_stream_create(of, o, graph_output_media_type(ofilter), nullptr, ofilter,
                                    nullptr, nullptr);
    }

    // Must precede the array accesses below. The file index is checked first because the stream
    // count is read from that file.
    if (map->file_index < 0 || map->file_index >= nb_input_files ||
        map->stream_index < 0 || map->stream_index >= input_files[map->file_index]->nb_streams)
        return AVERROR(EINVAL);
    InputStream *ist = input_files[map->file_index]->streams[map->stream_index];
    if (ist->user_set_discard == AVDISCARD_ALL) {
        av_log(of, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n",
               map->file_index, map->stream_index);
        return AVERROR(EINVAL);
    }

    enum AVMediaType type = ist->st->codecpar->codec_type;
    // Disable flags win over explicit maps, quietly: the map yields no stream and no error.
    // Attachment and unknown types are not affected by these four flags.
    if (o->subtitle_disable && type == AVMEDIA_TYPE_SUBTITLE)
        return 0;
    if (o->audio_disable && type == AVMEDIA_TYPE_AUDIO)
        return 0;
    if (o->video_disable && type == AVMEDIA_TYPE_VIDEO)
        return 0;
    if (o->data_disable && type == AVMEDIA_TYPE_DATA)
        return 0;

    // Three outcomes for an unknown type: with copy_unknown_streams it goes on to stream creation,
    // with ignore_unknown_streams it is skipped with a warning, and otherwise opening the file
    // fails.
    if (type == AVMEDIA_TYPE_UNKNOWN && !copy_unknown_streams) {
        av_log(of, ignore_unknown_streams ? AV_LOG_WARNING : AV_LOG_FATAL,
               "Cannot map stream #%d:%d - unsupported type.\n", map->file_index,
               map->stream_index);
        if (!ignore_unknown_streams) {
            av_log(of, AV_LOG_FATAL,
                   "If you want unsupported types ignored instead of failing, please use the "
                   "-ignore_unknown option\nIf you want them copied, please use -copy_unknown\n");
            return AVERROR(EINVAL);
        }
        return 0;
    }

    // Views exist only in video, so a view specifier on another type is refused rather than
    // ignored.
    if (map->vs.type != VIEW_SPECIFIER_TYPE_NONE && type != AVMEDIA_TYPE_VIDEO) {
        const char *tn = av_get_media_type_string(type);
        av_log(of, AV_LOG_ERROR, "View specifier given for mapping a %s input stream\n",
               tn ? tn : "unknown");
        return AVERROR(EINVAL);
    }

    return output_stream_create(of, o, type, ist, nullptr,
                                map->vs.type != VIEW_SPECIFIER_TYPE_NONE ? &map->vs : nullptr,
                                nullptr);
}

static int streams_create(OutputFile *of, PerFileOptions *o)
{
    // Bit set indexed by media type, naming the types that automatic mapping must leave alone. The
    // user's disable flags fill it first and the unlabelled graph outputs add to it, which is why
    // those are handled before the mappers run. Explicit maps do not consult it.
    int auto_disable = 0;
    int ret;

    if (o->video_disable)
        auto_disable |= 1 << AVMEDIA_TYPE_VIDEO;
    if (o->audio_disable)
        auto_disable |= 1 << AVMEDIA_TYPE_AUDIO;
    if (o->subtitle_disable)
        auto_disable |= 1 << AVMEDIA_TYPE_SUBTITLE;
    if (o->data_disable)
        auto_disable |= 1 << AVMEDIA_TYPE_DATA;

    // Outputs of complex graphs that carry no label.
    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph *fg = filtergraphs[i];
        for (int j = 0; j < fg->nb_outputs; j++) {
            OutputFilter *ofilter = fg->outputs[j];
            // Labelled outputs wait for an explicit map, and bound ones already have a consumer.
            // The bound test matters with several output files, as this loop goes over the global
            // graph list again for each of them.
            if (graph_output_link_label(ofilter) || graph_output_is_bound(ofilter))
                continue;
            enum AVMediaType type = graph_output_media_type(ofilter);
            // Guards the shift: an unknown type is -1, and shifting by a negative count is
            // undefined.
            if (type >= 0 && type < 31)
                auto_disable |= 1 << type;
            av_log(of, AV_LOG_VERBOSE,
                   "Creating output stream from unlabeled output of complex filtergraph %d.",
                   fg->index);
            if (!o->nb_stream_maps) {
                const char *tn = av_get_media_type_string(type);
                av_log(of, AV_LOG_VERBOSE, " This overrides automatic %s mapping.",
                       tn ? tn : "unknown");
            }
            av_log(of, AV_LOG_VERBOSE, "\n");
            ret = output_stream_create(of, o, type, nullptr, ofilter, nullptr, nullptr);
            if (ret < 0)
                return ret;
        }
    }

    // One explicit map switches automatic selection off for all media types, not only for the type
    // it names.
    if (!o->nb_stream_maps) {
        av_log(of, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
        for (int t = 0; t < 4; t++) {
            // the table runs video, audio, data, subtitle: the media-type values
            static const enum AVMediaType types[4] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO,
                                                      AVMEDIA_TYPE_DATA, AVMEDIA_TYPE_SUBTITLE};
            if (auto_disable & (1 << types[t]))
                continue;
            ret = auto_map_streams[t](of, o);
            if (ret < 0)
                return ret;
        }
    } else {
        av_log(of, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
        for (int i = 0; i < o->nb_stream_maps; i++) {
            ret = map_manual(of, o, &o->stream_maps[i]);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Attachments.

static int attachments_add(OutputFile *of, PerFileOptions *o)
{
    for (int i = 0; i < o->nb_attachments; i++) {
        // Loads each attachment whole into memory and hands the buffer to a new attachment stream
        // as its extradata. Until that hand-over this function owns the buffer, so each error path
        // in between has to free it.
        const char *name = o->attachments[i];
        AVIOContext *pb = nullptr;
        OutputStream *ost = nullptr;
        uint8_t *attachment;
        int64_t len;
        int ret;

        ret = avio_open2(&pb, name, AVIO_FLAG_READ, &int_cb, nullptr);
        if (ret < 0) {
            av_log(of, AV_LOG_FATAL, "Could not open attachment file %s.\n", name);
            return ret;
        }
        len = avio_size(pb);
        // A negative value is an error code and is returned as it is. Zero is an empty file, which
        // would otherwise be reported as success, so it becomes AVERROR_INVALIDDATA.
        if (len <= 0) {
            av_log(of, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", name);
            avio_closep(&pb);
            return len ? (int)len : AVERROR_INVALIDDATA;
        }
        // Both avio_read and extradata_size use int, and the padding must fit as well. Subtracting
        // on the constant side keeps the test itself from overflowing.
        if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
            av_log(of, AV_LOG_FATAL, "Attachment %s too large.\n", name);
            avio_closep(&pb);
            return AVERROR(ERANGE);
        }
        attachment = (uint8_t *)av_malloc(len + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!attachment) {
            avio_closep(&pb);
            return AVERROR(ENOMEM);
        }
        ret = avio_read(pb, attachment, (int)len);
        // Libav parsers may read past the end of extradata, so the padding must be allocated and
        // zeroed. After a failed read ret is negative, and the offset falls back to 0 to stay
        // inside the buffer.
        memset(attachment + (ret > 0 ? ret : 0), 0, AV_INPUT_BUFFER_PADDING_SIZE);
        avio_closep(&pb);
        if (ret < 0) {
            av_log(of, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", name,
                   av_err2str(ret));
            av_free(attachment);
            return ret;
        }
        // A short read is refused, because extradata_size is set from len and would then cover
        // bytes that were never filled.
        if (ret != len) {
            av_log(of, AV_LOG_FATAL, "Could not read all %lld bytes for attachment file %s\n",
                   (long long)len, name);
            av_free(attachment);
            return AVERROR(EIO);
        }

        av_log(of, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", name);
        ret = output_stream_create(of, o, AVMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, nullptr, &ost);
        if (ret < 0) {
            av_free(attachment);
            return ret;
        }
        ost->attachment_filename = av_strdup(name);
        if (!ost->attachment_filename) {
            av_free(attachment);
            return AVERROR(ENOMEM);
        }
        // Ownership moves to the stream parameters here, after releasing any earlier extradata.
        // The size leaves out the padding, so only the file's own bytes count as content.
        av_freep(&ost->par_in->extradata);
        ost->par_in->extradata = attachment;
        ost->par_in->extradata_size = (int)len;

        const char *p = strrchr(name, '/');
        // Stores only the last path component: "fonts/a.ttf" becomes "a.ttf". A filename tag that
        // the stream already carries is kept.
        av_dict_set(&ost->st->metadata, "filename", (p && *p) ? p + 1 : name,
                    AV_DICT_DONT_OVERWRITE);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Sync queues.

static int sync_queues_setup(OutputFile *of, PerFileOptions *o)
{
    // First counts what the streams need, then builds up to two mechanisms: a scheduler sync group
    // in front of the audio and video encoders, and a packet queue in front of the muxer. Depends
    // on the final stream list, so it must run after streams and attachments are added.
    int nb_av_enc = 0, nb_audio_fs = 0, nb_interleaved = 0;
    int limit_frames = 0, limit_frames_av_enc = 0;
    uint64_t buf_size_us = (uint64_t)seconds_to_us_clamped(o->shortest_buf_duration, 0, INT64_MAX);

#define IS_AV_ENC(ost, type) ((ost)->enc && ((type) == AVMEDIA_TYPE_VIDEO || (type) == AVMEDIA_TYPE_AUDIO))
#define IS_INTERLEAVED(type) ((type) != AVMEDIA_TYPE_ATTACHMENT)

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        enum AVMediaType type = ost->type;
        // -1 means that the stream is not in the muxer queue; it stays so for attachments and
        // whenever no queue is made.
        ost->sq_idx_mux = -1;
        nb_interleaved += IS_INTERLEAVED(type);
        nb_av_enc += IS_AV_ENC(ost, type);
        // Counts audio encoders that demand a fixed number of samples per frame. One of them is
        // enough to require the encoder group below, even without -shortest or a frame limit.
        if (type == AVMEDIA_TYPE_AUDIO && ost->enc && ost->enc->codec &&
            !(ost->enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
            nb_audio_fs++;
        limit_frames |= ost->max_frames < INT64_MAX;
        limit_frames_av_enc |= (ost->max_frames < INT64_MAX) && IS_AV_ENC(ost, type);
    }

    // Nothing to synchronise: -shortest needs at least two interleaved streams to compare, whereas
    // a frame limit matters even for a single one.
    if (!((nb_interleaved > 1 && of->shortest) || (nb_interleaved > 0 && limit_frames) ||
          nb_audio_fs))
        return 0;

    // Encoded video and audio with -shortest give nb_av_enc = 2 and a group. Encoded video with a
    // subtitle gives 1, so without a limit or fixed-size audio only the muxer queue is used.
    if ((of->shortest && nb_av_enc > 1) || limit_frames_av_enc || nb_audio_fs) {
        int sq_idx = scheduler_add_encoder_sync_group(of->sch, buf_size_us, of);
        if (sq_idx < 0)
            return sq_idx;
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (!IS_AV_ENC(ost, ost->type))
                continue;
            // Every audio and video encoder joins, but only those under -shortest or with their
            // own frame limit are marked as limiting.
            int ret = scheduler_join_encoder_sync_group(of->sch, sq_idx, ost->sch_idx_enc,
                                                        of->shortest || ost->max_frames < INT64_MAX,
                                                        ost->max_frames);
            if (ret < 0)
                return ret;
        }
    }

    // True when some interleaved stream has no audio or video encoder, such as a copied stream or
    // a subtitle. With video and audio both encoded the counts are 2 and 2, and the encoder group
    // alone is enough.
    if (nb_interleaved > nb_av_enc) {
        of->sq_mux = sync_queue_create(SYNC_QUEUE_PACKETS, buf_size_us, of);
        if (!of->sq_mux)
            return AVERROR(ENOMEM);
        of->sq_pkt = av_packet_alloc();
        if (!of->sq_pkt)
            return AVERROR(ENOMEM);
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            // Once the queue exists, the encoded streams join it as well, so they are lined up
            // with the copied ones. Attachments carry no packets and stay out.
            if (!IS_INTERLEAVED(ost->type))
                continue;
            int ret = sync_queue_add_stream(of->sq_mux, of->shortest || ost->max_frames < INT64_MAX);
            if (ret < 0)
                return ret;
            ost->sq_idx_mux = ret;
            if (ost->max_frames != INT64_MAX)
                sync_queue_set_frame_limit(of->sq_mux, ost->sq_idx_mux, ost->max_frames);
        }
    }
#undef IS_AV_ENC
#undef IS_INTERLEAVED
    return 0;
}

// ---------------------------------------------------------------------------

int output_file_create(PerFileOptions *o, const char *filename, Scheduler *sch)
{
    OutputFile *of;
    AVFormatContext *oc;
    int ret;

    // The record
    void *mem = av_mallocz(sizeof(OutputFile));
    if (!mem)
        return AVERROR(ENOMEM);
    // Placement new runs the constructors of the C++ members inside memory from av_mallocz. A
    // record made this way has to be destroyed by an explicit destructor call followed by av_free,
    // as in the failure branch below, not by delete.
    of = new (mem) OutputFile();
    // On failure the array is left as it was, so the record must be released here. After success
    // it is reachable through output_files, and later errors simply return and leave it there.
    if (av_dynarray_add_nofree(&output_files, &nb_output_files, of) < 0) {
        of->~OutputFile();
        av_free(mem);
        return AVERROR(ENOMEM);
    }
    of->av_class = &output_file_class;
    of->index = nb_output_files - 1;
    // Sentinels for "not set": AV_NOPTS_VALUE for no start time, INT64_MAX for no limit, -1 for no
    // scheduler node yet. The option values replace the first three further down.
    of->start_time = AV_NOPTS_VALUE;
    of->recording_time = INT64_MAX;
    of->limit_filesize = INT64_MAX;
    of->sch_idx = -1;
    snprintf(of->log_name, sizeof(of->log_name), "out#%d", of->index);
    scheduler_set_sdp_writer(sch, sdp_print);

    // Times
    int64_t recording_time = o->recording_time;
    int64_t stop_time = o->stop_time;
    // When both are given, resetting stop_time to its sentinel makes the next block skip, so the
    // recording time stands.
    if (stop_time != INT64_MAX && recording_time != INT64_MAX) {
        stop_time = INT64_MAX;
        av_log(of, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    }
    if (stop_time != INT64_MAX && recording_time == INT64_MAX) {
        // An absent start counts as 0. With -ss 10 and -to 25 the recording time becomes 15000000
        // microseconds; with -to 10 or less the range would be empty and opening fails.
        int64_t start_time = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
        if (stop_time <= start_time) {
            av_log(of, AV_LOG_FATAL, "-to value smaller than -ss; aborting.\n");
            return AVERROR(EINVAL);
        }
        recording_time = stop_time - start_time;
    }
    of->recording_time = recording_time;
    of->start_time = o->start_time;
    of->limit_filesize = o->limit_filesize;
    of->shortest = o->shortest;

    // Muxer options and the URL
    av_dict_copy(&of->opts, o->g->format_dict, 0);
    // A lone dash means standard output, which libavformat reaches through its pipe protocol. The
    // replacement must come before the context is allocated, since the URL is copied from filename
    // there.
    if (!strcmp(filename, "-"))
        filename = "pipe:";

    // The output context
    if (o->format)
        devices_find_output_format(o->format);
    ret = avformat_alloc_output_context2(&oc, nullptr, o->format, filename);
    // The library clears oc before doing anything else, so testing the pointer is enough although
    // it was declared without a value.
    if (!oc) {
        av_log(of, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n",
               url_for_print(filename).c_str(), av_err2str(ret));
        return ret;
    }
    of->fc = oc;
    av_strlcatf(of->log_name, sizeof(of->log_name), "/%s", oc->oformat->name);
    if (recording_time != INT64_MAX)
        oc->duration = recording_time;
    oc->interrupt_callback = output_int_cb;

    // Bitexact
    if (o->bitexact) {
        oc->flags |= AVFMT_FLAG_BITEXACT;
        of->bitexact = 1;
    } else {
        // The user may also ask for bitexact through the fflags string, which is still waiting in
        // the dictionary and not yet applied to oc. It is evaluated into a local value only to
        // learn whether the bit ends up set; oc itself is left unchanged.
        const AVDictionaryEntry *e = av_dict_get(of->opts, "fflags", nullptr, 0);
        if (e) {
            const AVOption *opt = av_opt_find(oc, "fflags", nullptr, 0, 0);
            if (opt) {
                int val = 0;
                av_opt_eval_flags(oc, opt, e->value, &val);
                if (val & AVFMT_FLAG_BITEXACT)
                    of->bitexact = 1;
            }
        }
    }

    // The muxer node
    ret = scheduler_add_muxer(sch, muxer_worker, muxer_header_write, of,
                              !strcmp(oc->oformat->name, "rtp"),
                              o->thread_queue_size > 0 ? (unsigned)o->thread_queue_size : 0);
    if (ret < 0)
        return ret;
    // Must be set before the steps below: the heartbeat links use sch_idx, and sync_queues_setup
    // reaches the scheduler through of->sch.
    of->sch = sch;
    of->sch_idx = ret;

    // Streams, then attachments.
    ret = streams_create(of, o);
    if (ret < 0)
        return ret;
    ret = attachments_add(of, o);
    if (ret < 0)
        return ret;

    // Subtitle heartbeats
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        // Links each heartbeat stream to the subtitle streams of the same file that are encoded
        // from an input using fix_sub_duration. With one such video stream and two such subtitle
        // streams, two links are made.
        if (!ost->fix_sub_duration_heartbeat)
            continue;
        for (int j = 0; j < of->nb_streams; j++) {
            OutputStream *sub = of->streams[j];
            if (sub == ost || sub->type != AVMEDIA_TYPE_SUBTITLE || !sub->enc || !sub->ist ||
                !sub->ist->fix_sub_duration)
                continue;
            ret = scheduler_add_subtitle_heartbeat(sch, of->sch_idx, ost->sch_idx,
                                                   sub->sch_idx_src);
            if (ret < 0)
                return ret;
        }
    }

    // -apad only matters with -shortest and a video stream; the pad
    // filter belongs to the filter graph, which reads the stream's apad.
    {
        int have_video = 0;
        for (int i = 0; i < of->nb_streams; i++)
            have_video |= of->streams[i]->type == AVMEDIA_TYPE_VIDEO;
        // Clearing apad on all streams turns padding off: without -shortest, or without video to
        // set the end, padded audio would have nothing to stop it.
        if (!(o->shortest && have_video))
            for (int i = 0; i < of->nb_streams; i++)
                of->streams[i]->apad = nullptr;
    }

    // A file without streams
    if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
        // The context is dumped before failing so that the user sees which output ended up empty.
        // Formats flagged AVFMT_NOSTREAMS may legitimately have none.
        av_dump_format(oc, nb_output_files - 1, url_for_print(oc->url).c_str(), 1);
        av_log(of, AV_LOG_FATAL, "Output file does not contain any stream\n");
        return AVERROR(EINVAL);
    }

    // Unused encoder options
    ret = codec_options_check_used(o->g->codec_dict, of->enc_opts_used, of, 0);
    // Freed before the result is tested, so it is released on both outcomes.
    av_dict_free(&of->enc_opts_used);
    if (ret < 0)
        return ret;

    // Number pattern
    if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
        av_log(of, AV_LOG_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is "
               "required by output format '%s'.\n", url_for_print(oc->url).c_str(), oc->oformat->name);
        return AVERROR(EINVAL);
    }

    // The output byte stream
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        // Has to come before the open, because opening for writing can truncate an existing file.
        ret = output_overwrite_check(filename);
        if (ret < 0)
            return ret;
        // The protocol layer takes the options it knows out of of->opts and leaves the rest, so
        // the muxer's own options are still there afterwards. The interrupt callback was set on oc
        // earlier so that it also covers this open.
        ret = avio_open2(&oc->pb, filename, AVIO_FLAG_WRITE, &oc->interrupt_callback, &of->opts);
        if (ret < 0) {
            av_log(of, AV_LOG_FATAL, "Error opening output %s: %s\n",
                   url_for_print(filename).c_str(), av_err2str(ret));
            return ret;
        }
    } else if (!strcmp(oc->oformat->name, "image2") && !av_filename_number_test(filename)) {
        // The image2 muxer opens its files itself, so the branch above does not apply. A name
        // without a number pattern denotes one single file, which still needs the overwrite check.
        ret = output_overwrite_check(filename);
        if (ret < 0)
            return ret;
    }

    // Preload and maximum delay
    if (o->mux_preload)
        av_dict_set_int(&of->opts, "preload",
                        seconds_to_us_clamped(o->mux_preload, INT64_MIN, INT64_MAX), 0);
    // max_delay is an int in microseconds, hence the narrower range: 0.7 s gives 700000, and 3000
    // s is held at INT_MAX, about 2147 s.
    oc->max_delay = (int)seconds_to_us_clamped(o->mux_max_delay, INT_MIN, INT_MAX);

    // 16-21. the descriptive side
    ret = output_file_metadata_setup(of, o);
    if (ret < 0)
        return ret;
    ret = output_file_stream_groups_setup(of, o);
    if (ret < 0)
        return ret;
    ret = output_file_programs_setup(of, o);
    if (ret < 0)
        return ret;
    ret = output_file_metadata_values_apply(of, o);
    if (ret < 0)
        return ret;
    ret = output_file_dispositions_setup(of, o);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error setting output stream dispositions\n");
        return ret;
    }
    ret = output_file_keyframes_setup(of, o);
    if (ret < 0)
        return ret;

    // Sync queues
    ret = sync_queues_setup(of, o);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Error setting up output sync queues\n");
        return ret;
    }

    // The URL, and the streams that need no encoder are ready now
    of->url = av_strdup(filename);
    if (!of->url)
        return AVERROR(ENOMEM);
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        // Streams without an encoder have no encoder context to wait for, so null is passed and
        // their setup is finished here. Streams with an encoder are passed over. By now the
        // metadata, dispositions, queue indices and URL are all in place.
        if (!ost->enc) {
            ret = output_stream_init(of, ost, nullptr);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}
