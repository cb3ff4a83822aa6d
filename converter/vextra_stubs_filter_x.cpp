// Stand-in for the execution-graph printer's end step, which graph printing
// provides; weak, so the real one takes its place once linked in.
#include "vextra.h"

__attribute__((weak)) void graph_printer_finish(void) {}
