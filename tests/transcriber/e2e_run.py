#!/usr/bin/env python3
"""voxlet end to end on a generated tiny model and generated audio: the
driver's early exits and statuses, the model check, the live transcript,
grammars, and every writer read back by an outside parser. Outputs are
random words, so only structure and plumbing are pinned."""
import csv
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess

import sys

try:
    import srt
    import webvtt
except ImportError:  # an interpreter of its own on the path: the readers are Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import srt
    import webvtt

from voxlet_check import BIN, check, finish, run, workdir

tmp = workdir()
env = dict(os.environ, PATH=tmp + os.pathsep + os.environ.get("PATH", ""))
os.symlink(os.path.join(BIN, "voxlet"), os.path.join(tmp, "voxlet"))
HEAD = "\nusage: voxlet [options] file0 file1 ...\n"
FAST = ["-bs", "1", "-nf", "-t", "2"]


def voxlet(*args, stdin=None, limit=None, timeout=None):
    def fsize_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        p = subprocess.run(["voxlet"] + list(args), cwd=tmp, env=env, capture_output=True, input=stdin,
                           stdin=None if stdin is not None else subprocess.DEVNULL,
                           preexec_fn=fsize_limit if limit else None, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "", "(still running after %s s)" % timeout
    return p.returncode, p.stdout.decode("utf-8", "surrogateescape"), p.stderr.decode("utf-8", "surrogateescape")


def path(name):
    return os.path.join(tmp, name)


def read(name, mode="r"):
    with open(path(name), mode) as f:
        return f.read()


run("make_test_model", ["-o", path("en.bin")])
run("make_test_model", ["--vocab", "51865", "-o", path("ml.bin")])
run("make_test_audio", [path("a.wav"), "pcm_s16le", "16000", "1", "1"])
run("make_test_audio", [path("st.wav"), "pcm_s16le", "16000", "2", "2", "--speakers"])

# --- early exits, before and around the model ---------------------------------------------------
rc, out, err = voxlet("-dtw", "Base.en", "a.wav")
check(rc == 3 and err == "error: unknown DTW preset 'Base.en'\n", f"unknown DTW preset: {rc} {err!r}")
rc, out, err = voxlet("-m", "missing.bin", "a.wav")
check(rc == 3 and err == "error: model file 'missing.bin' cannot be opened\n"
      "error: failed to initialize whisper context\n", f"missing model: {rc} {err!r}")
rc, out, err = voxlet("-m", "en.bin", "-l", "xx", "a.wav")
check(rc == 2 and "error: unknown language 'xx'\n" + HEAD in err, f"unknown language: {rc} {err[:100]!r}")
rc, out, err = voxlet("-m", "en.bin", "-di", "-tdrz", "a.wav")
check(rc == 2 and err.startswith("error: cannot use both --diarize and --tinydiarize\n" + HEAD),
      f"diarize with tinydiarize: {rc}")

# the model check refuses what the library's loader would abort on or misread
model = read("en.bin", "rb")
header_end = 4 + 11 * 4
vocab_end = header_end + 8 + 80 * 201 * 4
vocab_end += 4 + sum(4 + len(t) for t in [bytes([c]) for c in range(32, 127)])  # first tokens only


def patched(offset, value):
    return model[:offset] + value.to_bytes(4, "little", signed=True) + model[offset + 4:]


variants = [
    ("magic", b"xxxx" + model[4:], "is not a model file (bad magic)"),
    ("vocab", patched(4, 1000), "has n_vocab 1000, outside 51864..51866"),
    ("state", patched(4 + 6 * 4, 32), "has n_text_state 32 unlike n_audio_state 64"),
    ("ftype", patched(4 + 10 * 4, 99), "has an unknown weight type (ftype 99)"),
    ("nfft", patched(header_end + 4, 200), "has no mel filter bank of 80 x 201 values"),
    ("half", model[:len(model) // 2], "is cut short: tensor '"),
    ("tail", model[:-3], "is cut short: tensor '"),
    ("header", model[:header_end + 10], "has no mel filter bank"),
]
for name, data, fault in variants:
    with open(path(name + ".bin"), "wb") as f:
        f.write(data)
    rc, out, err = voxlet("-m", name + ".bin", *FAST, "a.wav")
    check(rc == 3 and err.startswith(f"error: model file '{name}.bin' {fault}")
          and err.endswith("\nerror: failed to initialize whisper context\n") and err.count("\n") == 2,
          f"model check '{name}': one line naming the fault ({rc}, {err[:120]!r})")
# a file that ends right after its vocabulary: the loader would take it as an empty model
with open(path("empty.bin"), "wb") as f:
    ntok = 400
    pos = header_end + 8 + 80 * 201 * 4
    count = int.from_bytes(model[pos:pos + 4], "little")
    pos += 4
    for _ in range(count):
        pos += 4 + int.from_bytes(model[pos:pos + 4], "little")
    f.write(model[:pos])
rc, out, err = voxlet("-m", "empty.bin", *FAST, "a.wav")
check(rc == 3 and err.startswith("error: model file 'empty.bin' holds no tensors\n"), f"no tensors: {rc} {err!r}")

# DTW presets are checked against the model when flash attention is off
rc, out, err = voxlet("-m", "en.bin", "-nfa", "-dtw", "tiny", "-np", *FAST, "a.wav")
check(rc == 3 and err == "error: DTW preset 'tiny' needs more text layers or heads than the model has (4, 1)\n"
      "error: failed to initialize whisper context\n", f"DTW preset that does not fit: {rc} {err!r}")
run("make_test_model", ["--state", "96", "--heads", "6", "-o", path("heads6.bin")])
rc, out, err = voxlet("-m", "heads6.bin", "-nfa", "-dtw", "tiny", "-np", "-ojf", "-of", "dtw", *FAST, "a.wav")
check(rc == 0 and "t_dtw" in read("dtw.json"), f"a fitting DTW preset runs ({rc} {err[-200:]!r})")

# --- the voice-activity model ---------------------------------------------------------------------
def vad_model(name, n_layers=4, tensors=True, head=None):
    """A voice-activity model in the library's layout with zero weights."""
    layers = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
    t = b"silero-16k"
    out = [struct.pack("<Ii", 0x67676d6c, len(t)), t, struct.pack("<5ii", 5, 1, 2, 512, 64, n_layers)]
    out += [struct.pack("<3i", *layer) for layer in layers[:n_layers]]
    out.append(struct.pack("<4i", 128, 128, 128, 1))

    def tensor(tname, ne, ttype):
        n = 1
        for d in ne:
            n *= d
        out.append(struct.pack(f"<3i{len(ne)}i", len(ne), len(tname), ttype, *ne) + tname.encode()
                   + bytes(n * (2 if ttype == 1 else 4)))
    if tensors:
        tensor("_model.stft.forward_basis_buffer", [256, 1, 258], 1)
        for i, (cin, cout, k) in enumerate(layers):
            tensor(f"_model.encoder.{i}.reparam_conv.weight", [k, cin, cout], 1)
            tensor(f"_model.encoder.{i}.reparam_conv.bias", [cout], 0)
        for w in ("ih", "hh"):
            tensor(f"_model.decoder.rnn.weight_{w}", [128, 512], 0)
            tensor(f"_model.decoder.rnn.bias_{w}", [512], 0)
        tensor("_model.decoder.decoder.2.weight", [128, 1], 1)
        tensor("_model.decoder.decoder.2.bias", [1], 0)
    data = b"".join(out)
    with open(path(name), "wb") as f:
        f.write(data if head is None else data[:head])


vad_model("vad.bin")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "--vad", "-vm", "vad.bin", "-otxt", "-of", "vad", "a.wav",
                      timeout=60)
check(rc == 0 and os.path.exists(path("vad.txt")), f"a voice-activity model runs ({rc} {err[-200:]!r})")
# files the library's voice-activity loader would abort on, read past, loop over or take as empty
vad_model("vad-layers.bin", n_layers=2)
vad_model("vad-empty.bin", tensors=False)
vad_model("vad-cut.bin", head=len(read("vad.bin", "rb")) // 2)
for name, fault in [("en.bin", "has no model type name of up to 256 bytes"),
                    ("half.bin", "has no model type name of up to 256 bytes"),
                    ("vad-layers.bin", "has n_encoder_layers 2, outside 4..64"),
                    ("vad-empty.bin", "holds no tensors"), ("vad-cut.bin", "is cut short: tensor '"),
                    ("magic.bin", "is not a model file (bad magic)"), ("missing.bin", "cannot be opened")]:
    rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "--vad", "-vm", name, "a.wav", timeout=60)
    check(rc == 10 and err.startswith(f"error: VAD model file '{name}' {fault}")
          and err.endswith("voxlet: failed to process audio\n") and err.count("\n") == 2,
          f"VAD model check '{name}': one line naming the fault, status 10 ({rc}, {err[:160]!r})")

# --- a run ---------------------------------------------------------------------------------------
TS = r"\[\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\]  "
rc, out, err = voxlet("-m", "en.bin", *FAST, "-l", "de", "a.wav")
check(rc == 0, f"a run exits 0 ({rc})")
check("main: WARNING: model is not multilingual, ignoring language and translation options\n" in err,
      "not-multilingual warning")
check("\nmain: processing 'a.wav' (16000 samples, 1.0 sec), 2 threads, 1 processors, 1 beams + best of 5, "
      "lang = en, task = transcribe, timestamps = 1 ...\n\n" in err, "processing line")
check(re.search(r"\nsystem_info: n_threads = 2 / \d+ \| .*CPU", err) is not None, "system info line")
check("whisper_print_timings:" in err, "timings follow the run")
lines = out.split("\n")
check(out.startswith("\n") and all(re.match(TS, l) for l in lines[1:-1]) and lines[-1] == "",
      f"live transcript lines carry times ({out!r})")
plain = out

rc, out, err = voxlet("-m", "en.bin", *FAST, "-dl", "-np", "a.wav")
rc2, _, err2 = voxlet("-m", "en.bin", *FAST, "-dl", "a.wav")
check(rc2 == 0 and "lang = auto, task = transcribe" in err2, "-dl processes with language auto")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "a.wav")
check(rc == 0 and err == "" and out == plain, f"-np prints only the results ({err[:100]!r})")

rc, out, err = voxlet("-m", "en.bin", *FAST, "-pp", "-np", "a.wav")
progress = re.findall(r"^whisper_print_progress_callback: progress = +(\d+)%$", err, re.M)
check(len(progress) > 0 and all(int(a) < int(b) for a, b in zip(progress, progress[1:])),
      f"-pp prints rising progress lines ({progress})")

rc, out, err = voxlet("-m", "en.bin", *FAST, "-pc", "a.wav")
check("\033[38;5;" in out and "\033[0m" in out, "-pc colours the tokens")
check("main: color scheme: red (low confidence), yellow (medium), green (high confidence)\n" in err,
      "colour scheme line")
rc, out, err = voxlet("-m", "en.bin", *FAST, "--print-confidence", "a.wav")
check(re.search("\033\\[[742]m", out) is not None and "\033[0m" in out, "--print-confidence styles the tokens")
check("main: confidence: highlighted (low confidence), underlined (medium), dim (high confidence)\n" in err,
      "confidence line")

rc, out, err = voxlet("-m", "en.bin", *FAST, "-nt", "-np", "a.wav")
check(rc == 0 and out.startswith("\n") and out.count("\n") == 1 and "[" + "00:" not in out,
      f"-nt: one line after one leading line feed ({out!r})")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-nt", "-di", "-np", "st.wav")
check(rc == 0 and all(l.startswith("(speaker ") for l in out.split("\n")[1:-1]) and "-->" not in out,
      f"-nt -di: speaker prefixes and line ends, no times ({out!r})")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-di", "-np", "a.wav")
check(rc == 0 and "(speaker" not in out, "-di on a mono source prints no speaker")

# standard input and more than one input
with open(path("a.wav"), "rb") as f:
    rc, out, err = voxlet("-m", "en.bin", *FAST, "-", stdin=f.read())
check(rc == 0 and f"read_audio_data: read {os.path.getsize(path('a.wav'))} bytes from stdin\n" in err
      and "main: processing '-' (16000 samples" in err, "standard input is transcribed")
rc, out, err = voxlet("-m", "en.bin", *FAST, "gone.wav", "a.wav")
check(rc == 0 and err.startswith("error: input file not found 'gone.wav'\n") and "processing 'a.wav'" in err,
      "a missing first input is skipped, the second processed")
with open(path("junk.wav"), "w") as f:
    f.write("junk")
rc, out, err = voxlet("-m", "en.bin", *FAST, "junk.wav", "a.wav")
check(rc == 0 and "error: failed to read audio data as wav (" in err
      and "error: failed to read audio file 'junk.wav'\n" in err and "processing 'a.wav'" in err,
      "an input that does not decode is skipped")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-ot", "1000", "a.wav", "-ot", "500")
check(rc == 0 and "processing 'a.wav'" in err, "an offset inside the audio runs")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-ot", "1000", "a.wav")
check(rc == 0 and "error: offset 1000 ms is past the end of 'a.wav'\n" in err and "processing" not in err,
      f"an offset at the end skips the input ({err[-200:]!r})")
rc, out, err = voxlet("-m", "en.bin", "-bs", "2", "-nf", "-t", "1", "-p", "2", "-np", "st.wav")
check(rc == 0, f"two processors ({rc})")
rc, out, err = voxlet("-m", "en.bin", "-bs", "9", "-t", "2", "-np", "a.wav")
check(rc == 10 and "voxlet: failed to process audio\n" in err, f"a failing transcription call exits 10 ({rc})")

# --- grammars ------------------------------------------------------------------------------------
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "--grammar", 'root ::= "a"', "--grammar-rule", "root", "a.wav")
check(rc == 0 and err.startswith('main: grammar:\nroot ::= [a] \n\n'), f"grammar echo ({rc} {err[:80]!r})")
with open(path("g.gbnf"), "w") as f:
    f.write('root ::= [a-z]+ # letters\n')
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "--grammar", "g.gbnf", "a.wav")
check(rc == 0 and err.startswith("main: grammar:\nroot ::= root_1 \nroot_1 ::= [a-z] root_1 | [a-z] \n\n"),
      f"grammar from a file ({err[:120]!r})")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "--grammar", 'root ::= "a"', "--grammar-rule", "nope", "a.wav")
