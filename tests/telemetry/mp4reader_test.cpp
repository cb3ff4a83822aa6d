// The MP4 payload reader: box walk, sample tables, offsets, times, loading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GPMF_mp4reader.h"
#include "GPMF_parser.h"
#include "test_util.h"

using namespace tfx;

namespace {

// The handler type and sample format that a track must both have for OpenMP4Source to pick it.
const uint32_t kMeta = MP4_FOURCC('m', 'e', 't', 'a');
const uint32_t kGpmd = MP4_FOURCC('g', 'p', 'm', 'd');

// Payloads of different sizes, each filled with its own byte.
std::vector<Bytes> payloads(size_t n, size_t base = 40)
{
    // The sizes run 40, 45, 50, 52, 57 and so on, no two alike and not all multiples of four. With
    // the differing fill bytes, a wrong offset, a swapped payload or a wrong size shows up in the
    // comparison.
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; i++)
        out.push_back(Bytes(base + 4 * i + (i % 3), (uint8_t)(0x30 + i)));
    return out;
}

// Writes the bytes into the directory and opens them as a source that the caller must close. Tests
// that open several files in one directory pass a name to keep them apart.
Mp4PayloadSource *open_bytes(const TempDir &dir, const Bytes &bytes, const char *name = "t.mp4")
{
    std::string p = dir.write(name, bytes);
    return OpenMP4Source(p.c_str(), kMeta, kGpmd);
}

// Every payload loads with the bytes it was written with.
void expect_payloads(Mp4PayloadSource *s, const std::vector<Bytes> &expect)
{
    // A failed ASSERT leaves only this helper, not the test that called it, so callers that go on
    // to use s check it for null themselves.
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(GetNumberPayloads(s), expect.size());
    uint32_t *buf = nullptr;
    for (uint32_t i = 0; i < expect.size(); i++) {
        ASSERT_EQ(GetPayloadSize(s, i), expect[i].size()) << i;
        // GetPayload takes the previous buffer and returns the one to use from now on; the old
        // pointer must not be used after the call.
        buf = GetPayload(s, buf, i);
        ASSERT_NE(buf, nullptr) << i;
        EXPECT_EQ(memcmp(buf, expect[i].data(), expect[i].size()), 0) << i;
    }
    FreePayload(buf);
}

// A plan with one track that holds these payloads. The other settings keep their defaults, which
// the tests then change one by one.
Mp4Plan one_track(const std::vector<Bytes> &p)
{
    Mp4Plan plan;
    TrackPlan t;
    t.payloads = p;
    plan.tracks.push_back(t);
    return plan;
}

