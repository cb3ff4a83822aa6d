// Printing helpers shared by the test-only drivers.
#pragma once

#include <string>

#include "cmdutils.h"

// The text with C escapes for backslash, quotes and control bytes; "(null)"
// for a null pointer.
std::string c_escape(const char *s);
// One "PREFIX KEY=VALUE" line per entry.
void print_dict(const char *prefix, const AVDictionary *d);
// The parsed fields of a specifier, one "field=value" per line.
void print_stream_spec(const char *prefix, const StreamSpec *ss);
// A negative error code as the process exit status: 0 for an orderly early end.
int exit_status(int ret);
