// Thread queue: ordering, end of stream both ways, choke, and the blocking
// cases made deterministic by waiting until the blocked thread is parked.
#include <gtest/gtest.h>

#include "case_name.h"

#include <atomic>
#include <chrono>
#include <sched.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "thread_queue.h"

namespace {

struct PacketOwner {
    AVPacket *p = av_packet_alloc();
    ~PacketOwner() { av_packet_free(&p); }
};

// A packet with a payload and a pts that identifies it.
void fill_packet(AVPacket *pkt, int64_t pts)
{
    av_packet_unref(pkt);
    ASSERT_EQ(av_new_packet(pkt, 16), 0);
    pkt->pts = pts;
}

// Spins until `n` threads are blocked inside the queue; false after 5 s.
bool wait_for_waiters(ThreadQueue *tq, int n)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread_queue_waiters(tq) < n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sched_yield();
    }
    return true;
}

struct QueueOwner {
    ThreadQueue *tq;
    QueueOwner(unsigned streams, size_t size, ThreadQueueType type = THREAD_QUEUE_PACKETS)
        : tq(thread_queue_create(streams, size, type)) {}
    ~QueueOwner() { thread_queue_destroy(&tq); }
};

}  // namespace

struct BlockedSendCase {
    unsigned first, second, blocked;  // streams of the two queued items and of the blocked send
};

class thread_queue_blocking : public ::testing::TestWithParam<BlockedSendCase> {};

// A size-2 queue shared by two streams: the third send waits until one item is
// taken, whichever stream it belongs to.
TEST_P(thread_queue_blocking, ThirdSendWaitsForOneReceive)
{
    const BlockedSendCase c = GetParam();
    QueueOwner q(2, 2);
    ASSERT_NE(q.tq, nullptr);
    PacketOwner a, b, third, out;
    fill_packet(a.p, 1);
    fill_packet(b.p, 2);
    fill_packet(third.p, 3);
    ASSERT_EQ(thread_queue_send(q.tq, c.first, a.p), 0);
    ASSERT_EQ(thread_queue_send(q.tq, c.second, b.p), 0);

    std::atomic<int> returned{0};
    int send_ret = -1;
    std::thread producer([&] {
        send_ret = thread_queue_send(q.tq, c.blocked, third.p);
        returned = 1;
    });
    ASSERT_TRUE(wait_for_waiters(q.tq, 1));
    EXPECT_EQ(returned.load(), 0);

    int idx = -2;
    ASSERT_EQ(thread_queue_receive(q.tq, &idx, out.p, 0), 0);
    EXPECT_EQ(idx, static_cast<int>(c.first));
    EXPECT_EQ(out.p->pts, 1);
    producer.join();
    EXPECT_EQ(send_ret, 0);
    EXPECT_EQ(third.p->data, nullptr);  // moved into the queue
}

INSTANTIATE_TEST_SUITE_P(streams, thread_queue_blocking,
                         ::testing::Values(BlockedSendCase{0, 1, 0}, BlockedSendCase{1, 1, 0},
                                           BlockedSendCase{0, 0, 1}, BlockedSendCase{1, 0, 1}),
    [](const auto &tp) { return case_name("streams " + std::to_string(tp.param.first) + " " + std::to_string(tp.param.second) + " " + std::to_string(tp.param.blocked), tp.index); });

TEST(thread_queue, EndSendDeliversItemsThenOneEofThenOtherStreams)
{
    QueueOwner q(2, 4);
    PacketOwner p, out;
    for (int i = 0; i < 2; i++) {
        fill_packet(p.p, i);
        ASSERT_EQ(thread_queue_send(q.tq, 0, p.p), 0);
    }
    thread_queue_end_send(q.tq, 0);

    int idx;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(thread_queue_receive(q.tq, &idx, out.p, THREAD_QUEUE_RECV_NO_WAIT), 0);
        EXPECT_EQ(idx, 0);
        EXPECT_EQ(out.p->pts, i);
    }
    EXPECT_EQ(thread_queue_receive(q.tq, &idx, out.p, THREAD_QUEUE_RECV_NO_WAIT), AVERROR_EOF);
    EXPECT_EQ(idx, 0);
    // Exactly once: stream 1 is still open, so there is nothing to report.
    EXPECT_EQ(thread_queue_receive(q.tq, &idx, out.p, THREAD_QUEUE_RECV_NO_WAIT), AVERROR(EAGAIN));

    fill_packet(p.p, 7);
    ASSERT_EQ(thread_queue_send(q.tq, 1, p.p), 0);
    ASSERT_EQ(thread_queue_receive(q.tq, &idx, out.p, 0), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(out.p->pts, 7);

    // Sending on a stream the sender finished is refused.
    fill_packet(p.p, 8);
    EXPECT_EQ(thread_queue_send(q.tq, 0, p.p), AVERROR(EINVAL));
    EXPECT_NE(p.p->data, nullptr);
}