TEST(TelemetryMp4Reader, TableVariantsYieldEveryPayload)
{
    struct Variant {
        const char *name;
        // Payloads in each chunk. An empty list leaves the plan's default layout, and the test
        // then writes five payloads.
        std::vector<uint32_t> chunks;
        bool co64, uniform, moov_first, large_mdat, mdhd_v1, quicktime, offsets_first, omit_stsc;
        // Filler bytes between chunks. With a gap, an offset found by just adding up all the sizes
        // goes wrong at the second chunk.
        uint32_t gap;
    } variants[] = {
        {"one per chunk", {}, false, false, false, false, false, false, false, false, 0},
        {"chunks of two", {2, 2, 2}, false, false, false, false, false, false, false, false, 5},
        {"uneven chunks", {3, 1, 2, 2}, false, false, false, false, false, false, false, false, 3},
        {"uneven chunks co64", {3, 1, 2, 2}, true, false, false, false, false, false, false, false, 7},
        {"co64 one per chunk", {}, true, false, false, false, false, false, false, false, 0},
        {"moov first", {2, 2, 2, 2}, false, false, true, false, false, false, false, false, 1},
        {"64-bit mdat", {}, false, false, false, true, false, false, false, false, 0},
        {"mdhd v1 and data handler", {2, 1}, false, false, false, false, true, true, false, false, 2},
        {"offsets before sizes", {3, 3}, false, false, false, false, false, false, true, false, 9},
        {"no stsc", {}, false, false, false, false, false, false, false, true, 0},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        std::vector<Bytes> p = payloads(v.chunks.empty() ? 5 : 0);
        if (!v.chunks.empty()) {
            // The chunk list fixes the payload count: {3, 1, 2, 2} needs 8 payloads.
            size_t n = 0;
            for (uint32_t c : v.chunks)
                n += c;
            p = payloads(n);
        }
        Mp4Plan plan = one_track(p);
        // A reference into the plan's vector, valid because no track is added after it.
        TrackPlan &t = plan.tracks[0];
        t.chunk_samples = v.chunks;
        t.co64 = v.co64;
        t.uniform_stsz = v.uniform;
        t.mdhd_v1 = v.mdhd_v1;
        t.quicktime = v.quicktime;
        t.offsets_before_sizes = v.offsets_first;
        t.omit_stsc = v.omit_stsc;
        plan.moov_first = v.moov_first;
        plan.large_mdat = v.large_mdat;
        plan.gap = v.gap;
        Mp4PayloadSource *s = open_bytes(dir, make_mp4(plan));
        expect_payloads(s, p);
        if (s) {
            EXPECT_EQ(s->creation_time, 1500000000u);
            // The default plan gives each payload one second, so the duration in seconds equals
            // the payload count.
            EXPECT_FLOAT_EQ(GetDuration(s), (float)p.size());
        }
        CloseSource(s);
    }
}

TEST(TelemetryMp4Reader, ChunkOffsetsExpandThroughSampleToChunk)
{
    TempDir dir;
    std::vector<Bytes> p = payloads(6);
    Mp4Plan plan = one_track(p);
    // Three chunks of two, so the file stores three offsets and the reader has to work out the
    // other three from the sizes.
    plan.tracks[0].chunk_samples = {2, 2, 2};
    plan.gap = 11;
    Bytes file = make_mp4(plan);
    Mp4PayloadSource *s = open_bytes(dir, file);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->payload_count, 6u);
    // chunk[k] is where payload 2k starts; the second of each chunk follows it.
    for (uint32_t k = 0; k < 3; k++)
        EXPECT_EQ(s->sample_offsets[2 * k + 1], s->sample_offsets[2 * k] + p[2 * k].size());
    // Payload 2 opens the second chunk, so the gap counts as well: with sizes 40 and 45 it starts
    // 40 + 45 + 11 = 96 bytes after payload 0.
    EXPECT_EQ(s->sample_offsets[2], s->sample_offsets[1] + p[1].size() + 11);
    CloseSource(s);
}

TEST(TelemetryMp4Reader, UniformSampleSize)
{
    TempDir dir;
    std::vector<Bytes> p;
    for (int i = 0; i < 7; i++)
        p.push_back(Bytes(1000, (uint8_t)(0x40 + i)));
    Mp4Plan plan = one_track(p);
    // The size table then holds one common size and a count in place of a list, so the reader
    // can't take the count from a list of entries.
    plan.tracks[0].uniform_stsz = true;
    plan.tracks[0].chunk_samples = {3, 2, 2};
    plan.gap = 13;
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(plan));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sample_size_count, 7u);
    for (uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(GetPayloadSize(s, i), 1000u);
    expect_payloads(s, p);
    // Offsets computed on demand hold in any reading order.
    uint32_t *buf = nullptr;
    // The order goes backwards, jumps and repeats 5, so an offset that relied on the previous read
    // would be wrong.
    for (uint32_t i : {6u, 2u, 3u, 0u, 5u, 5u, 1u}) {
        buf = GetPayload(s, buf, i);
        ASSERT_NE(buf, nullptr) << i;
        // Byte 999 is the payload's last. Payload 6 must end in 0x46.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(buf)[999], 0x40 + i) << i;
    }
    FreePayload(buf);
    CloseSource(s);
}

