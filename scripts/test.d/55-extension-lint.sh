#!/usr/bin/env bash
# Checks the browser extension the way Firefox's add-on tools do (web-ext lint, installed with the
# browser suite's npm dependencies): an error fails the test command. Its one warning is expected:
# Firefox ignores background.service_worker, which is there for Chromium.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
web_ext="$root/tests/e2e/node_modules/.bin/web-ext"
if [ ! -x "$web_ext" ]; then
  echo "extension lint: web-ext is missing (run scripts/setup.sh)" >&2
  exit 1
fi
"$web_ext" lint --source-dir "$root/extension" --self-hosted --no-input --no-config-discovery
