// Sync queue: release rules for -shortest, frame limits, audio re-chunking,
// the overflow heartbeat and untimed items, driven by push/pull scripts.
#include <gtest/gtest.h>

#include "case_name.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "compat.h"
#include "log_capture.h"
#include "sync_queue.h"

namespace {

// Times of the video frames are in milliseconds, while the queue's buffer size is given in
// microseconds: 10000000 there is 10 s, or 10000 ticks here.
const AVRational MS = {1, 1000};

// Tied to the test's scope, so the queue is destroyed even when a failing ASSERT returns from the
// test early.
struct SqOwner {
    SyncQueue *sq;
    SqOwner(SyncQueueType type, int64_t buf_us) : sq(sync_queue_create(type, buf_us, nullptr)) {}
    ~SqOwner() { sync_queue_destroy(&sq); }
};

// What the tests keep of a pulled frame once the frame itself is freed. Times stay in the frame's
// own time base: milliseconds for video, samples for audio.
struct Pulled {
    int stream;
    int64_t pts;
    int64_t end;
    int nb_samples;
};

// Sets timing only, with no format or buffer, because the tests on these frames look at nothing
// but times and stream order.
AVFrame *video_frame(int64_t pts, int64_t dur, AVRational tb = MS)
{
    AVFrame *f = av_frame_alloc();
    f->pts = pts;
    COMPAT_FRAME_DURATION(f) = dur;
    f->time_base = tb;
    return f;
}

// Mono s16 audio whose sample i holds (first + i) % 30000.
AVFrame *audio_frame(int64_t pts, int nb_samples, int first, int rate = 48000)
{
    AVFrame *f = av_frame_alloc();
    f->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&f->ch_layout, 1);
    f->sample_rate = rate;
    f->nb_samples = nb_samples;
    // One tick is one sample, so a pts is also the number of samples before the frame.
    f->time_base = AVRational{1, rate};
    f->pts = pts;
    // The buffer size is worked out from format, sample count and channel layout, so all three
    // must be set before this call.
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    int16_t *d = reinterpret_cast<int16_t *>(f->data[0]);
    // The modulo keeps each value within int16_t, whose largest value is 32767.
    for (int i = 0; i < nb_samples; i++)
        d[i] = static_cast<int16_t>((first + i) % 30000);
    return f;
}

// Takes over the frame and frees it whether the queue accepts or refuses it, so callers pass a
// fresh one each time and must not touch it afterwards. End of stream is signalled by calling
// sync_queue_push with nullptr instead.
int push(SyncQueue *sq, unsigned stream, AVFrame *f)
{
    int ret = sync_queue_push(sq, stream, f);
    av_frame_free(&f);
    return ret;
}

// Pulls everything that may go now; returns the last result (EAGAIN or EOF).
int pull_all(SyncQueue *sq, std::vector<Pulled> &out, std::vector<AVFrame *> *keep = nullptr)
{
    while (true) {
        AVFrame *f = av_frame_alloc();
        // With -1 the pull may serve whichever stream is ready; a result of 0 or more is the index
        // of the stream the frame came from.
        int ret = sync_queue_pull(sq, -1, f);
        if (ret < 0) {
            av_frame_free(&f);
            return ret;
        }
        // An untimed frame keeps AV_NOPTS_VALUE as its end, since adding a duration to that marker
        // would give a meaningless time.
        out.push_back({ret, f->pts, f->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : f->pts + COMPAT_FRAME_DURATION(f),
                       f->nb_samples});
        // With keep, the frames pass to the caller, who must free them.
        if (keep)
            keep->push_back(f);
        else
            av_frame_free(&f);
    }
}

}  // namespace

TEST(sync_queue, ShortestCutsAtTheEarlierLimitingEnd)
{
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    // The second argument marks the stream as limiting, meaning its end ends the others. The
    // result is the new stream's index, counted from 0.
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 1);

    std::vector<Pulled> out;
    int refused = 0;
    for (int i = 0; i < 100; i++) {
        if (i < 50) {
            ASSERT_EQ(push(q.sq, 0, video_frame(i * 100, 100)), 0);
        } else if (i == 50) {
            // Stream 0 ends at 5000 ms, after 50 frames. This comes before stream 1's push of the
            // same round, so that stream's frame for 5000 to 5100 ms is the first one expected to
            // be refused, giving 50 refusals for rounds 50 to 99.
            ASSERT_EQ(sync_queue_push(q.sq, 0, nullptr), 0);
        }
        int ret = push(q.sq, 1, video_frame(i * 100, 100));
        if (ret == AVERROR_EOF) {
            refused++;
        } else {
            ASSERT_EQ(ret, 0);
        }
        pull_all(q.sq, out);
    }
    AVFrame *f = av_frame_alloc();
    EXPECT_EQ(sync_queue_pull(q.sq, -1, f), AVERROR_EOF);
    av_frame_free(&f);

    int per_stream[2] = {0, 0};
    for (const Pulled &p : out) {
        EXPECT_LE(p.end, 5000) << "stream " << p.stream;
        per_stream[p.stream]++;
    }
    EXPECT_EQ(per_stream[0], 50);
    EXPECT_EQ(per_stream[1], 50);
    EXPECT_EQ(refused, 50);
}

