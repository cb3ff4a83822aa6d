// The multitrack of a composition: tracks of clips and gaps laid end to end.
// Where tracks overlap, the highest track that has a clip at a frame shows it.
#pragma once

#include <vector>

#include "zorv_frame.h"

typedef struct zorv_producer_s *zorv_producer;

struct zorv_multitrack_entry {
    zorv_producer clip = nullptr;  // none for a gap
    int in = 0;
    int length = 0;
    int start = 0;
};

struct zorv_multitrack_track {
    std::vector<zorv_multitrack_entry> entries;
    int length = 0;
};

typedef struct zorv_multitrack_s {
    std::vector<zorv_multitrack_track> tracks;
    std::vector<int> cuts;  // every entry start of every track, ascending, once each
    int length = 0;
    zorv_producer owner = nullptr;  // the composition, whose position "current" means
} zorv_multitrack_s;
typedef zorv_multitrack_s *zorv_multitrack;

extern "C" {
// Start of a clip: whence 0 counts `index` from the first clip, whence 1 from
// the clip at the owner's position. An index past the last clip gives the
// length; one before the first gives 0.
int zorv_multitrack_clip(zorv_multitrack multitrack, int whence, int index);
}

// Lays out the entries (starts, track lengths, cuts) once they are complete.
void zorv_multitrack_refresh(zorv_multitrack multitrack);
// Renders frame `frame` of the composition.
int zorv_multitrack_render(zorv_multitrack multitrack, int frame, int width, int height, int samples,
                           zorv_frame *out);
// Closes every clip and frees the multitrack.
void zorv_multitrack_close(void *multitrack);
