/*
 * Attaches named listeners to property sets and calls them when an event fires. The first listen
 * on a set creates its list and hands it to the set along with the function that deletes it;
 * firing only looks the list up. Its lock guards adding and matching but is not held while
 * listeners run.
 */
#include "zorv_events.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Listener {
    void *owner;
    std::string name;
    zorv_listener fn;
};

struct EventList {
    std::mutex lock;
    std::vector<Listener> listeners;
};

void destroy_list(void *list)
{
    delete static_cast<EventList *>(list);
}

// Sets are made on one thread before they are shared, and listeners are
// installed before consumers start, so creating the list needs no lock.
EventList *list_of(zorv_properties object, bool create)
{
    auto *list = static_cast<EventList *>(zorv_properties_events(object));
    if (!list && create) {
        list = new EventList;
        zorv_properties_set_events(object, list, destroy_list);
    }
    return list;
}

}  // namespace

extern "C" {

zorv_event_data zorv_event_data_none(void)
{
    return zorv_event_data{0, 0};
}

zorv_event_data zorv_event_data_from_int(int value)
{
    return zorv_event_data{1, value};
}

// A missing value reads as 0, so only has_value tells it from a real 0.
int zorv_event_data_to_int(zorv_event_data data)
{
    return data.has_value ? data.value : 0;
}

int zorv_events_listen(zorv_properties object, void *owner, const char *name, zorv_listener listener)
{
    if (!object || !name || !listener)
        return 1;
    EventList *list = list_of(object, true);
    std::lock_guard<std::mutex> g(list->lock);
    list->listeners.push_back(Listener{owner, name, listener});
    return 0;
}

int zorv_events_fire(zorv_properties object, const char *name, zorv_event_data data)
{
    if (!object || !name)
        return 0;
    EventList *list = list_of(object, false);
    if (!list)
        return 0;
    // Calling from a copy lets a listener add listeners to the same set without deadlocking or
    // disturbing this loop; new ones are first called on the next fire.
    std::vector<Listener> matching;
    {
        std::lock_guard<std::mutex> g(list->lock);
        for (const Listener &l : list->listeners)
            if (l.name == name)
                matching.push_back(l);
    }
    void *self = zorv_properties_owner(object);
    for (const Listener &l : matching)
        l.fn(l.owner, self ? self : object, data);
    return (int)matching.size();
}

}  // extern "C"
