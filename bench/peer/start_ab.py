#!/usr/bin/env python3
"""Start to first frame of one scene, for several korvan binaries and the peer, in
alternating rounds: the time from spawning the program to its "BENCH first_frame" line.

    python3 bench/peer/start_ab.py <N> <rounds> sprite|per-node <korvan binary>... [peer]

"peer" in the list runs the peer engine's scene (love bench/peer/love). Each korvan run
closes after a few steps. Prints each binary's median, minimum and maximum in ms."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    if len(sys.argv) < 5 or sys.argv[3] not in ("sprite", "per-node"):
        print(__doc__)
        return 2
    n, rounds, scene, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    folder = os.path.join(HERE, "sprite" if scene == "sprite" else "", "korvan")
    env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy")
    times = {p: [] for p in programs}
    for _ in range(rounds):
        for p in programs:
            if p == "peer":
                argv = ["love", os.path.join(HERE, "love"), n, "0", "0.2"]
            else:
                argv = [p, os.path.join(folder, "main.lua"), n, "0", "0.2", "3"]
            start = time.monotonic()
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
            first = None
            for line in proc.stdout:
                if first is None and line.startswith("BENCH first_frame"):
                    first = (time.monotonic() - start) * 1000
            proc.wait()
            times[p].append(first if first is not None else float("nan"))
    for p in programs:
        t = times[p]
        print("%-45s median %.0f ms  min %.0f  max %.0f" % (p, statistics.median(t), min(t), max(t)))
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
