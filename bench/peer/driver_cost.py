#!/usr/bin/env python3
"""The driver's own cost of a korvan scene's frames, against korvan's whole frame.

    python3 bench/peer/driver_cost.py <korvan binary> --frame-counter LIB [options]

For each N: runs the scene once with the graphics call log on (-gllog), takes the
last whole frame of that log, and builds a program from it (the log's own set-up,
then that frame's calls replayed over and over) with the system compiler against
SDL2 and libGL. The replay's main-thread CPU per frame is what the driver costs for
exactly korvan's calls, with no engine and no script around them. The scene then
runs again with the shown-frame counter, which gives korvan's main-thread CPU per
shown frame. Also prints the GL calls per frame, counted in the log.

Builds nothing of korvan; every program runs from an argument vector under SDL's
offscreen video driver and its dummy audio driver.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

# The frame counter's report is read as the peer benchmark reads it.
sys.dont_write_bytecode = True
from run import median, run_one  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
END_FRAME = re.compile(r"^\s*// =+ END FRAME (\d+) =+\s*$")
GL_CALL = re.compile(r"\bgl[A-Z][A-Za-z0-9]*\s*\(")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("korvan", help="path of the korvan binary")
    p.add_argument("--frame-counter", required=True, help="the frame counter library (ko_bench_frame_counter)")
    p.add_argument("--scene", default="", help="folder below bench/peer holding korvan/main.lua (default: "
                   "the per-node rotating quads)")
    p.add_argument("--sizes", default="1000,10000,50000", help="comma-separated quad counts")
    p.add_argument("--replays", type=int, default=60, help="frames the replay times")
    p.add_argument("--seconds", type=float, default=4.0, help="seconds korvan's frames are counted")
    p.add_argument("--rounds", type=int, default=3, help="alternating rounds of replay and korvan per size")
    p.add_argument("--cxx", default=os.environ.get("CXX", "c++"), help="compiler for the replay")
    return p.parse_args()


def env_for_run():
    env = dict(os.environ)
    env["SDL_VIDEODRIVER"] = "offscreen"
    env["SDL_AUDIODRIVER"] = "dummy"
    return env


def capture(argv, cwd=None, env=None, timeout=600):
    r = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def split_log(text):
    """Returns (set-up through the first frame, the last whole frame) of a call log."""
    lines = text.split("\n")
    ends = [i for i, line in enumerate(lines) if END_FRAME.match(line)]
    if len(ends) < 3:
        return None, None
    setup = "\n".join(lines[:ends[0] + 1])
    frame = "\n".join(lines[ends[-2] + 1:ends[-1]])
    # The log opens its window at a fixed size; the replay's must be the scene's, or
    # the driver would clip away what falls outside and cost less than it does.
    m = re.search(r"glViewport\(0, 0, (\d+), (\d+)\);", frame)
    if m:
        setup = setup.replace("SDL_WINDOWPOS_UNDEFINED, 640, 480,",
                              "SDL_WINDOWPOS_UNDEFINED, %s, %s," % (m.group(1), m.group(2)), 1)
    return setup, frame


def replay_source(setup, frame, replays):
    # The frame's calls go in a lambda so that the repeated body is compiled once.
    return "\n".join([
        "#include <time.h>",
        "#include <stdio.h>",
        setup,
        "auto ko_frame = [&]() {",
        frame,
        "};",
        "for (int i = 0; i < 5; i++) ko_frame();",
        "glFinish();",
        "timespec c0, c1, w0, w1;",
        "clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);",
        "clock_gettime(CLOCK_MONOTONIC, &w0);",
        "for (int i = 0; i < %d; i++) ko_frame();" % replays,
        "clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);",
        "clock_gettime(CLOCK_MONOTONIC, &w1);",
        "double cpu = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;",
        "double wall = (w1.tv_sec - w0.tv_sec) * 1e3 + (w1.tv_nsec - w0.tv_nsec) / 1e6;",
        "printf(\"DRIVER cpu_ms %%.4f wall_ms %%.4f\\n\", cpu / %d, wall / %d);" % (replays, replays),
        "SDL_Quit();",
        "return 0;",
        "}",
        "",
    ])


def sdl_flags():
    try:
        code, cflags, _ = capture(["sdl2-config", "--cflags"])
        code2, libs, _ = capture(["sdl2-config", "--libs"])
        if code == 0 and code2 == 0:
            return shlex.split(cflags), shlex.split(libs)
    except OSError:
        pass
    return ["-I/usr/include/SDL2", "-D_REENTRANT"], ["-lSDL2"]


def build_replay(a, scene_main, n, work):
    """GL calls per frame and the replay program's path, or an error text."""
    # Logging slows a frame down with its size: enough seconds for a few whole frames.
    seconds = max(0.5, n / 10000.0)
    code, out, err = capture([a.korvan, "-gllog", scene_main, str(n), "0", "%.1f" % seconds], cwd=work,
                             env=env_for_run())
    log_path = os.path.join(work, "korvan_gllog.txt")
    if code != 0 or not os.path.isfile(log_path):
        return None, None, "korvan -gllog status %d: %s" % (code, err[-500:])
    with open(log_path, encoding="utf-8", errors="replace") as f:
        setup, frame = split_log(f.read())
    if frame is None:
        return None, None, "the log holds fewer than three frames"
    calls = len(GL_CALL.findall(frame))
    src = os.path.join(work, "replay.cpp")
    with open(src, "w") as f:
        f.write(replay_source(setup, frame, a.replays))
    cflags, libs = sdl_flags()
    exe = os.path.join(work, "replay")
    code, out, err = capture([a.cxx, "-O0", "-w", "-o", exe, src] + cflags + libs + ["-lGL"], timeout=1800)
    if code != 0:
        return calls, None, "compile failed: %s" % err[-500:]
    return calls, exe, None


