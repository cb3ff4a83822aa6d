// Stand-ins for filter graphs, which this build does not
// have yet: each step a run would need reports that it is missing and fails
// with AVERROR(ENOSYS); release functions only free. The part that builds the
// real steps deletes this file.
#include <cerrno>

#include "vextra.h"

static int step_missing(const char *what)
{
    av_log(nullptr, AV_LOG_ERROR, "%s is not available in this build\n", what);
    return AVERROR(ENOSYS);
}

int graph_new(FilterGraph **pfg, char *graph_desc, Scheduler *sch)
{
    av_free(graph_desc);
    return step_missing("Filtering");
}

// Without graphs there is nothing to bind.
int filter_graphs_bind(void)
{
    return 0;
}

void filter_graph_release(FilterGraph **pfg)
{
    av_freep(pfg);
}
