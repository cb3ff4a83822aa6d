// Program hooks the toolkit expects from every program linking it.
#include <cstdio>

#include "opt_common.h"

const char program_short_name[] = "toolkit_startup_tests";

void print_program_help(const char *topic, const char *arg)
{
    printf("program help: %s %s\n", topic ? topic : "(null)", arg ? arg : "(null)");
}
