#!/usr/bin/env python3
"""Writes lua/default_font.png: the 9 x 16 code page 437 glyph grid of the default font.

The glyphs come from the public-domain 9x15 "fixed" bitmap font of Debian's xfonts-base
(/usr/share/fonts/X11/misc/9x15.pcf.gz), looked up by the Unicode character that code
page 437 gives each code. Every glyph sits one row below the top of its 9 x 16 cell;
box-drawing and block characters copy their first row into that spare row so that
they join up with the cell above. The sheet is 32 cells wide and 8 high, code
32 * (row - 1) + (column - 1) in row, column from the top left; codes 0, 32 and 255
stay empty. Pixels are opaque white or transparent black.

Usage: tools/make_default_font.py [font.pcf.gz] [out.png]
"""
import gzip
import struct
import sys
import zlib

CELL_W, CELL_H, COLS, ROWS = 9, 16, 32, 8
TOP_PAD = 1

# Codes 0x01-0x1F and 0x7F as code page 437 draws them; the rest come from the codec.
LOW = "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
DEL = "⌂"

# PCF table types and format bits.
PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8
PCF_COMPRESSED_METRICS = 0x100
PCF_BYTE_MASK = 1 << 2
PCF_BIT_MASK = 1 << 3


def cp437_char(code):
    if code == 0 or code == 32 or code == 255:
        return None
    if code < 32:
        return LOW[code - 1]
    if code == 0x7F:
        return DEL
    return bytes([code]).decode("cp437")


class Pcf:
    def __init__(self, data):
        if data[:4] != b"\x01fcp":
            raise ValueError("not a PCF font")
        (count,) = struct.unpack_from("<i", data, 4)
        self.data = data
        self.tables = {}
        for i in range(count):
            t, fmt, size, offset = struct.unpack_from("<iiii", data, 8 + 16 * i)
            self.tables[t] = (fmt, offset)
        self._read_metrics()
        self._read_bitmaps()
        self._read_encodings()
        self._read_accelerators()

    def _table(self, t):
        fmt, offset = self.tables[t]
        # Each table repeats its format word, which sets the byte order of the rest.
        (fmt,) = struct.unpack_from("<i", self.data, offset)
        order = ">" if fmt & PCF_BYTE_MASK else "<"
        return fmt, offset + 4, order

    def _read_metrics(self):
        fmt, p, o = self._table(PCF_METRICS)
        self.metrics = []
        if fmt & PCF_COMPRESSED_METRICS:
            (n,) = struct.unpack_from(o + "h", self.data, p)
            p += 2
            for i in range(n):
                m = [b - 0x80 for b in self.data[p:p + 5]]
                self.metrics.append(tuple(m))
                p += 5
        else:
            (n,) = struct.unpack_from(o + "i", self.data, p)
            p += 4
            for i in range(n):
                self.metrics.append(struct.unpack_from(o + "hhhhh", self.data, p))
                p += 12

    def _read_bitmaps(self):
        fmt, p, o = self._table(PCF_BITMAPS)
        (n,) = struct.unpack_from(o + "i", self.data, p)
        p += 4
        self.offsets = struct.unpack_from(o + "%di" % n, self.data, p)
        p += 4 * n
        p += 16  # the four padded sizes
        self.bitmap_base = p
        self.pad = 1 << (fmt & 3)
        self.msbit = bool(fmt & PCF_BIT_MASK)
        if (fmt >> 4) & 3:
            raise ValueError("scan units other than bytes are not handled")

    def _read_encodings(self):
        fmt, p, o = self._table(PCF_BDF_ENCODINGS)
        min2, max2, min1, max1, default = struct.unpack_from(o + "hhhhh", self.data, p)
        p += 10
        n = (max2 - min2 + 1) * (max1 - min1 + 1)
        indices = struct.unpack_from(o + "%dH" % n, self.data, p)
        self.index = {}
        for b1 in range(min1, max1 + 1):
            for b2 in range(min2, max2 + 1):
                g = indices[(b1 - min1) * (max2 - min2 + 1) + (b2 - min2)]
                if g != 0xFFFF:
                    self.index[b1 * 256 + b2] = g

    def _read_accelerators(self):
        t = PCF_BDF_ACCELERATORS if PCF_BDF_ACCELERATORS in self.tables else PCF_ACCELERATORS
        fmt, p, o = self._table(t)
        self.ascent, self.descent = struct.unpack_from(o + "ii", self.data, p + 8)

    def glyph(self, codepoint):
        """(lsb, ascent, rows of bit lists) or None when the font lacks the character."""
        g = self.index.get(codepoint)
        if g is None:
            return None
        lsb, rsb, width, ascent, descent = self.metrics[g]
        w, h = rsb - lsb, ascent + descent
        row_bytes = ((w + 7) // 8 + self.pad - 1) // self.pad * self.pad
        base = self.bitmap_base + self.offsets[g]
        rows = []
        for y in range(h):
            row = self.data[base + y * row_bytes: base + (y + 1) * row_bytes]
            bits = []
            for x in range(w):
                byte = row[x // 8]
                bit = (byte >> (7 - x % 8)) & 1 if self.msbit else (byte >> (x % 8)) & 1
                bits.append(bit)
            rows.append(bits)
        return lsb, ascent, rows


def joins_cell_above(ch):
    return 0x2500 <= ord(ch) <= 0x259F


def render(font):
    width, height = CELL_W * COLS, CELL_H * ROWS
    ink = [[0] * width for _ in range(height)]
    missing = []
    for code in range(256):
        ch = cp437_char(code)
        if ch is None:
            continue
        g = font.glyph(ord(ch))
        if g is None:
            missing.append("%02X %s" % (code, ch))
            continue
        lsb, ascent, rows = g
        cx, cy = (code % COLS) * CELL_W, (code // COLS) * CELL_H
        top = TOP_PAD + font.ascent - ascent
        for y, bits in enumerate(rows):
            for x, b in enumerate(bits):
                px, py = lsb + x, top + y
                if b and 0 <= px < CELL_W and 0 <= py < CELL_H:
                    ink[cy + py][cx + px] = 1
        if joins_cell_above(ch):
            for x in range(CELL_W):
                ink[cy][cx + x] = ink[cy + TOP_PAD][cx + x]
    return ink, missing


def png(ink):
    height, width = len(ink), len(ink[0])
    raw = bytearray()
    for row in ink:
        raw.append(0)
        for b in row:
            raw += b"\xff\xff\xff\xff" if b else b"\x00\x00\x00\x00"

    def chunk(kind, body):
        crc = zlib.crc32(kind + body) & 0xFFFFFFFF
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/X11/misc/9x15.pcf.gz"
    out = sys.argv[2] if len(sys.argv) > 2 else "lua/default_font.png"
    with gzip.open(src, "rb") if src.endswith(".gz") else open(src, "rb") as f:
        font = Pcf(f.read())
    ink, missing = render(font)
    if missing:
        sys.exit("font lacks: " + ", ".join(missing))
    with open(out, "wb") as f:
        f.write(png(ink))


if __name__ == "__main__":
    main()
