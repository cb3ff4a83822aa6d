/*
 * Walks, checks, edits and converts a GPMF payload, which is a run of 32-bit words holding
 * key-length-value items (KLVs) that may nest. GPMF_Init borrows the buffer and measures it; the
 * GpmfStreamState is then a cursor that GPMF_Next, GPMF_FindNext and GPMF_FindPrev move, while the
 * accessors read the KLV under it. Position, level and words left per level must change together,
 * or the bounds checks stop holding. GPMF_FormattedData gives samples in host order, decompressing
 * if needed; GPMF_ScaledData adds type conversion, scales and an axis matrix. GPMF_Decompress may
 * attach a codebook to the state, which GPMF_Free releases.
 */
#include "GPMF_parser.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the walker reads header words in little-endian order");

namespace {

// These keys are compared directly with words as loaded from the buffer, so no byte swap is needed
// when looking for them.
constexpr uint32_t KEY_DEVC = GPMF_KEY('D', 'E', 'V', 'C');
constexpr uint32_t KEY_DVID = GPMF_KEY('D', 'V', 'I', 'D');
constexpr uint32_t KEY_DVNM = GPMF_KEY('D', 'V', 'N', 'M');
constexpr uint32_t KEY_TYPE = GPMF_KEY('T', 'Y', 'P', 'E');
constexpr uint32_t KEY_SCAL = GPMF_KEY('S', 'C', 'A', 'L');
constexpr uint32_t KEY_MTRX = GPMF_KEY('M', 'T', 'R', 'X');
constexpr uint32_t KEY_ORIN = GPMF_KEY('O', 'R', 'I', 'N');
constexpr uint32_t KEY_ORIO = GPMF_KEY('O', 'R', 'I', 'O');

// The three types without an element size of their own: a nest holds further KLVs, a compressed
// KLV starts with an inner header word, and a complex one takes its layout from a TYPE KLV found
// before it.
constexpr uint32_t TYPE_NEST = 0;
constexpr uint32_t TYPE_COMPRESSED = '#';
constexpr uint32_t TYPE_COMPLEX = '?';

// Element sizes, indexed by letter - 'B', for 'B' to 's'.
uint32_t element_size(uint32_t t)
{
    // Zero means "no fixed element size". Callers test for it before dividing by the result, and
    // type_valid uses it to refuse unknown letters.
    switch (t) {
    case 'b': case 'B': case 'c': return 1;
    case 's': case 'S': return 2;
    case 'l': case 'L': case 'f': case 'F': case 'q': return 4;
    case 'j': case 'J': case 'd': case 'Q': return 8;
    case 'G': case 'U': return 16;
    default: return 0;
    }
}

int32_t swap_unit(uint32_t t)
{
    // The unit is what gets byte-reversed, not the element: 'F', 'G' and 'U' occupy 4 or 16 bytes
    // but keep their byte order, hence 1. Unknown letters give -1, so that they differ from types
    // that need no swap.
    switch (t) {
    case 'b': case 'B': case 'c': case 'F': case 'G': case 'U': case 'u': return 1;
    case 's': case 'S': return 2;
    case 'l': case 'L': case 'f': case 'q': return 4;
    case 'j': case 'J': case 'd': case 'Q': return 8;
    default: return -1;
    }
}

// The header's bytes in the file are type, sample size, repeat high, repeat low. Loaded
// little-endian, the type is the lowest byte and the two repeat bytes have to be exchanged. For
// 'l', 12, 0, 5 this gives size 12, repeat 5, 60 bytes and 15 words.
inline uint32_t h_type(uint32_t h) { return h & 0xff; }
inline uint32_t h_size(uint32_t h) { return (h >> 8) & 0xff; }
inline uint32_t h_repeat(uint32_t h) { return ((h >> 16) & 0xff) << 8 | ((h >> 24) & 0xff); }
inline uint32_t h_bytes(uint32_t h) { return h_size(h) * h_repeat(h); }
// Values are padded to whole words, so 6 bytes take 2 words. The largest product, 255 * 65535,
// still fits 32 bits.
inline uint32_t h_words(uint32_t h) { return (h_bytes(h) + 3) >> 2; }

bool key_char_ok(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

// Tests the four bytes one at a time. A zero byte is refused, so a padding word can never pass as
// a key.
bool key_ok(uint32_t key)
{
    for (int i = 0; i < 4; i++)
        if (!key_char_ok((uint8_t)(key >> (8 * i))))
            return false;
    return true;
}

bool type_valid(uint32_t t)
{
    return t == TYPE_NEST || t == TYPE_COMPRESSED || t == TYPE_COMPLEX ||
           (t >= 'B' && t <= 's' && element_size(t) != 0);
}

inline bool has_header(const GpmfStreamState *ms)
{
    // Both header words must lie in the buffer. The sum is 64-bit so that a position near the
    // 32-bit limit does not wrap to a small number and pass.
    return ms && ms->buffer && (uint64_t)ms->position + 1 < ms->buffer_words;
}

// Words the KLV at the current position may occupy: what is left of its
// level, or of the buffer at level 0 before the device's size is known.
uint64_t room(const GpmfStreamState *ms)
{
    // Clamping keeps the array index in range even when the state holds a level at or above the
    // limit.
    uint32_t level = ms->nest_level < GPMF_NEST_LIMIT ? ms->nest_level : GPMF_NEST_LIMIT - 1;
    uint64_t left = ms->buffer_words > ms->position ? ms->buffer_words - ms->position : 0;
    uint32_t r = ms->nest_remaining[level];
    // Zero words left has two meanings: at level 0 no device is being tracked yet, so the buffer
    // is the bound; deeper down the level is used up and nothing more fits.
    if (r == 0)
        return level == 0 ? left : 0;
    return r < left ? r : left;
}

bool klv_fits(const GpmfStreamState *ms)
{
    if (!has_header(ms))
        return false;
    // The two header words count too: a value of 15 words needs room for 17.
    return 2 + (uint64_t)h_words(ms->buffer[ms->position + 1]) <= room(ms);
}

const uint8_t *klv_bytes(const GpmfStreamState *ms)
{
    return reinterpret_cast<const uint8_t *>(ms->buffer + ms->position + 2);
}

// Skips zero words inside the current level; false at the buffer's end.
bool skip_padding(GpmfStreamState *ms)
{
    uint32_t level = ms->nest_level;
    // Position and words left move in step, so their sum keeps pointing at the end of the level.
    // At level 0 before a device is entered nothing is left by this count, so no word is skipped.
    while (ms->position < ms->buffer_words && ms->nest_remaining[level] > 0 &&
           ms->buffer[ms->position] == 0) {
        ms->position++;
        ms->nest_remaining[level]--;
    }
    return ms->position < ms->buffer_words;
}

// Recovers only when both flags are given, by giving up the rest of the current level and going on
// after it. The result is then SkipLevel's, which may be OK with the state standing on a later
// KLV.
uint32_t structure_error(GpmfStreamState *ms, uint32_t flags)
{
    if ((flags & GPMF_FLAG_RECURSE) && (flags & GPMF_FLAG_TOLERANT))
        return SkipLevel(ms);
    return GPMF_RESULT_BAD_STRUCTURE;
}

// Records where the device header is and how many words of content it has, then steps past the two
// header words. With GPMF_FLAG_RECURSE the state is left on the device's first child; without it
// the position also passes the content.
void enter_device(GpmfStreamState *ms, uint32_t words, uint32_t flags)
{
    ms->level_parent[0] = ms->position;
    ms->nest_remaining[0] = words;
    ms->position += 2;
    if (!(flags & GPMF_FLAG_RECURSE))
        ms->position += words;
}

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

}  // namespace

uint32_t GPMF_SizeofType(uint32_t type)
{
    return type >= 'B' && type <= 's' ? element_size(type) : 0;
}

int32_t GPMFTypeEndianSize(uint32_t type)
{
    // The range reaches 'u', unlike that of GPMF_SizeofType, because 'u' has a swap unit but no
    // element size.
    return type >= 'B' && type <= 'u' ? swap_unit(type) : -1;
}

// Accepts a payload that begins with at least one DEVC and sets the buffer's extent to the end of
// the leading devices. The buffer is not copied and must outlive the state. Sizes come from the
// headers, so nothing inside a device is checked here; GPMF_Validate does that.
uint32_t GPMF_Init(GpmfStreamState *ms, uint32_t *buffer, uint32_t bytes)
{
    if (!ms || !buffer || bytes == 0)
        return GPMF_RESULT_MEMORY;
    // This also clears the codebook pointer, so a state that owns a codebook has to go through
    // GPMF_Free before it is initialised again. After a later error return the buffer stays null,
    // which makes has_header refuse the state.
    memset(ms, 0, sizeof(*ms));
    if (bytes < 8)
        return GPMF_RESULT_BAD_STRUCTURE;
    uint64_t n = 0;
    // Walk the leading chain of devices; a header is read only when it lies
    // wholly inside the payload.
    while ((n + 2) * 4 <= bytes && buffer[n] == KEY_DEVC) {
        // With 40 bytes and a first device of 4 content words, n becomes 6. The header at word 6
        // would end at byte 32, so it may be read; if it is not a DEVC the walk ends and the
        // extent stays 6 words.
        n += 2 + (uint64_t)h_words(buffer[n + 1]);
        if ((n + 1) * 4 >= bytes)
            break;
    }
    // No progress means that the first key is not DEVC; the other test catches a last device that
    // claims more words than the payload has.
    if (n == 0 || (uint64_t)bytes < n * 4)
        return GPMF_RESULT_BAD_STRUCTURE;
    ms->buffer = buffer;
    ms->buffer_words = (uint32_t)n;
    return GPMF_RESULT_OK;
}

// Puts the cursor back to the first device but keeps the buffer, its extent and the codebook.
// Clearing level 0 is enough, since GPMF_Next fills in the deeper levels' counts as it enters
// them.
uint32_t GPMF_ResetState(GpmfStreamState *ms)
{
    if (!ms)
        return GPMF_RESULT_MEMORY;
    ms->position = 0;
    ms->nest_level = 0;
    ms->device_count = 0;
    ms->device_id = 0;
    ms->level_parent[0] = 0;
    ms->nest_remaining[0] = 0;
    ms->seek_mark[0] = 0;
    ms->device_name[0] = 0;
    return GPMF_RESULT_OK;
}

uint32_t GPMF_CopyState(const GpmfStreamState *from, GpmfStreamState *to)
{
    if (!from || !to)
        return GPMF_RESULT_MEMORY;
    // The codebook pointer is copied as well, so both states then refer to one table, and it must
    // be freed through only one of them.
    memcpy(to, from, sizeof(*to));
    return GPMF_RESULT_OK;
}

// Leaves the current KLV by entering a device, descending into a nest or stepping over the value,
// then skips padding, climbs out of levels that are used up and checks the KLV it lands on. On an
// error the state may already have moved; GPMF_FindNext keeps a copy for that reason. The loop
// repeats only to step over unknown types.
uint32_t GPMF_Next(GpmfStreamState *ms, uint32_t flags)
{
    if (!ms)
        return GPMF_RESULT_MEMORY;
    if (!has_header(ms))
        return GPMF_RESULT_BUFFER_END;
    for (;;) {
        uint32_t pos = ms->position, level = ms->nest_level;
        if (level >= GPMF_NEST_LIMIT || !has_header(ms))
            return GPMF_RESULT_BAD_STRUCTURE;
        uint32_t key = ms->buffer[pos], h = ms->buffer[pos + 1];
        uint32_t w = h_words(h);
        uint64_t klv = 2 + (uint64_t)w;
        uint32_t r = ms->nest_remaining[level];

        // Move past the current KLV.
        if (r == 0) {
            // With no count for the level, only a device at level 0 that lies wholly inside the
            // buffer can be entered.
            if (level != 0 || pos + klv > ms->buffer_words)
                return structure_error(ms, flags);
            if (h_type(h) != TYPE_NEST || key != KEY_DEVC)
                return GPMF_RESULT_BAD_STRUCTURE;
            enter_device(ms, w, flags);
        } else if (r < klv) {
            return structure_error(ms, flags);
        } else if (h_type(h) == TYPE_NEST && key == KEY_DEVC && level == 0) {
            enter_device(ms, w, flags);
        } else if (h_type(h) == TYPE_NEST && (flags & GPMF_FLAG_RECURSE)) {
            if (level + 1 >= GPMF_NEST_LIMIT)
                return GPMF_RESULT_BAD_STRUCTURE;
            ms->level_parent[level] = pos;
            // The whole child is taken off the parent's count before descending, so nothing needs
            // updating when the child ends. With 20 words left and a nest of 6 content words, the
            // parent keeps 12 and the new level starts with 6.
            ms->nest_remaining[level] = r - (uint32_t)klv;
            level++;
            ms->nest_level = level;
            ms->nest_remaining[level] = w;
            ms->position = pos + 2;
        } else {
            // Without recursion a KLV that exactly fills the rest of its level has no sibling
            // after it. The position is left on it, so the caller can still read it.
            if (!(flags & GPMF_FLAG_RECURSE) && r - w == 2)
                return GPMF_RESULT_LAST_IN_LEVEL;
            ms->position = pos + (uint32_t)klv;
            ms->nest_remaining[level] = r - (uint32_t)klv;
        }

        // Padding is skipped before climbing because these zero words are counted in the inner
        // level; the level's count has to reach zero first.
        if (!skip_padding(ms))
            return GPMF_RESULT_BUFFER_END;
        // Several levels may end at the same word, hence a loop and not a single step up.
        while (ms->nest_level > 0 && ms->nest_remaining[ms->nest_level] == 0)
            ms->nest_level--;
        if (!has_header(ms))
            return GPMF_RESULT_BUFFER_END;
        // After climbing, zero words may follow that belong to the outer level and are charged to
        // its count.
        if (!skip_padding(ms) || !has_header(ms))
            return GPMF_RESULT_BUFFER_END;

        // Check the KLV now current.
        pos = ms->position;
        key = ms->buffer[pos];
        h = ms->buffer[pos + 1];
        // A KLV with a sample size of 0 is refused, while a repeat of 0 is allowed and gives a KLV
        // of two words.
        if (!key_ok(key) || h_size(h) == 0)
            return structure_error(ms, flags);
        if (!type_valid(h_type(h))) {
            // The next round treats it like a plain KLV and moves on by the size in its header,
            // after checking that size against the level.
            if (flags & GPMF_FLAG_TOLERANT)
                continue;  // step over it
            return GPMF_RESULT_UNKNOWN_TYPE;
        }
        if (key == KEY_DVID && pos + 2 < ms->buffer_words) {
            uint32_t v = ms->buffer[pos + 2];
            // The identifier is stored big-endian: bytes 0, 0, 0, 1 give 1. It stays in the state
            // for the KLVs that follow.
            ms->device_id = __builtin_bswap32(v);
        }
        if (key == KEY_DVNM) {
            // The length is rounded up to whole words and capped at 31, so the terminator lands at
            // index 31 at the latest. A name of 6 bytes copies 8, the last two being padding.
            uint32_t n = (h_bytes(h) + 3) & ~3u;
            if (n > 31)
                n = 31;
            // This needs a bounds check of its own because the name is copied before klv_fits has
            // looked at the KLV.
            if ((uint64_t)(pos + 2) * 4 + n > (uint64_t)ms->buffer_words * 4)
                return GPMF_RESULT_BAD_STRUCTURE;
            memcpy(ms->device_name, klv_bytes(ms), n);
            ms->device_name[n] = 0;
        }
        if (klv_fits(ms))
            return GPMF_RESULT_OK;
        return structure_error(ms, flags);
    }
}

// Position plus words left is the end of the level, so one addition skips what remains of it. The
// state then climbs to the nearest level that still has words. Outer counts need no change, as
// GPMF_Next already took the child off them when it descended.
uint32_t SkipLevel(GpmfStreamState *ms)
{
    if (!ms || ms->nest_level >= GPMF_NEST_LIMIT)
        return GPMF_RESULT_BAD_STRUCTURE;
    uint32_t level = ms->nest_level;
    uint64_t pos = (uint64_t)ms->position + ms->nest_remaining[level];
    // A damaged size may point past the buffer; stopping at its end makes the has_header test
    // below report the end.
    ms->position = pos < ms->buffer_words ? (uint32_t)pos : ms->buffer_words;
    ms->nest_remaining[level] = 0;
    if (level > 0) {
        level--;
        while (level > 0 && ms->nest_remaining[level] == 0)
            level--;
        ms->nest_level = level;
    }
    if (!has_header(ms))
        return GPMF_RESULT_BUFFER_END;
    return klv_fits(ms) ? GPMF_RESULT_OK : GPMF_RESULT_BAD_STRUCTURE;
}

// Steps with GPMF_Next until the key matches. The search starts after the current KLV, so a match
// under the cursor is not found. On failure the whole state is restored, device identifier and
// name included, and GPMF_Next's code is returned.
uint32_t GPMF_FindNext(GpmfStreamState *ms, uint32_t key, uint32_t flags)
{
    if (!ms)
        return GPMF_RESULT_MEMORY;
    GpmfStreamState saved = *ms;
    if (ms->position >= ms->buffer_words)
        return GPMF_RESULT_BUFFER_END;
    for (;;) {
        uint32_t before = ms->position;
        uint32_t rc = GPMF_Next(ms, flags);
        // Each step has to move forward, otherwise damaged input could keep this loop running for
        // ever.
        if (rc == GPMF_RESULT_OK && ms->position <= before)
            rc = GPMF_RESULT_BAD_STRUCTURE;  // a walk that does not advance
        if (rc != GPMF_RESULT_OK) {
            *ms = saved;
            return rc;
        }
        if (ms->buffer[ms->position] == key)
            return GPMF_RESULT_OK;
    }
}

// KLVs have no backward links, so this goes to the first KLV of the level and walks forward up to
// the old position. It therefore returns the earliest match in the level, not the nearest one. At
// level 0 there is nothing to go back to. A failed search restores the state.
uint32_t GPMF_FindPrev(GpmfStreamState *ms, uint32_t key, uint32_t flags)
{
    if (!ms)
        return GPMF_RESULT_MEMORY;
    GpmfStreamState saved = *ms;
    if (ms->position >= ms->buffer_words || ms->nest_level == 0 ||
        ms->nest_level >= GPMF_NEST_LIMIT)
        return GPMF_RESULT_BUFFER_END;
    uint32_t level = ms->nest_level;
    uint32_t end = ms->position;
    for (;;) {
        ms->seek_mark[level] = end;
        // The parent entry is the position of the nest's header, and the level's first KLV comes
        // two words after it.
        uint32_t first = ms->level_parent[level - 1] + 2;
        if (first > end || first >= ms->buffer_words)
            break;
        // The words between the first KLV and the old position are given back, so that the level
        // still ends at the same word. With the nest at 10 and the position at 30, first is 12 and
        // 18 words return.
        ms->nest_remaining[level] += end - first;
        ms->position = first;
        while (ms->position < end) {
            if (ms->buffer[ms->position] == key)
                return GPMF_RESULT_OK;
            uint32_t before = ms->position;
            // The recursion flag is masked out so that the walk passes over nested siblings
            // instead of entering them.
            if (GPMF_Next(ms, flags & GPMF_FLAG_TOLERANT) != GPMF_RESULT_OK ||
                ms->position <= before)
                break;
        }
        if (!(flags & GPMF_FLAG_RECURSE) || level <= 1)
            break;
        level--;
        end = ms->position;
    }
    *ms = saved;
    return GPMF_RESULT_NOT_FOUND;
}

uint32_t GPMF_Key(const GpmfStreamState *ms)
{
    // Zero cannot be mistaken for a found key, because key_ok refuses zero bytes.
    if (!ms || !ms->buffer || ms->position >= ms->buffer_words)
        return 0;
    return ms->buffer[ms->position];
}

namespace {
// Header word that describes the samples: the inner one of a compressed KLV.
bool sample_header(const GpmfStreamState *ms, uint32_t *h)
{
    if (!has_header(ms))
        return false;
    *h = ms->buffer[ms->position + 1];
    // From here on type, size and repeat describe the decompressed samples, which is why the
    // accessors below give the same kind of answer for packed and plain KLVs.
    if (h_type(*h) == TYPE_COMPRESSED && ms->position + 2 < ms->buffer_words)
        *h = ms->buffer[ms->position + 2];
    return true;
}
}  // namespace

uint32_t GPMF_Type(const GpmfStreamState *ms)
{
    uint32_t h;
    // 255 marks a missing header, because 0 is the type of a nest.
    return sample_header(ms, &h) ? h_type(h) : 255;
}

uint32_t GPMF_StructSize(const GpmfStreamState *ms)
{
    uint32_t h;
    return sample_header(ms, &h) ? h_size(h) : 0;
}

uint32_t GPMF_Repeat(const GpmfStreamState *ms)
{
    uint32_t h;
    return sample_header(ms, &h) ? h_repeat(h) : 0;
}

// Bytes of the samples after decompression, without padding. GPMF_RawDataSize gives the bytes as
// stored; the two differ only for a compressed KLV.
uint32_t GPMF_FormattedDataSize(const GpmfStreamState *ms)
{
    uint32_t h;
    return sample_header(ms, &h) ? h_bytes(h) : 0;
}

uint32_t GPMF_RawDataSize(const GpmfStreamState *ms)
{
    if (!klv_fits(ms))
        return 0;
    return h_bytes(ms->buffer[ms->position + 1]);
}

// Points into the caller's buffer, where numbers are still big-endian. Only the header is checked,
// so use GPMF_RawDataSize to learn how many bytes may be read; it returns 0 when the value does
// not fit.
void *GPMF_RawData(const GpmfStreamState *ms)
{
    if (!has_header(ms))
        return nullptr;
    return ms->buffer + ms->position + 2;
}

uint32_t GPMF_NestLevel(const GpmfStreamState *ms)
{
    return has_header(ms) ? ms->nest_level : 0;
}

uint32_t GPMF_DeviceID(const GpmfStreamState *ms)
{
    return has_header(ms) ? ms->device_id : 0;
}

uint32_t GPMF_DeviceName(const GpmfStreamState *ms, char *out, uint32_t size)
{
    if (!ms || !out)
        return GPMF_RESULT_MEMORY;
    size_t len = strnlen(ms->device_name, sizeof(ms->device_name) - 1);
    // The terminator needs a byte too: a name of 5 characters requires a size of 6. Nothing is
    // written when the buffer is too small.
    if (len >= size)
        return GPMF_RESULT_MEMORY;
    memcpy(out, ms->device_name, len);
    out[len] = 0;
    return GPMF_RESULT_OK;
}

namespace {
// Expands the TYPE KLV that describes the current complex KLV; false when
// there is none or it does not expand.
bool complex_type_text(const GpmfStreamState *ms, uint32_t flags, char out[64], uint32_t *len)
{
    // The search runs on a copy so that the caller's cursor stays on the complex KLV.
    GpmfStreamState find;
    GPMF_CopyState(ms, &find);
    if (GPMF_FindPrev(&find, KEY_TYPE, flags) != GPMF_RESULT_OK)
        return false;
    uint32_t raw = GPMF_RawDataSize(&find);
    const char *text = static_cast<const char *>(GPMF_RawData(&find));
    if (!text)
        return false;
    *len = 64;
    return GPMF_ExpandComplexTYPE(text, raw, out, len) == GPMF_RESULT_OK;
}
}  // namespace

// Counts the numbers in one sample. An inner header of type 's' and size 6 gives 3; a complex
// sample has as many elements as its expanded TYPE text has letters. Nests and unknown types give
// 0.
uint32_t GPMF_ElementsInStruct(const GpmfStreamState *ms)
{
    if (!has_header(ms))
        return 0;
    uint32_t h = ms->buffer[ms->position + 1];
    uint32_t t = h_type(h);
    if (t == TYPE_COMPRESSED) {
        if (ms->position + 2 >= ms->buffer_words)
            return 0;
        uint32_t inner = ms->buffer[ms->position + 2];
        uint32_t e = GPMF_SizeofType(h_type(inner));
        return e ? h_size(inner) / e : 0;
    }
    if (t == TYPE_COMPLEX) {
        char text[64];
        uint32_t len = 0;
        if (!complex_type_text(ms, GPMF_FLAG_TOLERANT, text, &len))
            return 0;
        return len;
    }
    if (t >= 'B' && t <= 's') {
        uint32_t e = element_size(t);
        return e ? h_size(h) / e : 0;
    }
    return 0;
}

// Writes each letter as often as its bracketed count says: "f[3]L" becomes "fffL" with a size of
// 4. On entry size is the capacity of out, on success the length without the terminator; on
// failure size is unchanged, though out may be partly written.
uint32_t GPMF_ExpandComplexTYPE(const char *text, uint32_t length, char *out, uint32_t *size)
{
    if (!text || !out || !size)
        return GPMF_RESULT_MEMORY;
    uint32_t cap = *size, k = 0;
    for (uint32_t i = 0; i < length && text[i]; i++) {
        char c = text[i];
        if (c == '[') {
            bool digit_follows = i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '9';
            if (i > 0 && digit_follows) {
                uint64_t n = 0;
                uint32_t j = i + 1;
                while (j < length && text[j] >= '0' && text[j] <= '9') {
                    // The number stops growing once it reaches a million, so a long row of digits
                    // cannot overflow it, while the remaining digits are still consumed. The
                    // capacity test below ends the writing.
                    if (n < 1000000)
                        n = n * 10 + (uint64_t)(text[j] - '0');
                    j++;
                }
                // Counting starts at 1 because the letter was already written once before the
                // bracket. Counts of 0 and 1 therefore add nothing.
                for (uint64_t c2 = 1; c2 < n; c2++) {
                    if (k >= cap)
                        return GPMF_RESULT_MEMORY;
                    out[k++] = text[i - 1];
                }
                i = j;
                if (!(i < length && text[i] == ']'))
                    i--;  // the loop's step moves to what follows the digits
                continue;
            }
            // A bracket at the very start has no letter to repeat and is copied as it is;
            // elsewhere "[]" is dropped as a pair and a lone bracket by itself.
            if (i == 0) {
                if (k >= cap)
                    return GPMF_RESULT_MEMORY;
                out[k++] = c;
            } else if (i + 1 < length && text[i + 1] == ']') {
                i++;
            }
            continue;
        }
        if (k >= cap)
            return GPMF_RESULT_MEMORY;
        out[k++] = c;
    }
    // Room for the terminator is required, so exactly filling the buffer with letters is a failure
    // too.
    if (k >= cap)
        return GPMF_RESULT_MEMORY;
    out[k] = 0;
    *size = k;
    return GPMF_RESULT_OK;
}

// Adds up the element sizes of a layout: "f[3]L" gives 16. One letter without a known size makes
// the total 0, which callers compare with the size in the header. Text that is already expanded is
// accepted as well.
uint32_t GPMF_SizeOfComplexTYPE(const char *text, uint32_t length)
{
    if (!text || length == 0)
        return 0;
    char expanded[64];
    const char *use = text;
    uint32_t len = length;
    if (memchr(text, '[', length)) {
        len = sizeof(expanded);
        if (GPMF_ExpandComplexTYPE(text, length, expanded, &len) != GPMF_RESULT_OK || len == 0)
            return 0;
        use = expanded;
    }
    uint32_t total = 0;
    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = (uint8_t)use[i];
        // A TYPE value can end in zero bytes, which add nothing to the sample.
        if (c == 0)
            continue;
        uint32_t e = GPMF_SizeofType(c);
        if (e == 0)
            return 0;
        total += e;
    }
    return total;
}

