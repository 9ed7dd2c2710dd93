#!/usr/bin/env bash
# The whole CTest suite again under AddressSanitizer + UndefinedBehaviorSanitizer, then under
# ThreadSanitizer (scripts/sanitize.sh; each in a build directory of its own).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$root/scripts/sanitize.sh" all
