#!/usr/bin/env python3
"""The speech library as built here, on models our generator writes: the
loader reads their header and every tensor, reports the model's kind, refuses
a cut file without taking the process down, and runs a transcription."""
import filecmp
import os
import shutil

from voxlet_check import check, finish, run, workdir

tmp = workdir()
en, ml, other = (os.path.join(tmp, n) for n in ("tiny-en.bin", "tiny-ml.bin", "other.bin"))
for out, extra in [(en, []), (ml, ["--vocab", "51865"]), (other, ["--seed", "2"])]:
    rc, _, err = run("make_test_model", extra + ["-o", out])
    check(rc == 0, f"model written: {out} ({err.strip()})")
rc, _, _ = run("make_test_model", ["-o", os.path.join(tmp, "again.bin")])
check(filecmp.cmp(en, os.path.join(tmp, "again.bin"), shallow=False), "the same seed writes the same bytes")
check(not filecmp.cmp(en, other, shallow=False), "another seed writes other weights")
check(15_000_000 < os.path.getsize(en) < 17_000_000, f"about 16 MB ({os.path.getsize(en)})")

rc, out, err = run("whisper_probe", [en])
check(rc == 0 and out == "type=tiny vocab=51864 multilingual=0 mels=80\n", f"English-only model: {out!r}")
check("no tensors loaded" not in err and "not all tensors" not in err, "every tensor is loaded")
rc, out, err = run("whisper_probe", [ml])
check(rc == 0 and out == "type=tiny vocab=51865 multilingual=1 mels=80\n", f"multilingual model: {out!r}")

with open(en, "rb") as f:
    data = f.read()
with open(os.path.join(tmp, "cut.bin"), "wb") as f:
    f.write(data[:len(data) // 2])
rc, out, err = run("whisper_probe", [os.path.join(tmp, "cut.bin")])
check(rc == 1 and out == "init failed\n", f"a model cut in its tensor data fails to load ({rc}, {out!r})")

rc, out, err = run("whisper_probe", [en, "--run"])
check(rc == 0 and out.splitlines()[-1].startswith("full=0 "), f"a second of silence transcribes ({out!r})")

shutil.rmtree(tmp)
finish("voxlet_model_e2e")
