// Entry of the media player glanto.
#pragma once

// Runs the player; returns only for the early exits (status), otherwise the
// process ends in the event loop.
int glanto_main(int argc, char **argv);

// SIGINT and SIGTERM end the process at once with status 123.
void on_terminate_signal(int sig);
