/*
 * Walks the box tree of an MP4 or QuickTime file to find a telemetry track, then serves its
 * payloads by index, with their times and an estimated sample rate for a key. Opening a file fills
 * one Mp4PayloadSource with sizes, offsets and timing, and the later calls work from that source
 * until CloseSource frees it. Box headers and payloads are read through absolute seeks on the one
 * file handle. Because the handle, file_position and the running offset cursor all live in the
 * source, calls on the same source must not overlap.
 */
#include "GPMF_mp4reader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "GPMF_parser.h"

namespace {

constexpr uint64_t kMacEpochOffset = 2082844800ULL;  // 1904-01-01 to 1970-01-01
// Levels are counted from 1, so level_remaining needs kMaxDepth + 1 entries and its entry 0 stays
// unused.
constexpr int kMaxDepth = 19;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint64_t be64(const uint8_t *p)
{
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

// Positions above INT64_MAX are refused because off_t is signed and would turn them into negative
// offsets.
bool seek_to(FILE *f, uint64_t pos)
{
    if (pos > (uint64_t)INT64_MAX)
        return false;
    return fseeko(f, (off_t)pos, SEEK_SET) == 0;
}

// Reads up to n bytes at an absolute position; returns the count delivered.
size_t read_at(FILE *f, uint64_t pos, void *out, size_t n)
{
    if (!seek_to(f, pos))
        return 0;
    return fread(out, 1, n, f);
}

bool upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool lower(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Garbage (zero padding, random bytes) is told from box types by their
// characters; 0xA9-style bytes of metadata atoms pass.
bool box_type_ok(const uint8_t *t)
{
    for (int i = 0; i < 3; i++)
        if (!(t[i] > 0x60 || upper(t[i]) || digit(t[i]) || t[i] == ' '))
            return false;
    return upper(t[3]) || lower(t[3]) || digit(t[3]) || t[3] == ' ';
}

// Reads the fields of one box body, never past the box's end.
struct BodyReader {
    FILE *file;
    uint64_t pos;
    uint64_t end;
    uint64_t delivered = 0;
    bool short_read = false;

    // Fails in two distinct ways. A request past the box's end returns false without touching the
    // file or short_read, while a file that delivers too little also sets short_read. In both
    // cases pos stays where it was; delivered still counts the bytes of a partial read.
    bool read(void *out, uint64_t n)
    {
        // Compared by subtraction, since pos + n could overflow when n comes from a forged count.
        if (pos > end || n > end - pos)
            return false;
        size_t got = read_at(file, pos, out, (size_t)n);
        delivered += got;
        if (got != n) {
            short_read = true;
            return false;
        }
        pos += n;
        return true;
    }
    uint64_t left() const { return pos <= end ? end - pos : 0; }
};

// Frees the tables gathered for one track and resets their counts with them, so no count outlives
// its table. The finished sample_offsets are not touched here; build_offsets and CloseSource free
// those.
void release_tables(Mp4PayloadSource *s)
{
    free(s->sample_sizes);
    s->sample_sizes = nullptr;
    s->sample_size_count = 0;
    s->uniform_size = 0;
    free(s->stsc_entries);
    s->stsc_entries = nullptr;
    s->stsc_count = 0;
    free(s->chunk_offsets);
    s->chunk_offsets = nullptr;
    s->chunk_count = 0;
    s->computed_offsets = false;
}

// Gives up on a source at any stage of opening. It relies on the calloc in the callers, which
// leaves every member that was not reached yet null or zero, so CloseSource can run on a
// half-filled source.
Mp4PayloadSource *refuse(Mp4PayloadSource *s)
{
    CloseSource(s);
    return nullptr;
}

// Sizes exist either as a table or as one uniform size. The count alone proves nothing, so both
// are asked for.
bool has_sizes(const Mp4PayloadSource *s)
{
    return s->sample_size_count != 0 && (s->sample_sizes || s->uniform_size != 0);
}

// The caller must have checked has_sizes and kept index below sample_size_count; nothing is
// checked here.
uint32_t size_of(const Mp4PayloadSource *s, uint32_t index)
{
    return s->sample_sizes ? s->sample_sizes[index] : s->uniform_size;
}

bool has_offsets(const Mp4PayloadSource *s)
{
    return s->sample_offsets || s->computed_offsets;
}

// Offsets through the sample-to-chunk table, one sample at a time: a
// sample that completes its chunk's count opens the next chunk (or, past
// the last chunk, follows the previous sample); any other sample follows
// the previous one.
void offsets_restart(Mp4PayloadSource *s)
{
    s->at_sample = 0;
    s->at_chunk = 0;
    s->at_entry = 0;
    // at_in_chunk counts the samples placed in the current chunk, the current one included, so it
    // starts at 1. chunk_offsets must hold at least one entry by now.
    s->at_in_chunk = 1;
    s->at_offset = s->chunk_offsets[0];
}

// For example, with chunks at 100 and 500, two samples per chunk and samples of 10 bytes, the
// offsets run 100, 110, 500, 510. A fifth sample finds no third chunk and follows on at 520.
void offsets_advance(Mp4PayloadSource *s)
{
    uint32_t previous = s->at_sample++;
    if (s->at_in_chunk == s->stsc_entries[s->at_entry].samples_per_chunk) {
        if (s->at_chunk + 1 < s->chunk_count) {
            s->at_chunk++;
            s->at_offset = s->chunk_offsets[s->at_chunk];
        } else {
            s->at_offset += size_of(s, previous);
        }
        s->at_in_chunk = 1;
        // first_chunk counts chunks from 1 while at_chunk counts from 0, hence the + 1. An entry
        // stays in force until the chunk named by the next one is reached.
        if (s->at_entry + 1 < s->stsc_count &&
            s->stsc_entries[s->at_entry + 1].first_chunk == s->at_chunk + 1)
            s->at_entry++;
    } else {
        s->at_offset += size_of(s, previous);
        s->at_in_chunk++;
    }
}

// Turns chunk offsets into one offset per sample through the sample-to-
// chunk table. Uniform sizes keep the chunk tables instead, so that a forged
// sample count costs no memory. Returns false when the file must be refused.
bool build_offsets(Mp4PayloadSource *s)
{
    free(s->sample_offsets);
    s->sample_offsets = nullptr;
    s->payload_count = 0;
    // A file without chunk offsets is not refused here: payload_count stays 0, and OpenMP4Source
    // refuses it afterwards for having no offsets.
    if (!s->chunk_offsets)
        return true;
    uint32_t n = s->chunk_count;
    // Without a sample-to-chunk table, or with as many chunks as samples, each chunk is taken to
    // hold one sample and its offset is used directly. In the first case payload_count can differ
    // from sample_size_count, which is why GetPayload checks an index against both. A failed
    // allocation leaves no offsets, and the open is then refused.
    if (s->stsc_count == 0 || n == s->sample_size_count) {
        s->sample_offsets = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * (size_t)n));
        if (s->sample_offsets) {
            memcpy(s->sample_offsets, s->chunk_offsets, sizeof(uint64_t) * (size_t)n);
            s->payload_count = n;
        }
    } else {
        uint32_t count = s->sample_size_count;
        if (count == 0 || !has_sizes(s))
            return false;
        // With a uniform size no array is built. The chunk and sample-to-chunk tables must then
        // stay alive, as offsets_advance reads them on each later GetPayloadOffset, so this branch
        // returns before the cleanup below.
        if (!s->sample_sizes) {
            s->computed_offsets = true;
            s->payload_count = count;
            offsets_restart(s);
            return true;
        }
        s->sample_offsets = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * (size_t)count));
        if (s->sample_offsets) {
            s->payload_count = count;
            offsets_restart(s);
            s->sample_offsets[0] = s->at_offset;
            for (uint32_t i = 1; i < count; i++) {
                offsets_advance(s);
                s->sample_offsets[i] = s->at_offset;
            }
        }
    }
    free(s->stsc_entries);
    s->stsc_entries = nullptr;
    s->stsc_count = 0;
    return true;
}

