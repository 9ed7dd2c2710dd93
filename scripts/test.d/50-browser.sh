#!/usr/bin/env bash
# The browser suite: every tests/e2e/*.test.mjs file, run by Node's test runner, each starting
# build/murelin (or $BUILD_DIR/murelin) with fresh homes and driving Debian's Chromium headless,
# and, for the extension's Firefox tests, Debian's Firefox ESR (skipped, with a line saying so,
# where it is not installed).
#
# When it may (as root), the suite runs inside a network namespace of its own: only its loopback
# interface exists there, carrying E2E_PAGE_HOST besides 127.0.0.1, so nothing the browser or the server does
# can leave the machine, and a test page server on E2E_PAGE_HOST is a fetch target that the
# fetcher's private-network guard allows. Without the namespace, tests that need that page
# server are skipped (under CI=true the suite fails instead). Any failing test fails this script.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac

export MURELIN_BINARY="$build_dir/murelin"
export MURELIN_PAGE_SERVER="$build_dir/tests/test_page_server"
export MURELIN_SOURCE_DIR="$root"
export MURELIN_CHROMIUM="${MURELIN_CHROMIUM:-/usr/bin/chromium}"
for needed in "$MURELIN_BINARY" "$MURELIN_PAGE_SERVER" "$MURELIN_CHROMIUM" tests/e2e/node_modules/playwright-core/package.json \
  tests/e2e/node_modules/puppeteer-core/package.json; do
  if [ ! -e "$needed" ]; then
    echo "browser suite: $needed is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
done

export MURELIN_FIREFOX="${MURELIN_FIREFOX:-/usr/bin/firefox-esr}"
if [ ! -x "$MURELIN_FIREFOX" ]; then
  echo "browser suite: no Firefox at $MURELIN_FIREFOX; the extension's Firefox tests are skipped"
fi

shopt -s nullglob
tests=(tests/e2e/*.test.mjs)
if [ ${#tests[@]} -eq 0 ]; then
  echo "browser suite: no tests"
  exit 0
fi
run_suite=(node --test --test-concurrency=1 "${tests[@]}")

page_host=198.18.0.1
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -euc '
    ip link set lo up
    ip addr add "$0/32" dev lo
    export E2E_PAGE_HOST="$0"
    exec "$@"' "$page_host" "${run_suite[@]}"
fi
if [ "${CI:-}" = true ]; then
  # Under CI a green run must not hide tests that did not run.
  echo "browser suite: no network namespace (needs root); under CI=true that fails the suite" >&2
  exit 1
fi
echo "browser suite: no network namespace (needs root); tests that fetch pages are skipped"
exec "${run_suite[@]}"
