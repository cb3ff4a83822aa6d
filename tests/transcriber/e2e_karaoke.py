#!/usr/bin/env python3
"""The karaoke script voxlet writes: its lines, the shell's own syntax check
and shellcheck, the exact arguments the converter receives when the script
is sourced (stub converter and player on the path), and file names, font
paths and transcripts that must never run as shell code. With --render
VEXTRA SCOPIX it also runs the script against the suite's converter and reads
the video back with the prober."""
import json
import os
import shutil
import subprocess
import sys

from voxlet_check import BIN, check, finish, run, workdir

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
tmp = workdir()
stubs = os.path.join(tmp, "stubs")
os.makedirs(stubs)
env = dict(os.environ, PATH=stubs + os.pathsep + tmp + os.pathsep + os.environ.get("PATH", ""))
os.symlink(os.path.join(BIN, "voxlet"), os.path.join(tmp, "voxlet"))
# stubs that record their arguments as JSON, one file per call
for prog in ["vextra", "glanto"]:
    with open(os.path.join(stubs, prog), "w") as f:
        f.write("#!/usr/bin/env python3\nimport json, sys\n"
                f"open({os.path.join(tmp, prog + '.args')!r}, 'w').write(json.dumps(sys.argv[1:]))\n")
    os.chmod(os.path.join(stubs, prog), 0o755)


