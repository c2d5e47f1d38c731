#!/usr/bin/env python3
"""Renders one frame of each example game into docs/images/<name>.png:

  python3 tools/example_pictures.py build/luajit/korvan [<out dir>] [<example>...]

Each example runs headless for a few seconds (KO_EXAMPLE_SECONDS) and saves what its
window shows (KO_EXAMPLE_PICTURE) just before it closes; see examples/headless.lua.
The runs use a scratch home folder, so they leave no saves behind.
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = ["hello", "arcade", "scene3d", "soundtoy", "particles"]
# Long enough for each to show what it does: the arcade game needs a few catches.
SECONDS = {"arcade": 6}


def run_example(korvan, name, picture=None, seconds=None, home=None, env=None, timeout=120):
    """Runs examples/<name>/main.lua from its folder; returns (exit status, output)."""
    seconds = seconds or SECONDS.get(name, 3)
    with tempfile.TemporaryDirectory(prefix="ko_example_") as scratch:
        home = home or scratch
        e = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy", HOME=home,
                 XDG_DATA_HOME=os.path.join(home, "data"), KO_EXAMPLE_SECONDS=str(seconds))
        e.pop("KO_EXAMPLE_PICTURE", None)
        if picture:
            e["KO_EXAMPLE_PICTURE"] = os.path.abspath(picture)
        e.update(env or {})
        p = subprocess.run([os.path.abspath(korvan), "main.lua"], cwd=os.path.join(ROOT, "examples", name), env=e,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
        return p.returncode, p.stdout


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    korvan = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "images")
    names = sys.argv[3:] or EXAMPLES
    os.makedirs(out, exist_ok=True)
    failed = 0
    for name in names:
        path = os.path.join(out, name + ".png")
        status, output = run_example(korvan, name, picture=path)
        if status != 0 or not os.path.exists(path):
            failed += 1
            print("%s: failed (exit status %d)\n%s" % (name, status, output))
        else:
            print("%s: %s" % (name, path))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
