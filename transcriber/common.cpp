#include "common.h"

#include <cstdio>

bool is_file_exist(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}