check(rc == 0 and "main: warning: grammar rule 'nope' not found - skipping grammar sampling\n" in err,
      "unknown start rule")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "--grammar", "root ::= *", "a.wav")
check(rc == 4 and err == "parse: error parsing grammar: expecting preceding item to */+/? at *\n"
      'error: failed to parse grammar "root ::= *"\n', f"a grammar that does not parse: {rc} {err!r}")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "--grammar", "root ::= x", "--grammar-rule", "root", "a.wav")
check(rc == 4 and err == "error: grammar rule 'x' is used but not defined\n"
      'error: failed to parse grammar "root ::= x"\n', f"an undefined rule is refused: {rc} {err!r}")

# --- writers -------------------------------------------------------------------------------------
rc, out, err = voxlet("-m", "en.bin", *FAST, "-of", "out", "-otxt", "-ovtt", "-osrt", "-ocsv", "-ojf", "-olrc",
                      "-ls", "a.wav")
names = [("output_txt", "out.txt"), ("output_vtt", "out.vtt"), ("output_srt", "out.srt"),
         ("output_csv", "out.csv"), ("output_json", "out.json"), ("output_lrc", "out.lrc"),
         ("output_score", "out.score.txt")]
saving = re.findall(r"^(output_\w+): saving output to '([^']+)'$", err, re.M)
check(rc == 0 and saving == names, f"saving lines in order ({saving})")
check(not [n for n in os.listdir(tmp) if ".tmp" in n], "no temporary file is left behind")
doc = json.loads(read("out.json"))  # strict: control characters and bad UTF-8 would fail
check(doc["model"]["type"] == "tiny" and doc["model"]["vocab"] == 51864 and doc["model"]["mels"] == 80
      and doc["model"]["multilingual"] is False and doc["params"]["model"] == "en.bin", "JSON model block")
