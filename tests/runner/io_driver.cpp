// Reads one key with get_keypress (or term_init + term_read until a key
// comes) and prints it, for the terminal tests run in a pseudo-terminal.
//   io_driver keypress | raw
#include <cstdio>
#include <cstring>

#include "io.h"

int main(int argc, char **argv)
{
    bool raw = argc > 1 && !strcmp(argv[1], "raw");
    printf("ready\n");
    fflush(stdout);
    int key = 0;
    if (raw) {
        term_init();
        printf("mode=%d\n", mode);
        fflush(stdout);
        while ((key = term_read()) == 0) {
        }
        term_exit();
    } else {
        while ((key = get_keypress()) == 0) {
        }
    }
    printf("key=%d\n", key);
    return 0;
}
