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
# close that window, so the game is asked to quit after a few seconds (SDL turns the
# interrupt into its quit event, and the game shuts down normally).
if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ] && [ -z "$SDL_VIDEODRIVER" ]; then
  export SDL_VIDEODRIVER=offscreen
  [ -z "$SDL_AUDIODRIVER" ] && export SDL_AUDIODRIVER=dummy
  exec timeout --preserve-status -s INT -k 5 "${KO_RUN_SECONDS:-4}" "$prog" "$@"
fi
exec "$prog" "$@"
