// Embedded compressed text resources: inflated on first use and cached for
// the process until released.
#pragma once

#include <cstddef>

enum {
    RESOURCE_GRAPH_CSS = 0,
    RESOURCE_GRAPH_HTML = 1,
};

// The cached NUL-terminated text, or null. Valid until resource_release_all.
char *resource_get(int resource_id);
void resource_release_all(void);

// Inflates one gzip blob into a fresh NUL-terminated text of at most
// out_capacity - 1 bytes (av_free it), or null when the data is damaged or
// does not fit. Messages go to the resource log context.
char *resource_inflate_gzip(const unsigned char *data, size_t size, size_t out_capacity);
