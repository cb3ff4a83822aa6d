// Damaged and hostile inputs: a fixed-seed stream of byte flips,
// truncations and forged words over our fixtures, through the whole
// reading pipeline. Every mutant gets one of the reader's documented
// answers; nothing may crash or read out of bounds (the sanitizer build
// turns any such access into a failure).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "fuzz_targets.h"
#include "GPMF_parser.h"

using namespace tfx;

namespace {

// Builds small valid recordings and bare payloads, damages copies of them and feeds each copy to
// the fuzz entry points. Each seed first goes through undamaged, so a broken fixture shows before
// its mutants are judged. One generator runs through a whole test, so the order of the seeds and
// the number of draws per mutation decide the mutants that follow. The counters checked at the end
// show that the damage led to both answers, not just to early refusals.
struct Lcg {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33);
    }
};

enum class Mutation { flip, truncate, forge, overwrite };

// Works on a copy, so one seed serves many mutants. An empty input comes back before *how is
// written, so a caller that reads an uninitialised kind must pass a non-empty seed.
Bytes mutate(const Bytes &in, Lcg &rng, Mutation *how = nullptr)
{
    Bytes b = in;
    if (b.empty())
        return b;
    Mutation kind = (Mutation)(rng.next() % 4);
    if (how)
        *how = kind;
    // Limits and near-limits for size and count words: 0x40000001 times four, for instance, wraps
    // to 4 in 32 bits. The draw below takes % 8, which must match the number of entries.
    static const uint32_t forged[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x40000001, 8, 16};
    switch (kind) {
    case Mutation::flip:
        // One to four flips; two may hit the same bit and cancel out, so a mutant can equal its
        // seed.
        for (uint32_t i = 0, n = 1 + rng.next() % 4; i < n; i++)
            b[rng.next() % b.size()] ^= (uint8_t)(1u << (rng.next() % 8));
        break;
    case Mutation::truncate:
        // The new size is at most one less than the old, and may be 0.
        b.resize(rng.next() % b.size());
        break;
    case Mutation::forge: {
        // Rounding down to a multiple of four makes the forged value replace one aligned word
        // instead of straddling two.
        size_t at = (rng.next() % b.size()) & ~(size_t)3;
        uint32_t v = forged[rng.next() % 8];
        // Big-endian, as in both formats: 0x40000001 is stored as 40 00 00 01. The bound matters
        // when the size is no multiple of four.
        for (int k = 0; k < 4 && at + (size_t)k < b.size(); k++)
            b[at + (size_t)k] = (uint8_t)(v >> (24 - 8 * k));
        break;
    }
    case Mutation::overwrite:
        b[rng.next() % b.size()] = (uint8_t)rng.next();
        break;
    }
    return b;
}

std::vector<Bytes> mp4_seeds()
{
    GpsPayload plain;
    for (int i = 0; i < 12; i++)
        plain.gps5.push_back({473521234 + 40 * i, 85431234 - 7 * i, 51234, 1234, 567});
    GpsPayload packed = plain;
    packed.compress = true;
    GpsPayload both = plain;
    both.precision = 600;
    for (int i = 0; i < 6; i++)
        both.gps9.push_back({{300000000, 400000000, 2000, 0, 0, 6404, i}, {150, 3}});
    std::vector<Bytes> seeds = {simple_gps_mp4({plain, packed}), simple_gps_mp4({both})};
    Mp4Plan plan;
    TrackPlan t;
    t.payloads = {gps_payload(plain), gps_payload(plain), gps_payload(plain), gps_payload(plain)};
    // The chunk sizes add up to the four payloads above.
    t.chunk_samples = {3, 1};
    t.co64 = true;
    t.mdhd_v1 = true;
    t.quicktime = true;
    plan.tracks.push_back(t);
    plan.moov_first = true;
    seeds.push_back(make_mp4(plan));
    return seeds;
}

