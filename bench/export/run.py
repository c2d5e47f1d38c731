#!/usr/bin/env python3
"""data.pak export against Info-ZIP on the same tree of small files.

usage: bench/export/run.py <korvan> [--sizes 200,2000,5000] [--rounds 5]

For each size it writes a project of that many small Lua files (main.lua among them),
then, round after round, times `korvan export -datapak`, `zip -9 -r -q` and `zip -6 -r -q`
over the same tree, one right after the other, and prints the medians and the medians of
the ratios.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_tree(root, n):
    rng = random.Random(n)
    words = ["local", "function", "return", "end", "if", "then", "ko", "node", "x", "y", "angle", "speed"]
    with open(os.path.join(root, "main.lua"), "w") as f:
        f.write("print('bench')\n")
    for i in range(n - 1):
        size = rng.randint(200, 1200)
        text = []
        while sum(len(w) + 1 for w in text) < size:
            text.append(rng.choice(words))
        with open(os.path.join(root, "m%05d.lua" % i), "w") as f:
            f.write(" ".join(text) + "\n")


def timed(args, cwd):
    start = time.perf_counter()
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("korvan")
    p.add_argument("--sizes", default="200,2000,5000")
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    korvan = os.path.abspath(a.korvan)
    if not shutil.which("zip"):
        sys.exit("zip (Info-ZIP) is needed")
    print("| files | korvan s | zip -9 s | zip -6 s | korvan / zip -9 | korvan / zip -6 | korvan bytes | zip -9 bytes |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for n in [int(s) for s in a.sizes.split(",")]:
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "tree")
            out = os.path.join(tmp, "out")
            os.mkdir(tree)
            os.mkdir(out)
            make_tree(tree, n)
            pak, zip9, zip6 = (os.path.join(out, f) for f in ("data.pak", "tree9.zip", "tree6.zip"))
            ko_times, zip9_times, zip6_times, ratios9, ratios6 = [], [], [], [], []
            for _ in range(a.rounds):
                for f in (pak, zip9, zip6):
                    if os.path.exists(f):
                        os.remove(f)
                k = timed([korvan, "export", "-datapak", "-o", pak], tree)
                z9 = timed(["zip", "-9", "-r", "-q", zip9, "."], tree)
                z6 = timed(["zip", "-6", "-r", "-q", zip6, "."], tree)
                ko_times.append(k)
                zip9_times.append(z9)
                zip6_times.append(z6)
                ratios9.append(k / z9)
                ratios6.append(k / z6)
            print("| %d | %.3f | %.3f | %.3f | %.2f | %.2f | %d | %d |" % (
                n, statistics.median(ko_times), statistics.median(zip9_times), statistics.median(zip6_times),
                statistics.median(ratios9), statistics.median(ratios6), os.path.getsize(pak), os.path.getsize(zip9)))


if __name__ == "__main__":
    main()
