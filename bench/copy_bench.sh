#!/usr/bin/env bash
# Stream-copy benchmark: a generated file of at least 500 MB (raw video and
# PCM audio in NUT) copied into Matroska by `vextra -c copy`, against the
# minimal single-threaded copy loop (copy_loop) over the same file. Prints
# wall time and peak memory of both and the ratio. Not a test: run it by hand.
#   bench/copy_bench.sh [build-dir] [work-dir]
set -euo pipefail
build="${1:-build/release}"
work="${2:-${TMPDIR:-/tmp}/vextra-copy-bench}"
vextra="$build/bin/vextra"
loop="$build/bin/copy_loop"
mkdir -p "$work"
src="$work/source.nut"
if [ ! -s "$src" ]; then
  echo "generating $src ..."
  # 640x480 yuv420p at 25 fps: 460800 bytes a frame, 44 s = 1100 frames (~507 MB)
  "$vextra" -hide_banner -nostdin -y -f lavfi -i "testsrc2=d=44:r=25:s=640x480,format=yuv420p" \
    -f lavfi -i "sine=d=44:sample_rate=48000" -c copy "$src" 2>/dev/null
fi
echo "source: $(stat -c %s "$src") bytes"

measure() { # name, command...
  local name="$1"; shift
  local t0 t1
  sync
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/$name.rss" "$@" >/dev/null 2>"$work/$name.log"
  t1=$(date +%s.%N)
  echo "$name $(echo "$t1 - $t0" | bc) $(cat "$work/$name.rss")"
}

best() { # name, runs, command...: best wall time of n runs and its peak RSS
  local name="$1" runs="$2"; shift 2
  local bt="" brss=""
  for _ in $(seq "$runs"); do
    read -r _ t rss < <(measure "$name" "$@")
    if [ -z "$bt" ] || [ "$(echo "$t < $bt" | bc)" = 1 ]; then bt=$t; brss=$rss; fi
  done
  echo "$bt $brss"
}

read -r lt lrss < <(best loop 3 "$loop" "$src" "$work/loop.mkv")
read -r vt vrss < <(best vextra 3 "$vextra" -hide_banner -nostdin -y -i "$src" -c copy "$work/vextra.mkv")
echo "copy_loop: wall ${lt}s peak ${lrss} KiB"
echo "vextra:    wall ${vt}s peak ${vrss} KiB"
echo "ratio (vextra / loop): $(echo "scale=3; $vt / $lt" | bc)"
cmp -s <(stat -c %s "$work/loop.mkv") <(stat -c %s "$work/vextra.mkv") \
  && echo "outputs have the same size" || echo "output sizes: loop $(stat -c %s "$work/loop.mkv"), vextra $(stat -c %s "$work/vextra.mkv")"
