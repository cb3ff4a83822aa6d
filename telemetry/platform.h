// Path separators of the platform. Paths are split only at '/', so a
// backslash is an ordinary character of a file name.
#pragma once

extern const char *path_separators;
extern const char *preferred_path_separator;
