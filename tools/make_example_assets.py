#!/usr/bin/env python3
"""Makes the assets the example games ship with, so each can be remade from its source:

  python3 tools/make_example_assets.py build/luajit/korvan

- examples/arcade/art/*.png: small pixel-art sprites, then packed with a TrueType font into
  examples/arcade/sheet.png and sheet.lua by `korvan pack` (the command is printed);
- examples/scene3d/torus.obj and gem.obj: two models with normals;
- examples/soundtoy/loop.ogg: a four-second drum and bass loop, encoded by oggenc.
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# ---- arcade sprites ----

PALETTE = {
    "W": (255, 255, 255), "w": (190, 200, 215), "K": (20, 20, 30),
    "C": (90, 220, 240), "b": (40, 90, 200), "Y": (255, 220, 60), "y": (230, 150, 30),
    "R": (235, 50, 70), "O": (205, 115, 65), "o": (140, 75, 50), "d": (90, 45, 30),
}

SPRITES = {
    "catcher": """
        .W...........W.
        .WW.........WW.
        .CWW.......WWC.
        .CCWWWWWWWWWCC.
        ..CCCCCCCCCCC..
        ...bb.....bb...
        ..bKKb...bKKb..
        ...bb.....bb...
    """,
    "star": """
        ....Y....
        ....Y....
        ...YYY...
        YYYYWYYYY
        .YYYYYYY.
        ..YYyYY..
        ..YY.YY..
        .YY...YY.
        .y.....y.
    """,
    "rock": """
        ...oooo...
        ..oOOooo..
        .oOooooood
        oOoodoooodd
        oOoooooodd.
        ooooooooodd
        ooodoooodd.
        .ooooooodd.
        ..oooodd...
        ...dddd....
    """,
    "heart": """
        .RR.RR.
        RRWRRRR
        RRRRRRR
        .RRRRR.
        ..RRR..
        ...R...
    """,
}


def png_bytes(width, height, rows):
    """rows: top row first, each a bytes object of RGBA pixels."""
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def sprite_png(art):
    lines = [l.strip() for l in art.strip().splitlines()]
    width = max(len(l) for l in lines)
    rows = []
    for l in lines:
        row = b""
        for ch in l.ljust(width, "."):
            row += bytes(PALETTE[ch] + (255,)) if ch in PALETTE else b"\0\0\0\0"
        rows.append(row)
    return png_bytes(width, len(lines), rows)


def arcade_pack_command(korvan):
    """The pack command, run in examples/arcade, that makes sheet.png and sheet.lua."""
    # Nearest filtering keeps the pixel art sharp when the game scales it up.
    return ([korvan, "pack", "-png", "sheet.png", "-lua", "sheet.lua", "-minfilter", "nearest", "-magfilter", "nearest"]
            + ["art/%s.png" % name for name in SPRITES] + [FONT + "@22", FONT + "@14"])


def make_arcade(korvan):
    folder = os.path.join(EXAMPLES, "arcade")
    os.makedirs(os.path.join(folder, "art"), exist_ok=True)
    for name, art in SPRITES.items():
        with open(os.path.join(folder, "art", name + ".png"), "wb") as f:
            f.write(sprite_png(art))
    cmd = arcade_pack_command(korvan)
    print("(cd examples/arcade && korvan " + " ".join(cmd[1:]) + ")")
    subprocess.run(cmd, cwd=folder, check=True)

# ---- scene3d models ----


def write_obj(path, comment, verts, normals, faces):
    """faces: triples of (vertex index, normal index), from 0."""
    with open(path, "w") as f:
        f.write("# %s\n" % comment)
        for v in verts:
            f.write("v %.4f %.4f %.4f\n" % v)
        for n in normals:
            f.write("vn %.4f %.4f %.4f\n" % n)
        for face in faces:
            f.write("f " + " ".join("%d//%d" % (v + 1, n + 1) for v, n in face) + "\n")


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def check_outward(verts, normals, faces):
    # Back-face culling drops triangles wound clockwise as seen: every face must turn
    # counter-clockwise towards its normal.
    for face in faces:
        (a, na), (b, _), (c, _) = face
        g = cross(sub(verts[b], verts[a]), sub(verts[c], verts[a]))
        assert dot(g, normals[na]) > 0, face


def make_torus(path, big=1.0, small=0.38, around=28, tube=14):
    verts, normals, faces = [], [], []
    for i in range(around):
        u = 2 * math.pi * i / around
        for j in range(tube):
            v = 2 * math.pi * j / tube
            verts.append(((big + small * math.cos(v)) * math.cos(u), (big + small * math.cos(v)) * math.sin(u),
                          small * math.sin(v)))
            normals.append((math.cos(v) * math.cos(u), math.cos(v) * math.sin(u), math.sin(v)))
    at = lambda i, j: (i % around) * tube + j % tube
    for i in range(around):
        for j in range(tube):
            a, b, c, d = at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)
            faces.append([(a, a), (b, b), (c, c)])
            faces.append([(a, a), (c, c), (d, d)])
    check_outward(verts, normals, faces)
    write_obj(path, "a torus around the z axis, smooth normals", verts, normals, faces)


def make_gem(path, radius=0.62):
    p = (1 + 5 ** 0.5) / 2
    base = [(-1, p, 0), (1, p, 0), (-1, -p, 0), (1, -p, 0), (0, -1, p), (0, 1, p), (0, -1, -p), (0, 1, -p),
            (p, 0, -1), (p, 0, 1), (-p, 0, -1), (-p, 0, 1)]
    scale = radius / math.sqrt(1 + p * p)
    verts = [tuple(c * scale for c in v) for v in base]
    tris = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
            (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
            (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    normals, faces = [], []
    for k, (a, b, c) in enumerate(tris):
        g = cross(sub(verts[b], verts[a]), sub(verts[c], verts[a]))
        length = math.sqrt(dot(g, g))
        normals.append(tuple(x / length for x in g))  # one normal per face: a cut gem
        faces.append([(a, k), (b, k), (c, k)])
    check_outward(verts, normals, faces)
    write_obj(path, "an icosahedron with flat faces", verts, normals, faces)

# ---- soundtoy loop ----


def make_loop(path, rate=44100, seconds=4.0):
    n = int(rate * seconds)
    out = [0.0] * n
    beat = 0.5
    rnd = random.Random(7)

    def add(start, samples):
        s = int(start * rate)
        for k, x in enumerate(samples):
            if s + k < n:
                out[s + k] += x

    for b in range(int(seconds / beat)):
        t0 = b * beat
        # kick: a falling sine
        add(t0, [0.6 * math.sin(2 * math.pi * (50 * t + 60 * (1 - math.exp(-t * 30)) / 30)) * math.exp(-t * 9)
                 for t in (k / rate for k in range(int(0.3 * rate)))])
        # hat on the off-beat: short noise
        add(t0 + beat / 2, [0.12 * (rnd.random() * 2 - 1) * math.exp(-k / rate * 60) for k in range(int(0.06 * rate))])
    notes = [110.0, 110.0, 130.81, 98.0, 110.0, 146.83, 130.81, 98.0]  # a minor bass line
    for k, f in enumerate(notes):
        t0 = k * beat
        add(t0, [0.25 * (2 * ((f * t) % 1) - 1) * math.exp(-t * 5) for t in (i / rate for i in range(int(beat * rate)))])
    peak = max(abs(x) for x in out)
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "loop.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(b"".join(struct.pack("<h", int(x / peak * 0.8 * 32767)) for x in out))
        # A fixed serial number keeps the file the same from run to run.
        subprocess.run(["oggenc", "-Q", "-q", "0", "-s", "1", "-o", path, wav], check=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    korvan = os.path.abspath(sys.argv[1])
    make_arcade(korvan)
    make_torus(os.path.join(EXAMPLES, "scene3d", "torus.obj"))
    make_gem(os.path.join(EXAMPLES, "scene3d", "gem.obj"))
    make_loop(os.path.join(EXAMPLES, "soundtoy", "loop.ogg"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
