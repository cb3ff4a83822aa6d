// telvik: turns the telemetry of a chaptered camera recording into one GPX
// 1.1 track.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GPMF_mp4reader.h"
#include "GPMF_parser.h"
#include "camerafilenames.h"
#include "gpmf.h"
#include "gpx_file.h"
#include "list.h"
#include "utils.h"

namespace {

constexpr double kPointInterval = 0.3333333333333333;

[[noreturn]] void usage(const char *program)
{
    exit_with_error("usage: %s [-s] <GH010123.MP4>\n\n\tWhere GH010123.MP4 is the name of a camera "
                    "video with GPS metadata.\n\n\tUse -s to process a single file only.\n"
                    "Version: 0.0.1\n",
                    file_name(program));
}

// The track being written and its name, for the exits that end the run
// part way: what was written is kept as a whole document.
GpxFile *open_track = nullptr;
const char *open_track_name = nullptr;

void close_interrupted_track()
{
    if (open_track && !gpx_file_close(&open_track, false))
        fprintf(stderr, "Failed to write GPX file '%s'.\n", open_track_name);
}

// A track that could not be written is dropped whole (an earlier file of
// its name stays) before the run ends.
[[noreturn]] void write_failed()
{
    gpx_file_close(&open_track, false);
    exit_with_error("Failed to write GPX file '%s'.", open_track_name);
}

// Running means of one chapter, and when its last point was written.
struct TrackAverager {
    double mean[5] = {0, 0, 0, 0, 0};
    int32_t n = 0;
    double last = 0.0;
};

// A sample that cannot stand in a GPX file (not a number, or a position off
// the globe) would spoil the means; it is left out.
bool plausible(const double *v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) &&
           std::isfinite(v[3]) && std::isfinite(v[4]) && v[0] >= -90.0 && v[0] <= 90.0 &&
           v[1] >= -180.0 && v[1] < 179.9999995;  // GPX longitudes stop short of 180
}

// Spreads m samples of `stride` values evenly over the payload's span and
// writes a point of the means whenever a third of a second has passed.
void add_samples(GpxFile *out, TrackAverager *avg, const double *values, uint32_t m,
                 uint32_t stride, double start, double end, bool gps9)
{
    for (uint32_t j = 0; j < m; j++) {
        const double *v = values + (size_t)j * stride;
        double t = start + ((double)j / m) * (end - start);
        // A sample without a 2D or 3D lock carries no position.
        if (gps9 && (!std::isfinite(v[8]) || v[8] < 2.0))
            continue;
        if (!plausible(v))
            continue;
        for (int k = 0; k < 5; k++)
            update_average(v[k], &avg->mean[k], avg->n);
        if (t - avg->last >= kPointInterval) {
            if (!gpx_file_point(out, avg->mean[0], avg->mean[1], avg->mean[2], t))
                write_failed();
            for (double &mean : avg->mean)
                mean = 0.0;
            avg->n = 0;
            avg->last = t;
        } else {
            avg->n += 1;
        }
    }
}

void process_chapter(ChapterFile *chapter, GpxFile *out, uint32_t **buffer, GpmfStreamState *ms)
{
    TrackAverager avg;
    Mp4PayloadSource *source = chapter->source;
    uint32_t payloads = GetNumberPayloads(source);
    for (uint32_t i = 0; i < payloads; i++) {
        uint32_t size = GetPayloadSize(source, i);
        *buffer = GetPayload(source, *buffer, i);
        if (!*buffer)
            continue;
        double start = 0.0, end = 0.0;
        if (GetPayloadTime(source, i, &start, &end) != 0)
            continue;
        GPMF_Free(ms);
        if (GPMF_Init(ms, *buffer, size) != GPMF_RESULT_OK)
            continue;
        int32_t fix = get_GPS_Fix(ms);
        uint32_t precision = fix != 0 ? get_GPS_Precision(ms) : 0xFFFFFFFFu;
        uint32_t m = 0;
        if (fix != 0 && precision <= 500) {
            double *values = get_gps_Locations(ms, &m);
            if (values && m > 0)
                add_samples(out, &avg, values, m, 5, start, end, false);
            free(values);
        } else if (GPMF_FindNext(ms, GPMF_KEY('G', 'P', 'S', '9'), GPMF_FLAG_RECURSE) ==
                   GPMF_RESULT_OK) {
            double *values = get_gps9_Locations(ms, &m);
            if (values && m > 0)
                add_samples(out, &avg, values, m, 9, start, end, true);
            free(values);
        }
        GPMF_ResetState(ms);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 ? argv[0] : "telvik";
    int single = 0;
    const char *input = nullptr;
    if (argc == 3) {
        if (strcmp(argv[1], "-s") != 0)
            usage(program);
        single = 1;
        input = argv[2];
    } else if (argc == 2) {
        input = argv[1];
    } else {
        usage(program);
    }
    if (!file_exists(input))
        exit_with_error("File '%s' does not exist.", input);

    uint32_t index = 0;
    ListNode *names = get_related_filenames(input, single, &index);
    if (!names)
        usage(program);
    ListNode *chapters = filter_and_open_mp4s(names, input, index);
    free_filename_list(&names);
    if (!chapters)
        exit_with_error("No valid input files found.");

    ChapterFile *first = static_cast<ChapterFile *>(chapters->data);
    char *output = filename_from_filename(first->path, "mp4", "gpx");
    if (!output)
        usage(program);

    printf("Input files:\n");
    for (ListNode *n = chapters; n; n = n->next)
        printf(" %s", static_cast<ChapterFile *>(n->data)->path);
    printf("\nOutput file: %s\n", output);
    fflush(stdout);

    // A file grown past the size limit is a write error to report, not a
    // signal that ends the run with the track cut off.
    signal(SIGXFSZ, SIG_IGN);
    GpxFile *out = gpx_file_open(output);
    if (!out)
        exit_with_error("Failed to create GPX file '%s'.", output);
    open_track = out;
    open_track_name = output;
    atexit(close_interrupted_track);

    uint32_t *buffer = nullptr;
    GpmfStreamState ms;
    memset(&ms, 0, sizeof(ms));
    while (chapters) {
        ChapterFile *chapter = static_cast<ChapterFile *>(list_popleft(&chapters));
        process_chapter(chapter, out, &buffer, &ms);
        CloseSource(chapter->source);
        free(chapter->path);
        free(chapter);
    }
    GPMF_Free(&ms);
    FreePayload(buffer);
    if (!gpx_file_close(&open_track, true))
        write_failed();
    free(output);
    return 0;
}
