// Audio decoding, filtering, the sound callback and the volume control.
#include "glanto_audio.h"

#include <cmath>
#include <cstring>
#include <string>

#include "cmdutils.h"
#include "glanto_opts.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/avstring.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

// Carries decoded audio to the sound device in two halves that meet at the ring is->sampq.
// audio_decoder_loop pushes each decoded frame through a filter graph and queues the results, and
// audio_output_callback takes them out through fetch_audio_block whenever the device wants bytes.
// The graph is rebuilt when the input format or the packet serial changes, and the reading side
// drops frames whose serial no longer matches is->audioq. After filling the device's buffer, the
// callback sets the audio clock, which sync_audio_samples compares with the master clock to
// stretch or shrink later blocks.
constexpr int SDL_AUDIO_MIN_BUFFER_SIZE = 512;
// Number of clock differences collected before the average is used for a correction.
constexpr int AUDIO_DIFF_AVG_NB = 20;
// Largest change of a block's length in either direction, in percent. A block of 1024 samples may
// become 921 to 1126.
constexpr int SAMPLE_CORRECTION_PERCENT_MAX = 10;
constexpr double SDL_VOLUME_STEP = 0.75;

std::atomic<int64_t> audio_callback_time{0};

// The result comes from av_strdup, so the caller frees it with av_free. An empty dictionary gives
// an empty string; null means that the allocation failed.
char *dict_to_filter_options(const AVDictionary *d, int rename_sws_flags)
{
    std::string text;
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_iterate(d, e))) {
        if (rename_sws_flags && !strcmp(e->key, "sws_flags"))
            text += "flags";
        else
            text += e->key;
        text += '=';
        text += e->value;
        text += ':';
    }
    // pop_back on an empty string is undefined, so a dictionary without entries must skip it.
    if (!text.empty())
        text.pop_back();
    return av_strdup(text.c_str());
}

int link_filter_chain(AVFilterGraph *graph, const char *filtergraph, AVFilterContext *source_ctx,
                      AVFilterContext *sink_ctx)
{
    int ret;
    // Taken before parsing, so that the filters added by the chain can be told from those already
    // there. With source and sink at 0 and 1 and three parsed filters a, b, c, the swaps below
    // turn s k a b c into a b c k s.
    unsigned nb_filters = graph->nb_filters;
    AVFilterInOut *outputs = nullptr, *inputs = nullptr;

    if (filtergraph) {
        outputs = avfilter_inout_alloc();
        inputs = avfilter_inout_alloc();
        if (!outputs || !inputs) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        // The names are seen from the chain's side: the source's output pad feeds the chain's open
        // input "in", and the chain's open output "out" feeds the sink. That is why the source is
        // in outputs and the sink in inputs.
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source_ctx;
        outputs->pad_idx = 0;
        outputs->next = nullptr;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink_ctx;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
        // The parser takes both lists by address and leaves in them whatever it did not link, so
        // they are released below on success as well as on failure.
        if ((ret = avfilter_graph_parse_ptr(graph, filtergraph, &inputs, &outputs, nullptr)) < 0)
            goto fail;
    } else {
        if ((ret = avfilter_link(source_ctx, 0, sink_ctx, 0)) < 0)
            goto fail;
    }

    // Filters of the chain go first, so that they run before any format
    // conversion the configuration inserts later.
    for (unsigned i = 0; i < graph->nb_filters - nb_filters; i++)
        FFSWAP(AVFilterContext *, graph->filters[i], graph->filters[i + nb_filters]);

    ret = avfilter_graph_config(graph, nullptr);
// Success falls through to here too. With no chain text both lists are still null, which
// avfilter_inout_free accepts.
fail:
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return ret;
}

