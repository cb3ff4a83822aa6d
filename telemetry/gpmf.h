// GPS getters over a GPMF walker state.
#pragma once

#include <cstdint>

#include "GPMF_parser.h"

struct ScaledBuffer {
    uint32_t repeat;
    uint32_t elements;
    uint32_t reserved;
    uint32_t byte_size;
    void *data;
};

// Fix of the next "GPSF": -1 when there is none or it cannot be read.
int32_t get_GPS_Fix(GpmfStreamState *ms);
// Dilution of precision x 100 of the next "GPSP": 0xFFFFFFFF when absent.
uint32_t get_GPS_Precision(GpmfStreamState *ms);
// Samples of the next "GPS5" (or "GPRI"), five doubles each; none when
// absent. Ends the program when a sample has another element count.
double *get_gps_Locations(GpmfStreamState *ms, uint32_t *samples);
// Samples of the "GPS9" the state stands on, nine doubles each.
double *get_gps9_Locations(GpmfStreamState *ms, uint32_t *samples);

ScaledBuffer scaled_data_get(GpmfStreamState *ms, char type);
void scaled_data_free(ScaledBuffer *buffer);
uint32_t get_gpmf_sample_type_size(char type);
