#!/usr/bin/env python3
"""End-to-end checks of the toolkit's parsers, run through the test drivers
as a user would run them, on media written at test time by mkmedia.

usage: e2e.py TK_SIMPLE TK_SPLIT TK_SPEC MKMEDIA
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

tk_simple, tk_split, tk_spec, mkmedia = sys.argv[1:5]
passed = 0
failed = 0
failed_names = []


def run(*args, cwd=None):
    p = subprocess.run(list(args), capture_output=True, text=True, cwd=cwd, timeout=60)
    return p.returncode, p.stdout, p.stderr


def check(label, cond, detail=""):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        failed_names.append(label)
        print(f"FAIL: {label}\n{detail}")


def expect(label, args, status=0, out=(), err=(), not_out=()):
    code, stdout, stderr = run(*args)
    detail = f"  command: {args}\n  status: {code}\n  stdout:\n{stdout}\n  stderr:\n{stderr}"
    check(label + " (status)", code == status, detail)
    lines = stdout.splitlines()
    for line in out:
        check(f"{label}: stdout has {line!r}", line in lines, detail)
    for line in not_out:
        check(f"{label}: stdout lacks {line!r}", line not in lines, detail)
    for text in err:
        check(f"{label}: stderr has {text!r}", text in stderr, detail)
    return stdout


with tempfile.TemporaryDirectory() as tmp:
    # --- the simple parser -------------------------------------------------
    expect("int fraction", [tk_simple, "-tint", "1.5"], 1,
           err=["Expected int64 for tint but found 1.5"])
    expect("int range", [tk_simple, "-tint", "3000000000"], 1,
           err=["The value for tint was 3000000000 which is not within "
                "-2147483648.000000 - 2147483647.000000"])
    expect("int nan", [tk_simple, "-tint", "nan"], 1,
           err=["Expected int64 for tint but found nan"])
    expect("int64 2^63", [tk_simple, "-tint64", "9223372036854775808"], 1,
           err=["Expected int64 for tint64 but found 9223372036854775808"])
    expect("values", [tk_simple, "-tint", "0x20", "-tint64", "1K", "-tfloat", "0.5",
                      "-tdouble", "inf", "-ttime", "1:00.5", "-tbool"], 0,
           out=["tint=32", "tint64=1000", "tfloat=0.5", "tdouble=inf", "ttime=60500000",
                "tbool=1"])
    expect("float text", [tk_simple, "-tfloat", "abc"], 1,
           err=["Expected number for tfloat but found: abc"])
    expect("bad duration", [tk_simple, "-ttime", "soon"], 1,
           err=["Invalid duration for option ttime: soon"])

    value = os.path.join(tmp, "v.txt")
    with open(value, "w") as f:
        f.write("hello\n")
    expect("value from file", [tk_simple, "-/tstr", value], 0, out=["tstr=hello\\n"])
    expect("file on bool", [tk_simple, "-/hide_banner", value], 1,
           err=["Requested to load an argument from file for an option 'hide_banner' "
                "which does not take an argument"])
    expect("file missing", [tk_simple, "-/tstr", os.path.join(tmp, "none")], 1,
           err=["Error opening file", "Error reading the value for option 'tstr' from file:"])

    expect("bool leaves next", [tk_simple, "-hide_banner", "0"], 0,
           out=["hide_banner=1", "positional=0"])
    expect("no prefix", [tk_simple, "-nohide_banner"], 0, out=["hide_banner=0"])
    expect("dashdash", [tk_simple, "--", "-x"], 0, out=["positional=-x"])
    expect("dash alone", [tk_simple, "-"], 0, out=["positional=-"])
    expect("unknown", [tk_simple, "-x", "1"], 1,
           err=["Failed to set value '1' for option 'x': Option not found"])
    expect("missing argument", [tk_simple, "-tint"], 1,
           err=["Missing argument for option 'tint'"])
    expect("per spec", [tk_simple, "-tspec:a:0", "3", "-tspec", "4", "-tcanon:v", "x"], 0,
           out=["tspec[0] spec=a:0 def=tspec value=3", "tspec[1] spec= def=tspec value=4",
                "tstrs[0] spec=v def=tstrs value=x"])
    expect("per stream bad spec", [tk_simple, "-tstream:p:1:g:2", "x"], 1,
           err=["Cannot combine multiple program/group designators in a single stream "
                "specifier"])
    expect("library option", [tk_simple, "-threads", "3", "-sws_flags", "area", "in"], 0,
           out=["codec threads=3", "scaler sws_flags=area", "positional=in"])

    # --- the splitter -------------------------------------------------------
    expect("split -i A B", [tk_split, "-i", "A", "B"], 0,
           out=["split=0", "list output url groups=1", "list input url groups=1",
                "list loopback decoder groups=0", "    arg=A options=0", "    arg=B options=0",
                "applied input url 0 tin=0 tout=0 tdec=0 tboth=0"])
    code, stdout, _ = run(tk_split, "-i", "A", "B")
    check("global group empty", "global\n  arg= options=0\n" in stdout, stdout)
    expect("split -i last", [tk_split, "-i"], 1, err=["Missing argument for option 'i'."])
    expect("split bogus", [tk_split, "-bogus", "1", "out"], 1,
           err=["Unrecognized option 'bogus'."])
    expect("split strict", [tk_split, "-v", "verbose", "-strict", "1", "-i", "A", "B",
                            "-strict", "2"], 0,
           out=["      codec strict=1", "      format strict=1"],
           err=["Routing option strict to both codec and muxer layer",
                "Trailing option(s) found in the command: may be ignored."])
    expect("split srcw", [tk_split, "-srcw", "10", "out"], 1,
           err=["Directly using swscale dimensions/format options is not supported, "
                "please use the -s or -pix_fmt options",
                "Error parsing option 'srcw' with argument '10'."])
    expect("split per file", [tk_split, "-tglobal", "4", "-tin", "1", "-i", "A", "-tout", "2",
                              "-tboth", "3", "B"], 0,
           out=["applied global tglobal=4 hide_banner=0",
                "applied input url 0 tin=1 tout=0 tdec=0 tboth=0",
                "applied output url 0 tin=0 tout=2 tdec=0 tboth=3"])
    expect("split wrong file kind", [tk_split, "-tin", "1", "out"], 1,
           err=["Option tin (test input int) cannot be applied to output url out -- you are "
                "trying to apply an input option to an output file or vice versa. Move this "
                "option before the file it belongs to."])
    expect("split dashdash", [tk_split, "--", "-out"], 0, out=["    arg=-out options=0"])
    expect("split loopback", [tk_split, "-i", "A", "-tdec", "5", "-dec", "0:0", "B"], 0,
           out=["applied loopback decoder 0 tin=0 tout=0 tdec=5 tboth=0"])
    expect("split no bool", [tk_split, "-nohide_banner", "-hide_banner", "out"], 0,
           out=["    option nohide_banner=0 (row hide_banner)",
                "applied global tglobal=0 hide_banner=1"])
    expect("split file value", [tk_split, "-/tglobal", value, "out"], 1,
           err=["Expected number for tglobal but found: hello"])

    # --- stream specifiers on generated media ------------------------------
    media = {}
    for recipe, ext in (("mkv_vaa_pic", "mkv"), ("ts_prog", "ts"), ("mp4_rot90", "mp4")):
        path = os.path.join(tmp, f"{recipe}.{ext}")
        code, _, stderr = run(mkmedia, recipe, path)
        check(f"mkmedia {recipe}", code == 0 and os.path.getsize(path) > 0, stderr)
        media[recipe] = path
    # An outside Matroska reader agrees with what the recipe promises.
    if shutil.which("mkvmerge"):
        code, stdout, stderr = run("mkvmerge", "-J", media["mkv_vaa_pic"])
        check("mkvmerge reads the Matroska fixture", code == 0, stderr)
        if code == 0:
            info = json.loads(stdout)
            tracks = [(t["type"], t["properties"].get("language"),
                       t["properties"].get("track_name"))
                      for t in info["tracks"]]
            check("mkvmerge tracks", tracks == [("video", "und", "main video"),
                                                ("audio", "eng", "english"),
                                                ("audio", "fre", "french")], str(tracks))
            props = info["tracks"][1]["properties"]
            check("mkvmerge default+forced", props.get("default_track") is True
                  and props.get("forced_track") is True, str(props))
            atts = [(a["file_name"], a["content_type"]) for a in info["attachments"]]
            check("mkvmerge attachment", atts == [("cover.png", "image/png")], str(atts))
    else:
        print("note: mkvmerge not installed, outside check of the Matroska fixture skipped")

    code, _, stderr = run(mkmedia, "nonesuch", os.path.join(tmp, "x.mkv"))
    check("mkmedia unknown recipe", code == 1 and "unknown recipe" in stderr, stderr)

    spec_cases = [
        ("mkv_vaa_pic", "V", "0"), ("mkv_vaa_pic", "v", "0,3"), ("mkv_vaa_pic", "a:1", "2"),
        ("mkv_vaa_pic", "1", "1"), ("mkv_vaa_pic", "m:language:fra", "2"),
        ("mkv_vaa_pic", "m:LANGUAGE:eng", "1"), ("mkv_vaa_pic", "m:language:ENG", ""),
        ("mkv_vaa_pic", "m:title", "0,1,2"),
        ("mkv_vaa_pic", "disp:default+forced", "1"), ("mkv_vaa_pic", "disp:attached_pic", "3"),
        ("mkv_vaa_pic", "t", ""), ("mkv_vaa_pic", "u", "0,1,2,3"),
        ("mkv_vaa_pic", "g:0", ""),
        ("ts_prog", "p:1:a", "1"), ("ts_prog", "p:1", "0,1"), ("ts_prog", "#0x1011", "0"),
        ("ts_prog", "i:4113", "0"), ("ts_prog", "i:4352", "1"), ("ts_prog", "p:7", ""),
        ("ts_prog", "p:1:v:0", "0"),
        ("mp4_rot90", "v", "0"), ("mp4_rot90", "a:0", "1"), ("mp4_rot90", "0x1", "1"),
    ]
    for recipe, spec, selected in spec_cases:
        expect(f"spec {spec} on {recipe}", [tk_spec, spec, media[recipe]], 0,
               out=[f"selected={selected}"])
    expect("spec missing program", [tk_spec, "p:7", media["ts_prog"]], 0,
           err=["No program with ID 7 exists, stream specifier can never match"])
    expect("spec missing group", [tk_spec, "g:i:3", media["ts_prog"]], 0,
           err=["No stream group with group ID 3 exists, stream specifier can never match"])

    expect("spec fields", [tk_spec, "p:2:a:1"], 0,
           out=["idx=1", "scope=program", "scope_id=2", "media_type=audio"])
    expect("spec remainder", [tk_spec, "v:0:extra", "-r"], 0,
           out=["idx=0", "media_type=video", "remainder=extra"])
    expect("spec trailing", [tk_spec, "#1:v"], 1,
           err=["Trailing garbage at the end of a stream specifier: :v"])
    expect("spec two letters", [tk_spec, "va"], 1,
           err=["Trailing garbage at the end of a stream specifier: va"])
    expect("spec big index", [tk_spec, "4294967296"], 1,
           err=["Invalid stream index in stream specifier: 4294967296"])
    expect("spec disposition", [tk_spec, "disp:default+forced"], 0,
           out=["disposition_mask=0x41"])
    expect("spec bad disposition", [tk_spec, "disp:bogus"], 1,
           err=["Invalid disposition specifier"])
    expect("spec metadata", [tk_spec, "m:title"], 0,
           out=["meta_key=title", "meta_val=(null)"])

print(f"{passed} passed, {failed} failed" + (": " + "; ".join(failed_names) if failed else ""))
sys.exit(1 if failed else 0)
