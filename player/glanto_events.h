// The main thread's event loop: waiting and refreshing, the key and mouse
// bindings, the status line and the orderly shutdown.
#pragma once

#include <SDL2/SDL.h>

#include "glanto_state.h"

[[noreturn]] void event_loop(VideoState *is);
// Handles one event; returns normally unless the event ends the program.
void dispatch_event(VideoState *is, const SDL_Event *event);
void player_key_bindings(VideoState *is, SDL_Keycode key);
void seek_by_increment(VideoState *is, double incr);
// Closes everything and exits with the status.
[[noreturn]] void shutdown_and_exit(VideoState *is, int status);
void print_status_line(VideoState *is, double now);
// The status line text without printing it.
void format_status_line(char *buf, size_t size, double master, const char *label, double diff,
                        int drops, int aqsize_kb, int vqsize_kb, int sqsize);

// The state being played, once created (for in-process test harnesses that
// wait for the first picture before they push events).
extern std::atomic<VideoState *> active_state;
