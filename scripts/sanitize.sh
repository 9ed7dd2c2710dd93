#!/usr/bin/env bash
# Builds the tree with sanitizers and runs the tests under them:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, the whole CTest suite (build-asan)
#   thread   ThreadSanitizer, the same suite (build-tsan): the gateway's threads, the connection
#            pool, the preload and reindex threads and the Reticulum transport all run in it
# Any report fails the run: sanitizers stop the program at their first finding.
#
# Usage: scripts/sanitize.sh [address|thread|all (default all)]
#   SANITIZE_JOBS=n   parallel CTest jobs (default: number of cores)
# Expects the packages of scripts/setup.sh (run it first on a fresh machine).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
which=${1:-all}
jobs=${SANITIZE_JOBS:-$(nproc)}

source "$root/scripts/lib/ccache.sh"

# -O1 keeps the instrumented build quick to compile while stack traces stay readable.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DMURELIN_BENCH=OFF "${ccache_args[@]+"${ccache_args[@]}"}" "$@" > /dev/null
}

run_address() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  configure build-asan -DMURELIN_SANITIZE=ON
  cmake --build build-asan
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

run_thread() {
  echo "== ThreadSanitizer"
  configure build-tsan -DMURELIN_TSAN=ON
  cmake --build build-tsan
  # Lock-order checking is off: hnswlib's parallel insert holds the inserted element's lock while
  # it takes its neighbours' and the entry-point lock, and the reverse elsewhere. That is safe
  # (an element is reached only at levels where it is already linked, and it is linked from the
  # top down) but TSan reports every such pair, and deadlock reports cannot be suppressed by
  # frame. A real deadlock of ours still shows as a test that hangs past its timeout.
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:detect_deadlocks=0:suppressions=$root/scripts/tsan.supp} \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '^CrashTest[.]'
  # (The crash tests kill whole processes to check what the database keeps; they hold no
  # threads of interest and under TSan take minutes. They run in the other two builds.)
}

case "$which" in
  address) run_address ;;
  thread) run_thread ;;
  all) run_address; run_thread ;;
  *) echo "usage: $0 [address|thread|all]" >&2; exit 2 ;;
esac
