// Scaled conversion: scales, matrices, axis orders, output types, refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "GPMF_parser.h"
#include "test_util.h"

using namespace tfx;

namespace {

// A stream DEVC > STRM > [metadata..., SAMP] and a state standing on SAMP.
struct Stream {
    // Holds the payload that ms points into, so it is declared first and lives as long as the
    // state. A copied Stream would have a state pointing into the other object's words.
    Words words;
    GpmfStreamState ms;
    // Result of the search for SAMP; a conversion says something about the samples only when this
    // is GPMF_RESULT_OK.
    uint32_t found;
    Stream(const Bytes &metadata, const Bytes &samples)
        : words(nest("DEVC", nest("STRM", [&] {
              Bytes b = metadata;
              append(b, samples);
              return b;
          }())))
    {
        GPMF_Init(&ms, words.data(), words.bytes);
        found = GPMF_FindNext(&ms, GPMF_KEY('S', 'A', 'M', 'P'), GPMF_FLAG_RECURSE);
    }
    // Releases the codebook that converting compressed samples attaches to the state.
    ~Stream() { GPMF_Free(&ms); }
};

// Copies the bit pattern of each float into an integer, so that put32 can write it in file order
// without converting the number.
Bytes be_float(std::vector<float> v)
{
    Bytes b;
    for (float f : v) {
        uint32_t u;
        memcpy(&u, &f, 4);
        put32(b, u);
    }
    return b;
}

// The cast keeps the two's complement bits: -5 is written as FF FB.
Bytes be_i16(std::vector<int16_t> v)
{
    Bytes b;
    for (int16_t x : v)
        put16(b, (uint16_t)x);
    return b;
}

TEST(TelemetryGpmfScaled, GpsPositionWithPerElementScales)
{
    // Five scales meet the five longs of a 20-byte sample, so each element has its own divisor:
    // 473521234 / 10000000 = 47.3521234, and 567 / 100 = 5.67.
    Stream s(klv_i32("SCAL", {10000000, 10000000, 1000, 1000, 100}),
             klv("SAMP", 'l', 20, 1, be_i32({473521234, 85431234, 51234, 1234, 567})));
    ASSERT_EQ(s.found, GPMF_RESULT_OK);
    double out[5];
    ASSERT_EQ(GPMF_ScaledData(&s.ms, out, sizeof(out), 0, 1, 'd'), GPMF_RESULT_OK);
    const double expect[5] = {47.3521234, 8.5431234, 51.234, 1.234, 5.67};
    for (int i = 0; i < 5; i++)
        EXPECT_DOUBLE_EQ(out[i], expect[i]) << i;
    // One sample of five elements takes 5 * 8 bytes as doubles; an unknown output type is answered
    // with 0.
    EXPECT_EQ(GPMF_ScaledDataSize(&s.ms, 'd'), 40u);
    EXPECT_EQ(GPMF_ScaledDataSize(&s.ms, 'x'), 0u);
}

// One conversion of a single sample: the KLVs placed before SAMP, the samples themselves, the
// output type, and either the first value or the refusal expected.
struct ScalarCase {
    const char *name;
    Bytes metadata;
    Bytes samples;
    char out;
    double expect;   // first output value
    uint32_t rc;
};

// Reads the first element as the given output type and widens it to double, which holds each
// listed type exactly. The wider types go through memcpy because out is a plain byte buffer.
double first_value(const void *out, char type)
{
    switch (type) {
    case 'b': return *(const int8_t *)out;
    case 'B': return *(const uint8_t *)out;
    case 's': { int16_t v; memcpy(&v, out, 2); return v; }
    case 'S': { uint16_t v; memcpy(&v, out, 2); return v; }
    case 'l': { int32_t v; memcpy(&v, out, 4); return v; }
    case 'L': { uint32_t v; memcpy(&v, out, 4); return v; }
    case 'f': { float v; memcpy(&v, out, 4); return v; }
    case 'd': { double v; memcpy(&v, out, 8); return v; }
    }
    // NAN compares equal to nothing, so a type missing above makes the test fail.
    return NAN;
}

TEST(TelemetryGpmfScaled, OutputTypesScalesAndRefusals)
{
    // The expected values fix the edge rules. A negative input becomes 0 in an unsigned output,
    // while an input that is too wide keeps its low bits, 0x1234 giving 0x34. Division drops the
    // fraction, so -5 / 2 is -2. The smallest long divided by -1 has no 32-bit result and stays
    // INT_MIN. A scale of 0.5 would be 0 as an integer and 256 does not fit a byte, so both are
    // refused.
    ScalarCase cases[] = {
        {"fix without scale", {}, klv_u32("SAMP", {3}), 'l', 3, GPMF_RESULT_OK},
        {"negative to unsigned", {}, klv("SAMP", 's', 2, 1, be_i16({-5})), 'S', 0, GPMF_RESULT_OK},
        {"truncated toward zero", klv_i32("SCAL", {2}), klv("SAMP", 's', 2, 1, be_i16({-5})), 's', -2, GPMF_RESULT_OK},
        {"float scale to integer", klv("SCAL", 'f', 4, 1, be_float({2.5f})), klv("SAMP", 'f', 4, 1, be_float({7.9f})), 'l', 3, GPMF_RESULT_OK},
        {"float output", klv("SCAL", 'f', 4, 1, be_float({2.5f})), klv("SAMP", 'f', 4, 1, be_float({7.5f})), 'f', 3, GPMF_RESULT_OK},
        {"low bits kept", {}, klv_u32("SAMP", {0x1234}), 'B', 0x34, GPMF_RESULT_OK},
        {"signed byte", {}, klv_u32("SAMP", {0xFF}), 'b', -1, GPMF_RESULT_OK},
        {"64-bit input", {}, klv("SAMP", 'j', 8, 1, [] { Bytes b; put64(b, (uint64_t)-7); return b; }()), 'd', -7, GPMF_RESULT_OK},
        {"unsigned 64-bit input", {}, klv("SAMP", 'J', 8, 1, [] { Bytes b; put64(b, 1ull << 40); return b; }()), 'd', 1099511627776.0, GPMF_RESULT_OK},
        {"smallest by minus one", klv_i32("SCAL", {-1}), klv_i32("SAMP", {INT_MIN}), 'l', INT_MIN, GPMF_RESULT_OK},
        {"output c", {}, klv_u32("SAMP", {3}), 'c', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"input d", {}, klv("SAMP", 'd', 8, 1, Bytes(8, 0)), 'd', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"input q", {}, klv("SAMP", 'q', 4, 1, Bytes(4, 0)), 'l', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"scale d", klv("SCAL", 'd', 8, 1, Bytes(8, 0)), klv_u32("SAMP", {3}), 'l', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"zero scale", klv_i32("SCAL", {0}), klv_u32("SAMP", {3}), 'l', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"zero float scale", klv("SCAL", 'f', 4, 1, be_float({0.0f})), klv_u32("SAMP", {3}), 'd', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"scale below one for integers", klv("SCAL", 'f', 4, 1, be_float({0.5f})), klv_u32("SAMP", {3}), 'l', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"scale wider than the output", klv_i32("SCAL", {256}), klv_u32("SAMP", {3}), 'B', 0, GPMF_RESULT_SCALE_NOT_SUPPORTED},
        {"scale count mismatch", klv_i32("SCAL", {1, 2, 3}), klv("SAMP", 'l', 20, 1, Bytes(20, 0)), 'l', 0, GPMF_RESULT_SCALE_COUNT},
        {"one scale for all", klv_i32("SCAL", {10}), klv("SAMP", 'l', 20, 1, be_i32({100, 200, 300, 400, 500})), 'l', 10, GPMF_RESULT_OK},
        {"scale values past the area", klv("SCAL", 'l', 4, 65, Bytes(260, 1)), klv_u32("SAMP", {3}), 'l', 0, GPMF_RESULT_SCALE_COUNT},
        {"nested KLV", {}, nest("SAMP", klv_u32("AAAA", {1})), 'l', 0, GPMF_RESULT_MEMORY},
    };
    for (const ScalarCase &c : cases) {
        Stream s(c.metadata, c.samples);
        ASSERT_EQ(s.found, GPMF_RESULT_OK) << c.name;
        // 64 bytes are more than a case here needs, so a refusal cannot come from the buffer size.
        // The fill pattern shows whether a refused call wrote to the front of the buffer.
        uint8_t out[64];
        memset(out, 0xA5, sizeof(out));
        uint32_t rc = GPMF_ScaledData(&s.ms, out, sizeof(out), 0, 1, (uint8_t)c.out);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == GPMF_RESULT_OK) {
            EXPECT_DOUBLE_EQ(first_value(out, c.out), c.expect) << c.name;
        } else {
            EXPECT_EQ(out[0], 0xA5) << c.name << ": nothing written";
        }
    }
}