// Rebuilds is->agraph for the input format held in is->audio_filter_src, so the caller must fill
// that in first. The output is 16-bit; with force_output_format it is also tied to the layout and
// rate of is->audio_tgt. On failure it returns a negative code and leaves is->agraph null.
int build_audio_filter_graph(VideoState *is, const char *afilters, int force_output_format)
{
    // Signed 16-bit is what the callback mixes and what store_visual_samples reads. The NONE entry
    // ends the list.
    static const enum AVSampleFormat sample_fmts[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
    // The -1 ends the list; the first slot is filled only when the output format is forced.
    int sample_rates[2] = {0, -1};
    AVFilterContext *filt_asrc = nullptr, *filt_asink = nullptr;
    char layout_desc[1024];
    char *aresample_swr_opts = nullptr;
    int ret;

    // Freeing the graph also frees its filters, so in_audio_filter and out_audio_filter must not
    // be used again until they are set at the end of this method.
    avfilter_graph_free(&is->agraph);
    if (!(is->agraph = avfilter_graph_alloc()))
        return AVERROR(ENOMEM);
    is->agraph->nb_threads = settings.filter_nbthreads;

    // These options are for the resamplers that libavfilter inserts by itself, so they have to be
    // on the graph before it is configured.
    aresample_swr_opts = dict_to_filter_options(route_resampler, 0);
    if (!aresample_swr_opts) {
        ret = AVERROR(ENOMEM);
        goto end;
    }
    av_opt_set(is->agraph, "aresample_swr_opts", aresample_swr_opts, 0);

    if (av_channel_layout_describe(&is->audio_filter_src.ch_layout, layout_desc,
                                   sizeof(layout_desc)) < 0)
        layout_desc[0] = '\0';
    {
        // Built without a fixed limit: a long custom layout must not lose its
        // tail and turn into another layout.
        char *asrc_args =
            av_asprintf("sample_rate=%d:sample_fmt=%s:time_base=%d/%d:channel_layout=%s",
                        is->audio_filter_src.freq,
                        av_get_sample_fmt_name(is->audio_filter_src.fmt), 1,
                        is->audio_filter_src.freq, layout_desc);
        if (!asrc_args) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        ret = avfilter_graph_create_filter(&filt_asrc, avfilter_get_by_name("abuffer"),
                                           "glanto_abuffer", asrc_args, nullptr, is->agraph);
        // The filter has already parsed the text, so it is freed before the result is checked and
        // both outcomes release it.
        av_free(asrc_args);
        if (ret < 0)
            goto end;
    }

    // The sink is only allocated here, because its accepted formats must be set before
    // avfilter_init_dict initialises it.
    filt_asink = avfilter_graph_alloc_filter(is->agraph, avfilter_get_by_name("abuffersink"),
                                             "glanto_abuffersink");
    if (!filt_asink) {
        ret = AVERROR(ENOMEM);
        goto end;
    }
    if ((ret = av_opt_set_int_list(filt_asink, "sample_fmts", sample_fmts, AV_SAMPLE_FMT_NONE,
                                   AV_OPT_SEARCH_CHILDREN)) < 0)
        goto end;
    if (!force_output_format) {
        // This libavfilter refuses layouts without a channel order (a plain
        // two-channel WAV) unless any channel count is allowed.
        if ((ret = av_opt_set_int(filt_asink, "all_channel_counts", 1,
                                  AV_OPT_SEARCH_CHILDREN)) < 0)
            goto end;
    } else {
        // Accepting only the device's layout and rate makes the graph do the conversion, so its
        // frames arrive in the form the device was opened with.
        char tgt_layout[1024];
        if (av_channel_layout_describe(&is->audio_tgt.ch_layout, tgt_layout,
                                       sizeof(tgt_layout)) < 0) {
            ret = AVERROR(EINVAL);
            goto end;
        }
        if ((ret = av_opt_set(filt_asink, "ch_layouts", tgt_layout, AV_OPT_SEARCH_CHILDREN)) < 0)
            goto end;
        sample_rates[0] = is->audio_tgt.freq;
        if ((ret = av_opt_set_int_list(filt_asink, "sample_rates", sample_rates, -1,
                                       AV_OPT_SEARCH_CHILDREN)) < 0)
            goto end;
    }
    if ((ret = avfilter_init_dict(filt_asink, nullptr)) < 0)
        goto end;

    if ((ret = link_filter_chain(is->agraph, afilters, filt_asrc, filt_asink)) < 0)
        goto end;

    // Published only once the whole graph is configured; audio_decoder_loop feeds the first and
    // drains the second.
    is->in_audio_filter = filt_asrc;
    is->out_audio_filter = filt_asink;

end:
    if (ret < 0)
        avfilter_graph_free(&is->agraph);
    av_freep(&aresample_swr_opts);
    return ret;
}

// With one channel, planar and packed samples lie in memory in the same way, so FLTP and FLT count
// as equal. With two channels the same pair differs, because planar data keeps each channel in its
// own buffer.
int audio_formats_differ(enum AVSampleFormat fmt1, int64_t channel_count1,
                         enum AVSampleFormat fmt2, int64_t channel_count2)
{
    if (channel_count1 == 1 && channel_count2 == 1)
        return av_get_packed_sample_fmt(fmt1) != av_get_packed_sample_fmt(fmt2);
    return channel_count1 != channel_count2 || fmt1 != fmt2;
}

int audio_decoder_thread(void *arg)
{
    return audio_decoder_loop((VideoState *)arg);
}

// Runs until the decoder reports a negative result, the ring gives no writable slot, or filtering
// fails. The return value is the last ret, which can be AVERROR(EAGAIN) after an ordinary stop, so
// a negative value does not by itself mean an error.
int audio_decoder_loop(VideoState *is)
{
    AVFrame *frame = av_frame_alloc();
    DecodedFrame *af;
    int last_serial = -1;
    int reconfigure;
    int got_frame = 0;
    AVRational tb;
    int ret = 0;

    if (!frame)
        return AVERROR(ENOMEM);

    do {
        // Zero means that no frame came out this time; ret keeps its value and the loop asks
        // again.
        if ((got_frame = decoder_next_frame(&is->auddec, frame, nullptr)) < 0)
            goto the_end;

        if (got_frame) {
            tb = AVRational{1, frame->sample_rate};

            // A new serial forces a rebuild even when the format is unchanged, so samples still
            // held inside the old graph cannot come out under the new serial.
            reconfigure = audio_formats_differ(is->audio_filter_src.fmt,
                                               is->audio_filter_src.ch_layout.nb_channels,
                                               (AVSampleFormat)frame->format,
                                               frame->ch_layout.nb_channels) ||
                          av_channel_layout_compare(&is->audio_filter_src.ch_layout,
                                                    &frame->ch_layout) ||
                          is->audio_filter_src.freq != frame->sample_rate ||
                          is->auddec.pkt_serial != last_serial;

            if (reconfigure) {
                char buf1[1024], buf2[1024];
                av_channel_layout_describe(&is->audio_filter_src.ch_layout, buf1, sizeof(buf1));
                av_channel_layout_describe(&frame->ch_layout, buf2, sizeof(buf2));
                av_log(nullptr, AV_LOG_DEBUG,
                       "Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to "
                       "rate:%d ch:%d fmt:%s layout:%s serial:%d\n",
                       is->audio_filter_src.freq, is->audio_filter_src.ch_layout.nb_channels,
                       av_get_sample_fmt_name(is->audio_filter_src.fmt), buf1, last_serial,
                       frame->sample_rate, frame->ch_layout.nb_channels,
                       av_get_sample_fmt_name((AVSampleFormat)frame->format), buf2,
                       is->auddec.pkt_serial);

                // build_audio_filter_graph reads the input format from these fields, so they are
                // updated before the call.
                is->audio_filter_src.fmt = (AVSampleFormat)frame->format;
                ret = av_channel_layout_copy(&is->audio_filter_src.ch_layout, &frame->ch_layout);
                if (ret < 0)
                    goto the_end;
                is->audio_filter_src.freq = frame->sample_rate;
                last_serial = is->auddec.pkt_serial;

                if ((ret = build_audio_filter_graph(is, settings.afilters, 1)) < 0)
                    goto the_end;
            }

            // On success the graph takes over the frame's data and leaves the frame empty, which
            // lets the same frame receive the output below.
            if ((ret = av_buffersrc_add_frame(is->in_audio_filter, frame)) < 0)
                goto the_end;

            // One input frame can give none, one or several output frames. AVERROR(EAGAIN) only
            // says that the graph needs more input, and the outer loop goes on after it.
            while ((ret = av_buffersink_get_frame_flags(is->out_audio_filter, frame, 0)) >= 0) {
                // Filters may change the time base, so the sink's own one is used for the
                // timestamp. With 1/48000, a pts of 96000 becomes 2.0 seconds.
                tb = av_buffersink_get_time_base(is->out_audio_filter);
                if (!(af = frame_ring_wait_writable(&is->sampq)))
                    goto the_end;

                // NAN stands for an unknown time and is passed on as such; fetch_audio_block tests
                // for it before computing the audio clock.
                af->pts = (frame->pts == AV_NOPTS_VALUE) ? NAN : frame->pts * av_q2d(tb);
                af->pos = frame->pkt_pos;
                af->serial = is->auddec.pkt_serial;
                af->duration = av_q2d(AVRational{frame->nb_samples, frame->sample_rate});

                // The move hands the data to the slot without copying and empties frame for the
                // next round. The push comes last, so the reader never gets a half-filled slot.
                av_frame_move_ref(af->frame, frame);
                frame_ring_push(&is->sampq);

                // The queue has moved on to a new serial, so the rest of this output would be
                // thrown away by the reader anyway.
                if (is->audioq.serial != is->auddec.pkt_serial)
                    break;
            }
            if (ret == AVERROR_EOF)
                is->auddec.finished = is->auddec.pkt_serial;
        }
    } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
the_end:
    avfilter_graph_free(&is->agraph);
    av_frame_free(&frame);
    return ret;
}

// Writes into a circular array, with samples_size counted in 16-bit values, not bytes. If the
// index is 10 short of the end and 25 samples arrive, 10 go to the end and 15 to the start. A
// block longer than the array overwrites its own beginning.
void store_visual_samples(VideoState *is, const int16_t *samples, int samples_size)
{
    int idx = is->sample_array_index;
    while (samples_size > 0) {
        int len = SAMPLE_ARRAY_SIZE - idx;
        if (len > samples_size)
            len = samples_size;
        memcpy(is->sample_array + idx, samples, len * sizeof(*samples));
        samples += len;
        idx += len;
        if (idx >= SAMPLE_ARRAY_SIZE)
            idx = 0;
        samples_size -= len;
    }
    is->sample_array_index = idx;
}

// Returns how many samples the block should last for; the caller makes the resampler produce that
// length. When audio is itself the master the count comes back unchanged.
int sync_audio_samples(VideoState *is, int nb_samples)
{
    int wanted_nb_samples = nb_samples;

    if (master_sync_kind(is) != AV_SYNC_AUDIO_MASTER) {
        double diff = clock_time(&is->audclk) - master_clock_time(is);

        if (!std::isnan(diff) && fabs(diff) < AV_NOSYNC_THRESHOLD) {
            // Sum in which older differences fade by the coefficient at every step. For a steady
            // difference d it approaches d / (1 - coef), so multiplying by (1 - coef) below gives
            // back d as the average.
            is->audio_diff_cum = diff + is->audio_diff_avg_coef * is->audio_diff_cum;
            if (is->audio_diff_avg_count < AUDIO_DIFF_AVG_NB) {
                is->audio_diff_avg_count++;
            } else {
                double avg_diff = is->audio_diff_cum * (1.0 - is->audio_diff_avg_coef);
                if (fabs(avg_diff) >= is->audio_diff_threshold) {
                    // The average decides whether to correct, the latest difference by how much.
                    // Audio 0.01 s ahead at 48000 Hz asks for 480 more samples, so a block of 1024
                    // would become 1504 and is clipped to 1126. The longer block lets the master
                    // catch up.
                    wanted_nb_samples = nb_samples + (int)(diff * is->audio_src.freq);
                    int min_nb_samples = nb_samples * (100 - SAMPLE_CORRECTION_PERCENT_MAX) / 100;
                    int max_nb_samples = nb_samples * (100 + SAMPLE_CORRECTION_PERCENT_MAX) / 100;
                    wanted_nb_samples = av_clip(wanted_nb_samples, min_nb_samples, max_nb_samples);
                }
                av_log(nullptr, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n",
                       diff, avg_diff, wanted_nb_samples - nb_samples, is->audio_clock,
                       is->audio_diff_threshold);
            }
        } else {
            // An unknown or very large difference is a jump rather than drift, so the average
            // starts again from nothing.
            is->audio_diff_avg_count = 0;
            is->audio_diff_cum = 0;
        }
    }
    return wanted_nb_samples;
}

// Points is->audio_buf at the next block and returns its size in bytes. A negative result means
// there is nothing to play: playback is paused, no frame came in time, or a step failed. It also
// moves is->audio_clock to the end of the block.
int fetch_audio_block(VideoState *is)
{
    int data_size, resampled_data_size;
    int wanted_nb_samples;
    DecodedFrame *af;

    if (is->paused)
        return -1;

    do {
        while (frame_ring_remaining(&is->sampq) == 0) {
            // Waits for at most half the playing time of the hardware buffer, counted from the
            // start of the callback, so that silence can still be delivered in time. With 8192
            // bytes at 192000 bytes per second the limit is 21333 microseconds.
            if ((av_gettime_relative() - audio_callback_time) >
                1000000LL * is->audio_hw_buf_size / is->audio_tgt.bytes_per_sec / 2)
                return -1;
            av_usleep(1000);
        }
        if (!(af = frame_ring_wait_readable(&is->sampq)))
            return -1;
        // The slot is given up before the serial is checked, so frames with an old serial are
        // consumed and skipped in this loop.
        frame_ring_advance(&is->sampq);
    } while (af->serial != is->audioq.serial);

    AVFrame *fr = af->frame;
    // A block without a rate cannot be timed or converted.
    if (fr->sample_rate <= 0)
        return -1;
    data_size = av_samples_get_buffer_size(nullptr, fr->ch_layout.nb_channels, fr->nb_samples,
                                           (AVSampleFormat)fr->format, 1);

    wanted_nb_samples = sync_audio_samples(is, fr->nb_samples);

    // audio_src is the input format that the current conversion was set up for. A resampler is
    // also created when the formats match but the length must change, since only the resampler can
    // stretch a block.
    if (fr->format != is->audio_src.fmt ||
        av_channel_layout_compare(&fr->ch_layout, &is->audio_src.ch_layout) ||
        fr->sample_rate != is->audio_src.freq ||
        (wanted_nb_samples != fr->nb_samples && !is->swr_ctx)) {
        int ret;
        swr_free(&is->swr_ctx);
        ret = swr_alloc_set_opts2(&is->swr_ctx, &is->audio_tgt.ch_layout, is->audio_tgt.fmt,
                                  is->audio_tgt.freq, &fr->ch_layout, (AVSampleFormat)fr->format,
                                  fr->sample_rate, 0, nullptr);
        if (ret < 0 || swr_init(is->swr_ctx) < 0) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Cannot create sample rate converter for conversion of %d Hz %s %d channels "
                   "to %d Hz %s %d channels!\n",
                   fr->sample_rate, av_get_sample_fmt_name((AVSampleFormat)fr->format),
                   fr->ch_layout.nb_channels, is->audio_tgt.freq,
                   av_get_sample_fmt_name(is->audio_tgt.fmt), is->audio_tgt.ch_layout.nb_channels);
            swr_free(&is->swr_ctx);
            return -1;
        }
        // Recorded only after the converter works, so that a failed attempt is repeated with the
        // next block.
        if (av_channel_layout_copy(&is->audio_src.ch_layout, &fr->ch_layout) < 0)
            return -1;
        is->audio_src.freq = fr->sample_rate;
        is->audio_src.fmt = (AVSampleFormat)fr->format;
    }

    if (is->swr_ctx) {
        const uint8_t **in = (const uint8_t **)fr->extended_data;
        uint8_t **out = &is->audio_buf1;
        // Room for the wanted length at the output rate plus 256 spare samples. For 1126 samples
        // from 44100 to 48000 Hz that is 1225 + 256 = 1481.
        int64_t out_count64 = (int64_t)wanted_nb_samples * is->audio_tgt.freq / fr->sample_rate + 256;
        int out_count = (int)FFMIN(out_count64, INT_MAX / 8);
        int out_size = av_samples_get_buffer_size(nullptr, is->audio_tgt.ch_layout.nb_channels,
                                                  out_count, is->audio_tgt.fmt, 0);
        int len2;
        if (out_size < 0) {
            av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size() failed\n");
            return -1;
        }
        if (wanted_nb_samples != fr->nb_samples) {
            // 64-bit: large blocks at high rates overflow 32 bits.
            int64_t delta = (int64_t)(wanted_nb_samples - fr->nb_samples) * is->audio_tgt.freq /
                            fr->sample_rate;
            // The change is spread over the whole block at the output rate. Going from 1024 to
            // 1126 samples at equal rates adds 102 samples over a distance of 1126.
            int64_t distance = (int64_t)wanted_nb_samples * is->audio_tgt.freq / fr->sample_rate;
            if (swr_set_compensation(is->swr_ctx, (int)av_clip64(delta, INT_MIN, INT_MAX),
                                     (int)av_clip64(distance, INT_MIN, INT_MAX)) < 0) {
                av_log(nullptr, AV_LOG_ERROR, "swr_set_compensation() failed\n");
                return -1;
            }
        }
        // Keeps the existing buffer when it is large enough and otherwise replaces it; the old
        // contents are not preserved.
        av_fast_malloc(&is->audio_buf1, &is->audio_buf1_size, out_size);
        if (!is->audio_buf1)
            return AVERROR(ENOMEM);
        len2 = swr_convert(is->swr_ctx, out, out_count, in, fr->nb_samples);
        if (len2 < 0) {
            av_log(nullptr, AV_LOG_ERROR, "swr_convert() failed\n");
            return -1;
        }
        // A completely filled buffer suggests that the resampler still holds samples. Initialising
        // it again drops them, so they do not pile up as delay.
        if (len2 == out_count) {
            av_log(nullptr, AV_LOG_WARNING, "audio buffer is probably too small\n");
            if (swr_init(is->swr_ctx) < 0)
                swr_free(&is->swr_ctx);
        }
        is->audio_buf = is->audio_buf1;
        // len2 counts samples per channel, so 1225 of them in 16-bit stereo make 4900 bytes.
        resampled_data_size = len2 * is->audio_tgt.ch_layout.nb_channels *
                              av_get_bytes_per_sample(is->audio_tgt.fmt);
    } else {
        // Without a resampler nothing is copied; the callback reads straight from the frame's own
        // data.
        is->audio_buf = fr->data[0];
        resampled_data_size = data_size;
    }

    // The clock names the end of the block, not its start: a pts of 2.0 with 1024 samples at 48000
    // Hz gives about 2.021. The callback later subtracts what has not been heard yet.
    if (!std::isnan(af->pts))
        is->audio_clock = af->pts + (double)fr->nb_samples / fr->sample_rate;
    else
        is->audio_clock = NAN;
    is->audio_clock_serial = af->serial;
    return resampled_data_size;
}

