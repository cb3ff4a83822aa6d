#!/usr/bin/env bash
# Audio input benchmark: one hour of generated 44.1 kHz stereo MP3 and FLAC
# decoded and converted to 16 kHz mono float by voxlet's reader (audio_probe,
# linked from the program's sources), against sox doing the same conversion
# in the same run. Prints wall time and peak memory of both, and the peak
# against the size of the float buffer itself (57.6 M samples, 230.4 MB).
# Not a test: run it by hand.
#   bench/voxlet_audio.sh [build-dir] [work-dir]
set -euo pipefail
build="${1:-build/release}"
work="${2:-${TMPDIR:-/tmp}/voxlet-audio-bench}"
bin="$build/bin"
mkdir -p "$work"
for f in mp3:libmp3lame flac:flac; do
  ext=${f%%:*}
  if [ ! -s "$work/hour.$ext" ]; then
    echo "generating $work/hour.$ext ..."
    "$bin/make_test_audio" "$work/hour.$ext" "${f#*:}" 44100 2 3600
  fi
done

measure() { # name, command...: wall seconds and peak RSS in KiB
  local name="$1"; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/$name.rss" "$@" >/dev/null 2>"$work/$name.log"
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(cat "$work/$name.rss")"
}

buffer_kib=$((3600 * 16000 * 4 / 1024))
for ext in mp3 flac; do
  read -r vt vrss < <(measure "voxlet-$ext" "$bin/audio_probe" "$work/hour.$ext")
  read -r st srss < <(measure "sox-$ext" sox "$work/hour.$ext" -t f32 -r 16000 -c 1 "$work/sox.f32")
  echo "$ext: voxlet reader wall ${vt}s peak ${vrss} KiB ($(echo "scale=2; $vrss / $buffer_kib" | bc) x the float buffer)"
  echo "$ext: sox            wall ${st}s peak ${srss} KiB"
  echo "$ext: ratio (voxlet / sox): $(echo "scale=3; $vt / $st" | bc)"
  rm -f "$work/sox.f32"
done
