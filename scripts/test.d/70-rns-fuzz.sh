#!/usr/bin/env bash
# A short, repeatable replay of each Reticulum fuzz target: a fixed seed and number of inputs from a
# fresh corpus, so the test command gives the same answer every time (longer, exploring runs:
# scripts/fuzz_rns.sh with more seconds).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
corpus_root="${BUILD_DIR:-build}/fuzz-rns/corpus"
case "$corpus_root" in /*) ;; *) corpus_root="$root/$corpus_root" ;; esac
rm -rf "$corpus_root"
RNS_FUZZ_RUNS=${RNS_FUZZ_RUNS:-20000} RNS_FUZZ_SEED=${RNS_FUZZ_SEED:-1} bash "$root/scripts/fuzz_rns.sh" "${RNS_FUZZ_SECONDS:-60}"
