// Entry point of the glanto program.
#include "glanto.h"

int main(int argc, char **argv)
{
    return glanto_main(argc, argv);
}
