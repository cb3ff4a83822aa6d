// Consumers: sinks that pull the frames of a connected producer on a thread
// of their own, following its position and speed. A consumer stops itself
// at the end of the producer and after a fatal error (having fired
// "consumer-fatal-error"), so whoever watches zorv_consumer_is_stopped sees
// the end either way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zorv_frame.h"
#include "zorv_profile.h"
#include "zorv_properties.h"

extern "C" {

typedef struct zorv_consumer_s *zorv_consumer;
typedef struct zorv_producer_s *zorv_producer;
typedef struct zorv_filter_s *zorv_filter;

zorv_properties zorv_consumer_properties(zorv_consumer consumer);
// Connects the consumer to a producer; none disconnects it.
int zorv_consumer_connect(zorv_consumer consumer, zorv_producer producer);
// 0 when the consumer runs (or has already done all it had to do); else the
// start failed and "consumer-fatal-error" was fired.
int zorv_consumer_start(zorv_consumer consumer);
// Ends the pull thread and finishes the output (file trailers are written
// here). Safe to call more than once and after the consumer stopped itself.
int zorv_consumer_stop(zorv_consumer consumer);
int zorv_consumer_is_stopped(zorv_consumer consumer);
// The position of the frame last handed to the output.
int zorv_consumer_position(zorv_consumer consumer);
// Drops frames held for output (queued sound) so a seek shows at once.
void zorv_consumer_purge(zorv_consumer consumer);
void zorv_consumer_close(zorv_consumer consumer);

// The filter is kept with the consumer and closed with it.
int zorv_service_attach(zorv_consumer consumer, zorv_filter filter);

}

// --- For the services of the layer ----------------------------------------

struct zorv_consumer_kind {
    const char *id;
    int real_time;  // pace frames at the frame rate unless "real_time" says otherwise
    // On the thread that starts the consumer: 0 to run, 1 when there is
    // nothing to run (the consumer is done at once), negative on failure.
    int (*open)(zorv_consumer self);
    // On the pull thread; negative is a fatal error.
    int (*write)(zorv_consumer self, const zorv_frame *frame);
    // Once after the last write (or after a failed open).
    void (*finish)(zorv_consumer self);
    void (*purge)(zorv_consumer self);
    void (*destroy)(zorv_consumer self);
};

struct zorv_consumer_s {
    zorv_properties properties = nullptr;
    const zorv_consumer_kind *kind = nullptr;
    void *state = nullptr;
    zorv_profile profile = nullptr;
    bool owns_profile = false;
    zorv_producer producer = nullptr;
    std::thread thread;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> stopped{true};
    std::atomic<int> position{0};
    std::mutex lifecycle;  // start, stop and finish
    bool finished = true;
    std::vector<zorv_filter> filters;
    // Frames rendered ahead of the output when it is not paced.
    std::mutex ahead_lock;
    std::condition_variable ahead_changed;
    std::deque<zorv_frame> ahead;
};

// A consumer of that kind; a missing profile becomes a default profile of its
// own. arg, when given, is stored as "target".
zorv_consumer zorv_consumer_new(zorv_profile profile, const zorv_consumer_kind *kind, void *state,
                                const char *arg);
// The preview window when video can be shown here, else none.
zorv_consumer zorv_consumer_default(zorv_profile profile, const char *arg);
// Fires "consumer-fatal-error" with a message on standard error.
void zorv_consumer_fatal(zorv_consumer consumer, const char *message);
// The parts of a run, for a consumer that feeds others from its own thread.
int zorv_consumer_open_output(zorv_consumer consumer);
int zorv_consumer_write_output(zorv_consumer consumer, const zorv_frame *frame);
void zorv_consumer_finish_output(zorv_consumer consumer);
