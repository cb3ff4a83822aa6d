/*
 * Puts the terminal into raw single-key mode, polls it for keys and edits short answer strings in
 * place. term_init saves the old settings in oldtty and sets mode to 1, and term_exit undoes both
 * only while mode is 1. Entering raw mode and reading a key both check first that the process is
 * in the terminal's foreground group.
 */
#include "io.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

int mode = 0;
struct termios oldtty;

namespace {

// A job in the background must neither read nor change the terminal: the
// kernel would stop it, and the settings belong to the foreground job.
bool console_is_ours(void)
{
    return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void sleep_40ms(void)
{
    struct timespec ts = {0, 40000000};
    nanosleep(&ts, nullptr);
}

bool enter_raw_mode(struct termios *saved)
{
    if (!console_is_ours() || tcgetattr(STDIN_FILENO, saved) != 0)
        return false;
    struct termios raw = *saved;
    raw.c_lflag &= ~(ICANON | ECHO);
    // With VMIN 1 and VTIME 0 a read returns as soon as one byte is there; read_waiting_key polls
    // before it reads, so that it does not block.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

int read_waiting_key(void)
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    if (console_is_ours() && poll(&pfd, 1, 0) > 0) {
        unsigned char c;
        if (read(STDIN_FILENO, &c, 1) == 1)
            return c;
        return 0;
    }
    sleep_40ms();
    return 0;
}

}  // namespace

void term_init(void)
{
    static bool registered = false;
    if (!enter_raw_mode(&oldtty))
        return;
    mode = 1;
    if (!registered) {
        registered = true;
        atexit(term_exit);
    }
}

void term_exit(void)
{
    if (mode == 1) {
        if (isatty(STDIN_FILENO))
            tcsetattr(STDIN_FILENO, TCSANOW, &oldtty);
        mode = 0;
    }
}

int term_read(void)
{
    return read_waiting_key();
}

char *chomp(char *text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') {
        text[n - 1] = 0;
        if (n >= 2 && text[n - 2] == '\r')
            text[n - 2] = 0;
    }
    return text;
}

char *trim(char *text)
{
    if (!text)
        return nullptr;
    char *start = text;
    while (*start && isspace((unsigned char)*start))
        start++;
    size_t n = strlen(start);
    while (n > 0 && isspace((unsigned char)start[n - 1]))
        n--;
    memmove(text, start, n);
    text[n] = 0;
    return text;
}

char *strip_quotes(char *text)
{
    if (!text)
        return nullptr;
    char *last = strrchr(text, '"');
    if (last)
        *last = 0;
    // strlen(text) bytes from text + 1 include the terminating null. The closing quote is cut
    // first, so a lone quote ends as an empty string.
    if (text[0] == '"')
        memmove(text, text + 1, strlen(text));
    return text;
}

int *get_int(int *value, int default_value)
{
    *value = default_value;
    char line[132];
    if (!fgets(line, sizeof line, stdin))
        return nullptr;
    trim(chomp(line));
    // An empty line keeps the default; text without a leading number gives 0 from atoi.
    if (*line)
        *value = atoi(line);
    return value;
}

int get_keypress(void)
{
    fflush(stdout);
    // A local copy leaves oldtty alone, so raw mode set by term_init is still in force afterwards.
    struct termios saved;
    bool raw = enter_raw_mode(&saved);
    int key;
    do {
        key = read_waiting_key();
    } while (key == 255);
    if (raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return key;
}

void wait_for_any_key(const char *message)
{
    printf("%s", message ? message : "Press any key to continue: ");
    fflush(stdout);
    get_keypress();
    printf("\n");
}

void beep(void)
{
    putchar(7);
    fflush(stdout);
}
