# Outside view of PNG files for the image tests, on Python's zlib alone.
#   png_tool.py write DIR          writes the fixtures below into DIR
#   png_tool.py check FILE EXPECT  checks that FILE is a plain RGBA8 PNG (IHDR, one
#                                  IDAT, IEND; filter 0 on every row; deflate level 6)
#                                  whose pixels, top row first, are the bytes of EXPECT
import os
import struct
import sys
import zlib

# 3 x 2 pixels, top row first as the file stores them.
PATTERN_TOP = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 128)]
PATTERN_BOTTOM = [(255, 255, 255, 255), (0, 0, 0, 255), (10, 20, 30, 0)]


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(width, height, rows, filter_type=0):
    raw = b"".join(bytes([filter_type]) + bytes(v for px in row for v in px) for row in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def write(out):
    with open(os.path.join(out, "pattern.png"), "wb") as f:
        f.write(png(3, 2, [PATTERN_TOP, PATTERN_BOTTOM]))
    good = png(3, 2, [PATTERN_TOP, PATTERN_BOTTOM])
    # The IDAT payload replaced by bytes that are no zlib stream.
    ihdr_end = 8 + 25
    broken = good[:ihdr_end] + chunk(b"IDAT", b"\x00\x01\x02\x03 not deflate") + chunk(b"IEND", b"")
    with open(os.path.join(out, "corrupt.png"), "wb") as f:
        f.write(broken)
    with open(os.path.join(out, "notimage.png"), "wb") as f:
        f.write(b"this is a text file, not a picture\n")


def fail(msg):
    sys.stderr.write(msg + "\n")
    sys.exit(1)


def check(path, expect_path):
    data = open(path, "rb").read()
    expect = open(expect_path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("bad signature")
    p, kinds, idat, ihdr = 8, [], b"", None
    while p < len(data):
        (n,) = struct.unpack(">I", data[p:p + 4])
        kind, body = data[p + 4:p + 8], data[p + 8:p + 8 + n]
        (crc,) = struct.unpack(">I", data[p + 8 + n:p + 12 + n])
        if crc != zlib.crc32(kind + body) & 0xFFFFFFFF:
            fail("bad crc in " + kind.decode())
        kinds.append(kind.decode())
        if kind == b"IHDR":
            ihdr = body
        if kind == b"IDAT":
            idat += body
        p += 12 + n
    if kinds != ["IHDR", "IDAT", "IEND"]:
        fail("chunks: %s" % kinds)
    width, height, depth, ctype, comp, filt, interlace = struct.unpack(">IIBBBBB", ihdr)
    if (depth, ctype, comp, filt, interlace) != (8, 6, 0, 0, 0):
        fail("not plain RGBA8: %r" % ((depth, ctype, comp, filt, interlace),))
    # FLEVEL 2 is what zlib writes for level 6.
    if idat[0] != 0x78 or (idat[1] >> 6) != 2:
        fail("zlib header %02x %02x is not level 6" % (idat[0], idat[1]))
    raw = zlib.decompress(idat)
    stride = width * 4 + 1
    if len(raw) != stride * height:
        fail("raw size %d, expected %d" % (len(raw), stride * height))
    if any(raw[r * stride] != 0 for r in range(height)):
        fail("a row is filtered")
    pixels = b"".join(raw[r * stride + 1:(r + 1) * stride] for r in range(height))
    if pixels != expect:
        fail("pixels differ:\n%s\n%s" % (pixels.hex(), expect.hex()))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        check(sys.argv[2], sys.argv[3])