// Tells the walk how to go on after a box: Container steps into the first child, Skip passes the
// whole box unread, and Fields passes it after its reader took what it needed. Only Fields can end
// the walk through a failed read.
enum class BoxAction { Container, Skip, Fields };

}  // namespace

// Returns a source that has both sizes and offsets, or null. The walk runs over the whole file and
// only collects tables; offsets are computed after it, since they need the sizes, chunk offsets
// and sample-to-chunk entries together. If several tracks match, the last one's tables win. The
// caller releases the source with CloseSource.
Mp4PayloadSource *OpenMP4Source(const char *path, uint32_t handler_type, uint32_t sample_format)
{
    if (!path)
        return nullptr;
    Mp4PayloadSource *s = static_cast<Mp4PayloadSource *>(calloc(1, sizeof(Mp4PayloadSource)));
    if (!s)
        return nullptr;
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 63)
        return refuse(s);
    s->file_size = (uint64_t)st.st_size;
    s->file = fopen(path, "rb");
    if (!s->file)
        return refuse(s);

    // level_remaining[i] holds the bytes still open in the box at depth i, and d is the current
    // depth, 0 being the file itself.
    uint64_t level_remaining[kMaxDepth + 1] = {0};
    int d = 0;
    uint32_t current_handler = 0;

    for (;;) {
        uint8_t h[8];
        size_t got = read_at(s->file, s->file_position, h, 8);
        s->file_position += got;
        if (got < 8)
            break;
        // A box of size 0 runs to the end of the file, so nothing after it
        // is a box; zero padding at the end of a recording reads as one.
        if (be32(h) == 0)
            break;
        // Other garbage after the last box is told from a box by its type,
        // even when it is the file's last eight bytes.
        if (!box_type_ok(h + 4))
            return refuse(s);
        // A header that ends exactly at the end of the file has no body, so there is nothing left
        // to learn from it.
        if (s->file_position >= s->file_size)
            break;
        uint32_t type = MP4_FOURCC(h[4], h[5], h[6], h[7]);
        uint64_t box_size = be32(h);
        // A size of 1 means that a 64-bit size follows the type. The fread continues right behind
        // the eight bytes just read. Taking 8 off the large size lets the code below treat both
        // header forms alike: a large size of 100 gives box_size 92 and a body of 84, which is 100
        // less the 16 header bytes.
        if (box_size == 1) {
            uint8_t l[8];
            got = fread(l, 1, 8, s->file);
            s->file_position += got;
            if (got < 8)
                break;
            uint64_t large = be64(l);
            if (large < 16)
                break;
            box_size = large - 8;
        }
        // A size smaller than its own header, or nesting deeper than kMaxDepth, ends the walk
        // without refusing the file; the tables found so far are still used.
        if (box_size < 8 || d + 1 > kMaxDepth)
            break;
        d++;
        level_remaining[d] = box_size;

        uint64_t body_start = s->file_position;
        uint64_t body = box_size - 8;
        // Fields and tables are read only from what the box and the file
        // both hold, so a forged box size cannot make a table look as if it
        // fitted.
        uint64_t body_end = body <= UINT64_MAX - body_start ? body_start + body : UINT64_MAX;
        BodyReader br{s->file, body_start, body_end < s->file_size ? body_end : s->file_size};
        BoxAction action = BoxAction::Skip;
        // Set when a table of the selected track has zero entries. A break inside the switch
        // leaves only the switch, so the refusal itself waits until after it.
        bool refused = false;
        // A current_handler of 0 means that no usable track is open, so it never matches, even if
        // the caller asks for handler type 0. The sample table boxes are skipped while this is
        // false.
        bool selected = current_handler != 0 && current_handler == handler_type;

        switch (type) {
        case MP4_FOURCC('m', 'o', 'o', 'v'):
        case MP4_FOURCC('t', 'r', 'a', 'k'):
        case MP4_FOURCC('m', 'd', 'i', 'a'):
        case MP4_FOURCC('m', 'i', 'n', 'f'):
        case MP4_FOURCC('g', 'm', 'i', 'n'):
        case MP4_FOURCC('d', 'i', 'n', 'f'):
        case MP4_FOURCC('a', 'l', 'i', 's'):
        case MP4_FOURCC('s', 't', 'b', 'l'):
        case MP4_FOURCC('u', 'd', 't', 'a'):
            action = BoxAction::Container;
            break;
        case MP4_FOURCC('m', 'v', 'h', 'd'): {
            action = BoxAction::Fields;
            uint8_t b[32];
            if (br.read(b, 4)) {
                // Version 1 stores the two dates and the duration in 64 bits, which moves the
                // timescale from byte 12 to 20 and the duration from 16 to 24. The duration is
                // kept in 32 bits either way.
                bool v1 = b[0] == 1;
                if (br.read(b + 4, v1 ? 28 : 16)) {
                    s->movie_timescale = be32(v1 ? b + 20 : b + 12);
                    s->movie_duration = (uint32_t)(v1 ? be64(b + 24) : be32(b + 16));
                }
            }
            break;
        }
        // Read for every track, selected or not, because the handler that identifies a track comes
        // later. The values wait in the media_ members until stts copies them for a selected
        // track.
        case MP4_FOURCC('m', 'd', 'h', 'd'): {
            action = BoxAction::Fields;
            uint8_t b[36];
            if (br.read(b, 4)) {
                bool v1 = b[0] == 1;
                if (br.read(b + 4, v1 ? 32 : 20)) {
                    uint64_t ctime = v1 ? be64(b + 4) : be32(b + 4);
                    uint32_t ts = be32(v1 ? b + 20 : b + 12);
                    uint64_t dur = v1 ? be64(b + 24) : be32(b + 16);
                    s->creation_time = (uint32_t)(ctime - kMacEpochOffset);
                    s->media_timescale = ts;
                    s->media_duration = (uint32_t)dur;
                    // Keeps the length in seconds of the first track that has a non-zero one;
                    // later tracks do not replace it.
                    if (s->first_track_length == 0.0 && ts != 0)
                        s->first_track_length = (float)((double)dur / ts);
                }
            }
            break;
        }
        case MP4_FOURCC('h', 'd', 'l', 'r'): {
            action = BoxAction::Fields;
            uint8_t b[12];
            if (br.read(b, 12)) {
                uint32_t handler = MP4_FOURCC(b[8], b[9], b[10], b[11]);
                // A QuickTime track can carry a second hdlr that names its data handler, 'alis' or
                // 'url '. Taking that one would hide the media handler found before it and
                // deselect the track.
                if (handler != MP4_FOURCC('a', 'l', 'i', 's') && handler != MP4_FOURCC('u', 'r', 'l', ' '))
                    current_handler = handler;
            }
            break;
        }
        case MP4_FOURCC('s', 't', 's', 'd'): {
            if (!selected)
                break;
            action = BoxAction::Fields;
            // Bytes 12 to 15 hold the format of the first sample description, the only one
            // compared. Clearing current_handler on a mismatch makes the walk skip the remaining
            // tables of this track.
            uint8_t b[16];
            if (!br.read(b, 16)) {
                // Without a readable format the track cannot be told to be
                // telemetry; a track found earlier must not be lost to it.
                current_handler = 0;
                fprintf(stderr,
                        "Warning: '%s' has a metadata track whose sample description cannot be "
                        "read; it is ignored.\n",
                        path);
            } else if (MP4_FOURCC(b[12], b[13], b[14], b[15]) != sample_format) {
                current_handler = 0;
            } else {
                // A new track of the asked kind: its tables replace those of
                // any earlier one as a whole, never table by table.
                release_tables(s);
            }
            break;
        }
        case MP4_FOURCC('s', 't', 't', 's'): {
            if (!selected)
                break;
            action = BoxAction::Fields;
            uint8_t b[8];
            if (!br.read(b, 8))
                break;
            uint32_t n = be32(b + 4);
            // The count is checked against the bytes really left, in 64 bits so that the product
            // cannot wrap. The other tables do the same before they allocate anything.
            if ((uint64_t)n * 8 > br.left())
                break;
            s->track_timescale = s->media_timescale;
            s->track_duration = s->media_duration;
            s->metadata_length = 0.0;
            s->base_payload_duration = 0.0;
            uint32_t total = 0;
            // Each entry is a run of samples with the same duration. With a timescale of 1000, one
            // entry of 5 samples lasting 1001 ticks gives a metadata_length of 5.005 seconds.
            for (int32_t i = 0; i < (int32_t)n; i++) {
                uint8_t e[8];
                if (!br.read(e, 8))
                    break;
                int32_t c = (int32_t)be32(e), delta = (int32_t)be32(e + 4);
                if (s->track_timescale != 0)
                    s->metadata_length += (double)c * (double)delta / s->track_timescale;
                total += (uint32_t)c;
            }
            // The average payload duration in ticks of the track's timescale, not in seconds:
            // 5.005 * 1000 / 5 = 1001 in the example above. It stays 0 when it cannot be computed,
            // and the time functions take 0 as a reason to fail.
            if (total != 0 && s->track_timescale != 0) {
                double base = s->metadata_length * s->track_timescale / total;
                s->base_payload_duration = std::isfinite(base) ? base : 0.0;
            }
            break;
        }
        case MP4_FOURCC('s', 't', 's', 'c'): {
            if (!selected)
                break;
            action = BoxAction::Fields;
            uint8_t b[8];
            if (!br.read(b, 8))
                break;
            uint32_t n = be32(b + 4);
            if ((uint64_t)n * 12 > br.left())
                break;
            free(s->stsc_entries);
            s->stsc_entries = nullptr;
            s->stsc_count = 0;
            if (n == 0) {
                refused = true;
                break;
            }
            StscEntry *t = static_cast<StscEntry *>(calloc(n, sizeof(StscEntry)));
            if (!t)
                break;
            bool ok = true;
            for (uint32_t i = 0; i < n && ok; i++) {
                uint8_t e[12];
                ok = br.read(e, 12);
                if (ok)
                    t[i] = StscEntry{be32(e), be32(e + 4), be32(e + 8)};
            }
            if (!ok) {
                free(t);
                break;
            }
            s->stsc_entries = t;
            s->stsc_count = n;
            break;
        }
        case MP4_FOURCC('s', 't', 's', 'z'): {
            if (!selected)
                break;
            action = BoxAction::Fields;
            uint8_t b[12];
            if (!br.read(b, 12))
                break;
            uint32_t uniform = be32(b + 4), n = be32(b + 8);
            // A uniform size needs no table; its count is still bounded by
            // what the file could hold.
            if (uniform == 0 ? (uint64_t)n * 4 > br.left() : n > s->file_size / uniform)
                break;
            // The old sizes go only once the new count has passed its check. Table and uniform
            // size are cleared together, because size_of prefers the table and would otherwise
            // answer from a stale one.
            free(s->sample_sizes);
            s->sample_sizes = nullptr;
            s->sample_size_count = 0;
            s->uniform_size = 0;
            if (n == 0) {
                refused = true;
                break;
            }
            if (uniform != 0) {
                s->uniform_size = uniform;
                s->sample_size_count = n;
                break;
            }
            uint32_t *t = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (size_t)n));
            if (!t)
                break;
            bool ok = true;
            for (uint32_t i = 0; i < n && ok; i++) {
                uint8_t e[4];
                ok = br.read(e, 4);
                t[i] = be32(e);
            }
            if (!ok) {
                free(t);
                break;
            }
            s->sample_sizes = t;
            s->sample_size_count = n;
            break;
        }
        case MP4_FOURCC('s', 't', 'c', 'o'):
        case MP4_FOURCC('c', 'o', '6', '4'): {
            if (!selected)
                break;
            action = BoxAction::Fields;
            // co64 holds 64-bit offsets and stco 32-bit ones. Both end up in the same 64-bit
            // table, so later code need not tell them apart.
            bool wide = type == MP4_FOURCC('c', 'o', '6', '4');
            uint8_t b[8];
            if (!br.read(b, 8))
                break;
            uint32_t n = be32(b + 4);
            if (n == 0) {
                refused = true;
                break;
            }
            unsigned entry = wide ? 8 : 4;
            if ((uint64_t)n * entry > br.left())
                break;
            free(s->chunk_offsets);
            s->chunk_offsets = nullptr;
            s->chunk_count = 0;
            uint64_t *t = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * (size_t)n));
            if (!t)
                break;
            bool ok = true;
            for (uint32_t i = 0; i < n && ok; i++) {
                uint8_t e[8];
                ok = br.read(e, entry);
                t[i] = wide ? be64(e) : be32(e);
            }
            if (!ok) {
                free(t);
                break;
            }
            s->chunk_offsets = t;
            s->chunk_count = n;
            break;
        }
        default:
            break;
        }
        if (refused)
            return refuse(s);

        // Move to what follows: a container's first child, or past the box.
        if (action == BoxAction::Container) {
            s->file_position = body_start;
        } else {
            // However much of the body was read, the walk resumes at its declared end. A body that
            // reaches or passes the end of the file sends it to file_size, where the next header
            // read delivers nothing and the loop stops.
            uint64_t consumed = br.pos - body_start;
            s->file_position = body_start + consumed;
            if (consumed != body) {
                if (body_start <= s->file_size && body < s->file_size - body_start)
                    s->file_position = body_start + body;
                else
                    s->file_position = s->file_size;
            }
        }

        // Level accounting: a container's header, or a whole box, is used up
        // in every open level around it.
        uint64_t used = action == BoxAction::Container ? 8 : box_size;
        // Goes from the innermost level outwards. A level with no more than 8 bytes left over is
        // closed, since that is at most a bare header. For example, a container of 100 bytes has
        // 92 left after its header; a child of 92 bytes closes its own level and then the
        // container's, and d returns to 0.
        for (int i = d; i >= 1; i--) {
            if (level_remaining[i] == 0)
                break;
            if (level_remaining[i] <= used + 8) {
                for (int j = i; j <= kMaxDepth; j++)
                    level_remaining[j] = 0;
                d = i - 1;
            } else {
                level_remaining[i] -= used;
            }
        }
        // Stops when the file ended inside the fields, or when the body was too small for even the
        // first read. Tables stored before this point are kept and judged below.
        if (action == BoxAction::Fields && (br.delivered == 0 || br.short_read))
            break;
    }

    if (!build_offsets(s))
        return refuse(s);
    // Once each sample has its own offset the chunk table has served its purpose; only the
    // computed form still reads it.
    if (!s->computed_offsets) {
        free(s->chunk_offsets);
        s->chunk_offsets = nullptr;
        s->chunk_count = 0;
    }
    if (!has_sizes(s) || !has_offsets(s))
        return refuse(s);
    return s;
}

