/*
 * Writes a GPX document with one track of one segment to an open file. The caller must write the
 * header once, then the points in track order, then the footer, which closes the elements the
 * header opened; nothing here checks that order.
 */
#include "gpx.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

static const char gpx_header[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<gpx creator=\"telvik\" version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
    "http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
    "  <trk>\n"
    "    <name>Untitled</name>\n"
    "    <trkseg>\n";

static const char gpx_footer[] = "    </trkseg>\n  </trk>\n</gpx>";

bool write_gpx_header(FILE *file)
{
    // The - 1 leaves out the terminating zero of the array.
    return fwrite(gpx_header, 1, sizeof(gpx_header) - 1, file) == sizeof(gpx_header) - 1;
}

bool write_gpx_footer(FILE *file)
{
    return fwrite(gpx_footer, 1, sizeof(gpx_footer) - 1, file) == sizeof(gpx_footer) - 1;
}

void format_gpx_time(double t, char *out, size_t size)
{
    if (size == 0)
        return;
    // Set first, so that the early returns below leave an empty text.
    out[0] = 0;
    // The limit keeps the rounding in range: 1e15 seconds are 1e18 milliseconds, which fits in an
    // int64_t.
    if (!std::isfinite(t) || std::fabs(t) > 1e15)
        return;
    int64_t ms_total = (int64_t)std::llround(t * 1000.0);
    int64_t secs = ms_total / 1000, ms = ms_total % 1000;
    // Division truncates towards zero, so times before 1970 need a borrow: -0.25 s gives 0 s and
    // -250 ms, which becomes -1 s and 750 ms, that is 23:59:59.750.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    time_t whole = (time_t)secs;
    struct tm tm;
    if (!gmtime_r(&whole, &tm))
        return;
    char date[256];
    if (strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return;
    // Padded to three digits, so 7 ms is written as .007.
    snprintf(out, size, "%s.%03.0fZ", date, (double)ms);
}

bool write_gpx_track_point(FILE *file, double latitude, double longitude, double elevation,
                           double speed_2d, double speed_3d, double time)
{
    (void)speed_2d;
    (void)speed_3d;
    char when[300];
    format_gpx_time(time, when, sizeof(when));
    return fprintf(file,
            "      <trkpt lat=\"%f\" lon=\"%f\">\n        <ele>%f</ele>\n        <time>%s</time>\n"
            "      </trkpt>\n",
            latitude, longitude, elevation, when) >= 0;
}
