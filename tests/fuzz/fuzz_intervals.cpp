// Fuzzing entry point: the bytes as the prober's -read_intervals list, parsed
// and then traced the way verbose runs log each interval.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "scopix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (handle_read_intervals_option(nullptr, "read_intervals", text.c_str()) >= 0)
        for (int i = 0; i < read_intervals_nb; i++)
            trace_read_interval(&read_intervals[i], AV_LOG_QUIET);
    av_freep(&read_intervals);
    read_intervals_nb = 0;
    return 0;
}