TEST(thread_queue, EndReceiveWakesBlockedProducerWithEof)
{
    QueueOwner q(1, 1);
    PacketOwner a, b, out;
    fill_packet(a.p, 1);
    fill_packet(b.p, 2);
    ASSERT_EQ(thread_queue_send(q.tq, 0, a.p), 0);

    int send_ret = 0;
    std::atomic<int> returned{0};
    std::thread producer([&] {
        send_ret = thread_queue_send(q.tq, 0, b.p);
        returned = 1;
    });
    ASSERT_TRUE(wait_for_waiters(q.tq, 1));
    EXPECT_EQ(returned.load(), 0);
    thread_queue_end_receive(q.tq, 0);
    producer.join();
    EXPECT_EQ(send_ret, AVERROR_EOF);
    EXPECT_NE(b.p->data, nullptr);  // stays with the caller

    // Finished on both sides now: the next send is a caller error.
    EXPECT_EQ(thread_queue_send(q.tq, 0, b.p), AVERROR(EINVAL));
    // The queued item of the finished stream is dropped.
    int idx;
    EXPECT_EQ(thread_queue_receive(q.tq, &idx, out.p, 0), AVERROR_EOF);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(out.p->data, nullptr);
}

TEST(thread_queue, ChokedQueueHoldsItemsUntilEndSend)
{
    QueueOwner q(2, 4);
    PacketOwner p, out;
    fill_packet(p.p, 5);
    ASSERT_EQ(thread_queue_send(q.tq, 0, p.p), 0);
    thread_queue_set_choked(q.tq, 1);

    int idx;
    EXPECT_EQ(thread_queue_receive(q.tq, &idx, out.p, THREAD_QUEUE_RECV_NO_WAIT), AVERROR(EAGAIN));
    EXPECT_EQ(idx, -1);

    int recv_ret = -1, recv_idx = -2;
    PacketOwner got;
    std::thread consumer([&] { recv_ret = thread_queue_receive(q.tq, &recv_idx, got.p, 0); });
    ASSERT_TRUE(wait_for_waiters(q.tq, 1));
    // Ending any stream clears the choke.
    thread_queue_end_send(q.tq, 1);
    consumer.join();
    EXPECT_EQ(recv_ret, 0);
    EXPECT_EQ(recv_idx, 0);
    EXPECT_EQ(got.p->pts, 5);
}

TEST(thread_queue, SetChokedZeroReleasesWaitingReceiver)
{
    QueueOwner q(1, 2);
    PacketOwner p, got;
    fill_packet(p.p, 9);
    ASSERT_EQ(thread_queue_send(q.tq, 0, p.p), 0);
    thread_queue_set_choked(q.tq, 1);
    int ret = -1, idx = -2;
    std::thread consumer([&] { ret = thread_queue_receive(q.tq, &idx, got.p, 0); });
    ASSERT_TRUE(wait_for_waiters(q.tq, 1));
    thread_queue_set_choked(q.tq, 0);
    consumer.join();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(got.p->pts, 9);
}

