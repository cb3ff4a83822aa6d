// The -read_intervals list: parsing, its messages, and the trace line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "scopix.h"

namespace {

class ProberReadIntervalTest : public ::testing::Test {
protected:
    void SetUp() override { scopix_reset_state(); }
    void TearDown() override { scopix_reset_state(); }
};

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
