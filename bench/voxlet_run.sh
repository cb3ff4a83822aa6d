#!/usr/bin/env bash
# Transcription benchmark: voxlet with every writer on 60 s of generated
# audio and the generated tiny model, against voxlet_bare, which makes the
# same single whisper_full call with the same parameters and writes nothing.
# Best wall time of three runs and its peak memory for 1, 2, 4 and 8
# threads, and the ratio.
# Not a test: run it by hand.
#   bench/voxlet_run.sh [build-dir] [work-dir]
set -euo pipefail
build="${1:-build/release}"
work="${2:-${TMPDIR:-/tmp}/voxlet-run-bench}"
bin="$build/bin"
mkdir -p "$work"
[ -s "$work/tiny.bin" ] || "$bin/make_test_model" -o "$work/tiny.bin"
[ -s "$work/talk.wav" ] || "$bin/make_test_audio" "$work/talk.wav" pcm_s16le 16000 1 60
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf

measure() { # name, command...: wall seconds and peak RSS in KiB
  local name="$1"; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/$name.rss" "$@" >/dev/null 2>"$work/$name.log"
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(cat "$work/$name.rss")"
}

best() { # name, runs, command...: best wall time of n runs and its peak RSS
  local name="$1" runs="$2"; shift 2
  local bt="" brss=""
  for _ in $(seq "$runs"); do
    read -r t rss < <(measure "$name" "$@")
    if [ -z "$bt" ] || [ "$(echo "$t < $bt" | bc)" = 1 ]; then bt=$t; brss=$rss; fi
  done
  echo "$bt $brss"
}

for t in 1 2 4 8; do
  read -r bt brss < <(best "bare-$t" 3 "$bin/voxlet_bare" "$work/tiny.bin" "$work/talk.wav" "$t")
  read -r vt vrss < <(best "voxlet-$t" 3 "$bin/voxlet" -m "$work/tiny.bin" -t "$t" -bs 1 -nf -np \
    -otxt -ovtt -osrt -owts -fp "$font" -ocsv -ojf -olrc -ls -of "$work/out" "$work/talk.wav")
  echo "-t $t: bare wall ${bt}s peak ${brss} KiB; voxlet wall ${vt}s peak ${vrss} KiB;" \
       "ratio $(echo "scale=3; $vt / $bt" | bc)"
done
