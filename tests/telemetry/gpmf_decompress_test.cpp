// Decompression of "#" KLVs: the codebook, hand-made bit streams, round
// trips through our encoder, and damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GPMF_parser.h"
#include "test_util.h"

using namespace tfx;

namespace {

// Gives each test its own table, indexed by a 16-bit window of the stream. If the allocation
// fails, the test body is skipped but TearDown still runs with cb null, which GPMF_FreeCodebook
// answers with an error code, as FurtherOperations checks.
class TelemetryCodebook : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GPMF_AllocCodebook(&cb), GPMF_RESULT_OK); }
    void TearDown() override { GPMF_FreeCodebook(cb); }
    CodebookEntry *cb = nullptr;
};

TEST_F(TelemetryCodebook, NamedWindows)
{
    // A window holds the next 16 bits, the first one highest. Command 1 is the end code and 2 the
    // escape. Zero runs add up within a window: in 0xFC00 the seven-bit prefix stands for 16 zeros
    // and the nine 0 bits after it for one each, so zero_run is 25 with all 16 bits used.
    struct Case {
        uint32_t window;
        int zero_run, bits_used, has_value, value, command;
    } cases[] = {
        {0x0000, 16, 16, 0, 0, 0},
        {0xFC00, 25, 16, 0, 0, 0},   // 1111110 then nine zero bits
        {0xFFFF, 64, 9, 0, 0, 0},    // the 64-run prefix, then a 1 that starts no code here
        {0xE3C4, 0, 16, 1, 0, 2},
        {0xE3C5, 0, 16, 0, 0, 1},
        {0x8000, 0, 3, 1, 1, 0},     // 10 0: +1
        {0xA000, 0, 3, 1, -1, 0},    // 10 1: -1
        {0x3000, 2, 7, 1, 2, 0},     // 0 0 1100 0: two zeros, then +2
        {0xFE00, 40, 16, 0, 0, 0},   // 11111110 (32 zeros), then eight single zeros
        {0xFF40, 134, 16, 0, 0, 0},  // 1111111101 (128 zeros), then six single zeros
    };
    for (const Case &c : cases) {
        const CodebookEntry &e = cb[c.window];
        EXPECT_EQ(e.zero_run, c.zero_run) << std::hex << c.window;
        EXPECT_EQ(e.bits_used, c.bits_used) << std::hex << c.window;
        EXPECT_EQ(e.has_value, c.has_value) << std::hex << c.window;
        // The value of an escape entry is not compared, because the difference follows the escape
        // in the stream and is not part of the window.
        if (c.has_value && c.command == 0) {
            EXPECT_EQ(e.value, c.value) << std::hex << c.window;
        }
        EXPECT_EQ(e.command, c.command) << std::hex << c.window;
    }
    // Every window that starts with a 1 bit consumes at least one bit.
    for (uint32_t w = 0x8000; w < 0x10000; w++)
        ASSERT_GT(cb[w].bits_used, 0) << std::hex << w;
}

// Decompresses the one "#" KLV of a stream into native samples.
struct Decoded {
    // Stays GPMF_RESULT_BAD_STRUCTURE when the KLV was not reached, otherwise the result of
    // GPMF_FormattedData.
    uint32_t rc;
    Bytes native;
};

// Wraps the KLV in DEVC and STRM, because GPMF_Init accepts only a device chain, then searches for
// it and converts all its samples. An out_size of 0 asks the parser for the size; another value
// forces that buffer length, which is how the too-small case is made.
Decoded decode(const Bytes &compressed_klv, uint32_t out_size = 0)
{
    Words w(nest("DEVC", nest("STRM", compressed_klv)));
    GpmfStreamState ms;
    Decoded d{GPMF_RESULT_BAD_STRUCTURE, {}};
    if (GPMF_Init(&ms, w.data(), w.bytes) != GPMF_RESULT_OK)
        return d;
    // The key to look for is read from the first four bytes of the KLV itself.
    if (GPMF_FindNext(&ms, GPMF_STR2KEY(reinterpret_cast<const char *>(compressed_klv.data())),
                      GPMF_FLAG_RECURSE) != GPMF_RESULT_OK)
        return d;
    uint32_t size = 0;
    GPMF_DecompressedSize(&ms, &size);
    // When no size could be told, four bytes still let the conversion run and give its own result
    // code.
    if (out_size == 0)
        out_size = size ? size : 4;
    d.native.assign(out_size, 0);
    d.rc = GPMF_FormattedData(&ms, d.native.data(), out_size, 0, GPMF_Repeat(&ms));
    // The reported size is rounded up to whole words, so three one-byte samples come in a 4-byte
    // buffer and are cut back to 3 here.
    d.native.resize(std::min<size_t>(out_size, (size_t)GPMF_StructSize(&ms) * GPMF_Repeat(&ms)));
    GPMF_Free(&ms);
    EXPECT_EQ(ms.codebook, nullptr);
    return d;
}