// Fills exactly len bytes, first from what is left of the current block and then from new ones.
// The rest of a block stays in is->audio_buf for the next call, with audio_buf_index marking how
// far it has been used.
void audio_output_callback(void *opaque, uint8_t *stream, int len)
{
    VideoState *is = (VideoState *)opaque;
    int audio_size, len1;
    int64_t start = av_gettime_relative();

    // Must be set before any block is fetched, because fetch_audio_block measures its waiting time
    // from here.
    audio_callback_time = start;

    while (len > 0) {
        if (is->audio_buf_index >= (int)is->audio_buf_size) {
            audio_size = fetch_audio_block(is);
            if (audio_size < 0) {
                // A null buffer stands for silence. Its size is rounded down to whole sample
                // frames, so that channels stay in step: with 12-byte frames, 512 becomes 504.
                is->audio_buf = nullptr;
                is->audio_buf_size = SDL_AUDIO_MIN_BUFFER_SIZE / is->audio_tgt.frame_size *
                                     is->audio_tgt.frame_size;
            } else {
                if (is->show_mode != SHOW_MODE_VIDEO)
                    store_visual_samples(is, (int16_t *)is->audio_buf, audio_size / 2);
                is->audio_buf_size = audio_size;
            }
            is->audio_buf_index = 0;
        }
        len1 = is->audio_buf_size - is->audio_buf_index;
        if (len1 > len)
            len1 = len;
        // Read once per pass, so the full-volume test and the mixing use the same value even if a
        // key changes the volume meanwhile.
        int volume = is->audio_volume;
        if (!is->muted && is->audio_buf && volume == SDL_MIX_MAXVOLUME) {
            memcpy(stream, is->audio_buf + is->audio_buf_index, len1);
        } else {
            // SDL_MixAudioFormat adds to what is in the stream, so the stream must be zeroed
            // first. When muted or without data, the zeros are the output.
            memset(stream, 0, len1);
            if (!is->muted && is->audio_buf)
                SDL_MixAudioFormat(stream, is->audio_buf + is->audio_buf_index, AUDIO_S16SYS,
                                   len1, volume);
        }
        len -= len1;
        stream += len1;
        is->audio_buf_index += len1;
    }
    is->audio_write_buf_size = is->audio_buf_size - is->audio_buf_index;
    if (!std::isnan(is->audio_clock)) {
        // Takes the unheard bytes off the end-of-block time: two hardware buffers plus the unused
        // rest of the block. With 8192 and 1024 bytes at 192000 bytes per second that is about
        // 0.091 s. The time used is the start of the callback, so waiting inside it does not shift
        // the clock.
        clock_set_at(&is->audclk,
                     is->audio_clock -
                         (double)(2 * is->audio_hw_buf_size + is->audio_write_buf_size) /
                             is->audio_tgt.bytes_per_sec,
                     is->audio_clock_serial, start / 1000000.0);
        clock_follow(&is->extclk, &is->audclk);
    }
}

// Works in decibels: from 128, one step down gives 117. Near the bottom a step can round back to
// the same number, and then the volume moves by one instead, so 1 goes up to 2. Zero has no
// logarithm and is treated as -1000 dB, from which one step up gives 1.
int volume_step(int volume, int sign)
{
    double volume_level =
        volume ? (20 * log(volume / (double)SDL_MIX_MAXVOLUME) / log(10)) : -1000.0;
    int new_volume = (int)lrint(SDL_MIX_MAXVOLUME * pow(10.0, (volume_level + sign * SDL_VOLUME_STEP) / 20.0));
    return av_clip(volume == new_volume ? (volume + sign) : new_volume, 0, SDL_MIX_MAXVOLUME);
}

void adjust_volume_db(VideoState *is, int sign)
{
    is->audio_volume = volume_step(is->audio_volume, sign);
}
