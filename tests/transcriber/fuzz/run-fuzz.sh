#!/usr/bin/env bash
# Builds voxlet's two fuzzers (the GBNF grammar parser and printer; the
# response-file reader) with clang's libFuzzer under address and undefined
# behaviour sanitizers, seeds them with the test grammars and runs each for a
# bounded time. Not part of the test suite.
#   tests/transcriber/fuzz/run-fuzz.sh [SECONDS_EACH] [WORK_DIR]
set -euo pipefail
seconds=${1:-600}
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work=${2:-$root/build/transcriber-fuzz}
whisper="$root/build/deps/whisper.rn-0.7.4/cpp"
if [ ! -f "$whisper/whisper.h" ]; then
  echo "run-fuzz: the speech library's headers are missing; run scripts/install-deps" >&2
  exit 1
fi
mkdir -p "$work"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/transcriber" -isystem "$whisper"
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

"$cxx" "${flags[@]}" -o "$work/fuzz_grammar" "$here/fuzz_grammar.cpp" "$root/transcriber/grammar-parser.cpp"
"$cxx" "${flags[@]}" -o "$work/fuzz_response" "$here/fuzz_response.cpp" "$root/transcriber/response_file.cpp"

mkdir -p "$work/corpus-grammar" "$work/corpus-response" "$work/seed-grammar" "$work/seed-response"
i=0
while IFS= read -r g; do
  printf '%b' "$g" > "$work/seed-grammar/g$i"
  i=$((i + 1))
done <<'GRAMMARS'
root ::= "ab" [a-z]*
root ::= [^0-9x] | "\\x41\\u00e9\\U0001F600"
root ::= a+ b?\na ::= "1"\nb ::= "2"
root ::= ("a" | "b")* # comment\n\nx ::= [a-] "c" |\n "d"
root ::= "\\t\\n\\r\\\\\\"\\[\\]" x*
root ::= (\n  "yes" | "no"\n) "."\r\n
GRAMMARS
printf -- '-m\nmodel.bin\na.wav\n' > "$work/seed-response/r0"
printf -- '-t\r\n8\r\n\r\n-h' > "$work/seed-response/r1"
printf -- 'a\r\r\n \n@x\n' > "$work/seed-response/r2"

# -close_fd_mask=2 keeps the parser's own error lines out of the logs; a crash
# still leaves its input as crash-* to rerun by hand for the full report.
status=0
for target in grammar response; do
  log="$work/fuzz_$target.log"
  echo "fuzz_$target: running for ${seconds}s (log $log)"
  if ! (cd "$work" && ./fuzz_$target -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
          -close_fd_mask=2 -print_final_stats=1 "corpus-$target" "seed-$target" >"$log" 2>&1); then
    echo "fuzz_$target: FOUND A PROBLEM, see $log and $work/crash-*"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^Done" "$log" | tail -2 || true
done
exit $status