TEST(TelemetryGpmfScaled, SampleRangeAndBufferSize)
{
    Stream s({}, klv_u32("SAMP", {1, 2, 3, 4, 5}));
    int32_t out[5];
    memset(out, 0, sizeof(out));
    // Samples 4 and 5 are asked for, but the last one is number 4. The whole request is refused
    // and the valid sample is not written either.
    EXPECT_EQ(GPMF_ScaledData(&s.ms, out, sizeof(out), 4, 2, 'l'), GPMF_RESULT_MEMORY);
    EXPECT_EQ(out[0], 0);
    // Five longs need 20 bytes and 8 are offered.
    EXPECT_EQ(GPMF_ScaledData(&s.ms, out, 8, 0, 5, 'l'), GPMF_RESULT_MEMORY);
    // The start index counts samples in the KLV, not places in the output: samples 3 and 4 land in
    // out[0] and out[1].
    ASSERT_EQ(GPMF_ScaledData(&s.ms, out, sizeof(out), 3, 2, 'l'), GPMF_RESULT_OK);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(GPMF_ScaledData(nullptr, out, sizeof(out), 0, 1, 'l'), GPMF_RESULT_MEMORY);
}

TEST(TelemetryGpmfScaled, MatricesAndAxisOrders)
{
    // The three different values (1, 2, 3) make each reordering visible in the result.
    Bytes sample = klv("SAMP", 's', 6, 1, be_i16({1, 2, 3}));
    // Writes the matrix row by row as shorts; three elements per sample need nine values.
    auto mtrx = [](std::vector<int16_t> v) { return klv("MTRX", 's', 2, (uint16_t)v.size(), be_i16(v)); };
    Bytes orin = klv_text("ORIN", "ZXY"), orio = klv_text("ORIO", "XYZ");
    struct Case {
        const char *name;
        Bytes metadata;
        std::vector<double> expect;
        uint32_t rc;
    } cases[] = {
        {"axes-only matrix alone is not applied", mtrx({0, 1, 0, 0, 0, 1, 1, 0, 0}), {1, 2, 3}, 0},
        {"axis orders", [&] { Bytes b = orin; append(b, orio); return b; }(), {2, 3, 1}, 0},
        {"axes-only matrix gives way to axis orders", [&] { Bytes b = mtrx({1, 0, 0, 0, 1, 0, 0, 0, 1}); append(b, orin); append(b, orio); return b; }(), {2, 3, 1}, 0},
        {"sign by case", [&] { Bytes b = klv_text("ORIN", "xYZ"); append(b, klv_text("ORIO", "XYz")); return b; }(), {-1, 2, -3}, 0},
        {"real matrix", mtrx({2, 0, 0, 0, 0, 3, 0, -1, 0}), {2, 9, -2}, 0},
        {"matrix count mismatch", mtrx({2, 0, 0, 1}), {}, GPMF_RESULT_SCALE_COUNT},
        {"matrix type", klv("MTRX", 'c', 1, 9, Bytes(9, 1)), {}, GPMF_RESULT_SCALE_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        Stream s(c.metadata, sample);
        ASSERT_EQ(s.found, GPMF_RESULT_OK) << c.name;
        double out[3] = {0, 0, 0};
        uint32_t rc = GPMF_ScaledData(&s.ms, out, sizeof(out), 0, 1, 'd');
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ(std::vector<double>(out, out + 3), c.expect) << c.name;
        }
    }
}

