# Writes the seed corpora, the engine fixture folder of the script driver, and the
# image files that once broke the decoder (as regressions and as test fixtures).
# The files are committed; this script documents what each one is.
#   python3 tests/fuzz/make_seeds.py
import io
import os
import shutil
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def put(path, data):
    path = os.path.join(HERE, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(width, height, depth, color, raw_rows, extra=b"", idats=None):
    raw = b"".join(b"\x00" + r for r in raw_rows)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0)
    data = zlib.compress(raw)
    body = idats(data) if idats else chunk(b"IDAT", data)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + body + chunk(b"IEND", b"")


# ---- image seeds: one small file of each form the decoder takes ----
rgba = [bytes([255, 0, 0, 255, 0, 255, 0, 128]), bytes([0, 0, 255, 255, 10, 20, 30, 0])]
put("corpus/image/rgba8.png", png(2, 2, 8, 6, rgba))
put("corpus/image/rgb8.png", png(2, 2, 8, 2, [bytes([1, 2, 3, 4, 5, 6]), bytes([7, 8, 9, 10, 11, 12])]))
put("corpus/image/gray1.png", png(8, 2, 1, 0, [bytes([0xA5]), bytes([0x5A])]))
put("corpus/image/rgba16.png", png(1, 2, 16, 6, [bytes(range(8)), bytes(range(8, 16))]))
put("corpus/image/palette_trns.png",
    png(2, 1, 8, 3, [bytes([0, 1])], extra=chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0])) + chunk(b"tRNS", b"\x80")))
shutil.copy(os.path.join(ROOT, "tests/image/halves.jpg"), os.path.join(HERE, "corpus/image/halves.jpg"))
bmp_pixels = bytes([0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0])  # 2 x 2, BGR rows padded to 8
put("corpus/image/rgb24.bmp", b"BM" + struct.pack("<IHHI", 54 + 16, 0, 0, 54) +
    struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 0, 16, 2835, 2835, 0, 0) + bmp_pixels)
tga_header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 2, 2, 32, 8)
put("corpus/image/bgra32.tga", tga_header + bytes(range(16)))
tga_rle = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, 2, 2, 24, 0)
put("corpus/image/rle24.tga", tga_rle + bytes([0x83, 10, 20, 30]))
put("corpus/image/rgb.ppm", b"P6\n2 2\n255\n" + bytes(range(12)))
put("corpus/image/gray.pgm", b"P5\n2 1\n255\n\x00\xff")

# ---- images that broke the decoder once; each now gives a clear answer ----
faults = {}
# JPEG whose huffman-table counts sum past 256 (the table builder wrote past its arrays).
counts = bytes([255] * 16)  # 4080 codes
dht = b"\x13" + counts + bytes(range(256)) * 15 + bytes(240)  # the last AC table
faults["huffman_counts.jpg"] = b"\xff\xd8\xff\xc4" + struct.pack(">H", 2 + len(dht)) + dht + b"\xff\xd9"
# 16-bit PNM with a 4096 x 4096 header (samples went through the 8-bit converter).
faults["pnm16.pgm"] = b"P5\n4096 4096\n65535\n" + bytes(64)
# TGA and BMP headers alone, claiming 16384 x 16384 pixels (a gigabyte decoded from nothing).
faults["header_only.tga"] = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 16384, 16384, 32, 8)
faults["header_only.bmp"] = b"BM" + struct.pack("<IHHI", 54, 0, 0, 54) + \
    struct.pack("<IiiHHIIiiII", 40, 16384, 16384, 1, 24, 0, 0, 2835, 2835, 0, 0)
# A JPEG header claiming 16384 x 16384 pixels with four bytes of scan data after it
# (the decoder would fill in the missing gigabyte): halves.jpg with a new size, cut.
jpg = open(os.path.join(ROOT, "tests/image/halves.jpg"), "rb").read()
sof = jpg.index(b"\xff\xc0")
sos = jpg.index(b"\xff\xda")
sos_end = sos + 2 + struct.unpack(">H", jpg[sos + 2:sos + 4])[0]
faults["header_only.jpg"] = jpg[:sof + 5] + struct.pack(">HH", 16384, 16384) + jpg[sof + 9:sos_end + 4]
# A side above the limit.
faults["too_wide.tga"] = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 20000, 1, 32, 8) + bytes(80000)
# PNG whose first IDAT is empty (null went to memcpy); a valid file, so it now decodes.
faults["empty_first_idat.png"] = png(2, 2, 8, 6, rgba, idats=lambda d: chunk(b"IDAT", b"") + chunk(b"IDAT", d))
# A PNM header whose width is a long run of digits (found by the fuzzer: stb's
# header reader overflowed its int); refused before stb reads it.
faults["pnm_header_overflow.pgm"] = b"P" + b"5" * 128 + b"\r\r"
for name, data in faults.items():
    put("regressions/image/" + name, data)
    put("../image/faults/" + name, data)

