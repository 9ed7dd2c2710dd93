#!/usr/bin/env bash
# Builds the Reticulum stack's libFuzzer targets (tests/fuzz/rns, with clang) and runs each for a
# bounded time. A target that finds a crash or a broken property fails the script; its input is
# left in the build directory (crash-*) for a look.
#
# Usage: scripts/fuzz_rns.sh [seconds per target (default 60)] [build directory (default build/fuzz-rns)]
#   FUZZ_BUILD_ONLY=1   builds the targets and runs none (the test command builds them early)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build_dir=${2:-${BUILD_DIR:-build}/fuzz-rns}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
source "$root/scripts/lib/ccache.sh"

cmake -S "$root/tests/fuzz/rns" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${ccache_args[@]+"${ccache_args[@]}"}" > /dev/null
cmake --build "$build_dir"
[ "${FUZZ_BUILD_ONLY:-}" = 1 ] && exit 0

# Findings of an earlier run were for a look then; this run reports only its own.
rm -f "$build_dir"/crash-* "$build_dir"/leak-* "$build_dir"/timeout-* 2> /dev/null || true
failed=0
for source in "$root"/tests/fuzz/rns/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${seconds}s)"
  # Memory and input size are bounded so a run stays within what the machine allows.
  # RNS_FUZZ_RUNS and RNS_FUZZ_SEED make a run repeatable: the same inputs every time.
  repeatable=()
  [ -n "${RNS_FUZZ_RUNS:-}" ] && repeatable+=(-runs="$RNS_FUZZ_RUNS")
  [ -n "${RNS_FUZZ_SEED:-}" ] && repeatable+=(-seed="$RNS_FUZZ_SEED")
  if ! (cd "$build_dir" && ./"$name" -max_total_time="$seconds" "${repeatable[@]}" -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=0 "$corpus" 2>&1 | tail -n 5); then
    failed=1
  fi
  if ls "$build_dir"/crash-* "$build_dir"/leak-* "$build_dir"/timeout-* > /dev/null 2>&1; then
    echo "$name found a failure:" "$build_dir"/crash-* "$build_dir"/leak-* "$build_dir"/timeout-* 2> /dev/null
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "fuzz: $(ls "$root"/tests/fuzz/rns/fuzz_*.cpp | wc -l) passed, 0 failed"
