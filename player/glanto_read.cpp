// Read thread, stream opening and closing, stream cycling and seeking.
#include "glanto_read.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "codec_opts.h"
#include "glanto_audio.h"
#include "glanto_opts.h"
#include "glanto_render.h"
#include "glanto_video.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

// Opens the input, picks its audio, video and subtitle streams, and then moves demuxed packets
// into one queue per stream type. start_stream_decoding builds a decoder and starts its thread on
// the matching queue, and stop_stream_decoding takes it down again; the read thread, switch_stream
// and close_media share these two. Other code steers the read loop through fields of VideoState:
// abort, pause, seek and cover-art requests are looked at once per round, before the next packet
// is read. The loop also holds back when the queues are full enough. Teardown has a fixed order:
// close_media raises the abort flag and joins the read thread before it frees what that thread
// uses.
constexpr int64_t MAX_QUEUE_SIZE = 15 * 1024 * 1024;
// The test against this is strict, so a stream needs at least 26 queued packets before it can
// count as well filled.
constexpr int MIN_FRAMES = 25;

// SDL may change the rate and the channel count but not the sample format, so the caller has to
// work from the obtained spec and not from the one it asked for.
static SDL_AudioDeviceID open_default_device(const SDL_AudioSpec *wanted, SDL_AudioSpec *obtained)
{
    return SDL_OpenAudioDevice(nullptr, 0, wanted, obtained,
                               SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
}

// open_audio_device goes through this pointer, so another opener can take the place of the SDL
// one. A replacement must return 0 on failure, because the retry loop tests for that.
AudioDeviceOpener audio_device_opener = open_default_device;
// 0 means that no device is open; it is also what SDL returns when an open fails.
SDL_AudioDeviceID audio_dev = 0;

// FFmpeg polls this during blocking I/O and gives up the operation once it returns nonzero.
// Without it close_media could wait on the read thread for as long as a network read hangs.
int io_interrupt_check(void *ctx)
{
    VideoState *is = (VideoState *)ctx;
    return is->abort_request;
}

// Picks a power of two that lasts longer than 1/30 second, with a floor of 512 samples. For 44100
// Hz, 44100 / 30 = 1470, whose log2 rounds down to 10, and 2 << 10 gives 2048 samples, about 46
// ms. For 8000 Hz, 266 gives 8 and so 512.
int audio_buffer_samples(int freq)
{
    return FFMAX(512, 2 << av_log2(freq / 30));
}

// SDL_AUDIO_CHANNELS overrides the channel count. Only counts of 1..255 are
// taken: SDL keeps the count in one byte, so larger or negative values would
// wrap to something nobody asked for.
static int audio_channels_from_env(int current)
{
    const char *env = getenv("SDL_AUDIO_CHANNELS");
    if (!env)
        return current;
    char *end = nullptr;
    long n = strtol(env, &end, 10);
    // The number must fill the whole string, so "6ch" is refused and not read as 6.
    if (end == env || *end || n < 1 || n > 255) {
        av_log(nullptr, AV_LOG_WARNING, "Ignoring SDL_AUDIO_CHANNELS=%s: not a channel count\n",
               env);
        return current;
    }
    return (int)n;
}

// Tries the wanted format first, then fewer channels, then lower rates, until a device opens. On
// success it returns the device buffer size in bytes, fills audio_hw_params and leaves
// wanted_channel_layout describing what the device really plays; on failure it returns -1.
int open_audio_device(VideoState *is, AVChannelLayout *wanted_channel_layout,
                      int wanted_sample_rate, AudioFormatSpec *audio_hw_params)
{
    // Indexed by the channel count that has just failed, it gives the next one to try, and 0 ends
    // the walk. A failed 6 leads to 4, 2, 1 and then 0; 3, 5 and 7 go to 6 first. Counts above 7
    // share the last entry.
    static const int next_nb_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
    // The 0 at the front is the end marker for the walk down the rates, so it has to stay at index
    // 0.
    static const int next_sample_rates[] = {0, 44100, 48000, 96000, 192000};
    SDL_AudioSpec wanted_spec{}, spec{};
    int next_sample_rate_idx = FF_ARRAY_ELEMS(next_sample_rates) - 1;
    int wanted_nb_channels = wanted_channel_layout->nb_channels;

    int env_channels = audio_channels_from_env(-1);
    if (env_channels > 0) {
        wanted_nb_channels = env_channels;
        av_channel_layout_uninit(wanted_channel_layout);
        av_channel_layout_default(wanted_channel_layout, wanted_nb_channels);
    }
    // A layout that is not in native order is replaced by the default one for the same number of
    // channels, since SDL is told a count and not a speaker map.
    if (wanted_channel_layout->order != AV_CHANNEL_ORDER_NATIVE) {
        av_channel_layout_uninit(wanted_channel_layout);
        av_channel_layout_default(wanted_channel_layout, wanted_nb_channels);
    }
    wanted_nb_channels = wanted_channel_layout->nb_channels;
    wanted_spec.channels = (Uint8)wanted_nb_channels;
    wanted_spec.freq = wanted_sample_rate;
    // The count is checked in its int form as well, because the cast to one byte above would turn
    // 256 into 0 and 258 into 2.
    if (wanted_spec.freq <= 0 || wanted_spec.channels <= 0 || wanted_nb_channels > 255) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid sample rate or channel count!\n");
        return -1;
    }
    // Moves down to the highest listed rate that is strictly below the wanted one. For 48000 Hz it
    // stops at 44100; for 44100 Hz it stops at the 0 entry, so no other rate is tried.
    while (next_sample_rate_idx && next_sample_rates[next_sample_rate_idx] >= wanted_spec.freq)
        next_sample_rate_idx--;
    wanted_spec.format = AUDIO_S16SYS;
    wanted_spec.silence = 0;
    wanted_spec.samples = (Uint16)audio_buffer_samples(wanted_spec.freq);
    wanted_spec.callback = audio_output_callback;
    wanted_spec.userdata = is;
    while (!(audio_dev = audio_device_opener(&wanted_spec, &spec))) {
        av_log(nullptr, AV_LOG_WARNING, "SDL_OpenAudio (%d channels, %d Hz): %s\n",
               wanted_spec.channels, wanted_spec.freq, SDL_GetError());
        // Channel counts run out before the rate is touched. When the table yields 0, the next
        // lower rate is taken and the count goes back to the full wanted number; a rate of 0 means
        // that every combination has failed.
        wanted_spec.channels = (Uint8)next_nb_channels[FFMIN(7, wanted_spec.channels)];
        if (!wanted_spec.channels) {
            wanted_spec.freq = next_sample_rates[next_sample_rate_idx--];
            wanted_spec.channels = (Uint8)wanted_nb_channels;
            if (!wanted_spec.freq) {
                av_log(nullptr, AV_LOG_ERROR, "No more combinations to try, audio open failed\n");
                return -1;
            }
        }
        // The layout has to follow the count of the next attempt, because the code after the loop
        // only rebuilds it when SDL hands back yet another count.
        av_channel_layout_default(wanted_channel_layout, wanted_spec.channels);
    }
    if (spec.format != AUDIO_S16SYS) {
        av_log(nullptr, AV_LOG_ERROR, "SDL advised audio format %d is not supported!\n",
               spec.format);
        return -1;
    }
    // SDL was allowed to change the count, so the layout is rebuilt to match it. A count with no
    // standard layout does not come out in native order and is refused.
    if (spec.channels != wanted_spec.channels) {
        av_channel_layout_uninit(wanted_channel_layout);
        av_channel_layout_default(wanted_channel_layout, spec.channels);
        if (wanted_channel_layout->order != AV_CHANNEL_ORDER_NATIVE) {
            av_log(nullptr, AV_LOG_ERROR, "SDL advised channel count %d is not supported!\n",
                   spec.channels);
            return -1;
        }
    }

    audio_hw_params->fmt = AV_SAMPLE_FMT_S16;
    audio_hw_params->freq = spec.freq;
    if (av_channel_layout_copy(&audio_hw_params->ch_layout, wanted_channel_layout) < 0)
        return -1;
    // Size in bytes of one sample across all channels, and below it of one second. Stereo 16-bit
    // at 44100 Hz gives 4 and 176400.
    audio_hw_params->frame_size = av_samples_get_buffer_size(
        nullptr, audio_hw_params->ch_layout.nb_channels, 1, audio_hw_params->fmt, 1);
    audio_hw_params->bytes_per_sec =
        av_samples_get_buffer_size(nullptr, audio_hw_params->ch_layout.nb_channels,
                                   audio_hw_params->freq, audio_hw_params->fmt, 1);
    if (audio_hw_params->bytes_per_sec <= 0 || audio_hw_params->frame_size <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size failed\n");
        return -1;
    }
    return (int)spec.size;
}

