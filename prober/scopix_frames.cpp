// The frame section: entries of one decoded frame, its tags, the log lines
// captured while it was decoded, and its side data.
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include "scopix.h"
#include "scopix_sidedata.h"

// Prints the name when there is one and the caller deems it usable, otherwise the fallback marked
// optional. The extra flag is needed because the library also returns a name for unspecified
// values: an unspecified colour range has a non-null name, yet has to take the fallback path.
static void print_name_or_optional(AVTextContext *tctx, const char *key, const char *name,
                                   bool usable, const char *fallback)
{
    if (name && usable)
        avtextformat_print_string(tctx, key, name, 0);
    else
        avtextformat_print_string(tctx, key, fallback, PRINT_FLAG_OPTIONAL);
}

// Prints the captured entries at or below the -show_log level and empties
// the list. The entries are taken out under the lock and printed after it is
// released: printing may itself log (an invalid UTF-8 message, for one), and
// that line must not wait for a lock this thread holds.
static void write_captured_logs(AVTextContext *tctx)
{
    // With an empty list, or when the copy cannot be allocated, this stays null and no section is
    // written.
    CapturedLogEntry *entries = nullptr;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(log_capture_lock);
        // The copy is shallow: the text pointers move to the new array while captured_logs keeps
        // its storage for the next messages. The count is reset only if the copy succeeded, so
        // after a failed allocation the entries stay listed and a later frame can still print
        // them.
        if (captured_logs_count > 0) {
            entries = static_cast<CapturedLogEntry *>(
                av_memdup(captured_logs, captured_logs_count * sizeof(*captured_logs)));
            if (entries) {
                count = captured_logs_count;
                captured_logs_count = 0; // the texts now belong to `entries`
            }
        }
    }
    if (!entries)
        return;

    // This section is opened as soon as anything was captured, so it may come out empty when every
    // entry is above the requested level.
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_LOGS);
    for (int i = 0; i < count; i++) {
        CapturedLogEntry *e = &entries[i];
        // Library levels grow with verbosity, so a show_log of 32 (info) lets through 16 (error)
        // and 32 but drops 48 (debug). Dropped entries still reach the frees below.
        if (e->log_level <= show_log) {
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_LOG);
            avtextformat_print_string(tctx, "context", e->context_name ? e->context_name : "N/A",
                                      e->context_name ? 0 : PRINT_FLAG_OPTIONAL);
            avtextformat_print_int(tctx, "level", e->log_level, 0);
            avtextformat_print_int(tctx, "category", e->category, 0);
            // The parent category means something only together with a parent name, so both are
            // printed as values or both as "N/A".
            if (e->parent_name) {
                avtextformat_print_string(tctx, "parent_context", e->parent_name, 0);
                avtextformat_print_int(tctx, "parent_category", e->parent_category, 0);
            } else {
                avtextformat_print_string(tctx, "parent_context", "N/A", PRINT_FLAG_OPTIONAL);
                avtextformat_print_string(tctx, "parent_category", "N/A", PRINT_FLAG_OPTIONAL);
            }
            avtextformat_print_string(tctx, "message", e->log_message ? e->log_message : "", 0);
            avtextformat_section_end(tctx);
        }
        // The list gave these texts up when its count was reset, so this is the last place that
        // can free them; skipping an entry here would leak it.
        av_freep(&e->context_name);
        av_freep(&e->log_message);
        av_freep(&e->parent_name);
    }
    avtextformat_section_end(tctx);
    av_free(entries);
}

