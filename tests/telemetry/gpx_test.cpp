// GPX text: header, points, footer and the time text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "gpx.h"
#include "gpx_file.h"
#include "test_util.h"

namespace {

// Runs a writer against an in-memory stream and returns what it wrote, so header and footer can be
// compared as plain strings.
std::string capture(bool (*write)(FILE *))
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_TRUE(write(f));
    // Closing flushes the stream and settles buf and len, so it has to come before the string is
    // built. The buffer stays with the caller afterwards, hence the free.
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
    // 14 + 9 + 6 bytes for the three lines: the last has no newline after it.
    EXPECT_EQ(footer.size(), 29u);
}

TEST(TelemetryGpx, TrackPoint)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // The coordinates lose their seventh decimal (47.3521234 becomes 47.352123), and the arguments
    // 1.234 and 5.67 leave no trace in the expected text.
    EXPECT_TRUE(
        write_gpx_track_point(f, 47.3521234, 8.5431234, 51.234, 1.234, 5.67, 1500000000.25));
    fclose(f);
    EXPECT_EQ(std::string(buf, len),
              "      <trkpt lat=\"47.352123\" lon=\"8.543123\">\n        <ele>51.234000</ele>\n"
              "        <time>2017-07-14T02:40:00.250Z</time>\n      </trkpt>\n");
    free(buf);
}

TEST(TelemetryGpx, TimeRoundsToMilliseconds)
{
    // Rounding has to carry: .9996 s becomes 1000 ms, which must turn into the next second and not
    // print as a four-digit fraction. The last time lies past 2147483647, the end of a signed
    // 32-bit second count.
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

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replacing the output keeps what the user set up around it: a link to
// the real file stays a link, and the file keeps its mode.
TEST(TelemetryGpx, ReplacingKeepsLinkAndMode)
{
    TempDir dir;
    // The file gets a directory of its own, so the link and its target have different parents.
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    std::string real = dir.write("real/t.gpx", tfx::Bytes(5, 'x'));
    // An explicit chmod is not filtered by the umask, so the mode compared below is exact.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    std::string link = dir.file("t.gpx");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

    GpxFile *gpx = gpx_file_open(link.c_str());
    ASSERT_NE(gpx, nullptr);
    EXPECT_EQ(slurp(real), "xxxxx");  // untouched until the track is complete
    EXPECT_TRUE(gpx_file_point(gpx, 1.0, 2.0, 3.0, 1500000000.0));
    EXPECT_TRUE(gpx_file_close(&gpx, true));
    EXPECT_EQ(gpx, nullptr);

    struct stat st;
    // lstat looks at the link itself; the stat below follows it to the file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string text = slurp(real);
    EXPECT_NE(text.find("<trkpt lat=\"1.000000\" lon=\"2.000000\">"), std::string::npos);
    // The end of the file is the footer's end, so nothing follows the finished track.
    EXPECT_EQ(text.substr(text.size() - 6), "</gpx>");
}

}  // namespace
