#!/usr/bin/env python3
"""Cross-builds the Windows pieces with mingw-w64 and runs them under wine.

  wine_run.py build SOURCE_DIR BUILD_DIR   configure and build, make the wine prefix
  wine_run.py tests BUILD_DIR              run ko_win_tests.exe, check its files
  wine_run.py probe BUILD_DIR              run ko_win_probe.exe with non-ASCII arguments

The wine prefix (about 700 MB, a new one takes about 10 s) is KO_WINEPREFIX when set,
so that several build trees share one, else one in the build directory. The build
step makes it under a lock, so the runs that follow, and other trees, never race to
create it.
"""
import fcntl
import os
import shutil
import subprocess
import sys


def wine_prefix(build_dir):
    return os.path.abspath(os.environ.get("KO_WINEPREFIX") or os.path.join(build_dir, "wineprefix"))


def wine_env(build_dir):
    env = dict(os.environ)
    env["WINEPREFIX"] = wine_prefix(build_dir)
    env["WINEDEBUG"] = "-all"
    # No Mono or Gecko installer: nothing here needs them, and they would download.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # wine turns the Unix arguments and file names into UTF-16 by the locale's charset.
    env["LC_ALL"] = "C.UTF-8"
    return env


def run(cmd, **kw):
    print("+", " ".join(os.fsdecode(c) for c in cmd), flush=True)
    return subprocess.run(cmd, **kw)


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def make_prefix(prefix, env):
    # wineboot has been seen to fail at once, saying nothing, on a loaded machine: it is
    # tried again, with wine's error messages on.
    for _ in range(3):
        shutil.rmtree(prefix, ignore_errors=True)
        r = run(["wine", "wineboot", "--init"], env=env)
        if r.returncode == 0:
            return
        print("wineboot exited with %d" % r.returncode, flush=True)
        if os.path.isdir(prefix):
            run(["wineserver", "-k"], env=env)
        env = dict(env)
        env.pop("WINEDEBUG", None)
    fail("wineboot")


def build(source_dir, build_dir):
    for tool in ("x86_64-w64-mingw32-g++", "wine"):
        if not shutil.which(tool):
            fail(tool + " is missing (tools/install-deps.sh installs it)")
    toolchain = os.path.join(source_dir, "cmake", "mingw-w64.cmake")
    if run(["cmake", "-S", source_dir, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_TOOLCHAIN_FILE=" + toolchain]).returncode != 0:
        fail("configure")
    if run(["cmake", "--build", build_dir, "-j", "2"]).returncode != 0:
        fail("build")
    env = wine_env(build_dir)
    prefix = env["WINEPREFIX"]
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # The mark is written once wineboot has finished; a half-made prefix (an
        # interrupted run) is made again.
        ready = os.path.join(prefix, "ko-ready")
        if not os.path.isfile(ready):
            make_prefix(prefix, env)
            open(ready, "w").close()


def tests(build_dir):
    work = fresh_dir(os.path.join(build_dir, "work-tests"))
    r = run(["wine", os.path.join(build_dir, "ko_win_tests.exe")], cwd=work, env=wine_env(build_dir),
            stdout=subprocess.PIPE, text=True)
    print(r.stdout, end="")
    if r.returncode != 0:
        fail("ko_win_tests.exe exited with %d" % r.returncode)
    last = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
    if not last.endswith(" passed, 0 failed") or last.startswith("0 "):
        fail("unexpected summary: %r" % last)
    # What the Windows side wrote, seen from here: CR LF from the text write only,
    # and names that are their UTF-8 names.
    want = {
        "text-\u00dc.txt".encode(): b"one\r\ntwo\r\n\r\nend",
        "binary-\u00dc.bin".encode(): b"one\ntwo\n\nend",
    }
    names = sorted(os.listdir(work.encode()))
    if names != sorted(want):
        fail("files left behind: %r, want %r" % (names, sorted(want)))
    for name, data in want.items():
        with open(os.path.join(work.encode(), name), "rb") as f:
            got = f.read()
        if got != data:
            fail("%s holds %r, want %r" % (name, got, data))
    print("files checked:", b", ".join(sorted(want)).decode())


def probe(build_dir):
    work = fresh_dir(os.path.join(build_dir, "work-probe"))
    # Bytes, so that the arguments and the name are UTF-8 whatever Python's own locale.
    out = "probe-\u00c4rger-\u65e5\u672c.txt".encode()
    args = [a.encode() for a in ("hello world", "\u00dcber", "\u65e5\u672c\u8a9e", "\U0001F600")]
    r = run([b"wine", os.path.join(build_dir, "ko_win_probe.exe").encode(), out] + args, cwd=work,
            env=wine_env(build_dir))
    if r.returncode != 0:
        fail("ko_win_probe.exe exited with %d" % r.returncode)
    path = os.path.join(work.encode(), out)
    if not os.path.exists(path):
        fail("no file %r; the probe left %r" % (out, os.listdir(work.encode())))
    with open(path, "rb") as f:
        got = f.read()
    want = b"".join(a + b"\r\n" for a in args)
    if got != want:
        fail("%s holds %r, want %r" % (out, got, want))
    print("probe file checked:", repr(got))


if __name__ == "__main__":
    paths = [os.path.abspath(p) for p in sys.argv[2:]]
    if len(sys.argv) == 4 and sys.argv[1] == "build":
        build(*paths)
    elif len(sys.argv) == 3 and sys.argv[1] == "tests":
        tests(*paths)
    elif len(sys.argv) == 3 and sys.argv[1] == "probe":
        probe(*paths)
    else:
        fail("usage: wine_run.py build SOURCE_DIR BUILD_DIR | tests BUILD_DIR | probe BUILD_DIR")
