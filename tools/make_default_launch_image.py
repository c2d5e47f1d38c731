#!/usr/bin/env python3
"""Writes templates/ios/default_launch_image.png: the launch image of an exported Xcode
project whose conf.lua sets no launch_image.

A 120 x 180 white field with a mid-grey 24 x 24 square at its centre. Its top-left
pixel is what the launch screen's background takes, so it stays white.

Usage: tools/make_default_launch_image.py [out.png]
"""
import os
import struct
import sys
import zlib

WIDTH, HEIGHT, SQUARE = 120, 180, 24
WHITE, GREY = (255, 255, 255, 255), (128, 128, 128, 255)


def pixel(x, y):
    inside = abs(2 * x + 1 - WIDTH) < SQUARE and abs(2 * y + 1 - HEIGHT) < SQUARE
    return GREY if inside else WHITE


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "templates", "ios", "default_launch_image.png")
    with open(out, "wb") as f:
        f.write(png(WIDTH, HEIGHT))


if __name__ == "__main__":
    main()
