#!/usr/bin/env bash
# Hugging Face's own tokenizer library (prebuilt Node binding), used by the semantic tests as the
# reference that our tokenizer's output is compared with. Test-only; never linked into the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dest="$root/third_party/tokenizers-ref"
version=0.23.2
if [ -f "$dest/.installed-$version" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: the tokenizer comparison test will be skipped" >&2
  exit 0
fi
mkdir -p "$dest"
npm install --silent --no-audit --no-fund --prefix "$dest" "tokenizers@$version"
touch "$dest/.installed-$version"