// Looks for one GPMF box among the file's metadata instead of a track, and presents its content as
// a single payload. Unlike OpenMP4Source, it returns a source with no payloads when there is no
// such box, so callers need to check GetNumberPayloads.
Mp4PayloadSource *OpenMP4SourceUDTA(const char *path)
{
    if (!path)
        return nullptr;
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size < 64)
        return nullptr;
    Mp4PayloadSource *s = static_cast<Mp4PayloadSource *>(calloc(1, sizeof(Mp4PayloadSource)));
    if (!s)
        return nullptr;
    s->file_size = (uint64_t)st.st_size;
    s->file = fopen(path, "rb");
    if (!s->file)
        return refuse(s);
    uint64_t pos = 0;
    // Written as a subtraction so that a position near the end cannot overflow. The size check
    // below keeps pos from ever passing file_size.
    while (pos < s->file_size && s->file_size - pos >= 8) {
        uint8_t h[16];
        if (read_at(s->file, pos, h, 8) != 8)
            break;
        uint64_t size = be32(h), header = 8;
        if (size == 1) {
            if (fread(h + 8, 1, 8, s->file) != 8)
                break;
            size = be64(h + 8);
            header = 16;
        }
        if (size < header || size > s->file_size - pos)
            break;
        uint32_t type = MP4_FOURCC(h[4], h[5], h[6], h[7]);
        if (type == MP4_FOURCC('G', 'P', 'M', 'F')) {
            uint64_t content = size - header;
            if (content == 0 || content > UINT32_MAX)
                break;
            s->sample_sizes = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
            s->sample_offsets = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
            if (!s->sample_sizes || !s->sample_offsets)
                return refuse(s);
            s->sample_sizes[0] = (uint32_t)content;
            // The payload starts behind the header: a box at 1000 with a size of 508 gives offset
            // 1008 and 500 bytes.
            s->sample_offsets[0] = pos + header;
            s->sample_size_count = 1;
            s->payload_count = 1;
            // A nominal length of one second, as no track supplies a real one.
            // base_payload_duration stays 0, so GetPayloadTime and GetPayloadRationalTime report
            // failure and GetGPMFSampleRate returns 0.
            s->first_track_length += 1.0;
            s->metadata_length += 1.0;
            break;
        }
        if (type == MP4_FOURCC('m', 'o', 'o', 'v') || type == MP4_FOURCC('u', 'd', 't', 'a'))
            pos += header;  // walk into its children
        else
            pos += size;
    }
    return s;
}

