#!/bin/sh
# Runs bench/json.lua on every VM build found under build/ (build/luajit, build/lua51,
# build/lua52), each inside a real engine. Needs lua-cjson and lua-dkjson.
cd "$(dirname "$0")/.." || exit 1
for vm in luajit lua51 lua52; do
  runner="build/$vm/tests/ko_lua_test"
  [ -x "$runner" ] || { echo "$vm: not built ($runner missing)"; continue; }
  "$runner" bench/json.lua | grep -v "passed, .* failed"
done