// Opens a decoder for the stream and starts its thread. Until stream_decoder_init succeeds, avctx
// belongs to this function and errors go to fail, which frees it; after that the decoder holds it,
// so a failed thread start goes to out instead. An index outside the file, such as the -1 that
// switch_stream passes to turn subtitles off, returns -1 before anything is touched.
int start_stream_decoding(VideoState *is, int stream_index)
{
    AVFormatContext *ic = is->ic;
    AVCodecContext *avctx;
    const AVCodec *codec;
    const char *forced_codec_name = nullptr;
    AVDictionary *opts = nullptr;
    int sample_rate;
    AVChannelLayout ch_layout{};
    int ret = 0;
    int stream_lowres = settings.lowres;

    if (stream_index < 0 || stream_index >= (int)ic->nb_streams)
        return -1;

    avctx = avcodec_alloc_context3(nullptr);
    if (!avctx)
        return AVERROR(ENOMEM);

    ret = avcodec_parameters_to_context(avctx, ic->streams[stream_index]->codecpar);
    if (ret < 0)
        goto fail;
    // The decoder needs the stream's time base to interpret the timestamps of the packets it is
    // given.
    avctx->pkt_timebase = ic->streams[stream_index]->time_base;

    codec = avcodec_find_decoder(avctx->codec_id);

    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // Recorded before the open can fail, so that the next switch_stream moves on from this
        // stream even if it turns out not to be playable.
        is->last_audio_stream = stream_index;
        forced_codec_name = settings.audio_codec_name;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->last_subtitle_stream = stream_index;
        forced_codec_name = settings.subtitle_codec_name;
        break;
    case AVMEDIA_TYPE_VIDEO:
        is->last_video_stream = stream_index;
        forced_codec_name = settings.video_codec_name;
        break;
    default:
        break;
    }
    if (forced_codec_name)
        codec = avcodec_find_decoder_by_name(forced_codec_name);
    if (!codec) {
        if (forced_codec_name)
            av_log(nullptr, AV_LOG_WARNING, "No codec could be found with name '%s'\n",
                   forced_codec_name);
        else
            av_log(nullptr, AV_LOG_WARNING, "No decoder could be found for codec %s\n",
                   avcodec_get_name(avctx->codec_id));
        ret = AVERROR(EINVAL);
        goto fail;
    }

    // A decoder chosen by name may be for another codec id than the one the container states, so
    // the context takes the id of the decoder in use.
    avctx->codec_id = codec->id;
    // A lowres value above what this decoder supports is lowered to its maximum with a warning,
    // and the stream still opens.
    if (stream_lowres > codec->max_lowres) {
        av_log(avctx, AV_LOG_WARNING,
               "The maximum value for lowres supported by the decoder is %d\n",
               codec->max_lowres);
        stream_lowres = codec->max_lowres;
    }
    avctx->lowres = stream_lowres;
    if (settings.fast)
        avctx->flags2 |= AV_CODEC_FLAG2_FAST;

    ret = codec_options_for_stream(route_codec, avctx->codec_id, ic, ic->streams[stream_index],
                                   codec, &opts, nullptr);
    if (ret < 0)
        goto fail;
    // Automatic threading is a default only; a thread count already among the options is kept.
    if (!av_dict_get(opts, "threads", nullptr, 0))
        av_dict_set(&opts, "threads", "auto", 0);
    if (stream_lowres)
        av_dict_set_int(&opts, "lowres", stream_lowres, 0);
    // No "+copy_opaque" here: this libavcodec lacks the flag (the open would
    // fail); a frame's source position comes back in its pkt_pos instead.

    if (avctx->codec_type == AVMEDIA_TYPE_VIDEO && settings.hwaccel) {
        enum AVHWDeviceType type = av_hwdevice_find_type_by_name(settings.hwaccel);
        if (type == AV_HWDEVICE_TYPE_NONE) {
            ret = AVERROR(ENOTSUP);
            goto fail;
        }
        if (!vk_renderer) {
            av_log(nullptr, AV_LOG_ERROR, "Vulkan renderer is not available\n");
            ret = AVERROR(ENOTSUP);
            goto fail;
        }
        AVBufferRef *vk_dev = nullptr, *dev = nullptr;
        ret = renderer_get_hw_device(vk_renderer, &vk_dev);
        if (ret < 0)
            goto fail;
        // The decoding device is derived from the renderer's Vulkan device, so that both work on
        // the same hardware. ENOSYS means that this pairing cannot be derived, and then a separate
        // device of the wanted type is created.
        ret = av_hwdevice_ctx_create_derived(&dev, type, vk_dev, 0);
        if (ret == AVERROR(ENOSYS)) {
            av_log(nullptr, AV_LOG_WARNING, "Derive %s from vulkan not supported.\n",
                   settings.hwaccel);
            ret = av_hwdevice_ctx_create(&dev, type, nullptr, nullptr, 0);
        }
        if (ret < 0)
            goto fail;
        // The context takes over the reference to the device, so freeing avctx on a later error
        // releases it too.
        avctx->hw_device_ctx = dev;
    }

    if ((ret = avcodec_open2(avctx, codec, &opts)) < 0)
        goto fail;
    // avcodec_open2 leaves the options it did not recognise in opts. A negative result here gives
    // up the stream although the decoder itself opened.
    if ((ret = dict_check_unused(opts)) < 0)
        goto fail;

    // Makes the read loop announce the end of the file again. If a stream is opened after the end
    // was reached, its queue still needs the empty packet that the others already got.
    is->eof = 0;
    // read_thread_loop sets all streams to be discarded at the start, so a stream delivers packets
    // only from this point on.
    ic->streams[stream_index]->discard = AVDISCARD_DEFAULT;
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
        AVFilterContext *sink;
        // The filter graph is built from the decoder's output format first, because the rate and
        // layout at its sink decide what the device is asked for.
        is->audio_filter_src.freq = avctx->sample_rate;
        ret = av_channel_layout_copy(&is->audio_filter_src.ch_layout, &avctx->ch_layout);
        if (ret < 0)
            goto fail;
        is->audio_filter_src.fmt = avctx->sample_fmt;
        if ((ret = build_audio_filter_graph(is, settings.afilters, 0)) < 0)
            goto fail;
        sink = is->out_audio_filter;
        sample_rate = av_buffersink_get_sample_rate(sink);
        ret = av_buffersink_get_ch_layout(sink, &ch_layout);
        if (ret < 0)
            goto fail;

        if ((ret = open_audio_device(is, &ch_layout, sample_rate, &is->audio_tgt)) < 0)
            goto fail;
        is->audio_hw_buf_size = ret;
        // Plain struct assignment would leave both layouts pointing at the same channel map if
        // there is one. The copied layout is therefore blanked without being freed and then filled
        // by a real copy, so that each can be released on its own.
        av_channel_layout_uninit(&is->audio_src.ch_layout);
        is->audio_src = is->audio_tgt;
        is->audio_src.ch_layout = AVChannelLayout{};
        av_channel_layout_copy(&is->audio_src.ch_layout, &is->audio_tgt.ch_layout);
        is->audio_buf_size = 0;
        is->audio_buf_index = 0;

        // The difference is averaged over about 20 measurements.
        is->audio_diff_avg_coef = exp(log(0.01) / 20);
        is->audio_diff_avg_count = 0;
        // The playing time of one device buffer in seconds. An 8192-byte buffer at 176400 bytes
        // per second gives about 0.046.
        is->audio_diff_threshold = (double)is->audio_hw_buf_size / is->audio_tgt.bytes_per_sec;

        is->audio_stream = stream_index;
        is->audio_st = ic->streams[stream_index];

        // The decoder gets the condition on which the read loop sleeps, so that a signal on it
        // cuts that sleep short.
        if ((ret = stream_decoder_init(&is->auddec, avctx, &is->audioq,
                                       is->continue_read_thread)) < 0)
            goto fail;
        is->auddec.reorder_pts = settings.decoder_reorder_pts;
        // Such formats carry no usable timestamps, so the decoder is given the stream's start time
        // to count from.
        if (ic->iformat->flags & AVFMT_NOTIMESTAMPS) {
            is->auddec.start_pts = is->audio_st.load()->start_time;
            is->auddec.start_pts_tb = is->audio_st.load()->time_base;
        }
        if ((ret = stream_decoder_start(&is->auddec, audio_decoder_thread, "audio_decoder",
                                        is)) < 0)
            goto out;
        // SDL opens a device paused. It is released last, when the buffers are reset and the
        // decoder thread is running, because the callback can fire from here on.
        SDL_PauseAudioDevice(audio_dev, 0);
        break;
    }
    case AVMEDIA_TYPE_VIDEO:
        is->video_stream = stream_index;
        is->video_st = ic->streams[stream_index];
        if ((ret = stream_decoder_init(&is->viddec, avctx, &is->videoq,
                                       is->continue_read_thread)) < 0)
            goto fail;
        is->viddec.reorder_pts = settings.decoder_reorder_pts;
        if ((ret = stream_decoder_start(&is->viddec, video_decoder_thread, "video_decoder",
                                        is)) < 0)
            goto out;
        // Asks the read loop to queue the cover art, in case this video stream is an attached
        // picture; for other streams the loop just clears the request.
        is->queue_attachments_req = 1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_stream = stream_index;
        is->subtitle_st = ic->streams[stream_index];
        if ((ret = stream_decoder_init(&is->subdec, avctx, &is->subtitleq,
                                       is->continue_read_thread)) < 0)
            goto fail;
        is->subdec.reorder_pts = settings.decoder_reorder_pts;
        if ((ret = stream_decoder_start(&is->subdec, subtitle_decoder_thread, "subtitle_decoder",
                                        is)) < 0)
            goto out;
        break;
    default:
        break;
    }
    goto out;

