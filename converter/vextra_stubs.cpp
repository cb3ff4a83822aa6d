// Stand-ins for the converter steps this build does not have yet: opening
// inputs, outputs and loopback decoders, filter graphs, the progress report,
// the keyboard and the graph printer. Each step that a run would need reports
// that it is missing and fails with AVERROR(ENOSYS); release functions and
// the report do nothing. Each is removed when the real step lands.
#include <cerrno>

#include "vextra.h"

static int step_missing(const char *what)
{
    av_log(nullptr, AV_LOG_ERROR, "%s is not available in this build\n", what);
    return AVERROR(ENOSYS);
}

int input_file_create(PerFileOptions *o, const char *filename, Scheduler *sch)
{
    return step_missing("Opening input files");
}

int output_file_create(PerFileOptions *o, const char *filename, Scheduler *sch)
{
    return step_missing("Opening output files");
}

int loopback_decoder_new(PerFileOptions *o, const char *arg, Scheduler *sch)
{
    return step_missing("Loopback decoding");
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

int output_file_finish(OutputFile *of)
{
    return step_missing("Finishing output files");
}

void output_file_release(OutputFile **pof)
{
    av_freep(pof);
}

void input_file_release(InputFile **pif)
{
    av_freep(pif);
}

void filter_graph_release(FilterGraph **pfg)
{
    av_freep(pfg);
}

void decoder_release(Decoder **pdec)
{
    av_freep(pdec);
}

void progress_report_print(int is_last, int64_t t0, int64_t now, int64_t pts) {}

int keyboard_poll(int64_t now)
{
    return 0;
}

void statistics_files_close(void) {}

void graph_printer_finish(void) {}

#ifndef VEXTRA_HAVE_HW_DEVICES
HwDevice *filter_hw_device = nullptr;

int hw_device_create_from_spec(const char *spec, HwDevice **dev)
{
    return step_missing("Hardware devices");
}

HwDevice *hw_device_by_name(const char *name)
{
    return nullptr;
}

void hw_devices_release(void) {}
#endif
