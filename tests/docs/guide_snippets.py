#!/usr/bin/env python3
"""Runs every Lua block of the guide that is marked as a program (```lua run) as the main.lua
of a fresh project, headless, for a few frames. A block fails when korvan exits non-zero, an
error reaches its traceback handler, or the engine warns that it ignored something."""
import os
import re
import subprocess
import sys
import tempfile

# Ends each run a few frames in, through the frame hook the engine's scripts use, so a
# block needs nothing of its own to stop, also when it fails after opening its window.
# One line, so error positions stay one line below the guide's own.
HEADER = ("do local frames = 0; ko._register_pre_frame_func(function() frames = frames + 1; "
          "if frames >= 8 and ko._main_window then ko._main_window:close() end end) end\n")

def blocks(text):
    for m in re.finditer(r"^```lua run\n(.*?)^```", text, re.S | re.M):
        line = text.count("\n", 0, m.start()) + 1
        yield line, m.group(1)

def run(korvan, line, code):
    with tempfile.TemporaryDirectory(prefix="ko_guide_") as d:
        with open(os.path.join(d, "main.lua"), "w") as f:
            f.write(HEADER + code)
        env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy",
                   HOME=d, XDG_DATA_HOME=os.path.join(d, "data"))
        try:
            p = subprocess.run([korvan, "main.lua"], cwd=d, env=env, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return "did not end"
        out = p.stdout + p.stderr
        if p.returncode != 0:
            return "exit status %d\n%s" % (p.returncode, out)
        if "stack traceback" in out or "WARNING" in out:
            return out
    return None

def main():
    korvan, guide = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    found = list(blocks(text))
    if not found:
        print("no runnable blocks found in %s" % guide)
        return 1
    failed = 0
    for line, code in found:
        problem = run(korvan, line, code)
        if problem:
            failed += 1
            print("%s:%d: %s" % (guide, line, problem))
    print("%d blocks, %d failed" % (len(found), failed))
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
