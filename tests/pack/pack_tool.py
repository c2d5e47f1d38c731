# Outside view of the pack command's files, on Python's zlib alone.
#   pack_tool.py image FILE W H SPEC   writes a W x H RGBA PNG: SPEC is "opaque",
#       "clear", "box:L,T,R,B" (opaque inside the inclusive box, clear outside) or
#       "color:R,G,B,A" (every pixel)
#   pack_tool.py sheet FILE OUT        decodes a PNG sheet (RGBA8, not interlaced),
#       writes its pixels, top row first, to OUT and prints "W H"
import struct
import sys
import zlib


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def write_image(path, w, h, spec):
    def pixel(x, y):
        if spec == "opaque":
            return (200, 100, 50, 255)
        if spec == "clear":
            return (0, 0, 0, 0)
        kind, _, args = spec.partition(":")
        v = [int(a) for a in args.split(",")]
        if kind == "box":
            inside = v[0] <= x <= v[2] and v[1] <= y <= v[3]
            return (10, 20, 30, 255) if inside else (0, 0, 0, 0)
        if kind == "color":
            return tuple(v)
        raise SystemExit("unknown image spec " + spec)

    raw = b"".join(b"\x00" + bytes(c for x in range(w) for c in pixel(x, y)) for y in range(h))
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_sheet(path, out):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG")
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if zlib.crc32(kind + body) & 0xFFFFFFFF != struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0]:
            raise SystemExit("bad CRC in " + kind.decode())
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, ctype, interlace) != (8, 6, 0):
                raise SystemExit("not RGBA8")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * 4
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if f else 0):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            line[i] = (line[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][f]) & 0xFF
        rows.append(bytes(line))
        prev = line
    with open(out, "wb") as f:
        f.write(b"".join(rows))
    print(w, h)


if sys.argv[1] == "image":
    write_image(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
elif sys.argv[1] == "sheet":
    read_sheet(sys.argv[2], sys.argv[3])
