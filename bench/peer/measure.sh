#!/bin/sh
# bench/peer/measure.sh [run.py options]: the frame figures of bench/README.md in one go.
# Builds build/bench (LuaJIT, -DKO_BUILD_BENCH=ON, no tests), runs the micro-benchmark
# over the recording graphics stand-in, the alternating run of every form against the
# peer with the shown-frame counter, then the driver's own cost of korvan's frames.
set -e
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DKO_LUA_VM=luajit -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKO_BUILD_BENCH=ON -DKO_BUILD_TESTS=OFF >/dev/null
ninja -C build/bench korvan ko_draw_nodes_bench ko_bench_frame_counter >/dev/null
echo "== draw nodes on the recording graphics stand-in"
build/bench/bench/ko_draw_nodes_bench
echo
echo "== every form against the peer"
bench/peer/run.sh build/bench/korvan --frame-counter build/bench/bench/ko_bench_frame_counter.so --forms all "$@"
echo
for scene in "" onedraw mathv; do
  echo "== the driver's own cost: ${scene:-per node}"
  python3 bench/peer/driver_cost.py build/bench/korvan --scene "$scene" \
    --frame-counter build/bench/bench/ko_bench_frame_counter.so
done
