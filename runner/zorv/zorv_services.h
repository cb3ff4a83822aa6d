// The constructors of the built-in services; the repository lists them.
#pragma once

#include "zorv_profile.h"

typedef struct zorv_producer_s *zorv_producer;
typedef struct zorv_consumer_s *zorv_consumer;
typedef struct zorv_filter_s *zorv_filter;

zorv_producer zorv_producer_color_create(zorv_profile profile, const char *arg);
zorv_producer zorv_producer_avformat_create(zorv_profile profile, const char *arg);
// argv: the runner's arguments, ending with a null entry.
zorv_producer zorv_producer_tavlo_create(zorv_profile profile, char **argv);

zorv_consumer zorv_consumer_avformat_create(zorv_profile profile, const char *arg);
zorv_consumer zorv_consumer_multi_create(zorv_profile profile, const char *arg);
zorv_consumer zorv_consumer_null_create(zorv_profile profile, const char *arg);
zorv_consumer zorv_consumer_sdl2_create(zorv_profile profile, const char *arg);

zorv_filter zorv_filter_qtcrop_create(zorv_profile profile, const char *arg);
