#!/usr/bin/env bash
# Benchmark (not a test): `scopix -show_packets -of csv` over a large
# generated Matroska file, against a bare packet-reading loop of ours and,
# when installed, `mediainfo --Full` on the same file.
#
# usage: bench/scopix_packets.sh SCOPIX [SIZE_MB [PACKET_KB [RUNS]]]
#        (SIZE_MB default 500, PACKET_KB default 4: packets of gray pictures
#        whose side is chosen to give about that many KiB; RUNS default 5:
#        the contenders run in turns, and the median and the best of the runs
#        are reported, since a shared machine makes single runs noisy)
# The file and the two helper programs are made under a temporary folder and
# removed at the end.
set -euo pipefail

scopix=${1:?usage: $0 SCOPIX [SIZE_MB]}
size_mb=${2:-500}
packet_kb=${3:-4}
runs=${4:-5}
work=$(mktemp -d /tmp/scopix-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/tools.cpp" <<'CPP'
// gen OUT MB KB: a Matroska file of KB KiB gray raw pictures at 25 fps.
// loop IN: reads every packet, as bare as the library allows.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
extern "C" {
#include <libavformat/avformat.h>
}
static int gen(const char *out, long mb, long kb)
{
    const int side = 32 * (int)sqrt((double)kb);
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "matroska", out) < 0)
        return 1;
    AVStream *st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    st->codecpar->format = AV_PIX_FMT_GRAY8;
    st->codecpar->width = side;
    st->codecpar->height = side;
    st->time_base = AVRational{ 1, 25 };
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "allow_raw_vfw", "1", 0);
    if (avio_open(&oc->pb, out, AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, &opts) < 0)
        return 1;
    av_dict_free(&opts);
    const int size = side * side;
    const long count = mb * 1024 * 1024 / size;
    AVPacket *pkt = av_packet_alloc();
    for (long i = 0; i < count; i++) {
        av_new_packet(pkt, size);
        memset(pkt->data, (int)(i & 0xff), size);
        pkt->pts = pkt->dts = i;
        pkt->duration = 1;
        pkt->flags = AV_PKT_FLAG_KEY;
        pkt->time_base = AVRational{ 1, 25 };
        av_packet_rescale_ts(pkt, AVRational{ 1, 25 }, st->time_base);
        if (av_write_frame(oc, pkt) < 0)
            return 1;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    printf("%ld packets\n", count);
    return 0;
}
static int loop(const char *in)
{
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, in, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(ic, nullptr) < 0)
        return 1;
    AVPacket *pkt = av_packet_alloc();
    long n = 0, bytes = 0;
    while (av_read_frame(ic, pkt) >= 0) {
        n++;
        bytes += pkt->size;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    fprintf(stderr, "%ld packets, %ld bytes\n", n, bytes);
    return 0;
}
int main(int argc, char **argv)
{
    av_log_set_level(AV_LOG_ERROR);
    if (argc == 5 && !strcmp(argv[1], "gen"))
        return gen(argv[2], atol(argv[3]), atol(argv[4]));
    if (argc == 3 && !strcmp(argv[1], "loop"))
        return loop(argv[2]);
    return 2;
}
CPP
c++ -O2 -std=c++20 -D__STDC_CONSTANT_MACROS "$work/tools.cpp" -o "$work/tools" \
  $(pkg-config --cflags --libs libavformat libavcodec libavutil)

file="$work/big.mkv"
"$work/tools" gen "$file" "$size_mb" "$packet_kb"
echo "file: $(du -m "$file" | cut -f1) MB"

seconds() { # runs "$@" with output discarded, prints the wall time in seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l 2>/dev/null || python3 -c "print($t1 - $t0)"
}

cat "$file" > /dev/null # warm the page cache for every contender alike
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
t_scopix=() t_loop=()
for ((i = 0; i < runs; i++)); do
  t_scopix+=("$(seconds "$scopix" -v error -show_packets -of csv "$file")")
  t_loop+=("$(seconds "$work/tools" loop "$file")")
done
# prints "median best" of the given times
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f\n", m, v[1] }'; }
read -r s_med s_min < <(stats "${t_scopix[@]}")
read -r l_med l_min < <(stats "${t_loop[@]}")
printf 'runs: %d\n' "$runs"
printf 'scopix -show_packets -of csv: %.2f s (best %.2f s)\n' "$s_med" "$s_min"
printf 'bare packet loop:             %.2f s (best %.2f s)\n' "$l_med" "$l_min"
python3 -c "print('ratio scopix/loop:            %.2f (best %.2f)' % ($s_med / $l_med, $s_min / $l_min))"
if command -v mediainfo > /dev/null; then
  t_mi=$(seconds mediainfo --Full "$file")
  printf 'mediainfo --Full:             %.2f s\n' "$t_mi"
else
  echo "mediainfo: not installed"
fi
