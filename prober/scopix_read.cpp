// Reading the input by intervals (-read_intervals): the interval list, the
// read loop with its stop rules, the packet and subtitle sections, and the
// decoding of packets into frames for printing and counting.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
#include <libavutil/timestamp.h>
}

#include "scopix.h"
#include "scopix_sidedata.h"

// Parses interval text into a list of IntervalSpec entries and runs one interval against an opened
// input. handle_read_intervals_option fills the shared list that read_intervals and
// read_intervals_nb describe; process_read_interval then seeks, reads packets, applies the stop
// rules and passes packets to decode_step. Whatever comes out of a decoder goes through
// handle_decoded, which updates the per-stream tallies and prints. Positions are compared in
// microseconds, so stream timestamps are rescaled with this base first. The caller's cur_ts
// carries the last position from one call to the next, so intervals with a relative start depend
// on the order they are run in.
static const AVRational microseconds_base = { 1, AV_TIME_BASE };

// The library's time text of a microsecond value.
struct TimeText {
    char s[AV_TS_MAX_STRING_SIZE];
};
static TimeText time_text(int64_t us)
{
    // The text is returned by value, so it needs no shared buffer. Callers use .s inside the same
    // av_log call, because the temporary is gone once that statement ends.
    TimeText t;
    AVRational tb = microseconds_base;
    av_ts_make_time_string(t.s, us, &tb);
    return t;
}

// Writes one log line in several av_log pieces, all at the level passed in. Callers log their own
// prefix without a newline just before, and the last piece here ends the line, so nothing else
// should be logged in between.
void trace_read_interval(const IntervalSpec *interval, int log_level)
{
    av_log(nullptr, log_level, "id:%d", interval->id);
    if (interval->has_start)
        av_log(nullptr, log_level, " start:%s%s", interval->start_is_offset ? "+" : "",
               time_text(interval->start).s);
    else
        av_log(nullptr, log_level, " start:N/A");
    if (interval->has_end) {
        av_log(nullptr, log_level, " end:%s", interval->end_is_offset ? "+" : "");
        // With duration_frames set, end holds a plain count and not microseconds, so it must not
        // go through time_text. An interval "%+#5" is traced as "end:+#5".
        if (interval->duration_frames)
            av_log(nullptr, log_level, "#%" PRId64, interval->end);
        else
            av_log(nullptr, log_level, "%s", time_text(interval->end).s);
    } else {
        av_log(nullptr, log_level, " end:N/A");
    }
    av_log(nullptr, log_level, "\n");
}

// Parses one item [START][%[END]] into `interval` (the item is modified).
static int parse_read_interval(const char *item_text, IntervalSpec *interval)
{
    // The split at '%' writes into this private copy, so the caller's item stays whole for its own
    // error message.
    char *item = av_strdup(item_text);
    if (!item)
        return AVERROR(ENOMEM);
    int ret = 0;

    // next is null when there is no '%', and points at an empty string when nothing follows it. So
    // "10" and "10%" both give a start without an end, and "%20" gives an end without a start.
    char *next = strchr(item, '%');
    if (next)
        *next++ = '\0';

    // Only an item with no text and no '%' is refused. A lone "%" passes with neither has_start
    // nor has_end set, which reads from the current position to the end of the input.
    if (!*item && !next) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid empty interval specification\n");
        ret = AVERROR(EINVAL);
        goto end;
    }

    if (*item) {
        char *p = item;
        interval->has_start = 1;
        if (*p == '+') {
            interval->start_is_offset = 1;
            p++;
        }
        // The final 1 makes av_parse_time read the text as a duration and not a calendar date. The
        // result is in microseconds, so "10" becomes 10000000.
        ret = av_parse_time(&interval->start, p, 1);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid interval start specification '%s'\n", p);
            goto end;
        }
    }

    if (next && *next) {
        char *p = next;
        interval->has_end = 1;
        if (*p == '+') {
            interval->end_is_offset = 1;
            p++;
        }
        // A count is recognised only after '+'. In "%#5" the '#' reaches av_parse_time as part of
        // a time text.
        if (interval->end_is_offset && *p == '#') {
            char *tail = nullptr;
            p++;
            interval->duration_frames = 1;
            // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE
            // would otherwise refuse a good count.
            errno = 0;
            const long long count = strtoll(p, &tail, 10);
            // Out of range counts are refused like any other bad count.
            if (!*p || *tail || count < 0 || errno == ERANGE) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Invalid or negative value '%s' for duration number of frames\n", p);
                ret = AVERROR(EINVAL);
                goto end;
            }
            // Zero is accepted and makes the interval stop at its first selected packet.
            interval->end = count;
        } else {
            ret = av_parse_time(&interval->end, p, 1);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Invalid interval end/duration specification '%s'\n",
                       p);
                goto end;
            }
        }
    }

