// Reference-counted, thread-safe property sets: the common state of every
// object of the composition layer (producers, consumers, filters, metadata).
// Each set has its own lock, so a consumer thread and the runner's main
// thread may read and write the same set at once.
#pragma once

#include <stddef.h>

extern "C" {

typedef struct zorv_properties_s *zorv_properties;

// Releases a data value stored with zorv_properties_set_data.
typedef void (*zorv_destructor)(void *data);

zorv_properties zorv_properties_new(void);
// Drops one reference; the last one frees the set, its data values and the
// object that owns it. Takes void* so that it can serve as a destructor.
void zorv_properties_close(void *properties);
// Adds one reference and returns the new count.
int zorv_properties_inc_ref(zorv_properties properties);

int zorv_properties_count(zorv_properties properties);
// Name and text of the i-th property in insertion order, or none. The text
// stays valid until that property is set again or the set is freed.
const char *zorv_properties_get_name(zorv_properties properties, int index);
const char *zorv_properties_get_value(zorv_properties properties, int index);

const char *zorv_properties_get(zorv_properties properties, const char *name);
// Integer and real values of the text ("0x" prefix for hexadecimal); 0 when
// the property is missing or not a number.
int zorv_properties_get_int(zorv_properties properties, const char *name);
double zorv_properties_get_double(zorv_properties properties, const char *name);
void *zorv_properties_get_data(zorv_properties properties, const char *name, int *size);

// 0 on success, 1 when the set or the name is missing. A null value removes
// the text of the property.
int zorv_properties_set(zorv_properties properties, const char *name, const char *value);
int zorv_properties_set_int(zorv_properties properties, const char *name, int value);
int zorv_properties_set_double(zorv_properties properties, const char *name, double value);
// Stores a pointer; the destructor (if any) runs when the value is replaced or
// the set is freed. A data value stored with zorv_properties_close as its
// destructor is a nested property set and is serialised as such.
int zorv_properties_set_data(zorv_properties properties, const char *name, void *data, int size,
                             zorv_destructor destructor);
// "name=value" -> set; 1 when there is no '='.
int zorv_properties_parse(zorv_properties properties, const char *namevalue);
// Copies every text property of that into properties.
int zorv_properties_inherit(zorv_properties properties, zorv_properties that);
// Block-style YAML of the set (nested sets included) as a text the caller
// frees with free().
char *zorv_properties_serialise_yaml(zorv_properties properties);
// One text as a YAML scalar: as it stands when a reader takes it as that
// text, else in double quotes (so a name such as "null" stays a name). The
// caller frees the result with free().
char *zorv_properties_yaml_scalar(const char *text);

// --- For the objects of the layer ---------------------------------------
// The object that owns the set: handed to event listeners, and destroyed with
// destroy() when the last reference goes.
void zorv_properties_set_owner(zorv_properties properties, void *owner, void (*destroy)(void *owner));
void *zorv_properties_owner(zorv_properties properties);
// Called after every set of a text value, outside the lock.
void zorv_properties_set_hook(zorv_properties properties,
                              void (*hook)(void *owner, zorv_properties p, const char *name));
// The listener list of the events module, freed with the set.
void *zorv_properties_events(zorv_properties properties);
void zorv_properties_set_events(zorv_properties properties, void *events, zorv_destructor destroy);

}
