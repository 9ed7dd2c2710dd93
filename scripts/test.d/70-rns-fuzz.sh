#!/usr/bin/env bash
# A brief run of each Reticulum fuzz target (longer runs: scripts/fuzz_rns.sh with more seconds).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$root/scripts/fuzz_rns.sh" "${RNS_FUZZ_SECONDS:-15}"