// Both success and failure leave through here. The error messages print pointers into item, so it
// must be freed only after them.
end:
    av_free(item);
    return ret;
}

int handle_read_intervals_option(void *optctx, const char *opt, const char *arg)
{
    char *list_text = av_strdup(arg);
    if (!list_text)
        return AVERROR(ENOMEM);

    // One more item than commas, so "10%20,%+#5" gives 2. Empty items are counted as well, and a
    // trailing comma therefore fails in parse_read_interval.
    int count = 1;
    for (const char *p = list_text; *p; p++)
        if (*p == ',')
            count++;

    // Giving the option again replaces the earlier list instead of adding to it. The count drops
    // to 0 together with the pointer, so a failure further down never leaves a count without
    // entries.
    av_freep(&read_intervals);
    read_intervals_nb = 0;
    // The zeroed memory matters: parse_read_interval only ever sets the has_, offset and
    // duration_frames flags and relies on them starting at 0.
    read_intervals = static_cast<IntervalSpec *>(av_calloc(count, sizeof(*read_intervals)));
    if (!read_intervals) {
        av_free(list_text);
        return AVERROR(ENOMEM);
    }

    int ret = 0;
    char *cursor = list_text;
    for (int i = 0; i < count; i++) {
        char *item = cursor;
        char *comma = strchr(cursor, ',');
        if (comma) {
            *comma = '\0';
            cursor = comma + 1;
        } else {
            cursor += strlen(cursor);
        }
        IntervalSpec *interval = &read_intervals[i];
        interval->id = i;
        ret = parse_read_interval(item, interval);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing read interval #%d '%s'\n", i, item);
            break;
        }
        av_log(nullptr, AV_LOG_VERBOSE, "Parsed log interval ");
        trace_read_interval(interval, AV_LOG_VERBOSE);
    }

    // The list is kept whole or not at all. One bad item drops the items parsed before it, and the
    // count is published only after every item has passed.
    if (ret < 0) {
        av_freep(&read_intervals);
        read_intervals_nb = 0;
    } else {
        read_intervals_nb = count;
    }
    av_free(list_text);
    return ret;
}

// ---------------------------------------------------------------------------
// Packet and subtitle sections.

