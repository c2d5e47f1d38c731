#!/bin/sh
# Runs bench/math_ops.lua on every VM build found under build/ (build/luajit,
# build/lua51, build/lua52), each inside a real engine.
cd "$(dirname "$0")/.." || exit 1
for vm in luajit lua51 lua52; do
  runner="build/$vm/tests/ko_lua_test"
  [ -x "$runner" ] || { echo "$vm: not built ($runner missing)"; continue; }
  echo "== $vm"
  "$runner" bench/math_ops.lua | grep -v "passed, .* failed"
done
