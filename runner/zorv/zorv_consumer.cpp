/*
 * Runs a consumer: a pull thread takes frames from the connected producer and hands them to the
 * write function of the consumer's kind. Starting opens the output and launches the thread, which
 * either paces itself by the frame rate or lets a second thread render ahead. Position and speed
 * belong to the producer and are read under its transport lock, so keys and seeks from another
 * thread steer the run. Stopping, the end of the producer and a failed start all lead to the same
 * guarded finish, which closes each opened output once.
 */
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
    // Stopping comes first, as the pull thread uses the kind, the state and the profile released
    // below. The producer's link is cleared only if it still points here, since another consumer
    // may have been connected to it meanwhile.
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
            // Zero, negative and unreadable values leave the profile as it was. A profile passed
            // in by the caller is changed itself, not a copy: "width" set to 1280 shows to whoever
            // shares it.
            int v = zorv_properties_get_int(p, name);
            if (v > 0)
                *f.field = v;
        }
}

// Reached from the pull thread, from stop and from a failed start; the first to come does the
// work. The kind's finish runs with the lifecycle mutex held, so it must not call back into the
// open or finish of the same consumer.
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

enum class Take { frame, end, failed };

// Renders the frame at the producer's position and moves the position on by
// the speed, unless a seek came in meanwhile.
Take take_frame(zorv_consumer c, zorv_frame *frame)
{
    zorv_producer p = c->producer;
    zorv_profile pr = c->profile;
    int position;
    double speed;
    unsigned serial;
    {
        // The lock covers just the snapshot, not the render, so a key need not wait for a slow
        // frame.
        std::lock_guard<std::mutex> g(p->transport);
        position = p->position;
        speed = p->speed;
        serial = p->seek_serial;
    }
    int playtime = zorv_producer_get_playtime(p);
    if (position >= playtime) {
        // Forward play past the last frame ends the run. A paused producer at 100 of 100 shows
        // frame 99 again instead, and with no frames at all there is nothing to hold, so it ends
        // at any speed.
        if (speed > 0 || playtime < 1)
            return Take::end;
        position = playtime - 1;
    }
    int samples = zorv_frame_samples(position, pr->frame_rate_num, pr->frame_rate_den);
    if (zorv_producer_render(p, position, pr->width, pr->height, samples, frame) != 0)
        return Take::failed;
    std::lock_guard<std::mutex> g(p->transport);
    if (p->seek_serial == serial && p->position == position) {
        // The speed is read afresh, so one set during the render counts already. At frame 3 with
        // speed -5 the sum is -2, which becomes frame 0 at speed 0.
        int to = position + (int)std::lround(p->speed);
        if (to < 0) {
            to = 0;
            p->speed = 0;  // rewound to the start: wait there
        }
        p->position = to;
    }
    return Take::frame;
}

bool write_frame(zorv_consumer c, const zorv_frame &frame)
{
    if (c->kind->write(c, &frame) < 0)
        return false;
    // Set after a successful write, so the position names a frame that reached the output; the
    // pause key seeks to the one after it.
    c->position = frame.position;
    return true;
}

// Real time: one frame per tick, rendered just before it is shown, so keys
// act on the next frame.
void paced_loop(zorv_consumer c)
{
    using clock = std::chrono::steady_clock;
    zorv_profile pr = c->profile;
    auto tick = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>((double)pr->frame_rate_den / pr->frame_rate_num));
    auto next = clock::now();
    zorv_frame frame;
    while (!c->stop_requested) {
        Take t = take_frame(c, &frame);
        if (t == Take::end)
            break;
        if (t == Take::failed || !write_frame(c, frame)) {
            zorv_consumer_fatal(c, nullptr);
            break;
        }
        // Counted from the schedule and not from the clock, so a late frame is made up by shorter
        // waits. At 25 frames a second a tick is 40 ms, and beyond 160 ms of delay the schedule
        // restarts from now.
        next += tick;
        auto now = clock::now();
        if (next > now)
            std::this_thread::sleep_until(next);
        else if (now - next > 4 * tick)
            next = now;  // far behind: do not rush to catch up
    }
}

