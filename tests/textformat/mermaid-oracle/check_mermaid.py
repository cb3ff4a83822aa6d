"""Checks the diagram formatters with the diagram library's own parser.

Usage: check_mermaid.py TF_DRIVER ORACLE_DIR TEXTFORMAT_SOURCE_DIR
"""
import hashlib
import base64
import html.parser
import json
import os
import re
import subprocess
import sys

driver, oracle_dir, tfsrc = sys.argv[1:4]
work = os.path.join(oracle_dir, "work")
os.makedirs(work, exist_ok=True)
failures = []
passed = 0


def check(cond, what):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    p = subprocess.run([driver, *args], capture_output=True)
    if p.returncode != 0:
        raise SystemExit("tf_driver %s failed: %s" % (args, p.stderr.decode()))
    return p.stdout.decode("utf-8")


def save(name, text):
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


texts = {
    "graph": run("-of", "mermaid", "graph"),
    "nocolor": run("-of", "mermaid=link_coloring=0", "graph"),
    "graphx": run("-of", "mermaid", "graphx"),
    "er": run("-of", "mermaid", "er"),
    "nosetup": run("-of", "mermaid", "-nosetup", "stream"),
}
page = run("-of", "mermaidhtml", "graph")
pagex = run("-of", "mermaidhtml", "graphx")

# The page: one diagram slot whose text is the bare diagram, our title and
# heading, and scripts that carry their integrity hashes.
class PageReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.pre = 0
        self.title = ""
        self.h1 = ""
        self.scripts = []
        self.stack = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.stack.append(tag)
        if tag == "pre" and "mermaid" in (a.get("class") or "").split():
            self.pre += 1
        if tag == "script":
            self.scripts.append(a)

    def handle_endtag(self, tag):
        if self.stack:
            self.stack.pop()

    def handle_data(self, data):
        if self.stack and self.stack[-1] == "title":
            self.title += data
        if self.stack and self.stack[-1] == "h1":
            self.h1 += data


reader = PageReader()
reader.feed(page)
check(reader.pre == 1, "page has exactly one pre.mermaid")
check(reader.title == "Vextra Graph", "page title")
check(reader.h1 == "Vextra Execution Graph", "page heading")
external = [s for s in reader.scripts if s.get("src")]
check(len(external) == 2, "page loads two scripts")
check(all(s.get("integrity", "").startswith("sha384-") and s.get("crossorigin") == "anonymous"
          for s in external), "every loaded script carries integrity and crossorigin")
check(all(re.search(r"@\d+\.\d+\.\d+/", s["src"]) for s in external), "scripts are pinned to versions")
check("securityLevel" not in page, "security level left at its default")
m = re.search(r'<pre class="mermaid">\n(.*)</pre>', page, re.S)
check(m is not None and m.group(1) == texts["graph"] + "\n", "page slot holds the bare diagram")
mx = re.search(r'<pre class="mermaid">\n(.*)</pre>', pagex, re.S)
# In the page, values are escaped once more (the library decodes the element once).
check(mx is not None and mx.group(1) != texts["graphx"] + "\n"
      and mx.group(1).replace("&amp;", "&") == texts["graphx"] + "\n", "page values escaped for the page")

# The pinned scripts are byte for byte the files of the pinned packages.
mods = os.path.join(oracle_dir, "node_modules")
for s in external:
    mm = re.search(r"/npm/(.+?)@([\d.]+)/(.*)$", s["src"])
    path = os.path.join(mods, mm.group(1), mm.group(3))
    with open(os.path.join(mods, mm.group(1), "package.json")) as f:
        version = json.load(f)["version"]
    check(version == mm.group(2), "installed %s is the pinned version" % mm.group(1))
    with open(path, "rb") as f:
        digest = "sha384-" + base64.b64encode(hashlib.sha384(f.read()).digest()).decode()
    check(digest == s.get("integrity"), "integrity of %s matches the package file" % mm.group(1))

files = {k: save(k + ".mmd", v) for k, v in texts.items()}
files["page"] = save("page.html", page)
files["pagex"] = save("pagex.html", pagex)
p = subprocess.run(["node", "oracle.mjs", *files.values()],
                   capture_output=True, cwd=oracle_dir, timeout=180)
if p.returncode != 0:
    raise SystemExit("oracle failed: " + p.stderr.decode())
models = {k: json.loads(p.stdout)[path] for k, path in files.items()}
for k, mdl in models.items():
    check(mdl["ok"], "%s parses (%s)" % (k, mdl.get("error")))

with open(os.path.join(tfsrc, "graph.css"), encoding="utf-8") as f:
    css = f.read()
# The library turns single quotes into double quotes before reading the
# directive; everything else must arrive as written, with line ends as spaces.
expected_css = css.replace("\n", " ").replace("'", '"')

