#!/bin/sh
# Runs every libFuzzer target of a KO_FUZZ build: first once over its seed and
# regression corpora, then for SECONDS of new inputs. Any crash, sanitizer report,
# leak or timeout fails the run and leaves the input in BUILD/fuzz-artifacts/.
#   tools/run-fuzz.sh BUILD [SECONDS] [NAME...]
# CI uses 25 seconds a target; a longer hunt is the same command with more, e.g.
#   tools/run-fuzz.sh build/fuzz 3600 script
# New inputs that add coverage go to BUILD/fuzz-corpus/NAME/, not into the repo; an
# input that failed belongs in tests/fuzz/regressions/NAME/ once the fault is mended.
set -e
build=$(cd "$1" && pwd)
seconds=${2:-25}
[ $# -ge 2 ] && shift 2 || shift $#
src=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz
bin=$build/tests/fuzz
names="$*"
if [ -z "$names" ]; then
  for p in "$bin"/fuzz_*; do names="$names ${p##*/fuzz_}"; done
fi
out=$build/fuzz-artifacts
mkdir -p "$out"
for name in $names; do
  prog=$bin/fuzz_$name
  [ -x "$prog" ] || { echo "no fuzz target $name in $bin"; exit 1; }
  dirs=$src/corpus/$name
  [ -d "$src/regressions/$name" ] && dirs="$dirs $src/regressions/$name"
  log=$out/$name.log
  echo "== $name: corpora, then $seconds s of new inputs"
  if ! "$prog" -runs=0 -rss_limit_mb=4096 -artifact_prefix="$out/$name-" $dirs >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz target $name failed on its corpora (log in $log)"
    exit 1
  fi
  mkdir -p "$build/fuzz-corpus/$name"
  if ! "$prog" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$out/$name-" "$build/fuzz-corpus/$name" $dirs >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz target $name failed (the input and $name.log are in $out/)"
    exit 1
  fi
  grep -a "^stat::number_of_executed_units\|^stat::average_exec_per_sec" "$log"
done