TEST(TelemetryGpmfScaled, MatricesThatWouldNotFitAreRefused)
{
    // 6 x 6 doubles need 288 bytes.
    Bytes m;
    for (int i = 0; i < 36; i++)
        put64(m, 0x4000000000000000ull);  // 2.0
    Stream big(klv("MTRX", 'd', 8, 36, m), klv("SAMP", 's', 12, 1, Bytes(12, 0)));
    // Six doubles have room for the converted sample, so the refusal is about the matrix.
    double out[6];
    EXPECT_EQ(GPMF_ScaledData(&big.ms, out, sizeof(out), 0, 1, 'd'), GPMF_RESULT_SCALE_COUNT);

    // Nine axes as doubles: 648 bytes.
    Bytes axes = klv_text("ORIN", "ABCDEFGHI");
    append(axes, klv_text("ORIO", "IHGFEDCBA"));
    Stream nine(axes, klv("SAMP", 'b', 9, 1, Bytes(9, 1)));
    double out9[9];
    EXPECT_EQ(GPMF_ScaledData(&nine.ms, out9, sizeof(out9), 0, 1, 'd'), GPMF_RESULT_SCALE_COUNT);
    // The same nine axes pass with a one-byte output, where the 9 * 9 matrix takes 81 bytes
    // instead of 648.
    int8_t small9[9];
    ASSERT_EQ(GPMF_ScaledData(&nine.ms, small9, sizeof(small9), 0, 1, 'b'), GPMF_RESULT_OK);
}

