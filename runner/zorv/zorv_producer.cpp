/*
 * Creates producers, renders their frames through the function table of their kind and keeps their
 * in and out points and transport state. Length, in and out live in the property set, so they can
 * also be changed there by name, while position, speed and the seek counter are plain fields
 * guarded by the transport mutex. Closing a producer closes its property set, which was given
 * destroy_producer at creation to free the rest.
 */
#include "zorv_producer.h"

#include <algorithm>

namespace {

void destroy_producer(void *owner)
{
    // The kind's own cleanup runs first because it may still need the state pointer held in p.
    auto *p = static_cast<zorv_producer>(owner);
    if (p->kind && p->kind->destroy)
        p->kind->destroy(p);
    delete p;
}

}  // namespace

zorv_producer zorv_producer_new(zorv_profile profile, const zorv_producer_kind *kind, void *state,
                                int length)
{
    auto *p = new zorv_producer_s;
    p->properties = zorv_properties_new();
    p->kind = kind;
    p->state = state;
    p->profile = profile;
    zorv_properties_set_owner(p->properties, p, destroy_producer);
    zorv_properties_set(p->properties, "zorv_service", kind->id);
    zorv_properties_set_int(p->properties, "length", length);
    zorv_properties_set_int(p->properties, "in", 0);
    zorv_properties_set_int(p->properties, "out", length - 1);
    return p;
}

int zorv_producer_get_frame(zorv_producer p, int frame, int width, int height, int samples,
                            zorv_frame *out)
{
    out->position = frame;
    return p->kind->get_frame(p, frame, width, height, samples, out);
}

int zorv_producer_render(zorv_producer p, int position, int width, int height, int samples,
                         zorv_frame *out)
{
    // With an in point of 10, position 5 asks the kind for frame 15; the position is then set back
    // to 5, because get_frame has stored 15 there.
    int in = zorv_producer_get_in(p);
    int rc = zorv_producer_get_frame(p, in + position, width, height, samples, out);
    out->position = position;
    return rc;
}

extern "C" {

zorv_properties zorv_producer_properties(zorv_producer p)
{
    return p ? p->properties : nullptr;
}

int zorv_producer_get_length(zorv_producer p)
{
    return p ? zorv_properties_get_int(p->properties, "length") : 0;
}

int zorv_producer_get_in(zorv_producer p)
{
    return p ? zorv_properties_get_int(p->properties, "in") : 0;
}

int zorv_producer_get_out(zorv_producer p)
{
    return p ? zorv_properties_get_int(p->properties, "out") : 0;
}

int zorv_producer_get_playtime(zorv_producer p)
{
    return p ? zorv_producer_get_out(p) - zorv_producer_get_in(p) + 1 : 0;
}

double zorv_producer_get_fps(zorv_producer p)
{
    return zorv_profile_fps(p ? p->profile : nullptr);
}

int zorv_producer_position(zorv_producer p)
{
    if (!p)
        return 0;
    std::lock_guard<std::mutex> g(p->transport);
    return p->position;
}

int zorv_producer_seek(zorv_producer p, int position)
{
    if (!p)
        return 1;
    // A playtime of 0 or less makes last negative; it is raised to 0 below so that the position
    // stays at 0.
    int last = zorv_producer_get_playtime(p) - 1;
    position = std::max(0, std::min(position, std::max(last, 0)));
    std::lock_guard<std::mutex> g(p->transport);
    p->position = position;
    p->seek_serial++;
    return 0;
}

int zorv_producer_set_in_and_out(zorv_producer p, int in, int out)
{
    if (!p)
        return 1;
    int last = std::max(zorv_producer_get_length(p) - 1, 0);
    in = std::max(0, std::min(in, last));
    // Out is limited after in, so it can't fall below it: with length 100, in 40 and out 20 become
    // 40 and 40, a single frame.
    out = std::max(in, std::min(out, last));
    zorv_properties_set_int(p->properties, "in", in);
    zorv_properties_set_int(p->properties, "out", out);
    return 0;
}

double zorv_producer_get_speed(zorv_producer p)
{
    if (!p)
        return 0;
    std::lock_guard<std::mutex> g(p->transport);
    return p->speed;
}

int zorv_producer_set_speed(zorv_producer p, double speed)
{
    if (!p)
        return 1;
    std::lock_guard<std::mutex> g(p->transport);
    p->speed = speed;
    return 0;
}

void zorv_producer_close(zorv_producer p)
{
    if (p)
        zorv_properties_close(p->properties);
}

zorv_consumer zorv_service_consumer(zorv_producer p)
{
    return p ? p->consumer : nullptr;
}

}  // extern "C"
