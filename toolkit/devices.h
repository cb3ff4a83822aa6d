// Device formats (capture and playback devices, and the filter-graph source)
// join the format lists only once they are registered, and registering them
// loads the device library with everything it depends on. Each lookup below
// first searches the container formats and registers the devices only when
// the answer could change, so a run that uses no device never loads them and
// every lookup still finds what a full list would.
//
// Only a program that calls devices_on_demand() (where it would otherwise
// register every device at start) gets device formats this way; for any other
// program the functions below find what they did before, without devices.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// Device formats join the lists when a lookup, listing or option needs them.
void devices_on_demand(void);
// Registers the device formats if the program asked for them on demand
// (once; later calls do nothing).
void devices_register(void);
// The demuxer or input device of that name, or null.
const AVInputFormat *devices_find_input_format(const char *name);
// The muxer or output device of that name (as av_guess_format by short name),
// or null.
const AVOutputFormat *devices_find_output_format(const char *name);
// False when no device format has an option of that name, so searching the
// format options again after registering the devices cannot find more.
bool devices_may_know_option(const char *name);
// Before opening an input without a forced format: a device can claim a name
// only when it is not a regular file, so anything else registers them.
void devices_register_for_input(const char *url);
