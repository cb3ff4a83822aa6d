#include "zorv_consumer.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "zorv_events.h"
#include "zorv_filter.h"
#include "zorv_log.h"
#include "zorv_producer.h"
#include "zorv_services.h"

namespace {

void destroy_consumer(void *owner)
{
    auto *c = static_cast<zorv_consumer>(owner);
    zorv_consumer_stop(c);
    if (c->producer && c->producer->consumer == c)
        c->producer->consumer = nullptr;
    if (c->kind->destroy)
        c->kind->destroy(c);
    for (zorv_filter f : c->filters)
        zorv_filter_close(f);
    if (c->owns_profile)
        zorv_profile_close(c->profile);
    delete c;
}

// Size and rate set on a consumer are the size and rate it works at.
void write_through(void *owner, zorv_properties p, const char *name)
{
    auto *c = static_cast<zorv_consumer>(owner);
    if (!c || !c->profile)
        return;
    struct { const char *name; int *field; } fields[] = {
        {"width", &c->profile->width}, {"height", &c->profile->height},
        {"frame_rate_num", &c->profile->frame_rate_num}, {"frame_rate_den", &c->profile->frame_rate_den},
    };
    for (auto &f : fields)
        if (!strcmp(name, f.name)) {
            int v = zorv_properties_get_int(p, name);
            if (v > 0)
                *f.field = v;
        }
}

void finish_once(zorv_consumer c)
{
    std::lock_guard<std::mutex> g(c->lifecycle);
    if (c->finished)
        return;
    c->finished = true;
    if (c->kind->finish)
        c->kind->finish(c);
}

bool real_time(zorv_consumer c)
{
    const char *rt = zorv_properties_get(c->properties, "real_time");
    return rt ? zorv_properties_get_int(c->properties, "real_time") != 0 : c->kind->real_time != 0;
}

void pull_loop(zorv_consumer c)
{
    using clock = std::chrono::steady_clock;
    zorv_producer p = c->producer;
    zorv_profile pr = c->profile;
    bool paced = real_time(c);
    auto tick = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>((double)pr->frame_rate_den / pr->frame_rate_num));
    auto next = clock::now();
    zorv_frame frame;
    while (!c->stop_requested) {
        int position;
        double speed;
        unsigned serial;
        {
            std::lock_guard<std::mutex> g(p->transport);
            position = p->position;
            speed = p->speed;
            serial = p->seek_serial;
        }
        int playtime = zorv_producer_get_playtime(p);
        if (position >= playtime) {
            if (speed > 0 || playtime < 1)
                break;  // the end
            position = playtime - 1;
        }
        int samples = zorv_frame_samples(position, pr->frame_rate_num, pr->frame_rate_den);
        if (zorv_producer_render(p, position, pr->width, pr->height, samples, &frame) != 0 ||
            c->kind->write(c, &frame) < 0) {
            zorv_consumer_fatal(c, nullptr);
            break;
        }
        c->position = position;
        {
            std::lock_guard<std::mutex> g(p->transport);
            if (p->seek_serial == serial && p->position == position) {
                int step = (int)std::lround(p->speed);
                int to = position + step;
                if (to < 0) {
                    to = 0;
                    p->speed = 0;  // rewound to the start: wait there
                }
                p->position = to;
            }
        }
        if (paced) {
            next += tick;
            auto now = clock::now();
            if (next > now)
                std::this_thread::sleep_until(next);
            else if (now - next > 4 * tick)
                next = now;  // far behind: do not rush to catch up
        }
    }
    finish_once(c);
    c->stopped = true;
}

}  // namespace

zorv_consumer zorv_consumer_new(zorv_profile profile, const zorv_consumer_kind *kind, void *state,
                                const char *arg)
{
    auto *c = new zorv_consumer_s;
    c->properties = zorv_properties_new();
    c->kind = kind;
    c->state = state;
    if (profile) {
        c->profile = profile;
    } else {
        c->profile = zorv_profile_init(nullptr);
        c->owns_profile = true;
    }
    zorv_properties_set_owner(c->properties, c, destroy_consumer);
    zorv_properties_set(c->properties, "zorv_service", kind->id);
    if (arg)
        zorv_properties_set(c->properties, "target", arg);
    zorv_properties_set_hook(c->properties, write_through);
    return c;
}

void zorv_consumer_fatal(zorv_consumer c, const char *message)
{
    if (message)
        zorv_log(ZORV_LOG_ERROR, "%s\n", message);
    zorv_events_fire(c->properties, "consumer-fatal-error", zorv_event_data_none());
}

int zorv_consumer_open_output(zorv_consumer c)
{
    std::lock_guard<std::mutex> g(c->lifecycle);
    c->finished = false;
    return c->kind->open ? c->kind->open(c) : 0;
}

int zorv_consumer_write_output(zorv_consumer c, const zorv_frame *frame)
{
    return c->kind->write ? c->kind->write(c, frame) : 0;
}

void zorv_consumer_finish_output(zorv_consumer c)
{
    finish_once(c);
}

extern "C" {

zorv_properties zorv_consumer_properties(zorv_consumer c)
{
    return c ? c->properties : nullptr;
}

int zorv_consumer_connect(zorv_consumer c, zorv_producer p)
{
    if (!c)
        return 1;
    if (c->producer && c->producer->consumer == c)
        c->producer->consumer = nullptr;
    c->producer = p;
    if (p)
        p->consumer = c;
    return 0;
}

int zorv_consumer_start(zorv_consumer c)
{
    if (!c)
        return 1;
    if (!c->stopped)
        return 0;
    if (c->thread.joinable())
        c->thread.join();
    int rc = zorv_consumer_open_output(c);
    if (rc != 0) {
        finish_once(c);
        if (rc < 0)
            zorv_consumer_fatal(c, nullptr);
        return rc < 0 ? 1 : 0;
    }
    if (!c->producer) {
        finish_once(c);
        zorv_consumer_fatal(c, "consumer: nothing is connected to play");
        return 1;
    }
    c->stop_requested = false;
    c->stopped = false;
    c->thread = std::thread(pull_loop, c);
    return 0;
}

int zorv_consumer_stop(zorv_consumer c)
{
    if (!c)
        return 1;
    c->stop_requested = true;
    if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id())
        c->thread.join();
    finish_once(c);
    c->stopped = true;
    return 0;
}

int zorv_consumer_is_stopped(zorv_consumer c)
{
    return c ? (int)c->stopped.load() : 1;
}

int zorv_consumer_position(zorv_consumer c)
{
    return c ? c->position.load() : 0;
}

void zorv_consumer_purge(zorv_consumer c)
{
    if (c && c->kind->purge)
        c->kind->purge(c);
}

void zorv_consumer_close(zorv_consumer c)
{
    if (c)
        zorv_properties_close(c->properties);
}

int zorv_service_attach(zorv_consumer c, zorv_filter f)
{
    if (!c || !f)
        return 1;
    c->filters.push_back(f);
    return 0;
}

}  // extern "C"

zorv_consumer zorv_consumer_default(zorv_profile profile, const char *arg)
{
    return nullptr;  // no preview window in this build
}
