#!/usr/bin/env python3
"""End-to-end tests of scopix: runs the program as a user would on media made
at test time and checks its output with readers that are not ours (python's
json/csv/configparser/wave, xmllint, jq, sh, pkg-config) and with facts read
straight from the library's API (probe_facts).

usage: e2e_scopix.py SCOPIX MKMEDIA PROBE_FACTS SECTIONS_EXPECTED
"""
import configparser
import csv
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
import xml.etree.ElementTree as ET

SCOPIX = MKMEDIA = PROBE_FACTS = SECTIONS_EXPECTED = None
TMP = None


def run(*args, stdin=None, stdout_file=None):
    """Runs scopix; returns (status, stdout text, stderr text)."""
    cmd = [SCOPIX, "-hide_banner"] + list(args)
    if stdout_file is not None:
        with open(stdout_file, "wb") as out:
            p = subprocess.run(cmd, stdin=stdin, stdout=out, stderr=subprocess.PIPE)
        return p.returncode, "", p.stderr.decode("utf-8", "replace")
    p = subprocess.run(cmd, stdin=stdin, capture_output=True)
    return (p.returncode, p.stdout.decode("utf-8", "replace"),
            p.stderr.decode("utf-8", "replace"))


def run_json(*args):
    status, out, err = run("-of", "json", *args)
    if status != 0:
        raise AssertionError("scopix %s failed (%d): %s" % (args, status, err))
    return json.loads(out)


def facts(path):
    return json.loads(subprocess.check_output([PROBE_FACTS, path]))


