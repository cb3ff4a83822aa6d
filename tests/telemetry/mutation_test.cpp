// Damaged and hostile inputs: a fixed-seed stream of byte flips,
// truncations and forged words over our fixtures, through the whole
// reading pipeline. Nothing may crash or read out of bounds (the sanitizer
// build turns any such access into a failure).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fixture.h"
#include "fuzz_targets.h"

using namespace tfx;

namespace {

struct Lcg {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33);
    }
};

Bytes mutate(const Bytes &in, Lcg &rng)
{
    Bytes b = in;
    if (b.empty())
        return b;
    static const uint32_t forged[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x40000001, 8, 16};
    switch (rng.next() % 4) {
    case 0:
        for (uint32_t i = 0, n = 1 + rng.next() % 4; i < n; i++)
            b[rng.next() % b.size()] ^= (uint8_t)(1u << (rng.next() % 8));
        break;
    case 1:
        b.resize(rng.next() % b.size());
        break;
    case 2: {
        size_t at = (rng.next() % b.size()) & ~(size_t)3;
        uint32_t v = forged[rng.next() % 8];
        for (int k = 0; k < 4 && at + (size_t)k < b.size(); k++)
            b[at + (size_t)k] = (uint8_t)(v >> (24 - 8 * k));
        break;
    }
    default:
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
    t.chunk_samples = {3, 1};
    t.co64 = true;
    t.mdhd_v1 = true;
    t.quicktime = true;
    plan.tracks.push_back(t);
    plan.moov_first = true;
    seeds.push_back(make_mp4(plan));
    return seeds;
}

TEST(TelemetryMutation, DamagedFilesNeverCrashTheReader)
{
    Lcg rng{12345};
    for (const Bytes &seed : mp4_seeds()) {
        telemetry_fuzz_mp4(seed.data(), seed.size());
        for (int i = 0; i < 150; i++) {
            Bytes m = mutate(seed, rng);
            telemetry_fuzz_mp4(m.data(), m.size());
        }
    }
}

TEST(TelemetryMutation, DamagedPayloadsNeverCrashTheWalker)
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
        append(b, klv("MTRX", 'f', 4, 9, Bytes(36, 0x3F)));
        append(b, klv("SCAL", 's', 2, 1, Bytes({0, 2})));
        append(b, klv("ACCL", 's', 6, 4, Bytes(24, 9)));
        return b;
    }()));
    for (const Bytes &seed : {gps_payload(plain), gps_payload(packed), gps_payload(nine), mtrx}) {
        telemetry_fuzz_gpmf(seed.data(), seed.size());
        for (int i = 0; i < 400; i++) {
            Bytes m = mutate(seed, rng);
            telemetry_fuzz_gpmf(m.data(), m.size());
        }
    }
}

}  // namespace
