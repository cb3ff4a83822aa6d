// Producers: sources of frames with a length, in and out points and the
// transport state (position and speed) that a consumer plays them by.
#pragma once

#include <mutex>

#include "zorv_frame.h"
#include "zorv_profile.h"
#include "zorv_properties.h"

extern "C" {

typedef struct zorv_producer_s *zorv_producer;
typedef struct zorv_consumer_s *zorv_consumer;

zorv_properties zorv_producer_properties(zorv_producer producer);
int zorv_producer_get_length(zorv_producer producer);
int zorv_producer_get_in(zorv_producer producer);
int zorv_producer_get_out(zorv_producer producer);
// out - in + 1: the frames a consumer plays.
int zorv_producer_get_playtime(zorv_producer producer);
double zorv_producer_get_fps(zorv_producer producer);
// The next frame a consumer will take, counted from the in point.
int zorv_producer_position(zorv_producer producer);
// Moves the position, kept within 0 .. playtime - 1.
int zorv_producer_seek(zorv_producer producer, int position);
// Both points are kept within 0 .. length - 1 and in <= out.
int zorv_producer_set_in_and_out(zorv_producer producer, int in, int out);
double zorv_producer_get_speed(zorv_producer producer);
int zorv_producer_set_speed(zorv_producer producer, double speed);
void zorv_producer_close(zorv_producer producer);

// The consumer the producer is connected to, or none.
zorv_consumer zorv_service_consumer(zorv_producer producer);

}

// --- For the services of the layer ----------------------------------------

struct zorv_producer_kind {
    const char *id;
    // Renders `frame` (0 .. length - 1 of the producer's own media) at the
    // given size with `samples` samples of sound. 0 on success.
    int (*get_frame)(zorv_producer self, int frame, int width, int height, int samples,
                     zorv_frame *out);
    void (*destroy)(zorv_producer self);
};

struct zorv_producer_s {
    zorv_properties properties = nullptr;
    const zorv_producer_kind *kind = nullptr;
    void *state = nullptr;
    zorv_profile profile = nullptr;  // the run's, not owned
    std::mutex transport;
    int position = 0;
    double speed = 1.0;
    unsigned seek_serial = 0;        // changes with every seek
    zorv_consumer consumer = nullptr;
};

// A producer of that kind with "length" = length, in 0 and out length - 1.
zorv_producer zorv_producer_new(zorv_profile profile, const zorv_producer_kind *kind, void *state,
                                int length);
// Renders the frame at position (counted from the in point) at the size asked.
int zorv_producer_render(zorv_producer producer, int position, int width, int height, int samples,
                         zorv_frame *out);
// Renders a frame of the producer's own media, for playlists.
int zorv_producer_get_frame(zorv_producer producer, int frame, int width, int height, int samples,
                            zorv_frame *out);
