// Writes the recordings the end-to-end tests run telvik on:
//   telvik_fixture SCENARIO DIR [ARG]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.h"

using namespace tfx;

namespace {

// Writes synthetic recordings for one named scenario and returns 0, or 2 for a bad call or an
// unknown name. main compares the name with each scenario in turn; the chosen branch fills payload
// and track plans, has the shared fixture builders turn them into bytes and writes these under
// fixed file names. The sample helpers give positions that tell where a point came from, so a
// lost, repeated or wrongly chosen sample can be seen in the output.
Gps5 pinned_sample() { return {473521234, 85431234, 51234, 1234, 567}; }

// A path north-east from the pinned position, one sample per step.
std::vector<Gps5> walk(int first, int count)
{
    std::vector<Gps5> out;
    // The index is absolute, so walk(0, 18) and walk(18, 18) join into one path. Sample 1 is
    // {473521272, 85431254, 51239, 1235, 567}. The remainders make the steps uneven, but both
    // coordinates still grow from each sample to the next: by 35 or 38 in the first, by 20 or 25
    // in the second.
    for (int i = first; i < first + count; i++)
        out.push_back({473521234 + 37 * i + (i % 3), 85431234 + 21 * i - (i % 5), 51234 + 5 * (i % 7),
                       1234 + i, 567});
    return out;
}

Bytes gps_recording(const std::vector<GpsPayload> &payloads, uint64_t creation)
{
    return simple_gps_mp4(payloads, creation);
}

// Gives ten samples in each of two streams at different places, so the output shows which stream
// was used. The list of GPS9 fix values is repeated as needed, and an empty list means 3
// throughout.
GpsPayload two_streams(uint16_t precision, uint32_t fix, std::vector<uint16_t> gps9_fix)
{
    GpsPayload p;
    p.fix = fix;
    p.precision = precision;
    for (int i = 0; i < 10; i++)
        p.gps5.push_back({100000000, 200000000, 1000, 0, 0});  // 10.0, 20.0
    for (size_t i = 0; i < 10; i++) {
        Gps9 g;
        // With {3, 0, 1, 2} the ten samples get 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, which leaves five
        // with a value of 2 or more: 0, 3, 4, 7 and 8.
        g.s = {150, gps9_fix.empty() ? (uint16_t)3 : gps9_fix[i % gps9_fix.size()]};
        // 30.0, 40.0 with a lock; 50.0 without, so a dropped sample shows.
        int32_t lat = g.s[1] < 2 ? 500000000 : 300000000 + (int32_t)i;
        g.l = {lat, 400000000, 2000, 0, 0, 6404, 0};
        p.gps9.push_back(g);
    }
    return p;
}

// A well-formed recording whose single track is video, for the cases where a file holds no
// telemetry.
Bytes video_only()
{
    Mp4Plan plan;
    TrackPlan t;
    t.handler = "vide";
    t.format = "avc1";
    t.payloads = {Bytes(64, 0x11), Bytes(64, 0x22)};
    plan.tracks.push_back(t);
    return make_mp4(plan);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: telvik_fixture SCENARIO DIR [ARG]\n");
        return 2;
    }
    std::string what = argv[1], dir = argv[2];
    // A missing ARG becomes an empty string, so the branches can use it without a null check.
    std::string arg = argc > 3 ? argv[3] : "";
    auto at = [&](const char *name) { return dir + "/" + name; };

