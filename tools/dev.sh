#!/bin/sh
# tools/dev.sh run | test: installs what is missing for that command (tools/install-deps.sh
# run, or test for everything else), then builds and runs the example or every test.
set -e
cd "$(dirname "$0")/.."
case "$1" in
  run | build) sh tools/install-deps.sh run ;;
  *) sh tools/install-deps.sh test ;;
esac
exec make "$@"
