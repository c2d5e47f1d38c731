#!/usr/bin/env python3
"""Runs the peer benchmark: the same scene of N rotating 16x16 textured quads in
korvan (bench/peer/korvan) and in the peer engine (bench/peer/love), alternating
the two for each N, and prints a table of frames per second and start-up times.

    python3 bench/peer/run.py <korvan binary> [options]

Builds nothing. Every program runs from an argument vector under SDL's offscreen
video driver and its dummy audio driver. See bench/README.md for what each column
means.
"""
import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("korvan", help="path of the korvan binary")
    p.add_argument("--peer", default="love", help="the peer engine's program (default: love)")
    p.add_argument("--sizes", default="1000,10000,50000", help="comma-separated quad counts")
    p.add_argument("--rounds", type=int, default=3, help="runs of each engine per size (median reported)")
    p.add_argument("--warmup", type=float, default=1.0, help="seconds before measuring")
    p.add_argument("--seconds", type=float, default=5.0, help="seconds measured")
    p.add_argument("--frame-counter", help="the frame counter library (bench/CMakeLists.txt builds "
                   "ko_bench_frame_counter) to count shown frames the same way in both engines")
    p.add_argument("--scene", default="",
                   help="folder below bench/peer holding the scene's korvan/ and love/ (default: the rotating "
                   "quads; \"batch\": one quad batch rewritten every frame)")
    p.add_argument("--peer-scene", default=None,
                   help="folder below bench/peer whose love/ the peer runs (default: the --scene folder), to "
                   "pair a korvan scene with another peer form")
    p.add_argument("--peer-nosleep", action="store_true",
                   help="take the 1 ms sleep out of the peer's stock frame loop")
    p.add_argument("--forms", default="",
                   help="\"all\" (or a comma-separated list of: %s) runs these forms of the rotating quads "
                   "in turn in every round, instead of one korvan scene against one peer form" %
                   ", ".join(f[0] for f in FORMS))
    return p.parse_args()


# The forms of the rotating-quads picture: (name, engine, scene folder, peer loop without its sleep).
FORMS = [
    ("korvan-per-node", "korvan", "", False),
    ("korvan-sprite", "korvan", "sprite", False),
    ("korvan-one-draw", "korvan", "onedraw", False),
    ("korvan-mathv-batch", "korvan", "mathv", False),
    ("peer-stock", "peer", "", False),
    ("peer-no-sleep", "peer", "", True),
    ("peer-spritebatch", "peer", "onedraw", False),
    ("peer-spritebatch-no-sleep", "peer", "onedraw", True),
]
# Ratios printed under the table: (numerator form, denominator form).
FORM_RATIOS = [
    ("korvan-per-node", "peer-stock"),
    ("korvan-per-node", "peer-no-sleep"),
    ("korvan-sprite", "peer-stock"),
    ("korvan-sprite", "peer-no-sleep"),
    ("korvan-one-draw", "peer-no-sleep"),
    ("korvan-mathv-batch", "peer-no-sleep"),
    ("korvan-one-draw", "peer-spritebatch-no-sleep"),
    ("korvan-mathv-batch", "peer-spritebatch-no-sleep"),
    ("korvan-mathv-batch", "peer-spritebatch"),
]


