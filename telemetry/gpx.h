// GPX 1.1 track writer.
#pragma once

#include <cstddef>
#include <cstdio>

// Each writer says whether the file took the text (a buffered write may
// still fail when the file is flushed).
bool write_gpx_header(FILE *file);
bool write_gpx_track_point(FILE *file, double latitude, double longitude, double elevation,
                           double speed_2d, double speed_3d, double time);
bool write_gpx_footer(FILE *file);
// The GPX time text of t (seconds since 1970, UTC) rounded to milliseconds.
void format_gpx_time(double t, char *out, size_t size);
