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

# ---- BMP and TGA forms stb misread; the pixels each must give are in
# tests/image/test_image_forms.lua ----
def bmp_file(info, palette, pixels):
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels


def bmp_info(width, height, bpp, colours_used=0, compression=0):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, compression, 0, 2835, 2835, colours_used, 0)


def os2_info(width, height, bpp):
    return struct.pack("<IHHHH", 12, width, height, 1, bpp)


forms = {}
# OS/2 header, 1 bit: palette blue, red (BGR triples); pixels 1 0 1 (36 bytes in all).
forms["os2_1bit.bmp"] = bmp_file(os2_info(3, 1, 1), bytes([255, 0, 0, 0, 0, 255]), bytes([0xA0, 0, 0, 0]))
# OS/2 header, 8 bits, five palette entries, one pixel of each.
forms["os2_8bit.bmp"] = bmp_file(os2_info(5, 1, 8), bytes([10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6]),
                                 bytes([0, 1, 2, 3, 4, 0, 0, 0]))
# Two palette entries (green, white) and indexes 7 and 255 beyond them.
forms["short_palette.bmp"] = bmp_file(bmp_info(4, 1, 8, colours_used=2), bytes([0, 255, 0, 0, 255, 255, 255, 0]),
                                      bytes([0, 1, 7, 255]))
# 4 bits, three entries (red, green, blue), indexes 0 2 15.
forms["short_palette4.bmp"] = bmp_file(bmp_info(3, 1, 4), bytes([0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0]),
                                       bytes([0x02, 0xF0, 0, 0]))
# Top-down (negative height), 24 bits: the top row red, green; the bottom row blue, white.
forms["top_down.bmp"] = bmp_file(bmp_info(2, -2, 24), b"",
                                 bytes([0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0]))
# Top-down with a palette: the top row index 1 (red), the bottom row index 0 (black).
forms["top_down8.bmp"] = bmp_file(bmp_info(1, -2, 8), bytes([0, 0, 0, 0, 0, 0, 255, 0]), bytes([1, 0, 0, 0, 0, 0, 0, 0]))


def tga(image_type, width, height, bpp, descriptor, data, cmap=(0, 0, 0), cmap_type=0):
    first, count, bits = cmap
    return struct.pack("<BBBHHBHHHHBB", 0, cmap_type, image_type, first, count, bits, 0, 0, width, height, bpp,
                       descriptor) + data


# 2 x 2, 24 bits, the same four stored pixels (BGR) under each origin.
stored = bytes([0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255])  # red, green, blue, white
for name, descriptor in [("bottom_left", 0x00), ("bottom_right", 0x10), ("top_left", 0x20), ("top_right", 0x30)]:
    forms["origin_%s.tga" % name] = tga(2, 2, 2, 24, descriptor, stored)
# The same, run-length coded: a raw packet of four pixels.
forms["origin_top_right_rle.tga"] = tga(10, 2, 2, 24, 0x30, b"\x03" + stored)
# A colour map whose first entry is index 39: entries red, green, blue; pixels 39 40 41
# and 5, which lies outside the map.
forms["cmap_first_39.tga"] = tga(1, 4, 1, 8, 0, bytes([0, 0, 255, 0, 255, 0, 255, 0, 0]) + bytes([39, 40, 41, 5]),
                                 cmap=(39, 3, 24), cmap_type=1)
# The same map run-length coded with 16-bit indexes starting at 300: two runs.
forms["cmap_first_300_rle.tga"] = tga(9, 4, 1, 16, 0, bytes([0, 0, 255, 0, 255, 0]) +
                                      bytes([0x81]) + struct.pack("<H", 301) + bytes([0x81]) + struct.pack("<H", 300),
                                      cmap=(300, 2, 24), cmap_type=1)
for name, data in forms.items():
    put("corpus/image/" + name, data)
    put("../image/forms/" + name, data)

# ---- more files that a reader once took wrongly ----
more = {}
# BMP forms stb cannot read, refused with their names.
more["rle8.bmp"] = bmp_file(bmp_info(2, 2, 8, compression=1), bytes(8), bytes([2, 0, 0, 0, 2, 0, 0, 1]))
more["two_bit.bmp"] = bmp_file(bmp_info(4, 1, 2), bytes(16), bytes([0x1B, 0, 0, 0]))
# A 57-byte PNG whose tEXt chunk claims about a gigabyte (libpng allocated it all).
more["huge_text.png"] = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)) +
                         struct.pack(">I", 0x3FFFFFF0) + b"tEXtComment\0" + b"x" * 4)