// The outer header describes plain bytes: struct size 1, repeated once per byte. The real type,
// struct size and sample count are the first four bytes of data, which the tests write by hand.
// The 16-bit repeat limits data to 65535 bytes.
Bytes hand_klv(const Bytes &data)
{
    return klv("TEST", '#', 1, (uint16_t)data.size(), data);
}

// Bits written most significant first into big-endian 16-bit words.
Bytes bits(const std::string &text)
{
    Bytes out;
    uint32_t acc = 0;
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1')
            continue;
        acc = acc << 1 | (uint32_t)(c - '0');
        if (++n == 16) {
            put16(out, acc);
            acc = 0;
            n = 0;
        }
    }
    // The last word is filled with zero bits on the right: a lone "101" becomes 0xA000.
    if (n)
        put16(out, acc << (16 - n));
    return out;
}

// As windows these are 0xE3C5 and 0xE3C4, which differ in the last bit alone.
const std::string kEnd = "1110001111000101";
const std::string kEscape = "1110001111000100";

TEST(TelemetryGpmfDecompress, EndCodeAloneRepeatsTheFirstSample)
{
    // Inner header: type 's', struct size 2, count 5, then the first sample 0x0102 and the
    // quantiser 1. With the end code next, no difference is coded and the other four samples equal
    // the first.
    Bytes data = {'s', 2, 0, 5, 0x01, 0x02, 0x00, 0x01};
    append(data, bits(kEnd));
    Decoded d = decode(hand_klv(data));
    ASSERT_EQ(d.rc, GPMF_RESULT_OK);
    std::vector<int16_t> v(5);
    memcpy(v.data(), d.native.data(), 10);
    EXPECT_EQ(v, std::vector<int16_t>(5, 0x0102));
}

TEST(TelemetryGpmfDecompress, EscapeCarriesARawDifference)
{
    // 'b': 16 code bits + 8 bits; then +1 and the end code.
    Bytes b = {'b', 1, 0, 3, 5, 1};  // sample 0 = 5, quantiser 1 (offset 2: even)
    // 01100100 is 100, so 5 becomes 105; the code 100 then adds 1 and gives 106.
    append(b, bits(kEscape + "01100100" + "100" + kEnd));
    Decoded d = decode(hand_klv(b));
    ASSERT_EQ(d.rc, GPMF_RESULT_OK);
    EXPECT_EQ(d.native, (Bytes{5, 105, 106}));

    // 's': 16 code bits + 16 bits of -1000.
    Bytes s = {'s', 2, 0, 3, 0x00, 0x10, 0x00, 0x01};
    // The raw 16 bits are 0xFC18, which is -1000 in two's complement, and 101 subtracts one more.
    append(s, bits(kEscape + "1111110000011000" + "101" + kEnd));
    d = decode(hand_klv(s));
    ASSERT_EQ(d.rc, GPMF_RESULT_OK);
    int16_t v[3];
    memcpy(v, d.native.data(), 6);
    EXPECT_EQ(v[0], 16);
    EXPECT_EQ(v[1], 16 - 1000);
    EXPECT_EQ(v[2], 16 - 1001);
}

