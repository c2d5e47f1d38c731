#!/usr/bin/env python3
"""Runs one example game headless, as the picture script does, and checks what it made:

  examples_test.py <korvan> <example>

Every example must end by itself with status 0, print no traceback or warning, and save
a picture of its window that is not blank; each then has checks of its own (pixels at
spots that follow from its scene, its save file, its sound)."""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import example_pictures  # noqa: E402
import make_example_assets  # noqa: E402

WIDTH, HEIGHT = 640, 360


def read_png(path):
    """Returns (width, height, rows of (r, g, b, a) tuples, top row first)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and ctype in (2, 6) and interlace == 0, "unexpected PNG format"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) + ((line[x * bpp + 3],) if bpp == 4 else (255,))
                     for x in range(width)])
        prev = line
    return width, height, rows


class Picture:
    def __init__(self, path):
        self.width, self.height, self.rows = read_png(path)

    def at(self, x, y):
        """The pixel at window coordinates (x, y): origin at the centre, y up."""
        return self.rows[int(self.height / 2 - y)][int(self.width / 2 + x)][:3]

    def region(self, x1, y1, x2, y2):
        return [self.at(x, y) for y in range(y1, y2) for x in range(x1, x2)]

    def colours(self):
        return {p[:3] for row in self.rows for p in row}


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def near(p, q, tol=3):
    return all(abs(a - b) <= tol for a, b in zip(p, q))


def rgb(r, g, b):
    return tuple(int(c * 255 + 0.5) for c in (r, g, b))


def run(korvan, name, picture, **kw):
    status, out = example_pictures.run_example(korvan, name, picture=picture, **kw)
    check(status == 0, "%s exited with status %d" % (name, status))
    check("stack traceback" not in out and "WARNING" not in out, "%s printed an error or a warning" % name)
    check("Stopping after" in out, "%s did not stop by itself" % name)
    if not os.path.exists(picture):
        failures.append("%s saved no picture" % name)
        print(out)
        return out, None
    pic = Picture(picture)
    check((pic.width, pic.height) == (WIDTH, HEIGHT), "picture is %d x %d" % (pic.width, pic.height))
    check(len(pic.colours()) > 16, "the picture is blank: %d colours" % len(pic.colours()))
    if failures:
        print(out)
    return out, pic


def test_hello(korvan, tmp):
    out, pic = run(korvan, "hello", os.path.join(tmp, "hello.png"))
    if not pic:
        return
    check(near(pic.at(-316, -176), rgb(0.12, 0.18, 0.3)), "background in the corner: %s" % (pic.at(-316, -176),))
    check(sum(pic.at(0, 0)) > sum(rgb(0.12, 0.18, 0.3)) + 60, "the triangle covers the centre: %s" % (pic.at(0, 0),))
    # The greeting hangs from the top edge, in light yellow.
    check(any(r > 200 and g > 180 and b < 170 for r, g, b in pic.region(-150, 140, 150, 168)), "no greeting text")


def test_arcade(korvan, tmp):
    home = os.path.join(tmp, "home")
    out, pic = run(korvan, "arcade", os.path.join(tmp, "arcade.png"), home=home)
    check("best: 0" in out, "a first run starts with no best score")
    save = os.path.join(home, "data", "Korvan", "starcatcher", "best.sav")
    best = None
    if os.path.exists(save):
        m = re.search(r"score\s*=\s*(\d+)", open(save).read())
        best = int(m.group(1)) if m else None
    check(best is not None and best > 0, "the demo pilot's best score is saved in %s" % save)
    out2, _ = run(korvan, "arcade", os.path.join(tmp, "arcade2.png"), seconds=1, home=home)
    check(best is not None and ("best: %d" % best) in out2, "the second run reads back the best score")
    if not pic:
        return
    check(near(pic.at(-316, -176), rgb(0.15, 0.35, 0.2)), "the ground in the lower corner: %s" % (pic.at(-316, -176),))
    check(near(pic.at(-316, 176), rgb(0.05, 0.06, 0.15)), "the sky in the upper corner: %s" % (pic.at(-316, 176),))
    check(any(min(p) > 230 for p in pic.region(-310, 150, -280, 172)), "no score in the top left")
    # The rightmost heart stays until the last life is lost.
    r, g, b = pic.at(300, 164)
    check(r > 180 and g < 110 and b < 120, "the last heart in the top right: %s" % ((r, g, b),))
    # The sheet in the repository is what its pack command makes from the art.
    folder = os.path.join(example_pictures.ROOT, "examples", "arcade")
    packed = os.path.join(tmp, "pack")
    shutil.copytree(os.path.join(folder, "art"), os.path.join(packed, "art"))
    p = subprocess.run(make_example_assets.arcade_pack_command(os.path.abspath(korvan)), cwd=packed,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(p.returncode == 0, "korvan pack failed: %s" % p.stdout)
    for f in ("sheet.png", "sheet.lua"):
        made = os.path.join(packed, f)
        check(os.path.exists(made) and open(made, "rb").read() == open(os.path.join(folder, f), "rb").read(),
              "%s is not what the pack command makes" % f)


def test_scene3d(korvan, tmp):
    out, pic = run(korvan, "scene3d", os.path.join(tmp, "scene3d.png"))
    if not pic:
        return
    # The gem sits at the centre, in front of the torus' hole, at this time of the turn.
    r, g, b = pic.at(0, 0)
    check(r > 150 and r > g > b, "the gem's gold at the centre: %s" % ((r, g, b),))
    pixels = [p for row in pic.rows for p in row]
    gold = [p[:3] for p in pixels if p[0] > 80 and p[0] > p[1] > p[2] + 30]
    teal = [p[:3] for p in pixels if p[2] > 120 and p[1] > 80 and p[0] < p[1] - 40]
    check(len(gold) > 2000, "the gem is drawn: %d gold pixels" % len(gold))
    check(len(teal) > 10000, "the torus is drawn: %d teal pixels" % len(teal))
    # Lit faces: the gem's flat faces turn different ways, so they differ in brightness.
    shades = sorted(sum(p) for p in gold)
    check(shades and shades[-1] - shades[0] > 150, "the gem is lit unevenly")
    # The vignette darkens the corners more than the middle of an edge; both show the
    # background's blue.
    corner, edge = pic.at(-318, 178), pic.at(-318, 0)
    check(edge[2] > edge[0] and corner[2] >= corner[0], "background hue at the edge %s, corner %s" % (edge, corner))
    check(sum(corner) < 0.7 * sum(edge), "the corner %s is darker than the edge %s" % (corner, edge))
    check(sum(edge) < 0.9 * sum(rgb(0.1, 0.12, 0.2)), "the edge %s is darkened a little" % (edge,))


def test_soundtoy(korvan, tmp):
    raw = os.path.join(tmp, "out.raw")
    out, pic = run(korvan, "soundtoy", os.path.join(tmp, "soundtoy.png"),
                   env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": raw})
    # The device is opened for 32-bit floats, two channels at 44100 Hz; the first
    # quarter second is left out, as sounds fade in.
    data = open(raw, "rb").read() if os.path.exists(raw) else b""
    n = len(data) // 4
    samples = struct.unpack("<%df" % n, data[:n * 4])[2 * 11025:]
    check(len(samples) > 2 * 44100, "at least a second of sound was written: %d samples" % len(samples))
    rms = math.sqrt(sum(x * x for x in samples) / max(len(samples), 1))
    check(rms > 0.02, "the sound is not silent: rms %.4f" % rms)
    check(all(math.isfinite(x) and abs(x) <= 1.5 for x in samples), "samples are finite and in range")
    if not pic:
        return
    bg = rgb(0.06, 0.05, 0.1)
    check(near(pic.at(316, -176), bg), "background in the lower right corner: %s" % (pic.at(316, -176),))
    # The lowest band holds the synth's note and the loop's bass: its bar stands tall.
    floor_y = -140
    for y in (floor_y + 10, floor_y + 60):
        p = pic.at(-297, y)
        check(sum(p) > sum(bg) + 150 and p[2] > 100, "the first bar reaches %d: %s" % (y, p))
    check(any(min(p) > 150 for p in pic.region(-310, 150, -200, 172)), "no label in the top left")


def test_particles(korvan, tmp):
    out, pic = run(korvan, "particles", os.path.join(tmp, "particles.png"))
    if not pic:
        return
    bg = rgb(0.02, 0.03, 0.08)
    for x, y in ((318, -178), (-318, 178)):
        check(near(pic.at(x, y), bg), "background at (%d, %d): %s" % (x, y, pic.at(x, y)))
    check(near(pic.at(250, 120), rgb(0.95, 0.92, 0.75)), "the moon: %s" % (pic.at(250, 120),))
    check(near(pic.at(-240, 135), (255, 255, 230)), "a star of the constellation: %s" % (pic.at(-240, 135),))
    r, g, b = pic.at(-265, 147.5)
    check(b > 100 and b > r + 40, "the line between two stars: %s" % ((r, g, b),))
    # Sparks pile up above the fountain's mouth, and added together they glow.
    check(max(sum(p) for p in pic.region(-8, -155, 8, -120)) > 600, "the fountain is not bright")
    # The fireflies: their green-yellow, inside the band the vectorised wrap keeps them in.
    flies = [(x, y) for y in range(-179, 180) for x in range(-320, 320)
             for p in [pic.at(x, y)] if 150 <= p[0] <= 200 and p[1] > 220 and p[2] < 110]
    inside = [f for f in flies if -93 <= f[1] <= 43]
    check(len(inside) > 1000, "fireflies are drawn: %d pixels" % len(inside))
    check(len(flies) - len(inside) < 30, "%d firefly pixels outside their band" % (len(flies) - len(inside)))


def main():
    korvan, name = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="ko_examples_test_") as tmp:
        globals()["test_" + name](korvan, tmp)
    for f in failures:
        print("FAILED: " + f)
    print("%s: %s" % (name, "failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
