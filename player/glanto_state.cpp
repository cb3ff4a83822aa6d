// Creation of the playback state, the master clock, pause and seek requests.
#include "glanto_state.h"

#include "glanto_read.h"

#include <cmath>

extern "C" {
#include <libavutil/mem.h>
}

// Builds the shared playback state and holds the calls that steer it while it plays. Creation must
// finish before other threads use the state, since it makes the rings, queues, condition and
// clocks they meet on. After that, time is read through whichever clock is master, pause shifts
// the frame timer and freezes or frees the clocks together, and a seek is passed to the read
// thread through a flag and a wake-up.
VideoState *video_state_create(const char *filename, const AVInputFormat *iformat)
{
    VideoState *is = new VideoState();
    is->last_video_stream = is->video_stream = -1;
    is->last_audio_stream = is->audio_stream = -1;
    is->last_subtitle_stream = is->subtitle_stream = -1;
    is->filename = av_strdup(filename);
    is->sample_array = (int16_t *)av_calloc(SAMPLE_ARRAY_SIZE, sizeof(int16_t));
    if (!is->filename || !is->sample_array)
        goto fail;
    is->iformat = iformat;
    is->ytop = 0;
    is->xleft = 0;

    // The rings only keep a pointer to their queue, so they may come first.
    if (frame_ring_init(&is->pictq, &is->videoq, PICTURE_RING_SIZE, 1) < 0)
        goto fail;
    if (frame_ring_init(&is->subpq, &is->subtitleq, SUBTITLE_RING_SIZE, 0) < 0)
        goto fail;
    if (frame_ring_init(&is->sampq, &is->audioq, SAMPLE_RING_SIZE, 1) < 0)
        goto fail;

    if (packet_buffer_init(&is->videoq) < 0 || packet_buffer_init(&is->audioq) < 0 ||
        packet_buffer_init(&is->subtitleq) < 0)
        goto fail;

    if (!(is->continue_read_thread = SDL_CreateCond())) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        goto fail;
    }

    clock_init(&is->vidclk, &is->videoq.serial);
    clock_init(&is->audclk, &is->audioq.serial);
    // The external clock has no packet queue behind it, so the serial it is tied to is its own.
    clock_init(&is->extclk, &is->extclk.serial);
    is->audio_clock_serial = -1;
    return is;

// Each failure lands here with a partly built state, which close_media takes over; the caller only
// sees null.
fail:
    close_media(is);
    return nullptr;
}

int master_sync_kind(const VideoState *is)
{
    if (is->av_sync_type == AV_SYNC_VIDEO_MASTER)
        return is->video_st ? AV_SYNC_VIDEO_MASTER : AV_SYNC_AUDIO_MASTER;
    if (is->av_sync_type == AV_SYNC_AUDIO_MASTER)
        return is->audio_st ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
    return AV_SYNC_EXTERNAL_CLOCK;
}

double master_clock_time(const VideoState *is)
{
    switch (master_sync_kind(is)) {
    case AV_SYNC_VIDEO_MASTER: return clock_time(&is->vidclk);
    case AV_SYNC_AUDIO_MASTER: return clock_time(&is->audclk);
    default: return clock_time(&is->extclk);
    }
}

void flip_pause(VideoState *is)
{
    if (is->paused) {
        // On resume the due time moves forward by the time since the video clock was last set. Set
        // at 100.0 and resumed at 107.0, the timer gains 7 seconds, so the pause does not count as
        // lateness.
        is->frame_timer += player_now() - is->vidclk.last_updated;
        if (is->read_pause_return != AVERROR(ENOSYS))
            is->vidclk.paused = 0;
        clock_set(&is->vidclk, clock_time(&is->vidclk), is->vidclk.serial);
    }
    clock_set(&is->extclk, clock_time(&is->extclk), is->extclk.serial);
    // The clocks change first: whoever sees the player paused must also see
    // clocks that hold, or a reading taken right after the pause still moves.
    int paused = !is->paused;
    is->audclk.paused = paused;
    is->vidclk.paused = paused;
    is->extclk.paused = paused;
    is->paused = paused;
}

void request_seek(VideoState *is, int64_t pos, int64_t rel, int by_bytes)
{
    if (is->seek_req.load(std::memory_order_acquire))
        return;
    is->seek_pos = pos;
    is->seek_rel = rel;
    // The flags outlive a request, so the byte flag of an earlier seek must be cleared first.
    is->seek_flags &= ~AVSEEK_FLAG_BYTE;
    if (by_bytes)
        is->seek_flags |= AVSEEK_FLAG_BYTE;
    // Stored last with release order: a thread that loads the flag with acquire order and sees 1
    // also sees the position, offset and flags written above.
    is->seek_req.store(1, std::memory_order_release);
    SDL_CondSignal(is->continue_read_thread);
}

void post_quit_event(VideoState *is, int status)
{
    SDL_Event event{};
    event.type = FF_QUIT_EVENT;
    event.user.code = status;
    event.user.data1 = is;
    SDL_PushEvent(&event);
}
