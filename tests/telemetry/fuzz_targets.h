// Whole-pipeline drivers over untrusted bytes, shared by the mutation test
// and the fuzzing entry points. They never end the process.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes as an MP4 file: open, load and time every payload, and walk it.
void telemetry_fuzz_mp4(const uint8_t *data, size_t size);
// The bytes as one GPMF payload: walk it and convert every KLV.
void telemetry_fuzz_gpmf(const uint8_t *data, size_t size);
