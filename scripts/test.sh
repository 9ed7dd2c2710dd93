#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# Includes must follow the layer order before anything is built.
bash scripts/check_layers.sh
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
# The fuzz replays below need two clang builds of their own. They are built beside the CTest
# suite, at a lower priority: many of its tests spend their time waiting out time limits, which
# leaves the cores idle. For the same reason CTest runs twice as many tests at once as there are
# cores.
fuzz_log=$(mktemp)
trap 'rm -f "$fuzz_log"' EXIT
(FUZZ_BUILD_ONLY=1 nice -n 10 bash scripts/fuzz_rns.sh && FUZZ_BUILD_ONLY=1 nice -n 10 bash scripts/fuzz_web.sh) \
  > "$fuzz_log" 2>&1 &
fuzz_build=$!
ctest_status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(( $(nproc) * 2 ))" || ctest_status=$?
fuzz_status=0
wait "$fuzz_build" || fuzz_status=$?
if [ "$fuzz_status" -ne 0 ]; then
  cat "$fuzz_log" >&2
  echo "the fuzz targets did not build" >&2
fi
[ "$ctest_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ] || exit 1
# Further suites (browser, mesh), each a script of its own, in name order.
for suite in scripts/test.d/*.sh; do
  [ -f "$suite" ] || continue
  echo "== ${suite##*/}"
  bash "$suite"
done