static void write_packet_section(AVTextContext *tctx, const AVPacket *pkt, const AVStream *st)
{
    // Large enough for a 64-bit position, at most 20 characters, plus the terminator that
    // std::to_chars does not write. It is used again below for the flag letters.
    char buf[32];

    avtextformat_section_begin(tctx, nullptr, SECTION_ID_PACKET);
    const char *media_type = av_get_media_type_string(st->codecpar->codec_type);
    if (media_type)
        avtextformat_print_string(tctx, "codec_type", media_type, 0);
    else
        avtextformat_print_string(tctx, "codec_type", "unknown", PRINT_FLAG_OPTIONAL);
    avtextformat_print_int(tctx, "stream_index", pkt->stream_index, 0);
    avtextformat_print_ts(tctx, "pts", pkt->pts, 0);
    avtextformat_print_time(tctx, "pts_time", pkt->pts, &st->time_base, 0);
    avtextformat_print_ts(tctx, "dts", pkt->dts, 0);
    avtextformat_print_time(tctx, "dts_time", pkt->dts, &st->time_base, 0);
    avtextformat_print_ts(tctx, "duration", pkt->duration, 1);
    avtextformat_print_time(tctx, "duration_time", pkt->duration, &st->time_base, 1);
    avtextformat_print_unit_int(tctx, "size", pkt->size, AV_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
    if (pkt->pos != -1) {
        // Built by hand: this runs for every packet and printf costs more
        // than the rest of the entry.
        *std::to_chars(buf, buf + sizeof(buf) - 1, pkt->pos).ptr = '\0';
        avtextformat_print_string(tctx, "pos", buf, 0);
    } else {
        avtextformat_print_string(tctx, "pos", "N/A", PRINT_FLAG_OPTIONAL);
    }
    // Each flag has a fixed column, so a key packet that is also corrupt prints "K_C" and a packet
    // with none of the three prints "___".
    buf[0] = pkt->flags & AV_PKT_FLAG_KEY ? 'K' : '_';
    buf[1] = pkt->flags & AV_PKT_FLAG_DISCARD ? 'D' : '_';
    buf[2] = pkt->flags & AV_PKT_FLAG_CORRUPT ? 'C' : '_';
    buf[3] = '\0';
    avtextformat_print_string(tctx, "flags", buf, 0);
    if (show_data)
        avtextformat_print_data_dump(tctx, "data", pkt->data, pkt->size);
    avtextformat_print_hash(tctx, "data_hash", pkt->data, pkt->size);

    if (probe_request.packet_tags) {
        size_t size = 0;
        const uint8_t *md = av_packet_get_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, &size);
        AVDictionary *dict = nullptr;
        // The tags section is opened only when there is at least one entry, so packets without
        // tags get no empty section.
        if (md && av_packet_unpack_dictionary(md, size, &dict) >= 0 && av_dict_count(dict) > 0) {
            avtextformat_section_begin(tctx, nullptr, SECTION_ID_PACKET_TAGS);
            for (const AVDictionaryEntry *t = nullptr; (t = av_dict_iterate(dict, t));)
                if (avtextformat_print_string(tctx, t->key, t->value, PRINT_FLAG_VALIDATE) < 0)
                    break;
            avtextformat_section_end(tctx);
        }
        // Placed outside the condition so that entries left by a failed or empty unpack are freed
        // too. A null dict is accepted.
        av_dict_free(&dict);
    }

    if (pkt->side_data_elems > 0) {
        avtextformat_section_begin(tctx, nullptr, SECTION_ID_PACKET_SIDE_DATA_LIST);
        for (int i = 0; i < pkt->side_data_elems; i++) {
            write_side_data_fields(tctx, st->codecpar->width, st->codecpar->height,
                                   &pkt->side_data[i], SECTION_ID_PACKET_SIDE_DATA);
            // Balances the section that write_side_data_fields opens under the id passed to it.
            // The end call after the loop closes the list itself.
            avtextformat_section_end(tctx);
        }
        avtextformat_section_end(tctx);
    }

    avtextformat_section_end(tctx);
    fflush(stdout);
}

void write_subtitle_section(AVTextContext *tctx, const AVSubtitle *sub)
{
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_SUBTITLE);
    avtextformat_print_string(tctx, "media_type", "subtitle", 0);
    avtextformat_print_ts(tctx, "pts", sub->pts, 0);
    // AVSubtitle keeps pts in AV_TIME_BASE units and not in the stream's time base, so 1500000
    // means 1.5 seconds here.
    avtextformat_print_time(tctx, "pts_time", sub->pts, &microseconds_base, 0);
    avtextformat_print_int(tctx, "format", sub->format, 0);
    avtextformat_print_int(tctx, "start_display_time", sub->start_display_time, 0);
    avtextformat_print_int(tctx, "end_display_time", sub->end_display_time, 0);
    avtextformat_print_int(tctx, "num_rects", sub->num_rects, 0);
    avtextformat_section_end(tctx);
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Decoding.

// Counts and prints one decoded frame or subtitle of stream `index`.
static void handle_decoded(AVTextContext *tctx, ProbedInput *ifile, int index, AVFrame *frame,
                           AVSubtitle *sub)
{
    AVStream *st = ifile->fmt_ctx->streams[index];
    // The drain loop walks all current streams of the input, which can outnumber the tallies if
    // streams appeared during a read that returned no packet. Such a frame is still printed but
    // not counted.
    if (index < stream_tally_count)
        frames_read[index]++;
    if (probe_request.frames) {
        if (sub)
            write_subtitle_section(tctx, sub);
        else
            write_frame_section(tctx, frame, st, ifile->fmt_ctx);
    }
    // A subtitle comes with a null frame, so this must return before the side data loop. The
    // subtitle is freed here, after printing, and the caller must not use it again.
    if (sub) {
        avsubtitle_free(sub);
        return;
    }
    // The marks are only ever set, never cleared, so a single frame with the side data is enough
    // to mark the stream.
    if (analyze_frames && index < stream_tally_count) {
        for (int i = 0; i < frame->nb_side_data; i++) {
            if (frame->side_data[i]->type == AV_FRAME_DATA_A53_CC)
                stream_has_closed_captions[index] = 1;
            else if (frame->side_data[i]->type == AV_FRAME_DATA_FILM_GRAIN_PARAMS)
                stream_has_film_grain[index] = 1;
        }
    }
}

