// The GPX file of a run. The track is written to a temporary file beside
// the output and takes the output's name only once it is closed, so a run
// that cannot write its track leaves an earlier file of that name alone.
#pragma once

#include <cstdint>
#include <cstdio>

struct GpxFile {
    FILE *file;
    char *target;     // the file that is replaced: the output, or what its link names (owned)
    char *temp;       // the temporary file, or none when the output is written in place (owned)
    uint32_t points;  // points written so far
    bool failed;      // a write has failed
};

// Starts the track (header written); none when no file can be created.
GpxFile *gpx_file_open(const char *path);
// Writes one track point; false when the write failed.
bool gpx_file_point(GpxFile *gpx, double latitude, double longitude, double elevation,
                    double time);
// Closes the track and the document and releases the record. A complete run
// replaces the output; an interrupted one replaces it only when it has
// points to keep, or when there was no file of that name. After a failed
// write nothing is replaced and the temporary file is removed. False when
// anything could not be written.
bool gpx_file_close(GpxFile **gpx, bool complete);
