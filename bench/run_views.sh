#!/bin/sh
# Runs bench/views.lua on every VM build found under build/.
cd "$(dirname "$0")/.." || exit 1
for vm in luajit lua51 lua52; do
  runner=build/$vm/tests/ko_lua_test
  [ -x "$runner" ] || continue
  echo "== $vm"
  "$runner" bench/views.lua | grep -v 'passed, '
done
