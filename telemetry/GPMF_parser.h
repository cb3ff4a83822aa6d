// Walker over a GPMF stream (key-length-value records aligned to 32-bit
// words), its decompression, and the conversion of its samples to scaled
// numbers. Works on the payload's words in place.
#pragma once

#include <cstddef>
#include <cstdint>

// Keys are compared as the raw words of the stream: the key "DEVC" is the
// word whose bytes in memory are D, E, V, C.
#define GPMF_KEY(a, b, c, d)                                                                       \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |     \
     ((uint32_t)(uint8_t)(d) << 24))
// Reads the first four characters of s without a length check and evaluates s four times, so pass
// a text of at least four characters and no expression with side effects.
#define GPMF_STR2KEY(s) GPMF_KEY((s)[0], (s)[1], (s)[2], (s)[3])

// Functions hand these back as plain uint32_t. Success is zero, so compare with GPMF_RESULT_OK
// rather than testing for a true value.
enum GPMF_RESULT : uint32_t {
    GPMF_RESULT_OK = 0,
    GPMF_RESULT_MEMORY = 1,
    GPMF_RESULT_BAD_STRUCTURE = 2,
    GPMF_RESULT_BUFFER_END = 3,
    GPMF_RESULT_NOT_FOUND = 4,
    GPMF_RESULT_LAST_IN_LEVEL = 5,
    GPMF_RESULT_TYPE_NOT_SUPPORTED = 6,
    GPMF_RESULT_SCALE_NOT_SUPPORTED = 7,
    GPMF_RESULT_SCALE_COUNT = 8,
    GPMF_RESULT_UNKNOWN_TYPE = 9,
    GPMF_RESULT_RESERVED = 10,
};

// Single bits, so both can be given at once: 1 | 2 is 3.
enum GPMF_FLAGS : uint32_t {
    GPMF_FLAG_RECURSE = 1,
    GPMF_FLAG_TOLERANT = 2,
};

// Sizes the three per-level arrays of GpmfStreamState, whose valid indexes are therefore 0 to 15.
constexpr uint32_t GPMF_NEST_LIMIT = 16;

struct CodebookEntry {
    int16_t value;
    uint8_t zero_run;
    uint8_t bits_used;
    uint8_t has_value;
    uint8_t command;  // 0 ordinary, 1 end of channel, 2 escape
};

// main clears this record with memset before its first use, then calls GPMF_Free and GPMF_Init on
// it for each payload it walks.
struct GpmfStreamState {
    uint32_t *buffer;
    uint32_t buffer_words;
    uint32_t position;
    uint32_t level_parent[GPMF_NEST_LIMIT];
    uint32_t nest_remaining[GPMF_NEST_LIMIT];
    uint32_t seek_mark[GPMF_NEST_LIMIT];
    uint32_t nest_level;
    uint32_t device_count;
    uint32_t device_id;
    char device_name[32];
    CodebookEntry *codebook;
};

// Walking.
uint32_t GPMF_Init(GpmfStreamState *ms, uint32_t *buffer, uint32_t bytes);
// main calls this once it is done with a payload, before the buffer is handed back to GetPayload
// for the next one.
uint32_t GPMF_ResetState(GpmfStreamState *ms);
uint32_t GPMF_CopyState(const GpmfStreamState *from, GpmfStreamState *to);
uint32_t GPMF_Next(GpmfStreamState *ms, uint32_t flags);
uint32_t SkipLevel(GpmfStreamState *ms);
// On GPMF_RESULT_OK the state stands on the KLV that was found, and the getters below then
// describe it; gpmf.cpp relies on this.
uint32_t GPMF_FindNext(GpmfStreamState *ms, uint32_t key, uint32_t flags);
uint32_t GPMF_FindPrev(GpmfStreamState *ms, uint32_t key, uint32_t flags);

// The current KLV.
uint32_t GPMF_Key(const GpmfStreamState *ms);
uint32_t GPMF_Type(const GpmfStreamState *ms);
uint32_t GPMF_StructSize(const GpmfStreamState *ms);
// Times GPMF_ElementsInStruct this gives the number of values in the KLV: 18 samples of 5 elements
// are 90 values.
uint32_t GPMF_Repeat(const GpmfStreamState *ms);
uint32_t GPMF_FormattedDataSize(const GpmfStreamState *ms);
uint32_t GPMF_RawDataSize(const GpmfStreamState *ms);
void *GPMF_RawData(const GpmfStreamState *ms);
uint32_t GPMF_NestLevel(const GpmfStreamState *ms);
uint32_t GPMF_DeviceID(const GpmfStreamState *ms);
uint32_t GPMF_DeviceName(const GpmfStreamState *ms, char *out, uint32_t size);
uint32_t GPMF_ElementsInStruct(const GpmfStreamState *ms);

// Types and data.
uint32_t GPMF_SizeofType(uint32_t type);
int32_t GPMFTypeEndianSize(uint32_t type);
uint32_t GPMF_ExpandComplexTYPE(const char *text, uint32_t length, char *out, uint32_t *size);
uint32_t GPMF_SizeOfComplexTYPE(const char *text, uint32_t length);
uint32_t GPMF_FormattedData(GpmfStreamState *ms, void *out, uint32_t out_bytes, uint32_t first,
                            uint32_t count);
void ByteSwap2Buffer(const uint32_t *source, uint32_t *destination, uint32_t type,
                     uint32_t struct_size, uint32_t repeat);

// Further operations.
uint32_t GPMF_Reserved(uint32_t key);
uint32_t GPMF_PayloadSampleCount(const GpmfStreamState *ms);
uint32_t GPMF_SeekToSamples(GpmfStreamState *ms);
uint32_t GPMF_Validate(GpmfStreamState *ms, uint32_t flags);
uint32_t IsValidSize(const GpmfStreamState *ms, uint32_t words);
uint32_t GPMF_Modify(GpmfStreamState *ms, uint32_t key, uint32_t new_key, uint32_t new_type,
                     uint32_t new_struct_size, uint32_t new_repeat, const void *new_data);

// Decompression of "#" KLVs.
uint32_t GPMF_AllocCodebook(CodebookEntry **codebook);
uint32_t GPMF_FreeCodebook(CodebookEntry *codebook);
uint32_t GPMF_Decompress(GpmfStreamState *ms, void *out, uint32_t out_size);
uint32_t GPMF_DecompressedSize(const GpmfStreamState *ms, uint32_t *size);
// Has to accept a state that is all zero and be callable repeatedly, because main calls it before
// each GPMF_Init, the first included, and again at the end.
uint32_t GPMF_Free(GpmfStreamState *ms);

// Scaled conversion.
uint32_t GPMF_ScaledData(GpmfStreamState *ms, void *out, uint32_t out_bytes, uint32_t first,
                         uint32_t count, uint32_t type);
uint32_t GPMF_ScaledDataSize(const GpmfStreamState *ms, uint32_t type);