namespace {
void swap_element(const uint8_t *src, uint8_t *dst, uint32_t size, bool swap)
{
    // Going through a temporary allows src and dst to be the same place, as happens when
    // decompressed data is reordered in place. Its 16 bytes cover the largest element size;
    // elements of 16 bytes are copied without reversal.
    uint8_t tmp[16];
    if (swap && (size == 2 || size == 4 || size == 8)) {
        for (uint32_t b = 0; b < size; b++)
            tmp[b] = src[size - 1 - b];
    } else {
        memcpy(tmp, src, size);
    }
    memcpy(dst, tmp, size);
}
}  // namespace

// Copies samples first to first + count - 1 to out, with numbers in host order. For a compressed
// KLV out serves as the work area as well, so it has to hold the whole decompressed value, not
// only the samples asked for.
uint32_t GPMF_FormattedData(GpmfStreamState *ms, void *out, uint32_t out_bytes, uint32_t first,
                            uint32_t count)
{
    if (!ms || !out || !has_header(ms))
        return GPMF_RESULT_MEMORY;
    uint32_t h = ms->buffer[ms->position + 1];
    if (h_type(h) == TYPE_NEST)
        return GPMF_RESULT_BAD_STRUCTURE;
    if (!klv_fits(ms))
        return GPMF_RESULT_BAD_STRUCTURE;

    uint8_t *dst = static_cast<uint8_t *>(out);
    const uint8_t *src = klv_bytes(ms);
    uint32_t type = h_type(h), ssize = h_size(h), repeat = h_repeat(h);
    if (type == TYPE_COMPRESSED) {
        if (out_bytes == 0)
            return GPMF_RESULT_MEMORY;
        uint32_t rc = GPMF_Decompress(ms, out, out_bytes);
        if (rc != GPMF_RESULT_OK)
            return rc;
        uint32_t inner = ms->buffer[ms->position + 2];
        type = h_type(inner);
        ssize = h_size(inner);
        repeat = h_repeat(inner);
        // Source and destination now share a buffer. The loop below runs forward and reads at or
        // ahead of where it writes, so no sample is overwritten before it has been read.
        src = dst;
        if (((uint64_t)first + count) * ssize > out_bytes)
            return GPMF_RESULT_MEMORY;
    }
    // The products and sums are 64-bit, so that large arguments cannot wrap and slip past the
    // limits.
    if ((uint64_t)out_bytes < (uint64_t)count * ssize || (uint64_t)first + count > repeat)
        return GPMF_RESULT_MEMORY;

    // Element plan: the size of each element of a sample, and whether it is
    // a number to put in native order (four-character codes, identifiers
    // and texts keep their bytes).
    struct Element {
        uint8_t size;
        bool swap;
    };
    std::vector<Element> plan;
    if (type == TYPE_COMPLEX) {
        char text[64];
        uint32_t len = 0;
        // The layout must add up to the sample size in the header; otherwise the element
        // boundaries would be wrong.
        if (!complex_type_text(ms, GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT, text, &len) ||
            GPMF_SizeOfComplexTYPE(text, len) != ssize)
            return GPMF_RESULT_TYPE_NOT_SUPPORTED;
        for (uint32_t i = 0; i < len; i++) {
            uint8_t t = (uint8_t)text[i];
            plan.push_back({(uint8_t)GPMF_SizeofType(t), t != 'F'});
        }
    } else if (type == 'F') {
        plan.assign(ssize, Element{1, false});
    } else {
        uint32_t e = GPMF_SizeofType(type);
        if (e == 0)
            return GPMF_RESULT_MEMORY;
        plan.assign(ssize / e, Element{(uint8_t)e, true});
    }
    if (count == 0 || plan.empty())
        return GPMF_RESULT_OK;

    const uint8_t *s = src + (size_t)first * ssize;
    uint8_t *d = dst;
    for (uint32_t n = 0; n < count; n++) {
        uint32_t used = 0;
        for (const Element &e : plan) {
            if (used + e.size > ssize)
                break;
            swap_element(s + used, d + used, e.size, e.swap);
            used += e.size;
        }
        // Bytes that do not make up a whole element are copied as they are: a 7-byte sample of
        // 2-byte numbers has 6 bytes swapped and 1 copied.
        if (used < ssize)
            memmove(d + used, s + used, ssize - used);
        s += ssize;
        d += ssize;
    }
    return GPMF_RESULT_OK;
}

