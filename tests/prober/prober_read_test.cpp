// The -read_intervals list: parsing, its messages, and the trace line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scopix.h"

namespace {

// Checks how interval strings become entries of the global read_intervals array, and what is kept
// when reading an interval hits an I/O error. The parsing tests call the option handler, then look
// at read_intervals, read_intervals_nb and the captured log. The last test builds a raw video
// input over a failing byte source, runs process_read_interval on it and inspects the printed
// packets. Because results live in globals, the fixture resets them before and after a test.
class ProberReadIntervalTest : public ::testing::Test {
protected:
    void SetUp() override { scopix_reset_state(); }
    void TearDown() override { scopix_reset_state(); }
};

// Expected values in the order the brace lists below rely on; the id is left out because it must
// equal the item's position.
struct Parsed {
    int64_t start, end;
    int has_start, has_end, start_is_offset, end_is_offset, duration_frames;
};

bool same(const IntervalSpec &a, int id, const Parsed &b)
{
    return a.id == id && a.start == b.start && a.end == b.end && a.has_start == b.has_start &&
           a.has_end == b.has_end && a.start_is_offset == b.start_is_offset &&
           a.end_is_offset == b.end_is_offset && a.duration_frames == b.duration_frames;
}

} // namespace

TEST_F(ProberReadIntervalTest, ParsesItems)
{
    struct Case {
        const char *arg;
        std::vector<Parsed> items;
    };
    // Times come out in microseconds, so 1:00.5 is 60500000. In 10%+5 the end stays a duration of
    // 5000000, marked by end_is_offset, and is not added to the start. After +# the end is a plain
    // count: %+#3 gives 3 with duration_frames set.
    const std::vector<Case> cases = {
        { "10", { { 10000000, 0, 1, 0, 0, 0, 0 } } },
        { "10%+5", { { 10000000, 5000000, 1, 1, 0, 1, 0 } } },
        { "%+#3", { { 0, 3, 0, 1, 0, 1, 1 } } },
        { "+2", { { 2000000, 0, 1, 0, 1, 0, 0 } } },
        { "%", { { 0, 0, 0, 0, 0, 0, 0 } } },
        { "1:00.5%1:02", { { 60500000, 62000000, 1, 1, 0, 0, 0 } } },
        { "0.2,0.6", { { 200000, 0, 1, 0, 0, 0, 0 }, { 600000, 0, 1, 0, 0, 0, 0 } } },
        { "+0.1%+#0,%90", { { 100000, 0, 1, 1, 1, 1, 1 }, { 0, 90000000, 0, 1, 0, 0, 0 } } },
        { "%+#9223372036854775807", { { 0, INT64_MAX, 0, 1, 0, 1, 1 } } },
    };
    for (const Case &c : cases) {
        ASSERT_EQ(handle_read_intervals_option(nullptr, "read_intervals", c.arg), 0) << c.arg;
        // No reset happens between cases, so the exact count also shows that a new call replaces
        // the earlier list. Stopping on a mismatch keeps the loop below within the parsed entries.
        ASSERT_EQ(read_intervals_nb, (int)c.items.size()) << c.arg;
        for (size_t i = 0; i < c.items.size(); i++)
            EXPECT_TRUE(same(read_intervals[i], (int)i, c.items[i])) << c.arg << " item " << i;
    }
}

TEST_F(ProberReadIntervalTest, RefusesBadItemsWithBothMessages)
{
    struct Case {
        const char *arg;
        const char *message;
        const char *item_error;
    };
    // Items are numbered from 0, so ",5" fails at #0 and "1," at #1. The first message quotes only
    // the bad part, the second the whole item. The twenty-digit count exceeds INT64_MAX, which the
    // test above accepts.
    const std::vector<Case> cases = {
        { ",5", "Invalid empty interval specification", "Error parsing read interval #0 ''" },
        { "1,", "Invalid empty interval specification", "Error parsing read interval #1 ''" },
        { "%+#x", "Invalid or negative value 'x' for duration number of frames",
          "Error parsing read interval #0 '%+#x'" },
        { "%+#-1", "Invalid or negative value '-1' for duration number of frames",
          "Error parsing read interval #0 '%+#-1'" },
        { "%+#", "Invalid or negative value '' for duration number of frames",
          "Error parsing read interval #0 '%+#'" },
        { "%+#99999999999999999999", "Invalid or negative value '99999999999999999999' for duration number of frames",
          "Error parsing read interval #0 '%+#99999999999999999999'" },
        { "abc", "Invalid interval start specification 'abc'",
          "Error parsing read interval #0 'abc'" },
        { "+x%", "Invalid interval start specification 'x'", "Error parsing read interval #0 '+x%'" },
        { "1%zz", "Invalid interval end/duration specification 'zz'",
          "Error parsing read interval #0 '1%zz'" },
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_LT(handle_read_intervals_option(nullptr, "read_intervals", c.arg), 0) << c.arg;
        EXPECT_TRUE(log.contains(c.message, AV_LOG_ERROR)) << c.arg << "\n" << log.dump();
        EXPECT_TRUE(log.contains(c.item_error, AV_LOG_ERROR)) << c.arg << "\n" << log.dump();
        EXPECT_EQ(read_intervals_nb, 0);
    }
}