TEST(TelemetryGpmfScaled, ComplexCompressedAndFourCharacterCodes)
{
    // A complex sample: two longs and two shorts.
    Bytes data = be_i32({-20, 30});
    append(data, be_u16({7, 65535}));
    Bytes meta = klv_i32("SCAL", {10, 10, 1, 1});
    append(meta, klv_text("TYPE", "l[2]SS"));
    Stream cx(meta, klv("SAMP", '?', 12, 1, data));
    double out[4];
    ASSERT_EQ(GPMF_ScaledData(&cx.ms, out, sizeof(out), 0, 1, 'd'), GPMF_RESULT_OK);
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{-2, 3, 7, 65535}));
    // Without a TYPE before it, nothing tells how a '?' sample divides into elements.
    Stream untyped(klv_i32("SCAL", {10, 10, 1, 1}), klv("SAMP", '?', 12, 1, data));
    EXPECT_EQ(GPMF_ScaledData(&untyped.ms, out, sizeof(out), 0, 1, 'd'), GPMF_RESULT_TYPE_NOT_SUPPORTED);
    // "lSS" describes 8 bytes, which does not match the struct size of 12.
    Bytes wrong = klv_text("TYPE", "lSS");
    Stream mistyped(wrong, klv("SAMP", '?', 12, 1, data));
    EXPECT_EQ(GPMF_ScaledData(&mistyped.ms, out, sizeof(out), 0, 1, 'd'), GPMF_RESULT_TYPE_NOT_SUPPORTED);

    // Compressed samples scale like plain ones.
    std::vector<int32_t> raw;
    // The first three channels change by small steps and the last two are constant, so the packed
    // stream holds both coded differences and runs of zeros.
    for (int i = 0; i < 30; i++)
        for (int32_t v : {473521234 + 37 * i, 85431234 - 11 * i, 51234 + i, 1234, 567})
            raw.push_back(v);
    Bytes scal = klv_i32("SCAL", {10000000, 10000000, 1000, 1000, 100});
    Stream plain(scal, klv("SAMP", 'l', 20, 30, be_i32(raw)));
    Stream packed(scal, klv_compressed("SAMP", 'l', 20, 30, be_i32(raw)));
    ASSERT_EQ(packed.found, GPMF_RESULT_OK);
    // Both accessors describe the unpacked samples, which lets a caller size its buffer the same
    // way for either form: 30 * 5 * 8 = 1200 bytes.
    EXPECT_EQ(GPMF_Repeat(&packed.ms), 30u);
    EXPECT_EQ(GPMF_ElementsInStruct(&packed.ms), 5u);
    std::vector<double> a(150), b(150);
    ASSERT_EQ(GPMF_ScaledData(&plain.ms, a.data(), 1200, 0, 30, 'd'), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_ScaledData(&packed.ms, b.data(), 1200, 0, 30, 'd'), GPMF_RESULT_OK);
    // Exact equality is right here, since both paths divide the same integers by the same scales.
    EXPECT_EQ(a, b);

    // Four-character codes are copied as they are.
    Stream cc({}, klv("SAMP", 'F', 4, 1, Bytes({'A', 'B', 'C', 'D'})));
    uint32_t l = 0;
    ASSERT_EQ(GPMF_ScaledData(&cc.ms, &l, 4, 0, 1, 'l'), GPMF_RESULT_OK);
    EXPECT_EQ(l, GPMF_KEY('A', 'B', 'C', 'D'));
    uint8_t d[8];
    // The characters fill the first half of the double's eight bytes and the rest is set to zero.
    ASSERT_EQ(GPMF_ScaledData(&cc.ms, d, 8, 0, 1, 'd'), GPMF_RESULT_OK);
    EXPECT_EQ(Bytes(d, d + 8), (Bytes{'A', 'B', 'C', 'D', 0, 0, 0, 0}));
    // Two bytes cannot hold a four-character code.
    int16_t s16;
    EXPECT_EQ(GPMF_ScaledData(&cc.ms, &s16, 2, 0, 1, 's'), GPMF_RESULT_SCALE_NOT_SUPPORTED);
}

}  // namespace