// Writes one complete frame section: entries common to all media, those of the media type, then
// tags, log lines and side data as nested sections. The order of the calls is the order of the
// output. It returns nothing, so a failing tag merely shortens the tag list.
void write_frame_section(AVTextContext *tctx, AVFrame *frame, AVStream *stream,
                         AVFormatContext *fmt_ctx)
{
    // Scratch text shared by several entries; each fills it and prints it before the next one
    // overwrites it.
    char buf[128];

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME);

    const char *media_type = av_get_media_type_string(stream->codecpar->codec_type);
    print_name_or_optional(tctx, "media_type", media_type, true, "unknown");
    avtextformat_print_int(tctx, "stream_index", stream->index, 0);
    avtextformat_print_int(tctx, "key_frame", COMPAT_FRAME_IS_KEY(frame), 0);
    // Each timestamp is printed twice, raw in stream ticks and converted with the stream's time
    // base: a pts of 90000 with a base of 1/90000 is one second.
    avtextformat_print_ts(tctx, "pts", frame->pts, 0);
    avtextformat_print_time(tctx, "pts_time", frame->pts, &stream->time_base, 0);
    avtextformat_print_ts(tctx, "pkt_dts", frame->pkt_dts, 0);
    avtextformat_print_time(tctx, "pkt_dts_time", frame->pkt_dts, &stream->time_base, 0);
    avtextformat_print_ts(tctx, "best_effort_timestamp", frame->best_effort_timestamp, 0);
    avtextformat_print_time(tctx, "best_effort_timestamp_time", frame->best_effort_timestamp,
                            &stream->time_base, 0);
    // The last argument is 1 for lengths and 0 for points in time, because the two mark a missing
    // value differently: an unknown frame duration is 0, while an unknown timestamp is
    // AV_NOPTS_VALUE, and a timestamp of 0 is valid.
    avtextformat_print_ts(tctx, "duration", COMPAT_FRAME_DURATION(frame), 1);
    avtextformat_print_time(tctx, "duration_time", COMPAT_FRAME_DURATION(frame), &stream->time_base,
                            1);

    // The decoders record the position and size of the packet each frame
    // came from (also for frames drained at the end).
    if (frame->pkt_pos != -1) {
        snprintf(buf, sizeof(buf), "%lld", (long long)frame->pkt_pos);
        avtextformat_print_string(tctx, "pkt_pos", buf, 0);
    } else {
        avtextformat_print_string(tctx, "pkt_pos", "N/A", PRINT_FLAG_OPTIONAL);
    }
    // A negative size means unknown; 0 counts as a real size and is printed.
    if (frame->pkt_size >= 0)
        avtextformat_print_unit_int(tctx, "pkt_size", frame->pkt_size,
                                    AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
    else
        avtextformat_print_string(tctx, "pkt_size", "N/A", PRINT_FLAG_OPTIONAL);

    // The type comes from the stream, as the frame itself does not name its medium. Types other
    // than video and audio get just the common entries.
    switch (stream->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        avtextformat_print_int(tctx, "width", frame->width, 0);
        avtextformat_print_int(tctx, "height", frame->height, 0);
        avtextformat_print_int(tctx, "crop_top", frame->crop_top, 0);
        avtextformat_print_int(tctx, "crop_bottom", frame->crop_bottom, 0);
        avtextformat_print_int(tctx, "crop_left", frame->crop_left, 0);
        avtextformat_print_int(tctx, "crop_right", frame->crop_right, 0);
        // The format field is a plain int whose meaning depends on the medium: a pixel format
        // here, a sample format in the audio case below.
        write_pixel_format_field(tctx, static_cast<AVPixelFormat>(frame->format));
        // The guess weighs the container's ratio against the frame's own; a numerator of 0 means
        // that neither is known.
        AVRational sar = av_guess_sample_aspect_ratio(fmt_ctx, stream, frame);
        if (sar.num)
            avtextformat_print_rational(tctx, "sample_aspect_ratio", sar, ':');
        else
            avtextformat_print_string(tctx, "sample_aspect_ratio", "N/A", PRINT_FLAG_OPTIONAL);
        // The picture type is a single character, such as I, P or B, and needs to be made a string
        // for the printer.
        snprintf(buf, sizeof(buf), "%c", av_get_picture_type_char(frame->pict_type));
        avtextformat_print_string(tctx, "pict_type", buf, 0);
        avtextformat_print_int(tctx, "interlaced_frame", COMPAT_FRAME_IS_INTERLACED(frame), 0);
        avtextformat_print_int(tctx, "top_field_first", COMPAT_FRAME_TOP_FIELD_FIRST(frame), 0);
        // The installed libraries have no lossless flag on frames.
        avtextformat_print_int(tctx, "lossless", COMPAT_FRAME_IS_LOSSLESS(frame), 0);
        avtextformat_print_int(tctx, "repeat_pict", frame->repeat_pict, 0);
        print_name_or_optional(tctx, "color_range", av_color_range_name(frame->color_range),
                               frame->color_range != AVCOL_RANGE_UNSPECIFIED, "unknown");
        print_name_or_optional(tctx, "color_space", av_color_space_name(frame->colorspace),
                               frame->colorspace != AVCOL_SPC_UNSPECIFIED, "unknown");
        print_name_or_optional(tctx, "color_primaries",
                               av_color_primaries_name(frame->color_primaries),
                               frame->color_primaries != AVCOL_PRI_UNSPECIFIED, "unknown");
        print_name_or_optional(tctx, "color_transfer", av_color_transfer_name(frame->color_trc),
                               frame->color_trc != AVCOL_TRC_UNSPECIFIED, "unknown");
        print_name_or_optional(tctx, "chroma_location",
                               av_chroma_location_name(frame->chroma_location),
                               frame->chroma_location != AVCHROMA_LOC_UNSPECIFIED, "unspecified");
        // Frames of the installed libraries carry no alpha mode.
        avtextformat_print_string(tctx, "alpha_mode", "unspecified", PRINT_FLAG_OPTIONAL);
        break;
    }
    case AVMEDIA_TYPE_AUDIO:
        print_name_or_optional(tctx, "sample_fmt",
                               av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)),
                               true, "unknown");
        avtextformat_print_int(tctx, "nb_samples", frame->nb_samples, 0);
        avtextformat_print_int(tctx, "channels", frame->ch_layout.nb_channels, 0);
        // With an unspecified order only the number of channels is known, so there is no layout to
        // describe.
        if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_describe(&frame->ch_layout, buf, sizeof(buf));
            avtextformat_print_string(tctx, "channel_layout", buf, 0);
        } else {
            avtextformat_print_string(tctx, "channel_layout", "unknown", PRINT_FLAG_OPTIONAL);
        }
        break;
    default:
        break;
    }

    if (probe_request.frame_tags && frame->metadata) {
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_TAGS);
        // Passing the previous entry back in yields the next one, and null ends the loop. A
        // failing pair stops the list, but the section is still closed below so that nesting stays
        // balanced.
        for (const AVDictionaryEntry *t = nullptr; (t = av_dict_iterate(frame->metadata, t));)
            if (avtextformat_print_string(tctx, t->key, t->value, PRINT_FLAG_VALIDATE) < 0)
                break;
        avtextformat_section_end(tctx);
    }

    // Taking the list here, once per frame, ties the messages to the frame being printed, since
    // the call also empties it.
    if (show_log)
        write_captured_logs(tctx);

    if (frame->nb_side_data) {
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_LIST);
        for (int i = 0; i < frame->nb_side_data; i++) {
            const AVFrameSideData *sd = frame->side_data[i];
            // The side data element goes along as the section's data, unlike the other sections
            // here, which pass null.
            avtextformat_section_begin(tctx, sd, SECTION_ID_FRAME_SIDE_DATA);
            write_frame_side_data_fields(tctx, sd, frame, stream);
            avtextformat_section_end(tctx);
        }
        avtextformat_section_end(tctx);
    }

    avtextformat_section_end(tctx);
    // Flushing after each frame lets a reader on a pipe see finished frames while decoding goes
    // on.
    fflush(stdout);
}
