#!/usr/bin/env python3
"""Writes dist/korvan_license.txt: the engine's licence, then the notice of every piece of
software compiled into or linked with the program on every platform, each taken whole from
its Debian copyright file. Run it on a Debian machine with the build dependencies installed
(tools/install-deps.sh run) when a dependency changes:

    python3 tools/make_license.py > dist/korvan_license.txt

The Linux install rule appends the notices of the libraries it bundles (see CMakeLists.txt).
"""
import os
import sys

ENGINE = """Korvan engine

Permission is hereby granted, free of charge, to any person obtaining a copy of
this software and associated documentation files (the "Software"), to deal in
the Software without restriction, including without limitation the rights to
use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of
the Software, and to permit persons to whom the Software is furnished to do so,
subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS
FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR
COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER
IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
"""

# (what the program holds, how, the Debian package whose copyright file is its notice)
PIECES = [
    ("SDL2", "linked", "libsdl2-2.0-0"),
    ("LuaJIT", "linked (the LuaJIT builds)", "libluajit-5.1-2"),
    ("Lua 5.1", "linked (the Lua 5.1 builds)", "liblua5.1-0"),
    ("Lua 5.2", "linked (the Lua 5.2 builds)", "liblua5.2-0"),
    ("glslang", "compiled in (static library)", "glslang-dev"),
    ("FreeType", "linked", "libfreetype6"),
    ("libpng", "linked", "libpng16-16"),
    ("libjpeg-turbo", "linked", "libjpeg62-turbo"),
    ("zlib", "linked", "zlib1g"),
    ("kissfft", "linked", "libkissfft-float131"),
    ("stb (image, image resize, and stb_vorbis, the Vorbis decoder)", "compiled in", "libstb0"),
    ("GLM", "compiled in (headers)", "libglm-dev"),
]


def main():
    out = [ENGINE, "\n", "The program also holds the following software, each under its own licence.\n"]
    for name, how, package in PIECES:
        path = os.path.join("/usr/share/doc", package, "copyright")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        out.append("\n==== %s: %s (Debian package %s) ====\n\n" % (name, how, package))
        out.append(text if text.endswith("\n") else text + "\n")
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