// A follower (made from the leader's released frames) lags behind it for ever;
// it must not hold the leader's frames back, yet its end still ends the leader.
TEST(sync_queue, FollowerNeverHoldsTheLeaderButEndsIt)
{
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 1);
    // Stream 1 is limiting too and has sent nothing so far; being a follower is what lets all ten
    // frames of stream 0 out in the loop below.
    sync_queue_set_follower(q.sq, 1);

    std::vector<Pulled> out;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(push(q.sq, 0, video_frame(i * 100, 100)), 0);
        pull_all(q.sq, out);
    }
    ASSERT_EQ(out.size(), 10u) << "the leader's frames were held back";
    EXPECT_FALSE(sync_queue_stream_done(q.sq, 0));

    // The follower gets three frames, then ends: the leader ends with it.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(push(q.sq, 1, video_frame(i * 100, 100)), 0);
    ASSERT_EQ(sync_queue_push(q.sq, 1, nullptr), 0);
    pull_all(q.sq, out);
    EXPECT_EQ(out.size(), 13u);
    // The follower ended at 300 ms, so a leader frame starting at 1000 ms is too late. The ten
    // frames already released stay valid, which makes 13 with the follower's three.
    EXPECT_EQ(push(q.sq, 0, video_frame(1000, 100)), AVERROR_EOF);
    EXPECT_TRUE(sync_queue_stream_done(q.sq, 0));
    EXPECT_TRUE(sync_queue_stream_done(q.sq, 1));
}

TEST(sync_queue, FrameLimitFinishesOnTheTenthPush)
{
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    sync_queue_set_frame_limit(q.sq, 0, 10);
    // The tenth push still returns 0; only the eleventh is refused. No null push follows, so the
    // EOF after ten pulled frames comes from the limit alone.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(push(q.sq, 0, video_frame(i * 40, 40)), 0);
    EXPECT_EQ(push(q.sq, 0, video_frame(400, 40)), AVERROR_EOF);

    std::vector<Pulled> out;
    EXPECT_EQ(pull_all(q.sq, out), AVERROR_EOF);
    EXPECT_EQ(out.size(), 10u);
}

