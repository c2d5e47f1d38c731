#!/bin/sh
# bench/peer/run.sh <korvan binary> [run.py options]: the frame-rate and start-up
# comparison against the peer engine. Installs the peer (Debian's love) when it is
# missing, then runs bench/peer/run.py, which builds nothing. CI runs no benchmark,
# so the peer is installed here and not by tools/install-deps.sh.
set -e
if [ $# -lt 1 ]; then
  echo "usage: bench/peer/run.sh <korvan binary> [--rounds N] [--sizes 1000,10000] [--frame-counter LIB] ..." >&2
  exit 2
fi
if ! command -v love >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y love || { apt-get update && apt-get install -y love; }
  else
    sudo apt-get install -y love
  fi
fi
exec python3 "$(dirname "$0")/run.py" "$@"
