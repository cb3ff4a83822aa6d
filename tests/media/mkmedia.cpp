// mkmedia RECIPE OUT: writes one of the test media recipes (testmedia.h).
#include <cstdio>

#include "testmedia.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s RECIPE OUT\nrecipes:", argv[0]);
        for (const char *const *r = mkmedia_recipes; *r; r++)
            fprintf(stderr, " %s", *r);
        fprintf(stderr, "\n");
        return 2;
    }
    return mkmedia_write(argv[2], argv[1]) < 0 ? 1 : 0;
}