// Falls through into out, so the layout and the leftover options are released on success and
// failure alike.
fail:
    avcodec_free_context(&avctx);
out:
    av_channel_layout_uninit(&ch_layout);
    av_dict_free(&opts);
    return ret;
}

// Stops one stream and marks it as closed. An index of -1, meaning that nothing was open, returns
// at once, and switch_stream relies on this when it turns subtitles on.
void stop_stream_decoding(VideoState *is, int stream_index)
{
    AVFormatContext *ic = is->ic;
    if (stream_index < 0 || stream_index >= (int)ic->nb_streams)
        return;
    AVCodecParameters *codecpar = ic->streams[stream_index]->codecpar;

    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // The order matters: the decoder is stopped first, then the device. SDL_CloseAudioDevice
        // returns when the callback no longer runs, and only then can the resampler and the
        // buffers go.
        stream_decoder_abort(&is->auddec, &is->sampq);
        SDL_CloseAudioDevice(audio_dev);
        audio_dev = 0;
        stream_decoder_destroy(&is->auddec);
        swr_free(&is->swr_ctx);
        av_freep(&is->audio_buf1);
        is->audio_buf1_size = 0;
        // audio_buf is cleared without being freed; the memory released here is audio_buf1.
        is->audio_buf = nullptr;
        if (is->rdft) {
            av_tx_uninit(&is->rdft);
            av_freep(&is->real_data);
            av_freep(&is->rdft_data);
            is->rdft = nullptr;
            is->rdft_bits = 0;
        }
        break;
    case AVMEDIA_TYPE_VIDEO:
        stream_decoder_abort(&is->viddec, &is->pictq);
        stream_decoder_destroy(&is->viddec);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        stream_decoder_abort(&is->subdec, &is->subpq);
        stream_decoder_destroy(&is->subdec);
        break;
    default:
        break;
    }

    // The demuxer may drop this stream's packets from now on, until start_stream_decoding sets the
    // stream back to default.
    ic->streams[stream_index]->discard = AVDISCARD_ALL;
    // The stream pointer and index are reset after the decoder has been taken down, which is why
    // the type is switched on a second time.
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        is->audio_st = nullptr;
        is->audio_stream = -1;
        break;
    case AVMEDIA_TYPE_VIDEO:
        is->video_st = nullptr;
        is->video_stream = -1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_st = nullptr;
        is->subtitle_stream = -1;
        break;
    default:
        break;
    }
}

