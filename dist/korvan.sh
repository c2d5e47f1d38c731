#!/bin/sh
# Starts the game beside this script with the libraries shipped with it, from the
# game's own directory, so it opens its data.pak whatever directory it is run from.
cd "$(dirname "$0")" || exit 1
case "$(uname -m)" in
    x86_64 | amd64) arch=x86_64 ;;
    *) arch=i686 ;;
esac
LD_LIBRARY_PATH="$PWD/lib.$arch${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
exec "./$(basename "$0").$arch" "$@"
