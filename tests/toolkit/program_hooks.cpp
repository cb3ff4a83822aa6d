// The hooks a program hands the toolkit, for test binaries.
#include <cstdio>

#include "opt_common.h"

const char program_short_name[] = "tktest";

void print_program_help(const char *topic, const char *arg)
{
    printf("program help: topic=%s arg=%s\n", topic ? topic : "(null)", arg ? arg : "(null)");
}