uint32_t GetNumberPayloads(Mp4PayloadSource *source)
{
    return source ? source->payload_count : 0;
}

// 0 stands for a bad source or index as well as for a sample that is really empty; GetPayload
// rejects both.
uint32_t GetPayloadSize(Mp4PayloadSource *source, uint32_t index)
{
    if (!source || !has_sizes(source) || index >= source->sample_size_count)
        return 0;
    return size_of(source, index);
}

// For computed offsets this moves the cursor kept in the source, so even a lookup changes it.
// Going forward costs one step per sample, while going back to an earlier index starts again from
// sample 0.
bool GetPayloadOffset(Mp4PayloadSource *source, uint32_t index, uint64_t *offset)
{
    if (!source || !offset || index >= source->payload_count)
        return false;
    if (source->sample_offsets) {
        *offset = source->sample_offsets[index];
        return true;
    }
    if (!source->computed_offsets || index >= source->sample_size_count)
        return false;
    // Payloads are mostly read in order, so the computation goes on from
    // where the last one stopped.
    if (index < source->at_sample)
        offsets_restart(source);
    while (source->at_sample < index)
        offsets_advance(source);
    *offset = source->at_offset;
    return true;
}

// Takes over buffer, which may be null, and returns the block that replaces it. On failure the
// buffer is freed and null returned, so callers must overwrite their pointer with the result, as
// look_for does. Only with a null source is buffer left to the caller.
uint32_t *GetPayload(Mp4PayloadSource *source, uint32_t *buffer, uint32_t index)
{
    if (!source)
        return nullptr;
    uint64_t offset = 0;
    if (index >= source->payload_count || index >= source->sample_size_count || !source->file ||
        !has_sizes(source) || !GetPayloadOffset(source, index, &offset)) {
        free(buffer);
        return nullptr;
    }
    uint32_t size = size_of(source, index);
    // Offset and size come from the file's tables, so the range is checked against the real file
    // size before any memory is asked for.
    if (size == 0 || offset > source->file_size || size > source->file_size - offset) {
        free(buffer);
        return nullptr;
    }
    // The payload is walked as 32-bit words: whole words, zero padded.
    size_t alloc = ((size_t)size + 3) & ~(size_t)3;
    uint32_t *out = static_cast<uint32_t *>(realloc(buffer, alloc));
    if (!out) {
        free(buffer);
        return nullptr;
    }
    // Must come before the read: it clears the last word, and the read then overwrites all but the
    // padding. A payload of 5 bytes takes 8, of which the last 3 stay zero.
    memset(reinterpret_cast<uint8_t *>(out) + alloc - 4, 0, 4);
    if (read_at(source->file, offset, out, size) != size) {
        free(out);
        return nullptr;
    }
    source->file_position = offset + size;
    return out;
}