TEST(TelemetryGpmfDecompress, ZerosBeforeAValueKeepThePreviousValue)
{
    // (10, 10, 10, 12): two zero differences and +2 share one window.
    Bytes s = {'s', 2, 0, 4, 0x00, 0x0A, 0x00, 0x01};
    // The seven bits are the 0x3000 code from NamedWindows. Its run of two goes first and repeats
    // 10 twice, then +2 gives 12; taking the value before the run would give 10, 12, 12, 12.
    append(s, bits("0" "0" "1100" "0" + kEnd));
    Decoded d = decode(hand_klv(s));
    ASSERT_EQ(d.rc, GPMF_RESULT_OK);
    int16_t v[4];
    memcpy(v, d.native.data(), 8);
    EXPECT_EQ(std::vector<int16_t>(v, v + 4), (std::vector<int16_t>{10, 10, 10, 12}));
    // Our encoder agrees.
    d = decode(klv_compressed("TEST", 's', 2, 4, be_u16({10, 10, 10, 12})));
    ASSERT_EQ(d.rc, GPMF_RESULT_OK);
    memcpy(v, d.native.data(), 8);
    EXPECT_EQ(std::vector<int16_t>(v, v + 4), (std::vector<int16_t>{10, 10, 10, 12}));
}

TEST(TelemetryGpmfDecompress, FourByteElementsAreCodedAsHalves)
{
    // 'L' with S = 8: four channels of 16-bit halves.
    std::vector<int32_t> values;
    // 70001 is 65536 + 4465, so each step changes the high and the low half of the first value.
    // The low half passes 65535 at step 15 (15 * 4465 = 66975), which tests the wrap between
    // halves.
    for (int s = 0; s < 20; s++) {
        values.push_back(0x12340000 + s * 70001);
        values.push_back(-5 - s * s * 1000);
    }
    Bytes be = be_i32(values);
    Decoded d = decode(klv_compressed("TEST", 'L', 8, 20, be));
    ASSERT_EQ(d.rc, GPMF_RESULT_OK);
    std::vector<int32_t> got(values.size());
    memcpy(got.data(), d.native.data(), got.size() * 4);
    EXPECT_EQ(got, values);
}

TEST(TelemetryGpmfDecompress, RandomRoundTrips)
{
    // The fixed seed gives the same rounds on each run, so a reported round number can be
    // reproduced.
    std::mt19937 rng(20260221);
    const char types[] = {'b', 'B', 's', 'S', 'l', 'L'};
    for (int round = 0; round < 120; round++) {
        char t = types[round % 6];
        uint32_t esize = (t == 'b' || t == 'B') ? 1 : (t == 's' || t == 'S') ? 2 : 4;
        uint32_t elements = 1 + rng() % 4;
        uint32_t S = esize * elements;
        uint32_t N = 1 + rng() % 300;
        Bytes be;
        std::vector<int64_t> cur(elements, 0);
        for (uint32_t e = 0; e < elements; e++)
            cur[e] = (int64_t)(rng() % 1000);
        for (uint32_t s = 0; s < N; s++) {
            for (uint32_t e = 0; e < elements; e++) {
                uint32_t pick = rng() % 10;
                if (pick < 5)
                    ;  // repeat: zero runs
                else if (pick < 8)
                    cur[e] += (int64_t)(rng() % 77) - 38;
                else
                    cur[e] += (int64_t)(rng() % 200000) - 100000;  // escapes
                // The running value is wider than the element and keeps just its low esize bytes:
                // 300 is stored as 0x2C in one byte. Differences in the narrow types therefore
                // wrap, and the decoder has to wrap the same way.
                uint64_t v = (uint64_t)cur[e];
                for (int b = (int)esize - 1; b >= 0; b--)
                    be.push_back((uint8_t)(v >> (8 * b)));
            }
        }
        bool runs = round % 3 != 0;
        Decoded d = decode(klv_compressed("TEST", t, (uint8_t)S, (uint16_t)N, be, runs));
        ASSERT_EQ(d.rc, GPMF_RESULT_OK) << "round " << round;
        ASSERT_EQ(d.native.size(), be.size());
        // The input is big-endian and the output is in the host's little-endian order, so the
        // bytes of an element are compared in reverse: 01 02 must come back as 02 01.
        for (size_t i = 0; i < be.size(); i += esize)
            for (uint32_t b = 0; b < esize; b++)
                ASSERT_EQ(d.native[i + b], be[i + esize - 1 - b]) << "round " << round << " at " << i;
    }
}

