#!/bin/sh
# tools/install-deps.sh run | test [--list]
# Installs the Debian packages a command needs, if missing:
#   run   building the program and running a game (tools/dev.sh run, make run);
#   test  all of run, and what the test suite, the cross builds and the fuzz targets need
#         (tools/dev.sh test, make test).
# --list prints the packages of the group, one a line, and installs nothing.
set -e

# Building korvan and running a game, headless too (Mesa's offscreen GL).
RUN_PACKAGES="make cmake ninja-build g++ pkg-config \
  libluajit-5.1-dev libsdl2-dev libglm-dev glslang-dev libstb-dev zlib1g-dev \
  libfreetype-dev libpng-dev libjpeg62-turbo-dev libkissfft-dev libsleef-dev \
  libgl1-mesa-dri libegl-mesa0"

# Only the test suite (on top of the run group), one line per need: the test scripts
# and outside readers of our files; the other Lua VMs and the reference interpreter;
# GoogleTest and the benchmarks; the fuzz build and the corpus replay under valgrind;
# the pack and audio tests; X and GL for the window tests; the Windows pieces under
# wine; the web package in a browser; the Android host under the JVM.
TEST_PACKAGES="\
  python3 zip unzip libxml2-utils locales iproute2 \
  liblua5.1-0-dev liblua5.2-dev lua5.3 \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang libclang-rt-dev valgrind \
  fonts-dejavu-core vorbis-tools \
  libgl-dev xvfb xauth \
  g++-mingw-w64-x86-64 wine wine64 \
  nodejs emscripten chromium \
  default-jdk-headless libgles-dev libegl-dev android-platform-frameworks-native-headers"

group=""
list=""
for arg in "$@"; do
  case "$arg" in
    run | test) group=$arg ;;
    --list) list=1 ;;
    *) echo "usage: tools/install-deps.sh run|test [--list]" >&2; exit 2 ;;
  esac
done
case "$group" in
  run) PACKAGES="$RUN_PACKAGES" ;;
  test) PACKAGES="$RUN_PACKAGES $TEST_PACKAGES" ;;
  *) echo "usage: tools/install-deps.sh run|test [--list]" >&2; exit 2 ;;
esac

if [ -n "$list" ]; then
  for p in $PACKAGES; do echo "$p"; done
  exit 0
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "These Debian packages are missing. As root, run:" >&2
    echo "  apt-get update && apt-get install -y$missing" >&2
    exit 1
  fi
  SUDO=sudo
fi
echo "Installing:$missing"
# apt and dpkg print hundreds of progress lines; keep them in a log shown only on failure.
log=$(mktemp)
if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
rm -f "$log"
