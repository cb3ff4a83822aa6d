#!/usr/bin/env python3
"""Help topics and every listing as a user runs them: exact legends, the
shape of every line, sort orders, known facts of the installed libraries,
and the exit status. argv[1] is the tk_help driver."""
import os
import re
import subprocess
import sys

PROG = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    p = subprocess.run([PROG] + list(args), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def listing(opt, *extra):
    rc, out, err = run(opt, *extra)
    check(rc == 0, f"{opt}: exit status {rc}, stderr {err!r}")
    return out


def legend_and_rows(out, legend):
    check(out.startswith(legend), f"legend: {out[:len(legend) + 40]!r}")
    return out[len(legend):].splitlines()


def all_match(name, rows, pattern):
    rx = re.compile(pattern)
    bad = [r for r in rows if not rx.fullmatch(r)]
    check(rows and not bad, f"{name}: {len(bad)} lines of wrong shape, e.g. {bad[:3]!r}")


# -formats, -demuxers, -muxers -------------------------------------------------
FORMATS_LEGEND = ("Formats:\n D.. = Demuxing supported\n .E. = Muxing supported\n"
                  " ..d = Is a device\n ---\n")
FORMAT_ROW = r" [D ][E ][d ] (\S+) +.*"
by_kind = {}
for opt in ["-formats", "-demuxers", "-muxers"]:
    rows = legend_and_rows(listing(opt), FORMATS_LEGEND)
    all_match(opt, rows, FORMAT_ROW)
    names = [re.fullmatch(FORMAT_ROW, r).group(1) for r in rows if re.fullmatch(FORMAT_ROW, r)]
    check(names == sorted(set(names), key=lambda s: s.encode()),
          f"{opt}: names not ascending or repeated")
    by_kind[opt] = rows
wav = [r for r in by_kind["-formats"] if r[5:].split(" ")[0] == "wav"]
check(wav == [f" DE  {'wav':<15} WAV / WAVE (Waveform Audio)"], f"-formats wav lines: {wav!r}")
check(all(r[1] == "D" and r[2] == " " for r in by_kind["-demuxers"]), "-demuxers shows only D")
check(all(r[1] == " " and r[2] == "E" for r in by_kind["-muxers"]), "-muxers shows only E")
check(any(r.startswith(" DE  mp4 ") for r in by_kind["-formats"]) is False and
      any(r.startswith("  E  mp4 ") for r in by_kind["-formats"]),
      "mp4 is a muxer name only (the demuxer is named mov,mp4,...)")
check(any(r.startswith(" DEd alsa ") for r in by_kind["-formats"]), "alsa marked as a device")

# -devices ---------------------------------------------------------------------
rows = legend_and_rows(listing("-devices"),
                       "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n ---\n")
all_match("-devices", rows, r" [D ][E ] \S+ +.*")
check(f" DE {'alsa':<15} ALSA audio output" in rows, "-devices lists alsa")
check(not any(r.split()[-1:] == ["wav"] or " wav " in r for r in rows), "-devices has no wav")

# -codecs ----------------------------------------------------------------------
CODECS_LEGEND = ("Codecs:\n D..... = Decoding supported\n .E.... = Encoding supported\n"
                 " ..V... = Video codec\n ..A... = Audio codec\n ..S... = Subtitle codec\n"
                 " ..D... = Data codec\n ..T... = Attachment codec\n"
                 " ...I.. = Intra frame-only codec\n ....L. = Lossy compression\n"
                 " .....S = Lossless compression\n -------\n")
rows = legend_and_rows(listing("-codecs"), CODECS_LEGEND)
all_match("-codecs", rows, r" [D.][E.][VASDT?][I.][L.][S.] \S+ +.*")
type_order = {"V": 0, "A": 1, "D": 2, "S": 3, "T": 4, "?": 5}
keys = [(type_order[r[3]], r[8:].split(" ")[0].encode()) for r in rows]
check(keys == sorted(keys), "-codecs sorted by type, then name")
check(len(set(keys)) == len(keys), "-codecs names unique")
check(not any("_deprecated" in r[8:].split(" ")[0] for r in rows), "-codecs skips _deprecated")
h264 = [r for r in rows if r[8:].startswith("h264 ")]
check(len(h264) == 1 and h264[0].startswith(" DEV.LS h264 ") and
      " (encoders: libx264 " in h264[0], f"-codecs h264: {h264!r}")
rawvideo = [r for r in rows if r[8:].startswith("rawvideo ")]
check(len(rawvideo) == 1 and "(decoders" not in rawvideo[0] and "(encoders" not in rawvideo[0],
      f"-codecs rawvideo has no implementation list: {rawvideo!r}")

# -decoders, -encoders -----------------------------------------------------------
for opt, word in [("-decoders", "Decoders"), ("-encoders", "Encoders")]:
    legend = (f"{word}:\n V..... = Video\n A..... = Audio\n S..... = Subtitle\n"
              " .F.... = Frame-level multithreading\n ..S... = Slice-level multithreading\n"
              " ...X.. = Codec is experimental\n ....B. = Supports draw_horiz_band\n"
              " .....D = Supports direct rendering method 1\n ------\n")
    rows = legend_and_rows(listing(opt), legend)
    all_match(opt, rows, r" [VASDT?][F.][S.][X.][B.][D.] \S+ +.*")
    names = [r[8:].split(" ")[0] for r in rows]
    check(len(names) == len(set(names)), f"{opt}: names unique")
    if opt == "-encoders":
        x264 = [r for r in rows if r[8:].startswith("libx264 ")]
        check(len(x264) == 1 and x264[0].endswith(" (codec h264)"), f"libx264 row: {x264!r}")
        mpeg4 = [r for r in rows if r[8:].startswith("mpeg4 ")]
        check(len(mpeg4) == 1 and "(codec" not in mpeg4[0], f"mpeg4 row: {mpeg4!r}")

# -bsfs, -protocols --------------------------------------------------------------
out = listing("-bsfs")
lines = out.split("\n")
check(lines[0] == "Bitstream filters:" and out.endswith("\n\n"), "-bsfs frame")
check("null" in lines and "h264_mp4toannexb" in lines, "-bsfs names")
lines = listing("-protocols").splitlines()
check(lines[:2] == ["Supported file protocols:", "Input:"] and "Output:" in lines,
      f"-protocols frame: {lines[:3]!r}")
i_out = lines.index("Output:")
check("  file" in lines[2:i_out] and "  file" in lines[i_out:], "-protocols file both ways")
check(all(re.fullmatch(r"  \S+", l) for l in lines[2:i_out] + lines[i_out + 1:]),
      "-protocols entry shape")

# -filters ------------------------------------------------------------------------
FILTERS_LEGEND = ("Filters:\n  T.. = Timeline support\n  .S. = Slice threading\n"
                  "  A = Audio input/output\n  V = Video input/output\n"
                  "  N = Dynamic number and/or type of input/output\n"
                  "  | = Source or sink filter\n  ------\n")
rows = legend_and_rows(listing("-filters"), FILTERS_LEGEND)
all_match("-filters", rows, r" [T.][S.] \S+ +[VADST?N|]*->[VADST?N|]* +.*")
filters = {r.split()[1]: r for r in rows}
for name, pads in [("scale", "V->V"), ("testsrc", "|->V"), ("nullsink", "V->|"),
                   ("amix", "N->A"), ("overlay", "VV->V"), ("anullsrc", "|->A")]:
    got = filters.get(name, "").split()
    check(len(got) > 2 and got[2] == pads, f"-filters {name}: {filters.get(name)!r}")
check(filters.get("overlay", "").startswith(" TS overlay "), "overlay has T and S")
check(re.fullmatch(r" \.\. scale {13}V->V {7}\S.*", filters.get("scale", "")) is not None,
      f"scale row columns: {filters.get('scale')!r}")

# -pix_fmts ------------------------------------------------------------------------
PIX_LEGEND = ("Pixel formats:\nI.... = Supported Input  format for conversion\n"
              ".O... = Supported Output format for conversion\n"
              "..H.. = Hardware accelerated format\n...P. = Paletted format\n"
              "....B = Bitstream format\n"
              "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n-----\n")
rows = legend_and_rows(listing("-pix_fmts"), PIX_LEGEND)
all_match("-pix_fmts", rows, r"[I.][O.][H.][P.][B.] \S+ +\d +\d+ +\d+(-\d+)*")
yuv = [r for r in rows if r.split()[1] == "yuv420p"]
check(yuv == ["IO... yuv420p                3             12      8-8-8"], f"yuv420p: {yuv!r}")
pal8 = [r for r in rows if r.split()[1] == "pal8"]
check(len(pal8) == 1 and pal8[0][3] == "P", f"pal8: {pal8!r}")
vaapi = [r for r in rows if r.split()[1] == "vaapi"]
check(len(vaapi) == 1 and vaapi[0].startswith("..H.."), f"vaapi: {vaapi!r}")

# -layouts -------------------------------------------------------------------------
out = listing("-layouts")
check(out.startswith("Individual channels:\nNAME           DESCRIPTION\nFL             front left\n"),
      "-layouts head")
check("\n\nStandard channel layouts:\nNAME           DECOMPOSITION\n" in out, "-layouts second part")
check("USR" not in out, "-layouts has no USR lines")
lines = out.splitlines()
check("stereo         FL+FR" in lines, "stereo layout")
check("5.1            FL+FR+FC+LFE+BL+BR" in lines, "5.1 layout")
check(all(re.fullmatch(r"\S+ +\S.*", l) for l in lines if l and not l.endswith(":")),
      "-layouts line shape")

# -sample_fmts ----------------------------------------------------------------------
lines = listing("-sample_fmts").splitlines()
check(len(lines) == 13 and lines[0] == "name   depth" and lines[1] == "u8        8 " and
      lines[-1] == "s64p     64 ", f"-sample_fmts: {lines!r}")

# -dispositions ----------------------------------------------------------------------
lines = listing("-dispositions").splitlines()
check(lines == ["default", "dub", "original", "comment", "lyrics", "karaoke", "forced",
                "hearing_impaired", "visual_impaired", "clean_effects", "attached_pic",
                "timed_thumbnails", "captions", "descriptions", "metadata", "dependent",
                "still_image"], f"-dispositions: {lines!r}")

# -colors ----------------------------------------------------------------------------
lines = listing("-colors").splitlines()
check(lines[0] == "name                             #RRGGBB", f"-colors head {lines[0]!r}")
all_match("-colors", lines[1:], r"\S+ +#[0-9a-f]{6}")
check(all(len(l) == 40 for l in lines[1:] if len(l.split()[0]) <= 32), "-colors column width")
ours = {l.split()[0].lower(): l.split()[1] for l in lines[1:]}
check(ours.get("aliceblue") == "#f0f8ff" and ours.get("red") == "#ff0000", "known colours")
if os.path.exists("/etc/X11/rgb.txt"):
    x11 = {}
    with open("/etc/X11/rgb.txt", encoding="latin-1") as f:
        for l in f:
            p = l.split()
            if len(p) >= 4 and not l.startswith("!"):
                x11.setdefault("".join(p[3:]).lower(), "#%02x%02x%02x" % tuple(map(int, p[:3])))
    # X11 and the web colour names disagree on these four; the installed
    # library's own table has a slightly different value for the last two.
    differ = {"gray", "green", "maroon", "purple", "mediumpurple", "palevioletred"}
    shared = [n for n in ours if n in x11 and n not in differ]
    check(len(shared) > 100, f"only {len(shared)} colour names shared with rgb.txt")
    wrong = [(n, ours[n], x11[n]) for n in shared if ours[n] != x11[n]]
    check(not wrong, f"colours differing from rgb.txt: {wrong!r}")
else:
    print("no /etc/X11/rgb.txt: colour values not compared")

# -sources, -sinks --------------------------------------------------------------------
HINT = ("\nDevice name is not provided.\n"
        "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n")
ENTRY = r"[* ] .* \[.*\] \((none|unknown|[a-z]+(, [a-z]+)*)\)"
for opt, word in [("-sources", "sources"), ("-sinks", "sinks")]:
    out = listing(opt)
    check(out.startswith(HINT), f"{opt} hint: {out[:120]!r}")
    lines = out[len(HINT):].splitlines()
    shape = re.compile(rf"Auto-detected {word} for \S+:|Cannot list {word}: .+|{ENTRY}")
    bad = [l for l in lines if not shape.fullmatch(l)]
    check(not bad, f"{opt} lines of wrong shape: {bad[:3]!r}")
    check("lavfi" not in out, f"{opt} never lists lavfi")
    if opt == "-sources":
        check(f"Auto-detected sources for alsa:" in lines, "-sources lists alsa")
    # A name pattern keeps one device and no hint.
    out = listing(opt, "alsa")
    lines = out.splitlines()
    check(lines and lines[0] == f"Auto-detected {word} for alsa:" and
          not any(l.startswith("Auto-detected") for l in lines[1:]), f"{opt} alsa: {lines!r}")
    rc, out, err = run(opt, "alsa,notakeyvalue")
    check(rc == 234 and out == "" and
          f"Failed to set value 'alsa,notakeyvalue' for option '{word}': Invalid argument" in err,
          f"{opt} bad options: {rc} {out!r} {err!r}")

# Help topics -----------------------------------------------------------------------
TOPICS = [
    (["-h", "decoder=nosuchcodec"], "Codec 'nosuchcodec' is not recognized by Vextra.\n"),
    (["-h", "filter"], "No filter name specified.\n"),
    (["-h", "bsf=zz"], "Unknown bit stream filter 'zz'.\n"),
    (["-h", "demuxer=zz"], "Unknown format 'zz'.\n"),
    (["-h", "protocol"], "No protocol name specified.\n"),
    (["-v", "quiet", "-h", "filter=zz"], "Unknown filter 'zz'.\n"),
]
for args, want in TOPICS:
    rc, out, err = run(*args)
    check(rc == 0 and out == want and err == "", f"{args}: {rc} {out!r} {err!r}")

rc, out, err = run("-h", "muxer=mp4")
check(rc == 0 and out.startswith("Muxer mp4 [MP4 (MPEG-4 Part 14)]:\n    Common extensions: mp4.\n"
                                  "    Mime type: video/mp4.\n    Default video codec: h264.\n"
                                  "    Default audio codec: aac.\n"), f"-h muxer=mp4: {out[:300]!r}")
rc, out, err = run("-h", "filter=scale")
lines = out.splitlines()
check(rc == 0 and lines[:6] == ["Filter scale",
                                "  Scale the input video size and/or convert the image format.",
                                "    Inputs:", "       #0: default (video)", "    Outputs:",
                                "       #0: default (video)"], f"-h filter=scale: {lines[:6]!r}")
check("This filter has support for timeline through the 'enable' option." not in out,
      "scale has no timeline line")
rc, out, err = run("-h", "filter=hflip")
check(out.rstrip("\n").endswith("This filter has support for timeline through the 'enable' option."),
      "hflip ends with the timeline line")
rc, out, err = run("-h", "encoder=libx264")
lines = out.splitlines()
check(rc == 0 and lines[0] == "Encoder libx264 [libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:"
      and lines[1].startswith("    General capabilities: "), f"-h encoder=libx264: {lines[:2]!r}")
rc, out, err = run("-h", "decoder=mp3")
check(out.startswith("Decoder mp3 [MP3 (MPEG audio layer 3)]:\n"), "decoder by its own name")
rc, out, err = run("-h", "encoder=mp3")
heads = [l for l in out.splitlines() if l.startswith("Encoder ")]
check(heads == ["Encoder libmp3lame [libmp3lame MP3 (MPEG audio layer 3)]:",
                "Encoder libshine [libshine MP3 (MPEG audio layer 3)]:"],
      f"encoders of a codec name, library order: {heads!r}")
for args, kind in [(["-h"], "kind= name=(null)"), (["-h", "long"], "kind=long name=(null)"),
                   (["--help", "x=y"], "kind=x name=y"), (["-?", "full"], "kind=full name=(null)")]:
    rc, out, err = run(*args)
    check(rc == 0 and out.startswith(f"program help {kind}\n"), f"{args}: {out[:80]!r}")
rc, out, err = run("-h")
check(out == "program help kind= name=(null)\nTest options:\n"
             "-tstr               test string\n-tfn <arg>          test handler\n\n"
             "Advanced test options:\n-tint <n>           test int\n\n",
      f"program help through help_print_options: {out!r}")

if failures:
    print(f"{len(failures)} failures: " + "; ".join(failures))
    sys.exit(1)
print("help and listing checks passed")
