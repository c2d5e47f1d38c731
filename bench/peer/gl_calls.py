#!/usr/bin/env python3
"""GL calls per shown frame of each scene of the peer benchmark, counted the same way
for both engines: a short run under apitrace (Debian's apitrace; run.sh does not
install it), then the calls between consecutive buffer swaps, averaged.

    python3 bench/peer/gl_calls.py <korvan binary> [--n 1000] [--peer love]

Prints one line per scene. Tracing slows both engines down a lot; only the counts mean
anything here, never the speed.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SWAPS = ("eglSwapBuffers", "glXSwapBuffers")


def calls_per_frame(argv, env):
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "run.trace")
        subprocess.run(["apitrace", "trace", "--api", "egl", "-o", trace] + argv, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300, check=False)
        if not os.path.exists(trace):
            return None
        dump = subprocess.run(["apitrace", "dump", "--color=never", trace], capture_output=True, text=True,
                              timeout=300).stdout
    counts, current = [], None
    call = re.compile(r"^\d+ (\w+)\(")
    for line in dump.splitlines():
        m = call.match(line)
        if not m:
            continue
        if m.group(1) in SWAPS:
            if current is not None:
                counts.append(current)
            current = 0
        elif current is not None:
            current += 1
    # the frames between the second swap and the last: the first ones carry start-up
    counts = counts[2:]
    return sum(counts) / len(counts) if counts else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("korvan")
    p.add_argument("--n", type=int, default=1000)
    p.add_argument("--peer", default="love")
    a = p.parse_args()
    env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy")
    korvan = os.path.abspath(a.korvan)
    common = [str(a.n), "0.5", "1"]
    scenes = [
        ("korvan, a draw node per quad", [korvan, os.path.join(HERE, "korvan", "main.lua")] + common),
        ("korvan, one draw node over a view written with set",
         [korvan, os.path.join(HERE, "onedraw", "korvan", "main.lua")] + common),
        ("korvan, a quad batch moved by mathv", [korvan, os.path.join(HERE, "mathv", "korvan", "main.lua")] + common),
        ("peer, stock loop", [a.peer, os.path.join(HERE, "love")] + common),
        ("peer, SpriteBatch", [a.peer, os.path.join(HERE, "onedraw", "love")] + common),
    ]
    print("# GL calls per shown frame at N = %d (apitrace, between swaps)" % a.n)
    for name, argv in scenes:
        n = calls_per_frame(argv, env)
        print("%-55s %s" % (name, "failed" if n is None else "%.1f" % n))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