TEST(sync_queue, FrameLimitAlreadyReachedFinishesAtOnce)
{
    SqOwner q(SYNC_QUEUE_PACKETS, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    AVPacket *p = av_packet_alloc();
    p->pts = 0;
    p->duration = 10;
    p->time_base = MS;
    ASSERT_EQ(sync_queue_push(q.sq, 0, p), 0);
    // The limit is set after one packet has already gone in, so the count is reached at this call
    // and not during a push.
    sync_queue_set_frame_limit(q.sq, 0, 1);
    p->pts = 10;
    p->duration = 10;
    p->time_base = MS;
    EXPECT_EQ(sync_queue_push(q.sq, 0, p), AVERROR_EOF);
    // The 0 expected here is the stream index. A pts of 0 shows that the first packet survived the
    // finish and the refused one never entered.
    EXPECT_EQ(sync_queue_pull(q.sq, 0, p), 0);
    EXPECT_EQ(p->pts, 0);
    av_packet_unref(p);
    EXPECT_EQ(sync_queue_pull(q.sq, -1, p), AVERROR_EOF);
    av_packet_free(&p);
}

struct RechunkCase {
    int in_samples;
    int nb_frames;
};

class sync_queue_rechunk : public ::testing::TestWithParam<RechunkCase> {};

// Audio pushed in one frame size comes out in the encoder's fixed size with
// continuous samples and pts; the last frame holds what is left.
TEST_P(sync_queue_rechunk, FixedFrameSizeWithContinuousSamples)
{
    const RechunkCase c = GetParam();
    const int frame_size = 1024;
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    sync_queue_set_frame_samples(q.sq, 0, frame_size);

    std::vector<Pulled> out;
    std::vector<AVFrame *> frames;
    for (int i = 0; i < c.nb_frames; i++) {
        // Pts and first sample value both start at i * in_samples, so the input is one unbroken
        // run and every output sample can be checked against its position.
        ASSERT_EQ(push(q.sq, 0, audio_frame(static_cast<int64_t>(i) * c.in_samples, c.in_samples, i * c.in_samples)),
                  0);
        pull_all(q.sq, out, &frames);
    }
    // The short last frame can only come out once the stream has ended, since until then more
    // samples might fill it.
    ASSERT_EQ(sync_queue_push(q.sq, 0, nullptr), 0);
    EXPECT_EQ(pull_all(q.sq, out, &frames), AVERROR_EOF);

    const int total = c.in_samples * c.nb_frames;
    // Rounds up, so a remainder gets its own frame: 7 frames of 960 make 6720 samples, and (6720 +
    // 1023) / 1024 gives 7, the last one holding 6720 - 6 * 1024 = 576.
    const size_t expected_frames = (total + frame_size - 1) / frame_size;
    ASSERT_EQ(out.size(), expected_frames);
    // Runs on across frame borders, so a sample lost or repeated at a cut shows up as a mismatch.
    int next = 0;
    for (size_t j = 0; j < frames.size(); j++) {
        AVFrame *f = frames[j];
        int expect_n = j + 1 < expected_frames ? frame_size : total - frame_size * static_cast<int>(j);
        EXPECT_EQ(f->nb_samples, expect_n) << "frame " << j;
        EXPECT_EQ(f->pts, static_cast<int64_t>(j) * frame_size);
        EXPECT_EQ(COMPAT_FRAME_DURATION(f), expect_n);
        const int16_t *d = reinterpret_cast<const int16_t *>(f->data[0]);
        for (int i = 0; i < f->nb_samples; i++, next++)
            ASSERT_EQ(d[i], next % 30000) << "frame " << j << " sample " << i;
        av_frame_free(&f);
    }
    EXPECT_EQ(next, total);
}

INSTANTIATE_TEST_SUITE_P(sizes, sync_queue_rechunk,
                         ::testing::Values(RechunkCase{960, 7},    // copies across frames
                                           RechunkCase{2048, 3},   // zero-copy cuts of aligned frames
                                           RechunkCase{1024, 4},   // passes whole
                                           RechunkCase{100, 25}),
    [](const auto &tp) { return case_name(std::to_string(tp.param.in_samples) + " samples", tp.index); }); // many small frames

TEST(sync_queue, OverflowHeartbeatReleasesFramesOfTheLeadingStream)
{
    // Declared before the queue, so it is destroyed after it and the capture covers the queue's
    // whole life.
    LogCapture log;
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 1);

    std::vector<Pulled> out;
    ASSERT_EQ(push(q.sq, 1, video_frame(0, 1000)), 0);  // then stream 1 goes quiet
    int first_release_after_gap = -1;
    for (int i = 0; i < 13; i++) {
        ASSERT_EQ(push(q.sq, 0, video_frame(i * 1000, 1000)), 0);
        size_t before = out.size();
        pull_all(q.sq, out);
        // The frame ending at 1000 ms is left out because stream 1 has reached that point as well,
        // so its release proves nothing about the heartbeat. One round before the expected one the
        // head is at 11 s, only 9 s ahead of the held frame's end.
        for (size_t k = before; k < out.size(); k++)
            if (out[k].stream == 0 && out[k].end > 1000 && first_release_after_gap < 0)
                first_release_after_gap = i;
    }
    // Head 12 s, oldest held frame ends at 2 s: the 10 s lead fires.
    EXPECT_EQ(first_release_after_gap, 11);
    // Must match the queue's message letter for letter, spelling included.
    EXPECT_TRUE(log.contains("sq: 1 overflow heardbeat", AV_LOG_DEBUG)) << log.dump();
}

// However far the leading stream runs, the heartbeat lets it go at most one
// buffer past what the quiet limiting stream really sent; so when that one
// ends, -shortest has let at most one buffer through after its end.
TEST(sync_queue, OverflowHeartbeatStopsOneBufferPastTheQuietStream)
{
    SqOwner q(SYNC_QUEUE_FRAMES, 1000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 1);

    std::vector<Pulled> out;
    ASSERT_EQ(push(q.sq, 1, video_frame(0, 1000)), 0);  // sent up to 1 s, then quiet
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(push(q.sq, 0, video_frame(i * 100, 100)), 0);
        pull_all(q.sq, out);
    }
    ASSERT_EQ(sync_queue_push(q.sq, 1, nullptr), 0);
    pull_all(q.sq, out);
    int64_t last_end = 0;
    for (const Pulled &p : out)
        if (p.stream == 0)
            last_end = std::max(last_end, p.end);
    // Without this check the upper bound below would also pass if nothing beyond 1 s had been
    // released.
    EXPECT_GT(last_end, 1000) << "the heartbeat never fired";
    // Stream 1 sent up to 1000 ms and the buffer adds 1000 ms; the extra 100 ms allows for one
    // whole frame crossing that border.
    EXPECT_LE(last_end, 2000 + 100);
}