void FreePayload(uint32_t *buffer)
{
    free(buffer);
}

// Returns 0 on success and 1 on failure, in which case start and end are left alone. Each payload
// is given the average duration, so with 1001 ticks at a timescale of 1000, index 2 runs from
// 2.002 to 3.003 seconds, plus the creation time in seconds since 1970. The index is not checked
// against the payload count.
uint32_t GetPayloadTime(Mp4PayloadSource *source, uint32_t index, double *start, double *end)
{
    if (!source || !has_offsets(source) || source->base_payload_duration == 0.0 ||
        source->track_timescale == 0 || !start || !end)
        return 1;
    double base = source->base_payload_duration, ts = source->track_timescale;
    *start = (double)index * base / ts + (double)source->creation_time;
    *end = (double)(uint32_t)(index + 1) * base / ts + (double)source->creation_time;
    return 0;
}

// Converting a double that does not fit an integer type is undefined in C++, so the value goes
// through int64_t and keeps its low 32 bits: 4294967301.0 becomes 5. Values that are not finite,
// or too near the 64-bit limits, give 0.
static int32_t to_int32_truncated(double v)
{
    if (!std::isfinite(v))
        return 0;
    if (v >= 9.2e18 || v <= -9.2e18)
        return 0;
    return (int32_t)(uint32_t)(uint64_t)(int64_t)v;
}

