// The execution-graph printer's inner steps, for its own source and tests.
// graph_printer_print_filter_graph, graph_printer_finish and
// url_file_extension are declared in vextra.h.
#pragma once

extern "C" {
#include <libavutil/bprint.h>
}

struct AVTextSection;

#define GRAPH_SECTION_COUNT 28

// The catalogue of the document's sections (index = section id).
const AVTextSection *graph_printer_sections(void);

// Assembles the whole document into *target (initialised here; the caller
// finalises it): the graphs' printouts (each graph's buffer is emptied),
// then the files, decoders, encoders and stream links. 0 or an error
// (logged), in which case nothing is to be emitted.
int graph_printer_document(AVBPrint *target);