TEST(sync_queue, UntimedFramesPassAtTheFront)
{
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 1);
    ASSERT_EQ(push(q.sq, 0, video_frame(0, 1000)), 0);
    ASSERT_EQ(push(q.sq, 1, video_frame(AV_NOPTS_VALUE, 0)), 0);
    ASSERT_EQ(push(q.sq, 1, video_frame(4000, 1000)), 0);

    std::vector<Pulled> out;
    // The frame for 4000 to 5000 ms stays queued because stream 0 has only reached 1000 ms.
    // Neither stream has ended, hence EAGAIN and not EOF.
    EXPECT_EQ(pull_all(q.sq, out), AVERROR(EAGAIN));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].stream, 0);
    EXPECT_EQ(out[1].stream, 1);
    EXPECT_EQ(out[1].pts, AV_NOPTS_VALUE);
}

TEST(sync_queue, NonLimitingStreamIsCutAtTheFinishedHead)
{
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);  // video, limiting
    ASSERT_EQ(sync_queue_add_stream(q.sq, 0), 1);  // subtitles, not limiting
    std::vector<Pulled> out;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(push(q.sq, 0, video_frame(i * 1000, 1000)), 0);
        pull_all(q.sq, out);
    }
    ASSERT_EQ(sync_queue_push(q.sq, 0, nullptr), 0);
    int refused_at = -1;
    for (int i = 0; i < 8; i++) {
        int ret = push(q.sq, 1, video_frame(i * 1000, 1000));
        if (ret == AVERROR_EOF) {
            refused_at = i;
            break;
        }
        ASSERT_EQ(ret, 0);
        pull_all(q.sq, out);
    }
    // The push ending at 5 s finishes the stream (not after the head); the next is refused.
    EXPECT_EQ(refused_at, 5);
    // Stream 1 was never ended by a null push; reaching the finished head at 5000 ms was enough to
    // finish it and the queue.
    EXPECT_EQ(pull_all(q.sq, out), AVERROR_EOF);
    int subs = 0;
    for (const Pulled &p : out) {
        EXPECT_LE(p.end, 5000);
        subs += p.stream == 1;
    }
    EXPECT_EQ(subs, 5);
}

TEST(sync_queue, DebugTextsOfSendFinishAndReceive)
{
    LogCapture log;
    SqOwner q(SYNC_QUEUE_FRAMES, 10000000);
    ASSERT_EQ(sync_queue_add_stream(q.sq, 1), 0);
    sync_queue_set_frame_limit(q.sq, 0, 1);
    ASSERT_EQ(push(q.sq, 0, video_frame(0, 1000)), 0);
    std::vector<Pulled> out;
    pull_all(q.sq, out);
    // The log prints seconds, and the time is the frame's end: pts 0 plus 1000 ms gives 1. With a
    // limit of 1, this single push also causes the limit and finish messages.
    EXPECT_TRUE(log.contains("sq: send 0 ts 1", AV_LOG_DEBUG)) << log.dump();
    EXPECT_TRUE(log.contains("sq: 0 frames_max 1 reached", AV_LOG_DEBUG));
    EXPECT_TRUE(log.contains("sq: finish 0; head ts 1", AV_LOG_DEBUG));
    EXPECT_TRUE(log.contains("sq: finish queue", AV_LOG_DEBUG));
    EXPECT_TRUE(log.contains("sq: receive 0 ts 1 queue head 0 ts 1", AV_LOG_DEBUG));
}

TEST(sync_queue_death, FrameSamplesOnPacketQueueAborts)
{
    // This style runs the test binary afresh for the child process instead of carrying on from a
    // plain fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the abort does not end the test run. The text is a
    // pattern searched for in the child's stderr.
    EXPECT_DEATH(
        {
            SyncQueue *sq = sync_queue_create(SYNC_QUEUE_PACKETS, 0, nullptr);
            sync_queue_add_stream(sq, 1);
            sync_queue_set_frame_samples(sq, 0, 1024);
        },
        "Assertion sq->type == SYNC_QUEUE_FRAMES failed");
}
