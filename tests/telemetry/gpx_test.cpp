// GPX text: header, points, footer and the time text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gpx.h"

namespace {

std::string capture(void (*write)(FILE *))
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    write(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(TelemetryGpx, HeaderAndFooter)
{
    std::string header = capture(write_gpx_header);
    EXPECT_EQ(header,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<gpx creator=\"telvik\" version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
              "http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
              "  <trk>\n    <name>Untitled</name>\n    <trkseg>\n");
    std::string footer = capture(write_gpx_footer);
    EXPECT_EQ(footer, "    </trkseg>\n  </trk>\n</gpx>");
    EXPECT_EQ(footer.size(), 29u);
}

TEST(TelemetryGpx, TrackPoint)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    write_gpx_track_point(f, 47.3521234, 8.5431234, 51.234, 1.234, 5.67, 1500000000.25);
    fclose(f);
    EXPECT_EQ(std::string(buf, len),
              "      <trkpt lat=\"47.352123\" lon=\"8.543123\">\n        <ele>51.234000</ele>\n"
              "        <time>2017-07-14T02:40:00.250Z</time>\n      </trkpt>\n");
    free(buf);
}

TEST(TelemetryGpx, TimeRoundsToMilliseconds)
{
    struct Case {
        double t;
        const char *text;
    } cases[] = {
        {1500000000.25, "2017-07-14T02:40:00.250Z"},
        {1500000000.9996, "2017-07-14T02:40:01.000Z"},
        {1500000000.0004, "2017-07-14T02:40:00.000Z"},
        {0.0, "1970-01-01T00:00:00.000Z"},
        {2212122496.0, "2040-02-06T06:28:16.000Z"},
    };
    for (const Case &c : cases) {
        char out[64];
        format_gpx_time(c.t, out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.t;
    }
}

}  // namespace