segs = doc["transcription"]
check(len(segs) > 0 and all("tokens" in s and "speaker" not in s for s in segs), "JSON segments with tokens")
jq = subprocess.run(["jq", "-e", ".model.type", path("out.json")], capture_output=True, text=True)
check(jq.returncode == 0 and jq.stdout.strip() == '"tiny"', "jq reads the JSON")
subs = list(srt.parse(read("out.srt")))
check(len(subs) == len(segs) and subs[0].index == 1, "SubRip parses, one cue per segment")
vtt = webvtt.read(path("out.vtt"))
check(len(vtt.captions) == len(segs), "WebVTT parses")
rows = list(csv.reader(open(path("out.csv"), newline="")))
check(rows[0] == ["start", "end", "text"] and len(rows) == len(segs) + 1
      and all(len(r) == 3 for r in rows), "CSV parses with its header")
check([int(r[0]) for r in rows[1:]] == [s["offsets"]["from"] for s in segs], "CSV times agree with JSON")
lrc = read("out.lrc").split("\n")
check(lrc[0] == "[by:quillon]" and all(re.match(r"^\[\d\d+:\d\d\.\d\d\]", l) for l in lrc[1:-1]), "LRC lines")
score = read("out.score.txt").split("\n")[:-1]
check(len(score) == sum(len(s["tokens"]) for s in segs) and all(re.match(r"^.*\t[0-9.e+-]+$", l) for l in score),
      "score list: one line per token")
