#!/usr/bin/env bash
# Installs a corpus of real HTML for bench_extract and prints a folder that holds it.
#
#   build/bench/bench_extract "$(bash bench/fetch_corpus.sh)"          # mixed generators
#   build/bench/bench_extract "$(bash bench/fetch_corpus.sh python)"   # Sphinx only
#
# The mixed corpus is the HTML documentation of Debian packages made by different generators,
# so that extraction is measured on markup unlike the Sphinx pages of the Python docs. The
# printed folder is a new temporary folder holding one symbolic link per package, named after
# it; bench_extract reports each package and the whole.
set -euo pipefail

# package  folder of its HTML  generator
mixed=(
  "postgresql-doc-15 /usr/share/doc/postgresql-doc-15/html DocBook"
  "libglib2.0-doc /usr/share/doc/libglib2.0-doc gtk-doc"
  "libopus-doc /usr/share/doc/libopus-dev/html Doxygen"
  "git-doc /usr/share/doc/git-doc AsciiDoc"
  "sqlite3-doc /usr/share/doc/sqlite3 hand-made"
  "libffi-dev /usr/share/doc/libffi-dev/html Texinfo"
)
python=("python3.11-doc /usr/share/doc/python3.11/html Sphinx")

case "${1:-mixed}" in
  mixed) entries=("${mixed[@]}") ;;
  python) entries=("${python[@]}") ;;
  *) echo "usage: $0 [mixed|python]" >&2; exit 2 ;;
esac

missing=()
for entry in "${entries[@]}"; do
  read -r package _ _ <<<"$entry"
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [ "${#entries[@]}" -eq 1 ]; then
  read -r _ folder _ <<<"${entries[0]}"
  echo "$folder"
  exit 0
fi
corpus=$(mktemp -d -t murelin-corpus.XXXXXX)
for entry in "${entries[@]}"; do
  read -r package folder generator <<<"$entry"
  ln -s "$folder" "$corpus/$package"
  echo "$package: $generator, $(find -L "$folder" -name '*.html' | wc -l) pages" >&2
done
echo "$corpus"
