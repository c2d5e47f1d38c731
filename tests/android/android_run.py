#!/usr/bin/env python3
"""Builds the Android host (libkorvan.so, Lua 5.1) in its own tree and runs its tests.

  android_run.py build SOURCE_DIR BUILD_DIR   configure and build the tree
  android_run.py tests BUILD_DIR              run the tree's tests (the JVM scenarios, the time step)
"""
import subprocess
import sys


def run(cmd):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd).returncode


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "build":
        source_dir, build_dir = sys.argv[2], sys.argv[3]
        if run(["cmake", "-S", source_dir, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DKO_ANDROID_HOST=ON", "-DKO_LUA_VM=lua51"]) != 0:
            sys.exit("FAIL: configure")
        if run(["cmake", "--build", build_dir, "-j", "2"]) != 0:
            sys.exit("FAIL: build")
    elif len(sys.argv) == 3 and sys.argv[1] == "tests":
        if run(["ctest", "--test-dir", sys.argv[2], "--output-on-failure", "-j", "2"]) != 0:
            sys.exit("FAIL: tests")
    else:
        sys.exit(__doc__)


main()
