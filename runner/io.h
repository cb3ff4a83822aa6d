// Console helpers of the runner: raw single-key input and small text
// utilities for reading answers from standard input.
#pragma once

#include <csignal>
#include <termios.h>

// 1 while the terminal is in raw mode.
extern int mode;
// The terminal settings to restore.
extern struct termios oldtty;

// Raw mode (no line editing, no echo; Ctrl+C still interrupts), only when
// standard input is the terminal of the foreground job. term_exit runs at
// process exit.
void term_init(void);
// Restores the saved settings; async-signal-safe.
void term_exit(void);
// A waiting key, or 0 after a 40 ms wait without one.
int term_read(void);

char *chomp(char *text);
char *trim(char *text);
char *strip_quotes(char *text);
int *get_int(int *value, int default_value);
int get_keypress(void);
void wait_for_any_key(const char *message);
void beep(void);