def run_one(argv, env, timeout):
    """Runs argv; returns (seconds to the first-frame marker, fps line fields, shown
    frames line fields, exit status, stderr tail)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            stdin=subprocess.DEVNULL, text=True)
    err_lines = []
    reader = threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True)
    reader.start()
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    first = None
    fps = None
    try:
        for line in proc.stdout:
            if line.startswith("BENCH first_frame") and first is None:
                first = time.monotonic() - start
            elif line.startswith("BENCH fps "):
                w = line.split()
                fps = {"fps": float(w[2]), "frames": int(w[4]), "seconds": float(w[6])}
                # Scenes that time their own update add "update_ms <ms>".
                if "update_ms" in w[:-1]:
                    fps["update_ms"] = float(w[w.index("update_ms") + 1])
        status = proc.wait()
    finally:
        timer.cancel()
    reader.join()
    shown = cpu = calls = None
    for line in err_lines:
        if line.startswith("KO_BENCH_SHOWN "):
            w = line.split()
            frames, secs = int(w[1]), float(w[2])
            if secs > 0:
                shown = frames / secs
            # main-thread CPU seconds and GL calls over the counted frames
            if len(w) > 3 and frames > 0:
                cpu = float(w[3]) / frames
            if len(w) > 4 and frames > 0:
                calls = int(w[4]) / frames
    tail = "".join(l for l in err_lines if not l.startswith("KO_BENCH_SHOWN"))[-2000:]
    if fps is not None:
        fps["gl_calls"] = calls
    return first, fps, shown, cpu, status, tail


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def machine_lines(peer):
    lines = []
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    lines.append("date: " + datetime.date.today().isoformat())
    lines.append("cpu: %s, %d logical cores" % (model, os.cpu_count() or 0))
    # The machine may be shared: a busy one lowers both engines' figures.
    lines.append("load average before the run: %.2f %.2f %.2f" % os.getloadavg())
    try:
        mesa = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libgl1-mesa-dri"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
        lines.append("mesa: %s (llvmpipe under SDL's offscreen driver)" % (mesa or "?"))
    except (OSError, subprocess.SubprocessError):
        pass
    try:
        out = subprocess.run([peer, "--version"], capture_output=True, text=True, timeout=10)
        lines.append("peer: " + (out.stdout.strip() or out.stderr.strip() or "?"))
    except (OSError, subprocess.SubprocessError):
        lines.append("peer: not runnable")
    return lines


def main():
    a = parse_args()
    korvan = os.path.abspath(a.korvan)
    if not os.access(korvan, os.X_OK):
        sys.exit("run.py: %s is not an executable korvan binary" % a.korvan)
    sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    env = dict(os.environ)
    env["SDL_VIDEODRIVER"] = "offscreen"
    env["SDL_AUDIODRIVER"] = "dummy"
    if a.frame_counter:
        lib = os.path.abspath(a.frame_counter)
        if not os.path.isfile(lib):
            sys.exit("run.py: no frame counter library at %s" % a.frame_counter)
        env["LD_PRELOAD"] = lib
        # The counter's window lies inside the script's own: it opens at the first
        # shown frame plus the warm-up, a little after the script's clock starts.
        env["KO_BENCH_SKIP"] = repr(a.warmup)
        env["KO_BENCH_SECONDS"] = repr(a.seconds * 0.8)
    timeout = a.warmup + a.seconds + 120
    if a.forms:
        return run_forms(a, korvan, sizes, env, timeout)
    scene = os.path.join(HERE, a.scene)
    peer_scene = os.path.join(HERE, a.peer_scene if a.peer_scene is not None else a.scene)
    common = [str(a.warmup), str(a.seconds)]

    for line in machine_lines(a.peer):
        print("# " + line)
    print("# scene: %s (peer: %s); %d rounds per size, %.1f s warm-up, %.1f s measured; peer loop: %s" %
          (a.scene or "rotating quads", (a.peer_scene if a.peer_scene is not None else a.scene) or "rotating quads",
           a.rounds, a.warmup, a.seconds, "no sleep" if a.peer_nosleep else "stock"))
    sys.stdout.flush()

    rows = []
    failed = False
    for n in sizes:
        runs = {"korvan": [], "peer": []}
        commands = {
            "korvan": [korvan, os.path.join(scene, "korvan", "main.lua"), str(n)] + common,
            "peer": [a.peer, os.path.join(peer_scene, "love"), str(n)] + common +
                    (["nosleep"] if a.peer_nosleep else []),
        }
        for r in range(a.rounds):
            for name in ("korvan", "peer"):
                first, fps, shown, cpu, status, tail = run_one(commands[name], env, timeout)
                runs[name].append((first, fps, shown, cpu))
                print("# N=%-6d round %d %-6s status %d  first frame %s s  fps %s  shown fps %s" %
                      (n, r + 1, name, status, fmt(first, ".3f"), fmt(fps and fps["fps"], ".2f"),
                       fmt(shown, ".2f")), file=sys.stderr)
                if status != 0 or fps is None:
                    failed = True
                    print("# %s failed; its error output ends with:\n%s" % (name, tail), file=sys.stderr)
                sys.stderr.flush()
        row = {"n": n}
        for name in ("korvan", "peer"):
            row[name + "_first"] = [x[0] for x in runs[name]]
            row[name + "_fps"] = [x[1]["fps"] if x[1] else None for x in runs[name]]
            row[name + "_shown"] = [x[2] for x in runs[name]]
            row[name + "_cpu"] = [x[3] for x in runs[name]]
            row[name + "_update"] = [x[1].get("update_ms") if x[1] else None for x in runs[name]]
        rows.append(row)

    print()
    head = ("| N | korvan fps | peer fps | ratio | korvan shown fps | peer shown fps | ratio "
            "| korvan start ms | peer start ms | ratio | korvan CPU ms/frame | peer CPU ms/frame | ratio |")
    print(head)
    print("|" + "---|" * 13)
    for r in rows:
        cells = ["%d" % r["n"]]
        for key, spec, scale in (("fps", ".1f", 1), ("shown", ".1f", 1), ("first", ".0f", 1000),
                                 ("cpu", ".2f", 1000)):
            k, p = r["korvan_" + key], r["peer_" + key]
            cells.append(fmt(median(k) and median(k) * scale, spec))
            cells.append(fmt(median(p) and median(p) * scale, spec))
            # Each round's two runs ran side by side, so their ratio is the steadier
            # figure on a machine whose load changes.
            cells.append(fmt(median([ratio(x, y) for x, y in zip(k, p)]), ".2f"))
        print("| " + " | ".join(cells) + " |")
    if any(v is not None for r in rows for v in r["korvan_update"] + r["peer_update"]):
        print()
        print("| N | korvan ms per update | peer ms per update | ratio |")
        print("|---|---|---|---|")
        for r in rows:
            k, p = r["korvan_update"], r["peer_update"]
            cells = ["%d" % r["n"], fmt(median(k), ".3f"), fmt(median(p), ".3f"),
                     fmt(median([ratio(x, y) for x, y in zip(k, p)]), ".2f")]
            print("| " + " | ".join(cells) + " |")
    print()
    print("figures are medians over the rounds; a ratio is korvan / peer, the median of the rounds' ratios: "
          "above 1 means korvan shows more frames per second, or for start-up, takes longer")
    return 1 if failed else 0


def run_forms(a, korvan, sizes, env, timeout):
    """Every chosen form in turn in each round, for each N; one table of all."""
    names = [f[0] for f in FORMS] if a.forms == "all" else [x.strip() for x in a.forms.split(",") if x.strip()]
    forms = [f for f in FORMS if f[0] in names]
    if len(forms) != len(names):
        sys.exit("run.py: unknown form in --forms (known: %s)" % ", ".join(f[0] for f in FORMS))
    common = [str(a.warmup), str(a.seconds)]
    for line in machine_lines(a.peer):
        print("# " + line)
    print("# forms: %s; %d rounds per size, %.1f s warm-up, %.1f s measured" %
          (", ".join(f[0] for f in forms), a.rounds, a.warmup, a.seconds))
    sys.stdout.flush()
    failed = False
    results = {}
    for n in sizes:
        for r in range(a.rounds):
            for name, engine, folder, nosleep in forms:
                if engine == "korvan":
                    argv = [korvan, os.path.join(HERE, folder, "korvan", "main.lua"), str(n)] + common
                else:
                    argv = [a.peer, os.path.join(HERE, folder, "love"), str(n)] + common + (["nosleep"] if nosleep else [])
                first, fps, shown, cpu, status, tail = run_one(argv, env, timeout)
                results.setdefault((n, name), []).append(
                    (first, shown, cpu, fps and fps.get("gl_calls"), fps and fps["fps"]))
                print("# N=%-6d round %d %-26s status %d  first frame %s s  shown fps %s" %
                      (n, r + 1, name, status, fmt(first, ".3f"), fmt(shown, ".1f")), file=sys.stderr)
                if status != 0 or fps is None:
                    failed = True
                    print("# %s failed; its error output ends with:\n%s" % (name, tail), file=sys.stderr)
                sys.stderr.flush()
    print()
    print("| N | form | shown fps | main-thread CPU ms per frame | GL calls per frame | start to first frame ms |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        for name, _, _, _ in forms:
            rs = results[(n, name)]
            print("| %d | %s | %s | %s | %s | %s |" % (
                n, name, fmt(median([x[1] for x in rs]), ".1f"),
                fmt(median([x[2] for x in rs]) and median([x[2] for x in rs]) * 1000, ".2f"),
                fmt(median([x[3] for x in rs]), ".1f"),
                fmt(median([x[0] for x in rs]) and median([x[0] for x in rs]) * 1000, ".0f")))
    pairs = [(k, p) for k, p in FORM_RATIOS if k in names and p in names]
    if pairs:
        print()
        print("| N | forms | shown fps ratio | start-up ratio |")
        print("|---|---|---|---|")
        for n in sizes:
            for k, p in pairs:
                kr, pr = results[(n, k)], results[(n, p)]
                # the runs of one round ran side by side: their ratio is the steadier figure
                fps_ratio = median([ratio(x[1], y[1]) for x, y in zip(kr, pr)])
                start_ratio = median([ratio(x[0], y[0]) for x, y in zip(kr, pr)])
                print("| %d | %s / %s | %s | %s |" % (n, k, p, fmt(fps_ratio, ".2f"), fmt(start_ratio, ".2f")))
    print()
    print("figures are medians over the rounds; a ratio is the median of the rounds' ratios (shown fps above 1: "
          "the first form shows more frames; start-up above 1: it takes longer to its first frame)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
