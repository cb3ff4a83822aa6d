// Filter graphs, their inputs and outputs.
#pragma once

#include "vextra_records_fwd.h"

struct FilterInput {
    FilterGraph *graph;
    char *name;
};

struct OutputFilter {
    const AVClass *av_class;
    FilterGraph *graph;
    char *name;
};

struct FilterGraph {
    const AVClass *av_class;
    int index;                 // position in the filter-graph list; -1: simple graph
    FilterInput **inputs;
    int nb_inputs;
    OutputFilter **outputs;
    int nb_outputs;
    int is_internal;
    int is_simple;             // a simple graph belongs to its output stream
};
