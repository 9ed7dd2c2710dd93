#!/usr/bin/env bash
# A short, repeatable replay of each web fuzz target: a fixed seed and number of inputs from a
# fresh corpus (plus the checked-in seeds), so the test command gives the same answer every
# time (longer, exploring runs: scripts/fuzz_web.sh with more seconds).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
corpus_root="${BUILD_DIR:-build}/fuzz-web/corpus"
case "$corpus_root" in /*) ;; *) corpus_root="$root/$corpus_root" ;; esac
rm -rf "$corpus_root"
WEB_FUZZ_RUNS=${WEB_FUZZ_RUNS:-20000} WEB_FUZZ_SEED=${WEB_FUZZ_SEED:-1} bash "$root/scripts/fuzz_web.sh" "${WEB_FUZZ_SECONDS:-60}"
