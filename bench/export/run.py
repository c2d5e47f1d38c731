#!/usr/bin/env python3
"""data.pak export against Info-ZIP on the same tree of small files.

usage: bench/export/run.py <korvan> [--sizes 200,2000] [--rounds 5]

For each size it writes a project of that many small Lua files (main.lua among them),
then, round after round, times `korvan export -datapak` and `zip -9 -r -q` over the same
tree, one right after the other, and prints the medians and the median of the ratios.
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
    p.add_argument("--sizes", default="200,2000")
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    korvan = os.path.abspath(a.korvan)
    if not shutil.which("zip"):
        sys.exit("zip (Info-ZIP) is needed")
    print("| files | korvan s | zip -9 s | ratio | korvan bytes | zip bytes |")
    print("| --- | --- | --- | --- | --- | --- |")
    for n in [int(s) for s in a.sizes.split(",")]:
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "tree")
            out = os.path.join(tmp, "out")
            os.mkdir(tree)
            os.mkdir(out)
            make_tree(tree, n)
            pak, zipf = os.path.join(out, "data.pak"), os.path.join(out, "tree.zip")
            ko_times, zip_times, ratios = [], [], []
            for _ in range(a.rounds):
                for f in (pak, zipf):
                    if os.path.exists(f):
                        os.remove(f)
                k = timed([korvan, "export", "-datapak", "-o", pak], tree)
                z = timed(["zip", "-9", "-r", "-q", zipf, "."], tree)
                ko_times.append(k)
                zip_times.append(z)
                ratios.append(k / z)
            print("| %d | %.3f | %.3f | %.2f | %d | %d |" % (
                n, statistics.median(ko_times), statistics.median(zip_times), statistics.median(ratios),
                os.path.getsize(pak), os.path.getsize(zipf)))


if __name__ == "__main__":
    main()