TEST(TelemetryMutation, DamagedFilesGetTheReadersDocumentedAnswers)
{
    Lcg rng{12345};
    // Payloads per file, in the order mp4_seeds returns them; a new seed there needs its count
    // here.
    const uint32_t seed_payloads[] = {2, 1, 4};
    int k = 0, opened = 0, refused = 0;
    for (const Bytes &seed : mp4_seeds()) {
        SCOPED_TRACE("seed " + std::to_string(k));
        FuzzMp4Outcome whole = telemetry_fuzz_mp4(seed.data(), seed.size());
        EXPECT_TRUE(whole.opened);
        EXPECT_EQ(whole.payloads, seed_payloads[k]);
        EXPECT_EQ(whole.read, seed_payloads[k]);
        EXPECT_EQ(whole.broken, "");
        for (int i = 0; i < 150; i++) {
            Bytes m = mutate(seed, rng);
            FuzzMp4Outcome o = telemetry_fuzz_mp4(m.data(), m.size());
            EXPECT_EQ(o.broken, "") << "mutant " << i;
            EXPECT_LE(o.read, o.payloads) << "mutant " << i;
            (o.opened ? opened : refused)++;
        }
        k++;
    }
    // Both answers occur, so the mutants reach past the first check.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

TEST(TelemetryMutation, DamagedPayloadsGetTheWalkersDocumentedAnswers)
{
    Lcg rng{777};
    GpsPayload plain;
    for (int i = 0; i < 20; i++)
        plain.gps5.push_back({473521234 + 40 * i, 85431234 - 7 * i, 51234 + i * i, 1234, 567});
    GpsPayload packed = plain;
    packed.compress = true;
    GpsPayload nine = plain;
    for (int i = 0; i < 8; i++)
        nine.gps9.push_back({{300000000 + i, 400000000, 2000, 0, 0, 6404, i}, {150, 3}});
    Bytes mtrx = nest("DEVC", nest("STRM", [] {
        Bytes b = klv_text("ORIN", "ZXY");
        append(b, klv_text("ORIO", "XYZ"));
        // Nine four-byte floats fill 36 bytes, and four samples of six bytes make the 24 of ACCL.
        append(b, klv("MTRX", 'f', 4, 9, Bytes(36, 0x3F)));
        append(b, klv("SCAL", 's', 2, 1, Bytes({0, 2})));
        append(b, klv("ACCL", 's', 6, 4, Bytes(24, 9)));
        return b;
    }()));
    int k = 0, valid = 0, invalid = 0;
    for (const Bytes &seed : {gps_payload(plain), gps_payload(packed), gps_payload(nine), mtrx}) {
        SCOPED_TRACE("seed " + std::to_string(k++));
        FuzzGpmfOutcome whole = telemetry_fuzz_gpmf(seed.data(), seed.size());
        EXPECT_EQ(whole.init, GPMF_RESULT_OK);
        EXPECT_EQ(whole.validate, GPMF_RESULT_OK);
        for (int i = 0; i < 400; i++) {
            // Left unset here: mutate fills it, since none of the seeds is empty.
            Mutation how;
            Bytes m = mutate(seed, rng, &how);
            FuzzGpmfOutcome o = telemetry_fuzz_gpmf(m.data(), m.size());
            // Each seed is one device record, so a cut one never opens.
            if (how == Mutation::truncate) {
                EXPECT_NE(o.init, GPMF_RESULT_OK) << "mutant " << i << " (" << m.size() << " bytes)";
            }
            EXPECT_TRUE(o.init == GPMF_RESULT_OK || o.init == GPMF_RESULT_BAD_STRUCTURE ||
                        o.init == GPMF_RESULT_MEMORY)
                << "mutant " << i << ": open result " << o.init;
            if (o.init != GPMF_RESULT_OK)
                continue;
            EXPECT_LE(o.validate, (uint32_t)GPMF_RESULT_RESERVED) << "mutant " << i;
            (o.validate == GPMF_RESULT_OK ? valid : invalid)++;
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

}  // namespace
