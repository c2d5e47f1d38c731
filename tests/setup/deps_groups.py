#!/usr/bin/env python3
"""The set-up commands install what each needs, and the run command nothing the tests alone need.

usage: deps_groups.py CHECKOUT

Runs `sh tools/dev.sh run` and `sh tools/dev.sh test` of a copy of the checkout's tools on
a stand-in fresh machine: dpkg-query reports nothing installed, and apt-get, sudo and
make only record how they were called. Then compares what each would have installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

# What only the tests, the cross builds and the fuzz targets use.
TEST_ONLY = ["wine", "wine64", "g++-mingw-w64-x86-64", "emscripten", "chromium", "nodejs",
             "default-jdk-headless", "android-platform-frameworks-native-headers", "libgles-dev", "clang",
             "libclang-rt-dev", "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "xvfb", "xauth",
             "liblua5.1-0-dev", "liblua5.2-dev", "lua5.3", "vorbis-tools", "fonts-dejavu-core", "valgrind"]
# What building and running the program cannot do without.
RUN_NEEDS = ["cmake", "ninja-build", "g++", "pkg-config", "libluajit-5.1-dev", "libsdl2-dev", "glslang-dev",
             "libfreetype-dev", "libpng-dev", "libjpeg62-turbo-dev", "libkissfft-dev", "libsleef-dev", "libstb-dev", "libglm-dev",
             "zlib1g-dev", "libgl1-mesa-dri", "libegl-mesa0"]

FAKES = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "apt-get": "#!/bin/sh\necho \"$*\" >> \"$KO_RECORD/apt-get\"\n",
    "sudo": "#!/bin/sh\nexec \"$@\"\n",
    "make": "#!/bin/sh\necho \"$*\" >> \"$KO_RECORD/make\"\n",
}


def fresh_machine_run(checkout, command):
    work = tempfile.mkdtemp(prefix="ko_deps_")
    tree = os.path.join(work, "checkout")
    shutil.copytree(os.path.join(checkout, "tools"), os.path.join(tree, "tools"))
    fakes = os.path.join(work, "bin")
    record = os.path.join(work, "record")
    os.mkdir(fakes)
    os.mkdir(record)
    for name, text in FAKES.items():
        path = os.path.join(fakes, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"], KO_RECORD=record)
    r = subprocess.run(["sh", "tools/dev.sh", command], cwd=tree, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("dev.sh %s failed: %s%s" % (command, r.stdout, r.stderr))

    def lines(name):
        path = os.path.join(record, name)
        return open(path).read().splitlines() if os.path.exists(path) else []

    installs = [l.split() for l in lines("apt-get") if l.split()[:1] == ["install"]]
    if len(installs) != 1:
        sys.exit("dev.sh %s: expected one apt-get install, got %r" % (command, lines("apt-get")))
    packages = [w for w in installs[0][1:] if not w.startswith("-")]
    make_calls = lines("make")
    shutil.rmtree(work)
    return packages, make_calls


def listed(checkout, group):
    r = subprocess.run(["sh", os.path.join(checkout, "tools/install-deps.sh"), group, "--list"],
                       capture_output=True, text=True, check=True)
    return r.stdout.split()


def main():
    checkout = sys.argv[1]
    failures = []
    run, run_make = fresh_machine_run(checkout, "run")
    test, test_make = fresh_machine_run(checkout, "test")
    if run_make != ["run"] or test_make != ["test"]:
        failures.append("make was called as %r and %r" % (run_make, test_make))
    for p in TEST_ONLY:
        if p in run:
            failures.append("the run command installs %s, which only the tests need" % p)
        if p not in test:
            failures.append("the test command does not install %s" % p)
    for p in RUN_NEEDS:
        if p not in run:
            failures.append("the run command does not install %s" % p)
    if not set(run) < set(test):
        failures.append("the test command misses run packages: %s" % sorted(set(run) - set(test)))
    if len(set(test)) != len(test):
        failures.append("a package is listed twice: %s" % sorted(p for p in set(test) if test.count(p) > 1))
    if listed(checkout, "run") != run or sorted(listed(checkout, "test")) != sorted(test):
        failures.append("--list differs from what is installed")
    if failures:
        sys.exit("\n".join(failures))
    print("run installs %d packages, test %d more" % (len(run), len(test) - len(run)))


if __name__ == "__main__":
    main()