def voxlet(*args):
    p = subprocess.run(["voxlet"] + list(args), cwd=tmp, env=env, capture_output=True, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def source(script):
    """Sources the script as the closing message tells the user to."""
    return subprocess.run(["bash", "-c", 'source "$1"', "bash", script], cwd=tmp, env=env, capture_output=True,
                          text=True)


run("make_test_model", ["-o", os.path.join(tmp, "en.bin")])
run("make_test_audio", [os.path.join(tmp, "a.wav"), "pcm_s16le", "16000", "1", "1"])
FAST = ["-m", "en.bin", "-bs", "1", "-nf", "-t", "2"]

rc, out, err = voxlet(*FAST, "-owts", "-fp", FONT, "a.wav")
with open(os.path.join(tmp, "a.wav.wts")) as f:
    script = f.read()
lines = script.split("\n")
check(rc == 0 and lines[0] == "#!/bin/bash" and lines[1] == "", "interpreter line and an empty line")
check(lines[2].startswith("vextra -i a.wav -f lavfi -i color=size=1200x120:duration=1.0625:rate=25:color=black "
                          "-vf \"drawtext=fontfile='" + FONT + "':fontsize=24:"), f"converter line ({lines[2][:140]})")
check(lines[2].endswith("\" -c:v libx264 -pix_fmt yuv420p -y a.wav.mp4"), "converter line ends with the output")
check(lines[3:] == ["", "", 'echo "Your video has been saved to a.wav.mp4"', "", 'echo "  glanto a.wav.mp4"', "", ""],
      f"the echo lines ({lines[3:]})")
check("output_wts: saving output to 'a.wav.wts'\n" in err
      and "# output_wts: run 'source a.wav.wts' to generate karaoke video\n" in err, "saving and closing messages")
for tool in (["bash", "-n"], ["shellcheck", "-s", "bash"]):
    p = subprocess.run(tool + [os.path.join(tmp, "a.wav.wts")], capture_output=True, text=True)
    check(p.returncode == 0, f"{tool[0]} accepts the script ({p.stdout}{p.stderr})")
p = source("a.wav.wts")
with open(os.path.join(tmp, "vextra.args")) as f:
    args = json.load(f)
check(p.returncode == 0 and args[:7] == ["-i", "a.wav", "-f", "lavfi", "-i",
                                         "color=size=1200x120:duration=1.0625:rate=25:color=black", "-vf"]
      and args[8:] == ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", "a.wav.mp4"], f"converter arguments {args}")
check(args[7].startswith("drawtext=fontfile='" + FONT + "'") and "\\\"" not in args[7],
      "the filter chain arrives as one argument, quotes unescaped")
check(p.stdout == "Your video has been saved to a.wav.mp4\n  glanto a.wav.mp4\n", f"echo output ({p.stdout!r})")

# a missing font: the message, and the script stays empty
rc, out, err = voxlet(*FAST, "-owts", "-fp", "/nonexistent", "-of", "nofont", "a.wav")
check(rc == 0 and "output_wts: font not found at '/nonexistent', please specify a monospace font with -fp\n" in err
      and os.path.getsize(os.path.join(tmp, "nofont.wts")) == 0, "missing font: message and an empty script")

# hostile names: nothing in them runs when the script is sourced
hostile = "x$(touch PWNED)'q\"`touch PWNED2`$HOME\\.wav"
shutil.copy(os.path.join(tmp, "a.wav"), os.path.join(tmp, hostile))
fontdir = os.path.join(tmp, "f$(touch PWNED3)")
os.makedirs(fontdir)
shutil.copy(FONT, os.path.join(fontdir, "mono.ttf"))
rc, out, err = voxlet(*FAST, "-owts", "-fp", os.path.join(fontdir, "mono.ttf"), "-of", "hostile", hostile)
check(rc == 0, f"voxlet runs on a hostile name ({err[-200:]})")
for tool in (["bash", "-n"], ["shellcheck", "-s", "bash"]):
    p = subprocess.run(tool + [os.path.join(tmp, "hostile.wts")], capture_output=True, text=True)
    check(p.returncode == 0, f"{tool[0]} accepts the hostile script ({p.stdout}{p.stderr})")
p = source("hostile.wts")
with open(os.path.join(tmp, "vextra.args")) as f:
    args = json.load(f)
check(not any(os.path.exists(os.path.join(tmp, n)) for n in ["PWNED", "PWNED2", "PWNED3"]),
      "nothing in a file name or font path ran")
check(args[1] == hostile and args[-1] == hostile + ".mp4", f"the converter gets the name exactly ({args[1]!r})")
check(("fontfile='" + fontdir + "/mono.ttf'") in args[7], "the font path reaches the filter chain as it is")
check(p.stdout == f"Your video has been saved to {hostile}.mp4\n  glanto {hostile}.mp4\n",
      f"echo prints the name ({p.stdout!r})")

if len(sys.argv) > 3 and sys.argv[2] == "--render":
    vextra, scopix = os.path.abspath(sys.argv[3]), os.path.abspath(sys.argv[4])
    # the real converter renders the script's video; the prober reads it back
    renv = dict(os.environ, PATH=os.path.dirname(vextra) + os.pathsep + os.environ.get("PATH", ""))
    p = subprocess.run(["bash", "a.wav.wts"], cwd=tmp, env=renv, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    check(p.returncode == 0 and os.path.exists(os.path.join(tmp, "a.wav.mp4")), f"the script renders ({p.stderr[-400:]})")
    probe = subprocess.run([scopix, "-v", "error", "-show_streams", "-show_format", "-of", "json",
                            os.path.join(tmp, "a.wav.mp4")], capture_output=True, text=True)
    info = json.loads(probe.stdout or "{}")
    streams = info.get("streams", [])
    video = [s for s in streams if s.get("codec_type") == "video"]
    audio = [s for s in streams if s.get("codec_type") == "audio"]
    check(len(video) == 1 and video[0].get("codec_name") == "h264" and video[0].get("width") == 1200
          and video[0].get("height") == 120 and video[0].get("pix_fmt") == "yuv420p", f"video stream {video}")
    check(len(audio) == 1, "the input's audio is kept")
    check(0.9 < float(info.get("format", {}).get("duration", 0)) < 1.2, "the video lasts about the audio's length")

shutil.rmtree(tmp)
finish("voxlet_karaoke_e2e")