TEST_F(ProberReadIntervalTest, TraceLines)
{
    LogCapture log;
    // The trailing comma leaves an empty third item, so the call fails, yet the first two have
    // been traced by then: tracing does not wait for the whole list to be accepted.
    ASSERT_EQ(handle_read_intervals_option(nullptr, "read_intervals", "+10%+#3,%2.5,"), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Parsed log interval id:0 start:+10 end:+#3", AV_LOG_VERBOSE))
        << log.dump();
    EXPECT_TRUE(log.contains("Parsed log interval id:1 start:N/A end:2.5", AV_LOG_VERBOSE))
        << log.dump();
    log.clear();
    IntervalSpec whole = {};
    trace_read_interval(&whole, AV_LOG_ERROR);
    EXPECT_TRUE(log.contains("id:0 start:N/A end:N/A", AV_LOG_ERROR)) << log.dump();
}

// ---------------------------------------------------------------------------
// A read error that is not the end of the input keeps what was read.

namespace {

// Gives `limit` bytes of a counting pattern, then fails with EIO.
struct FailingSource {
    int64_t pos = 0;
    int64_t limit = 0;
    static int read(void *opaque, uint8_t *buf, int size)
    {
        FailingSource *src = static_cast<FailingSource *>(opaque);
        // Tested before copying, so the bytes up to limit are delivered first and the error comes
        // on a later call.
        if (src->pos >= src->limit)
            return AVERROR(EIO);
        // Cuts the last read short: with limit 868 and pos 768, a request for 256 returns 100.
        const int n = (int)std::min<int64_t>(size, src->limit - src->pos);
        for (int i = 0; i < n; i++)
            buf[i] = (uint8_t)(src->pos + i);
        src->pos += n;
        return n;
    }
};

} // namespace

TEST_F(ProberReadIntervalTest, ReadErrorEndsTheIntervalWithAWarning)
{
    FailingSource src;
    src.limit = 3 * 256 + 100; // 3.4 pictures of 16x16 gray, then a failure
    const int buffer_size = 256;
    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(buffer_size));
    AVIOContext *pb = avio_alloc_context(buffer, buffer_size, 0, &src, FailingSource::read, nullptr,
                                         nullptr);
    ASSERT_NE(pb, nullptr);
    AVFormatContext *fmt = avformat_alloc_context();
    // Setting pb before opening makes this custom I/O, which avformat_close_input leaves alone;
    // the test frees it itself at the end.
    fmt->pb = pb;
    AVDictionary *opts = nullptr;
    // Raw video has no header, so size and format must be given. 16x16 gray at one byte a pixel
    // makes packets of 256 bytes.
    av_dict_set(&opts, "video_size", "16x16", 0);
    av_dict_set(&opts, "pixel_format", "gray", 0);
    ASSERT_EQ(avformat_open_input(&fmt, "", av_find_input_format("rawvideo"), &opts), 0);
    av_dict_free(&opts);

    ProbedInput ifile = {};
    ifile.fmt_ctx = fmt;
    ASSERT_EQ(stream_tally_grow(fmt->nb_streams), 0);
    stream_selected[0] = 1;
    // Marks the packet sections as selected, without which the is_entry_selected key filter set
    // below would drop their fields.
    handle_show_packets_option(nullptr, "show_packets", nullptr);
    probe_request.packets = probe_request.read_packets = true;

    AVBPrint out;
    av_bprint_init(&out, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *wctx = nullptr;
    ASSERT_EQ(avtextwriter_create_buffer(&wctx, &out), 0);
    AVTextContextSettings settings = {};
    settings.key_filter = is_entry_selected;
    settings.show_optional_fields = -1;
    AVTextContext *tctx = nullptr;
    ASSERT_EQ(avtextformat_open(&tctx, avtextformat_find_formatter("compact"), wctx, nullptr,
                                sections, SECTION_COUNT, &settings, nullptr),
              0);
    LogCapture log;
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_ROOT);
    avtextformat_section_begin(tctx, nullptr, SECTION_ID_PACKETS);
    // With no start and no end, only the source failing can finish this interval.
    IntervalSpec whole = {};
    int64_t cur_ts = AV_NOPTS_VALUE;
    EXPECT_EQ(process_read_interval(tctx, &ifile, &whole, &cur_ts), 0);
    avtextformat_section_end(tctx);
    avtextformat_section_end(tctx);
    avtextformat_close(&tctx);
    avtextwriter_close(&wctx);

    // Copied before av_bprint_finalize releases the buffer.
    const std::string text(out.str, out.len);
    av_bprint_finalize(&out, nullptr);
    // Three whole pictures and the cut one, which the demuxer marks corrupt.
    EXPECT_EQ(packets_read[0], 4u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_NE(text.find("|size=100|pos=768|flags=K_C\n"), std::string::npos) << text;
    EXPECT_TRUE(log.contains("Reading the input stopped early: Input/output error", AV_LOG_WARNING))
        << log.dump();
    // The cut packet is picture number 3, and at the demuxer's default 25 pictures a second that
    // is 3 * 40000 microseconds.
    EXPECT_EQ(cur_ts, 120000);

    avformat_close_input(&fmt);
    // Frees through pb, not the local pointer, because libavformat may have swapped the buffer for
    // another one.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}
