// The GPMF stream walker: binding, stepping, searching, accessors, types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GPMF_parser.h"
#include "test_util.h"

using namespace tfx;

namespace {

uint32_t K(const char *s) { return GPMF_STR2KEY(s); }

// A key keeps its file byte order in memory, so its four bytes read as text without a swap. They
// have no terminator, hence the explicit length.
std::string key_text(uint32_t key) { return std::string(reinterpret_cast<const char *>(&key), 4); }

// DEVC > DVID, DVNM, STRM > [STNM, SCAL, GPS5], then TICK at device level.
Bytes device()
{
    // The inner contents are built first, because nest needs them complete to write their size
    // into the header.
    Bytes strm;
    append(strm, klv_text("STNM", "GPS"));
    append(strm, klv_i32("SCAL", {10000000, 10000000, 1000, 1000, 100}));
    append(strm, klv("GPS5", 'l', 20, 2, be_i32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
    Bytes devc;
    append(devc, klv_u32("DVID", {0x01020304}));
    append(devc, klv_text("DVNM", "Camera"));
    append(devc, nest("STRM", strm));
    append(devc, klv_u32("TICK", {99}));
    return nest("DEVC", devc);
}

TEST(TelemetryGpmfWalker, InitRefusesWhatIsNotADeviceChain)
{
    GpmfStreamState ms;
    // Seven bytes are less than one 8-byte KLV header.
    Words seven(Bytes(7, 'D'));
    EXPECT_EQ(GPMF_Init(&ms, seven.data(), 7), GPMF_RESULT_BAD_STRUCTURE);
    // A well-formed STRM is still refused, because a payload has to begin with DEVC.
    Words strm(nest("STRM", klv_u32("TICK", {1})));
    EXPECT_EQ(GPMF_Init(&ms, strm.data(), strm.bytes), GPMF_RESULT_BAD_STRUCTURE);
    // A null state and an empty payload are argument errors and get a different code from bad
    // contents.
    EXPECT_EQ(GPMF_Init(nullptr, strm.data(), strm.bytes), GPMF_RESULT_MEMORY);
    EXPECT_EQ(GPMF_Init(&ms, strm.data(), 0), GPMF_RESULT_MEMORY);
    // A device whose size runs past the payload.
    Bytes cut = device();
    // The last KLV, TICK, takes 12 bytes. Removing 8 leaves the size in the DEVC header larger
    // than what follows it.
    cut.resize(cut.size() - 8);
    Words w(cut);
    EXPECT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_BAD_STRUCTURE);
}

TEST(TelemetryGpmfWalker, InitMeasuresTheLeadingDeviceChain)
{
    // Each device counts its own header and that of its child: 2 + 2 + 6 words here and 2 + 2 + 8
    // in the next.
    Bytes b = nest("DEVC", klv_u32("AAAA", {1, 2, 3, 4, 5, 6}));   // 10 words
    append(b, nest("DEVC", klv_u32("BBBB", {1, 2, 3, 4, 5, 6, 7, 8})));  // 12 words
    append(b, be_i32({7, 8, 9}));                                   // 3 more words
    Words w(b);
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    // The usable length ends with the second device, 10 + 12 words, so the three loose words after
    // it stay outside the walk.
    EXPECT_EQ(ms.buffer_words, 22u);
}

TEST(TelemetryGpmfWalker, RecursiveWalkVisitsEveryKlvInOrder)
{
    Words w(device());
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    std::vector<std::pair<std::string, uint32_t>> seen;
    uint32_t id = 0;
    char name[32] = "";
    while (GPMF_Next(&ms, GPMF_FLAG_RECURSE) == GPMF_RESULT_OK) {
        // After GPMF_Init the state stands on DEVC itself, so the first step enters it and DEVC is
        // not in the list. Its children are at level 0 and those of STRM at level 1.
        seen.push_back({key_text(GPMF_Key(&ms)), GPMF_NestLevel(&ms)});
        id = GPMF_DeviceID(&ms);
        // This has to succeed on the first step too, when the walk stands on DVID and has not
        // reached DVNM yet.
        ASSERT_EQ(GPMF_DeviceName(&ms, name, sizeof(name)), GPMF_RESULT_OK);
    }
    std::vector<std::pair<std::string, uint32_t>> expect = {
        {"DVID", 0}, {"DVNM", 0}, {"STRM", 0}, {"STNM", 1}, {"SCAL", 1}, {"GPS5", 1}, {"TICK", 0}};
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(id, 0x01020304u);
    EXPECT_STREQ(name, "Camera");
    EXPECT_EQ(GPMF_DeviceID(&ms), 0u);  // the walk has reached the end
    // "Camera" takes seven bytes with its terminator, one more than offered.
    EXPECT_EQ(GPMF_DeviceName(&ms, name, 6), GPMF_RESULT_MEMORY);
}

TEST(TelemetryGpmfWalker, FlatWalkStopsAtTheLastKlvOfItsLevel)
{
    Words w(device());
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, K("TICK"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    GpmfStreamState before = ms;
    // TICK is the last child of the device, so a flat step has nowhere to go. The refused step
    // must leave the state exactly as it was.
    EXPECT_EQ(GPMF_Next(&ms, 0), GPMF_RESULT_LAST_IN_LEVEL);
    EXPECT_EQ(memcmp(&before, &ms, sizeof(ms)), 0);

    // Stepping over the nested STRM without entering it.
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_Next(&ms, GPMF_FLAG_RECURSE), GPMF_RESULT_OK);  // DVID
    std::vector<std::string> flat;
    // The state already stands on DVID, so the current key is recorded before the first step.
    do
        flat.push_back(key_text(GPMF_Key(&ms)));
    while (GPMF_Next(&ms, 0) == GPMF_RESULT_OK);
    EXPECT_EQ(flat, (std::vector<std::string>{"DVID", "DVNM", "STRM", "TICK"}));
}

TEST(TelemetryGpmfWalker, UnknownTypesAndPadding)
{
    Bytes strm;
    append(strm, klv_u32("AAAA", {1}));
    append(strm, Bytes(8, 0));  // two padding words
    // Type 'u' is one the parser does not know, and it stands between the start and the KLV
    // searched for.
    append(strm, klv("XTRA", 'u', 4, 1, Bytes(4, 1)));
    append(strm, klv_u32("BBBB", {2}));
    Words w(nest("DEVC", nest("STRM", strm)));
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    // The strict search passes the padding but stops at XTRA, and its error code tells this apart
    // from a key that is not there.
    EXPECT_EQ(GPMF_FindNext(&ms, K("BBBB"), GPMF_FLAG_RECURSE), GPMF_RESULT_UNKNOWN_TYPE);
    EXPECT_EQ(ms.position, 0u);  // restored
    // The tolerant flag lets the search step over the unknown type, using the size in its header.
    EXPECT_EQ(GPMF_FindNext(&ms, K("BBBB"), GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT), GPMF_RESULT_OK);
    EXPECT_EQ(GPMF_Type(&ms), (uint32_t)'L');
}

TEST(TelemetryGpmfWalker, DeviceNameKeepsThirtyOneCharacters)
{
    std::string forty(40, 'n');
    // Replaces the filler with a running alphabet, so that a name cut or shifted at the wrong
    // place would not match.
    for (int i = 0; i < 40; i++)
        forty[(size_t)i] = (char)('a' + i % 26);
    Words w(nest("DEVC", klv_text("DVNM", forty)));
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_Next(&ms, GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    // The string is read up to its terminator, so this also requires one right after the 31
    // characters.
    EXPECT_EQ(std::string(ms.device_name), forty.substr(0, 31));
}

TEST(TelemetryGpmfWalker, SearchesRestoreTheStateWhenNothingIsFound)
{
    Words w(device());
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, K("SCAL"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    GpmfStreamState saved = ms;
    // A failed search walks to the end of the buffer and then puts the old state back, so the
    // caller keeps its place on SCAL.
    EXPECT_EQ(GPMF_FindNext(&ms, K("NONE"), GPMF_FLAG_RECURSE), GPMF_RESULT_BUFFER_END);
    EXPECT_EQ(memcmp(&saved, &ms, sizeof(ms)), 0);
    // The current KLV is never its own match.
    EXPECT_EQ(GPMF_FindNext(&ms, K("SCAL"), GPMF_FLAG_RECURSE), GPMF_RESULT_BUFFER_END);

    ASSERT_EQ(GPMF_FindNext(&ms, K("GPS5"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    GpmfStreamState back = ms;
    // The backward search runs on a copy, so ms stays on GPS5 for the checks that follow.
    EXPECT_EQ(GPMF_FindPrev(&back, K("STNM"), GPMF_FLAG_TOLERANT), GPMF_RESULT_OK);
    EXPECT_EQ(key_text(GPMF_Key(&back)), "STNM");
    back = ms;
    EXPECT_EQ(GPMF_FindPrev(&back, K("GPS5"), GPMF_FLAG_TOLERANT), GPMF_RESULT_NOT_FOUND);
    // DVID does come earlier in the payload, but one level up; the backward search stays among the
    // siblings inside STRM.
    EXPECT_EQ(GPMF_FindPrev(&back, K("DVID"), GPMF_FLAG_TOLERANT), GPMF_RESULT_NOT_FOUND);
    EXPECT_EQ(memcmp(&back, &ms, sizeof(ms)), 0);
    GpmfStreamState top;
    ASSERT_EQ(GPMF_Init(&top, w.data(), w.bytes), GPMF_RESULT_OK);
    // A fresh state stands on the first DEVC with nothing before it, which is reported differently
    // from a level searched in vain.
    EXPECT_EQ(GPMF_FindPrev(&top, K("DVID"), 0), GPMF_RESULT_BUFFER_END);

    EXPECT_EQ(GPMF_ResetState(&ms), GPMF_RESULT_OK);
    EXPECT_EQ(ms.position, 0u);
    EXPECT_EQ(GPMF_FindNext(&ms, K("GPS5"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
}

TEST(TelemetryGpmfWalker, Accessors)
{
    Words w(device());
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, K("GPS5"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    EXPECT_EQ(GPMF_Type(&ms), (uint32_t)'l');
    EXPECT_EQ(GPMF_StructSize(&ms), 20u);
    EXPECT_EQ(GPMF_Repeat(&ms), 2u);
    EXPECT_EQ(GPMF_FormattedDataSize(&ms), 40u);
    EXPECT_EQ(GPMF_RawDataSize(&ms), 40u);
    EXPECT_EQ(GPMF_ElementsInStruct(&ms), 5u);
    EXPECT_NE(GPMF_RawData(&ms), nullptr);
    // Accessors have no error code to return, so a null state gives neutral values: key 0, type
    // 255 and size 0. The stepping calls report an error instead.
    EXPECT_EQ(GPMF_Key(nullptr), 0u);
    EXPECT_EQ(GPMF_Type(nullptr), 255u);
    EXPECT_EQ(GPMF_StructSize(nullptr), 0u);
    EXPECT_EQ(GPMF_ElementsInStruct(nullptr), 0u);
    EXPECT_EQ(GPMF_Next(nullptr, 0), GPMF_RESULT_MEMORY);
    EXPECT_EQ(GPMF_FindNext(nullptr, 0, 0), GPMF_RESULT_MEMORY);
    int32_t out[10];
    // The samples are stored big-endian and come out as native integers, two samples of five
    // values.
    EXPECT_EQ(GPMF_FormattedData(&ms, out, sizeof(out), 0, 2), GPMF_RESULT_OK);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[9], 10);
    int32_t untouched[10];
    memset(untouched, 0x5A, sizeof(untouched));
    // Starting at sample 1, two samples would end past the repeat of 2.
    EXPECT_EQ(GPMF_FormattedData(&ms, untouched, sizeof(untouched), 1, 2), GPMF_RESULT_MEMORY);
    // Two samples need 40 bytes. The call is refused as a whole, although one sample would fit in
    // 20.
    EXPECT_EQ(GPMF_FormattedData(&ms, untouched, 20, 0, 2), GPMF_RESULT_MEMORY);
    for (int32_t v : untouched)
        EXPECT_EQ(v, 0x5A5A5A5A);
}

TEST(TelemetryGpmfWalker, ComplexTypes)
{
    // A size of 0 means that no size can be told. The others are sums over the expanded letters:
    // "ssc" is 2 + 2 + 1 = 5 and "lllllllSS" is 7 * 4 + 2 * 2 = 32. An empty, 0 or 1 count leaves
    // a single letter. A bracket with no letter before it is copied as it stands.
    struct Case {
        const char *text, *expect;
        uint32_t size;
    } cases[] = {
        {"f[0]", "f", 4},    {"f[1]", "f", 4},       {"s[2]c", "ssc", 5}, {"L[3]f", "LLLf", 16},
        {"lllllllSS", "lllllllSS", 32}, {"[3]f", "[3]f", 0}, {"f[]L", "fL", 8}, {"fu", "fu", 0},
    };
    for (const Case &c : cases) {
        char out[64];
        // Goes in as the room in out and comes back as the expanded length, so it has to be set
        // again before each call.
        uint32_t size = sizeof(out);
        ASSERT_EQ(GPMF_ExpandComplexTYPE(c.text, (uint32_t)strlen(c.text), out, &size),
                  GPMF_RESULT_OK)
            << c.text;
        EXPECT_STREQ(out, c.expect) << c.text;
        EXPECT_EQ(size, strlen(c.expect));
        EXPECT_EQ(GPMF_SizeOfComplexTYPE(c.text, (uint32_t)strlen(c.text)), c.size) << c.text;
    }
    char small[4];
    uint32_t size = sizeof(small);
    // Nine letters do not fit in four bytes.
    EXPECT_EQ(GPMF_ExpandComplexTYPE("L[9]", 4, small, &size), GPMF_RESULT_MEMORY);
    char big[64];
    size = sizeof(big);
    // The count is far larger than the buffer and than 32 bits can hold, and must not wrap into
    // one that seems to fit.
    EXPECT_EQ(GPMF_ExpandComplexTYPE("L[999999999999]", 15, big, &size), GPMF_RESULT_MEMORY);

    Bytes strm;
    append(strm, klv_text("TYPE", "fL[3]"));
    append(strm, klv("CMPX", '?', 16, 1, Bytes(16, 0)));
    Words w(nest("DEVC", nest("STRM", strm)));
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, K("CMPX"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    // "fL[3]" expands to four elements of 4 bytes, which matches the struct size of 16.
    EXPECT_EQ(GPMF_ElementsInStruct(&ms), 4u);
}

TEST(TelemetryGpmfWalker, FormattedComplexSamples)
{
    // A long in native order; a four-character code and a text kept as stored.
    Bytes data = be_i32({-3});
    append(data, Bytes({'W', 'X', 'Y', 'Z', 'a', 'b'}));
    append(data, be_u16({0x1234}));
    // The five elements start at bytes 0, 4, 8, 9 and 10 and add up to the struct size of 12;
    // their offsets are the same in the output.
    Bytes strm = klv_text("TYPE", "lFccS");
    append(strm, klv("CMPX", '?', 12, 1, data));
    Words w(nest("DEVC", nest("STRM", strm)));
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, K("CMPX"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    uint8_t out[12];
    ASSERT_EQ(GPMF_FormattedData(&ms, out, sizeof(out), 0, 1), GPMF_RESULT_OK);
    int32_t l;
    memcpy(&l, out, 4);
    EXPECT_EQ(l, -3);
    EXPECT_EQ(Bytes(out + 4, out + 10), (Bytes{'W', 'X', 'Y', 'Z', 'a', 'b'}));
    uint16_t s16;
    memcpy(&s16, out + 10, 2);
    EXPECT_EQ(s16, 0x1234);
}

TEST(TelemetryGpmfWalker, TypeTables)
{
    // swap is the number of bytes reversed together: 1 leaves the data as stored, and -1 marks a
    // letter that is no type. It can differ from the size: 'F' takes 4 bytes but is text, so its
    // bytes keep their order.
    struct Case {
        char t;
        uint32_t size;
        int32_t swap;
    } cases[] = {{'b', 1, 1}, {'B', 1, 1}, {'c', 1, 1}, {'s', 2, 2},  {'S', 2, 2},  {'l', 4, 4},
                 {'L', 4, 4}, {'f', 4, 4}, {'F', 4, 1}, {'q', 4, 4},  {'j', 8, 8},  {'J', 8, 8},
                 {'d', 8, 8}, {'Q', 8, 8}, {'G', 16, 1}, {'U', 16, 1}, {'u', 0, 1}, {'A', 0, -1},
                 {'z', 0, -1}, {'x', 0, -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(GPMF_SizeofType((uint8_t)c.t), c.size) << c.t;
        EXPECT_EQ(GPMFTypeEndianSize((uint8_t)c.t), c.swap) << c.t;
    }
}

TEST(TelemetryGpmfWalker, NestingPastSixteenLevelsIsAStructureError)
{
    Bytes inner = klv_u32("LEAF", {1});
    // Seventeen levels go inside DEVC, with LEAF in the innermost.
    for (int i = 0; i < 17; i++)
        inner = nest("NEST", inner);
    Words w(nest("DEVC", inner));
    GpmfStreamState ms;
    // Opening succeeds because it checks the chain of devices; the depth is noticed when a walk or
    // the validation goes down into it.
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    EXPECT_EQ(GPMF_FindNext(&ms, K("LEAF"), GPMF_FLAG_RECURSE), GPMF_RESULT_BAD_STRUCTURE);
    EXPECT_EQ(GPMF_Validate(&ms, GPMF_FLAG_RECURSE), GPMF_RESULT_BAD_STRUCTURE);
}

TEST(TelemetryGpmfWalker, FurtherOperations)
{
    Bytes two = device();
    append(two, device());
    Words w(two);
    GpmfStreamState ms;
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    EXPECT_EQ(GPMF_Validate(&ms, GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    // Validation leaves the number of devices it passed in the state.
    EXPECT_EQ(ms.device_count, 2u);
    // SCAL describes other data and is a reserved key, while GPS5 carries samples and is not.
    EXPECT_EQ(GPMF_Reserved(K("SCAL")), GPMF_RESULT_RESERVED);
    EXPECT_EQ(GPMF_Reserved(K("GPS5")), GPMF_RESULT_OK);

    ASSERT_EQ(GPMF_FindNext(&ms, K("GPS5"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    EXPECT_EQ(GPMF_PayloadSampleCount(&ms), 2u);
    // The size is in 32-bit words. GPS5 is the last KLV in its STRM with ten words of data, so
    // eleven would run past the level.
    EXPECT_EQ(IsValidSize(&ms, 10), GPMF_RESULT_OK);
    EXPECT_EQ(IsValidSize(&ms, 11), GPMF_RESULT_BAD_STRUCTURE);

    int32_t repl[10] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    // Overwrites the samples inside the payload in w. The values are given in native order and
    // stored in file order, so reading them back returns the same numbers.
    ASSERT_EQ(GPMF_Modify(&ms, K("GPS5"), K("GPS5"), 'l', 20, 2, repl), GPMF_RESULT_OK);
    int32_t out[10];
    ASSERT_EQ(GPMF_FormattedData(&ms, out, sizeof(out), 0, 2), GPMF_RESULT_OK);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[9], 100);
    // One 4-byte sample does not fill the 40 bytes of the existing KLV. Replacement happens in
    // place, so the total size has to stay the same.
    EXPECT_EQ(GPMF_Modify(&ms, K("GPS5"), K("GPS5"), 'l', 4, 1, repl), GPMF_RESULT_BAD_STRUCTURE);
    EXPECT_EQ(GPMF_Modify(&ms, K("NONE"), K("NONE"), 'l', 4, 1, repl), GPMF_RESULT_NOT_FOUND);

    GpmfStreamState seek;
    ASSERT_EQ(GPMF_Init(&seek, w.data(), w.bytes), GPMF_RESULT_OK);
    ASSERT_EQ(GPMF_FindNext(&seek, K("STRM"), GPMF_FLAG_RECURSE), GPMF_RESULT_OK);
    // From STRM the seek enters the level and passes STNM and SCAL, ending on its last KLV, which
    // holds the samples.
    EXPECT_EQ(GPMF_SeekToSamples(&seek), GPMF_RESULT_OK);
    EXPECT_EQ(key_text(GPMF_Key(&seek)), "GPS5");

    uint32_t src[4] = {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D}, dst[4];
    // The four calls cover the same 16 bytes, split as 4 * 4, 8 * 2, 2 * 8 and 16 * 1.
    ByteSwap2Buffer(src, dst, 'l', 4, 4);
    EXPECT_EQ(dst[0], 0x01020304u);
    ByteSwap2Buffer(src, dst, 's', 2, 8);
    // In memory the source starts 01 02 03 04; swapped in pairs that is 02 01 04 03, which reads
    // as 0x03040102.
    EXPECT_EQ(dst[0], 0x03040102u);
    ByteSwap2Buffer(src, dst, 'd', 8, 2);
    // Reversing eight bytes also exchanges the two words, so dst[0] comes from src[1].
    EXPECT_EQ(dst[0], 0x05060708u);
    EXPECT_EQ(dst[1], 0x01020304u);
    ByteSwap2Buffer(src, dst, 'c', 1, 16);
    EXPECT_EQ(dst[3], src[3]);
}

TEST(TelemetryGpmfWalker, BrokenLevelsAreLeftWithTolerantRecursion)
{
    // STRM claims more words than its parent device holds.
    Bytes strm = klv_u32("AAAA", {1});
    Bytes bad = klv("STRM", 0, 1, 200, strm);
    // Keeps the header, with its claim of 200 bytes, and the 12 bytes really present, so that BBBB
    // follows directly.
    bad.resize(8 + strm.size());
    Bytes devc = bad;
    append(devc, klv_u32("BBBB", {2}));
    Words w(nest("DEVC", devc));
    GpmfStreamState ms;
    // The DEVC header itself is right, so opening the payload does not see the broken child.
    ASSERT_EQ(GPMF_Init(&ms, w.data(), w.bytes), GPMF_RESULT_OK);
    EXPECT_EQ(GPMF_FindNext(&ms, K("AAAA"), GPMF_FLAG_RECURSE), GPMF_RESULT_BAD_STRUCTURE);
    // Whatever the tolerant walk does, it stays inside the buffer and ends.
    int steps = 0;
    while (GPMF_Next(&ms, GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK && steps < 100)
        steps++;
    // Fewer than 100 steps means that the walk ended by its own result and not by the limit in the
    // loop.
    EXPECT_LT(steps, 100);
}

}  // namespace