// Ends playback and frees everything, including the VideoState itself, so the caller must not use
// the pointer afterwards. The steps go from users to used: read thread, decoders, input, queues
// and rings, then the rest.
void close_media(VideoState *is)
{
    // This has to come before the wait: the read loop checks the flag each round, and
    // io_interrupt_check uses it to break off blocking I/O.
    is->abort_request = 1;
    if (is->read_tid)
        SDL_WaitThread(is->read_tid, nullptr);

    if (is->ic) {
        if (is->audio_stream >= 0)
            stop_stream_decoding(is, is->audio_stream);
        if (is->video_stream >= 0)
            stop_stream_decoding(is, is->video_stream);
        if (is->subtitle_stream >= 0)
            stop_stream_decoding(is, is->subtitle_stream);
        // The input is closed after the streams, because stop_stream_decoding still reads and
        // writes ic->streams.
        avformat_close_input(&is->ic);
    }

    packet_buffer_destroy(&is->videoq);
    packet_buffer_destroy(&is->audioq);
    packet_buffer_destroy(&is->subtitleq);

    frame_ring_destroy(&is->pictq);
    frame_ring_destroy(&is->sampq);
    frame_ring_destroy(&is->subpq);
    if (is->continue_read_thread)
        SDL_DestroyCond(is->continue_read_thread);
    sws_freeContext(is->sub_convert_ctx);
    av_free(is->filename);
    if (is->vis_texture)
        SDL_DestroyTexture(is->vis_texture);
    if (is->vid_texture)
        SDL_DestroyTexture(is->vid_texture);
    if (is->sub_texture)
        SDL_DestroyTexture(is->sub_texture);
    av_channel_layout_uninit(&is->audio_src.ch_layout);
    av_channel_layout_uninit(&is->audio_filter_src.ch_layout);
    av_channel_layout_uninit(&is->audio_tgt.ch_layout);
    av_freep(&is->sample_array);
    // Left over when the visualisation ran without an open audio stream.
    av_tx_uninit(&is->rdft);
    av_freep(&is->real_data);
    av_freep(&is->rdft_data);
    swr_free(&is->swr_ctx);
    av_freep(&is->audio_buf1);
    delete is;
}