// One decoding step for a packet (`*pending` true until the decoder took it)
// or, with `draining`, for the empty packet. Returns 1 when a frame or a
// subtitle was handled, 2 when a drain step asks to be repeated without one,
// else 0.
static int decode_step(AVTextContext *tctx, ProbedInput *ifile, AVFrame *frame, AVPacket *pkt,
                       bool *pending, bool draining)
{
    const int index = pkt->stream_index;
    AVCodecContext *dec = probed_stream_decoder(ifile, index);
    int ret;

    clear_captured_logs();
    // Clearing pending matters as much as the 0: the caller repeats while either is set, and a
    // stream without a decoder would otherwise loop forever.
    if (!dec) {
        *pending = false;
        return 0;
    }

    switch (dec->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
    case AVMEDIA_TYPE_AUDIO: {
        bool retry = false;
        if (draining) {
            // A null packet puts the decoder into draining. Later drain steps send it again and
            // get AVERROR_EOF, which is let through so that the remaining frames can still be
            // received.
            ret = avcodec_send_packet(dec, nullptr);
            if (ret == AVERROR(EAGAIN))
                retry = true;
            else if (ret < 0 && ret != AVERROR_EOF)
                return 0;
        } else if (*pending) {
            ret = avcodec_send_packet(dec, pkt);
            if (ret == AVERROR(EAGAIN)) {
                // stays pending: the decoder has frames to give first
            } else if (ret < 0 && ret != AVERROR_EOF) {
                *pending = false;
                return 0;
            } else {
                *pending = false;
            }
        }
        // Takes at most one frame per step. For a packet that yields three frames, the first step
        // sends it and returns 1, the next two only receive and return 1, and the fourth finds
        // nothing and returns 0.
        ret = avcodec_receive_frame(dec, frame);
        if (ret < 0) {
            // A decoder that refuses input and gives no frame would never
            // take the packet: give it up rather than loop.
            // (A drain send that asked for a retry gives nothing more
            // either, so the drain of this stream ends too.)
            (void)retry;
            *pending = false;
            return 0;
        }
        handle_decoded(tctx, ifile, index, frame, nullptr);
        av_frame_unref(frame);
        return 1;
    }
    case AVMEDIA_TYPE_SUBTITLE: {
        if (!draining && !*pending)
            return 0;
        AVSubtitle sub;
        int got = 0;
        // Subtitles use the one-call interface: the packet is consumed here whatever the result,
        // so pending is cleared at once and a repeated step stops at the check above. When
        // draining, pkt has no data, which asks the decoder for anything it held back.
        ret = avcodec_decode_subtitle2(dec, &sub, &got, pkt);
        *pending = false;
        // sub is handed on only when got is set; handle_decoded then takes over freeing it.
        if (ret < 0 || !got)
            return 0;
        handle_decoded(tctx, ifile, index, nullptr, &sub);
        return 1;
    }
    default:
        *pending = false;
        return 0;
    }
}

// ---------------------------------------------------------------------------
// One interval.

