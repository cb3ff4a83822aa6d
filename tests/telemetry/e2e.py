#!/usr/bin/env python3
"""Runs telvik as a user would on recordings written by our fixture writer,
and reads every GPX it writes back with independent tools."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

TELVIK, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
NS = "{http://www.topografix.com/GPX/1/1}"
XSD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gpx11-track.xsd")
USAGE = ("usage: telvik [-s] <GH010123.MP4>\n\n\tWhere GH010123.MP4 is the name of a camera video "
         "with GPS metadata.\n\n\tUse -s to process a single file only.\nVersion: 0.0.1\n\n")
HEADER = ('<?xml version="1.0" encoding="UTF-8" ?>\n'
          '<gpx creator="telvik" version="1.1" xmlns="http://www.topografix.com/GPX/1/1" '
          'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
          'xsi:schemaLocation="http://www.topografix.com/GPX/1/1 '
          'http://www.topografix.com/GPX/1/1/gpx.xsd">\n'
          '  <trk>\n    <name>Untitled</name>\n    <trkseg>\n')
FOOTER = "    </trkseg>\n  </trk>\n</gpx>"

failures = []
checks = 0


def check(cond, what):
    global checks
    checks += 1
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, cwd):
    p = subprocess.run([TELVIK] + args, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def run_peak(args, cwd):
    """Runs telvik; returns its status and its peak resident memory in KiB."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen([TELVIK] + args, cwd=cwd, stdout=out, stderr=out)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, usage.ru_maxrss


def fixture(scenario, directory, *extra):
    os.makedirs(directory, exist_ok=True)
    subprocess.run([FIXTURE, scenario, directory] + list(extra), check=True)


def point(lat, lon, ele, time):
    return (f'      <trkpt lat="{lat}" lon="{lon}">\n        <ele>{ele}</ele>\n'
            f'        <time>{time}</time>\n      </trkpt>\n')


def read_points(path, what):
    """Parses a GPX with three readers; returns the points as (lat, lon, ele, time) texts."""
    xl = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
    check(xl.returncode == 0, f"{what}: xmllint accepts the GPX ({xl.stderr.strip()})")
    xs = subprocess.run(["xmllint", "--noout", "--schema", XSD, path], capture_output=True, text=True)
    check(xs.returncode == 0, f"{what}: the GPX fits the track schema ({xs.stderr.strip()})")
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        check(False, f"{what}: python reads the GPX ({e})")
        return []
    check(root.tag == NS + "gpx" and root.get("version") == "1.1" and root.get("creator") == "telvik",
          f"{what}: GPX 1.1 root element")
    trk = root.findall(NS + "trk")
    check(len(trk) == 1, f"{what}: one track")
    children = [c.tag for c in trk[0]]
    check(children == [NS + "name", NS + "trkseg"], f"{what}: track holds name then trkseg")
    points = []
    for pt in trk[0].find(NS + "trkseg"):
        check(pt.tag == NS + "trkpt", f"{what}: only track points in the segment")
        check([c.tag for c in pt] == [NS + "ele", NS + "time"], f"{what}: ele before time")
        points.append((pt.get("lat"), pt.get("lon"), pt.find(NS + "ele").text, pt.find(NS + "time").text))
    gb = subprocess.run(["gpsbabel", "-t", "-i", "gpx", "-f", path, "-o", "unicsv", "-F", "-"],
                        capture_output=True, text=True)
    check(gb.returncode == 0, f"{what}: gpsbabel reads the GPX ({gb.stderr.strip()})")
    rows = [l for l in gb.stdout.splitlines()[1:] if l.strip()]
    check(len(rows) == len(points), f"{what}: gpsbabel finds {len(rows)} of {len(points)} points")
    for row, p in zip(rows, points):
        cols = row.split(",")
        check(abs(float(cols[1]) - float(p[0])) < 1e-6 and abs(float(cols[2]) - float(p[1])) < 1e-6,
              f"{what}: gpsbabel position {cols[1:3]} matches {p[:2]}")
    return points


def main():
    work = tempfile.mkdtemp(prefix="telvik-e2e-")
    try:
        scenarios(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks - len(failures)} passed, {len(failures)} failed" +
          (": " + "; ".join(failures) if failures else ""))
    return 1 if failures else 0


