// Test fixtures for telvik: GPMF KLV streams (plain and compressed) and MP4
// files that carry them as a timed-metadata track, written from the box
// and KLV layouts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tfx {

using Bytes = std::vector<uint8_t>;

void put8(Bytes &b, uint32_t v);
void put16(Bytes &b, uint32_t v);
void put32(Bytes &b, uint32_t v);
void put64(Bytes &b, uint64_t v);
void put4cc(Bytes &b, const char *code);
void append(Bytes &b, const Bytes &more);

// MP4 boxes.
Bytes box(const char *type, const Bytes &body);
Bytes box64(const char *type, const Bytes &body);  // size field 1 and a 64-bit size
Bytes full_box(const char *type, uint8_t version, uint32_t flags, const Bytes &body);

// GPMF KLVs.
Bytes klv(const char *key, char type, uint8_t struct_size, uint16_t repeat, const Bytes &data);
Bytes nest(const char *key, const Bytes &children);
Bytes klv_text(const char *key, const std::string &text);
Bytes klv_u32(const char *key, const std::vector<uint32_t> &values);  // type L
Bytes klv_i32(const char *key, const std::vector<int32_t> &values);   // type l
Bytes klv_u16(const char *key, const std::vector<uint16_t> &values);  // type S
Bytes be_i32(const std::vector<int32_t> &values);
Bytes be_u16(const std::vector<uint16_t> &values);

// Compressed KLV ("#") of samples of `type` (struct size S, N samples, data
// in file byte order). `runs` lets zero differences use the run codes.
Bytes compress_samples(char type, uint8_t struct_size, uint16_t repeat, const Bytes &data,
                       uint16_t quantiser = 1, bool runs = true);
Bytes klv_compressed(const char *key, char type, uint8_t struct_size, uint16_t repeat,
                     const Bytes &data, bool runs = true);

using Gps5 = std::array<int32_t, 5>;     // lat*1e7, lon*1e7, alt*1e3, speed*1e3, speed*1e2
struct Gps9 {
    std::array<int32_t, 7> l;             // lat, lon, alt, speed2d, speed3d, days, ms
    std::array<uint16_t, 2> s;            // dop*100, fix
};

struct GpsPayload {
    bool has_fix = true;
    uint32_t fix = 3;
    bool has_precision = true;
    uint16_t precision = 250;
    std::string key = "GPS5";              // or GPRI
    std::vector<Gps5> gps5;
    int gps5_elements = 5;                 // elements written per sample
    bool compress = false;
    std::vector<Gps9> gps9;                // a second stream when not empty
    bool unknown_type_before = false;      // a KLV of type 'u' before the samples
};

Bytes gps_payload(const GpsPayload &p);

struct TrackPlan {
    std::string handler = "meta";
    std::string format = "gpmd";
    bool quicktime = false;                // hdlr component 'mhlr', data handler 'alis'
    std::vector<Bytes> payloads;
    uint32_t timescale = 1000;
    std::vector<std::pair<uint32_t, uint32_t>> stts;  // empty: one entry {n, 1000}
    uint64_t creation_unix = 1500000000;
    bool mdhd_v1 = false;
    std::vector<uint32_t> chunk_samples;  // samples per chunk; empty: one sample per chunk
    bool uniform_stsz = false;
    bool co64 = false;
    bool omit_stsc = false;
    bool offsets_before_sizes = false;     // stco/co64 before stsz and stsc
    bool short_stsd = false;               // stsd holds its entry count and no entry
    uint32_t claimed_samples = 0;          // with uniform_stsz: the stsz count (0: the payloads)
};

struct Mp4Plan {
    std::vector<TrackPlan> tracks;
    bool moov_first = false;
    bool large_mdat = false;               // mdat with a 64-bit size
    uint32_t gap = 0;                      // filler bytes between chunks
    Bytes trailing;                        // bytes after the last box
};

Bytes make_mp4(const Mp4Plan &plan);
// The same layout with `hole` bytes of unwritten (sparse) file in front of
// the payloads inside a 64-bit mdat, and co64 offsets; moov comes last.
void write_sparse_mp4(const std::string &path, const Mp4Plan &plan, uint64_t hole);
void write_file(const std::string &path, const Bytes &bytes);

// A recording with one payload per second of `seconds` GPS5 samples each.
Bytes simple_gps_mp4(const std::vector<GpsPayload> &payloads, uint64_t creation_unix = 1500000000);

}  // namespace tfx
