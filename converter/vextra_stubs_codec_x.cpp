// Stand-ins for the filter-graph steps that the encoding settings call. Each
// is a weak definition: the real one, once linked in, takes its place.
// Filtering reports that it is missing.
#include <cerrno>

#include "vextra.h"

#define STAND_IN __attribute__((weak))

#ifdef VEXTRA_OUTPUT_FILTER_OPTIONS

STAND_IN int simple_graph_new(FilterGraph **pfg, InputStream *ist, char **graph_desc, Scheduler *sch,
                              unsigned sch_idx_enc, const OutputFilterOptions *opts)
{
    av_freep(graph_desc);
    av_log(nullptr, AV_LOG_ERROR, "Filtering is not available in this build\n");
    return AVERROR(ENOSYS);
}

STAND_IN int graph_output_bind_encoder(OutputFilter *ofilter, unsigned sch_idx_enc,
                                       const OutputFilterOptions *opts)
{
    av_log(nullptr, AV_LOG_ERROR, "Filtering is not available in this build\n");
    return AVERROR(ENOSYS);
}
#endif
