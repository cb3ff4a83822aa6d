"""End-to-end checks of the text formats: the test driver's output is read
back by the standard reader of each format (csv, configparser, json, jq,
xmllint, a POSIX shell, gzip, hashlib, base64).

Usage: e2e.py TF_DRIVER TEXTFORMAT_SOURCE_DIR GENERATED_DIR
"""
import base64
import configparser
import csv
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

driver, tfsrc, gendir = sys.argv[1:4]
failures = []
passed = 0


def check(cond, what, detail=""):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(what)
        print("FAIL:", what, detail)


def run(*args, rc=0):
    p = subprocess.run([driver, *args], capture_output=True)
    out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    if rc is not None and p.returncode != rc:
        check(False, "tf_driver %s exits %d" % (" ".join(args), rc), "got %d: %s" % (p.returncode, err))
    return out, err


def out(*args):
    return run(*args)[0]


tmp = tempfile.mkdtemp(prefix="tf_e2e_")

# --- the examples, byte for byte ------------------------------------------
goldens = {
    "default": "[STREAM]\nindex=0\ncodec_type=video\nTAG:language=und\n[/STREAM]\n",
    "default=nw=1": "index=0\ncodec_type=video\nTAG:language=und\n",
    "default=nk=1": "[STREAM]\n0\nvideo\nund\n[/STREAM]\n",
    "compact": "stream|index=0|codec_type=video|tag:language=und\n",
    "csv": "stream,0,video,und\n",
    "flat": 'streams.stream.0.index=0\nstreams.stream.0.codec_type="video"\nstreams.stream.0.tags.language="und"\n',
    "flat=h=0": 'stream.0.index=0\nstream.0.codec_type="video"\nstream.0.tags.language="und"\n',
    "ini": "# scopix output\n\n[streams.stream.0]\nindex=0\ncodec_type=video\n\n[streams.stream.0.tags]\nlanguage=und\n",
    "json": '{\n    "streams": [\n        {\n            "index": 0,\n            "codec_type": "video",\n'
            '            "tags": {\n                "language": "und"\n            }\n        }\n    ]\n}\n',
    "json=c=1": '{\n    "streams": [\n        { "index": 0, "codec_type": "video",\n'
                '            "tags": { "language": "und" } }\n    ]\n}\n',
    "xml": '<?xml version="1.0" encoding="UTF-8"?>\n<scopix>\n    <streams>\n'
           '        <stream index="0" codec_type="video">\n            <tags>\n'
           '                <tag key="language" value="und"/>\n            </tags>\n'
           '        </stream>\n    </streams>\n</scopix>\n',
}
for fmt, text in goldens.items():
    got = out("-of", fmt, "stream")
    check(got == text, "stream example in " + fmt, repr(got))

# The three writers give the same bytes.
path = os.path.join(tmp, "stream.json")
out("-of", "json", "-o", path, "stream")
with open(path) as f:
    check(f.read() == goldens["json"], "URL writer writes the document")
check(out("-of", "json", "-buffer", "stream") == goldens["json"], "buffer writer holds the document")
_, err = run("-of", "json", "-o", "", "stream", rc=1)
check("The output_filename cannot be NULL or empty" in err, "empty output name refused")
_, err = run("-of", "json", "-o", "/nonexistent/x", "stream", rc=1)
check("Failed to open output '/nonexistent/x' with error: No such file or directory" in err,
      "unwritable output reported", err)
check(out("-of", "default", "-optional", "0", "stream") == "[STREAM]\n[/STREAM]\n",
      "no entries when optional fields are off")

# --- values -------------------------------------------------------------
v = out("-of", "flat", "-unit", "-prefix", "-binary", "values")
check('values.bytes="1.464844 Kibyte"' in v and 'values.bytes2048="2 Kibyte"' in v, "binary prefixes")
v = out("-of", "flat", "-unit", "-prefix", "values")
check('values.bytes="1.500000 Kbyte"' in v and 'values.one="1 bit/s"' in v, "decimal prefixes")
v = out("-of", "flat", "-prefix", "values")
check('values.big="3 M"' in v, "prefix without unit")
v = out("-of", "flat", "-sexagesimal", "-unit", "values")
for key, text in [("dur", "1:02:05.500000"), ("negdur", "-1:02:05.500000"), ("smallneg", "0:00:-0.021333"),
                  ("nan", "nan"), ("inf", "inf"), ("huge", "27777777777:46:40.000000"),
                  ("time", "1:02:05.500000"), ("db", "-6.0 dB"), ("sar", "16:9")]:
    check('values.%s="%s"' % (key, text) in v, "value " + key, v)
