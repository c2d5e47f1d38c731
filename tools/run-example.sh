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
cd "$dir"
# With no display, SDL's offscreen driver still gives an OpenGL context; nobody can
# close that window, so the example closes it itself after a few seconds
# (KO_EXAMPLE_SECONDS). The interrupt and the kill are only a fallback for games
# that do not, and SIGINT may be ignored when this runs in the background.
if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ] && [ -z "$SDL_VIDEODRIVER" ]; then
  export SDL_VIDEODRIVER=offscreen
  [ -z "$SDL_AUDIODRIVER" ] && export SDL_AUDIODRIVER=dummy
  secs=${KO_RUN_SECONDS:-4}
  export KO_EXAMPLE_SECONDS="$secs"
  exec timeout --preserve-status -s INT -k 5 "$((secs + 10))" "$prog" "$@"
fi
exec "$prog" "$@"