TEST(TelemetryMp4Reader, PayloadEndingAtTheEndOfTheFileIsRead)
{
    TempDir dir;
    std::vector<Bytes> p = payloads(3);
    Mp4Plan plan = one_track(p);
    // With the moov in front, the media data comes last in the file.
    plan.moov_first = true;
    Bytes file = make_mp4(plan);
    // Makes sure of the premise first: the file's last bytes really are the last payload, so its
    // offset plus its size equals the file size.
    ASSERT_EQ(Bytes(file.end() - (long)p[2].size(), file.end()), p[2]);
    Mp4PayloadSource *s = open_bytes(dir, file);
    expect_payloads(s, p);
    // A table that points one byte past the end is refused.
    ASSERT_NE(s, nullptr);
    // The table is changed in the open source, so the range check has to be made when the payload
    // is loaded, not just when the file is opened.
    s->sample_offsets[2] += 1;
    uint32_t *buf = GetPayload(s, nullptr, 2);
    EXPECT_EQ(buf, nullptr);
    CloseSource(s);
}

TEST(TelemetryMp4Reader, PayloadBufferIsWholeWordsAndZeroPadded)
{
    TempDir dir;
    // 41 bytes round up to 44 and 9 bytes to 12, so each payload has three padding bytes to check.
    std::vector<Bytes> p = {Bytes(41, 0xAB), Bytes(9, 0xCD)};
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(one_track(p)));
    ASSERT_NE(s, nullptr);
    uint32_t *buf = GetPayload(s, nullptr, 0);
    ASSERT_NE(buf, nullptr);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(buf);
    EXPECT_EQ(b[40], 0xAB);
    EXPECT_EQ(b[41], 0);
    EXPECT_EQ(b[43], 0);
    // The buffer comes back full of 0xAB from the first payload, so the zeros at 9 to 11 show that
    // the padding is written again on each load.
    buf = GetPayload(s, buf, 1);
    ASSERT_NE(buf, nullptr);
    b = reinterpret_cast<const uint8_t *>(buf);
    EXPECT_EQ(b[8], 0xCD);
    EXPECT_EQ(b[9], 0);
    EXPECT_EQ(b[11], 0);
    // Out of range: none, and the buffer given is released.
    buf = GetPayload(s, buf, 2);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(GetPayload(nullptr, nullptr, 0), nullptr);
    CloseSource(s);
}

TEST(TelemetryMp4Reader, TrackChoice)
{
    TempDir dir;
    std::vector<Bytes> wanted = payloads(3), other = payloads(4, 80);
    Mp4Plan plan;
    // The first track differs in handler and format, the second in format alone, so both have to
    // be compared. The matching track comes last and must be reached past the two others.
    TrackPlan video;
    video.handler = "vide";
    video.format = "avc1";
    video.payloads = other;
    TrackPlan wrong_format;
    wrong_format.format = "mett";
    wrong_format.payloads = other;
    TrackPlan right;
    right.payloads = wanted;
    right.quicktime = true;
    plan.tracks = {video, wrong_format, right};
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(plan));
    expect_payloads(s, wanted);
    CloseSource(s);

    plan.tracks = {video, wrong_format};
    // Without a matching track there is no source at all, not a source with zero payloads.
    EXPECT_EQ(open_bytes(dir, make_mp4(plan), "none.mp4"), nullptr);
}

TEST(TelemetryMp4Reader, TwoMatchingTracksUseTheLaterOne)
{
    TempDir dir;
    Mp4Plan plan;
    TrackPlan a, b;
    a.payloads = payloads(4);
    b.payloads = payloads(2, 60);
    // Two samples of 500 units at 1000 units a second make the 1.0 s expected below. Track a
    // differs in count, sizes, times and creation time, so anything left over from it would show.
    b.stts = {{2, 500}};
    b.creation_unix = 1600000000;
    plan.tracks = {a, b};
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(plan));
    expect_payloads(s, b.payloads);
    ASSERT_NE(s, nullptr);
    EXPECT_DOUBLE_EQ(s->metadata_length, 1.0);   // the later track's own length
    double start = 0, end = 0;
    ASSERT_EQ(GetPayloadTime(s, 1, &start, &end), 0u);
    // Payload 1 starts one duration of 0.5 s after this track's own creation time.
    EXPECT_DOUBLE_EQ(start, 1600000000.5);
    EXPECT_DOUBLE_EQ(end, 1600000001.0);
    CloseSource(s);
}