check('values.time_na="N/A"' in v and 'values.ts_na="N/A"' in v and "values.ts=12345" in v, "no-timestamp texts")

hundred = bytes(range(100))


def xxd(data):
    lines = []
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        hexpart = ""
        for i, b in enumerate(chunk):
            hexpart += "%02x" % b + (" " if i % 2 else "")
        text = "".join(chr(b) if 32 <= b <= 126 else "." for b in chunk)
        lines.append("%08x: %-41s%s\n" % (off, hexpart, text))
    return "\n" + "".join(lines)


def default_value(text, key):
    # A multi-line value in the default format runs up to the next key line.
    m = re.search(r"^%s=(.*?)(?=^[a-z0-9_]+=|^\[/)" % key, text, re.S | re.M)
    return m.group(1)[:-1] if m else None


v = out("-of", "default", "values")
check(default_value(v, "dump") == xxd(b"AB\n"), "hex dump of three bytes")
check("00000000: 4142 0a" + " " * 34 + "AB.\n" in v, "hex dump layout")
check(default_value(v, "dump100") == xxd(hundred), "hex dump of 100 bytes")
v = out("-of", "default", "-dump", "base64", "values")
b64 = default_value(v, "dump100")
check(b64 is not None and base64.b64decode("".join(b64.split())) == hundred, "base64 dump decodes")
check(b64 is not None and [len(l) for l in b64.split("\n")[1:-1]] == [80, 56], "base64 in chunks of 60 bytes")
for name, algo in [("md5", "md5"), ("sha256", "sha256"), ("SHA512", "sha512")]:
    v = out("-of", "default", "-hash", name, "values")
    m = re.search(r"^hash=([^:]+):([0-9a-f]+)$", v, re.M)
    check(m and m.group(2) == hashlib.new(algo, hundred).hexdigest(), "hash " + name, v[-200:])
_, err = run("-of", "default", "-hash", "nosuch", "values", rc=1)
check("Unknown hash algorithm 'nosuch'" in err and "Known algorithms: MD5 " in err, "unknown hash listed", err)

# --- escapes read back by each format's reader ------------------------------
originals = {
    "pipe": "a|b", "comma": "a,b", "quote": 'say "hi"', "tab": "a\tb", "newline": "a\nb", "cr": "a\rb",
    "dollar": "$HOME", "backquote": "`id`", "backslash": "a\\b", "ctrl": "a\x01b", "lt": "<tag>",
    "amp": "a&b", "apos": "it's", "slash": "a/b", "key-with-dash": "dash", "invalid": "f\ufffdo",
}
_, err = run("-of", "json", "escapes")
check("1 invalid UTF-8 sequence(s) found in string 'f" in err, "replacement warning", err)
o, err = run("-of", "json", "-sv", "fail", "escapes")
check("Invalid key=value string combination invalid=f" in err, "fail mode reports the entry", err)
check('"invalid"' not in o and json.loads(o)["escapes"]["pipe"] == "a|b", "fail mode drops only that entry")
o = out("-of", "json", "-sv", "replace", "-svr", "?", "escapes")
check(json.loads(o)["escapes"]["invalid"] == "f?o", "own replacement text")

rows = list(csv.reader(io.StringIO(out("-of", "csv", "escapes"), newline="")))
expected_row = ["escapes"] + [originals[k] for k in originals if k != "invalid"][:14] + ["dash", "5", "f\ufffdo", "1&2\"3"]
check(rows[0] == expected_row, "csv reader gets the values back", rows)

c = out("-of", "compact", "escapes")
check("pipe=a\\|b" in c and "newline=a\\nb" in c and "backslash=a\\\\b" in c, "compact C escapes")
_, err = run("-of", "compact=s=ab", "stream", rc=1)
check("Item separator 'ab' specified, but must contain a single character" in err, "two-character separator")
_, err = run("-of", "compact=e=xml", "stream", rc=1)
check("Unknown escape mode 'xml'" in err, "unknown escape mode")
check(out("-of", "compact", "typed").count("side_data/display_matrix:") == 2, "typed element prefix")

