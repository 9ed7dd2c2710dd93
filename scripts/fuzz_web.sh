#!/usr/bin/env bash
# Builds the web side's libFuzzer targets (tests/fuzz/web, with clang) and runs each for a
# bounded time. A target that finds a crash, a broken property or a slow input fails the script;
# its input is left in the build directory (crash-*, timeout-*) for a look.
#
# Usage: scripts/fuzz_web.sh [seconds per target (default 60)] [build directory (default build/fuzz-web)]
#   FUZZ_BUILD_ONLY=1   builds the targets and runs none (the test command builds them early)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build_dir=${2:-${BUILD_DIR:-build}/fuzz-web}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
source "$root/scripts/lib/ccache.sh"

cmake -S "$root/tests/fuzz/web" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${ccache_args[@]+"${ccache_args[@]}"}" > /dev/null
cmake --build "$build_dir"
[ "${FUZZ_BUILD_ONLY:-}" = 1 ] && exit 0

# Findings of an earlier run were for a look then; this run reports only its own.
rm -f "$build_dir"/crash-* "$build_dir"/leak-* "$build_dir"/timeout-* "$build_dir"/slow-unit-* 2> /dev/null || true
failed=0
for source in "$root"/tests/fuzz/web/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  corpus="$build_dir/corpus/$name"
  seeds="$root/tests/fuzz/web/seeds/$name"
  mkdir -p "$corpus"
  # Markup needs room to nest deeply; the other inputs are short texts.
  max_len=4096
  case "$name" in fuzz_extract | fuzz_readable_copy) max_len=32768 ;; esac
  echo "== $name (${seconds}s)"
  # Memory, input size and time per input are bounded so a run stays within what the machine
  # allows and a slow input counts as a finding. WEB_FUZZ_RUNS and WEB_FUZZ_SEED make a run
  # repeatable: the same inputs every time.
  repeatable=()
  if [ -n "${WEB_FUZZ_RUNS:-}" ]; then
    # A markup input takes many times as long as a short text: a quarter as many of them.
    runs=$WEB_FUZZ_RUNS
    case "$name" in fuzz_extract | fuzz_readable_copy) runs=$((runs / 4)) ;; esac
    repeatable+=(-runs="$runs")
  fi
  [ -n "${WEB_FUZZ_SEED:-}" ] && repeatable+=(-seed="$WEB_FUZZ_SEED")
  inputs=("$corpus")
  [ -d "$seeds" ] && inputs+=("$seeds")
  # A target's dictionary: pieces of input the mutations splice in whole.
  dictionary=()
  dict="$root/tests/fuzz/web/dicts/$name.dict"
  [ -f "$dict" ] && dictionary+=(-dict="$dict")
  log="$build_dir/$name.log"
  if (cd "$build_dir" && ./"$name" -max_total_time="$seconds" "${repeatable[@]}" "${dictionary[@]}" -rss_limit_mb=2048 \
        -max_len="$max_len" -timeout=10 -print_final_stats=1 "${inputs[@]}" > "$log" 2>&1); then
    grep -E '^(Done|stat::peak_rss_mb)' "$log" || true
  else
    tail -n 20 "$log"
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
echo "fuzz: $(ls "$root"/tests/fuzz/web/fuzz_*.cpp | wc -l) passed, 0 failed"