// The same interval as GetPayloadTime, but in ticks and without the creation time: index 2 at 1001
// ticks gives 2002 and 3003. Dividing by timescale gives seconds.
uint32_t GetPayloadRationalTime(Mp4PayloadSource *source, uint32_t index, int32_t *start,
                                int32_t *end, uint32_t *timescale)
{
    if (!source || !has_offsets(source) || source->base_payload_duration == 0.0 ||
        source->track_timescale == 0 || !start || !end || !timescale)
        return 1;
    *start = to_int32_truncated((double)index * source->base_payload_duration);
    *end = to_int32_truncated((double)(uint32_t)(index + 1) * source->base_payload_duration);
    *timescale = source->track_timescale;
    return 0;
}

float GetDuration(Mp4PayloadSource *source)
{
    return source ? (float)source->metadata_length : 0.0f;
}

// Moves file_position forward and stops it at file_size, also when the seek fails. Payload reads
// are not affected, as they seek to absolute offsets.
void LongSeek(Mp4PayloadSource *source, uint64_t count)
{
    if (!source || count == 0)
        return;
    if (count < source->file_size && source->file_position < source->file_size - count) {
        if (source->file && seek_to(source->file, source->file_position + count))
            source->file_position += count;
        else
            source->file_position = source->file_size;
    } else {
        source->file_position = source->file_size;
    }
}

