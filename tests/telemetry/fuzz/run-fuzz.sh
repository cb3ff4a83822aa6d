#!/usr/bin/env bash
# Builds the two telemetry fuzzers (MP4 reader; GPMF walker, decompression
# and scaled conversion) with clang's libFuzzer under address and undefined
# behaviour sanitizers, seeds them with our fixture writer's files and runs
# each for a bounded time. Not part of the test suite.
#   tests/telemetry/fuzz/run-fuzz.sh [SECONDS_EACH] [WORK_DIR]
set -euo pipefail
seconds=${1:-600}
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work=${2:-$root/build/telemetry-fuzz}
mkdir -p "$work"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -D_FILE_OFFSET_BITS=64
       -I"$root/telemetry" -I"$root/tests/telemetry")
lib=("$root"/telemetry/{GPMF_mp4reader,GPMF_parser,camerafilenames,gpmf,gpx,list,mystring,platform,utils}.cpp)

"$cxx" "${flags[@]}" -o "$work/telvik_fixture" "$root/tests/telemetry/telvik_fixture.cpp" \
    "$root/tests/telemetry/fixture.cpp"
for target in mp4 gpmf; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -o "$work/fuzz_$target" "$here/fuzz_$target.cpp" "$root/tests/telemetry/fuzz_targets.cpp" "${lib[@]}"
done

mkdir -p "$work/corpus-mp4" "$work/corpus-gpmf" "$work/seed-mp4" "$work/seed-gpmf"
"$work/telvik_fixture" corpus "$work/seed-mp4"
"$work/telvik_fixture" payloads "$work/seed-gpmf"

status=0
for target in mp4 gpmf; do
  log="$work/fuzz_$target.log"
  echo "fuzz_$target: running for ${seconds}s (log $log)"
  if ! (cd "$work" && ./fuzz_$target -max_total_time="$seconds" -rss_limit_mb=2048 \
          -max_len=65536 -print_final_stats=1 "corpus-$target" "seed-$target" >"$log" 2>&1); then
    echo "fuzz_$target: FOUND A PROBLEM, see $log and $work/crash-*"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^Done|^#[0-9]+.*DONE" "$log" | tail -2 || true
done
exit $status
