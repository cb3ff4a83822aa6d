// Named events on property sets. Listeners run synchronously on the thread
// that fires the event, so they must only touch locked state.
#pragma once

#include "zorv_properties.h"

extern "C" {

typedef struct {
    int has_value;
    int value;
} zorv_event_data;

// owner: what was given to zorv_events_listen; object: the object that owns
// the fired set (the set itself when it has no owner).
typedef void (*zorv_listener)(void *owner, void *object, zorv_event_data data);

zorv_event_data zorv_event_data_none(void);
zorv_event_data zorv_event_data_from_int(int value);
int zorv_event_data_to_int(zorv_event_data data);

// 0 on success; 1 without a set, a name or a listener.
int zorv_events_listen(zorv_properties object, void *owner, const char *name, zorv_listener listener);
// Calls every listener of that name in the order they were added; returns
// how many ran. A missing set fires nothing.
int zorv_events_fire(zorv_properties object, const char *name, zorv_event_data data);

}
