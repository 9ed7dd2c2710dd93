#!/usr/bin/env bash
# Installs the corpus of real HTML for bench_extract (the Python documentation as Debian
# packages it, several hundred Sphinx pages) and prints the folder that holds it.
#
#   build/bench/bench_extract "$(bash bench/fetch_corpus.sh)"
set -euo pipefail
package=python3.11-doc
folder=/usr/share/doc/python3.11/html
if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$package" >&2
fi
echo "$folder"
