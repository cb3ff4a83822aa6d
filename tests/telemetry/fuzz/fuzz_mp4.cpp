// Fuzzing entry point: bytes as an MP4 recording.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    telemetry_fuzz_mp4(data, size);
    return 0;
}