// Says whether the read loop may rest as far as this stream is concerned. A closed stream, an
// aborted queue and cover art count as full, since waiting for more would starve nobody.
int stream_has_enough_packets(const AVStream *st, int stream_id, const PacketBuffer *queue)
{
    // The index is tested first because st is null for a closed stream. For an open one, more than
    // 25 packets and over one second of them are needed: 30 packets that cover 0.6 s are not
    // enough. If the packets carry no durations, the sum is 0 and the number of packets decides
    // alone.
    return stream_id < 0 || queue->abort_request ||
           (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
           (queue->nb_packets > MIN_FRAMES &&
            (!queue->duration || av_q2d(st->time_base) * queue->duration > 1.0));
}

// Tells whether a packet lies before the end of the requested play range. With a start of 10 s and
// a duration of 5 s, a packet 14 s into the stream gives 14 - 10 = 4 and is kept, while one at 16
// s gives 6 and is not. Packets before the start pass as well; with no duration set, all pass.
int packet_in_play_range(const AVFormatContext *ic, const AVPacket *pkt, int64_t start_time,
                         int64_t duration)
{
    if (duration == AV_NOPTS_VALUE)
        return 1;
    const AVStream *st = ic->streams[pkt->stream_index];
    int64_t stream_start_time = st->start_time;
    // The decoding timestamp stands in when the packet has no presentation timestamp.
    int64_t pkt_ts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    return (double)(pkt_ts - (stream_start_time != AV_NOPTS_VALUE ? stream_start_time : 0)) *
                       av_q2d(st->time_base) -
                   (double)(start_time != AV_NOPTS_VALUE ? start_time : 0) / 1000000 <=
           ((double)duration / 1000000);
}

// Judges by the demuxer's name, or by the URL prefix when there is an I/O context. A live source
// gets unlimited queues in read_thread_loop unless the setting says otherwise.
static int is_realtime(AVFormatContext *s)
{
    if (!strcmp(s->iformat->name, "rtp") || !strcmp(s->iformat->name, "rtsp") ||
        !strcmp(s->iformat->name, "sdp"))
        return 1;
    if (s->pb && (!strncmp(s->url, "rtp:", 4) || !strncmp(s->url, "udp:", 4)))
        return 1;
    return 0;
}

static void clear_status_line(void)
{
    // Erases the whole terminal line and returns to its first column, so that new text does not
    // mix with the rest of a longer status line.
    fprintf(stderr, "\x1b[2K\r");
}

int read_thread(void *arg)
{
    return read_thread_loop((VideoState *)arg);
}

// Opens the input, starts the chosen streams and feeds their queues. It returns 0 on failure too;
// errors reach the main thread through post_quit_event with fail_status. The format context stays
// local until is->ic is set, after which close_media has to close it.
int read_thread_loop(VideoState *is)
{
    AVFormatContext *ic = nullptr;
    int err, ret;
    int st_index[AVMEDIA_TYPE_NB];
    AVPacket *pkt = nullptr;
    SDL_mutex *wait_mutex = SDL_CreateMutex();
    int scan_all_pmts_set = 0;
    // The exit status the main thread uses when this thread fails.
    int fail_status = 1;

    if (!wait_mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        ret = AVERROR(ENOMEM);
        goto fail;
    }

    // Filling every byte with 0xFF makes each int -1, the mark for no stream chosen.
    memset(st_index, -1, sizeof(st_index));
    is->eof = 0;

    pkt = av_packet_alloc();
    if (!pkt) {
        av_log(nullptr, AV_LOG_FATAL, "Could not allocate packet.\n");
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    ic = avformat_alloc_context();
    if (!ic) {
        av_log(nullptr, AV_LOG_FATAL, "Could not allocate context.\n");
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    // Set before the open, because opening a network input can itself block and must react to an
    // abort.
    ic->interrupt_callback.callback = io_interrupt_check;
    ic->interrupt_callback.opaque = is;
    if (!av_dict_get(route_format, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&route_format, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        // Remembers that the option came from here and not from the user. It is removed again
        // after the open, or a format that does not know it would leave it behind for the check on
        // unused options to find.
        scan_all_pmts_set = 1;
    }
    // On failure FFmpeg frees the context and sets ic to null, so the fail path has nothing left
    // to close.
    err = avformat_open_input(&ic, is->filename, is->iformat, &route_format);
    if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", is->filename, av_err2str(err));
        ret = -1;
        goto fail;
    }
    if (scan_all_pmts_set)
        av_dict_set(&route_format, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    dict_remove_keys(&route_format, route_codec);
    ret = dict_check_unused(route_format);
    if (ret < 0)
        goto fail;
    is->ic = ic;

    if (settings.genpts)
        ic->flags |= AVFMT_FLAG_GENPTS;

    if (settings.find_stream_info) {
        AVDictionary **opts = nullptr;
        // Probing can add streams, while opts has one entry for each stream known at this moment.
        // The clean-up loop must therefore use the earlier count.
        int orig_nb_streams = ic->nb_streams;
        err = stream_info_options_for_file(ic, route_codec, &opts);
        if (err < 0) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Error setting up avformat_find_stream_info() options\n");
            ret = err;
            goto fail;
        }
        err = avformat_find_stream_info(ic, opts);
        for (int i = 0; i < orig_nb_streams; i++)
            av_dict_free(&opts[i]);
        av_freep(&opts);
        if (err < 0) {
            av_log(nullptr, AV_LOG_WARNING, "%s: could not find codec parameters\n",
                   is->filename);
            ret = -1;
            goto fail;
        }
    }

    // Probing may have run to the end of the file. Without the reset, avio_feof could report an
    // end in the read loop that playback has not reached.
    if (ic->pb)
        ic->pb->eof_reached = 0;

    // A negative setting means choose automatically: bytes are used for formats whose timestamps
    // can jump, if they allow byte seeks and are not ogg. strcmp is nonzero when the name differs.
    if (settings.seek_by_bytes < 0)
        is->seek_by_bytes = !(ic->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
                            !!(ic->iformat->flags & AVFMT_TS_DISCONT) &&
                            strcmp("ogg", ic->iformat->name);
    else
        is->seek_by_bytes = settings.seek_by_bytes;

    is->max_frame_duration = (ic->iformat->flags & AVFMT_TS_DISCONT) ? 10.0 : 3600.0;

    if (!settings.window_title) {
        const AVDictionaryEntry *t = av_dict_get(ic->metadata, "title", nullptr, 0);
        if (t)
            window_title_set_from_input(t->value, is->filename);
    }

    if (settings.start_time != AV_NOPTS_VALUE) {
        // The wanted start counts from the beginning of the content, and the file's clock may not
        // begin at 0. With a start of 10 s and a file that begins at 1.4 s, the seek goes to 11.4
        // s. A failed seek is only logged.
        int64_t timestamp = settings.start_time;
        if (ic->start_time != AV_NOPTS_VALUE)
            timestamp += ic->start_time;
        ret = avformat_seek_file(ic, -1, INT64_MIN, timestamp, INT64_MAX, 0);
        if (ret < 0)
            av_log(nullptr, AV_LOG_WARNING, "%s: could not seek to position %0.3f\n",
                   is->filename, (double)timestamp / AV_TIME_BASE);
    }

    is->realtime = is_realtime(ic);

    if (settings.show_status) {
        clear_status_line();
        av_dump_format(ic, 0, is->filename, 0);
    }

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *st = ic->streams[i];
        enum AVMediaType type = st->codecpar->codec_type;
        st->discard = AVDISCARD_ALL;
        // The first stream that matches the specifier wins, since later ones find the slot taken.
        if (type >= 0 && settings.wanted_stream_spec[type] && st_index[type] == -1)
            if (avformat_match_stream_specifier(ic, st, settings.wanted_stream_spec[type]) > 0)
                st_index[type] = (int)i;
        // Flags raised while opening are cleared, so that the read loop reports only metadata that
        // changes during playback.
        st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
    }
    ic->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
    for (int i = 0; i < AVMEDIA_TYPE_NB; i++) {
        if (settings.wanted_stream_spec[i] && st_index[i] == -1) {
            av_log(nullptr, AV_LOG_ERROR, "Stream specifier %s does not match any %s stream\n",
                   settings.wanted_stream_spec[i], av_get_media_type_string((AVMediaType)i));
            // An index that cannot exist makes av_find_best_stream fail for this type. Left at -1,
            // it would pick a stream by itself, against the user's request.
            st_index[i] = INT_MAX;
        }
    }

    if (!settings.video_disable)
        st_index[AVMEDIA_TYPE_VIDEO] = av_find_best_stream(
            ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
    // Passing the video stream as the related one favours audio from the same program. Subtitles
    // below are matched to the audio, or to the video when there is no audio.
    if (!settings.audio_disable)
        st_index[AVMEDIA_TYPE_AUDIO] =
            av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
    if (!settings.video_disable && !settings.subtitle_disable)
        st_index[AVMEDIA_TYPE_SUBTITLE] = av_find_best_stream(
            ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
            (st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO]
                                               : st_index[AVMEDIA_TYPE_VIDEO]),
            nullptr, 0);

    is->show_mode = settings.show_mode;
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0 && st_index[AVMEDIA_TYPE_VIDEO] < (int)ic->nb_streams) {
        AVStream *st = ic->streams[st_index[AVMEDIA_TYPE_VIDEO]];
        AVCodecParameters *codecpar = st->codecpar;
        AVRational sar = av_guess_sample_aspect_ratio(ic, st, nullptr);
        if (codecpar->width)
            update_default_window_size(codecpar->width, codecpar->height, sar);
    }

    if (st_index[AVMEDIA_TYPE_AUDIO] >= 0)
        start_stream_decoding(is, st_index[AVMEDIA_TYPE_AUDIO]);

    // Without a video stream ret stays -1, so an undecided show mode falls to the audio spectrum,
    // just as when the video fails to open.
    ret = -1;
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0)
        ret = start_stream_decoding(is, st_index[AVMEDIA_TYPE_VIDEO]);
    if (is->show_mode == SHOW_MODE_NONE)
        is->show_mode = ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_RDFT;

    if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0)
        start_stream_decoding(is, st_index[AVMEDIA_TYPE_SUBTITLE]);

    // Results of the opens above are not fatal one by one; what counts is whether audio or video
    // came up. Subtitles alone are not enough.
    if (is->video_stream < 0 && is->audio_stream < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to open file '%s' or configure filtergraph\n",
               is->filename);
        ret = -1;
        goto fail;
    }

    // A live sender does not wait for the reader, so the limits on the queues are lifted for it.
    // Only an undecided setting is changed, and the change stays in the global settings.
    if (settings.infinite_buffer < 0 && is->realtime)
        settings.infinite_buffer = 1;

    for (;;) {
        if (is->abort_request)
            break;
        // The demuxer is told about a pause or resume once per change, not in each round.
        if (is->paused != is->last_paused) {
            is->last_paused = is->paused;
            if (is->paused)
                is->read_pause_return = av_read_pause(ic);
            else
                av_read_play(ic);
        }
        // For these network inputs nothing is read during a pause. The continue also skips the
        // seek handling below, so a seek requested now is carried out after playing resumes; the
        // short sleep keeps the loop from spinning.
        if (is->paused && (!strcmp(ic->iformat->name, "rtsp") ||
                           (ic->pb && !strncmp(settings.input_filename, "mmsh:", 5)))) {
            SDL_Delay(10);
            continue;
        }
        // The acquire load keeps the reads of seek_pos, seek_rel and seek_flags from moving ahead
        // of the check of the flag.
        if (is->seek_req.load(std::memory_order_acquire)) {
            int64_t seek_target = is->seek_pos;
            // A relative seek must not end up where it started. Going from 50 s to 60 s, the
            // target is 60000000 and seek_rel 10000000, so the lower limit is 50000002; going back
            // to 40 s, the upper limit is 49999998. The 2 allows for rounding of the target. With
            // seek_rel 0 there are no limits.
            int64_t seek_min = is->seek_rel > 0 ? seek_target - is->seek_rel + 2 : INT64_MIN;
            int64_t seek_max = is->seek_rel < 0 ? seek_target - is->seek_rel - 2 : INT64_MAX;

            ret = avformat_seek_file(is->ic, -1, seek_min, seek_target, seek_max, is->seek_flags);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "%s: error while seeking\n", is->ic->url);
            } else {
                // Done after the demuxer has moved and before the next packet is read, both on
                // this thread, so nothing from the new position gets flushed. When a seek fails,
                // the queues stay as they are and playback goes on.
                if (is->audio_stream >= 0)
                    packet_buffer_flush(&is->audioq);
                if (is->subtitle_stream >= 0)
                    packet_buffer_flush(&is->subtitleq);
                if (is->video_stream >= 0)
                    packet_buffer_flush(&is->videoq);
                // A byte position does not say which time it belongs to, so the external clock
                // becomes unknown; otherwise it jumps to the target in seconds.
                if (is->seek_flags & AVSEEK_FLAG_BYTE)
                    clock_set(&is->extclk, NAN, 0);
                else
                    clock_set(&is->extclk, seek_target / (double)AV_TIME_BASE, 0);
            }
            // The flush also removed any cover art from the video queue, so it has to be queued
            // again.
            is->queue_attachments_req = 1;
            is->eof = 0;
            // Cleared after the request's fields have been used for the last time; the release
            // store keeps those reads ahead of it.
            is->seek_req.store(0, std::memory_order_release);
            // The step is asked for before playing resumes: the display runs
            // on another thread, and if it saw the player playing without a
            // step it would show frames freely until the step arrived.
            if (is->paused) {
                is->step = 1;
                flip_pause(is);
            }
        }
        if (is->queue_attachments_req) {
            if (is->video_st && (is->video_st.load()->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                // The stream keeps its own attached picture, so a new reference is queued, and
                // appending leaves pkt blank for reuse. The empty packet that follows makes the
                // decoder hand out the picture without waiting for more input.
                if ((ret = av_packet_ref(pkt, &is->video_st.load()->attached_pic)) < 0)
                    goto fail;
                packet_buffer_append(&is->videoq, pkt);
                packet_buffer_append_empty(&is->videoq, pkt, is->video_stream);
            }
            is->queue_attachments_req = 0;
        }

        // Stops reading for a while when the three queues together exceed 15 MiB, or when every
        // stream has enough. The first test is a cap on memory and applies even if one stream is
        // still short.
        if (settings.infinite_buffer < 1 &&
            (is->audioq.size + is->videoq.size + is->subtitleq.size > MAX_QUEUE_SIZE ||
             (stream_has_enough_packets(is->audio_st, is->audio_stream, &is->audioq) &&
              stream_has_enough_packets(is->video_st, is->video_stream, &is->videoq) &&
              stream_has_enough_packets(is->subtitle_st, is->subtitle_stream, &is->subtitleq)))) {
            SDL_LockMutex(wait_mutex);
            // Sleeps until a decoder signals or 10 ms have passed. The mutex guards no data, so a
            // signal can slip by just before the wait; the timeout limits the cost of that.
            SDL_CondWaitTimeout(is->continue_read_thread, wait_mutex, 10);
            SDL_UnlockMutex(wait_mutex);
            continue;
        }
        // Playback is over when each open stream's decoder has finished at the queue's current
        // serial and its ring is empty. Comparing serials keeps an end reached before a seek from
        // counting after it.
        if (!is->paused &&
            (!is->audio_st ||
             (is->auddec.finished == is->audioq.serial && frame_ring_remaining(&is->sampq) == 0)) &&
            (!is->video_st ||
             (is->viddec.finished == is->videoq.serial && frame_ring_remaining(&is->pictq) == 0))) {
            // 0 loops forever and 1 means that this was the last pass. Starting from 3, the count
            // drops to 2 and then 1 with a seek each time, and the next end stops there, which
            // makes three passes.
            if (settings.loop != 1 && (!settings.loop || --settings.loop)) {
                request_seek(is, settings.start_time != AV_NOPTS_VALUE ? settings.start_time : 0,
                             0, 0);
            } else if (settings.autoexit) {
                // A normal end leaves through fail as well, but with status 0.
                ret = AVERROR_EOF;
                fail_status = 0;
                goto fail;
            }
        }
        ret = av_read_frame(ic, pkt);
        if (ret < 0) {
            // The empty packets tell the decoders to hand out the frames they still hold. is->eof
            // makes sure they are queued once per end and not in every round.
            if ((ret == AVERROR_EOF || avio_feof(ic->pb)) && !is->eof) {
                if (is->video_stream >= 0)
                    packet_buffer_append_empty(&is->videoq, pkt, is->video_stream);
                if (is->audio_stream >= 0)
                    packet_buffer_append_empty(&is->audioq, pkt, is->audio_stream);
                if (is->subtitle_stream >= 0)
                    packet_buffer_append_empty(&is->subtitleq, pkt, is->subtitle_stream);
                is->eof = 1;
            }
            // An I/O error, unlike a plain end, stops the thread. With autoexit the player is told
            // to quit with status 1; otherwise the loop ends without a quit event.
            if (ic->pb && ic->pb->error) {
                if (settings.autoexit)
                    goto fail;
                else
                    break;
            }
            // At the end of the file the loop keeps running at this slow pace, because a seek or a
            // newly opened stream may give it work again.
            SDL_LockMutex(wait_mutex);
            SDL_CondWaitTimeout(is->continue_read_thread, wait_mutex, 10);
            SDL_UnlockMutex(wait_mutex);
            continue;
        } else {
            is->eof = 0;
        }
        if (settings.show_status) {
            if (ic->event_flags & AVFMT_EVENT_FLAG_METADATA_UPDATED) {
                clear_status_line();
                dict_print(nullptr, ic->metadata, "\r  New metadata", "    ", AV_LOG_INFO);
            }
            AVStream *st = ic->streams[pkt->stream_index];
            if (st->event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED) {
                char title[96];
                snprintf(title, sizeof(title), "\r  New metadata for stream %d", pkt->stream_index);
                clear_status_line();
                dict_print(nullptr, st->metadata, title, "    ", AV_LOG_INFO);
            }
        }
        // Cleared even when nothing is printed, so that a flag stands for one update and not for
        // all since the start.
        ic->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
        ic->streams[pkt->stream_index]->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;

        int in_range = packet_in_play_range(ic, pkt, settings.start_time, settings.duration);
        // Appending hands the packet over; what belongs to no open stream or lies past the play
        // range is released here. Cover art read from the file is dropped too, since it is queued
        // separately on request.
        if (pkt->stream_index == is->audio_stream && in_range) {
            packet_buffer_append(&is->audioq, pkt);
        } else if (pkt->stream_index == is->video_stream && in_range &&
                   !(is->video_st.load()->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            packet_buffer_append(&is->videoq, pkt);
        } else if (pkt->stream_index == is->subtitle_stream && in_range) {
            packet_buffer_append(&is->subtitleq, pkt);
        } else {
            av_packet_unref(pkt);
        }
    }

    ret = 0;
    if (ic && !is->ic)
        avformat_close_input(&ic);
    av_packet_free(&pkt);
    SDL_DestroyMutex(wait_mutex);
    return 0;

fail:
    // Closes the input only if it was not yet handed to is->ic; otherwise close_media does it,
    // after the decoders that depend on it have stopped.
    if (ic && !is->ic)
        avformat_close_input(&ic);
    av_packet_free(&pkt);
    if (wait_mutex)
        SDL_DestroyMutex(wait_mutex);
    post_quit_event(is, fail_status);
    return 0;
}

