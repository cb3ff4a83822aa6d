// Reader of the timed-metadata track of an MP4 (ISO base media / QuickTime)
// file: locates, times and loads the track's samples ("payloads") without
// parsing them.
#pragma once

#include <cstdint>
#include <cstdio>

// Four-byte codes compared as the bytes in file order.
#define MP4_FOURCC(a, b, c, d)                                                                     \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |     \
     ((uint32_t)(uint8_t)(d) << 24))

struct StscEntry {
    uint32_t first_chunk;        // chunk numbers count from 1
    uint32_t samples_per_chunk;
    uint32_t sample_description_id;
};

struct Mp4PayloadSource {
    // Per-sample sizes, or none when every sample has `uniform_size` bytes:
    // a count in the file is never expanded into a table of its own, so
    // memory follows the tables the file actually holds.
    uint32_t *sample_sizes;
    uint32_t sample_size_count;
    uint32_t uniform_size;
    // One offset per payload; none when the sizes are uniform and chunks
    // hold several samples, in which case each offset is computed from the
    // chunk offsets and the sample-to-chunk table when it is asked for.
    uint64_t *sample_offsets;
    StscEntry *stsc_entries;
    uint32_t stsc_count;
    uint32_t payload_count;
    double first_track_length;
    double metadata_length;
    uint32_t creation_time;
    uint32_t movie_timescale, movie_duration;
    uint32_t media_timescale, media_duration;
    uint32_t track_timescale, track_duration;
    double base_payload_duration;
    FILE *file;
    uint64_t file_size;
    uint64_t file_position;
    // Chunk offsets of the selected track (from stco or co64), expanded into
    // `sample_offsets` once the walk has seen every table of the track, or
    // kept for computing offsets one at a time.
    uint64_t *chunk_offsets;
    uint32_t chunk_count;
    bool computed_offsets;
    // Where the offset computation stands: sample `at_sample` starts at
    // `at_offset`, its chunk is `at_chunk`, its sample-to-chunk entry
    // `at_entry` and it is sample `at_in_chunk` (from 1) of its chunk.
    uint32_t at_sample, at_chunk, at_entry, at_in_chunk;
    uint64_t at_offset;
};

Mp4PayloadSource *OpenMP4Source(const char *path, uint32_t handler_type, uint32_t sample_format);
Mp4PayloadSource *OpenMP4SourceUDTA(const char *path);
uint32_t GetNumberPayloads(Mp4PayloadSource *source);
uint32_t GetPayloadSize(Mp4PayloadSource *source, uint32_t index);
// File offset of a payload; false when there is none for that index.
bool GetPayloadOffset(Mp4PayloadSource *source, uint32_t index, uint64_t *offset);
// Returns the buffer resized (rounded up to whole 32-bit words, zero
// padded) and filled with the payload, or none after releasing it.
uint32_t *GetPayload(Mp4PayloadSource *source, uint32_t *buffer, uint32_t index);
void FreePayload(uint32_t *buffer);
uint32_t GetPayloadTime(Mp4PayloadSource *source, uint32_t index, double *start, double *end);
uint32_t GetPayloadRationalTime(Mp4PayloadSource *source, uint32_t index, int32_t *start,
                                int32_t *end, uint32_t *timescale);
float GetDuration(Mp4PayloadSource *source);
void LongSeek(Mp4PayloadSource *source, uint64_t count);
void CloseSource(Mp4PayloadSource *source);
// Samples per second of the stream with `key` over the whole track (0 when
// it cannot be told). Flag 1 fits a least-squares line instead.
double GetGPMFSampleRate(Mp4PayloadSource *source, uint32_t key, uint32_t flags, double *first_time,
                         double *last_time);