g = models["graph"]
check(g["type"] == "flowchart-v2", "graph is a flowchart")
check(g["config"].get("themeCSS") == expected_css, "style sheet reaches the diagram's configuration")
check(g["config"].get("rankSpacing") == 10 and g["config"].get("curve") == "monotoneX",
      "init directive read")
v = g["vertices"]
check(v["N1"]["classes"] == ["zq-node"], "N1 has class zq-node")
check(v["N1"]["text"] == '<div class="zq-node video"><span class="name">scale</span></div>', "N1 label")
check(v["gradient_def"]["type"] == "text" and "zq-filtergradient" in v["gradient_def"]["text"]
      and "zq-radgradient" in v["gradient_def"]["text"], "gradient node")
e = g["edges"]
check(len(e) == 1, "a pair of ends is drawn once")
check(e[0]["id"] == "video-N1-N2" and e[0]["start"] == "N1" and e[0]["end"] == "N2",
      "edge id and ends")
check(e[0]["text"] == "<span>yuv420p</span><br>&nbsp;" and e[0]["stroke"] == "thick", "edge label")
sg = g["subgraphs"]
check(len(sg) == 1 and sg[0]["id"] == "G1" and sg[0]["nodes"] == ["N1"]
      and sg[0]["classes"] == ["zq-graph"], "subgraph G1 holds N1 with class zq-graph")
check(sg[0]["title"] == '<div class="zq-graph"><span class="name">main</span></div>', "subgraph title")

n = models["nocolor"]
check(len(n["edges"]) == 1 and not n["edges"][0]["id"].startswith("video-")
      and n["edges"][0]["text"] == "<span>yuv420p</span><br>&nbsp;", "uncoloured link keeps its label")

x = models["graphx"]
xv = x["vertices"]
check(xv["IN"]["type"] == "text" and xv["IN"]["classes"] == ["zq-note"], "text shape with class line")
check("<img" not in xv["IN"]["text"] and "&lt;img" in xv["IN"]["text"], "markup in a value stays text")
check(xv["DEC"]["type"] == "stadium" and "pcm &amp; more" in xv["DEC"]["text"], "rounded node")
check(xv["FLT"]["type"] == "round", "plain node")
xe = {(ed["start"], ed["end"]): ed for ed in x["edges"]}
check(set(xe) == {("IN", "DEC"), ("DEC", "FLT")}, "graphx edges")
check(xe[("IN", "DEC")]["id"] == "audio-IN-DEC"
      and xe[("IN", "DEC")]["text"] == "<span>s16</span><br><span>channels: 2</span><br>&nbsp;<br>&nbsp;",
      "two-line link label")
xs = {s["id"]: s for s in x["subgraphs"]}
check(sorted(xs["G1"]["nodes"]) == ["DEC", "IN"] and xs["G2"]["nodes"] == ["FLT"], "subgraph members")

r = models["er"]
check(r["type"] == "er", "entity-relationship diagram")
ent = r["entities"]
check(sorted(ent) == ["customer", "item", "order"], "three entities")
attrs = {a["type"]: (a["name"], a["keys"]) for a in ent["customer"]["attributes"]}
check(attrs == {"name": ("customer", ["PK"]), "points_to": ("order", ["FK"]), "note": ("plain", [])},
      "attributes with PK and FK, hidden key left out")
rel = [(rl["entityA"].split("-")[1], rl["entityB"].split("-")[1], rl["relSpec"]["cardA"], rl["relSpec"]["cardB"])
       for rl in r["relationships"]]
check(rel == [("customer", "order", "ZERO_OR_MORE", "ONLY_ONE"), ("order", "item", "ONLY_ONE", "ZERO_OR_MORE")],
      "relations by link type")

# The pages as a browser hands them to the library.
pg = models["page"]
check(pg["config"].get("themeCSS") == expected_css, "page: style sheet reaches the configuration")
check([(ed["id"], ed["start"], ed["end"]) for ed in pg["edges"]] == [("video-N1-N2", "N1", "N2")], "page: edge")
check(pg["vertices"]["N1"]["text"] == v["N1"]["text"] and pg["subgraphs"][0]["nodes"] == ["N1"], "page: nodes")
px = models["pagex"]["vertices"]
check("&lt;img" in px["IN"]["text"] and "<img" not in px["IN"]["text"], "page: markup in a value stays text")
check("pcm &amp; more" in px["DEC"]["text"], "page: ampersand stays text")
check(sorted((ed["start"], ed["end"]) for ed in models["pagex"]["edges"]) == [("DEC", "FLT"), ("IN", "DEC")],
      "page: graphx edges")

ns = models["nosetup"]
check(ns["type"] == "flowchart-v2" and not ns["config"].get("themeCSS"), "no setup: flowchart without style sheet")

print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