// Works in whole words, with the byte count rounded up, so both buffers must reach to a word
// boundary. The same code serves both directions. A type without a swap unit leaves the
// destination untouched.
void ByteSwap2Buffer(const uint32_t *source, uint32_t *destination, uint32_t type,
                     uint32_t struct_size, uint32_t repeat)
{
    int32_t unit = GPMFTypeEndianSize(type);
    if (!source || !destination || unit < 0)
        return;
    uint32_t words = (uint32_t)(((uint64_t)struct_size * repeat + 3) / 4);
    uint32_t i = 0;
    switch (unit) {
    case 8:
        for (; i + 1 < words; i += 2) {
            // Both halves are read before either is written, so source and destination may be the
            // same buffer. The halves change places as well as their bytes, which together
            // reverses all 8 bytes.
            uint32_t a = source[i], b = source[i + 1];
            destination[i] = __builtin_bswap32(b);
            destination[i + 1] = __builtin_bswap32(a);
        }
        break;
    case 4:
        for (; i < words; i++)
            destination[i] = __builtin_bswap32(source[i]);
        break;
    case 2:
        for (; i < words; i++) {
            uint32_t v = source[i];
            destination[i] = ((v & 0x00ff00ffu) << 8) | ((v >> 8) & 0x00ff00ffu);
        }
        break;
    default:
        break;
    }
    // Handles types that need no swap, and also the odd last word that has no partner when the
    // unit is 8.
    for (; i < words; i++)
        destination[i] = source[i];
}