// As fast as possible: a second thread renders a few frames ahead while this
// one writes, so decoding and encoding overlap.
void ahead_loop(zorv_consumer c)
{
    const size_t depth = 3;
    // This lock guards the queue and both flags below. It is held while the renderer is launched,
    // and the first wait lets the renderer in.
    std::unique_lock<std::mutex> lock(c->ahead_lock);
    c->ahead.clear();
    bool rendering = true, failed = false;
    std::thread renderer([&] {
        std::unique_lock<std::mutex> l(c->ahead_lock);
        while (!c->stop_requested) {
            c->ahead_changed.wait(l, [&] { return c->ahead.size() < depth || c->stop_requested; });
            if (c->stop_requested)
                break;
            l.unlock();
            zorv_frame frame;
            Take t = take_frame(c, &frame);
            l.lock();
            if (t != Take::frame) {
                failed = t == Take::failed;
                break;
            }
            c->ahead.push_back(std::move(frame));
            c->ahead_changed.notify_all();
        }
        rendering = false;
        c->ahead_changed.notify_all();
    });
    while (true) {
        c->ahead_changed.wait(lock, [&] { return !c->ahead.empty() || !rendering || c->stop_requested; });
        // When the renderer is done, frames still queued are written before the loop ends; a
        // requested stop drops them.
        if (c->stop_requested || c->ahead.empty())
            break;
        zorv_frame frame = std::move(c->ahead.front());
        c->ahead.pop_front();
        c->ahead_changed.notify_all();
        lock.unlock();
        bool ok = write_frame(c, frame);
        lock.lock();
        if (!ok) {
            failed = true;
            c->stop_requested = true;
            break;
        }
    }
    c->ahead_changed.notify_all();
    // The renderer needs this lock to leave, so it is released before the join. The join must come
    // before the return, because the lambda holds references to the locals here.
    lock.unlock();
    renderer.join();
    c->ahead.clear();
    if (failed)
        zorv_consumer_fatal(c, nullptr);
}

void pull_loop(zorv_consumer c)
{
    if (real_time(c))
        paced_loop(c);
    else
        ahead_loop(c);
    finish_once(c);
    // Set after the finish, so whoever sees the consumer stopped by itself finds the output
    // complete.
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
    // Cleared before the open, so that a failed open is followed by a finish as well.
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
    // A consumer that stopped itself leaves a finished but unjoined thread, and assigning over a
    // joinable std::thread would end the program.
    if (c->thread.joinable())
        c->thread.join();
    int rc = zorv_consumer_open_output(c);
    if (rc != 0) {
        finish_once(c);
        if (rc < 0)
            zorv_consumer_fatal(c, nullptr);
        // A positive result means there was nothing to run: the caller gets 0 while the consumer
        // stays stopped.
        return rc < 0 ? 1 : 0;
    }
    if (!c->producer) {
        finish_once(c);
        zorv_consumer_fatal(c, "consumer: nothing is connected to play");
        return 1;
    }
    c->stop_requested = false;
    // Must precede the launch; a very short run could otherwise set stopped to true first and have
    // it overwritten here.
    c->stopped = false;
    c->thread = std::thread(pull_loop, c);
    return 0;
}

int zorv_consumer_stop(zorv_consumer c)
{
    if (!c)
        return 1;
    {
        // Setting the flag under the lock keeps a waiting thread from missing the wake-up between
        // its test and its sleep.
        std::lock_guard<std::mutex> g(c->ahead_lock);
        c->stop_requested = true;
        c->ahead_changed.notify_all();
    }
    // A call from the pull thread itself cannot join it; the join is then left to a later stop or
    // start.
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
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> g(c->ahead_lock);
        c->ahead.clear();
        // Wakes a renderer that was waiting for room in the full queue.
        c->ahead_changed.notify_all();
    }
    if (c->kind->purge)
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
    // The consumer takes over the caller's reference and closes it on destruction; when the call
    // returns 1 the caller still holds it.
    c->filters.push_back(f);
    return 0;
}

}  // extern "C"
