/*
 * Pulls GPS fix, precision and position samples out of a GPMF walker state as plain numbers. The
 * getters share the state and move it as they search, so call order matters: process_chapter asks
 * for the fix, then the precision, then the locations. get_gps9_Locations does not search and
 * needs the state to stand on its KLV already. Arrays returned come from malloc and belong to the
 * caller.
 */
#include "gpmf.h"

#include <cstdlib>

#include "utils.h"

namespace {

// First value of the next KLV with `key`, converted to signed 32-bit; false
// when the KLV is absent or its conversion fails.
bool first_int_of(GpmfStreamState *ms, uint32_t key, int32_t *value)
{
    if (GPMF_FindNext(ms, key, GPMF_FLAG_RECURSE) != GPMF_RESULT_OK)
        return false;
    // The product is taken in 64 bits because two 32-bit counts can exceed 32 bits when
    // multiplied.
    uint64_t n = (uint64_t)GPMF_Repeat(ms) * GPMF_ElementsInStruct(ms);
    if (n == 0 || n * 4 > UINT32_MAX)
        return false;
    int32_t *values = static_cast<int32_t *>(malloc((size_t)n * 4));
    if (!values)
        return false;
    // The whole KLV is converted although one value is kept, so the buffer has room for all of
    // them.
    bool ok = GPMF_ScaledData(ms, values, (uint32_t)(n * 4), 0, GPMF_Repeat(ms), 'l') ==
              GPMF_RESULT_OK;
    if (ok)
        *value = values[0];
    free(values);
    return ok;
}

// Converts the KLV the state stands on. 18 samples of 5 doubles take 720 bytes. On a null return
// *samples keeps the 0 that both callers set beforehand.
double *locations(GpmfStreamState *ms, uint32_t expected, const char *message, uint32_t *samples)
{
    uint32_t repeat = GPMF_Repeat(ms);
    uint32_t elements = GPMF_ElementsInStruct(ms);
    // Tested before the sample count, so a wrong element count ends the program even for a KLV
    // without samples.
    if (elements != expected)
        exit_with_error("%s", message);
    uint64_t bytes = (uint64_t)repeat * elements * sizeof(double);
    if (repeat == 0 || bytes > UINT32_MAX)
        return nullptr;
    double *values = static_cast<double *>(malloc((size_t)bytes));
    if (!values)
        return nullptr;
    if (GPMF_ScaledData(ms, values, (uint32_t)bytes, 0, repeat, 'd') != GPMF_RESULT_OK) {
        free(values);
        return nullptr;
    }
    *samples = repeat;
    return values;
}

}  // namespace

int32_t get_GPS_Fix(GpmfStreamState *ms)
{
    // -1 keeps "no reading" apart from a real 0. process_chapter skips the precision only for 0,
    // so it goes on after -1.
    int32_t fix = -1;
    return first_int_of(ms, GPMF_KEY('G', 'P', 'S', 'F'), &fix) ? fix : -1;
}

uint32_t get_GPS_Precision(GpmfStreamState *ms)
{
    int32_t precision = 0;
    // The absent value is the largest uint32_t and so fails the caller's limit of 500; a negative
    // reading also turns into a large number and fails it.
    return first_int_of(ms, GPMF_KEY('G', 'P', 'S', 'P'), &precision) ? (uint32_t)precision
                                                                      : 0xFFFFFFFFu;
}

double *get_gps_Locations(GpmfStreamState *ms, uint32_t *samples)
{
    *samples = 0;
    if (GPMF_FindNext(ms, GPMF_KEY('G', 'P', 'S', '5'), GPMF_FLAG_RECURSE) != GPMF_RESULT_OK &&
        GPMF_FindNext(ms, GPMF_KEY('G', 'P', 'R', 'I'), GPMF_FLAG_RECURSE) != GPMF_RESULT_OK)
        return nullptr;
    return locations(ms, 5, "Unexpected GPS5 or GPRI record element count found", samples);
}

double *get_gps9_Locations(GpmfStreamState *ms, uint32_t *samples)
{
    *samples = 0;
    return locations(ms, 9, "Unexpected GPS9 record element count found", samples);
}

uint32_t get_gpmf_sample_type_size(char type)
{
    if (type == 'd')
        return 8;
    if (type == 'l')
        return 4;
    exit_not_implemented();
}

// Test data, not repeat or elements: those two stay filled in when the size is unusable, memory is
// short or the conversion fails.
ScaledBuffer scaled_data_get(GpmfStreamState *ms, char type)
{
    ScaledBuffer b{};
    uint32_t size = get_gpmf_sample_type_size(type);
    b.repeat = GPMF_Repeat(ms);
    b.elements = GPMF_ElementsInStruct(ms);
    uint64_t bytes = (uint64_t)b.repeat * b.elements * size;
    if (bytes == 0 || bytes > UINT32_MAX)
        return b;
    b.data = malloc((size_t)bytes);
    if (!b.data)
        return b;
    b.byte_size = (uint32_t)bytes;
    if (GPMF_ScaledData(ms, b.data, b.byte_size, 0, b.repeat, (uint8_t)type) != GPMF_RESULT_OK) {
        free(b.data);
        b.data = nullptr;
        b.byte_size = 0;
    }
    return b;
}

// Accepts null and may be called twice on the same buffer, since data is cleared after it is
// freed.
void scaled_data_free(ScaledBuffer *buffer)
{
    if (!buffer)
        return;
    free(buffer->data);
    buffer->data = nullptr;
    buffer->byte_size = 0;
}
