#!/bin/sh
# Installs the Debian packages the build, the tests and the examples need, if missing.
set -e
PACKAGES="make cmake ninja-build g++ pkg-config python3 zip unzip \
  libluajit-5.1-dev liblua5.1-0-dev liblua5.2-dev \
  libsdl2-dev libglm-dev glslang-dev libstb-dev zlib1g-dev libfreetype-dev libpng-dev libjpeg62-turbo-dev \
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev \
  libgl1-mesa-dri libegl-mesa0 libgl-dev xvfb xauth"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
