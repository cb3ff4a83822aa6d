// Fuzzing entry point: bytes as one GPMF payload.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    telemetry_fuzz_gpmf(data, size);
    return 0;
}