int process_read_interval(AVTextContext *tctx, ProbedInput *ifile, const IntervalSpec *interval,
                          int64_t *cur_ts)
{
    AVFormatContext *fmt_ctx = ifile->fmt_ctx;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int ret = 0;
    // start means nothing until has_start is set in the loop. has_end is true from the beginning
    // only for an absolute end; a relative end is resolved once a position is known.
    int64_t start = -INT64_MAX, end = interval->end;
    int has_start = 0, has_end = interval->has_end && !interval->end_is_offset;
    int64_t count = 0;

    av_log(nullptr, AV_LOG_VERBOSE, "Processing read interval ");
    trace_read_interval(interval, AV_LOG_VERBOSE);

    if (interval->has_start) {
        int64_t target;
        if (interval->start_is_offset) {
            // A relative start counts from the last position read, so it fails if nothing has
            // supplied a timestamp yet.
            if (*cur_ts == AV_NOPTS_VALUE) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Could not seek to relative position since current timestamp is not "
                       "defined\n");
                ret = AVERROR(EINVAL);
                goto end;
            }
            // The sum saturates, so a huge offset stops at the 64-bit limit instead of
            // overflowing.
            target = av_sat_add64(*cur_ts, interval->start);
        } else {
            target = interval->start;
        }
        av_log(nullptr, AV_LOG_VERBOSE, "Seeking to read interval start point %s\n",
               time_text(target).s);
        // Stream -1 makes the call take microseconds, so target needs no rescaling. The limits
        // accept any landing point, and the first packet read can lie some way from target.
        ret = avformat_seek_file(fmt_ctx, -1, AV_NOPTS_VALUE + 1, target, INT64_MAX, 0);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Could not seek to position %" PRId64 ": %s\n",
                   interval->start, av_err2str(ret));
            goto end;
        }
    }

    frame = av_frame_alloc();
    pkt = av_packet_alloc();
    if (!frame || !pkt) {
        ret = AVERROR(ENOMEM);
        goto end;
    }

    for (;;) {
        const int read_ret = av_read_frame(fmt_ctx, pkt);
        if (read_ret < 0) {
            // A damaged input still gives what was read before the damage;
            // the read ends here as at the end of the input.
            if (read_ret != AVERROR_EOF)
                av_log(nullptr, AV_LOG_WARNING, "Reading the input stopped early: %s\n",
                       av_err2str(read_ret));
            break;
        }
        // A demuxer may add streams while reading. The tallies must grow before the packet's index
        // is used on them.
        if (fmt_ctx->nb_streams > (unsigned)stream_tally_count) {
            ret = stream_tally_grow(fmt_ctx->nb_streams);
            if (ret < 0) {
                av_packet_unref(pkt);
                goto end;
            }
        }
        const int index = pkt->stream_index;
        // Skipped packets touch neither cur_ts nor count, so streams that are not selected cannot
        // end the interval.
        if (index < 0 || index >= stream_tally_count || !stream_selected[index]) {
            av_packet_unref(pkt);
            continue;
        }
        AVStream *st = fmt_ctx->streams[index];
        // Falls back to dts when there is no pts. With neither, cur_ts keeps its last value. A pts
        // of 90000 in a 1/90000 time base becomes 1000000.
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE)
            *cur_ts = av_rescale_q(ts, st->time_base, microseconds_base);

        bool stop = false;
        if (has_start || *cur_ts != AV_NOPTS_VALUE) {
            if (!has_start)
                start = *cur_ts;
            if (interval->duration_frames) {
                has_start = 1;
                // The count covers packets of all selected streams together, not decoded frames.
                // With an end of 5, five packets are handled and the sixth stops the loop.
                stop = count >= interval->end;
            } else if (has_end) {
                // The end is exclusive: with an end of 20 seconds, a packet at exactly 20000000 is
                // not handled. The first such packet ends the read for every stream, even if
                // another stream still has earlier packets to come.
                stop = *cur_ts != AV_NOPTS_VALUE && *cur_ts >= end;
                has_start = 1;
            } else if (interval->has_end) {
                // A relative end counts from the first position read.
                end = av_sat_add64(start, interval->end);
                has_end = 1;
                stop = *cur_ts >= end;
                has_start = 1;
            } else {
                has_start = 1;
            }
        } else if (interval->duration_frames) {
            // A packet count needs no clock, so the limit also holds for input without timestamps.
            stop = count >= interval->end;
        }
        // The packet that triggers the stop is dropped without being counted or printed, but
        // cur_ts already holds its time. A relative start in the next interval is measured from
        // there.
        if (stop) {
            av_packet_unref(pkt);
            break;
        }

        if (probe_request.read_packets) {
            if (probe_request.packets)
                write_packet_section(tctx, pkt, st);
            packets_read[index]++;
        }
        if (probe_request.read_frames) {
            bool pending = true;
            // Both tests are needed. The step returns 1 while frames keep coming, and pending
            // stays true while the decoder has not yet accepted the packet.
            while (decode_step(tctx, ifile, frame, pkt, &pending, false) > 0 || pending)
                ;
        }
        count++;
        av_packet_unref(pkt);
    }

    if (probe_request.read_frames) {
        for (unsigned i = 0; i < fmt_ctx->nb_streams; i++) {
            // pkt was unreferenced on every way out of the loop, so it carries no data and serves
            // as the empty packet. decode_step finds its stream through stream_index, which must
            // therefore be set for each stream.
            pkt->stream_index = i;
            bool pending = false;
            while (decode_step(tctx, ifile, frame, pkt, &pending, true) > 0)
                ;
        }
    }

// A failed seek arrives here with frame and pkt still null, which both free calls accept. A read
// that broke off early leaves ret non-negative, so only seek, allocation and tally failures, or a
// relative start without a position, are reported as errors.
end:
    av_frame_free(&frame);
    av_packet_free(&pkt);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Could not read packets in interval ");
        trace_read_interval(interval, AV_LOG_ERROR);
    }
    return ret;
}
