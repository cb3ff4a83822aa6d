// Stand-ins for the execution-graph printer's steps, which graph printing
// provides; weak, so the real ones take their place once linked in.
#include "vextra.h"

__attribute__((weak)) void graph_printer_finish(void) {}

__attribute__((weak)) int graph_printer_print_filter_graph(FilterGraph *fg, AVFilterGraph *graph)
{
    return 0;
}
