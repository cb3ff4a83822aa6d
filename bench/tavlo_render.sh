#!/usr/bin/env bash
# Composition render benchmark: a 60 s 720p25 composition of three generated
# clips with in and out points, rendered to H.264 + AAC in MP4 by tavlo,
# by GStreamer's composition tool (ges-launch-1.0) with the same clips and
# cuts, and by vextra with its trim and concat filters. Prints wall time, CPU
# time, peak memory and the frame count of each output. Then the same
# composition previewed in real time under SDL's dummy drivers: CPU time,
# frames shown, late and missing against the clock. Not a test.
#   bench/tavlo_render.sh [build-dir] [work-dir]
set -euo pipefail
build="$(cd "${1:-build/release}" && pwd)"
work="${2:-${TMPDIR:-/tmp}/tavlo-render-bench}"
tavlo="$build/bin/tavlo"
vextra="$build/bin/vextra"
mkdir -p "$work"
cd "$work"

# Three 24 s clips, each a different pattern, H.264 + AAC as a camera gives.
for i in 1 2 3; do
  src="clip$i.mp4"
  [ -s "$src" ] && continue
  echo "generating $src ..."
  pattern=$([ $i = 1 ] && echo testsrc2 || ([ $i = 2 ] && echo smptehdbars || echo testsrc))
  "$vextra" -hide_banner -nostdin -y -f lavfi -i "$pattern=d=24:r=25:s=1280x720" \
    -f lavfi -i "sine=d=24:frequency=$((220 * i)):sample_rate=48000" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$src" 2>/dev/null
done

# Cuts: clip1 frames 25-524, clip2 0-499, clip3 50-549 (20 s each).
measure() { # name, output, command...
  local name="$1" out="$2"; shift 2
  rm -f "$out"
  /usr/bin/time -f "%e %U %S %M" -o "$name.time" "$@" >"$name.log" 2>&1 </dev/null || {
    echo "$name: failed (see $work/$name.log)"; return; }
  read -r wall user sys rss <"$name.time"
  frames=$(mediainfo --Inform="Video;%FrameCount%" "$out")
  printf "%-10s wall %6.2f s  cpu %7.2f s  peak %7d KiB  frames %s\n" "$name" "$wall" \
    "$(echo "$user + $sys" | bc)" "$rss" "$frames"
}

measure tavlo tavlo.mp4 "$tavlo" -silent -profile hd720p25 clip1.mp4 in=25 out=524 clip2.mp4 out=499 \
  clip3.mp4 in=50 out=549 -consumer avformat:tavlo.mp4 vcodec=libx264 acodec=aac

if command -v ges-launch-1.0 >/dev/null; then
  measure ges-launch ges.mp4 ges-launch-1.0 --disable-mixing \
    +clip "file://$work/clip1.mp4" inpoint=1.0 duration=20.0 \
    +clip "file://$work/clip2.mp4" inpoint=0.0 duration=20.0 \
    +clip "file://$work/clip3.mp4" inpoint=2.0 duration=20.0 \
    -o "file://$work/ges.mp4" \
    -f "video/quicktime,variant=iso:video/x-raw,framerate=25/1,width=1280,height=720->video/x-h264:audio/mpeg,mpegversion=4"
else
  echo "ges-launch: not installed"
fi

if [ -x "$vextra" ]; then
  graph="[0:v]trim=start_frame=25:end_frame=525,setpts=PTS-STARTPTS[v0];[0:a]atrim=1:21,asetpts=PTS-STARTPTS[a0];"
  graph+="[1:v]trim=start_frame=0:end_frame=500,setpts=PTS-STARTPTS[v1];[1:a]atrim=0:20,asetpts=PTS-STARTPTS[a1];"
  graph+="[2:v]trim=start_frame=50:end_frame=550,setpts=PTS-STARTPTS[v2];[2:a]atrim=2:22,asetpts=PTS-STARTPTS[a2];"
  graph+="[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[v][a]"
  measure vextra vextra.mp4 "$vextra" -hide_banner -nostdin -y -i clip1.mp4 -i clip2.mp4 -i clip3.mp4 \
    -filter_complex "$graph" -map "[v]" -map "[a]" -c:v libx264 -c:a aac vextra.mp4
fi

cuts=(clip1.mp4 in=25 out=524 clip2.mp4 out=499 clip3.mp4 in=50 out=549)
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy /usr/bin/time -f "%e %U %S %M" -o preview.time \
  "$tavlo" -verbose -silent -profile hd720p25 "${cuts[@]}" -consumer sdl2 </dev/null >preview.log 2>&1 || true
read -r wall user sys rss <preview.time
read -r shown late < <(sed -n 's/^sdl2: \([0-9]*\) frames shown, \([0-9]*\) of them late$/\1 \2/p' preview.log)
printf "preview    wall %6.2f s  cpu %7.2f s  peak %7d KiB  frames shown %s, late %s, missing %s of 1500\n" \
  "$wall" "$(echo "$user + $sys" | bc)" "$rss" "${shown:-0}" "${late:-?}" "$((1500 - ${shown:-0}))"
if [ -x "$build/bin/glanto" ]; then
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy /usr/bin/time -f "%e %U %S %M" -o glanto.time \
    "$build/bin/glanto" -autoexit tavlo.mp4 </dev/null >glanto.log 2>&1 || true
  read -r wall user sys rss <glanto.time
  printf "glanto     wall %6.2f s  cpu %7.2f s  peak %7d KiB  (playing tavlo.mp4)\n" "$wall" \
    "$(echo "$user + $sys" | bc)" "$rss"
else
  echo "glanto: not built, no comparison"
fi
