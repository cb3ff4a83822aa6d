// Processing profiles: the frame size, aspect, rate and colour space every
// producer and consumer of a run works at.
#pragma once

#include "zorv_properties.h"

extern "C" {

typedef struct zorv_producer_s *zorv_producer;

typedef struct zorv_profile_s {
    char *name;
    char *description;
    int width;
    int height;
    int sample_aspect_num;
    int sample_aspect_den;
    int frame_rate_num;
    int frame_rate_den;
    int colorspace;   // 601 or 709
    int progressive;
    int is_explicit;  // chosen by the user rather than by default
} zorv_profile_s;
typedef zorv_profile_s *zorv_profile;

// A profile by name, or from a file of name=value lines when no built-in
// profile has that name. Without a name: the ZORV_PROFILE environment
// variable, else the default profile. An unknown name gives the default
// profile with a warning.
zorv_profile zorv_profile_init(const char *name);
zorv_profile zorv_profile_clone(zorv_profile profile);
void zorv_profile_close(zorv_profile profile);
double zorv_profile_fps(zorv_profile profile);
// Takes frame size, aspect, rate and colour space from the producer's media
// ("meta.media.*" properties); a producer without media changes nothing.
void zorv_profile_from_producer(zorv_profile profile, zorv_producer producer);
// Every built-in profile as a nested property set, named by profile.
zorv_properties zorv_profile_list(void);

}