sh = shutil.which("sh")
if sh:
    flat = out("-of", "flat=s=_", "escapes")
    # Integer keys are printed as they are; keep the lines a shell can assign.
    script = "".join(l + "\n" for l in flat.splitlines() if re.match(r"^[A-Za-z0-9_]+=", l))
    spath = os.path.join(tmp, "flat.sh")
    with open(spath, "w") as f:
        f.write(script)
    for key in ["dollar", "backquote", "backslash", "quote", "pipe", "apos", "lt"]:
        p = subprocess.run([sh, "-c", '. "$1"; printf %%s "$escapes_%s"' % key, "sh", spath], capture_output=True)
        check(p.stdout.decode() == originals[key], "shell reads back " + key, p.stdout)
    p = subprocess.run([sh, "-c", '. "$1"; printf %s "$escapes_newline"', "sh", spath], capture_output=True)
    check(p.stdout.decode() == "a\\nb", "line feed stays a backslash sequence")
    p = subprocess.run([sh, "-c", '. "$1"; printf %s "$escapes_key_with_dash"', "sh", spath], capture_output=True)
    check(p.stdout.decode() == "dash", "string key sanitised")
    check("escapes_int-key=5" in flat, "integer key kept as it is")

ini = configparser.ConfigParser(interpolation=None, delimiters=("=",), comment_prefixes=("#",))
ini.read_string(out("-of", "ini", "stream"))
check(ini.sections() == ["streams.stream.0", "streams.stream.0.tags"], "ini sections", ini.sections())
check(ini["streams.stream.0"]["codec_type"] == "video" and ini["streams.stream.0.tags"]["language"] == "und",
      "ini values")
ini = configparser.ConfigParser(interpolation=None, delimiters=("=",), comment_prefixes=("#",))
ini.read_string(out("-of", "ini", "escapes"))
e = ini["escapes"]
check(e["tab"] == "a\\tb" and e["newline"] == "a\\nb" and e["ctrl"] == "a\\x0001b" and e["pipe"] == "a|b",
      "ini escapes keep each value on its line")
ini = configparser.ConfigParser(interpolation=None, delimiters=("=",), comment_prefixes=("#",))
ini.read_string(out("-of", "ini", "mixed"))
check(ini.sections()[:2] == ["packets_and_frames.packet.0", "packets_and_frames.frame.0"], "ini numbers by kind")

doc = json.loads(out("-of", "json", "escapes"))["escapes"]
check(all(doc[k] == val for k, val in originals.items()), "json reader gets every value back", doc)
raw = out("-of", "json", "escapes")
check('"a\\tb"' in raw and '"a\\u0001b"' in raw and '"a/b"' in raw, "json escape forms")
for fixture in ["stream", "values", "escapes", "mixed", "typed"]:
    for fmt in ["json", "json=c=1"]:
        try:
            json.loads(out("-of", fmt, fixture))
            check(True, "")
        except ValueError as ex:
            check(False, "%s %s is valid JSON" % (fmt, fixture), ex)
mixed = json.loads(out("-of", "json", "mixed"))["packets_and_frames"]
check([list(el)[0] for el in mixed] == ["type"] * 4 and [el["type"] for el in mixed] ==
      ["packet", "frame", "frame", "packet"], "mixed elements start with their type")
p = subprocess.run(["jq", "-e", '.streams[0].tags.language=="und" and .streams[0].index==0'],
                   input=out("-of", "json", "stream").encode(), capture_output=True)
check(p.returncode == 0, "jq reads the stream document")
p = subprocess.run(["jq", "-e", '.packets_and_frames[1].tags.comment | length > 0'],
                   input=out("-of", "json=c=1", "mixed").encode(), capture_output=True)
check(p.returncode == 0, "jq reads the compact mixed document")

for fixture in ["stream", "values", "escapes", "mixed", "typed"]:
    for fmt in ["xml", "xml=q=1"]:
        p = subprocess.run(["xmllint", "--noout", "-"], input=out("-of", fmt, fixture).encode(),
                           capture_output=True)
        check(p.returncode == 0, "%s %s is well-formed" % (fmt, fixture), p.stderr)
x = out("-of", "xml", "escapes")
check("&quot;hi&quot;" in x and "&lt;tag&gt;" in x and 'ctrl="a\ufffdb"' in x, "xml entities and control bytes")
p = subprocess.run(["xmllint", "--xpath", "string(//escapes/@quote)", "-"], input=x.encode(), capture_output=True)
check(p.stdout.decode().rstrip("\n") == 'say "hi"', "xml reader gets a quoted value back")
q = out("-of", "xml=x=1", "stream")
p = subprocess.run(["xmllint", "--xpath",
                    "count(/*[local-name()='scopix' and namespace-uri()='urn:zqtools:scopix'])", "-"],
                   input=q.encode(), capture_output=True)
