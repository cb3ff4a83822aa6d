// What the runner's set-up and its transport share.
#pragma once

#include <csignal>

#include "zorv_consumer.h"
#include "zorv_events.h"
#include "zorv_producer.h"
#include "zorv_profile.h"

// The composition being run (none until made).
extern zorv_producer tavlo;
// The last SIGINT or SIGTERM received, 0 for none.
extern volatile sig_atomic_t stop_signum;

extern "C" int SDL_main(int argc, char **argv);

// One transport command: a text of exactly one character is a key.
void transport_action(zorv_producer producer, const char *text);
void report_progress(zorv_producer producer, int progress_mode, int *last_position, zorv_consumer consumer);

void on_fatal_error(void *owner, void *consumer, zorv_event_data data);
void on_jack_started(void *owner, void *consumer, zorv_event_data data);
void on_jack_stopped(void *owner, void *consumer, zorv_event_data data);
void stop_handler(int signum);
void abnormal_exit_handler(int signum);

// Couples the transport to JACK for every -jack among the arguments.
void attach_jack(zorv_consumer consumer, zorv_profile profile, int argc, char **argv);
// Runs the composition on the consumer until it is done or stopped; returns
// the exit status.
int transport_run(zorv_consumer consumer, int consumer_given, int argc, char **argv);
