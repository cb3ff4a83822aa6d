/*
 * Runs the GPMF parser and the MP4 reader over arbitrary bytes and returns what they answered. The
 * MP4 driver puts the bytes in an in-memory file, opens it by path, compares the payloads it gets
 * with the input and sends them through the same walk that the GPMF driver applies to its bytes
 * directly. The walk searches, validates and steps through the KLVs, passing the ones it lands on
 * to one conversion helper. That helper drops the parser's return codes, so a refusal counts as a
 * normal answer.
 */
#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "GPMF_mp4reader.h"
#include "GPMF_parser.h"

namespace {

void convert_current(GpmfStreamState *ms)
{
    GPMF_Key(ms);
    GPMF_Type(ms);
    GPMF_RawDataSize(ms);
    GPMF_FormattedDataSize(ms);
    uint32_t repeat = GPMF_Repeat(ms);
    uint32_t elements = GPMF_ElementsInStruct(ms);
    // Both factors come from the payload, so the product needs 64 bits: 65536 times 65536 would be
    // 0 in 32.
    uint64_t n = (uint64_t)repeat * elements;
    if (n > 0 && n <= (1u << 16)) {
        std::vector<double> d((size_t)n);
        GPMF_ScaledData(ms, d.data(), (uint32_t)(n * 8), 0, repeat, 'd');
        std::vector<int32_t> l((size_t)n);
        GPMF_ScaledData(ms, l.data(), (uint32_t)(n * 4), 0, repeat, 'l');
        GPMF_ScaledData(ms, l.data(), (uint32_t)(n * 4), 0, repeat, 'B');
    }
    uint32_t size = GPMF_FormattedDataSize(ms);
    uint32_t dsize = 0;
    if (GPMF_Type(ms) != 0 && size <= (1u << 20)) {
        // A compressed KLV can unpack to more than it stores. A larger size above 1 MiB is not
        // adopted, and the conversion then runs with the stored size.
        if (GPMF_DecompressedSize(ms, &dsize) == GPMF_RESULT_OK && dsize > size &&
            dsize <= (1u << 20))
            size = dsize;
        std::vector<uint8_t> raw(size + 4);
        GPMF_FormattedData(ms, raw.data(), (uint32_t)raw.size(), 0, repeat);
    }
}

FuzzGpmfOutcome walk_payload(uint32_t *words, uint32_t bytes)
{
    FuzzGpmfOutcome out;
    GpmfStreamState ms;
    out.init = GPMF_Init(&ms, words, bytes);
    if (out.init != GPMF_RESULT_OK)
        return out;
    // The program's own searches.
    static const char *keys[] = {"GPSF", "GPSP", "GPS5", "GPRI", "GPS9"};
    for (const char *k : keys) {
        // The copy starts at the payload's beginning and, as ms has converted nothing yet, owns
        // any codebook it gains.
        GpmfStreamState find = ms;
        if (GPMF_FindNext(&find, GPMF_STR2KEY(k), GPMF_FLAG_RECURSE) == GPMF_RESULT_OK)
            convert_current(&find);
        GPMF_Free(&find);
    }
    GpmfStreamState v = ms;
    out.validate = GPMF_Validate(&v, GPMF_FLAG_RECURSE);
    // Every KLV, stepping over what is broken.
    for (int steps = 0; steps < 4096; steps++) {
        uint32_t rc = GPMF_Next(&ms, GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT);
        if (rc != GPMF_RESULT_OK)
            break;
        convert_current(&ms);
        GpmfStreamState side = ms;
        GPMF_FindPrev(&side, GPMF_STR2KEY("SCAL"), GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT);
        GPMF_PayloadSampleCount(&ms);
        GpmfStreamState seek = ms;
        GPMF_SeekToSamples(&seek);
        // A codebook shared with ms is still needed by the walk; one that seek gained by itself
        // would leak.
        if (seek.codebook != ms.codebook)
            GPMF_Free(&seek);
    }
    GPMF_Free(&ms);
    return out;
}

}  // namespace

FuzzGpmfOutcome telemetry_fuzz_gpmf(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return {};
    // Rounds up and stays non-empty: 7 bytes get two words, 0 bytes get one. Words also give the
    // parser aligned memory.
    std::vector<uint32_t> words(size / 4 + 1, 0);
    if (size)
        memcpy(words.data(), data, size);
    return walk_payload(words.data(), (uint32_t)size);
}

FuzzMp4Outcome telemetry_fuzz_mp4(const uint8_t *data, size_t size)
{
    FuzzMp4Outcome out;
    auto broke = [&out](const std::string &what) {
        if (out.broken.empty())
            out.broken = what;
    };
    int fd = memfd_create("telvik-fuzz", 0);
    if (fd < 0) {
        out.broken = "no memory file";
        return out;
    }
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        out.broken = "short write of the memory file";
        return out;
    }
    // The path names the open descriptor, so fd has to stay open until both sources are closed.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    Mp4PayloadSource *s = OpenMP4Source(path.c_str(), GPMF_KEY('m', 'e', 't', 'a'),
                                        GPMF_KEY('g', 'p', 'm', 'd'));
    if (s) {
        out.opened = true;
        uint32_t *buf = nullptr;
        uint32_t n = GetNumberPayloads(s);
        out.payloads = n;
        for (uint32_t i = 0; i < n && i < 64; i++) {
            std::string at = "payload " + std::to_string(i) + ": ";
            uint32_t bytes = GetPayloadSize(s, i);
            uint64_t offset = 0;
            // Subtracting after the offset check avoids a wrapping sum: with size 100 and offset
            // 90, 20 bytes fail against the 10 left.
            bool inside = bytes > 0 && GetPayloadOffset(s, i, &offset) && offset <= size &&
                          bytes <= size - offset;
            buf = GetPayload(s, buf, i);
            if (buf && !inside)
                broke(at + "handed back although it does not lie inside the file");
            if (!buf && inside)
                broke(at + "refused although it lies inside the file");
            if (buf && inside) {
                out.read++;
                if (memcmp(buf, data + offset, bytes) != 0)
                    broke(at + "bytes differ from the file's");
            }
            double a = 0, b = 0;
            uint32_t rc = GetPayloadTime(s, i, &a, &b);
            if (rc > 1)
                broke(at + "time result " + std::to_string(rc));
            int32_t ra, rb;
            uint32_t ts;
            GetPayloadRationalTime(s, i, &ra, &rb, &ts);
            if (buf)
                walk_payload(buf, bytes);
        }
        FreePayload(buf);
        double first, last;
        // The parity of n supplies the flag, so inputs cover both 0 and 1.
        if (n <= 64)
            GetGPMFSampleRate(s, GPMF_STR2KEY("GPS5"), n % 2, &first, &last);
        GetDuration(s);
        CloseSource(s);
    }
    Mp4PayloadSource *u = OpenMP4SourceUDTA(path.c_str());
    if (u) {
        uint32_t *buf = GetPayload(u, nullptr, 0);
        if (buf)
            walk_payload(buf, GetPayloadSize(u, 0));
        FreePayload(buf);
        CloseSource(u);
    }
    close(fd);
    return out;
}
