// Fatal errors, running means and file names.
#pragma once

#include <cstdint>

[[noreturn]] void exit_with_error(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] void exit_not_implemented();
double update_average(double x, double *mean, int32_t n);
int file_exists(const char *path);
const char *file_name(const char *path);
char *filename_from_filename(const char *path, const char *old_extension,
                             const char *new_extension);
