// The repository of built-in services with their metadata, and the factory
// that makes them. Nothing is loaded from disk, whatever directory is given.
#pragma once

#include "zorv_profile.h"
#include "zorv_properties.h"

extern "C" {

typedef struct zorv_repository_s *zorv_repository;
typedef struct zorv_producer_s *zorv_producer;
typedef struct zorv_consumer_s *zorv_consumer;
typedef struct zorv_filter_s *zorv_filter;

typedef enum {
    zorv_service_producer_type = 2,
    zorv_service_filter_type = 6,
    zorv_service_transition_type = 7,
    zorv_service_consumer_type = 8,
    zorv_service_link_type = 10,
} zorv_service_type;

// The repository (made once; later calls return the same one). The directory
// is accepted for the callers' sake and searched for nothing.
zorv_repository zorv_factory_init(const char *directory);

// arg: a text for every producer but "tavlo", which takes the argument list
// (char **, ending with a null entry).
zorv_producer zorv_factory_producer(zorv_profile profile, const char *id, void *arg);
// Without an id: the default consumer, a preview window, when one can be had.
// Without a profile the consumer works at the default profile.
zorv_consumer zorv_factory_consumer(zorv_profile profile, const char *id, const char *arg);
zorv_filter zorv_factory_filter(zorv_profile profile, const char *id, const char *arg);

// Service ids as property names, in list order. Owned by the repository.
zorv_properties zorv_repository_consumers(zorv_repository repository);
zorv_properties zorv_repository_filters(zorv_repository repository);
zorv_properties zorv_repository_links(zorv_repository repository);
zorv_properties zorv_repository_producers(zorv_repository repository);
zorv_properties zorv_repository_transitions(zorv_repository repository);
// Metadata of one service (identifier, title, type, description, tags,
// parameters), or none. Owned by the repository.
zorv_properties zorv_repository_metadata(zorv_repository repository, zorv_service_type type,
                                         const char *id);
// Consumer presets, each a nested set of consumer properties. Owned by the
// repository.
zorv_properties zorv_repository_presets(zorv_repository repository);

}

int zorv_repository_has_producer(const char *id);
