#!/usr/bin/env python3
"""End-to-end tests of scopix's packet, frame and subtitle sections, read
intervals and side data, on media made at test time. The output is checked
with readers that are not ours (the Matroska demuxer of gst-launch-1.0, xxd, base64,
sha256sum, python's hashlib/zlib/wave/csv, xmllint) and with a packet and
frame list read straight from the library's API (probe_packets).

usage: e2e_scopix_read.py SCOPIX PROBER_FIXTURE PROBE_PACKETS
"""
import base64
import csv
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

SCOPIX = FIXTURE = PROBE_PACKETS = None
TMP = None


def run(*args):
    p = subprocess.run([SCOPIX, "-hide_banner"] + list(args), capture_output=True)
    return (p.returncode, p.stdout.decode("utf-8", "replace"),
            p.stderr.decode("utf-8", "replace"))


def run_json(*args):
    status, out, err = run("-of", "json", *args)
    if status != 0:
        raise AssertionError("scopix %s failed (%d): %s" % (args, status, err))
    return json.loads(out)


def media(name):
    return os.path.join(TMP, name)


def library_list(path, frames=False):
    args = [PROBE_PACKETS] + (["--frames"] if frames else []) + [path]
    lines = subprocess.check_output(args).decode().splitlines()
    items = [json.loads(line) for line in lines]
    return ([i for i in items if "packet" in i], [i for i in items if "frame" in i])


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix="scopix-read-e2e-")
    for recipe, name in (("mkv25", "t.mkv"), ("hdr_mkv", "hdr.mkv"), ("sph_mp4", "sph.mp4"),
                         ("ba_mkv", "ba.mkv"), ("gop_ts", "gop.ts"), ("dm_ac3", "dm.ac3"),
                         ("data_nut", "data.nut")):
        subprocess.check_call([FIXTURE, recipe, media(name)])
    with open(media("s.vtt"), "w") as f:
        f.write("WEBVTT\n\ncue-1\n00:00:01.000 --> 00:00:02.500 align:start line:0\nHello\n\n"
                "00:00:03.000 --> 00:00:04.000\nWorld\n")
    with open(media("s.srt"), "w") as f:
        f.write("1\n00:00:01,000 --> 00:00:02,500\nHello\n\n"
                "2\n00:00:03,000 --> 00:00:04,000\nWorld\n")
    with open(media("raw.gray"), "wb") as f:
        f.write(bytes((i * 7 + i // 256) % 256 for i in range(1024)))
    with wave.open(media("tone.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(bytes(range(256)) * 4 * 11)  # 2816 sample frames


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def us(ts, tb):
    """A timestamp in the time base tb=(num, den), in microseconds, rounded
    as the library rescales (to nearest, halves away from zero)."""
    num, den = tb
    v = ts * num * 1000000
    q, r = divmod(abs(v), den)
    if 2 * r >= den:
        q += 1
    return q if v >= 0 else -q


class Packets(unittest.TestCase):
    def test_csv_packets_agree_with_the_library(self):
        status, out, err = run("-show_packets", "-of", "csv", media("t.mkv"))
        self.assertEqual(status, 0, err)
        rows = list(csv.reader(io.StringIO(out)))
        self.assertEqual(len(rows), 25)
        packets, _ = library_list(media("t.mkv"))
        self.assertEqual(len(packets), 25)
        for row, lib in zip(rows, packets):
            self.assertEqual(row[:3], ["packet", "video", "0"])
            # codec_type, stream_index, pts, pts_time, dts, dts_time,
            # duration, duration_time, size, pos, flags
            self.assertEqual(int(row[3]), lib["pts"])
            self.assertEqual(int(row[5]), lib["dts"])
            self.assertEqual(int(row[7]), lib["duration"])
            self.assertEqual(int(row[9]), lib["size"])
            self.assertEqual(int(row[10]), lib["pos"])
            self.assertEqual(row[11], "K__" if lib["key"] else "___")
            self.assertEqual(row[4], "%.6f" % (lib["pts"] / 1000.0))

    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "gst-launch-1.0 not installed")
    def test_packets_agree_with_another_demuxer(self):
        p = subprocess.run(["gst-launch-1.0", "-v", "filesrc", "location=" + media("t.mkv"), "!",
                            "matroskademux", "!", "fakesink", "silent=false"],
                           capture_output=True, timeout=60)
        chains = re.findall(r"chain .*?\((\d+) bytes, dts: [^,]*, pts: (\d+):(\d+):(\d+)\.(\d+),"
                            r".*?flags: [0-9a-f]+ ([a-z -]*)", p.stdout.decode())
        self.assertEqual(len(chains), 25)
        data = run_json("-show_packets", media("t.mkv"))
        for (size, h, m, s, ns, flags), pkt in zip(chains, data["packets"]):
            self.assertEqual(int(pkt["size"]), int(size))
            pts_ns = ((int(h) * 60 + int(m)) * 60 + int(s)) * 10**9 + int(ns)
            self.assertEqual(pkt["pts"] * 10**6, pts_ns)  # time base 1/1000
            self.assertEqual(pkt["flags"][0] == "K", "delta-unit" not in flags)

    def test_counts(self):
        data = run_json("-count_packets", "-count_frames", "-show_entries",
                        "stream=nb_read_packets,nb_read_frames", media("t.mkv"))
        self.assertEqual(data["streams"][0], {"nb_read_frames": "25", "nb_read_packets": "25"})

    def test_raw_bytes_dump_and_hash(self):
        with open(media("raw.gray"), "rb") as f:
            raw = f.read()
        base = ["-f", "rawvideo", "-video_size", "16x16", "-pixel_format", "gray",
                "-show_packets", "-show_data", "-show_data_hash", "SHA256"]
        data = run_json(*(base + [media("raw.gray")]))
        self.assertEqual(len(data["packets"]), 4)
        for k, pkt in enumerate(data["packets"]):
            chunk = raw[256 * k:256 * (k + 1)]
            self.assertEqual(pkt["pos"], str(256 * k))
            self.assertEqual(pkt["size"], "256")
            xxd = subprocess.run(["xxd"], input=chunk, capture_output=True).stdout.decode()
            self.assertEqual(pkt["data"], "\n" + xxd)
            self.assertEqual(pkt["data_hash"], "SHA256:" + hashlib.sha256(chunk).hexdigest())
            sha = subprocess.run(["sha256sum"], input=chunk, capture_output=True).stdout.split()[0]
            self.assertEqual(pkt["data_hash"], "SHA256:" + sha.decode())
        data = run_json(*(base + ["-data_dump_format", "base64", media("raw.gray")]))
        for k, pkt in enumerate(data["packets"]):
            chunk = raw[256 * k:256 * (k + 1)]
            b64 = subprocess.run(["base64", "-w", "80"], input=chunk,
                                 capture_output=True).stdout.decode()
            self.assertEqual(pkt["data"], "\n" + b64)
        import zlib
        for algo, expected in (("CRC32", "CRC32:%08x" % zlib.crc32(raw[:256])),
                               ("adler32", "adler32:%08x" % zlib.adler32(raw[:256])),
                               ("MD5", "MD5:" + hashlib.md5(raw[:256]).hexdigest())):
            data = run_json(*(base[:-1] + [algo, "-read_intervals", "%+#1", media("raw.gray")]))
            self.assertEqual(data["packets"][0]["data_hash"], expected)

    def test_every_format_is_well_formed(self):
        for fmt in ("xml", "json", "csv", "flat", "ini", "compact", "default"):
            status, out, err = run("-show_packets", "-show_frames", "-read_intervals", "%+#4",
                                   "-of", fmt, media("t.mkv"))
            self.assertEqual(status, 0, (fmt, err))
            if fmt == "xml":
                p = subprocess.run(["xmllint", "--noout", "-"], input=out.encode(),
                                   capture_output=True)
                self.assertEqual(p.returncode, 0, p.stderr)
            if fmt == "json":
                data = json.loads(out)
                # json mixes both kinds in one list in reading order.
                kinds = [item.get("media_type") and "frame" or "packet"
                         for item in data["packets_and_frames"]]
                self.assertEqual(kinds.count("packet"), 4)


    def test_side_data_in_xml_is_well_formed(self):
        for name in ("gop.ts", "hdr.mkv", "s.vtt", "dm.ac3", "ba.mkv", "sph.mp4"):
            status, out, err = run("-show_streams", "-show_packets", "-show_frames",
                                   "-show_data", "-of", "xml", media(name))
            self.assertEqual(status, 0, (name, err))
            p = subprocess.run(["xmllint", "--noout", "-"], input=out.encode(),
                               capture_output=True)
            self.assertEqual(p.returncode, 0, (name, p.stderr))
            self.assertIn("side_data_type", out, name)


class Intervals(unittest.TestCase):
    def expected(self, spec_items, packets, tb=(1, 1000)):
        """The packets an interval list reads, by the stop rules, given that
        a seek lands on the last key packet at or before the target."""
        out = []
        cur = None
        for start, start_rel, end, end_rel, frames in spec_items:
            i = 0
            if start is not None:
                target = cur + start if start_rel else start
                keys = [j for j, p in enumerate(packets)
                        if p["key"] and us(p["pts"], tb) <= target]
                i = keys[-1] if keys else 0
            first = None
            count = 0
            for p in packets[i:]:
                cur = us(p["pts"], tb)
                if first is None:
                    first = cur
                if frames:
                    if count >= end:
                        break
                elif end is not None and not end_rel:
                    if cur >= end:
                        break
                elif end is not None and cur >= first + end:
                    break
                out.append(p)
                count += 1
        return out

    def test_interval_table_agrees_with_the_rules(self):
        packets, _ = library_list(media("t.mkv"))
        cases = [
            ("%+#3", [(None, False, 3, True, True)]),
            ("%+#0", [(None, False, 0, True, True)]),
            ("0.48%+0.2", [(480000, False, 200000, True, False)]),
            ("0.48%0.6", [(480000, False, 600000, False, False)]),
            ("0.2,0.6", [(200000, False, None, False, False), (600000, False, None, False, False)]),
            ("%+0.3,+0.2%+#2", [(None, False, 300000, True, False),
                                (200000, True, 2, True, True)]),
        ]
        for list_text, items in cases:
            data = run_json("-read_intervals", list_text, "-show_packets", media("t.mkv"))
            got = [(p["pts"], int(p["pos"])) for p in data["packets"]]
            want = [(p["pts"], p["pos"]) for p in self.expected(items, packets)]
            self.assertEqual(got, want, list_text)
        # the first three packets of the file
        data = run_json("-read_intervals", "%+#3", "-show_packets", media("t.mkv"))
        self.assertEqual([p["pts"] for p in data["packets"]], [p["pts"] for p in packets[:3]])

    def test_bad_lists(self):
        cases = [
            (",5", ["Invalid empty interval specification", "Error parsing read interval #0 ''"]),
            ("%+#x", ["Invalid or negative value 'x' for duration number of frames",
                      "Error parsing read interval #0 '%+#x'"]),
            ("%+#-1", ["Invalid or negative value '-1' for duration number of frames",
                       "Error parsing read interval #0 '%+#-1'"]),
        ]
        for list_text, messages in cases:
            status, out, err = run("-read_intervals", list_text, "-show_packets", media("t.mkv"))
            self.assertEqual(status, 1, list_text)
            self.assertEqual(out, "")
            pos = 0
            for m in messages:
                at = err.find(m, pos)
                self.assertGreaterEqual(at, 0, (list_text, m, err))
                pos = at

    def test_relative_start_needs_a_position(self):
        status, _, err = run("-read_intervals", "+2", "-show_packets", media("s.vtt"))
        self.assertEqual(status, 1)
        self.assertIn("Could not seek to relative position since current timestamp is not "
                      "defined", err)
        self.assertIn("Could not read packets in interval id:0 start:+2 end:N/A", err)

    def test_excluded_streams_do_not_count(self):
        # Two streams written by our fixture writer: the ac3 file has one,
        # so use a selection that matches nothing but the audio of dm.ac3
        # against a count, and a video-only selection on the ts file.
        data = run_json("-select_streams", "v", "-read_intervals", "%+#2", "-show_packets",
                        media("gop.ts"))
        self.assertEqual([p["codec_type"] for p in data["packets"]], ["video", "video"])
        data = run_json("-select_streams", "a", "-show_packets", media("gop.ts"))
        self.assertEqual(data["packets"], [])


class Frames(unittest.TestCase):
    def test_frames_carry_their_packets(self):
        data = run_json("-show_frames", "-show_packets", media("t.mkv"))
        items = data["packets_and_frames"]
        packets = [i for i in items if "flags" in i]
        frames = [i for i in items if "media_type" in i]
        self.assertEqual(len(frames), 25)
        by_pts = {p["pts"]: p for p in packets}
        for f in frames:
            p = by_pts[f["pts"]]
            self.assertEqual((f["pkt_pos"], f["pkt_size"]), (p["pos"], p["size"]))
            self.assertEqual(f["key_frame"], 1 if p["flags"][0] == "K" else 0)
            self.assertEqual(f["pict_type"] == "I", f["key_frame"] == 1)
        self.assertIn("B", {f["pict_type"] for f in frames})
        # The same list, with the same packet ties, from the library directly.
        _, lib_frames = library_list(media("t.mkv"), frames=True)
        self.assertEqual([(f["pts"], f["pkt_pos"], f["pkt_size"]) for f in frames],
                         [(f["pts"], str(f["pkt_pos"]), str(f["pkt_size"])) for f in lib_frames])

    def test_frames_over_several_intervals(self):
        # Each interval starts decoding afresh: the second one, which seeks to
        # the key frame at 0.48 s, shows no frame before it (the B-frames read
        # first belong to the previous group), and the frames each interval
        # holds back come out at its end. The list is the two single-interval
        # lists one after the other, each frame tied to its packet as the
        # library's own whole-file decode ties it.
        def frames(intervals):
            data = run_json("-show_frames", "-read_intervals", intervals, media("t.mkv"))
            return [(f["pts"], f["pkt_pos"], f["pkt_size"]) for f in data["frames"]]
        first, second = frames("0.2%+0.2"), frames("0.6%+0.2")
        self.assertEqual([f[0] for f in first], [0, 40, 80, 120])
        self.assertEqual([f[0] for f in second], [480, 520, 560, 600])
        self.assertEqual(frames("0.2%+0.2,0.6%+0.2"), first + second)
        _, lib_frames = library_list(media("t.mkv"), frames=True)
        whole = {f["pts"]: (f["pts"], str(f["pkt_pos"]), str(f["pkt_size"])) for f in lib_frames}
        self.assertEqual(first + second, [whole[f[0]] for f in first + second])

    def test_audio_samples_add_up(self):
        data = run_json("-show_frames", media("tone.wav"))
        with wave.open(media("tone.wav")) as w:
            nframes = w.getnframes()
        self.assertEqual(sum(f["nb_samples"] for f in data["frames"]), nframes)
        for f in data["frames"]:
            # A plain WAV header names no channel layout.
            self.assertEqual((f["sample_fmt"], f["channels"]), ("s16", 2))
            self.assertNotIn("channel_layout", f)
        data = run_json("-show_frames", "-show_entries", "frame=nb_samples", media("tone.wav"))
        self.assertEqual(set(data["frames"][0]), {"nb_samples"})

    def test_stream_without_a_decoder(self):
        data = run_json("-show_frames", "-count_packets", "-show_streams", "-show_entries",
                        "stream=index,codec_type,nb_read_packets,nb_read_frames:frame=stream_index",
                        media("data.nut"))
        self.assertEqual(data["frames"], [{"stream_index": 0}] * 5)
        keys = ("index", "codec_type", "nb_read_frames", "nb_read_packets")
        self.assertEqual([{k: s[k] for k in keys if k in s} for s in data["streams"]], [
            {"index": 0, "codec_type": "video", "nb_read_frames": "5", "nb_read_packets": "5"},
            {"index": 1, "codec_type": "data", "nb_read_packets": "5"}])

    def test_subtitles(self):
        data = run_json("-show_frames", media("s.srt"))
        self.assertEqual(data["frames"], [
            {"media_type": "subtitle", "pts": 1000000, "pts_time": "1.000000", "format": 1,
             "start_display_time": 0, "end_display_time": 1500, "num_rects": 1},
            {"media_type": "subtitle", "pts": 3000000, "pts_time": "3.000000", "format": 1,
             "start_display_time": 0, "end_display_time": 1000, "num_rects": 1}])

    def test_gop_timecode_and_captions(self):
        data = run_json("-show_frames", media("gop.ts"))
        first = data["frames"][0]
        tc = [sd for sd in first["side_data_list"] if sd["side_data_type"] == "GOP timecode"]
        self.assertEqual(tc, [{"side_data_type": "GOP timecode", "timecode": "01:02:03:04"}])
        data = run_json("-analyze_frames", "-show_streams", "-show_entries",
                        "stream=closed_captions", media("gop.ts"))
        self.assertEqual(data["streams"][0]["closed_captions"], 1)
        data = run_json("-show_streams", "-show_entries", "stream=closed_captions",
                        media("gop.ts"))
        self.assertNotIn("closed_captions", data["streams"][0])

    def test_downmix(self):
        data = run_json("-show_frames", "-read_intervals", "%+#1", media("dm.ac3"))
        dm = [sd for sd in data["frames"][0]["side_data_list"]
              if sd["side_data_type"] == "Metadata relevant to a downmix procedure"]
        self.assertEqual(len(dm), 1)
        self.assertEqual((dm[0]["preferred_downmix_type"], dm[0]["center_mix_level_db"],
                          dm[0]["surround_mix_level_db"], dm[0]["lfe_mix_level_db"]),
                         ("ltrt", "-4.5", "-6.0", "-inf"))

    def test_logs_of_a_damaged_packet(self):
        packets, _ = library_list(media("t.mkv"))
        with open(media("t.mkv"), "rb") as f:
            raw = bytearray(f.read())
        victim = [p for p in packets if p["key"]][1]  # the second key frame
        middle = victim["pos"] + victim["size"] // 2
        for i in range(middle, middle + 200):
            raw[i] ^= 0x5a
        with open(media("broken.mkv"), "wb") as f:
            f.write(raw)
        data = run_json("-show_log", "24", "-show_frames", media("broken.mkv"))
        self.assertEqual(len(data["frames"]), 25)
        # Only the frame handed out while the damaged packet was decoded
        # carries the decoder's complaints (with two B-frames that is the
        # frame the decoder releases at that step).
        logged = [f for f in data["frames"] if f.get("logs")]
        self.assertEqual(len(logged), 1, [f.get("logs") for f in data["frames"]])
        for entry in logged[0]["logs"]:
            self.assertLessEqual(entry["level"], 24)
            self.assertEqual(entry["context"], "mpeg4")
            self.assertIn("category", entry)
            self.assertFalse(entry["message"].endswith("\n"))
        self.assertTrue(any("Error at MB" in e["message"] for e in logged[0]["logs"]))
        data = run_json("-show_frames", media("broken.mkv"))
        self.assertFalse(any("logs" in f for f in data["frames"]))


class SideData(unittest.TestCase):
    def test_stream_side_data(self):
        items = run_json("-show_streams", media("hdr.mkv"))["streams"][0]["side_data_list"]
        by_type = {sd["side_data_type"]: sd for sd in items}
        self.assertEqual(by_type["Stereo 3D"],
                         {"side_data_type": "Stereo 3D", "type": "top and bottom", "inverted": 0,
                          "view": "packed"})
        md = by_type["Mastering display metadata"]
        self.assertEqual((md["red_x"], md["white_point_x"], md["min_luminance"],
                          md["max_luminance"]), ("1/3", "3127/10000", "1/10000", "1000/1"))
        self.assertEqual(by_type["Content light level metadata"],
                         {"side_data_type": "Content light level metadata", "max_content": 1000,
                          "max_average": 400})
        items = run_json("-show_streams", media("sph.mp4"))["streams"][0]["side_data_list"]
        self.assertEqual(items, [{"side_data_type": "Spherical Mapping",
                                  "projection": "equirectangular", "yaw": 90, "pitch": 0,
                                  "roll": 0}])

    def test_packet_side_data(self):
        data = run_json("-show_packets", "-read_intervals", "%+#1", media("gop.ts"))
        self.assertEqual(data["packets"][0]["side_data_list"][0],
                         {"side_data_type": "MPEGTS Stream ID", "id": 224})
        data = run_json("-show_packets", "-show_data", "-read_intervals", "%+#1",
                        media("ba.mkv"))
        item = data["packets"][0]["side_data_list"][0]
        self.assertEqual(item["block_additional_id"], 1)
        self.assertEqual(item["block_additional_data"],
                         "\n00000000: 4142 4344                                ABCD\n")
        data = run_json("-show_packets", "-read_intervals", "%+#1", media("ba.mkv"))
        self.assertNotIn("block_additional_data", data["packets"][0]["side_data_list"][0])

    def test_webvtt_side_data(self):
        data = run_json("-show_packets", "-show_data_hash", "SHA256", media("s.vtt"))
        items = {sd["side_data_type"]: sd for sd in data["packets"][0]["side_data_list"]}
        sha = subprocess.run(["sha256sum"], input=b"cue-1", capture_output=True).stdout.split()[0]
        self.assertEqual(items["WebVTT ID"], {"side_data_type": "WebVTT ID",
                                              "data_hash": "SHA256:" + sha.decode()})
        self.assertEqual(items["WebVTT Settings"]["data_hash"],
                         "SHA256:" + hashlib.sha256(b"align:start line:0").hexdigest())
        data = run_json("-show_packets", "-show_data", media("s.vtt"))
        items = {sd["side_data_type"]: sd for sd in data["packets"][0]["side_data_list"]}
        self.assertEqual(items["WebVTT ID"]["data"],
                         "\n00000000: 6375 652d 31                             cue-1\n")
        self.assertNotIn("data_hash", items["WebVTT ID"])


if __name__ == "__main__":
    SCOPIX, FIXTURE, PROBE_PACKETS = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