TEST(TelemetryMp4Reader, PayloadTimes)
{
    TempDir dir;
    Mp4Plan plan = one_track(payloads(4));
    plan.tracks[0].creation_unix = 100;
    plan.tracks[0].stts = {{1, 1000}, {2, 1001}, {1, 1002}};  // mean 1001
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(plan));
    ASSERT_NE(s, nullptr);
    // (1000 + 2 * 1001 + 1002) / 4 = 1001 units.
    EXPECT_DOUBLE_EQ(s->base_payload_duration, 1001.0);
    double start = 0, end = 0;
    ASSERT_EQ(GetPayloadTime(s, 2, &start, &end), 0u);
    // Times are multiples of the mean duration and not sums of the table's entries: 100 + 2 *
    // 1.001 = 102.002, where the first two entries alone would give 102.001.
    EXPECT_NEAR(start, 102.002, 1e-9);
    EXPECT_NEAR(end, 103.003, 1e-9);
    // Both outputs are required; a missing one is reported as 1, the error result.
    EXPECT_EQ(GetPayloadTime(s, 2, &start, nullptr), 1u);
    CloseSource(s);

    // Times in track units: a mean duration of 1280 units of 1/1024 s.
    plan.tracks[0].timescale = 1024;
    plan.tracks[0].stts = {{4, 1280}};
    s = open_bytes(dir, make_mp4(plan), "r.mp4");
    ASSERT_NE(s, nullptr);
    int32_t rs = 0, re = 0;
    uint32_t ts = 0;
    ASSERT_EQ(GetPayloadRationalTime(s, 2, &rs, &re, &ts), 0u);
    // Here the times count from the start of the track, without the creation time: 2 * 1280 = 2560
    // and 3 * 1280 = 3840 units, that is 2.5 s and 3.75 s.
    EXPECT_EQ(rs, 2560);
    EXPECT_EQ(re, 3840);
    EXPECT_EQ(ts, 1024u);
    CloseSource(s);
}

