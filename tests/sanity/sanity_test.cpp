/*
 * Checks that LogCapture records FFmpeg log messages with their levels, and that FFmpeg's macros
 * for error and timestamp texts work from C++.
 */
#include <gtest/gtest.h>

#include "compat.h"
#include "log_capture.h"

extern "C" {
#include <libavutil/log.h>
}

TEST(LogCaptureTest, RecordsLevelAndJoinsPieces)
{
    LogCapture cap;
    av_log(nullptr, AV_LOG_ERROR, "first %d", 1);
    av_log(nullptr, AV_LOG_ERROR, " second\n");
    av_log(nullptr, AV_LOG_DEBUG, "debug line\n");
    auto lines = cap.lines();
    // The first message has no newline, so the second completes it and three calls give two lines.
    ASSERT_EQ(lines.size(), 2u) << cap.dump();
    EXPECT_EQ(lines[0].level, AV_LOG_ERROR);
    EXPECT_EQ(lines[0].text, "first 1 second");
    EXPECT_TRUE(cap.contains("debug line", AV_LOG_DEBUG));
    EXPECT_FALSE(cap.contains("debug line", AV_LOG_ERROR));
}

TEST(CompatTest, ErrorStringsWorkInCxx)
{
    EXPECT_STREQ(av_err2str(AVERROR(EINVAL)), "Invalid argument");
    EXPECT_STREQ(av_ts2str(AV_NOPTS_VALUE), "NOPTS");
    AVRational tb{1, 1000};
    EXPECT_STREQ(av_ts2timestr(1500, &tb), "1.5");
}
