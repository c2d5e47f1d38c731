#!/usr/bin/python3
"""Runs bench/mathv.lua through two builds' ko_lua_test in alternating rounds (old, new,
old, new, ...) beside numpy's same operations, and prints the median ns per element of
each with the ratios new / numpy and old / numpy. For before/after figures of a change;
asserts nothing. Usage: bench/compare_builds.py OLD_BUILD_DIR NEW_BUILD_DIR [ROUNDS]"""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mathv_run  # noqa: E402  (numpy's figures and the row list)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def figures(build):
    runner = os.path.join(build, "tests", "ko_lua_test")
    out = subprocess.run([runner, os.path.join(ROOT, "bench", "mathv.lua")], capture_output=True, text=True,
                         check=False).stdout
    return {p[1]: float(p[2]) for p in (l.split() for l in out.splitlines()) if len(p) == 3 and p[0] == "BENCH"}


def main():
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    runs = {"old": [], "new": [], "numpy": []}
    for _ in range(rounds):
        runs["old"].append(figures(old))
        runs["numpy"].append(mathv_run.numpy_figures())
        runs["new"].append(figures(new))
    med = {k: {key: statistics.median(r[key] for r in v if key in r) for key in v[0]} for k, v in runs.items()}
    print(f"numpy {mathv_run.np.__version__}, kernels: {mathv_run.numpy_kernels()}")
    print(f"{'case':<48} {'old':>8} {'new':>8} {'numpy':>8} {'old/np':>7} {'new/np':>7}")
    for key, peer, what in mathv_run.ROWS:
        if key in med["new"] and key in med["old"]:
            o, n, p = med["old"][key], med["new"][key], med["numpy"][peer]
            print(f"{what:<48} {o:8.3f} {n:8.3f} {p:8.3f} {o / p:7.2f} {n / p:7.2f}")


if __name__ == "__main__":
    main()