TEST(TelemetryMp4Reader, TimesWithoutATimebaseAreRefused)
{
    // Each case takes away one divisor: the units per second, or the sample count behind the mean
    // duration.
    struct Case {
        const char *name;
        uint32_t timescale;
        std::vector<std::pair<uint32_t, uint32_t>> stts;
    } cases[] = {
        {"timescale 0", 0, {{3, 1000}}},
        {"no samples in stts", 1000, {{0, 1000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Mp4Plan plan = one_track(payloads(3));
        plan.tracks[0].timescale = c.timescale;
        plan.tracks[0].stts = c.stts;
        Mp4PayloadSource *s = open_bytes(dir, make_mp4(plan));
        // The file still opens, since its payloads can be read without times; the time calls alone
        // refuse.
        ASSERT_NE(s, nullptr);
        double start = 0, end = 0;
        EXPECT_EQ(GetPayloadTime(s, 0, &start, &end), 1u);
        // Written as "not greater than 0" so that a NaN would pass as well as a zero.
        EXPECT_FALSE(GetDuration(s) > 0);
        CloseSource(s);
    }
}

TEST(TelemetryMp4Reader, RefusedFiles)
{
    TempDir dir;
    Mp4Plan good = one_track(payloads(2));
    Bytes valid = make_mp4(good);

    EXPECT_EQ(OpenMP4Source(dir.file("missing.mp4").c_str(), kMeta, kGpmd), nullptr);
    EXPECT_EQ(open_bytes(dir, Bytes(valid.begin(), valid.begin() + 63), "short.mp4"), nullptr);
    Bytes junk = valid;
    junk[28] = 0x01;  // the mdat type turns into garbage
    EXPECT_EQ(open_bytes(dir, junk, "junk.mp4"), nullptr);
    // Bytes that are not a box end the walk without a refusal; a walk that
    // had found the tables keeps them.
    Mp4Plan tail = good;
    // The size field says 3, less than the 8 bytes of the box header itself, so the walk can't
    // step over it.
    tail.trailing = {0, 0, 0, 3, 'f', 'r', 'e', 'e'};
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(tail), "tail.mp4");
    EXPECT_NE(s, nullptr);
    CloseSource(s);
    // Zero padding reads as a box of size 0, which runs to the end of the
    // file: the walk ends there, whatever its length.
    for (size_t zeros : {8, 9, 100}) {
        // Exactly one empty header, one byte more than that, and a run that isn't a multiple of 8.
        SCOPED_TRACE(zeros);
        Mp4Plan padded = good;
        padded.trailing = Bytes(zeros, 0);
        s = open_bytes(dir, make_mp4(padded), "padded.mp4");
        expect_payloads(s, good.tracks[0].payloads);
        CloseSource(s);
    }
}

// A moov with one meta/gpmd track whose sample table boxes are given raw.
Bytes raw_tables(const Bytes &stbl_children)
{
    Bytes stsd;
    // One entry of 16 bytes: size 4, format 4, six reserved bytes and a 2-byte data reference
    // index.
    put32(stsd, 1);
    put32(stsd, 16);
    put4cc(stsd, "gpmd");
    for (int i = 0; i < 6; i++)
        put8(stsd, 0);
    put16(stsd, 1);
    Bytes stbl = full_box("stsd", 0, 0, stsd);
    append(stbl, stbl_children);
    Bytes hdlr;
    // The handler type follows a zero word. The 13 zeros after it are 12 reserved bytes and the
    // end of an empty name.
    put32(hdlr, 0);
    put4cc(hdlr, "meta");
    for (int i = 0; i < 13; i++)
        put8(hdlr, 0);
    Bytes mdhd;
    // Creation time, modification time, timescale, duration, then language and quality in one
    // word: 1000 units a second and a length of one second.
    for (uint32_t v : {0u, 0u, 1000u, 1000u, 0u})
        put32(mdhd, v);
    Bytes mdia = full_box("mdhd", 0, 0, mdhd);
    append(mdia, full_box("hdlr", 0, 0, hdlr));
    append(mdia, box("minf", box("stbl", stbl)));
    // The ftyp takes 16 bytes and the mdat header 8, so the media data starts at byte 24, the
    // chunk offset that the forged tables use.
    Bytes file = box("ftyp", Bytes({'i', 's', 'o', 'm', 0, 0, 0, 0}));
    append(file, box("mdat", Bytes(64, 0x55)));
    append(file, box("moov", box("trak", box("mdia", mdia))));
    return file;
}

// A table box with version and flags of zero, followed by the given words. The first words are
// counts or a common size, which lets a test claim more entries than it supplies.
Bytes table(const char *type, std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        put32(b, w);
    return full_box(type, 0, 0, b);
}

TEST(TelemetryMp4Reader, ForgedTableCountsAreNotBelieved)
{
    // One stts entry: a single sample of 1000 units, one second in the track that raw_tables
    // builds.
    Bytes stts = table("stts", {1, 1, 1000});
    struct Case {
        const char *name;
        // Several counts are picked so that count times entry size wraps in 32 bits: 0x40000001 *
        // 4 gives 4, 0x15555556 * 12 gives 8 and 0x20000001 * 8 gives 8. A length check done in 32
        // bits would then accept the short box.
        Bytes tables;
        // Bad sizes or chunk offsets leave nothing to read, so the file is refused. A huge stsc or
        // stts count still opens, as does a chunk claiming 9 samples where three sizes exist; an
        // stsc that states zero entries does not.
        bool opens;
    } cases[] = {
        {"sane", [&] { Bytes b = stts; append(b, table("stsz", {0, 1, 20})); append(b, table("stco", {1, 24})); return b; }(), true},
        {"huge stsz count", [&] { Bytes b = stts; append(b, table("stsz", {0, 0x40000001, 20})); append(b, table("stco", {1, 24})); return b; }(), false},
        {"huge uniform count", [&] { Bytes b = stts; append(b, table("stsz", {20, 0xFFFFFFF0})); append(b, table("stco", {1, 24})); return b; }(), false},
        {"short stsz", [&] { Bytes b = stts; append(b, table("stsz", {0})); append(b, table("stco", {1, 24})); return b; }(), false},
        {"huge stco count", [&] { Bytes b = stts; append(b, table("stsz", {0, 1, 20})); append(b, table("stco", {0x40000001, 24})); return b; }(), false},
        {"huge stsc count", [&] { Bytes b = stts; append(b, table("stsc", {0x15555556, 1, 1, 1})); append(b, table("stsz", {0, 1, 20})); append(b, table("stco", {1, 24})); return b; }(), true},
        {"huge stts count", [&] { Bytes b = table("stts", {0x20000001, 1, 1000}); append(b, table("stsz", {0, 1, 20})); append(b, table("stco", {1, 24})); return b; }(), true},
        {"box larger than the file", [&] { Bytes b = stts; Bytes z = table("stsz", {0, 0x30000000, 20}); z[0] = 0xC0; append(b, z); append(b, table("stco", {1, 24})); return b; }(), false},
        {"zero stsc count", [&] { Bytes b = stts; append(b, table("stsc", {0})); append(b, table("stsz", {0, 1, 20})); append(b, table("stco", {1, 24})); return b; }(), false},
        {"zero co64 count", [&] { Bytes b = stts; append(b, table("stsz", {0, 1, 20})); append(b, table("co64", {0})); return b; }(), false},
        {"chunks past the sizes", [&] { Bytes b = stts; append(b, table("stsc", {1, 1, 9, 1})); append(b, table("stsz", {0, 3, 20, 20, 20})); append(b, table("stco", {1, 24})); return b; }(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Mp4PayloadSource *s = open_bytes(dir, raw_tables(c.tables));
        EXPECT_EQ(s != nullptr, c.opens);
        if (s) {
            uint32_t *buf = nullptr;
            // Runs one index past the last payload on purpose. The results aren't compared: the
            // forged tables may give no payload, but each call has to return.
            for (uint32_t i = 0; i < GetNumberPayloads(s) + 1; i++) {
                buf = GetPayload(s, buf, i);
                double a, b;
                GetPayloadTime(s, i, &a, &b);
            }
            FreePayload(buf);
        }
        CloseSource(s);
    }
}

TEST(TelemetryMp4Reader, PayloadsPastFourGibibytes)
{
    TempDir dir;
    Mp4Plan plan = one_track(payloads(3));
    std::string path = dir.file("big.mp4");
    // 5 GiB is 5368709120, above the 4294967296 that 32 bits can hold. The file is sparse, so the
    // hole takes up hardly any disk space.
    const uint64_t hole = 5ull << 30;
    write_sparse_mp4(path, plan, hole);
    Mp4PayloadSource *s = OpenMP4Source(path.c_str(), kMeta, kGpmd);
    expect_payloads(s, plan.tracks[0].payloads);
    ASSERT_NE(s, nullptr);
    // Cut to 32 bits, the offset would drop by 4 GiB and land below the hole's size.
    EXPECT_GT(s->sample_offsets[0], hole);
    EXPECT_GT(s->file_size, hole);
    CloseSource(s);
}

TEST(TelemetryMp4Reader, TopLevelGpmfBox)
{
    TempDir dir;
    Bytes payload = gps_payload(GpsPayload{});
    Bytes file = box("ftyp", Bytes({'i', 's', 'o', 'm', 0, 0, 0, 0}));
    append(file, box("mdat", Bytes(40, 1)));
    // There is no trak here: the payload sits directly in a GPMF box inside udta, which
    // OpenMP4SourceUDTA looks for.
    append(file, box("moov", box("udta", box("GPMF", payload))));
    std::string p = dir.write("u.mp4", file);
    Mp4PayloadSource *s = OpenMP4SourceUDTA(p.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GetNumberPayloads(s), 1u);
    // Without a track there are no times to read, and the single payload counts as one second.
    EXPECT_FLOAT_EQ(GetDuration(s), 1.0f);
    uint32_t *buf = GetPayload(s, nullptr, 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(memcmp(buf, payload.data(), payload.size()), 0);
    FreePayload(buf);
    CloseSource(s);

    // No such box: a source without payloads. Under 64 bytes: none.
    Bytes plain = box("ftyp", Bytes(60, 'a'));
    p = dir.write("v.mp4", plain);
    s = OpenMP4SourceUDTA(p.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GetNumberPayloads(s), 0u);
    CloseSource(s);
    // One byte under the limit. The 68-byte file above opened, so the refusal comes from the
    // length and not from the content.
    p = dir.write("w.mp4", Bytes(plain.begin(), plain.begin() + 63));
    EXPECT_EQ(OpenMP4SourceUDTA(p.c_str()), nullptr);
}

TEST(TelemetryMp4Reader, LongSeekStopsAtTheEnd)
{
    TempDir dir;
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(one_track(payloads(2))));
    ASSERT_NE(s, nullptr);
    // Opening has moved the position while walking the boxes, so it is set back to have a known
    // start.
    s->file_position = 0;
    LongSeek(s, 10);
    EXPECT_EQ(s->file_position, 10u);
    LongSeek(s, 0);
    EXPECT_EQ(s->file_position, 10u);
    // The seek is relative: from 10 it would end 10 bytes past the end, and the position is held
    // at the file size.
    LongSeek(s, s->file_size);
    EXPECT_EQ(s->file_position, s->file_size);
    LongSeek(nullptr, 5);
    CloseSource(s);
    // From here on the source is null: closing does nothing, and the queries answer zero.
    CloseSource(nullptr);
    EXPECT_EQ(GetNumberPayloads(nullptr), 0u);
    EXPECT_EQ(GetPayloadSize(nullptr, 0), 0u);
    EXPECT_EQ(GetDuration(nullptr), 0.0f);
}

TEST(TelemetryMp4Reader, SampleRateOfAStream)
{
    TempDir dir;
    std::vector<Bytes> p;
    // Four payloads of ten samples, one second each: 40 samples in 4 s, so 10 a second.
    for (uint32_t k = 0; k < 4; k++) {
        GpsPayload g;
        for (int i = 0; i < 10; i++)
            g.gps5.push_back({100000000, 200000000, 0, 0, 0});
        p.push_back(gps_payload(g));
    }
    Mp4PayloadSource *s = open_bytes(dir, make_mp4(one_track(p)));
    ASSERT_NE(s, nullptr);
    // Values the call can't produce as a result here, so an output left unwritten would show.
    double first = -1, last = -1;
    EXPECT_NEAR(GetGPMFSampleRate(s, GPMF_KEY('G', 'P', 'S', '5'), 0, &first, &last), 10.0, 1e-9);
    EXPECT_NEAR(first, 0.0, 1e-9);
    // The last of the 40 samples is number 39, and 39 / 10 = 3.9 s. Unlike GetPayloadTime, these
    // times leave out the creation time.
    EXPECT_NEAR(last, 3.9, 1e-9);
    EXPECT_NEAR(GetGPMFSampleRate(s, GPMF_KEY('G', 'P', 'S', '5'), 1, nullptr, nullptr), 10.0, 1e-9);
    // The payloads hold no such stream, and that gives a rate of 0 rather than an error code.
    EXPECT_EQ(GetGPMFSampleRate(s, GPMF_KEY('A', 'C', 'C', 'L'), 0, nullptr, nullptr), 0.0);
    CloseSource(s);
}

}  // namespace