check(read("out.txt") == "".join(s["text"] + "\n" for s in segs), "TXT holds the segment texts")

rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-otxt", "a.wav")
check(rc == 0 and os.path.exists(path("a.wav.txt")), "without -of files are named after the input")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-of", "-", "-otxt", "-osrt", "a.wav")
check(rc == 0 and out == read("out.txt") and err == "warning: Not appending multiple file formats to stdout\n",
      f"-of -: the text on stdout, SubRip refused ({err!r})")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-of", "-", "a.wav")
check(rc == 0 and out == "" and err == "warning: '--output-file -' used without any other '--output-*'",
      f"-of - alone: nothing on stdout, the warning without a line feed ({err!r})")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-on", "10", "-of", "on", "-osrt", "a.wav")
check(read("on.srt").startswith("11\n"), "-on 10: the first cue is 11")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-of", "x", "-of", "y", "-otxt", "a.wav", "st.wav", "a.wav")
check(all(os.path.exists(path(n)) for n in ["x.txt", "y.txt"]) and "a.wav.txt" in os.listdir(tmp),
      "output bases match inputs by position")

rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-di", "-of", "di", "-otxt", "-ocsv", "-oj", "st.wav")
txt = read("di.txt").split("\n")[:-1]
check(txt and all(l.startswith("(speaker ") for l in txt), "-di on stereo: TXT lines carry the speaker")
check(read("di.csv").startswith("start,end,speaker,text\n"), "-di on stereo: CSV speaker column")
check(all(s.get("speaker") in ("0", "1", "?") for s in json.loads(read("di.json"))["transcription"]),
      "-di on stereo: JSON speaker member")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-di", "-of", "dimono", "-otxt", "-ocsv", "-oj", "a.wav")
