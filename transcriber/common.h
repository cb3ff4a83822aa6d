// Small helpers shared by the transcriber and its utility module.
#pragma once

#include <string>

// True when a read-only stream opens on path (a directory counts: its
// decoding then fails with its own message).
bool is_file_exist(const char *path);
