#!/usr/bin/env bash
# Installs the browser suite's dependencies into tests/e2e/node_modules from the committed lock
# file: playwright-core and puppeteer-core (drivers only: neither downloads a browser; the suite
# drives Debian's Chromium and Firefox ESR) and web-ext (which lints the browser extension as
# Firefox's add-on tools do). Quick when the installed copy matches the lock file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
suite="$root/tests/e2e"
stamp="$suite/node_modules/.installed-lock"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: the browser suite cannot be installed" >&2
  exit 1
fi
lock_sum=$(sha256sum "$suite/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ] && [ -f "$suite/node_modules/playwright-core/package.json" ] \
  && [ -f "$suite/node_modules/puppeteer-core/package.json" ] && [ -x "$suite/node_modules/.bin/web-ext" ]; then
  exit 0
fi
(cd "$suite" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --silent --no-audit --no-fund --ignore-scripts)
echo "$lock_sum" > "$stamp"
