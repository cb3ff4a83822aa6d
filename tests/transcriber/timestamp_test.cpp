/*
 * Checks timestamps in hundredths of a second, as text and as sample positions.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common-whisper.h"

// 6123 is 61.23 s, hence 1 minute and 1.230 s. Hours simply grow past two digits.
TEST(Timestamps, TextForm) {
    const struct {
        int64_t t;
        bool comma;
        const char *text;
    } cases[] = {
        {0, false, "00:00:00.000"},   {6123, true, "00:01:01,230"}, {360000, false, "01:00:00.000"},
        {360000, true, "01:00:00,000"}, {372550, false, "01:02:05.500"}, {36000000, false, "100:00:00.000"},
        {1, false, "00:00:00.010"},
    };
    for (const auto &c : cases) EXPECT_EQ(to_timestamp(c.t, c.comma), c.text) << c.t;
}

// At 16000 Hz a tick is 160 samples, so 300 gives 48000 and is clamped to 47999. Empty audio gives
// 0.
TEST(Timestamps, SampleIndexIsClampedToTheAudio) {
    const struct {
        int64_t t;
        int n, expected;
    } cases[] = {
        {100, 48000, 16000}, {0, 48000, 0},   {300, 48000, 47999}, {100, 0, 0}, {-5, 48000, 0},
        // far past the end: clamped before narrowing, so it cannot wrap negative
        {INT64_C(20000000), 48000, 47999}, {INT64_C(1) << 40, 48000, 47999},
    };
    for (const auto &c : cases) EXPECT_EQ(timestamp_to_sample(c.t, c.n, 16000), c.expected) << c.t;
}