    if (what == "pinned" || what == "pinned-compressed") {
        GpsPayload p;
        p.gps5.assign(10, pinned_sample());
        p.compress = what == "pinned-compressed";
        write_file(at("GH010123.MP4"), gps_recording({p}, 1500000000));
    } else if (what == "track") {
        // Three payloads of 18 moving samples; ARG "compressed" codes them.
        std::vector<GpsPayload> payloads;
        for (int k = 0; k < 3; k++) {
            GpsPayload p;
            // The payloads start at 0, 18 and 36, so the path runs on without a gap across them.
            p.gps5 = walk(18 * k, 18);
            p.compress = arg == "compressed";
            payloads.push_back(p);
        }
        write_file(at("GX010777.MP4"), gps_recording(payloads, 1600000000));
    } else if (what == "chapters") {
        for (int c = 1; c <= 3; c++) {
            std::vector<GpsPayload> payloads;
            for (int k = 0; k < 2; k++) {
                GpsPayload p;
                // Over the three chapters the payloads start at 0, 20, 40, 60, 80 and 100. Each
                // takes ten steps and skips the next ten, so no position occurs twice and the
                // chapter order can be read from the points.
                p.gps5 = walk(20 * (2 * (c - 1) + k), 10);
                payloads.push_back(p);
            }
            char name[32];
            // The chapter number comes first and the recording number stays the same: c = 2 gives
            // GH020123.MP4.
            snprintf(name, sizeof(name), "GH%02d0123.MP4", c);
            write_file(at(name), gps_recording(payloads, 1500000000 + 2 * (c - 1)));
        }
    } else if (what == "padded") {
        // Intact chapters, the later two with zero padding after their last box.
        for (int c = 1; c <= 3; c++) {
            Mp4Plan plan;
            TrackPlan t;
            for (int k = 0; k < 2; k++) {
                GpsPayload p;
                p.gps5 = walk(20 * (2 * (c - 1) + k), 10);
                t.payloads.push_back(gps_payload(p));
            }
            t.creation_unix = 1500000000 + 2 * (c - 1);
            plan.tracks.push_back(t);
            // No padding, then 8 zero bytes, as many as a plain box header, then 100.
            plan.trailing = Bytes(c == 1 ? 0 : c == 2 ? 8 : 100, 0);
            char name[32];
            snprintf(name, sizeof(name), "GH%02d0042.MP4", c);
            write_file(at(name), make_mp4(plan));
        }
    } else if (what == "later-broken-meta") {
        // A telemetry track, then a metadata track cut short in its sample
        // description.
        Mp4Plan plan;
        TrackPlan t;
        for (int k = 0; k < 3; k++) {
            GpsPayload p;
            p.gps5 = walk(10 * k, 10);
            t.payloads.push_back(gps_payload(p));
        }
        // Copied after the payloads are in, so both tracks carry the same three and differ only in
        // the sample description.
        TrackPlan broken = t;
        broken.short_stsd = true;
        plan.tracks = {t, broken};
        write_file(at("GH010043.MP4"), make_mp4(plan));
    } else if (what == "forged-count") {
        // One real payload of uniform size, with a sample count as large as
        // the (sparse) file could hold.
        GpsPayload p;
        p.gps5.assign(2, pinned_sample());
        Mp4Plan plan;
        TrackPlan t;
        t.payloads = {gps_payload(p)};
        t.uniform_stsz = true;
        const uint64_t hole = 1ull << 30;
        // Rounded down, so the claimed count times the payload size still fits in the 1 GiB hole.
        // A check of the count against the file size alone would therefore let it pass. The
        // quotient is at most 2^30, so the cast loses nothing.
        t.claimed_samples = (uint32_t)(hole / t.payloads[0].size());
        plan.tracks.push_back(t);
        write_sparse_mp4(at("GH010044.MP4"), plan, hole);
    } else if (what == "gopr") {
        GpsPayload p;
        p.gps5 = walk(0, 10);
        write_file(at("GOPR0456.MP4"), gps_recording({p}, 1500000000));
        // Replaces the samples of the first file; the jump from step 9 to step 50 keeps the two
        // files apart in the output.
        p.gps5 = walk(50, 10);
        write_file(at("GP010456.MP4"), gps_recording({p}, 1500000001));
    } else if (what == "gap") {
        GpsPayload p;
        p.gps5 = walk(0, 10);
        write_file(at("GH010124.MP4"), gps_recording({p}, 1500000000));
        write_file(at("GH020124.MP4"), video_only());
        // Same payload as the first chapter; only the middle file lacks telemetry.
        write_file(at("GH030124.MP4"), gps_recording({p}, 1500000002));
    } else if (what == "precision") {
        // The cast keeps the low 16 bits, so ARG has to lie between 0 and 65535 to arrive
        // unchanged.
        GpsPayload p = two_streams((uint16_t)atoi(arg.c_str()), 3, {});
        write_file(at("GH010200.MP4"), gps_recording({p}, 1500000000));
    } else if (what == "fix0") {
        // The payload's own fix is 0 while each GPS9 sample carries 3, so the two sources of lock
        // disagree.
        GpsPayload p = two_streams(100, 0, {});
        write_file(at("GH010201.MP4"), gps_recording({p}, 1500000000));
    } else if (what == "gps9filter") {
        // Fix values 3, 0, 1, 2, ...: samples without a 2D/3D lock are dropped.
        GpsPayload p = two_streams(100, 0, {3, 0, 1, 2});
        write_file(at("GH010202.MP4"), gps_recording({p}, 1500000000));
    } else if (what == "gps5-4") {
        GpsPayload p;
        p.gps5.assign(4, pinned_sample());
        p.gps5_elements = 4;
        write_file(at("GH010203.MP4"), gps_recording({p}, 1500000000));
    } else if (what == "fatal-later") {
        // Two chapters; the second payload of the second has a GPS5 of four
        // elements per sample.
        for (int c = 1; c <= 2; c++) {
            std::vector<GpsPayload> payloads;
            // Two payloads in the first chapter and three in the second, so the bad one at k = 1
            // has a good one on either side. The paths start at 30 and 40, then at 60, 70 and 80.
            for (int k = 0; k < 1 + c; k++) {
                GpsPayload p;
                p.gps5 = walk(10 * (3 * c + k), 10);
                if (c == 2 && k == 1)
                    p.gps5_elements = 4;
                payloads.push_back(p);
            }
            char name[32];
            snprintf(name, sizeof(name), "GH%02d0045.MP4", c);
            write_file(at(name), gps_recording(payloads, 1500000000 + 2 * (c - 1)));
        }
    } else if (what == "mov") {
        GpsPayload p;
        p.gps5.assign(10, pinned_sample());
        write_file(at("clip.mov"), gps_recording({p}, 1500000000));
    } else if (what == "notelemetry") {
        write_file(at("GH010300.MP4"), video_only());
    } else if (what == "corpus") {
        // Seeds for mutation runs: the reader's and walker's main variants.
        std::vector<Bytes> seeds;
        GpsPayload plain;
        plain.gps5 = walk(0, 12);
        seeds.push_back(gps_recording({plain, plain}, 1500000000));
        GpsPayload packed = plain;
        packed.compress = true;
        seeds.push_back(gps_recording({packed}, 1500000000));
        seeds.push_back(gps_recording({two_streams(600, 3, {3, 0})}, 1500000000));
        Mp4Plan plan;
        TrackPlan t;
        for (int i = 0; i < 6; i++)
            t.payloads.push_back(gps_payload(plain));
        // Three chunks of two samples account for the six payloads.
        t.chunk_samples = {2, 2, 2};
        t.co64 = true;
        t.mdhd_v1 = true;
        t.quicktime = true;
        plan.tracks.push_back(t);
        plan.moov_first = true;
        seeds.push_back(make_mp4(plan));
        // The first variant is already turned into bytes, so the plan can be changed for a second
        // one. Fields not set here, such as chunk_samples and quicktime, carry over. The uniform
        // sample size holds because the six payloads are identical.
        plan.moov_first = false;
        plan.large_mdat = true;
        plan.tracks[0].uniform_stsz = true;
        plan.tracks[0].co64 = false;
        seeds.push_back(make_mp4(plan));
        for (size_t i = 0; i < seeds.size(); i++) {
            char name[32];
            snprintf(name, sizeof(name), "seed%02zu.MP4", i);
            write_file(at(name), seeds[i]);
        }
    } else if (what == "payloads") {
        // Bare GPMF payloads, seeds for the walker.
        GpsPayload plain;
        plain.gps5 = walk(0, 12);
        GpsPayload packed = plain;
        packed.compress = true;
        std::vector<Bytes> seeds = {gps_payload(plain), gps_payload(packed),
                                    gps_payload(two_streams(600, 3, {3, 0}))};
        Bytes axes = klv_text("ORIN", "ZXY");
        append(axes, klv_text("ORIO", "XYZ"));
        append(axes, klv_i32("SCAL", {2}));
        // Three samples of six bytes fill the 18 data bytes.
        append(axes, klv("ACCL", 's', 6, 3, Bytes(18, 3)));
        seeds.push_back(nest("DEVC", nest("STRM", axes)));
        for (size_t i = 0; i < seeds.size(); i++) {
            char name[32];
            snprintf(name, sizeof(name), "payload%02zu.bin", i);
            write_file(at(name), seeds[i]);
        }
    } else {
        fprintf(stderr, "telvik_fixture: unknown scenario %s\n", what.c_str());
        return 2;
    }
    return 0;
}