def media(name):
    return os.path.join(TMP, name)


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix="scopix-e2e-")
    for recipe, name in (("mkv_vaa_pic", "vaa.mkv"), ("ts_prog", "prog.ts"),
                         ("mp4_rot90", "rot.mp4")):
        subprocess.check_call([MKMEDIA, recipe, media(name)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # PCM written without the media libraries.
    with wave.open(media("tone.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(bytes(4 * 4000))  # half a second
    # A metadata text file with two chapters and a title.
    with open(media("chapters.txt"), "w") as f:
        f.write(";FFMETADATA1\ntitle=The <Title> & \"more\"\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=one\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=4000\ntitle=two\n")


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


class CommandLine(unittest.TestCase):
    def test_sections_listing(self):
        status, out, _ = run("-sections")
        self.assertEqual(status, 0)
        legend = ("Sections:\n"
                  "W... = Section is a wrapper (contains other sections, no local entries)\n"
                  ".A.. = Section contains an array of elements of the same type\n"
                  "..V. = Section may contain a variable number of fields with variable keys\n"
                  "...T = Section contain a unique type\n"
                  "FLAGS NAME/UNIQUE_NAME\n----\n")
        with open(SECTIONS_EXPECTED) as f:
            expected = f.read()
        self.assertEqual(out, legend + expected)
        self.assertEqual(len(expected.splitlines()), 67)

    def test_no_input_prints_usage(self):
        status, out, err = run()
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        for line in ("Simple multimedia streams analyzer", "usage: scopix [OPTIONS] INPUT_FILE",
                     "You have to specify one input file.",
                     "Use -h to get full help or, even better, run 'man scopix'."):
            self.assertIn(line, err)

    def test_no_input_rules(self):
        cases = [
            (["-show_versions"], 0),
            (["-show_program_version"], 0),
            (["-show_frames", "-show_versions"], 0),
            (["-show_pixel_formats"], 0),
            (["-show_streams"], 1),
            (["-show_frames"], 1),
            (["-show_error", "-show_versions"], 1),
        ]
        for args, expected in cases:
            status, _, err = run(*args)
            self.assertEqual(status, expected, (args, err))
            self.assertEqual("You have to specify one input file." in err, expected == 1, args)

    def test_early_errors_print_nothing(self):
        mkv = media("vaa.mkv")
        cases = [
            (["-show_entries", "Stream", mkv], "No match for section 'Stream'"),
            (["-c", "mpeg4", mkv],
             "No media specifier was specified for 'mpeg4' in option 'c'. Use -c:<media_spec> "
             "where <media_spec> can be one of: 'a' (audio), 'v' (video), 's' (subtitle), "
             "'d' (data)"),
            (["-c:x", "mpeg4", mkv],
             "Invalid media specifier 'x' in option 'c:x'. Must be one of: 'a' (audio), 'v' "
             "(video), 's' (subtitle), 'd' (data)"),
            ([mkv, "b.mkv"],
             "Argument 'b.mkv' provided as input filename, but '%s' was already specified." % mkv),
            (["-o", "a.json", "-o", "b.json", mkv],
             "Argument 'b.json' provided as output filename, but 'a.json' was already specified."),
            (["-bitexact", "-show_versions"],
             "-bitexact and -show_program_version or -show_library_versions options are "
             "incompatible"),
            (["-of", "=x", mkv], "No name specified for the output format"),
            (["-of", "foo", mkv], "Unknown output format with name 'foo'"),
            (["-of", "jsonx", mkv], "Unknown output format with name 'jsonx'"),
            (["-data_dump_format", "hex", mkv], "Unknown data dump format with name 'hex'"),
            (["-f", "nosuch", mkv], "Unknown input format: nosuch"),
            (["-show_optional_fields", "7", mkv], "show_optional_fields"),
        ]
        for args, message in cases:
            status, out, err = run("-show_format", *args)
            self.assertEqual(status, 1, args)
            self.assertEqual(out, "", args)
            self.assertIn(message, err, args)

    def test_second_i_is_ignored(self):
        mkv = media("vaa.mkv")
        status, out, err = run("-of", "json", "-show_format", "-i", mkv, "-i", media("rot.mp4"))
        self.assertEqual(status, 0, err)
        self.assertIn("provided as input filename, but '%s' was already specified" % mkv, err)
        self.assertEqual(json.loads(out)["format"]["filename"], mkv)

    def test_help_exits_zero(self):
        status, out, err = run("-h")
        self.assertEqual(status, 0)
        self.assertIn("Simple multimedia streams analyzer", out)
        self.assertIn("usage: scopix [OPTIONS] INPUT_FILE", out)


class RunAndErrors(unittest.TestCase):
    def test_missing_file_error_section(self):
        status, out, err = run("-show_error", "-of", "json", media("missing.mkv"))
        self.assertEqual(status, 1)
        self.assertIn("missing.mkv: No such file or directory", err)
        doc = json.loads(out)
        self.assertEqual(doc["error"], {"code": -2, "string": "No such file or directory"})

    def test_missing_file_without_show_error(self):
        status, out, err = run("-of", "json", "-show_format", media("missing.mkv"))
        self.assertEqual(status, 1)
        self.assertEqual(json.loads(out), {})

    def test_unknown_forced_decoder(self):
        status, out, err = run("-show_error", "-of", "json", "-c:v", "nosuch", media("vaa.mkv"))
        self.assertEqual(status, 1)
        self.assertIn("No codec could be found with name 'nosuch'", err)
        self.assertEqual(json.loads(out)["error"]["code"], -22)

    def test_forced_decoder_is_used(self):
        status, out, err = run("-of", "json", "-show_streams", "-select_streams", "v:0",
                               "-c:v", "mpeg4", media("rot.mp4"))
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["streams"][0]["codec_name"], "mpeg4")
        # The forced decoder applies to every video stream, the cover picture too:
        # it cannot be opened there, so that stream is kept without a decoder.
        status, out, err = run("-of", "json", "-show_error", "-show_streams", "-c:v", "mpeg4",
                               media("vaa.mkv"))
        self.assertEqual(status, 0, err)
        self.assertIn("Could not open codec for input stream 3", err)
        doc = json.loads(out)
        self.assertEqual([s["index"] for s in doc["streams"]], [0, 1, 2, 3])
        self.assertNotIn("error", doc)

    def test_stream_whose_decoder_cannot_open(self):
        # A copy whose first FLAC track has a damaged stream header (maximum
        # block size 0): that one stream cannot be decoded, the rest of the
        # file must still be described.
        with open(media("vaa.mkv"), "rb") as f:
            data = bytearray(f.read())
        at = data.find(b"fLaC")
        self.assertGreater(at, 0)
        data[at + 10:at + 12] = b"\0\0"
        path = media("badflac.mkv")
        with open(path, "wb") as f:
            f.write(data)
        tracks = json.loads(subprocess.check_output(["mkvmerge", "-J", path]))["tracks"]
        self.assertEqual([t["type"] for t in tracks], ["video", "audio", "audio"])
        for extra in ([], ["-select_streams", "v"]):
            status, out, err = run("-of", "json", "-show_error", "-show_streams", "-show_format",
                                   *extra, path)
            self.assertEqual(status, 0, (extra, err))
            self.assertIn("Could not open codec for input stream 1", err)
            doc = json.loads(out)
            self.assertNotIn("error", doc)
            self.assertEqual(doc["format"]["nb_streams"], 4)
        doc = run_json("-show_streams", path)
        self.assertEqual([s["codec_type"] for s in doc["streams"][:3]],
                         [t["type"] for t in tracks])
        # The stream without a decoder lacks the decoder's fields; its twin has them.
        self.assertNotIn("sample_fmt", doc["streams"][1])
        self.assertEqual(doc["streams"][2]["sample_fmt"], "s16")

    def test_output_file_and_pipes(self):
        mkv = media("vaa.mkv")
        out_json = media("out.json")
        status, out, err = run("-show_error", "-show_format", "-of", "json", "-o", out_json, mkv)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "")
        with open(out_json) as f:
            doc = json.load(f)
        self.assertEqual(doc["format"]["format_name"], "matroska,webm")
        subprocess.check_call(["jq", "-e", ".format.nb_streams == 4", out_json],
                              stdout=subprocess.DEVNULL)

        with open(mkv, "rb") as f:
            status, out, err = run("-show_error", "-show_format", "-of", "json", "-", stdin=f)
        self.assertEqual(status, 0, err)
        doc = json.loads(out)
        self.assertEqual(doc["format"]["filename"], "pipe:")
        self.assertNotIn("error", doc)

        status, out, err = run("-show_format", "-of", "json", "-o", "-", mkv)
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["format"]["nb_streams"], 4)

    def test_unwritable_output(self):
        status, out, err = run("-show_format", "-of", "json", "-o",
                               os.path.join(TMP, "no", "such", "dir.json"), media("vaa.mkv"))
        self.assertEqual(status, 1)
        self.assertEqual(out, "")

    def test_full_standard_output_fails(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        status, _, err = run("-show_error", "-show_format", "-of", "json", media("vaa.mkv"),
                             stdout_file="/dev/full")
        self.assertEqual(status, 1)
        self.assertIn("Writing output failed", err)
        status, _, _ = run("-sections", stdout_file="/dev/full")
        self.assertEqual(status, 1)

    def test_demuxer_option_left_over(self):
        status, _, err = run("-show_format", "-scan_all_pmts", "1", media("vaa.mkv"))
        self.assertEqual(status, 0, err)
        self.assertIn("Option scan_all_pmts skipped - not known to demuxer.", err)
        status, _, err = run("-show_format", media("vaa.mkv"))
        self.assertNotIn("skipped - not known to demuxer", err)

    def test_print_filename_and_bitexact(self):
        doc = run_json("-show_format", "-bitexact", "-print_filename", "shown.mkv",
                       media("vaa.mkv"))
        self.assertEqual(doc["format"]["filename"], "shown.mkv")
        self.assertNotIn("format_long_name", doc["format"])
        doc = run_json("-show_format", media("vaa.mkv"))
        self.assertEqual(doc["format"]["format_long_name"], "Matroska / WebM")

    def test_show_log_and_counting_run(self):
        status, out, err = run("-of", "json", "-show_log", "32", "-count_packets",
                               "-show_streams", media("rot.mp4"))
        self.assertEqual(status, 0, err)
        json.loads(out)


class Facts(unittest.TestCase):
    def compare_with_api(self, name):
        path = media(name)
        api = facts(path)
        doc = run_json("-show_format", "-show_streams", "-count_packets", path)
        fmt = doc["format"]
        self.assertEqual(fmt["format_name"], api["format_name"])
        self.assertEqual(fmt["nb_streams"], api["nb_streams"])
        self.assertEqual(fmt["nb_programs"], api["nb_programs"])
        self.assertEqual(fmt["nb_stream_groups"], 0)
        self.assertEqual(int(fmt["size"]), api["size"])
        self.assertAlmostEqual(float(fmt["duration"]), api["duration_us"] / 1e6, places=5)
        self.assertEqual(len(doc["streams"]), api["nb_streams"])
        for got, want in zip(doc["streams"], api["streams"]):
            self.assertEqual(got["index"], want["index"])
            self.assertEqual(got["codec_name"], want["codec_name"])
            self.assertEqual(got["codec_type"], want["codec_type"])
            self.assertEqual(got["time_base"], want["time_base"])
            self.assertEqual(int(got["nb_read_packets"]), want["packets"])
            if want["codec_type"] == "video":
                self.assertEqual((got["width"], got["height"]), (want["width"], want["height"]))
            if want["codec_type"] == "audio":
                self.assertEqual(int(got["sample_rate"]), want["sample_rate"])
                self.assertEqual(got["channels"], want["channels"])
            self.assertEqual(got.get("tags", {}), want["tags"])
            self.assertEqual(got["disposition"]["default"], want["disposition"] & 1)
        return doc

    def test_matroska_facts(self):
        doc = self.compare_with_api("vaa.mkv")
        streams = doc["streams"]
        self.assertEqual(streams[0]["tags"]["title"], "main video")
        self.assertEqual(streams[1]["tags"]["language"], "eng")
        self.assertEqual(streams[1]["disposition"]["forced"], 1)
        self.assertEqual(streams[3]["disposition"]["attached_pic"], 1)
        self.assertEqual(len(streams[0]["disposition"]), 17)

    def test_mpegts_facts(self):
        doc = self.compare_with_api("prog.ts")
        self.assertEqual(doc["streams"][0]["id"], "0x1011")
        self.assertEqual(doc["streams"][1]["id"], "0x1100")

    def test_mp4_facts(self):
        doc = self.compare_with_api("rot.mp4")
        self.assertEqual(doc["streams"][0]["id"], "0x1")

    def test_programs(self):
        api = facts(media("prog.ts"))
        doc = run_json("-show_programs", media("prog.ts"))
        self.assertEqual(len(doc["programs"]), 1)
        prog, want = doc["programs"][0], api["programs"][0]
        for key, api_key in (("program_id", "id"), ("program_num", "program_num"),
                             ("pmt_pid", "pmt_pid"), ("pcr_pid", "pcr_pid"),
                             ("nb_streams", "nb_streams")):
            self.assertEqual(prog[key], want[api_key])
        self.assertEqual([s["index"] for s in prog["streams"]], [0, 1])
        doc = run_json("-show_programs", "-select_streams", "a", media("prog.ts"))
        self.assertEqual([s["index"] for s in doc["programs"][0]["streams"]], [1])

    def test_wav_written_without_the_libraries(self):
        path = media("tone.wav")
        with wave.open(path, "rb") as w:
            rate, channels, width, frames = (w.getframerate(), w.getnchannels(),
                                             w.getsampwidth(), w.getnframes())
        doc = run_json("-show_streams", "-show_format", path)
        st = doc["streams"][0]
        self.assertEqual(int(st["sample_rate"]), rate)
        self.assertEqual(st["channels"], channels)
        self.assertEqual(st["bits_per_sample"], 8 * width)
        self.assertEqual(st["codec_name"], "pcm_s16le")
        self.assertAlmostEqual(float(doc["format"]["duration"]), frames / rate, places=5)
        self.assertEqual(int(doc["format"]["size"]), os.path.getsize(path))

    def test_chapters_from_a_metadata_file(self):
        doc = run_json("-show_chapters", "-show_format", "-f", "ffmetadata", media("chapters.txt"))
        chapters = doc["chapters"]
        self.assertEqual([(c["start"], c["end"]) for c in chapters], [(0, 1500), (1500, 4000)])
        self.assertEqual([c["tags"]["title"] for c in chapters], ["one", "two"])
        self.assertEqual(chapters[1]["end_time"], "4.000000")
        self.assertEqual(doc["format"]["tags"]["title"], 'The <Title> & "more"')

    def test_extradata_dump_and_hash(self):
        import hashlib
        doc = run_json("-show_streams", "-select_streams", "a:0", "-show_data",
                       "-show_data_hash", "MD5", media("vaa.mkv"))
        st = doc["streams"][0]
        dump = st["extradata"]
        self.assertTrue(dump.startswith("\n"))
        data = b"".join(bytes.fromhex(line[10:51].replace(" ", ""))
                        for line in dump.splitlines() if line)
        self.assertEqual(len(data), st["extradata_size"])
        self.assertEqual(st["extradata_hash"], "MD5:" + hashlib.md5(data).hexdigest())
        xxd = subprocess.run(["xxd"], input=data, capture_output=True).stdout.decode()
        self.assertEqual(dump[1:], xxd)
        status, _, err = run("-show_streams", "-show_data_hash", "nosuch", media("vaa.mkv"))
        self.assertEqual(status, 1)
        self.assertIn("Unknown hash algorithm 'nosuch'", err)

    def test_library_versions_match_pkg_config(self):
        doc = run_json("-show_versions")
        libs = doc["library_versions"]
        self.assertEqual([l["name"] for l in libs],
                         ["libavutil", "libavcodec", "libavformat", "libavdevice", "libavfilter",
                          "libswscale", "libswresample"])
        for lib in libs:
            want = subprocess.check_output(["pkg-config", "--modversion", lib["name"]],
                                           text=True).strip()
            self.assertEqual("%d.%d.%d" % (lib["major"], lib["minor"], lib["micro"]), want)
            self.assertEqual(lib["version"],
                             (lib["major"] << 16) | (lib["minor"] << 8) | lib["micro"])
        self.assertEqual(libs[0]["ident"], "Lavu" + subprocess.check_output(
            ["pkg-config", "--modversion", "libavutil"], text=True).strip())
        self.assertIn("version", doc["program_version"])

    def test_pixel_formats(self):
        doc = run_json("-show_entries", "pixel_format=name,bits_per_pixel")
        by_name = {p["name"]: p for p in doc["pixel_formats"]}
        self.assertEqual(by_name["yuv420p"]["bits_per_pixel"], 12)
        self.assertEqual(by_name["rgb24"]["bits_per_pixel"], 24)
        self.assertEqual(set(by_name["rgb24"]), {"name", "bits_per_pixel"})
        doc = run_json("-show_pixel_formats")
        by_name = {p["name"]: p for p in doc["pixel_formats"]}
        self.assertEqual(by_name["gray16be"]["flags"]["big_endian"], 1)
        self.assertEqual(by_name["pal8"]["flags"]["palette"], 1)
        self.assertEqual(by_name["yuv420p"]["log2_chroma_w"], 1)
        self.assertEqual(len(by_name["yuv420p"]["components"]), 3)


class Selection(unittest.TestCase):
    def test_entry_lists(self):
        doc = run_json("-show_entries", "format=duration,size:stream=codec_name", media("vaa.mkv"))
        self.assertEqual(set(doc["format"]), {"duration", "size"})
        self.assertEqual(len(doc["streams"]), 4)
        for st in doc["streams"]:
            self.assertEqual(set(st), {"codec_name"})

    def test_tags_entry_list(self):
        # Every owner of a tags section is printed, with nothing but the key.
        doc = run_json("-show_entries", "tags=TITLE", media("vaa.mkv"))
        self.assertEqual(doc["streams"][0], {"tags": {"title": "main video"}})
        self.assertEqual(doc["streams"][1], {"tags": {"title": "english"}})
        self.assertEqual(doc["format"], {"tags": {}})
        self.assertEqual(doc["chapters"], [])
        self.assertEqual(doc["programs"], [])
        self.assertNotIn("error", doc)
        self.assertNotIn("packets_and_frames", doc)

    def test_packets_and_frames_are_read_only_when_named(self):
        # "tags" and "side_data" also name sections below packets and frames;
        # those are read only when a packet or frame section itself is asked for.
        cases = [
            ("tags=title", set()),
            ("format=duration:side_data=rotation", set()),
            ("side_data_list:tags", set()),
            ("frame_tags=title", {"frames"}),
            ("packet=pts:tags=title", {"packets"}),
            ("frame=pts:packet=pts", {"packets_and_frames"}),
        ]
        for entries, read in cases:
            doc = run_json("-show_streams", "-show_entries", entries, media("vaa.mkv"))
            self.assertEqual(read, set(doc) & {"packets", "frames", "packets_and_frames"},
                             entries)
            self.assertEqual(len(doc["streams"]), 4, entries)

    def test_select_streams(self):
        doc = run_json("-show_streams", "-select_streams", "a", media("vaa.mkv"))
        self.assertEqual([s["index"] for s in doc["streams"]], [1, 2])
        status, _, err = run("-show_streams", "-select_streams", "x:y:z", media("vaa.mkv"))
        self.assertEqual(status, 1)
        self.assertIn("Trailing garbage at the end of a stream specifier: x:y:z", err)
        self.assertIn("Invalid stream specifier: x:y:z.", err)
        # The same specifier language as the converter's.
        cases = [
            ("disp:default+forced", [1], None),
            ("disp:attached_pic", [3], None),
            ("V", [0], None),
            ("m:language:fra", [2], None),
            ("g:0", [], "No stream group with group index 0 exists"),
            ("p:7", [], "No program with ID 7 exists"),
        ]
        for spec, indices, warning in cases:
            status, out, err = run("-of", "json", "-show_entries", "stream=index",
                                   "-select_streams", spec, media("vaa.mkv"))
            self.assertEqual(status, 0, (spec, err))
            self.assertEqual([s["index"] for s in json.loads(out)["streams"]], indices, spec)
            if warning:
                self.assertIn(warning, err, spec)

    def test_optional_fields(self):
        # Matroska shows no stream ids: "id" is an optional N/A.
        args = ["-show_streams", "-select_streams", "v:0", media("vaa.mkv")]
        _, out, _ = run(*args)
        self.assertIn("\nid=N/A\n", out)
        _, out, _ = run("-show_optional_fields", "never", *args)
        self.assertEqual(out, "[STREAM]\n[/STREAM]\n")
        doc = run_json(*args)
        self.assertNotIn("id", doc["streams"][0])
        doc = run_json("-show_optional_fields", "always", *args)
        self.assertEqual(doc["streams"][0]["id"], "N/A")


class Formats(unittest.TestCase):
    ARGS = ["-show_format", "-show_streams", "-show_chapters"]

    def test_every_formatter_carries_the_same_facts(self):
        path = media("vaa.mkv")
        doc = run_json(*self.ARGS, path)
        nb = doc["format"]["nb_streams"]
        codecs = [s["codec_name"] for s in doc["streams"]]

        status, out, err = run("-of", "xml", *self.ARGS, path)
        self.assertEqual(status, 0, err)
        p = subprocess.run(["xmllint", "--noout", "-"], input=out.encode(), capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        import xml.etree.ElementTree as ET
        root = ET.fromstring(out)
        self.assertEqual(root.tag, "scopix")
        self.assertEqual(int(root.find("format").get("nb_streams")), nb)
        self.assertEqual([s.get("codec_name") for s in root.find("streams")], codecs)

        status, out, err = run("-of", "csv", *self.ARGS, path)
        self.assertEqual(status, 0, err)
        rows = [r for r in csv.reader(io.StringIO(out))]
        self.assertEqual([r[2] for r in rows if r[0] == "stream"], codecs)

        status, out, err = run("-of", "ini", *self.ARGS, path)
        self.assertEqual(status, 0, err)
        ini = configparser.ConfigParser(interpolation=None, strict=False)
        ini.read_string(out)
        self.assertEqual(int(ini["format"]["nb_streams"]), nb)
        self.assertEqual(ini["streams.stream.1"]["codec_name"], codecs[1])

        status, out, err = run("-of", "flat=s=_", *self.ARGS, path)
        self.assertEqual(status, 0, err)
        script = out + '\nprintf "%s|%s" "$format_nb_streams" "$streams_stream_1_codec_name"\n'
        got = subprocess.check_output(["sh", "-c", script], text=True)
        self.assertEqual(got, "%d|%s" % (nb, codecs[1]))

        for fmt in ("default", "compact", "json=c=1", "mermaid"):
            status, out, err = run("-of", fmt, *self.ARGS, path)
            self.assertEqual(status, 0, (fmt, err))
            self.assertTrue(out, fmt)
        # The prober has no page template for mermaidhtml: that is a failure.
        status, out, err = run("-of", "mermaidhtml", *self.ARGS, path)
        self.assertEqual(status, 1, err)
        self.assertIn("Unable to locate the required token (__###__) in the html template.", err)
        self.assertNotIn("<html", out)

    def test_xml_escapes_and_stays_well_formed(self):
        status, out, err = run("-of", "xml", "-show_format", "-f", "ffmetadata",
                               media("chapters.txt"))
        self.assertEqual(status, 0, err)
        p = subprocess.run(["xmllint", "--noout", "-"], input=out.encode(), capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("The &lt;Title&gt; &amp; &quot;more&quot;", out)

    def test_tag_keys_are_escaped_in_compact_and_csv(self):
        path = media("oddkey.txt")
        with open(path, "w") as f:
            f.write(';FFMETADATA1\nwe|ird,k"ey=v|al,ue\ntitle=plain\n')
        args = ["-show_entries", "format_tags", "-f", "ffmetadata", path]
        status, out, err = run("-of", "csv=nk=0", *args)
        self.assertEqual(status, 0, err)
        self.assertEqual(list(csv.reader(io.StringIO(out))),
                         [["format", 'tag:we|ird,k"ey=v|al,ue', "tag:title=plain"]])
        # compact: fields split at every bar without a backslash before it.
        status, out, err = run("-of", "compact", *args)
        self.assertEqual(status, 0, err)
        fields = [f.replace("\\|", "|") for f in re.split(r"(?<!\\)\|", out.rstrip("\n"))]
        self.assertEqual(fields, ["format", 'tag:we|ird,k"ey=v|al,ue', "tag:title=plain"])

    def test_xml_attributes_keep_line_breaks_and_tabs(self):
        # A raw tab, line feed or carriage return in an attribute reads back
        # as a space; the value must come back as json carries it.
        path = media("multiline.txt")
        with open(path, "w", newline="") as f:
            f.write(";FFMETADATA1\ncomment=one\\\ntwo\tthree\\\rfour\n")
        want = "one\ntwo\tthree\rfour"
        doc = run_json("-show_format", "-f", "ffmetadata", path)
        self.assertEqual(doc["format"]["tags"]["comment"], want)
        status, out, err = run("-of", "xml", "-show_format", "-f", "ffmetadata", path)
        self.assertEqual(status, 0, err)
        p = subprocess.run(["xmllint", "--noout", "-"], input=out.encode(), capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        tags = {t.get("key"): t.get("value") for t in ET.fromstring(out).iter("tag")}
        self.assertEqual(tags["comment"], want)


if __name__ == "__main__":
    SCOPIX, MKMEDIA, PROBE_FACTS, SECTIONS_EXPECTED = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