// Also serves sources whose opening failed halfway, so each member may still be null.
void CloseSource(Mp4PayloadSource *source)
{
    if (!source)
        return;
    if (source->file)
        fclose(source->file);
    release_tables(source);
    free(source->sample_offsets);
    free(source);
}

namespace {

// What one payload says about the stream with a key.
struct StreamSighting {
    bool found = false;
    uint32_t samples = 0;       // samples of the key's KLV in this payload
    bool has_tsmp = false;
    uint32_t tsmp = 0;          // total samples so far, this payload included
    bool has_stmp = false;
    uint64_t stmp = 0;          // stamp of the payload's first sample
    bool has_timo = false;
    double timo = 0.0;          // seconds
};

// Reads one payload and finds the first KLV with the key in it. The buffer is handed from call to
// call to save allocations and is null after a failed read; the caller frees the last one.
StreamSighting look_for(Mp4PayloadSource *source, uint32_t index, uint32_t key, uint32_t **buffer)
{
    StreamSighting seen;
    uint32_t size = GetPayloadSize(source, index);
    *buffer = GetPayload(source, *buffer, index);
    if (!*buffer)
        return seen;
    GpmfStreamState ms;
    if (GPMF_Init(&ms, *buffer, size) != GPMF_RESULT_OK)
        return seen;
    if (GPMF_FindNext(&ms, key, GPMF_FLAG_RECURSE) == GPMF_RESULT_OK) {
        seen.found = true;
        seen.samples = GPMF_Repeat(&ms);
        GpmfStreamState meta;
        // TSMP, STMP and TIMO are searched backwards from the key. Each search starts from a fresh
        // copy, because it moves the state it is given.
        GPMF_CopyState(&ms, &meta);
        if (GPMF_FindPrev(&meta, MP4_FOURCC('T', 'S', 'M', 'P'), GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK) {
            int32_t v = 0;
            if (GPMF_ScaledData(&meta, &v, sizeof(v), 0, 1, 'l') == GPMF_RESULT_OK) {
                seen.has_tsmp = true;
                seen.tsmp = (uint32_t)v;
            }
        }
        GPMF_CopyState(&ms, &meta);
        // The stamp is read as raw big-endian bytes, so anything but an 8-byte structure is passed
        // over.
        if (GPMF_FindPrev(&meta, MP4_FOURCC('S', 'T', 'M', 'P'), GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK &&
            GPMF_StructSize(&meta) == 8 && GPMF_RawDataSize(&meta) >= 8) {
            const uint8_t *p = static_cast<const uint8_t *>(GPMF_RawData(&meta));
            seen.has_stmp = true;
            seen.stmp = be64(p);
        }
        GPMF_CopyState(&ms, &meta);
        if (GPMF_FindPrev(&meta, MP4_FOURCC('T', 'I', 'M', 'O'), GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK) {
            double v = 0;
            if (GPMF_ScaledData(&meta, &v, sizeof(v), 0, 1, 'd') == GPMF_RESULT_OK) {
                seen.has_timo = true;
                seen.timo = v;
            }
        }
    }
    GPMF_Free(&ms);
    return seen;
}

}  // namespace

// Returns samples per second, or 0 when no rate can be found. The first estimate divides the
// samples by the time of the payloads that hold them; flag bit 0 then asks for a line fitted
// through all payloads, and without it the stream's own stamps may refine the estimate. first_time
// and last_time are written only if both are given and a rate was found, and they do not include
// the creation time.
double GetGPMFSampleRate(Mp4PayloadSource *source, uint32_t key, uint32_t flags, double *first_time,
                         double *last_time)
{
    if (!source || source->payload_count == 0 || source->base_payload_duration == 0.0 ||
        source->track_timescale == 0)
        return 0.0;
    double unit = source->base_payload_duration / source->track_timescale;  // seconds per payload
    uint32_t *buffer = nullptr;
    uint32_t n = source->payload_count;
    std::vector<double> xs, ys;  // payload end time, cumulative samples at that end
    // UINT32_MAX marks that the key has not been seen yet.
    uint32_t first = UINT32_MAX, last = 0;
    StreamSighting first_seen, last_seen;
    uint64_t cumulative = 0, before_first = 0;
    for (uint32_t i = 0; i < n; i++) {
        StreamSighting seen = look_for(source, i, key, &buffer);
        if (!seen.found)
            continue;
        if (first == UINT32_MAX) {
            first = i;
            first_seen = seen;
            // Samples taken before the first payload seen here, from its running total: a total of
            // 600 with 200 samples in the payload leaves 400. Without a usable total, counting
            // starts at 0.
            before_first = seen.has_tsmp && seen.tsmp >= seen.samples ? seen.tsmp - seen.samples : 0;
            cumulative = before_first;
        }
        cumulative += seen.samples;
        last = i;
        last_seen = seen;
        xs.push_back((double)(i + 1) * unit);
        ys.push_back((double)cumulative);
    }
    FreePayload(buffer);
    if (first == UINT32_MAX)
        return 0.0;

    // The stream's running total is preferred, as it also covers samples of payloads in between
    // that could not be read. The span likewise runs from the first to the last sighting, gaps
    // included. 1000 samples over five payloads of 1.001 seconds give about 199.8 per second.
    double total = last_seen.has_tsmp ? (double)last_seen.tsmp - (double)before_first
                                      : (double)(cumulative - before_first);
    double span = (double)(last + 1 - first) * unit;
    double rate = span > 0 ? total / span : 0.0;
    double start = (double)first * unit;

    // A least squares line through payload end times and cumulative counts, whose slope is the
    // rate. With 200, 400 and 600 samples at 1, 2 and 3 seconds, sxy is 400 and sxx is 2, so the
    // rate is 200 and the start is 2 - 400 / 200 = 0.
    if ((flags & 1) && xs.size() >= 2) {
        double mx = 0, my = 0;
        for (size_t i = 0; i < xs.size(); i++) {
            mx += xs[i];
            my += ys[i];
        }
        mx /= xs.size();
        my /= xs.size();
        double sxy = 0, sxx = 0;
        for (size_t i = 0; i < xs.size(); i++) {
            sxy += (xs[i] - mx) * (ys[i] - my);
            sxx += (xs[i] - mx) * (xs[i] - mx);
        }
        // A slope of zero or less would make the division for start meaningless, so the payload
        // estimate is then kept.
        if (sxx > 0 && sxy > 0) {
            rate = sxy / sxx;
            // Time at which the first sample of the track was taken.
            start = mx - (my - (double)before_first) / rate;
        }
    } else if (first_seen.has_stmp && last_seen.has_stmp && last > first &&
               last_seen.stmp > first_seen.stmp && rate > 0) {
        // Stamps mark the first sample of a payload, so the samples of the last payload lie
        // outside the stamped interval and are taken off.
        double samples_between =
            (double)(cumulative - last_seen.samples) - (double)before_first;
        double stamps = (double)(last_seen.stmp - first_seen.stmp);
        // The unit of the stamps is not known, so powers of ten from 1e9 down to 1 per second are
        // tried until the rate lands within 10 % of the estimate. With 800 samples over 4000000
        // stamp units, 1e6 gives 4 seconds and 200 per second. The steps are too far apart for two
        // units to match; if none does, the estimate stands.
        for (double u = 1e9; u >= 1.0; u /= 10.0) {
            double r = samples_between / (stamps / u);
            if (r >= 0.9 * rate && r <= 1.1 * rate) {
                rate = r;
                break;
            }
        }
    }
    if (rate <= 0 || !std::isfinite(rate))
        return 0.0;
    if (first_time && last_time) {
        // The last sample lies total - 1 intervals after the first, since the first one falls on
        // start itself. TIMO of the first payload shifts both times equally.
        double offset = first_seen.has_timo ? first_seen.timo : 0.0;
        *first_time = start + offset;
        *last_time = start + (total > 0 ? (total - 1) / rate : 0.0) + offset;
    }
    return rate;
}
