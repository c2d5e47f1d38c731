#!/bin/sh
# Starts the game beside this script with the libraries shipped with it, from the
# game's own directory, so it opens its data.pak whatever directory it is run from.
# Started through a symbolic link, the game is where the link leads.
self=$0
while [ -L "$self" ]; do
    link=$(readlink "$self") || exit 1
    case $link in
        /*) self=$link ;;
        *) self=$(dirname "$self")/$link ;;
    esac
done
cd "$(dirname "$self")" || exit 1
case "$(uname -m)" in
    x86_64 | amd64) arch=x86_64 ;;
    *) arch=i686 ;;
esac
# The bundled libraries come before the system's.
LD_LIBRARY_PATH="$PWD/lib.$arch${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
exec "./$(basename "$self").$arch" "$@"