uint32_t GPMF_Reserved(uint32_t key)
{
    static const char *reserved[] = {"DEVC", "DVID", "DVNM", "STRM", "STNM", "RMRK", "SCAL", "SIUN",
                                     "UNIT", "TYPE", "TSMP", "TICK", "TOCK", "EMPT", "MTRX", "STMP",
                                     "STPS", "PFRM", "TMPC", "FREE", "ORIN", "ORIO"};
    for (const char *r : reserved)
        if (key == GPMF_STR2KEY(r))
            return GPMF_RESULT_RESERVED;
    return GPMF_RESULT_OK;
}

// Samples can be stored as several KLVs with one key or as one KLV with a repeat. Same-key KLVs
// from the cursor to the end of the level are counted first, so three further matches give 4; with
// no further match the repeat is used, and a repeat of 0 counts as one sample.
uint32_t GPMF_PayloadSampleCount(const GpmfStreamState *ms)
{
    if (!ms)
        return 0;
    uint32_t key = GPMF_Key(ms);
    GpmfStreamState find = *ms;
    uint32_t count = 1;
    while (GPMF_FindNext(&find, key, GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK)
        count++;
    if (count > 1)
        return count;
    uint32_t repeat = GPMF_Repeat(ms);
    return repeat == 0 ? 1 : repeat;
}

// Enters the nest under the cursor, if there is one, and walks its children past the descriptive
// keys. It stops at a further nest, at a KLV followed by one with the same key, or at the last KLV
// of the level if its key is not reserved. With STNM, SCAL and ACCL in a stream it stops at ACCL.
// Failures restore the state.
uint32_t GPMF_SeekToSamples(GpmfStreamState *ms)
{
    if (!ms)
        return GPMF_RESULT_MEMORY;
    if (!has_header(ms))
        return GPMF_RESULT_BUFFER_END;
    GpmfStreamState saved = *ms;
    if (h_type(ms->buffer[ms->position + 1]) == TYPE_NEST) {
        uint32_t rc = GPMF_Next(ms, GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT);
        if (rc != GPMF_RESULT_OK) {
            *ms = saved;
            return rc;
        }
    }
    for (;;) {
        if (!klv_fits(ms)) {
            *ms = saved;
            return GPMF_RESULT_BAD_STRUCTURE;
        }
        uint32_t pos = ms->position, h = ms->buffer[pos + 1];
        if (h_type(h) == TYPE_NEST)
            return GPMF_RESULT_OK;
        uint32_t key = ms->buffer[pos];
        uint64_t after = (uint64_t)pos + 2 + h_words(h);
        bool last = ms->nest_remaining[ms->nest_level] == 2 + h_words(h);
        if (last) {
            if (GPMF_Reserved(key) == GPMF_RESULT_RESERVED) {
                *ms = saved;
                return GPMF_RESULT_NOT_FOUND;
            }
            return GPMF_RESULT_OK;
        }
        // Two equal keys in a row mean that the samples are spread over several KLVs, and this is
        // the first of them.
        if (after < ms->buffer_words && ms->buffer[after] == key)
            return GPMF_RESULT_OK;
        uint32_t rc = GPMF_Next(ms, GPMF_FLAG_TOLERANT);
        if (rc != GPMF_RESULT_OK || ms->position <= pos) {
            *ms = saved;
            return rc != GPMF_RESULT_OK ? rc : GPMF_RESULT_BAD_STRUCTURE;
        }
    }
}

namespace {
// Checks the KLVs in a range of words and calls itself for each nest. A broken structure ends the
// check at once, because later positions could not be relied on; an unknown type is only
// remembered, as its size still leads to the next KLV. The level limit also bounds the recursion.
uint32_t validate_range(const GpmfStreamState *ms, uint64_t pos, uint64_t end, uint32_t level,
                        uint32_t flags, bool top, uint32_t *devices)
{
    uint32_t result = GPMF_RESULT_OK;
    while (pos < end) {
        if (ms->buffer[pos] == 0) {
            pos++;
            continue;
        }
        if (pos + 2 > end)
            return GPMF_RESULT_BAD_STRUCTURE;
        uint32_t key = ms->buffer[pos], h = ms->buffer[pos + 1];
        if ((top && key != KEY_DEVC) || !key_ok(key) || h_size(h) == 0)
            return GPMF_RESULT_BAD_STRUCTURE;
        uint64_t next = pos + 2 + h_words(h);
        // A child has to end inside its parent, not merely inside the buffer, since end is the
        // parent's end in a nested call.
        if (next > end)
            return GPMF_RESULT_BAD_STRUCTURE;
        if (!type_valid(h_type(h)))
            result = GPMF_RESULT_UNKNOWN_TYPE;
        if (h_type(h) == TYPE_NEST && (flags & GPMF_FLAG_RECURSE)) {
            if (level + 1 >= GPMF_NEST_LIMIT)
                return GPMF_RESULT_BAD_STRUCTURE;
            uint32_t rc = validate_range(ms, pos + 2, next, level + 1, flags, false, devices);
            if (rc == GPMF_RESULT_BAD_STRUCTURE)
                return rc;
            if (rc != GPMF_RESULT_OK)
                result = rc;
            if (top)
                (*devices)++;
        }
        pos = next;
    }
    return result;
}
}  // namespace

// Checks from the current position to the end of the level without moving the cursor. Before any
// device is entered the range is the whole buffer and the keys in it must be DEVC; in that case
// device_count is updated as well.
uint32_t GPMF_Validate(GpmfStreamState *ms, uint32_t flags)
{
    if (!ms || !ms->buffer)
        return GPMF_RESULT_MEMORY;
    if (ms->nest_level >= GPMF_NEST_LIMIT)
        return GPMF_RESULT_BAD_STRUCTURE;
    bool top = ms->nest_level == 0 && ms->nest_remaining[0] == 0;
    uint64_t end = top ? ms->buffer_words
                       : (uint64_t)ms->position + ms->nest_remaining[ms->nest_level];
    if (end > ms->buffer_words)
        end = ms->buffer_words;
    uint32_t devices = 0;
    uint32_t rc = validate_range(ms, ms->position, end, ms->nest_level, flags, top, &devices);
    if (top) {
        ms->device_count = devices;
        // Devices are counted only while recursing, so a count of zero says nothing without that
        // flag.
        if (rc == GPMF_RESULT_OK && devices == 0 && (flags & GPMF_FLAG_RECURSE))
            return GPMF_RESULT_BAD_STRUCTURE;
    }
    return rc;
}

uint32_t IsValidSize(const GpmfStreamState *ms, uint32_t words)
{
    if (!ms)
        return GPMF_RESULT_BAD_STRUCTURE;
    return (uint64_t)words + 2 <= room(ms) ? GPMF_RESULT_OK : GPMF_RESULT_BAD_STRUCTURE;
}

// Replaces key, type and value of a KLV in place. The key is looked for at the cursor, later in
// the level, earlier in it, and at last through the whole payload from the start. On success the
// state stays on the changed KLV; if the key is not found it returns to where it was.
uint32_t GPMF_Modify(GpmfStreamState *ms, uint32_t key, uint32_t new_key, uint32_t new_type,
                     uint32_t new_struct_size, uint32_t new_repeat, const void *new_data)
{
    if (!ms || !new_data)
        return GPMF_RESULT_MEMORY;
    GpmfStreamState saved = *ms;
    bool found = GPMF_Key(ms) == key;
    if (!found)
        found = GPMF_FindNext(ms, key, GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK;
    if (!found)
        found = GPMF_FindPrev(ms, key, GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK;
    if (!found) {
        GPMF_ResetState(ms);
        found = GPMF_FindNext(ms, key, GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK;
    }
    if (!found) {
        *ms = saved;
        return GPMF_RESULT_NOT_FOUND;
    }
    if (!has_header(ms))
        return GPMF_RESULT_BAD_STRUCTURE;
    uint32_t pos = ms->position, h = ms->buffer[pos + 1];
    uint32_t old_words = h_words(h);
    uint32_t new_words = (uint32_t)(((uint64_t)(new_struct_size & 0xff) * (new_repeat & 0xffff) + 3) / 4);
    // The value must take the same number of words, since nothing after it is moved. Six bytes of
    // 's' can become 8 bytes of 'l', both 2 words, but not 12 bytes.
    if (new_words != old_words || (uint64_t)pos + 2 + old_words > ms->buffer_words)
        return GPMF_RESULT_BAD_STRUCTURE;
    ms->buffer[pos] = new_key;
    ms->buffer[pos + 1] = (new_type & 0xff) | (new_struct_size & 0xff) << 8 |
                          ((new_repeat >> 8) & 0xff) << 16 | (new_repeat & 0xff) << 24;
    // The swap reads whole words, while new_data holds only the exact bytes. The zeroed temporary
    // supplies the padding and avoids reading past the caller's data.
    std::vector<uint32_t> tmp(new_words ? new_words : 1, 0);
    memcpy(tmp.data(), new_data, (size_t)(new_struct_size & 0xff) * (new_repeat & 0xffff));
    ByteSwap2Buffer(tmp.data(), ms->buffer + pos + 2, new_type, new_struct_size & 0xff,
                    new_repeat & 0xffff);
    return GPMF_RESULT_OK;
}

// ---------------------------------------------------------------------------
// Decompression.

namespace {

// A code is stored right-aligned, with its length in bits beside it.
struct HuffRow {
    uint16_t bits, code, run, value;
};

// Difference codes: magnitude, code length, code bits. A non-zero magnitude
// is followed by one sign bit.
const uint32_t enchuftable_count = 39;
// The rows are in order of magnitude, so a row's index equals its value. Row 0, a single zero bit,
// is not matched like the others: build_codebook counts zero bits itself.
const HuffRow enchuftable[39] = {
    {1, 0b0, 1, 0},
    {2, 0b10, 1, 1},
    {4, 0b1100, 1, 2},
    {5, 0b11011, 1, 3},
    {5, 0b11101, 1, 4},
    {6, 0b110100, 1, 5},
    {6, 0b110101, 1, 6},
    {6, 0b111110, 1, 7},
    {7, 0b1110000, 1, 8},
    {7, 0b1110011, 1, 9},
    {7, 0b1111000, 1, 10},
    {7, 0b1111001, 1, 11},
    {7, 0b1111011, 1, 12},
    {8, 0b11100100, 1, 13},
    {8, 0b11100101, 1, 14},
    {8, 0b11110100, 1, 15},
    {9, 0b111000101, 1, 16},
    {9, 0b111000110, 1, 17},
    {9, 0b111101010, 1, 18},
    {10, 0b1110001000, 1, 19},
    {10, 0b1110001110, 1, 20},
    {10, 0b1111010110, 1, 21},
    {10, 0b1111111100, 1, 22},
    {11, 0b11100010010, 1, 23},
    {11, 0b11100011111, 1, 24},
    {11, 0b11110101110, 1, 25},
    {12, 0b111000100111, 1, 26},
    {12, 0b111000111101, 1, 27},
    {12, 0b111101011111, 1, 28},
    {13, 0b1110001001101, 1, 29},
    {13, 0b1110001111001, 1, 30},
    {13, 0b1111010111101, 1, 31},
    {14, 0b11100010011000, 1, 32},
    {14, 0b11100011110000, 1, 33},
    {14, 0b11110101111000, 1, 34},
    {14, 0b11110101111001, 1, 35},
    {15, 0b111000100110010, 1, 36},
    {15, 0b111000100110011, 1, 37},
    {15, 0b111000111100011, 1, 38},
};

// Words that carry a command and no difference: one announces a raw difference, the other ends a
// channel. build_codebook looks for them before it tries any code, and they use all 16 bits.
constexpr uint16_t kEscapeCode = 0xE3C4;
constexpr uint16_t kEndCode = 0xE3C5;

// Bits of one channel's stream, read in 16-bit big-endian words that must
// lie wholly inside the compressed data.
struct BitStream {
    const uint8_t *base;
    uint64_t avail;  // bytes of compressed data from base

    bool word(uint64_t index, uint32_t *w) const
    {
        uint64_t off = index * 2;
        if (off + 2 > avail)
            return false;
        *w = be16(base + off);
        return true;
    }
    // n (1..16) bits starting at bit position pos.
    bool bits(uint64_t pos, uint32_t n, uint32_t *out) const
    {
        uint64_t index = pos / 16;
        uint32_t shift = (uint32_t)(pos % 16);
        uint32_t hi = 0, lo = 0;
        if (!word(index, &hi))
            return false;
        // The second word is read only if the bits reach into it, so a field that ends with the
        // last word of the data can still be read.
        if (shift + n > 16 && !word(index + 1, &lo))
            return false;
        uint32_t both = hi << 16 | lo;
        *out = (both >> (32 - shift - n)) & ((1u << n) - 1);
        return true;
    }
};

}  // namespace

namespace {

// Works out for each possible 16-bit window what decoding it yields: a run of zero differences, at
// most one non-zero difference after it, and the bits used. A window starting 00101 gives two
// zeros, then code 10 with sign 1, so zero_run 2, value -1 and 5 bits. Fields not set here must
// already be zero in the table passed in.
void build_codebook(CodebookEntry *cb)
{
    for (uint32_t w = 0; w < 65536; w++) {
        CodebookEntry &e = cb[w];
        if (w == kEscapeCode || w == kEndCode) {
            e.command = w == kEscapeCode ? 2 : 1;
            e.has_value = w == kEscapeCode ? 1 : 0;
            e.bits_used = 16;
            e.zero_run = 0;
            continue;
        }
        uint32_t zeros = 0, p = 0;
        // At most one long-run prefix is taken, then single zero bits add to it. The largest total
        // is 128 + 6 = 134, which fits the 8-bit field.
        if ((w >> 6) == 0b1111111101) {
            zeros = 128;
            p = 10;
        } else if ((w >> 7) == 0b111111111) {
            zeros = 64;
            p = 9;
        } else if ((w >> 8) == 0b11111110) {
            zeros = 32;
            p = 8;
        } else if ((w >> 9) == 0b1111110) {
            zeros = 16;
            p = 7;
        }
        while (p < 16 && ((w >> (15 - p)) & 1) == 0) {
            zeros++;
            p++;
        }
        for (int v = 38; v >= 1; v--) {
            const HuffRow &row = enchuftable[v];
            uint32_t len = row.bits;
            // The sign bit must be inside the window too. A code that is cut off is left alone,
            // and the next lookup starts right at it.
            if (len >= 16 - p)
                continue;
            uint32_t next = (w >> (16 - p - len)) & ((1u << len) - 1);
            if (next != row.code)
                continue;
            uint32_t sign = (w >> (16 - p - len - 1)) & 1;
            e.value = (int16_t)(sign ? -(int)row.value : (int)row.value);
            e.has_value = 1;
            p += len + 1;
            break;
        }
        e.zero_run = (uint8_t)zeros;
        e.bits_used = (uint8_t)p;
    }
    (void)enchuftable_count;
}

// The table depends on nothing but the code table, so it is worked out once
// per process and each state gets its own copy.
const CodebookEntry *codebook_template()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // the first caller pays for building the table.
    static const std::vector<CodebookEntry> table = [] {
        std::vector<CodebookEntry> t(65536, CodebookEntry{});
        build_codebook(t.data());
        return t;
    }();
    return table.data();
}

}  // namespace

// Hands out a copy of the table that the caller owns and releases with GPMF_FreeCodebook. If the
// allocation fails, the pointer is set to null.
uint32_t GPMF_AllocCodebook(CodebookEntry **codebook)
{
    if (!codebook)
        return GPMF_RESULT_MEMORY;
    *codebook = static_cast<CodebookEntry *>(malloc(65536 * sizeof(CodebookEntry)));
    if (!*codebook)
        return GPMF_RESULT_MEMORY;
    memcpy(*codebook, codebook_template(), 65536 * sizeof(CodebookEntry));
    return GPMF_RESULT_OK;
}

uint32_t GPMF_FreeCodebook(CodebookEntry *codebook)
{
    if (!codebook)
        return GPMF_RESULT_MEMORY;
    free(codebook);
    return GPMF_RESULT_OK;
}

// Releases only the codebook; the payload buffer stays the caller's. Clearing the pointer makes a
// second call harmless and lets GPMF_Decompress allocate a new table later.
uint32_t GPMF_Free(GpmfStreamState *ms)
{
    if (!ms)
        return GPMF_RESULT_MEMORY;
    if (ms->codebook)
        GPMF_FreeCodebook(ms->codebook);
    ms->codebook = nullptr;
    return GPMF_RESULT_OK;
}

// Meant for a compressed KLV; the type is not tested, and the word after the header is taken as
// the inner header. The result is rounded up to whole words, so 30 bytes give 32.
uint32_t GPMF_DecompressedSize(const GpmfStreamState *ms, uint32_t *size)
{
    if (!ms || !size || !has_header(ms) || ms->position + 2 >= ms->buffer_words)
        return GPMF_RESULT_MEMORY;
    uint32_t inner = ms->buffer[ms->position + 2];
    *size = (h_bytes(inner) + 3) & ~3u;
    return GPMF_RESULT_OK;
}

// Rebuilds the samples channel by channel. After the inner header comes the first sample uncoded,
// then for each channel a multiplier and a bit stream of differences that ends with the end code.
// The output is interleaved and still big-endian; GPMF_FormattedData puts it in host order.
uint32_t GPMF_Decompress(GpmfStreamState *ms, void *out_buffer, uint32_t out_size)
{
    if (!ms || !out_buffer || out_size == 0)
        return GPMF_RESULT_MEMORY;
    if (!has_header(ms) || h_type(ms->buffer[ms->position + 1]) != TYPE_COMPRESSED ||
        !klv_fits(ms))
        return GPMF_RESULT_MEMORY;
    uint8_t *out = static_cast<uint8_t *>(out_buffer);
    memset(out, 0, out_size);

    // The compressed data: everything after the outer header, the inner
    // header included.
    uint64_t G = h_bytes(ms->buffer[ms->position + 1]);
    if (G < 4)
        return GPMF_RESULT_MEMORY;
    const uint8_t *data = klv_bytes(ms);
    uint32_t T = data[0], S = data[1], N = (uint32_t)be16(data + 2);
    uint32_t E = GPMF_SizeofType(T);
    // Only 1-, 2- and 4-byte elements are defined for this coding.
    if (E == 0 || E > 4 || S % E != 0)
        return GPMF_RESULT_MEMORY;
    uint32_t K = S / E;
    // A 4-byte element is coded as two separate 2-byte channels, its high and its low half.
    // Samples of 12 bytes in type 'l' thus have 6 channels.
    if (E == 4) {
        K *= 2;
        E = 2;
    }
    const uint8_t *base = data + 4;
    uint64_t avail = G - 4;
    if (S > avail || S > out_size)
        return GPMF_RESULT_MEMORY;
    memcpy(out, base, S);
    // This return also protects the division by the channel count below.
    if (K == 0)
        return GPMF_RESULT_OK;
    // The table is allocated on first need and stays with the state for later calls, until
    // GPMF_Free.
    if (!ms->codebook && GPMF_AllocCodebook(&ms->codebook) != GPMF_RESULT_OK)
        return GPMF_RESULT_MEMORY;
    const CodebookEntry *cb = ms->codebook;

    uint64_t samples = (uint64_t)S * N / ((uint64_t)E * K);
    uint32_t mask = E == 1 ? 0xffu : 0xffffu;
    BitStream bs{base, avail};
    auto put = [&](uint32_t channel, uint64_t sample, uint32_t v) -> bool {
        if (sample >= samples)
            return false;
        // Channels lie side by side within a sample: with 3 channels of 2 bytes, channel 1 of
        // sample 4 is at (1 + 3 * 4) * 2 = byte 26.
        uint64_t off = ((uint64_t)channel + (uint64_t)K * sample) * E;
        if (off + E > out_size)
            return false;
        if (E == 1) {
            out[off] = (uint8_t)v;
        } else {
            out[off] = (uint8_t)(v >> 8);
            out[off + 1] = (uint8_t)v;
        }
        return true;
    };

    uint64_t off = S;
    for (uint32_t i = 0; i < K; i++) {
        // A channel may start past the output's size: escapes make coded
        // data larger than what it decodes to. Only the data bounds reads.
        if (off >= avail)
            return GPMF_RESULT_MEMORY;
        // q multiplies each difference, and v is the running value, which starts at this channel's
        // part of the uncoded first sample.
        uint32_t q, v;
        if (E == 1) {
            q = base[off];
            v = out[i];
            off += 1;
        } else {
            if (off + 2 > avail)
                return GPMF_RESULT_MEMORY;
            q = be16(base + off);
            v = be16(out + 2 * i);
            off += 2;
        }
        // The bit stream starts on a 16-bit boundary counted from base. After a 1-byte multiplier
        // at offset 2, the offset 3 moves on to 4.
        off = (off + 1) & ~(uint64_t)1;
        if (off >= avail)
            return GPMF_RESULT_MEMORY;
        uint64_t bitpos = off * 8;
        // Sample 0 was copied uncoded, so decoding starts at 1.
        uint64_t s = 1;
        for (;;) {
            uint32_t W;
            if (!bs.bits(bitpos, 16, &W))
                return GPMF_RESULT_MEMORY;
            const CodebookEntry &e = cb[W];
            if (e.command == 1) {
                if ((uint64_t)E * K * samples > out_size)
                    return GPMF_RESULT_MEMORY;
                // The end code may come early; the samples that remain repeat the last value.
                for (; s < samples; s++)
                    if (!put(i, s, v))
                        return GPMF_RESULT_MEMORY;
                break;
            } else if (e.command == 2) {
                uint32_t raw;
                if (!bs.bits(bitpos + 16, E * 8, &raw))
                    return GPMF_RESULT_MEMORY;
                // The raw difference is sign-extended from its own width, but it is still
                // multiplied by q like a coded one.
                int64_t d = E == 1 ? (int64_t)(int8_t)raw : (int64_t)(int16_t)raw;
                // The mask gives wrap-around in the element's width: with q 1, 0xFFFE plus 3
                // becomes 0x0001. The same pattern serves signed and unsigned elements.
                v = (uint32_t)((int64_t)v + d * (int64_t)q) & mask;
                if (!put(i, s, v))
                    return GPMF_RESULT_MEMORY;
                s++;
                bitpos += 16 + E * 8;
            } else if (e.command == 0) {
                // An entry that uses no bits would never advance the stream, so the data is
                // refused.
                if (e.bits_used == 0)
                    return GPMF_RESULT_MEMORY;
                // The zero differences come first and keep the value; the
                // difference that follows them moves the next sample.
                for (uint32_t z = 0; z < e.zero_run; z++)
                    if (!put(i, s + z, v))
                        return GPMF_RESULT_MEMORY;
                s += e.zero_run;
                if (e.has_value) {
                    // With v 100, q 2, a zero run of 2 and value -1, the next three samples are
                    // 100, 100 and 98.
                    v = (uint32_t)((int64_t)v + (int64_t)q * e.value) & mask;
                    if (!put(i, s, v))
                        return GPMF_RESULT_MEMORY;
                    s++;
                }
                bitpos += e.bits_used;
            } else {
                return GPMF_RESULT_MEMORY;
            }
        }
        // The next channel starts at the first word that holds no bit of
        // the end code.
        off = ((bitpos + 15) / 16 + 1) * 2;
    }
    return GPMF_RESULT_OK;
}

// ---------------------------------------------------------------------------
// Scaled conversion.

namespace {

// One number on its way through the conversion.
struct Num {
    // Only 'J' is read as Unsigned. The narrower unsigned types fit an int64_t and are kept as
    // Signed.
    enum Kind { Signed, Unsigned, Float } kind = Signed;
    int64_t i = 0;    // Signed (and the bits of Unsigned)
    double f = 0.0;   // Float
};

bool is_output_type(uint32_t t)
{
    switch (t) {
    case 'b': case 'B': case 's': case 'S': case 'l': case 'L': case 'f': case 'd': return true;
    default: return false;
    }
}

bool is_scale_type(uint32_t t)
{
    return is_output_type(t) && t != 'd';
}

bool is_input_type(uint32_t t)
{
    // 'F' is missing here because GPMF_ScaledData passes four-character codes through unconverted,
    // on a path of their own.
    switch (t) {
    case 'b': case 'B': case 's': case 'S': case 'l': case 'L': case 'j': case 'J': case 'f': return true;
    default: return false;
    }
}

bool is_float_type(uint32_t t) { return t == 'f' || t == 'd'; }

// Payload bytes are big-endian, while decompressed data has already been put in host order; native
// tells the two apart.
uint64_t load(const uint8_t *p, uint32_t size, bool native)
{
    uint64_t v = 0;
    if (native) {
        memcpy(&v, p, size);  // little-endian host: low bytes first
    } else {
        for (uint32_t b = 0; b < size; b++)
            v = v << 8 | p[b];
    }
    return v;
}

Num read_num(const uint8_t *p, uint32_t t, bool native)
{
    Num x;
    uint64_t raw = load(p, GPMF_SizeofType(t), native);
    switch (t) {
    // The cast to the element's own width gives the sign: the byte 0xFF reads as -1 for 'b' and as
    // 255 for 'B'.
    case 'b': x.i = (int8_t)raw; break;
    case 'B': x.i = (uint8_t)raw; break;
    case 's': x.i = (int16_t)raw; break;
    case 'S': x.i = (uint16_t)raw; break;
    case 'l': x.i = (int32_t)raw; break;
    case 'L': x.i = (uint32_t)raw; break;
    case 'j': x.i = (int64_t)raw; break;
    case 'J': x.kind = Num::Unsigned; x.i = (int64_t)raw; break;
    case 'f': {
        float f;
        uint32_t bits = (uint32_t)raw;
        memcpy(&f, &bits, 4);
        x.kind = Num::Float;
        x.f = f;
        break;
    }
    case 'd': {
        double d;
        memcpy(&d, &raw, 8);
        x.kind = Num::Float;
        x.f = d;
        break;
    }
    default: break;
    }
    return x;
}

uint32_t int_bits(uint32_t t)
{
    switch (t) {
    case 'b': case 'B': return 8;
    case 's': case 'S': return 16;
    default: return 32;
    }
}

bool is_unsigned_type(uint32_t t) { return t == 'B' || t == 'S' || t == 'L'; }

// Keeps the low bits of v in the width of integer type t.
int64_t wrap(uint64_t v, uint32_t t)
{
    uint32_t bits = int_bits(t);
    uint64_t mask = (1ull << bits) - 1;
    v &= mask;
    // Copies the sign bit upward for signed types: 200 becomes -56 as 'b', while 300 becomes 44 as
    // 'B'.
    if (!is_unsigned_type(t) && (v >> (bits - 1)) & 1)
        return (int64_t)(v | ~mask);
    return (int64_t)v;
}

// Converts x to output type t: integers keep their low bits, floats are
// truncated toward zero, negatives become 0 in unsigned outputs.
Num to_out(const Num &x, uint32_t t)
{
    Num y;
    if (is_float_type(t)) {
        y.kind = Num::Float;
        double v = x.kind == Num::Float ? x.f
                   : x.kind == Num::Unsigned ? (double)(uint64_t)x.i
                                             : (double)x.i;
        y.f = t == 'f' ? (double)(float)v : v;
        return y;
    }
    uint64_t bits;
    if (x.kind == Num::Float) {
        double v = x.f;
        if (std::isnan(v) || (is_unsigned_type(t) && v < 0))
            v = 0;
        v = std::trunc(v);
        // The limits keep the value inside the range of int64_t, since converting a larger double
        // would be undefined. After that the low bits are taken, so 70000.0 becomes 4464 as 's'.
        if (v >= 9.2e18)
            v = 9.2e18;
        if (v <= -9.2e18)
            v = -9.2e18;
        bits = (uint64_t)(int64_t)v;
    } else if (x.kind == Num::Signed && x.i < 0 && is_unsigned_type(t)) {
        bits = 0;
    } else {
        bits = (uint64_t)x.i;
    }
    y.i = wrap(bits, t);
    return y;
}

bool is_zero(const Num &k)
{
    // Infinities and NaN count as zero here, so they are refused as scales too.
    return k.kind == Num::Float ? (k.f == 0.0 || !std::isfinite(k.f)) : k.i == 0;
}

// Expects both numbers already converted to t and k not zero. Integer division drops the fraction,
// so 7 / 2 gives 3. The wrap matters for the lowest value divided by -1: -32768 as 's' comes out
// as -32768 again.
Num divide(const Num &x, const Num &k, uint32_t t)
{
    Num y = x;
    if (is_float_type(t)) {
        y.f = t == 'f' ? (double)((float)x.f / (float)k.f) : x.f / k.f;
    } else {
        // Both sides fit 32 bits, so the 64-bit quotient cannot overflow.
        y.i = wrap((uint64_t)(x.i / k.i), t);
    }
    return y;
}

// Writes in host order through memcpy, so the output needs no particular alignment.
void store(uint8_t *o, const Num &y, uint32_t t)
{
    switch (t) {
    case 'b': case 'B': { uint8_t v = (uint8_t)y.i; memcpy(o, &v, 1); break; }
    case 's': case 'S': { uint16_t v = (uint16_t)y.i; memcpy(o, &v, 2); break; }
    case 'l': case 'L': { uint32_t v = (uint32_t)y.i; memcpy(o, &v, 4); break; }
    case 'f': { float v = (float)y.f; memcpy(o, &v, 4); break; }
    case 'd': { double v = y.f; memcpy(o, &v, 8); break; }
    default: break;
    }
}

// Text of a 'c' KLV, up to its first zero byte.
bool klv_text(const GpmfStreamState *ms, std::vector<char> *text)
{
    if (!klv_fits(ms))
        return false;
    uint32_t n = h_bytes(ms->buffer[ms->position + 1]);
    const char *p = reinterpret_cast<const char *>(klv_bytes(ms));
    text->assign(p, p + strnlen(p, n));
    return true;
}

constexpr uint32_t kMetadataArea = 256;  // bytes for scale values and a matrix

}  // namespace

// Converts samples to type, divides them by the SCAL values and applies an axis matrix if there is
// one. Limits and types are checked before any output is written. The result is count * elements
// numbers in host order, sample after sample.
uint32_t GPMF_ScaledData(GpmfStreamState *ms, void *out, uint32_t out_bytes, uint32_t first,
                         uint32_t count, uint32_t type)
{
    if (!ms || !out || !has_header(ms))
        return GPMF_RESULT_MEMORY;
    uint32_t h = ms->buffer[ms->position + 1];
    uint32_t ktype = h_type(h);
    if (ktype == TYPE_NEST)
        return GPMF_RESULT_MEMORY;
    if (!klv_fits(ms))
        return GPMF_RESULT_BAD_STRUCTURE;
    uint32_t O = GPMF_SizeofType(type);
    uint64_t end = (uint64_t)first + count;

    std::vector<uint32_t> etypes;
    const uint8_t *src = klv_bytes(ms);
    uint32_t stride = h_size(h);
    bool native = false, complex = false, compressed = false;
    uint32_t elements = 0;
    if (ktype == TYPE_COMPRESSED) {
        if (ms->position + 2 >= ms->buffer_words || h_bytes(h) < 4)
            return GPMF_RESULT_MEMORY;
        uint32_t inner = ms->buffer[ms->position + 2];
        uint32_t T = h_type(inner);
        if (GPMF_SizeofType(T) == 0)
            return GPMF_RESULT_MEMORY;
        elements = GPMF_ElementsInStruct(ms);
        // The caller's first and count pick samples of the decompressed data.
        if (end > h_repeat(inner) || (uint64_t)out_bytes < (uint64_t)O * count * elements)
            return GPMF_RESULT_MEMORY;
        etypes.assign(elements, T);
        stride = h_size(inner);
        // GPMF_FormattedData will already have swapped these elements, so they must not be read as
        // big-endian again.
        native = compressed = true;
    } else if (ktype == TYPE_COMPLEX) {
        if (end > h_repeat(h))
            return GPMF_RESULT_MEMORY;
        char text[64];
        uint32_t len = 0;
        if (!complex_type_text(ms, GPMF_FLAG_RECURSE | GPMF_FLAG_TOLERANT, text, &len) ||
            GPMF_SizeOfComplexTYPE(text, len) != h_size(h))
            return GPMF_RESULT_TYPE_NOT_SUPPORTED;
        elements = len;
        for (uint32_t i = 0; i < len; i++)
            etypes.push_back((uint8_t)text[i]);
        complex = true;
        if ((uint64_t)out_bytes < (uint64_t)count * elements * O)
            return GPMF_RESULT_MEMORY;
    } else {
        if (end > h_repeat(h))
            return GPMF_RESULT_MEMORY;
        uint32_t z = GPMF_SizeofType(ktype);
        if (z == 0)
            return GPMF_RESULT_MEMORY;
        elements = h_size(h) / z;
        etypes.assign(elements, ktype);
        if ((uint64_t)out_bytes < (uint64_t)elements * count * O)
            return GPMF_RESULT_MEMORY;
    }
    if (!is_output_type(type))
        return GPMF_RESULT_SCALE_NOT_SUPPORTED;
    bool raw_elements = false;
    for (uint32_t et : etypes) {
        if (et == 'F') {
            // A four-character code is copied as 4 bytes, so it needs an output element of at
            // least that size.
            if (type != 'l' && type != 'L' && type != 'f' && type != 'd')
                return GPMF_RESULT_SCALE_NOT_SUPPORTED;
            raw_elements = true;
        } else if (!is_input_type(et)) {
            return GPMF_RESULT_SCALE_NOT_SUPPORTED;
        }
    }

    // Scales.
    std::vector<Num> scales;
    GpmfStreamState find;
    GPMF_CopyState(ms, &find);
    // Without the recursion flag only earlier siblings in the same level are searched, so the
    // scale of another stream is not picked up.
    if (GPMF_FindPrev(&find, KEY_SCAL, GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK) {
        uint32_t sh = find.buffer[find.position + 1];
        uint32_t st = h_type(sh);
        if (!is_scale_type(st))
            return GPMF_RESULT_SCALE_NOT_SUPPORTED;
        if (!klv_fits(&find))
            return GPMF_RESULT_BAD_STRUCTURE;
        uint32_t es = GPMF_SizeofType(st), bytes = h_bytes(sh);
        uint32_t n = bytes / es;
        // One scale applies to the whole sample; otherwise there must be exactly one for each
        // element.
        if (bytes > kMetadataArea || n == 0 || (n >= 2 && n != elements))
            return GPMF_RESULT_SCALE_COUNT;
        const uint8_t *p = klv_bytes(&find);
        for (uint32_t i = 0; i < n; i++)
            scales.push_back(read_num(p + (size_t)i * es, st, false));
    } else {
        Num one;
        one.i = 1;
        scales.push_back(one);
    }
    std::vector<Num> scale_out;
    for (const Num &k : scales) {
        // The scale is converted to the output type before the zero test. A scale of 0.5 with an
        // integer output becomes 0 and is refused, which avoids a division by zero later.
        Num kc = to_out(k, type);
        if (is_zero(kc))
            return GPMF_RESULT_SCALE_NOT_SUPPORTED;
        scale_out.push_back(kc);
    }

    // Matrix: a real one from MTRX, or the axis order of ORIN/ORIO.
    std::vector<Num> matrix;
    bool matrix_float = is_float_type(type);
    GPMF_CopyState(ms, &find);
    bool orientation = true;
    if (GPMF_FindPrev(&find, KEY_MTRX, GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK) {
        uint32_t mh = find.buffer[find.position + 1];
        uint32_t mt = h_type(mh);
        if (!is_output_type(mt))
            return GPMF_RESULT_SCALE_NOT_SUPPORTED;
        if (!klv_fits(&find))
            return GPMF_RESULT_BAD_STRUCTURE;
        uint32_t me = GPMF_SizeofType(mt);
        uint32_t bytes = h_size(mh) * (h_repeat(mh) & 0xff);
        if (bytes / me != elements * elements || bytes > kMetadataArea)
            return GPMF_RESULT_SCALE_COUNT;
        const uint8_t *p = klv_bytes(&find);
        bool axes_only = true;
        for (uint32_t i = 0; i < elements * elements; i++) {
            Num v = read_num(p + (size_t)i * me, mt, false);
            double d = v.kind == Num::Float ? v.f : (double)v.i;
            // A matrix holding nothing but -1, 0 and 1 is not used itself: it is cleared, and ORIN
            // and ORIO decide instead. If those are absent, the axes stay as stored.
            if (d != -1.0 && d != 0.0 && d != 1.0)
                axes_only = false;
            matrix.push_back(v);
        }
        if (!axes_only) {
            orientation = false;
            matrix_float = matrix_float || is_float_type(mt);
        } else {
            matrix.clear();
        }
    }
    if (orientation) {
        GpmfStreamState orin, orio;
        GPMF_CopyState(ms, &orin);
        GPMF_CopyState(ms, &orio);
        std::vector<char> in, outo;
        if (GPMF_FindPrev(&orin, KEY_ORIN, GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK &&
            GPMF_FindPrev(&orio, KEY_ORIO, GPMF_FLAG_TOLERANT) == GPMF_RESULT_OK &&
            klv_text(&orin, &in) && klv_text(&orio, &outo) && in.size() == outo.size() &&
            in.size() > 1 && in.size() == elements) {
            if ((uint64_t)elements * elements * O > kMetadataArea)
                return GPMF_RESULT_SCALE_COUNT;
            for (uint32_t r = 0; r < elements; r++) {
                for (uint32_t c = 0; c < elements; c++) {
                    Num m;
                    int v = 0;
                    // The same letter means the same axis, and a change of case, 32 apart in
                    // ASCII, means the reversed one. With ORIN "YxZ" and ORIO "ZXY", a signed
                    // sample (a, b, c) becomes (c, -b, a).
                    if (outo[r] == in[c])
                        v = 1;
                    else if (outo[r] - in[c] == 32 || in[c] - outo[r] == 32)
                        v = -1;
                    m.i = v;
                    matrix.push_back(to_out(m, type));
                }
            }
        }
    }
    // Complex samples and those with four-character codes keep their elements in stored order.
    bool use_matrix = !matrix.empty() && !complex && !raw_elements;

    std::vector<uint8_t> temp;
    if (compressed) {
        uint32_t size = 0;
        if (GPMF_DecompressedSize(ms, &size) != GPMF_RESULT_OK || size == 0)
            return GPMF_RESULT_MEMORY;
        temp.assign(size, 0);
        uint32_t inner = ms->buffer[ms->position + 2];
        // The whole value is decoded even for a few samples, because each one is built on the
        // differences before it.
        if (GPMF_FormattedData(ms, temp.data(), size, 0, h_repeat(inner)) != GPMF_RESULT_OK)
            return GPMF_RESULT_MEMORY;
        if (end * stride > size)
            return GPMF_RESULT_MEMORY;
        src = temp.data();
    }
    src += (size_t)first * stride;

    uint8_t *o = static_cast<uint8_t *>(out);
    std::vector<Num> vec(elements);
    for (uint32_t n = 0; n < count; n++) {
        const uint8_t *p = src + (size_t)n * stride;
        uint32_t used = 0;
        for (uint32_t e = 0; e < elements; e++) {
            uint32_t et = etypes[e];
            uint32_t es = et == 'F' ? 4 : GPMF_SizeofType(et);
            if (used + es > stride)
                return GPMF_RESULT_MEMORY;
            if (et == 'F') {
                uint8_t *dst = o + (size_t)(n * elements + e) * O;
                // The four bytes go out unchanged, with no scale; in an 8-byte output the rest is
                // cleared.
                memcpy(dst, p + used, 4);
                if (O == 8)
                    memset(dst + 4, 0, 4);
            } else {
                // Conversion comes before division, so an integer output loses the fraction first:
                // 7.9 with scale 2 gives 7 / 2 = 3.
                Num x = to_out(read_num(p + used, et, native), type);
                const Num &k = scale_out.size() > 1 ? scale_out[e] : scale_out[0];
                vec[e] = divide(x, k, type);
            }
            used += es;
        }
        if (raw_elements) {
            // The four-character codes are already in the output, so only the other elements are
            // stored here.
            for (uint32_t e = 0; e < elements; e++)
                if (etypes[e] != 'F')
                    store(o + (size_t)(n * elements + e) * O, vec[e], type);
            continue;
        }
        if (use_matrix) {
            // Results go to a separate vector because each row needs the original values of the
            // whole sample.
            std::vector<Num> mv(elements);
            for (uint32_t r = 0; r < elements; r++) {
                Num acc = to_out(Num{}, type);
                uint64_t iacc = 0;
                double facc = 0.0;
                for (uint32_t c = 0; c < elements; c++) {
                    const Num &m = matrix[(size_t)r * elements + c];
                    if (!matrix_float && m.kind != Num::Float) {
                        // Unsigned arithmetic makes overflow wrap in a defined way, and wrap()
                        // then brings the sum to the output width.
                        iacc += (uint64_t)m.i * (uint64_t)vec[c].i;
                    } else {
                        double md = m.kind == Num::Float ? m.f : (double)m.i;
                        double vd = vec[c].kind == Num::Float ? vec[c].f : (double)vec[c].i;
                        if (is_float_type(type)) {
                            facc += md * vd;
                        } else {
                            Num prod;
                            prod.kind = Num::Float;
                            prod.f = md * vd;
                            // With an integer output each product is cut to an integer before it
                            // is added: 0.5 * 3 + 0.5 * 3 gives 1 + 1 = 2.
                            iacc += (uint64_t)to_out(prod, type).i;
                        }
                    }
                }
                if (is_float_type(type)) {
                    acc.f = type == 'f' ? (double)(float)facc : facc;
                } else {
                    acc.i = wrap(iacc, type);
                }
                mv[r] = acc;
            }
            vec.swap(mv);
        }
        for (uint32_t e = 0; e < elements; e++)
            store(o + (size_t)(n * elements + e) * O, vec[e], type);
    }
    return GPMF_RESULT_OK;
}

// Output bytes that GPMF_ScaledData needs for the whole KLV: 200 samples of 3 elements as 'f' take
// 2400. A compressed KLV is counted by its inner header. The result is 0 when the elements cannot
// be counted, as in a nest.
uint32_t GPMF_ScaledDataSize(const GpmfStreamState *ms, uint32_t type)
{
    if (!has_header(ms))
        return 0;
    uint32_t O = GPMF_SizeofType(type);
    if (O == 0)
        return 0;
    return GPMF_ElementsInStruct(ms) * O * GPMF_Repeat(ms);
}