// Moves on to the next usable stream of the given type and wraps at the end. The search starts
// from the last stream tried, not the open one, so it also advances past streams that failed to
// open. If no other stream fits, the current one keeps playing.
void switch_stream(VideoState *is, int codec_type)
{
    AVFormatContext *ic = is->ic;
    int start_index, stream_index;
    int old_index;
    AVStream *st;
    AVProgram *p = nullptr;
    int nb_streams = (int)is->ic->nb_streams;

    if (codec_type == AVMEDIA_TYPE_VIDEO) {
        start_index = is->last_video_stream;
        old_index = is->video_stream;
    } else if (codec_type == AVMEDIA_TYPE_AUDIO) {
        start_index = is->last_audio_stream;
        old_index = is->audio_stream;
    } else {
        start_index = is->last_subtitle_stream;
        old_index = is->subtitle_stream;
    }
    stream_index = start_index;

    // Audio and subtitles are sought only within the program of the current video. The indexes
    // then become positions in the program's list: for streams 4, 5 and 7 with 5 playing,
    // start_index is 1, and the search looks at position 2, which is stream 7.
    if (codec_type != AVMEDIA_TYPE_VIDEO && is->video_stream != -1) {
        p = av_find_program_from_stream(ic, nullptr, is->video_stream);
        if (p) {
            nb_streams = (int)p->nb_stream_indexes;
            for (start_index = 0; start_index < nb_streams; start_index++)
                if ((int)p->stream_index[start_index] == stream_index)
                    break;
            // The last stream is not part of this program, so the search starts before its first
            // entry.
            if (start_index == nb_streams)
                start_index = -1;
            stream_index = start_index;
        }
    }

    for (;;) {
        if (++stream_index >= nb_streams) {
            // For subtitles, one step past the last stream means off. Resetting the last index
            // lets the next call begin at the first stream again.
            if (codec_type == AVMEDIA_TYPE_SUBTITLE) {
                stream_index = -1;
                is->last_subtitle_stream = -1;
                goto the_end;
            }
            // With -1 as the start, the comparison below could never end the search, so one pass
            // through the list is all it gets.
            if (start_index == -1)
                return;
            stream_index = 0;
        }
        if (stream_index == start_index)
            return;
        st = is->ic->streams[p ? p->stream_index[stream_index] : stream_index];
        if (st->codecpar->codec_type == codec_type) {
            switch (codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                // Audio whose rate or channel count is unknown is passed over, as no output could
                // be set up for it.
                if (st->codecpar->sample_rate != 0 && st->codecpar->ch_layout.nb_channels != 0)
                    goto the_end;
                break;
            case AVMEDIA_TYPE_VIDEO:
            case AVMEDIA_TYPE_SUBTITLE:
                goto the_end;
            default:
                break;
            }
        }
    }
the_end:
    // Turns a position in the program's list back into a stream index of the file; the -1 for
    // subtitles off must stay as it is.
    if (p && stream_index != -1)
        stream_index = (int)p->stream_index[stream_index];
    av_log(nullptr, AV_LOG_INFO, "Switch %s stream from #%d to #%d\n",
           av_get_media_type_string((AVMediaType)codec_type), old_index, stream_index);
    stop_stream_decoding(is, old_index);
    start_stream_decoding(is, stream_index);
}

