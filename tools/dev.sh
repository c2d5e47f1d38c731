#!/bin/sh
# tools/dev.sh run | test: installs what is missing, then builds and runs the example or every test.
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
exec make "$@"
