// Filters that a consumer can have attached.
#pragma once

#include "zorv_properties.h"

extern "C" {

typedef struct zorv_filter_s *zorv_filter;

struct zorv_filter_s {
    zorv_properties properties;
};

zorv_properties zorv_filter_properties(zorv_filter filter);
void zorv_filter_close(zorv_filter filter);

}

// A filter with "zorv_service" = id.
zorv_filter zorv_filter_new(const char *id);