# ---- zip: a data.pak of a stored and a deflated entry, and an empty archive ----
buf = io.BytesIO()
def entry(name, method):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = method
    return info


with zipfile.ZipFile(buf, "w") as z:
    z.writestr(entry("main.lua", zipfile.ZIP_STORED), "print('hi')\n")
    z.writestr(entry("img.png", zipfile.ZIP_DEFLATED), png(2, 2, 8, 6, rgba))
    z.writestr(entry("dir/data.txt", zipfile.ZIP_DEFLATED), "hello " * 20)
put("corpus/zip/two_entries.pak", buf.getvalue())
buf = io.BytesIO()
zipfile.ZipFile(buf, "w").close()
put("corpus/zip/empty.pak", buf.getvalue())

# ---- obj ----
put("corpus/obj/triangle.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
put("corpus/obj/full.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.25 0.75\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n")
put("corpus/obj/normals.obj", b"# quad\r\nv -1 -1 0\r\nv 1 -1 0\r\nv 1 1 0\r\nvn 0 0 1\r\nf 1//1 2//1 3//1\r\n")
put("corpus/obj/negative.obj", b"v 1e3 -2.5e-2 .5\nv 0 0 0\nv 1 1 1\nf -3 -2 -1\n")

# ---- base64 ----
put("corpus/base64/text.txt", b"aGVsbG8gd29ybGQ=")
put("corpus/base64/padding.txt", b"QQ==")
put("corpus/base64/binary.bin", bytes(range(0, 256, 7)))

# ---- script driver: a few programs, and the folder its engine reads ----
put("corpus/script/short.bin", bytes([0, 3, 1, 2, 7, 1, 1, 0, 2, 3, 3, 4, 5, 1]))
put("corpus/script/members.bin", bytes([1, 0, 5, 0, 1, 1, 7, 2, 3, 1, 9, 4, 1, 2, 0, 2, 3, 1, 2, 3, 4]))
put("corpus/script/fields.bin", bytes([3, 0, 0, 3, 50, 2, 0, 0, 3, 1, 1, 40, 2, 1, 1, 4, 1, 0, 30, 2]))
put("fixtures/img.png", png(2, 2, 8, 6, rgba))
shutil.copy(os.path.join(ROOT, "tests/image/halves.jpg"), os.path.join(HERE, "fixtures/img.jpg"))
put("fixtures/model.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n")
put("fixtures/data.txt", b"return 1 + 1\n")

# ---- audio: files of more channels than two, and chained files (links one after
# another, one of other channels and rate), encoded by oggenc (vorbis-tools) ----
import math
import subprocess
import tempfile


def ogg(channels, rate, frames, serial, freq=440.0):
    raw = bytearray()
    for k in range(frames):
        for c in range(channels):
            raw += struct.pack("<h", int(9000 * math.sin(2 * math.pi * freq * (c + 1) * k / rate)))
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.raw"), os.path.join(tmp, "out.ogg")
        with open(src, "wb") as f:
            f.write(bytes(raw))
        subprocess.run(["oggenc", "-Q", "-r", "-B", "16", "-C", str(channels), "-R", str(rate), "-q", "0",
                        "-s", str(serial), "-o", dst, src], check=True)
        with open(dst, "rb") as f:
            return f.read()


put("corpus/audio/six_channels.ogg", ogg(6, 44100, 600, 6))
put("corpus/audio/eight_channels.ogg", ogg(8, 22050, 300, 8))
put("corpus/audio/chained.ogg", ogg(2, 44100, 400, 1) + ogg(2, 44100, 300, 2, 660.0))
put("corpus/audio/chained_other_shape.ogg", ogg(2, 48000, 300, 3) + ogg(1, 22050, 200, 4) + ogg(2, 48000, 200, 5))