check("(speaker" not in read("dimono.txt") and read("dimono.csv").startswith("start,end,text\n")
      and all("speaker" not in s for s in json.loads(read("dimono.json"))["transcription"]),
      "-di on mono: no label anywhere")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-tdrz", "-of", "tdrz", "-oj", "a.wav")
check(rc == 0 and all(isinstance(s.get("speaker_turn_next"), bool)
                      for s in json.loads(read("tdrz.json"))["transcription"]), "-tdrz: speaker_turn_next")

# an output that cannot be written: the others are still written, the status is 1
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-of", "big", "-otxt", "-ojf", "a.wav", limit=1000)
check(rc == 1 and "error: failed to write '" + "big.json'\n" in err and os.path.exists(path("big.txt"))
      and not os.path.exists(path("big.json")) and not [n for n in os.listdir(tmp) if ".tmp" in n],
      f"a write error: message, status 1, the other files kept ({rc} {err!r})")
rc, out, err = voxlet("-m", "en.bin", *FAST, "-np", "-of", "no/such/dir/x", "-otxt", "a.wav")
check(rc == 1 and err == "open: failed to open 'no/such/dir/x.txt' for writing\n",
      f"an output that does not open: message, status 1 ({rc} {err!r})")

shutil.rmtree(tmp)
finish("voxlet_run_e2e")