def scenarios(work):
    # Command line.
    for args in ([], ["a", "b"], ["-x", "GH010123.MP4"], ["-s", "a", "b"]):
        rc, out, err = run(args, work)
        check(rc == 255 and err == USAGE and out == "", f"usage error for {args}: rc {rc}, {err!r}")
    rc, out, err = run(["-s"], work)
    check(rc == 255 and err == "File '-s' does not exist.\n", f"lone -s is an input name: {err!r}")

    # The pinned recording: ten identical samples in one payload.
    fixture("pinned", os.path.join(work, "dir"))
    rc, out, err = run(["dir/GH010123.MP4"], work)
    check(rc == 0, f"pinned run exits 0 ({rc}, {err!r})")
    check(out == "Input files:\n dir/GH010123.MP4\nOutput file: dir/GH010123.gpx\n", f"pinned console: {out!r}")
    gpx = os.path.join(work, "dir", "GH010123.gpx")
    with open(gpx) as f:
        text = f.read()
    expect = HEADER + "".join(point("47.352123", "8.543123", "51.234000", f"2017-07-14T02:40:00.{ms}Z")
                              for ms in ("000", "400", "800")) + FOOTER
    check(text == expect, "pinned GPX text is exact")
    check(len(read_points(gpx, "pinned")) == 3, "pinned GPX has three points")

    # Compressed samples give the same track.
    fixture("pinned-compressed", os.path.join(work, "packed"))
    rc, _, _ = run(["packed/GH010123.MP4"], work)
    with open(os.path.join(work, "packed", "GH010123.gpx")) as f:
        check(rc == 0 and f.read() == expect, "compressed pinned recording gives the same GPX")
    fixture("track", os.path.join(work, "plain"))
    fixture("track", os.path.join(work, "coded"), "compressed")
    run(["plain/GX010777.MP4"], work)
    run(["coded/GX010777.MP4"], work)
    a = read_points(os.path.join(work, "plain", "GX010777.gpx"), "moving track")
    b = read_points(os.path.join(work, "coded", "GX010777.gpx"), "moving compressed track")
    check(len(a) == 8 and a == b, f"moving track: {len(a)} points, compressed the same")
    check(len(set(p[0] for p in a)) > 1, "moving track: positions change")

    # Chapters.
    d = os.path.join(work, "chapters")
    fixture("chapters", d)
    rc, out, _ = run([os.path.join(d, "GH030123.MP4")], work)
    names = " ".join(os.path.join(d, f"GH0{c}0123.MP4") for c in (1, 2, 3))
    check(rc == 0 and out == f"Input files:\n {names}\nOutput file: {d}/GH010123.gpx\n",
          f"chapters found in order: {out!r}")
    pts = read_points(os.path.join(d, "GH010123.gpx"), "chapters")
    check(len(pts) == 15, f"five points per chapter: {len(pts)}")
    times = [p[3] for p in pts]
    check(times == sorted(times), "chapter points in time order")
    check(times[0] == "2017-07-14T02:40:00.000Z" and times[5] == "2017-07-14T02:40:02.000Z",
          f"each chapter starts its own point: {times[0]}, {times[5]}")
    rc, out, _ = run(["-s", os.path.join(d, "GH020123.MP4")], work)
    check(rc == 0 and out == f"Input files:\n {d}/GH020123.MP4\nOutput file: {d}/GH020123.gpx\n",
          f"-s processes one file: {out!r}")

    d = os.path.join(work, "padded")
    fixture("padded", d)
    rc, out, err = run(["GH010042.MP4"], d)
    check(rc == 0 and err == "" and out == "Input files:\n GH010042.MP4 GH020042.MP4 GH030042.MP4\n"
          "Output file: GH010042.gpx\n", f"zero padding after the last box is no box: {rc} {out!r} {err!r}")
    check(len(read_points(os.path.join(d, "GH010042.gpx"), "padded chapters")) == 15,
          "padded chapters give all their points")

    d = os.path.join(work, "later-broken-meta")
    fixture("later-broken-meta", d)
    rc, out, err = run(["GH010043.MP4"], d)
    check(rc == 0 and err == "Warning: 'GH010043.MP4' has a metadata track whose sample description "
          "cannot be read; it is ignored.\n", f"a later broken metadata track is ignored: {rc} {err!r}")
    check(rc == 0 and len(read_points(os.path.join(d, "GH010043.gpx"), "later broken track")) == 8,
          "the telemetry track found first gives its points")

    # A forged sample count costs no memory: the uniform size is never spread
    # into per-sample tables (here they would take about 40 MiB).
    _, reference = run_peak(["-s", "GH010123.MP4"], os.path.join(work, "dir"))
    d = os.path.join(work, "forged")
    fixture("forged-count", d)
    rc, peak = run_peak(["GH010044.MP4"], d)
    check(rc == 0 and peak < reference + 16 * 1024,
          f"forged sample count: status {rc}, peak {peak} KiB against {reference} KiB")
    check(len(read_points(os.path.join(d, "GH010044.gpx"), "forged count")) == 2,
          "forged sample count: the real payload gives its points")
    os.remove(os.path.join(d, "GH010044.MP4"))

    d = os.path.join(work, "gopr")
    fixture("gopr", d)
    for name in ("GOPR0456.MP4", "GP010456.MP4"):
        rc, out, _ = run([name], d)
        check(rc == 0 and out == "Input files:\n GOPR0456.MP4 GP010456.MP4\nOutput file: GOPR0456.gpx\n",
              f"first-chapter family from {name}: {out!r}")

    d = os.path.join(work, "gap")
    fixture("gap", d)
    rc, out, err = run(["GH010124.MP4"], d)
    check(rc == 0 and out == "Input files:\n GH010124.MP4\nOutput file: GH010124.gpx\n",
          f"a chapter without telemetry ends the run: {out!r}")
    check(err == "Warning: chapter 'GH020124.MP4' has no readable telemetry track; it and the "
          "chapters beyond it are not used.\n", f"the chapter that ends the run is named: {err!r}")
    rc, out, err = run(["GH020124.MP4"], d)
    check(rc == 255 and err == "No valid input files found.\n", f"input without telemetry: {err!r}")

    # Which GPS stream is read.
    def lats(scenario, arg=None):
        dd = os.path.join(work, scenario + (arg or ""))
        fixture(scenario, dd, *([arg] if arg else []))
        name = [n for n in os.listdir(dd) if n.endswith(".MP4")][0]
        rc, _, err = run([name], dd)
        check(rc == 0, f"{scenario} {arg}: exits 0 ({err!r})")
        return [p[0] for p in read_points(os.path.join(dd, name[:-4] + ".gpx"), f"{scenario} {arg}")]

    l500 = lats("precision", "500")
    check(l500 and all(l == "10.000000" for l in l500), f"precision 500 reads GPS5: {l500}")
    l501 = lats("precision", "501")
    check(l501 and all(l.startswith("30.0000") for l in l501), f"precision 501 reads GPS9: {l501}")
    l0 = lats("fix0")
    check(l0 and all(l.startswith("30.0000") for l in l0), f"fix 0 reads GPS9: {l0}")
    lf = lats("gps9filter")
    check(len(lf) == 3 and all(l.startswith("30.0000") for l in lf),
          f"GPS9 samples without a lock are dropped: {lf}")

    # Fatal errors.
    d = os.path.join(work, "four")
    fixture("gps5-4", d)
    rc, out, err = run(["GH010203.MP4"], d)
    check(rc == 255 and err == "Unexpected GPS5 or GPRI record element count found\n",
          f"GPS5 element count: {rc} {err!r}")
    with open(os.path.join(d, "GH010203.gpx")) as f:
        check(f.read() == HEADER + FOOTER, "a fatal error before any point leaves an empty track")
    with open(os.path.join(d, "GH010203.gpx"), "w") as f:
        f.write(expect)
    rc, _, err = run(["GH010203.MP4"], d)
    with open(os.path.join(d, "GH010203.gpx")) as f:
        check(rc == 255 and f.read() == expect, "a fatal error before any point keeps an earlier GPX")
    check(sorted(os.listdir(d)) == ["GH010203.MP4", "GH010203.gpx"], f"nothing left over: {os.listdir(d)}")

    # A fatal error after some points: they stay, in a document every reader opens.
    d = os.path.join(work, "fatal-later")
    fixture("fatal-later", d)
    rc, _, _ = run(["-s", "GH010045.MP4"], d)
    first = read_points(os.path.join(d, "GH010045.gpx"), "first chapter alone")
    rc, _, err = run(["GH010045.MP4"], d)
    check(rc == 255 and err == "Unexpected GPS5 or GPRI record element count found\n",
          f"fatal error in the second chapter: {rc} {err!r}")
    pts = read_points(os.path.join(d, "GH010045.gpx"), "points before the fatal error")
    check(len(first) == 5 and len(pts) == 8 and pts[:5] == first,
          f"the points before the fatal error are kept: {len(first)}, {len(pts)}")

    # Write failures: a message and the fatal status, and an earlier GPX of that name stays.
    d = os.path.join(work, "full")
    fixture("pinned", d)
    os.symlink("/dev/full", os.path.join(d, "GH010123.gpx"))
    rc, _, err = run(["GH010123.MP4"], d)
    check(rc == 255 and err == "Failed to write GPX file 'GH010123.gpx'.\n", f"full device: {rc} {err!r}")
    d = os.path.join(work, "limit")
    fixture("track", d)
    run(["GX010777.MP4"], d)
    with open(os.path.join(d, "GX010777.gpx")) as f:
        earlier = f.read()
    p = subprocess.run(["bash", "-c", 'ulimit -f 1 && exec "$0" "$1"', TELVIK, "GX010777.MP4"],
                       cwd=d, capture_output=True, text=True)
    check(p.returncode == 255 and p.stderr == "Failed to write GPX file 'GX010777.gpx'.\n",
          f"file size limit: {p.returncode} {p.stderr!r}")
    with open(os.path.join(d, "GX010777.gpx")) as f:
        check(len(earlier) > 1024 and f.read() == earlier, "a failed write keeps the earlier GPX")
    check(sorted(os.listdir(d)) == ["GX010777.MP4", "GX010777.gpx"], f"nothing left over: {os.listdir(d)}")
    d = os.path.join(work, "mov")
    fixture("mov", d)
    rc, _, err = run(["clip.mov"], d)
    check(rc == 255 and err == USAGE, f"no output name for clip.mov: {err!r}")
    d = os.path.join(work, "blocked")
    fixture("pinned", d)
    os.mkdir(os.path.join(d, "GH010123.gpx"))
    rc, _, err = run(["GH010123.MP4"], d)
    check(rc == 255 and err == "Failed to create GPX file 'GH010123.gpx'.\n", f"output cannot be made: {err!r}")
    d = os.path.join(work, "replace")
    fixture("pinned", d)
    with open(os.path.join(d, "GH010123.gpx"), "w") as f:
        f.write("old content " * 1000)
    run(["GH010123.MP4"], d)
    with open(os.path.join(d, "GH010123.gpx")) as f:
        check(f.read() == expect, "an older GPX of that name is replaced")

    # Damaged recordings end with 0 or with the program's fatal status, never a crash.
    d = os.path.join(work, "corpus")
    fixture("corpus", d)
    rng = random.Random(4242)
    statuses = set()
    for name in sorted(os.listdir(d)):
        with open(os.path.join(d, name), "rb") as f:
            seed = f.read()
        for i in range(12):
            data = bytearray(seed)
            if i % 3 == 0:
                data = data[: rng.randrange(len(data))]
            else:
                for _ in range(1 + rng.randrange(4)):
                    data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
            path = os.path.join(d, "GH019999.MP4")
            with open(path, "wb") as f:
                f.write(bytes(data))
            rc, _, err = run(["-s", "GH019999.MP4"], d)
            statuses.add(rc)
            check(rc in (0, 255), f"damaged {name} #{i}: status {rc} {err[-200:]!r}")
            if rc == 0:
                read_points(os.path.join(d, "GH019999.gpx"), f"damaged {name} #{i}")
    check(0 in statuses, "some damaged recordings still give a track")


if __name__ == "__main__":
    sys.exit(main())