TEST(TelemetryGpmfDecompress, DamagedStreamsAreRefused)
{
    Bytes good = compress_samples('s', 4, 50, [] {
        Bytes b;
        for (int i = 0; i < 100; i++)
            put16(b, (uint32_t)(i * i));
        return b;
    }());
    // The intact stream has to decode first, or the refusals below would prove nothing about the
    // damage.
    ASSERT_EQ(decode(hand_klv(good)).rc, GPMF_RESULT_OK);
    // Byte 0 of good is the type, byte 1 the struct size and bytes 2 and 3 the count, so the last
    // four cases alter the header and leave the bit stream alone. Setting byte 3 to 5 declares 5
    // samples where 50 are coded. The full output needs 50 * 4 = 200 bytes, against the 40
    // offered.
    struct Case {
        const char *name;
        Bytes data;
        uint32_t out_size;
    } cases[] = {
        {"cut in the first channel", Bytes(good.begin(), good.begin() + 20), 0},
        {"cut before the last end code", Bytes(good.begin(), good.end() - 2), 0},
        {"inner header only", Bytes(good.begin(), good.begin() + 4), 0},
        {"output too small", good, 40},
        {"no element size", [&] { Bytes b = good; b[0] = 'u'; return b; }(), 0},
        {"eight-byte elements", [&] { Bytes b = good; b[0] = 'd'; b[1] = 8; return b; }(), 0},
        {"struct not a multiple", [&] { Bytes b = good; b[1] = 3; return b; }(), 0},
        {"more samples than declared", [&] { Bytes b = good; b[3] = 5; return b; }(), 0},
    };
    for (const Case &c : cases) {
        Decoded d = decode(hand_klv(c.data), c.out_size);
        EXPECT_NE(d.rc, GPMF_RESULT_OK) << c.name;
    }
    // Every truncation of the stream either decodes or is refused; none
    // reads past the data (the sanitizer build checks that).
    for (size_t cut = 0; cut < good.size(); cut++)
        decode(hand_klv(Bytes(good.begin(), good.begin() + (long)cut)));
}

TEST(TelemetryGpmfDecompress, FurtherOperations)
{
    EXPECT_EQ(GPMF_AllocCodebook(nullptr), GPMF_RESULT_MEMORY);
    EXPECT_EQ(GPMF_FreeCodebook(nullptr), GPMF_RESULT_MEMORY);
    EXPECT_EQ(GPMF_Free(nullptr), GPMF_RESULT_MEMORY);
    EXPECT_EQ(GPMF_Decompress(nullptr, nullptr, 0), GPMF_RESULT_MEMORY);
    uint32_t size = 0;
    EXPECT_EQ(GPMF_DecompressedSize(nullptr, &size), GPMF_RESULT_MEMORY);

    Words w(nest("DEVC", klv_compressed("TEST", 'S', 2, 3, be_u16({1, 2, 3}))));
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_Next(&ms, GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_DecompressedSize(&ms, &size), GPMF_RESULT_OK);
    EXPECT_EQ(size, 8u);  // 6 bytes rounded up to whole words
    Bytes out(size);
    // Unlike GPMF_FormattedData, this call unpacks without changing the byte order.
    ASSERT_EQ(GPMF_Decompress(&ms, out.data(), size), GPMF_RESULT_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0, 1, 0, 2, 0, 3}));  // file order
    // For a compressed KLV the accessors answer from the inner header, so the type is 'S' and not
    // '#'.
    EXPECT_EQ(GPMF_Type(&ms), (uint32_t)'S');
    EXPECT_EQ(GPMF_Repeat(&ms), 3u);
    EXPECT_EQ(GPMF_ElementsInStruct(&ms), 1u);
    // Unpacking leaves the codebook attached to the state, and GPMF_Free has to release it.
    EXPECT_NE(ms.codebook, nullptr);
    GPMF_Free(&ms);
}

}  // namespace
