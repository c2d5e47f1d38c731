#!/usr/bin/env python3
"""Runs a program as on a player's machine that has only the system libraries.

usage: player_machine.py SYSTEM_LIST [--hide DIR]... -- PROGRAM [ARGS...]

In a private mount namespace the system's library directory is replaced by one that
shows only the libraries SYSTEM_LIST (dist/linux_system_libs.txt) names, with everything
those load in turn (directly, or the GPU driver modules of the dri directory); every other
directory the loader searches and every --hide directory is covered by an empty one; then
PROGRAM replaces this process.
Exits 77 when this machine refuses a mount namespace.
"""
import ctypes
import fnmatch
import os
import subprocess
import sys
import tempfile

LIB_DIR = "/usr/lib/x86_64-linux-gnu"
# Directories that belong to system libraries: the GPU drivers, glibc's character set
# converters, the sound server client's private libraries, libdrm's device table.
SYSTEM_SUBDIRS = ["dri", "gbm", "gconv", "pulseaudio", "libdrm"]
# The modules of those the GL stack opens by path: the GL drivers and buffer backends
# (not the video decoders beside them).
DRIVER_MODULES = ["dri/*_dri.so", "gbm/*.so"]
CLONE_NEWNS = 0x00020000
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18


def system_patterns(path):
    patterns = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                patterns.append(line.split()[0])
    return patterns


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def visible_names(patterns):
    names = os.listdir(LIB_DIR)
    keep = set()
    todo = [n for n in names if any(fnmatch.fnmatchcase(n, p) for p in patterns)]
    for sub in SYSTEM_SUBDIRS:
        d = os.path.join(LIB_DIR, sub)
        if os.path.isdir(d):
            for root, _, files in os.walk(d):
                rel = [os.path.relpath(os.path.join(root, f), LIB_DIR) for f in files]
                todo += [r for r in rel if any(fnmatch.fnmatchcase(r, m) for m in DRIVER_MODULES)]
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        path = os.path.join(LIB_DIR, name)
        if not os.path.exists(path):
            # A private library found through its user's run path.
            inside = [os.path.join(s, name) for s in SYSTEM_SUBDIRS if os.path.exists(os.path.join(LIB_DIR, s, name))]
            todo += inside
            continue
        if "/" not in name:
            keep.add(name)
            keep.add(os.path.basename(os.path.realpath(path)))
        real = os.path.realpath(path)
        if os.path.isfile(real):
            todo += needed(real)
    return keep


def other_library_dirs():
    """Every other directory the loader searches (its configuration's, /usr/local/lib)."""
    dirs = ["/usr/local/lib"]
    conf = "/etc/ld.so.conf.d"
    for name in sorted(os.listdir(conf)) if os.path.isdir(conf) else []:
        with open(os.path.join(conf, name)) as f:
            dirs += [l.strip() for l in f if l.strip().startswith("/")]
    real_lib = os.path.realpath(LIB_DIR)
    return [d for d in dirs if os.path.realpath(d) != real_lib and not os.path.realpath(d).startswith(real_lib + "/")]


def main():
    args = sys.argv[1:]
    if "--" not in args or not args:
        sys.exit(__doc__)
    split = args.index("--")
    opts, command = args[:split], args[split + 1:]
    patterns = system_patterns(opts[0])
    hide = [opts[i + 1] for i in range(1, len(opts) - 1) if opts[i] == "--hide"]
    keep = visible_names(patterns)

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]

    def mount(source, target, fstype, flags):
        if libc.mount(source, target.encode(), fstype, flags, None) != 0:
            e = ctypes.get_errno()
            sys.exit("mount %s: %s" % (target, os.strerror(e)))

    if libc.unshare(CLONE_NEWNS) != 0:
        print("unshare --mount refused: " + os.strerror(ctypes.get_errno()), file=sys.stderr)
        sys.exit(77)
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    stage = tempfile.mkdtemp(prefix="ko_player_")
    mount(b"tmpfs", stage, b"tmpfs", 0)
    orig, shown = os.path.join(stage, "orig"), os.path.join(stage, "shown")
    os.mkdir(orig)
    os.mkdir(shown)
    mount(LIB_DIR.encode(), orig, None, MS_BIND)
    for name in sorted(keep) + [s for s in SYSTEM_SUBDIRS if os.path.isdir(os.path.join(orig, s))]:
        os.symlink(os.path.join(orig, name), os.path.join(shown, name))
    mount(shown.encode(), LIB_DIR, None, MS_BIND)
    for d in hide + other_library_dirs():
        if os.path.isdir(d):
            mount(b"tmpfs", d, b"tmpfs", 0)
    sys.stdout.flush()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
