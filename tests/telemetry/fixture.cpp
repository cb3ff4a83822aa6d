/*
 * Builds GPMF payloads and MP4 files in memory as byte vectors, from the inside out. Small writers
 * append big-endian values, and box and klv put a size header in front of a finished body, so
 * inner parts must be complete before they are wrapped. gps_payload makes one telemetry sample;
 * make_mp4 packs such samples into mdat, notes where each chunk landed, and turns those notes into
 * the tables in moov. Both the plain and the compressed sample forms go through the same KLV
 * wrapper.
 */
#include "fixture.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tfx {

void put8(Bytes &b, uint32_t v) { b.push_back((uint8_t)v); }
// The high byte goes first, and put8 keeps just the low eight bits, so no masking is needed:
// 0x1234 becomes 12 34. The wider writers split their value the same way.
void put16(Bytes &b, uint32_t v)
{
    put8(b, v >> 8);
    put8(b, v);
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v);
}
void put64(Bytes &b, uint64_t v)
{
    put32(b, (uint32_t)(v >> 32));
    put32(b, (uint32_t)v);
}
// Copies four bytes whatever the string's length and writes no terminator, so the code must be a
// full four characters.
void put4cc(Bytes &b, const char *code)
{
    for (int i = 0; i < 4; i++)
        put8(b, (uint8_t)code[i]);
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// The size field counts its own eight header bytes: a body of 4 gives 12. It has 32 bits, so
// larger bodies need box64.
Bytes box(const char *type, const Bytes &body)
{
    Bytes b;
    put32(b, (uint32_t)(body.size() + 8));
    put4cc(b, type);
    append(b, body);
    return b;
}

// A 32-bit size of 1 tells the reader that the real size follows the type as 64 bits, which makes
// the header 16 bytes long.
Bytes box64(const char *type, const Bytes &body)
{
    Bytes b;
    put32(b, 1);
    put4cc(b, type);
    put64(b, body.size() + 16);
    append(b, body);
    return b;
}

// Flags take 24 bits: put8 writes bits 16 to 23 and put16 the rest. With version and flags in
// front, an empty full box is 12 bytes.
Bytes full_box(const char *type, uint8_t version, uint32_t flags, const Bytes &body)
{
    Bytes b;
    put8(b, version);
    put8(b, flags >> 16);
    put16(b, flags);
    append(b, body);
    return box(type, b);
}

// Zeros pad the item to a multiple of four, but struct_size and repeat describe the data alone, so
// a reader has to round up to find the next key. Five 3-byte units give 8 + 15 = 23 bytes, padded
// to 24. The caller must keep data.size() equal to struct_size times repeat; nothing here checks
// it.
Bytes klv(const char *key, char type, uint8_t struct_size, uint16_t repeat, const Bytes &data)
{
    Bytes b;
    put4cc(b, key);
    put8(b, (uint8_t)type);
    put8(b, struct_size);
    put16(b, repeat);
    append(b, data);
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

Bytes nest(const char *key, const Bytes &children)
{
    // The repeat count has 16 bits. Larger contents are counted in 4-byte units instead, which
    // loses nothing because each child KLV is already padded to four: 70000 bytes become 17500
    // units.
    if (children.size() <= 65535)
        return klv(key, 0, 1, (uint16_t)children.size(), children);
    return klv(key, 0, 4, (uint16_t)(children.size() / 4), children);
}

Bytes klv_text(const char *key, const std::string &text)
{
    return klv(key, 'c', 1, (uint16_t)text.size(), Bytes(text.begin(), text.end()));
}

Bytes be_i32(const std::vector<int32_t> &values)
{
    Bytes b;
    for (int32_t v : values)
        put32(b, (uint32_t)v);
    return b;
}

Bytes be_u16(const std::vector<uint16_t> &values)
{
    Bytes b;
    for (uint16_t v : values)
        put16(b, v);
    return b;
}

Bytes klv_u32(const char *key, const std::vector<uint32_t> &values)
{
    Bytes b;
    for (uint32_t v : values)
        put32(b, v);
    return klv(key, 'L', 4, (uint16_t)values.size(), b);
}

Bytes klv_i32(const char *key, const std::vector<int32_t> &values)
{
    return klv(key, 'l', 4, (uint16_t)values.size(), be_i32(values));
}

Bytes klv_u16(const char *key, const std::vector<uint16_t> &values)
{
    return klv(key, 'S', 2, (uint16_t)values.size(), be_u16(values));
}

// ---------------------------------------------------------------------------
// Compression, written from the coded format: per channel a quantiser, then
// a most-significant-bit-first stream of difference codes in 16-bit words.

namespace {

// `code` is right-aligned and `bits` is its length. The sign is not part of it; for a nonzero
// difference, one more bit follows the code.
struct Code {
    uint32_t bits, code;
};

// Codes of the difference magnitudes 0 to 38.
const Code kCodes[39] = {
    {1, 0b0}, {2, 0b10}, {4, 0b1100}, {5, 0b11011}, {5, 0b11101}, {6, 0b110100},
    {6, 0b110101}, {6, 0b111110}, {7, 0b1110000}, {7, 0b1110011}, {7, 0b1111000},
    {7, 0b1111001}, {7, 0b1111011}, {8, 0b11100100}, {8, 0b11100101}, {8, 0b11110100},
    {9, 0b111000101}, {9, 0b111000110}, {9, 0b111101010}, {10, 0b1110001000},
    {10, 0b1110001110}, {10, 0b1111010110}, {10, 0b1111111100}, {11, 0b11100010010},
    {11, 0b11100011111}, {11, 0b11110101110}, {12, 0b111000100111}, {12, 0b111000111101},
    {12, 0b111101011111}, {13, 0b1110001001101}, {13, 0b1110001111001}, {13, 0b1111010111101},
    {14, 0b11100010011000}, {14, 0b11100011110000}, {14, 0b11110101111000},
    {14, 0b11110101111001}, {15, 0b111000100110010}, {15, 0b111000100110011},
    {15, 0b111000111100011},
};

// Collects bits, first one highest, and appends a big-endian word after every sixteenth. Up to 15
// bits can wait in acc, so flush must run before anything else is appended to the same vector, or
// those bytes would land ahead of the waiting bits.
struct BitWriter {
    Bytes &out;
    uint32_t acc = 0;
    int n = 0;
    explicit BitWriter(Bytes &o) : out(o) {}
    void put(uint32_t bits, int count)
    {
        for (int i = count - 1; i >= 0; i--) {
            acc = acc << 1 | ((bits >> i) & 1);
            if (++n == 16) {
                put16(out, acc);
                acc = 0;
                n = 0;
            }
        }
    }
    void flush()
    {
        // Tops up a partial word with zeros: 5 waiting bits get 11 more. On a word boundary
        // nothing is written.
        if (n)
            put(0, 16 - n);
    }
};

uint32_t type_size(char t)
{
    switch (t) {
    case 'b': case 'B': case 'c': return 1;
    case 's': case 'S': return 2;
    case 'l': case 'L': case 'f': case 'F': return 4;
    default: throw std::runtime_error("type not coded");
    }
}

// Writes the counted zero differences and leaves pending at 0. The longest run codes go first and
// single 0 bits cover what is left: 200 becomes 128 + 64 + 8 single bits, 27 bits in all instead
// of 200. Without runs, each zero costs one bit.
void zeros(BitWriter &w, uint32_t &pending, bool runs)
{
    while (runs && pending >= 16) {
        if (pending >= 128) { w.put(0b1111111101, 10); pending -= 128; }
        else if (pending >= 64) { w.put(0b111111111, 9); pending -= 64; }
        else if (pending >= 32) { w.put(0b11111110, 8); pending -= 32; }
        else { w.put(0b1111110, 7); pending -= 16; }
    }
    for (; pending > 0; pending--)
        w.put(0, 1);
}

}  // namespace

Bytes compress_samples(char type, uint8_t struct_size, uint16_t repeat, const Bytes &data,
                       uint16_t quantiser, bool runs)
{
    // The output is a copy of the KLV type, size and count, then the first sample uncompressed,
    // then one difference stream per channel. data must hold N samples of S bytes, N must be at
    // least 1, and the quantiser must not be 0 because it is a divisor.
    uint32_t E = type_size(type), S = struct_size, N = repeat;
    uint32_t K = S / E;
    // Four-byte elements are coded as separate 16-bit halves. A 20-byte sample of type 'l' has
    // five elements and so becomes ten channels.
    if (E == 4) {
        K *= 2;
        E = 2;
    }
    Bytes out;
    put8(out, (uint8_t)type);
    put8(out, S);
    put16(out, N);
    out.insert(out.end(), data.begin(), data.begin() + S);
    uint32_t bits = 8 * E;
    uint32_t mask = (1u << bits) - 1;
    for (uint32_t c = 0; c < K; c++) {
        // Samples are interleaved in data, so channel c of sample s lies s whole structs in, plus
        // c elements.
        auto elem = [&](uint32_t s) {
            uint32_t off = s * S + c * E;
            return E == 1 ? (uint32_t)data[off] : (uint32_t)(data[off] << 8 | data[off + 1]);
        };
        if (E == 1)
            put8(out, quantiser);
        else
            put16(out, quantiser);
        // Bit streams start at an even offset. A one-byte quantiser or an odd struct size can
        // leave the position odd, and a zero byte corrects it.
        if ((out.size() - 4) % 2)
            put8(out, 0);
        BitWriter w(out);
        uint32_t pending = 0;
        uint32_t recon = elem(0);
        for (uint32_t s = 1; s < N; s++) {
            uint32_t x = elem(s);
            // Differences wrap at the element width and are then read as signed, which picks the
            // shorter way round. With 8 bits, going from 250 to 5 gives 11, not -245, and going
            // from 5 to 250 gives -11.
            int32_t diff = (int32_t)((x - recon) & mask);
            if (diff & (1 << (bits - 1)))
                diff -= (int32_t)(1u << bits);
            int32_t d = diff / (int32_t)quantiser;
            // recon follows the value a decoder would hold, not the true sample, so rounding
            // errors do not add up. With quantiser 4 and samples 0, 3, 6, the first difference
            // rounds to 0 and recon stays 0; the next is 6, is coded as 1, and moves recon to 4.
            recon = (uint32_t)((int64_t)recon + (int64_t)d * quantiser) & mask;
            if (d == 0) {
                pending++;
                continue;
            }
            // Waiting zeros must be written before this difference, or the decoder would apply it
            // to an earlier sample.
            zeros(w, pending, runs);
            uint32_t mag = (uint32_t)(d < 0 ? -d : d);
            if (mag <= 38) {
                w.put(kCodes[mag].code, (int)kCodes[mag].bits);
                w.put(d < 0 ? 1 : 0, 1);
            } else {
                // Magnitudes above 38 have no table entry. An escape word goes out, then the
                // signed difference itself at full element width: -40 in a 16-bit channel is
                // written as 0xFFD8.
                w.put(0xE3C4, 16);
                w.put((uint32_t)d & mask, (int)bits);
            }
        }
        zeros(w, pending, runs);
        // An end word closes each channel after its trailing zeros, and the flush makes the next
        // channel's quantiser start on a fresh word.
        w.put(0xE3C5, 16);
        w.flush();
    }
    return out;
}

Bytes klv_compressed(const char *key, char type, uint8_t struct_size, uint16_t repeat,
                     const Bytes &data, bool runs)
{
    // Quantiser 1 makes the coding exact, so decoding gives back the input samples.
    Bytes c = compress_samples(type, struct_size, repeat, data, 1, runs);
    if (c.size() <= 65535)
        return klv(key, '#', 1, (uint16_t)c.size(), c);
    // As in nest, a size beyond 16 bits is counted in 4-byte units, but here the bytes must first
    // be padded for the division to come out even.
    while (c.size() % 4)
        c.push_back(0);
    return klv(key, '#', 4, (uint16_t)(c.size() / 4), c);
}

// ---------------------------------------------------------------------------
// GPS payloads.

Bytes gps_payload(const GpsPayload &p)
{
    // The stream is built in reading order: the fix, precision and scale items come before the
    // samples they apply to. Clearing has_fix or has_precision drops that item altogether.
    Bytes strm;
    append(strm, klv_text("STNM", "GPS (Lat., Long., Alt., 2D speed, 3D speed)"));
    if (p.has_fix)
        append(strm, klv_u32("GPSF", {p.fix}));
    append(strm, klv("GPSU", 'U', 16, 1, Bytes({'1', '7', '0', '7', '1', '4', '0', '2', '4', '0',
                                                 '0', '0', '.', '0', '0', '0'})));
    if (p.has_precision)
        append(strm, klv_u16("GPSP", {p.precision}));
    append(strm, klv("UNIT", 'c', 3, 5, Bytes({'d', 'e', 'g', 'd', 'e', 'g', 'm', ' ', ' ', 'm',
                                                '/', 's', 'm', '/', 's'})));
    std::vector<int32_t> scal = {10000000, 10000000, 1000, 1000, 100};
    // There must be one divisor per element. Seven elements add two divisors of 1, and three
    // elements keep just the first three.
    scal.resize((size_t)p.gps5_elements, 1);
    append(strm, klv_i32("SCAL", scal));
    if (p.unknown_type_before)
        append(strm, klv("XTRA", 'u', 4, 1, Bytes({1, 2, 3, 4})));
    std::vector<int32_t> values;
    // Flattens the samples one after another; elements past the fifth are written as 0.
    for (const Gps5 &g : p.gps5)
        for (int e = 0; e < p.gps5_elements; e++)
            values.push_back(e < 5 ? g[(size_t)e] : 0);
    // The struct size is a single byte, so gps5_elements can be at most 63, which gives 252.
    uint8_t ssize = (uint8_t)(4 * p.gps5_elements);
    // With no samples the key is left out, but the stream still carries its name, scale and other
    // items.
    if (!p.gps5.empty()) {
        if (p.compress)
            append(strm, klv_compressed(p.key.c_str(), 'l', ssize, (uint16_t)p.gps5.size(),
                                        be_i32(values)));
        else
            append(strm, klv(p.key.c_str(), 'l', ssize, (uint16_t)p.gps5.size(), be_i32(values)));
    }
    Bytes devc;
    append(devc, klv_u32("DVID", {1}));
    append(devc, klv_text("DVNM", "Camera"));
    append(devc, nest("STRM", strm));
    if (!p.gps9.empty()) {
        Bytes s9;
        append(s9, klv_text("STNM", "GPS (Lat., Long., Alt., 2D, 3D, days, secs, DOP, fix)"));
        append(s9, klv_i32("SCAL", {10000000, 10000000, 1000, 1000, 100, 1, 1000, 100, 1}));
        // Describes the mixed struct of the '?' item below: seven 4-byte and two 2-byte fields, 32
        // bytes. This text, the struct size of 32 and the write order in the loop must change
        // together.
        append(s9, klv_text("TYPE", "lllllllSS"));
        Bytes data;
        for (const Gps9 &g : p.gps9) {
            for (int32_t v : g.l)
                put32(data, (uint32_t)v);
            for (uint16_t v : g.s)
                put16(data, v);
        }
        append(s9, klv("GPS9", '?', 32, (uint16_t)p.gps9.size(), data));
        append(devc, nest("STRM", s9));
    }
    return nest("DEVC", devc);
}

// ---------------------------------------------------------------------------
// MP4 files.

namespace {

// Seconds from the start of 1904, where MP4 times begin, to the Unix epoch. The default creation
// time becomes 3582844800, which still fits an unsigned 32-bit field.
constexpr uint64_t kMacEpoch = 2082844800ULL;

// The two vectors run in parallel, one entry per chunk. Offsets stay relative because the position
// of mdat is known only once the file order is settled.
struct TrackLayout {
    std::vector<uint64_t> chunk_offsets;  // relative to the start of mdat's content
    std::vector<uint32_t> chunk_samples;
};

Bytes matrix()
{
    Bytes b;
    for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        put32(b, v);
    return b;
}

Bytes track_box(const TrackPlan &t, const TrackLayout &layout, uint64_t base, uint32_t id)
{
    // Leaf tables are filled first and then wrapped outwards through stbl, minf and mdia to trak.
    // `base` is the file position of mdat's content, added to each relative chunk offset.
    uint32_t n = (uint32_t)t.payloads.size();
    std::vector<std::pair<uint32_t, uint32_t>> stts = t.stts;
    if (stts.empty())
        stts.push_back({n, 1000});
    // The duration is the sum of count times delta over all stts entries. Three payloads with the
    // default entry give 3000, or three seconds at timescale 1000.
    uint64_t duration = 0;
    for (auto &e : stts)
        duration += (uint64_t)e.first * e.second;
    uint64_t ctime = t.creation_unix + kMacEpoch;

    Bytes tkhd;
    put32(tkhd, (uint32_t)ctime);
    put32(tkhd, (uint32_t)ctime);
    put32(tkhd, id);
    put32(tkhd, 0);
    put32(tkhd, (uint32_t)duration);
    put64(tkhd, 0);
    put16(tkhd, 0);
    put16(tkhd, 0);
    put16(tkhd, 0);
    put16(tkhd, 0);
    append(tkhd, matrix());
    put32(tkhd, 0);
    put32(tkhd, 0);

    Bytes mdhd;
    // Version 1 widens the times and the duration to 64 bits, while the timescale stays at 32. The
    // version passed to full_box for mdhd further down must agree with this choice.
    if (t.mdhd_v1) {
        put64(mdhd, ctime);
        put64(mdhd, ctime);
        put32(mdhd, t.timescale);
        put64(mdhd, duration);
    } else {
        put32(mdhd, (uint32_t)ctime);
        put32(mdhd, (uint32_t)ctime);
        put32(mdhd, t.timescale);
        put32(mdhd, (uint32_t)duration);
    }
    put16(mdhd, 0x55C4);
    put16(mdhd, 0);

    Bytes hdlr;
    if (t.quicktime)
        put4cc(hdlr, "mhlr");
    else
        put32(hdlr, 0);
    put4cc(hdlr, t.handler.c_str());
    put32(hdlr, 0);
    put32(hdlr, 0);
    put32(hdlr, 0);
    for (char c : std::string("Telemetry"))
        put8(hdlr, (uint8_t)c);
    put8(hdlr, 0);

    Bytes entry;
    // The entry is written by hand with a fixed size of 16: size and format, six reserved bytes
    // and a 2-byte data reference index.
    put32(entry, 16);
    put4cc(entry, t.format.c_str());
    for (int i = 0; i < 6; i++)
        put8(entry, 0);
    put16(entry, 1);
    Bytes stsd;
    put32(stsd, 1);
    // With short_stsd the count above still says 1 although no entry follows.
    if (!t.short_stsd)
        append(stsd, entry);

    Bytes sttsb;
    put32(sttsb, (uint32_t)stts.size());
    for (auto &e : stts) {
        put32(sttsb, e.first);
        put32(sttsb, e.second);
    }

    Bytes stsc;
    std::vector<std::array<uint32_t, 2>> runs;
    // stsc stores runs, so a row is added only when the samples per chunk change, and chunk
    // numbers start at 1. Chunks of 2, 2 and 3 samples give the rows {1, 2} and {3, 3}.
    for (size_t c = 0; c < layout.chunk_samples.size(); c++)
        if (runs.empty() || runs.back()[1] != layout.chunk_samples[c])
            runs.push_back({(uint32_t)c + 1, layout.chunk_samples[c]});
    put32(stsc, (uint32_t)runs.size());
    for (auto &r : runs) {
        put32(stsc, r[0]);
        put32(stsc, r[1]);
        put32(stsc, 1);
    }

    Bytes stsz;
    // A nonzero size here stands for all samples and no table follows, so the payloads should be
    // equally long. claimed_samples can make the count differ from the real number of payloads.
    if (t.uniform_stsz) {
        put32(stsz, n ? (uint32_t)t.payloads[0].size() : 0);
        put32(stsz, t.claimed_samples ? t.claimed_samples : n);
    } else {
        put32(stsz, 0);
        put32(stsz, n);
        for (const Bytes &p : t.payloads)
            put32(stsz, (uint32_t)p.size());
    }

    Bytes stco;
    put32(stco, (uint32_t)layout.chunk_offsets.size());
    for (uint64_t off : layout.chunk_offsets) {
        // The entry width must match the box type chosen for `offsets` below. stco keeps just the
        // low 32 bits of a position.
        if (t.co64)
            put64(stco, base + off);
        else
            put32(stco, (uint32_t)(base + off));
    }

    Bytes stbl;
    append(stbl, full_box("stsd", 0, 0, stsd));
    append(stbl, full_box("stts", 0, 0, sttsb));
    // Built once and placed on either side of stsc and stsz, so a reader can be tested with both
    // orders.
    Bytes offsets = full_box(t.co64 ? "co64" : "stco", 0, 0, stco);
    if (t.offsets_before_sizes)
        append(stbl, offsets);
    if (!t.omit_stsc)
        append(stbl, full_box("stsc", 0, 0, stsc));
    append(stbl, full_box("stsz", 0, 0, stsz));
    if (!t.offsets_before_sizes)
        append(stbl, offsets);

    Bytes minf;
    if (t.quicktime) {
        Bytes gmin;
        put16(gmin, 0x40);
        put16(gmin, 0x8000);
        put16(gmin, 0x8000);
        put16(gmin, 0x8000);
        put16(gmin, 0);
        put16(gmin, 0);
        append(minf, box("gmhd", full_box("gmin", 0, 0, gmin)));
        // A second hdlr, inside minf, describes the data handler. A reader therefore meets two
        // hdlr boxes in one track and must not take this one for the media type.
        Bytes dhlr;
        put4cc(dhlr, "dhlr");
        put4cc(dhlr, "alis");
        put32(dhlr, 0);
        put32(dhlr, 0);
        put32(dhlr, 0);
        put8(dhlr, 0);
        append(minf, full_box("hdlr", 0, 0, dhlr));
    } else {
        append(minf, full_box("nmhd", 0, 0, {}));
    }
    Bytes dref;
    put32(dref, 1);
    // Flag 1 says the media data is in this same file, so the url box needs no content.
    append(dref, full_box("url ", 0, 1, {}));
    append(minf, box("dinf", full_box("dref", 0, 0, dref)));
    append(minf, box("stbl", stbl));

    Bytes mdia;
    append(mdia, full_box("mdhd", t.mdhd_v1 ? 1 : 0, 0, mdhd));
    append(mdia, full_box("hdlr", 0, 0, hdlr));
    append(mdia, box("minf", minf));

    Bytes trak;
    append(trak, full_box("tkhd", 0, 3, tkhd));
    append(trak, box("mdia", mdia));
    return box("trak", trak);
}

Bytes moov_box(const Mp4Plan &plan, const std::vector<TrackLayout> &layouts, uint64_t base)
{
    Bytes mvhd;
    // The movie takes its creation time from the first track. layouts must have one entry for each
    // track of the plan, in the same order.
    uint64_t ctime = (plan.tracks.empty() ? 0 : plan.tracks[0].creation_unix) + kMacEpoch;
    put32(mvhd, (uint32_t)ctime);
    put32(mvhd, (uint32_t)ctime);
    put32(mvhd, 1000);
    put32(mvhd, 0);
    put32(mvhd, 0x00010000);
    put16(mvhd, 0x0100);
    for (int i = 0; i < 10; i++)
        put8(mvhd, 0);
    append(mvhd, matrix());
    for (int i = 0; i < 24; i++)
        put8(mvhd, 0);
    // Track ids run from 1, so the next free id is the track count plus one.
    put32(mvhd, (uint32_t)plan.tracks.size() + 1);
    Bytes moov = full_box("mvhd", 0, 0, mvhd);
    for (size_t i = 0; i < plan.tracks.size(); i++)
        append(moov, track_box(plan.tracks[i], layouts[i], base, (uint32_t)i + 1));
    return box("moov", moov);
}

}  // namespace

Bytes make_mp4(const Mp4Plan &plan)
{
    Bytes ftyp;
    put4cc(ftyp, "mp42");
    put32(ftyp, 0);
    put4cc(ftyp, "mp42");
    put4cc(ftyp, "isom");
    ftyp = box("ftyp", ftyp);

    Bytes content;
    std::vector<TrackLayout> layouts(plan.tracks.size());
    for (size_t t = 0; t < plan.tracks.size(); t++) {
        const TrackPlan &track = plan.tracks[t];
        // The plan's chunk sizes are used in order until the payloads run out. They should add up
        // to at least the payload count, since a payload left over would be listed in stsz without
        // having bytes in mdat.
        std::vector<uint32_t> per = track.chunk_samples;
        if (per.empty())
            per.assign(track.payloads.size(), 1);
        size_t next = 0;
        for (uint32_t count : per) {
            if (next >= track.payloads.size())
                break;
            // Filler goes in front of each chunk, the first included, and before the offset is
            // noted. Only a reader that follows the offset table, not one that assumes adjacent
            // chunks, finds the samples.
            for (uint32_t g = 0; g < plan.gap; g++)
                content.push_back(0xEE);
            layouts[t].chunk_offsets.push_back(content.size());
            layouts[t].chunk_samples.push_back(count);
            for (uint32_t s = 0; s < count && next < track.payloads.size(); s++)
                append(content, track.payloads[next++]);
        }
    }
    uint64_t mdat_header = plan.large_mdat ? 16 : 8;
    Bytes mdat = plan.large_mdat ? box64("mdat", content) : box("mdat", content);
    Bytes file = ftyp;
    if (plan.moov_first) {
        // With moov in front, its offsets depend on its own size. Offsets have a fixed width, so a
        // trial build with base 0 has the final size, and the second build then uses the real
        // base.
        uint64_t moov_size = moov_box(plan, layouts, 0).size();
        uint64_t base = ftyp.size() + moov_size + mdat_header;
        append(file, moov_box(plan, layouts, base));
        append(file, mdat);
    } else {
        uint64_t base = ftyp.size() + mdat_header;
        append(file, mdat);
        append(file, moov_box(plan, layouts, base));
    }
    append(file, plan.trailing);
    return file;
}

void write_sparse_mp4(const std::string &path, const Mp4Plan &plan_in, uint64_t hole)
{
    Mp4Plan plan = plan_in;
    // 32-bit offsets could not reach payloads behind a hole of 4 GiB or more. The change is made
    // on a copy of the caller's plan.
    for (TrackPlan &t : plan.tracks)
        t.co64 = true;
    Bytes ftyp;
    put4cc(ftyp, "mp42");
    put32(ftyp, 0);
    put4cc(ftyp, "mp42");
    put4cc(ftyp, "isom");
    ftyp = box("ftyp", ftyp);
    Bytes content;
    std::vector<TrackLayout> layouts(plan.tracks.size());
    for (size_t t = 0; t < plan.tracks.size(); t++) {
        for (const Bytes &p : plan.tracks[t].payloads) {
            // The hole is counted in the offsets here, so moov_box below gets a base without it.
            // Each payload is its own chunk, and the plan's chunk sizes, gap, box order and
            // trailing bytes are not used.
            layouts[t].chunk_offsets.push_back(hole + content.size());
            layouts[t].chunk_samples.push_back(1);
            append(content, p);
        }
    }
    Bytes mdat_header;
    put32(mdat_header, 1);
    put4cc(mdat_header, "mdat");
    // The mdat size covers its 16 header bytes, the hole and the payloads, so a reader that skips
    // mdat lands exactly on moov.
    put64(mdat_header, 16 + hole + content.size());
    uint64_t base = ftyp.size() + 16;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    fwrite(ftyp.data(), 1, ftyp.size(), f);
    fwrite(mdat_header.data(), 1, mdat_header.size(), f);
    // Writing after a seek past the end leaves a range that reads as zeros and, where the file
    // system supports sparse files, takes almost no disk space.
    if (fseeko(f, (off_t)(base + hole), SEEK_SET) != 0)
        throw std::runtime_error("cannot seek in " + path);
    fwrite(content.data(), 1, content.size(), f);
    Bytes moov = moov_box(plan, layouts, base);
    fwrite(moov.data(), 1, moov.size(), f);
    fclose(f);
}

void write_file(const std::string &path, const Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

Bytes simple_gps_mp4(const std::vector<GpsPayload> &payloads, uint64_t creation_unix)
{
    Mp4Plan plan;
    TrackPlan t;
    // Each payload becomes one sample in one chunk and lasts one second under the default timing.
    for (const GpsPayload &p : payloads)
        t.payloads.push_back(gps_payload(p));
    t.creation_unix = creation_unix;
    plan.tracks.push_back(t);
    return make_mp4(plan);
}

}  // namespace tfx