def replay_cost(exe, work):
    """The replay's main-thread CPU ms per frame, or None."""
    code, out, err = capture([exe], cwd=work, env=env_for_run())
    m = re.search(r"DRIVER cpu_ms ([0-9.]+) wall_ms ([0-9.]+)", out)
    return float(m.group(1)) if code == 0 and m else None


def korvan_cost(a, scene_main, n):
    """korvan's main-thread CPU ms per shown frame and its shown fps, or Nones."""
    env = env_for_run()
    env["LD_PRELOAD"] = os.path.abspath(a.frame_counter)
    env["KO_BENCH_SKIP"] = "1.0"
    env["KO_BENCH_SECONDS"] = repr(a.seconds)
    _, _, shown, cpu, _, _ = run_one([a.korvan, scene_main, str(n), "1", str(a.seconds + 0.5)], env,
                                     a.seconds + 120)
    return (cpu * 1e3 if cpu is not None else None), shown


def main():
    a = parse_args()
    a.korvan = os.path.abspath(a.korvan)
    scene_main = os.path.join(HERE, a.scene, "korvan", "main.lua")
    if not os.path.isfile(scene_main):
        sys.exit("driver_cost.py: no %s" % scene_main)
    print("# scene: %s; the replay times %d frames; korvan counted for %.1f s; %d alternating rounds" %
          (a.scene or "rotating quads, per node", a.replays, a.seconds, a.rounds))
    rows = []
    for n in [int(s) for s in a.sizes.split(",") if s.strip()]:
        with tempfile.TemporaryDirectory(prefix="ko_driver_cost_") as work:
            calls, exe, error = build_replay(a, scene_main, n, work)
            if error:
                print("# N=%d: %s" % (n, error))
            drivers, korvans, ratios = [], [], []
            for r in range(a.rounds):
                d = replay_cost(exe, work) if exe else None
                k, fps = korvan_cost(a, scene_main, n)
                drivers.append(d)
                korvans.append(k)
                ratios.append(k / d if k and d else None)
                print("# N=%-6d round %d  GL calls %s  driver CPU ms %s  korvan CPU ms %s  korvan shown fps %s" %
                      (n, r + 1, calls, d and "%.3f" % d, k and "%.3f" % k, fps and "%.1f" % fps))
                sys.stdout.flush()
        rows.append((n, calls, median(drivers), median(korvans), median(ratios)))
    print()
    print("| N | GL calls per frame | driver CPU ms per frame | korvan CPU ms per frame | korvan / driver |")
    print("|---|---|---|---|---|")
    for n, calls, d, k, r in rows:
        print("| %d | %s | %s | %s | %s |" % (n, "-" if calls is None else calls, "-" if d is None else "%.3f" % d,
                                            "-" if k is None else "%.3f" % k, "-" if r is None else "%.2f" % r))
    print()
    print("figures are medians over the rounds; the ratio is the median of the rounds' ratios")


if __name__ == "__main__":
    main()
