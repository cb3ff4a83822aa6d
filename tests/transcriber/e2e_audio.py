#!/usr/bin/env python3
"""voxlet's audio input through audio_probe (the same reader, linked from
the program's sources), on audio written at test time: exact PCM values
against python's wave module, sample counts, channel sums, channel order,
standard input and the failure messages."""
import array
import math
import os
import shutil
import struct
import wave

from voxlet_check import check, finish, run, workdir

tmp = workdir()


def path(name):
    return os.path.join(tmp, name)


def probe(*args, stdin=None):
    rc, out, err = run("audio_probe", list(args), stdin=stdin)
    fields = dict(kv.split("=") for kv in out.split())
    return rc, {k: int(v) for k, v in fields.items()}, err


def dump(args, frames, lists):
    rc, info, err = probe("--dump", path("dump.f32"), *args)
    data = array.array("f")
    with open(path("dump.f32"), "rb") as f:
        data.frombytes(f.read())
    check(len(data) == frames * (1 + lists), f"{args}: dump holds mono and {lists} channel lists")
    return [data[i * frames:(i + 1) * frames] for i in range(1 + lists)]


def crossings(samples):
    """Sign changes per second of 16 kHz samples (twice the frequency)."""
    body = samples[800:-800]
    n = sum(1 for a, b in zip(body, body[1:]) if (a < 0) != (b < 0))
    return n * 16000 / len(body)


# 16 kHz mono PCM16: each sample is exactly its PCM value / 32768
pcm = [int(20000 * math.sin(i / 7.0)) for i in range(16000)]
with wave.open(path("tone16k.wav"), "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(16000)
    w.writeframes(struct.pack(f"<{len(pcm)}h", *pcm))
rc, info, err = probe(path("tone16k.wav"))
check(rc == 0 and info["ok"] == 1 and info["frames"] == 16000 and info["source_channels"] == 1,
      f"16 kHz mono WAV: 16000 frames ({info})")
check(err == "", f"a good decode prints nothing ({err!r})")
mono, = dump([path("tone16k.wav")], 16000, 0)
check(all(m == p / 32768.0 for m, p in zip(mono, pcm)), "16 kHz PCM samples are value/32768 exactly")

# standard input: collected, then decoded from memory
size = os.path.getsize(path("tone16k.wav"))
with open(path("tone16k.wav"), "rb") as f:
    rc, info, err = probe("-", stdin=f.read())
check(rc == 0 and info["frames"] == 16000 and err == f"read_audio_data: read {size} bytes from stdin\n",
      f"stdin: byte count line ({err!r})")
rc, info, err = probe("-", stdin=b"")
check(rc == 1 and err.startswith("Error: failed to open audio data from stdin (") and err.count("\n") == 1,
      f"empty stdin: one capital-E message ({err!r})")

# what cannot be decoded: one message each
with open(path("notes.txt"), "w") as f:
    f.write("not audio at all\n")
for name in ["notes.txt", "."]:
    rc, info, err = probe(path(name))
    check(rc == 1 and err.startswith("error: failed to read audio data as wav (") and err.count("\n") == 1,
          f"{name}: one 'as wav' message ({err!r})")
with open(path("cut.flac"), "wb") as f:
    f.write(b"fLaC\x00\x00")
rc, info, err = probe(path("cut.flac"))
check(rc == 1 and err.startswith("error: failed to read audio data as wav (") and err.count("\n") == 1,
      f"a FLAC cut inside its header fails as wav too ({err!r})")

# other formats, rates and channel counts, written by our encoder helper
fixtures = [
    # name, encoder, rate, channels, frame bounds at 16 kHz, source channels
    ("st44k.flac", "flac", 44100, 2, (15998, 16002)),
    ("st8k.wav", "pcm_f32le", 8000, 2, (15998, 16002)),
    # no ID3 tag and no encoder info frame: the encoder delay and padding stay in,
    # at most two frames of 1152 samples beyond the signal
    ("m44.mp3", "libmp3lame", 44100, 1, (16000, 16000 + 2 * 1152 * 16000 // 44100)),
    ("st48.ogg", "libvorbis", 48000, 2, (15840, 16160)),
]
for name, enc, rate, nch, (lo, hi) in fixtures:
    rc, out, err = run("make_test_audio", [path(name), enc, str(rate), str(nch), "1"])
    check(rc == 0, f"{name}: fixture written ({err.strip()})")
    rc, info, err = probe(path(name))
    check(rc == 0 and lo <= info["frames"] < hi + 1 and info["source_channels"] == nch and err == "",
          f"{name}: mono decode gives {lo}..{hi} frames ({info}, {err!r})")
    rc, info, err = probe("--stereo", path(name))
    frames = info["frames"]
    check(rc == 0 and lo <= frames < hi + 1 and info["channel_lists"] == 2,
          f"{name}: stereo decode gives two lists ({info})")
    mono, left, right = dump(["--stereo", path(name)], frames, 2)
    sums = array.array("f", (l + r for l, r in zip(left, right)))  # rounded to float as the reader sums
    check(mono == sums, f"{name}: mono is exactly L + R")
    if nch == 2:
        # channel 0 carries 440 Hz, channel 1 880 Hz: the order is kept
        cl, cr = crossings(left), crossings(right)
        check(abs(cl - 880) < 30 and abs(cr - 1760) < 30, f"{name}: channel order kept ({cl:.0f}, {cr:.0f})")

# an empty stream decodes to nothing, successfully
rc, out, err = run("make_test_audio", [path("zero.wav"), "pcm_s16le", "16000", "1", "0"])
rc, info, err = probe(path("zero.wav"))
check(rc == 0 and info["ok"] == 1 and info["frames"] == 0, f"zero-frame WAV: empty and true ({info})")
rc, info, err = probe("--stereo", path("zero.wav"))
check(rc == 0 and info["frames"] == 0 and info["channel_lists"] == 2, f"zero-frame WAV, stereo ({info})")

shutil.rmtree(tmp)
finish("voxlet_audio_e2e")
