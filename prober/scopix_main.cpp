// Entry point of the scopix program.
#include "scopix.h"

int main(int argc, char **argv)
{
    return scopix_main(argc, argv);
}
