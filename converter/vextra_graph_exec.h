// The slice workers of a filter graph, started only when a filter of the graph
// actually splits its work. The library would start one worker per core for
// every graph as soon as its first filter is made, even for graphs whose
// filters never use them (most audio graphs, and video graphs without a
// slice-threaded filter).
#pragma once

extern "C" {
#include <libavfilter/avfilter.h>
}

struct GraphExecutor;

// Before the graph's first filter is allocated, with the graph's thread
// options already set: takes over the graph's slice execution with the
// worker count the library would use (threads, or one more than the cores
// up to 16 when 0). Returns null (and leaves the graph alone) when that count
// is 1 or the executor cannot be allocated.
GraphExecutor *graph_executor_attach(AVFilterGraph *graph);
// After the graph is freed.
void graph_executor_free(GraphExecutor **pex);
