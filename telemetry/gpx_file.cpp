#include "gpx_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gpx.h"

namespace {

// The file a write to `path` ends up in, when it is a regular file (or none
// yet) that can be replaced by renaming; none when the output must be
// written in place: a device, a pipe, a link to nowhere.
char *replaceable_target(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? strdup(path) : nullptr;
    if (S_ISREG(st.st_mode))
        return strdup(path);
    if (!S_ISLNK(st.st_mode))
        return nullptr;
    char *resolved = realpath(path, nullptr);
    if (!resolved || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
        free(resolved);
        return nullptr;
    }
    return resolved;
}

// A new temporary file in the target's directory, with the mode the target
// has, or would get when created; none when it cannot be made.
FILE *open_temp_beside(const char *target, char **temp)
{
    const char *slash = strrchr(target, '/');
    size_t dir = slash ? (size_t)(slash - target) + 1 : 0;
    const char *name = target + dir;
    size_t size = dir + 1 + strlen(name) + 8;
    char *tmpl = static_cast<char *>(malloc(size));
    if (!tmpl)
        return nullptr;
    snprintf(tmpl, size, "%.*s.%s.XXXXXX", (int)dir, target, name);
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        free(tmpl);
        return nullptr;
    }
    struct stat st;
    mode_t mode;
    if (stat(target, &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);  // some file systems keep no modes
    FILE *file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        unlink(tmpl);
        free(tmpl);
        return nullptr;
    }
    *temp = tmpl;
    return file;
}

void release(GpxFile *gpx)
{
    free(gpx->target);
    free(gpx->temp);
    free(gpx);
}

}  // namespace

GpxFile *gpx_file_open(const char *path)
{
    GpxFile *gpx = static_cast<GpxFile *>(calloc(1, sizeof(GpxFile)));
    if (!gpx)
        return nullptr;
    gpx->target = replaceable_target(path);
    if (gpx->target)
        gpx->file = open_temp_beside(gpx->target, &gpx->temp);
    // Where no file can be made beside it (a directory that only lets the
    // output itself be written), the output is written in place.
    if (!gpx->file)
        gpx->file = fopen(path, "w");
    if (!gpx->file) {
        release(gpx);
        return nullptr;
    }
    if (!write_gpx_header(gpx->file))
        gpx->failed = true;
    return gpx;
}

bool gpx_file_point(GpxFile *gpx, double latitude, double longitude, double elevation,
                    double time)
{
    if (!write_gpx_track_point(gpx->file, latitude, longitude, elevation, 0.0, 0.0, time))
        gpx->failed = true;
    gpx->points++;
    return !gpx->failed;
}

bool gpx_file_close(GpxFile **handle, bool complete)
{
    if (!handle || !*handle)
        return true;
    GpxFile *gpx = *handle;
    *handle = nullptr;
    bool ok = !gpx->failed && write_gpx_footer(gpx->file) && fflush(gpx->file) == 0 &&
              !ferror(gpx->file);
    // A full disk on a network share may only tell at the sync or the close.
    if (ok && gpx->temp && fsync(fileno(gpx->file)) != 0)
        ok = false;
    if (fclose(gpx->file) != 0)
        ok = false;
    if (gpx->temp) {
        struct stat st;
        bool replace = ok && (complete || gpx->points > 0 || lstat(gpx->target, &st) != 0);
        if (replace && rename(gpx->temp, gpx->target) != 0) {
            ok = false;
            replace = false;
        }
        if (!replace)
            unlink(gpx->temp);
    }
    release(gpx);
    return ok;
}
