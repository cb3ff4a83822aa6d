// The argument source of voxlet: the command line, or a response file.
#pragma once

#include <string>
#include <vector>

// The argument list of a response file's text: one argument per line, a CR
// before the line feed dropped, no argument after a final line feed.
std::vector<std::string> split_response_lines(const std::string &text);

// A single argument "@path" names a response file whose lines become the
// arguments after the program name; otherwise the command line itself is
// returned. A response file that does not open ends the process with
// status 1.
std::vector<std::string> choose_arguments(int argc, char **argv);