TEST(thread_queue, AfterEveryEofReceiveReportsMinusOneForever)
{
    QueueOwner q(3, 2);
    PacketOwner out;
    thread_queue_end_send(q.tq, 2);
    thread_queue_end_receive(q.tq, 0);
    thread_queue_end_send(q.tq, 1);

    int idx;
    std::vector<int> eofs;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(thread_queue_receive(q.tq, &idx, out.p, 0), AVERROR_EOF);
        eofs.push_back(idx);
    }
    EXPECT_EQ(eofs, (std::vector<int>{1, 2}));  // stream 0 was ended by the receiver itself
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(thread_queue_receive(q.tq, &idx, out.p, 0), AVERROR_EOF);
        EXPECT_EQ(idx, -1);
    }
}

TEST(thread_queue, FramesMoveWithoutCopy)
{
    QueueOwner q(1, 2, THREAD_QUEUE_FRAMES);
    AVFrame *in = av_frame_alloc(), *out = av_frame_alloc();
    in->format = AV_PIX_FMT_GRAY8;
    in->width = in->height = 16;
    ASSERT_EQ(av_frame_get_buffer(in, 0), 0);
    const uint8_t *data = in->data[0];
    in->pts = 42;

    ASSERT_EQ(thread_queue_send(q.tq, 0, in), 0);
    EXPECT_EQ(in->buf[0], nullptr);
    int idx;
    ASSERT_EQ(thread_queue_receive(q.tq, &idx, out, 0), 0);
    EXPECT_EQ(out->data[0], data);
    EXPECT_EQ(out->pts, 42);
    av_frame_free(&in);
    av_frame_free(&out);
}

TEST(thread_queue, ManyProducersKeepPerStreamOrder)
{
    const unsigned streams = 4;
    const int per_stream = 2000;
    QueueOwner q(streams, 8);
    std::vector<std::thread> producers;
    for (unsigned s = 0; s < streams; s++) {
        producers.emplace_back([&, s] {
            AVPacket *p = av_packet_alloc();
            for (int i = 0; i < per_stream; i++) {
                p->pts = i;
                ASSERT_EQ(thread_queue_send(q.tq, s, p), 0);
            }
            thread_queue_end_send(q.tq, s);
            av_packet_free(&p);
        });
    }
    std::vector<int64_t> next(streams, 0);
    std::vector<int> eof(streams, 0);
    PacketOwner out;
    while (true) {
        int idx;
        int ret = thread_queue_receive(q.tq, &idx, out.p, 0);
        if (ret == AVERROR_EOF) {
            if (idx < 0)
                break;
            eof[idx]++;
            continue;
        }
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(out.p->pts, next[idx]);
        next[idx]++;
    }
    for (auto &t : producers)
        t.join();
    for (unsigned s = 0; s < streams; s++) {
        EXPECT_EQ(next[s], per_stream);
        EXPECT_EQ(eof[s], 1);
    }
}

// Items held back for a batch still arrive when the producer stops short of
// one: a few items right after a busy stretch (the receiver lingers) and one
// item after a long pause (the receiver sleeps until woken), each without a
// further send or an end of stream.
TEST(thread_queue, ItemsShortOfABatchArriveWithoutMoreSends)
{
    QueueOwner q(1, 64);
    std::atomic<int> received{0};
    std::thread consumer([&] {
        PacketOwner out;
        int idx;
        while (thread_queue_receive(q.tq, &idx, out.p, 0) == 0)
            received++;
    });
    auto arrives = [&](int n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return received.load() == n;
    };
    PacketOwner p;
    for (int i = 0; i < 200; i++) {
        p.p->pts = i;
        ASSERT_EQ(thread_queue_send(q.tq, 0, p.p), 0);
    }
    ASSERT_TRUE(arrives(200));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(thread_queue_send(q.tq, 0, p.p), 0);
    EXPECT_TRUE(arrives(203));
    ASSERT_TRUE(wait_for_waiters(q.tq, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(thread_queue_send(q.tq, 0, p.p), 0);
    EXPECT_TRUE(arrives(204));
    thread_queue_end_send(q.tq, 0);
    consumer.join();
}

TEST(thread_queue_death, StreamIndexOutOfRangeAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ThreadQueue *tq = thread_queue_create(2, 2, THREAD_QUEUE_PACKETS);
            thread_queue_end_send(tq, 2);
        },
        "Assertion stream_idx < tq->nb_streams failed at zqtools/thread_queue");
}
