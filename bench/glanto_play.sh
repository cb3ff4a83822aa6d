#!/usr/bin/env bash
# Playback benchmark of glanto against GStreamer's playbin on the same
# generated file, both paced in real time (SDL's disk audio driver and dummy
# video driver for glanto; clock-synced fake sinks for playbin).
#   audio: a 30 s 48 kHz stereo AAC file, no picture: CPU seconds
#          (user+sys), peak memory, and glanto's time from start to the first
#          audio byte written;
#   video: a 30 s 1080p25 H.264 + AAC file with the picture shown: CPU
#          seconds, peak memory, frames shown (decoded minus the last status
#          line's drop count), and the A-V difference (median, max) of the
#          status lines.
# Not a test: run it by hand or through `make bench`.
#   bench/glanto_play.sh [build-dir] [audio|video|all]
set -euo pipefail
build="${1:-build/release}"
what="${2:-all}"
work="${TMPDIR:-/tmp}/glanto-play-bench"
glanto="$build/bin/glanto"
vextra="$build/bin/vextra"
mkdir -p "$work"

aac="$work/tone.m4a"
h264="$work/clip1080.mp4"
if [ ! -s "$aac" ]; then
  "$vextra" -hide_banner -nostdin -y -f lavfi -i "sine=frequency=440:d=30:sample_rate=48000" \
    -ac 2 -c:a aac -b:a 128k "$aac" 2>/dev/null
fi
if [ "$what" != audio ] && [ ! -s "$h264" ]; then
  "$vextra" -hide_banner -nostdin -y -f lavfi -i "testsrc2=d=30:r=25:s=1920x1080" \
    -f lavfi -i "sine=d=30:sample_rate=48000" -ac 2 -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p -c:a aac "$h264" 2>/dev/null
fi

cpu_and_peak() { # log, command...: prints "cpu_seconds peak_kib"
  local log="$1"; shift
  /usr/bin/time -f "%U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>"$log" || true
  awk '{printf "%.2f %d\n", $1 + $2, $3}' "$work/time.txt"
}

first_audio_byte_ms() { # file
  python3 - "$glanto" "$1" "$work/first.raw" <<'PY'
import os, subprocess, sys, time
glanto, media, raw = sys.argv[1:4]
if os.path.exists(raw):
    os.remove(raw)
env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=raw, SDL_VIDEODRIVER="dummy")
t0 = time.monotonic()
p = subprocess.Popen([glanto, "-hide_banner", "-nodisp", "-nostats", media], env=env,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while not (os.path.exists(raw) and os.path.getsize(raw) > 0):
    time.sleep(0.0005)
print("%.1f" % ((time.monotonic() - t0) * 1000))
p.terminate()
p.wait()
PY
}


if [ "$what" != video ]; then
  echo "== audio: 30 s 48 kHz stereo AAC"
  read -r gc gm < <(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/a.raw" \
    cpu_and_peak "$work/glanto_a.log" "$glanto" -hide_banner -nodisp -autoexit "$aac")
  read -r sc sm < <(cpu_and_peak "$work/gst_a.log" gst-launch-1.0 -q playbin \
    uri="file://$aac" audio-sink="fakesink sync=true" video-sink="fakesink sync=true")
  echo "glanto:   cpu ${gc}s peak ${gm} KiB"
  echo "playbin:  cpu ${sc}s peak ${sm} KiB"
  echo "glanto first audio byte: $(first_audio_byte_ms "$aac") ms (warm cache: $(first_audio_byte_ms "$aac") ms)"
fi

if [ "$what" != audio ]; then
  echo "== video: 30 s 1080p25 H.264 + AAC, picture shown"
  read -r gc gm < <(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/v.raw" SDL_VIDEODRIVER=dummy \
    cpu_and_peak "$work/glanto_v.log" "$glanto" -hide_banner -autoexit "$h264")
  read -r sc sm < <(cpu_and_peak "$work/gst_v.log" gst-launch-1.0 -q playbin \
    uri="file://$h264" audio-sink="fakesink sync=true" video-sink="fakesink sync=true")
  # SDL's dummy driver has no YUV textures, so glanto converts every picture
  # to RGB; the second playbin run does the same conversion.
  read -r rc rm < <(cpu_and_peak "$work/gst_v_rgb.log" gst-launch-1.0 -q playbin \
    uri="file://$h264" audio-sink="fakesink sync=true" \
    video-sink="videoconvert ! video/x-raw,format=BGRx ! fakesink sync=true")
  echo "glanto:   cpu ${gc}s peak ${gm} KiB"
  echo "playbin:  cpu ${sc}s peak ${sm} KiB"
  echo "playbin converting to RGB: cpu ${rc}s peak ${rm} KiB"
  python3 - "$work/glanto_v.log" <<'PY'
import re, statistics, sys
text = open(sys.argv[1], errors="replace").read()
rows = re.findall(r"(-?\d+\.\d\d) A-V: *(-?\d+\.\d{3}) fd= *(\d+)", text)
diffs = [abs(float(d)) for t, d, _ in rows if float(t) >= 1.0]
fd = int(rows[-1][2]) if rows else 0
print("glanto frames shown: %d of 750 (dropped %d)" % (750 - fd, fd))
if diffs:
    print("glanto A-V: median %.1f ms, max %.1f ms" % (statistics.median(diffs) * 1000,
                                                      max(diffs) * 1000))
PY
fi
