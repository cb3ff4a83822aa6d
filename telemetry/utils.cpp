#include "utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "mystring.h"
#include "platform.h"

void exit_with_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    exit(-1);
}

void exit_not_implemented()
{
    exit_with_error("Work in progress. This functionality has not been implemented yet!\n");
}

double update_average(double x, double *mean, int32_t n)
{
    *mean = (*mean * n + x) / (n + 1.0);
    return *mean;
}

int file_exists(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 ? 1 : 0;
}

const char *file_name(const char *path)
{
    const char *sep = strrpbrk(path, path_separators);
    return sep ? sep + 1 : path;
}

char *filename_from_filename(const char *path, const char *old_extension,
                             const char *new_extension)
{
    if (!path || !old_extension || !new_extension)
        return nullptr;
    const char *dot = strrchr(path, '.');
    if (!dot || strcasecmp(dot + 1, old_extension) != 0)
        return nullptr;
    size_t keep = (size_t)(dot - path) + 1;
    size_t extlen = strlen(new_extension);
    char *out = static_cast<char *>(malloc(keep + extlen + 1));
    if (!out)
        return nullptr;
    memcpy(out, path, keep);
    memcpy(out + keep, new_extension, extlen + 1);
    return out;
}
