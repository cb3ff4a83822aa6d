// Whole-pipeline drivers over untrusted bytes, shared by the mutation test
// and the fuzzing entry points. They never end the process; they return what
// the reader answered so a test can hold it to its documented results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzMp4Outcome {
    bool opened = false;    // the metadata track was found and its tables loaded
    uint32_t payloads = 0;  // payloads the track claims
    uint32_t read = 0;      // payloads handed back by the reader
    // The first documented rule the reader broke, empty when none: a payload
    // is handed back exactly when it lies wholly inside the file, and then
    // holds the file's bytes; a payload's time is given (0) or refused (1).
    std::string broken;
};

struct FuzzGpmfOutcome {
    uint32_t init = 0;      // result of opening the payload
    uint32_t validate = 0;  // result of checking its whole structure (when opened)
};

// The bytes as an MP4 file: open, load and time every payload, and walk it.
FuzzMp4Outcome telemetry_fuzz_mp4(const uint8_t *data, size_t size);
// The bytes as one GPMF payload: walk it and convert every KLV.
FuzzGpmfOutcome telemetry_fuzz_gpmf(const uint8_t *data, size_t size);
