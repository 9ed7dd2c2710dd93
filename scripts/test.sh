#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# Includes must follow the layer order before anything is built.
bash scripts/check_layers.sh
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
# Further suites (browser, mesh), each a script of its own, in name order.
for suite in scripts/test.d/*.sh; do
  [ -f "$suite" ] || continue
  echo "== ${suite##*/}"
  bash "$suite"
done
