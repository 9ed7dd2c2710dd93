#!/usr/bin/env bash
# Crash-consistency check with many kill moments: builds the program and the app test suite, then
# kills the program (SIGKILL) at seeded random moments during an import of 100 pages, the
# synchronisation of a large subscription and a reindex, and checks the database and the pages
# after each restart (tests/app/crash_test.cpp). Needs root for the import's network namespace.
#
# Usage: scripts/crash_check.sh [rounds per scenario (default 20)] [seed (default: from the clock)]
#   BUILD_DIR  build directory (default build)
# A failing run prints its seed; run again with that seed to repeat the same kill moments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-20}
seed=${2:-$(date +%s)}
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$build_dir" --target murelin test_app

echo "== crash check: $rounds round(s) per scenario, seed $seed"
start=$(date +%s)
status=0
MURELIN_CRASH_ROUNDS="$rounds" MURELIN_CRASH_SEED="$seed" \
  "$build_dir/tests/test_app" --gtest_filter='CrashTest.*' || status=$?
echo "== crash check took $(( $(date +%s) - start )) s (seed $seed, $rounds round(s) per scenario)"
exit "$status"