check(p.stdout.decode().strip() == "1" and q.splitlines()[1].startswith("<scopix:scopix xmlns:xsi="),
      "fully qualified root", q)
check(q.rstrip().endswith("</scopix:scopix>"), "fully qualified closing tag")
_, err = run("-of", "xml=x=1", "-unit", "stream", rc=1)
check("XSD-compliant output selected but option 'unit' was selected, XML output may be non-compliant.\n"
      "You need to disable such option with '-nounit'" in err, "xsd_strict refuses units")
_, err = run("-of", "xml=x=1", "-prefix", "stream", rc=1)
check("with '-noprefix'" in err, "xsd_strict refuses prefixes")

# --- diagrams ------------------------------------------------------------
g = out("-of", "mermaid", "graph")
lines = g.split("\n")
check(lines[0].startswith('%%{init: {"theme": "base","curve": "monotoneX"') and lines[1] == ""
      and lines[2] == "flowchart LR" and lines[3].startswith("  gradient_def@{ shape: text, label: \"<svg"),
      "directive, diagram kind and gradient node")
example = ('\n  subgraph G1["<div class="zq-graph"><span class="name">main</span></div>"]\n\n'
           '    N1("<div class="zq-node video"><span class="name">scale</span></div>"):::zq-node\n'
           '  end\n  class G1 zq-graph\n\n'
           '  N1 video-N1-N2@== "<span>yuv420p</span><br>&nbsp;" ==> N2\n\n')
check("\n".join(lines[4:]) == example, "diagram example byte for byte", "\n".join(lines[4:]))
g = out("-of", "mermaid=link_coloring=0", "graph")
check('\n  N1 == "<span>yuv420p</span><br>&nbsp;" ==> N2\n' in g, "uncoloured link")
check("\n  DEC ==> FLT\n" in out("-of", "mermaid=link_coloring=0", "graphx"), "uncoloured link without label")
gx = out("-of", "mermaid", "graphx")
check("&lt;img src=x onerror='alert(1)'&gt;.mp4" in gx and "<img" not in gx.split("flowchart LR")[1],
      "values are escaped in labels")
er = out("-of", "mermaid", "er")
check("erDiagram\n" in er and "\n  customer {\n      name customer PK\n      points_to order FK\n" in er
      and "\n  customer ||--o{ order : \"\"" in er and "_hidden" not in er, "entity-relationship text")
tpl = os.path.join(tmp, "notoken.html")
with open(tpl, "w") as f:
    f.write("<html><body>no slot here</body></html>")
o, err = run("-of", "mermaidhtml", "-template", tpl, "graph", rc=1)
check(err.count("Unable to locate the required token (__###__) in the html template.") == 2,
      "missing slot reported at header and footer", err)
check("<html>" not in o and "%%{init" not in o and o.startswith("\n  subgraph G1"), "only the sections' text", o)
check("&amp;lt;img src=x" in out("-of", "mermaidhtml", "graphx"), "page values escaped for the page")
page = out("-of", "mermaidhtml", "graph")
check(page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>") and "__###__" not in page,
      "page around the diagram")
o, err = run("-of", "mermaid", "-nosetup", "stream")
check('"themeCSS": ""' in o and err == "", "no setup: empty style sheet, no error")
o, err = run("-of", "mermaidhtml", "-nosetup", "stream", rc=1)
check("Unable to locate the required token" in err, "no setup: page formatter reports the missing page")

# --- embedded resources ------------------------------------------------------
for name, sym in [("graph.css", "graph_css_gz"), ("graph.html", "graph_html_gz")]:
    with open(os.path.join(gendir, sym + ".c")) as f:
        code = f.read()
    data = bytes(int(h, 16) for h in re.findall(r"0x([0-9a-f]{2})", code.split("{", 1)[1].split("}")[0]))
    with open(os.path.join(tfsrc, name), "rb") as f:
        source = f.read()
    check(gzip.decompress(data) == source, name + " array inflates to the source file")
    check(data[4:8] == b"\0\0\0\0", name + " gzip header carries no time (reproducible)")
with open(os.path.join(tfsrc, "graph.css"), "rb") as f:
    css = f.read()
check(not re.search(rb'["\t\r<>]', css), "style sheet is safe inside the directive string")
with open(os.path.join(tfsrc, "graph.html")) as f:
    html = f.read()
check(html.lower().count("__###__") == 1, "page template has one slot")

shutil.rmtree(tmp, ignore_errors=True)
print("%d passed, %d failed" % (passed, len(failures)) + (": " + "; ".join(failures) if failures else ""))
sys.exit(1 if failures else 0)