# The whole 16 x 16 JPEG with its frame header saying 16384 x 16384: the scan ends at
# its marker long before the picture does (libjpeg filled in a gigabyte).
more["huge_frame.jpg"] = jpg[:sof + 5] + struct.pack(">HH", 16384, 16384) + jpg[sof + 9:]
for name, data in more.items():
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
# Entries refused by name: an encryption flag, bzip2 (12), LZMA (14) and deflate64 (9);
# and one of 12,000 bytes, past the size limit the fuzz target also reads under.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr(entry("main.lua", zipfile.ZIP_STORED), "print('hi')\n")
    z.writestr(entry("bzip2.lua", zipfile.ZIP_BZIP2), "hello " * 20)
    z.writestr(entry("lzma.lua", zipfile.ZIP_LZMA), "hello " * 20)
    z.writestr(entry("big.txt", zipfile.ZIP_DEFLATED), "hello " * 2000)
methods = bytearray(buf.getvalue())
pos = methods.rfind(b"PK\x05\x06")
cd = struct.unpack_from("<I", methods, pos + 16)[0]
while methods[cd:cd + 4] == b"PK\x01\x02":
    n, e, c = struct.unpack_from("<HHH", methods, cd + 28)
    name = bytes(methods[cd + 46:cd + 46 + n])
    local = struct.unpack_from("<I", methods, cd + 42)[0]
    for at in (cd + 8, local + 6):
        if name == b"main.lua":
            methods[at] |= 1
    cd += 46 + n + e + c
put("corpus/zip/refused_entries.pak", bytes(methods))
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr(entry("main.lua", zipfile.ZIP_DEFLATED), "hello " * 20)
deflate64 = bytearray(buf.getvalue())
pos = deflate64.rfind(b"PK\x05\x06")
cd = struct.unpack_from("<I", deflate64, pos + 16)[0]
struct.pack_into("<H", deflate64, cd + 10, 9)
struct.pack_into("<H", deflate64, 8, 9)
put("corpus/zip/deflate64.pak", bytes(deflate64))
buf = io.BytesIO()
zipfile.ZipFile(buf, "w").close()
put("corpus/zip/empty.pak", buf.getvalue())

# ---- obj ----
put("corpus/obj/triangle.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
put("corpus/obj/full.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.25 0.75\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n")
put("corpus/obj/normals.obj", b"# quad\r\nv -1 -1 0\r\nv 1 -1 0\r\nv 1 1 0\r\nvn 0 0 1\r\nf 1//1 2//1 3//1\r\n")
put("corpus/obj/negative.obj", b"v 1e3 -2.5e-2 .5\nv 0 0 0\nv 1 1 1\nf -3 -2 -1\n")
# A byte-order mark before the first line, and tabs as the separators.
put("corpus/obj/bom_tabs.obj", b"\xef\xbb\xbfv\t0\t0\t0\r\nv\t1 0 0\r\nv\t0\t1\t0\r\nvt\t0.5\t0.5\r\n"
    b"vn\t0\t0\t1\r\nf\t1/1/1\t2/1/1\t3/1/1\r\n")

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
# Programs that play (first byte 240 or more): member calls and field writes on the
# sounds, blocks rendered between them (step 5), short and mono blocks too.
put("corpus/script/audio_blocks.bin", bytes([240, 5, 0, 5, 2, 5, 6, 1, 9, 3, 5, 8, 5, 14, 4, 5, 1]))
put("corpus/script/audio_members.bin", bytes([241, 1, 10, 2, 0, 5, 0, 1, 11, 7, 3, 5, 2, 3, 12, 4, 9, 5, 0, 4, 5, 6]))
put("corpus/script/audio_calls.bin", bytes([250, 0, 40, 1, 5, 0, 1, 41, 3, 2, 5, 4, 0, 5, 3, 1, 12, 0, 5, 0, 5, 10]))
shutil.copy(os.path.join(ROOT, "tests/audio/data/stereo_44100.ogg"), os.path.join(HERE, "fixtures/sound.ogg"))
