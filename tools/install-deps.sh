#!/bin/sh
# Installs the Debian packages the build, the tests and the examples need, if missing.
set -e
PACKAGES="make cmake ninja-build g++ pkg-config python3 zip unzip \
  libluajit-5.1-dev liblua5.1-0-dev liblua5.2-dev \
  libsdl2-dev libglm-dev glslang-dev libstb-dev zlib1g-dev libfreetype-dev libpng-dev libjpeg62-turbo-dev \
  fonts-dejavu-core lua5.3 \
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev \
  libgl1-mesa-dri libegl-mesa0 libgl-dev xvfb xauth \
  g++-mingw-w64-x86-64 wine wine64 \
  nodejs locales iproute2 \
  emscripten chromium libxml2-utils \
  vorbis-tools libkissfft-dev libsleef-dev \
  default-jdk-headless libgles-dev libegl-dev android-platform-frameworks-native-headers"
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
