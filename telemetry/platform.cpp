#include "platform.h"

const char *path_separators = "/";
const char *preferred_path_separator = "/";
