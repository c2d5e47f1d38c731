#!/bin/sh
# tools/run-example.sh <korvan> <example dir> [args...]: runs an example project
# from its own directory, the way a game maker runs a project.
set -e
if [ $# -lt 2 ]; then
  echo "usage: tools/run-example.sh <korvan> <example dir> [args...]" >&2
  exit 2
fi
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$2
shift 2
# With no display, SDL's offscreen driver still gives an OpenGL context.
if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ] && [ -z "$SDL_VIDEODRIVER" ]; then
  export SDL_VIDEODRIVER=offscreen
fi
cd "$dir"
exec "$prog" "$@"