// Finds the chapter being played, moves incr chapters from it and seeks to the start of that one.
// A step before the first chapter goes to the first; a step past the last does nothing.
void seek_by_chapter(VideoState *is, int incr)
{
    int i;

    if (!is->ic->nb_chapters)
        return;
    double now_pos = master_clock_time(is);
    // An unknown clock counts as the beginning of the file, since NaN cannot be converted to an
    // integer.
    int64_t pos = std::isnan(now_pos) ? 0 : (int64_t)(now_pos * AV_TIME_BASE);

    for (i = 0; i < (int)is->ic->nb_chapters; i++) {
        AVChapter *ch = is->ic->chapters[i];
        // The first chapter that starts after the position ends the search, and the one before it
        // is current. With starts at 0, 60 and 120 s and a position of 75 s, the loop stops at 2
        // and steps back to 1. Ahead of the first chapter i becomes -1, so a step of 1 leads to
        // chapter 0.
        if (av_compare_ts(pos, AVRational{1, AV_TIME_BASE}, ch->start, ch->time_base) < 0) {
            i--;
            break;
        }
    }
    // No chapter starts later than the position, so the last one is current.
    if (i == (int)is->ic->nb_chapters)
        i--;

    i += incr;
    i = FFMAX(i, 0);
    if (i >= (int)is->ic->nb_chapters)
        return;

    av_log(nullptr, AV_LOG_VERBOSE, "Seeking to chapter %d.\n", i);
    // Chapter starts are in their own time base and are converted to microseconds. The relative
    // distance of 0 leaves the seek without limits on either side.
    request_seek(is,
                 av_rescale_q(is->ic->chapters[i]->start, is->ic->chapters[i]->time_base,
                              AVRational{1, AV_TIME_BASE}),
                 0, 0);
}
