#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a layer it must not depend on. Each folder
# is one layer (src/mesh/rns/ apart from the rest of src/mesh/); a file may include its own
# layer's headers and those of the layers listed for it below, nothing else. The CMake targets
# of src/CMakeLists.txt link in the same order. A layer's testing.h (hooks for tests) is
# included by no other layer's source.
#
# Usage: scripts/check_layers.sh [source directory (default: src/ of this checkout)]
# Prints one line per offending include ("file:line: layer includes path") and exits 1 when
# there is any.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src=${1:-$root/src}

# Each layer and the layers below it that it may use.
declare -A allowed=(
  [base]=""
  [store]="base"
  [mesh/rns]="base"
  [web]="base store"
  [semantic]="base store web"
  [library]="base store web semantic"
  [mesh]="base store web semantic library mesh/rns"
  [pages]="base store web semantic library mesh/rns mesh"
  [app]="base store web semantic library mesh/rns mesh pages"
)

# The layer of a path relative to src/ (a file or an include): its first folder, or mesh/rns.
layer_of() {
  case "$1" in
    mesh/rns/*) echo "mesh/rns" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

failed=0
while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  layer=$(layer_of "$relative")
  if [ -z "$layer" ] || [ -z "${allowed[$layer]+set}" ]; then
    echo "$relative: not in a layer folder (${!allowed[*]})"
    failed=1
    continue
  fi
  while IFS=: read -r line included; do
    target=$(layer_of "$included")
    [ "$target" = "$layer" ] && continue
    # A layer's testing.h holds hooks for tests; only the layer that defines them includes it.
    if [ "${included##*/}" = "testing.h" ]; then
      echo "src/$relative:$line: $layer includes the test hooks \"$included\""
      failed=1
      continue
    fi
    if [ -z "$target" ] || [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "src/$relative:$line: $layer includes \"$included\""
      failed=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$failed" -ne 0 ]; then
  echo "check_layers: includes against the layer order (see src/CMakeLists.txt)"
  exit 1
fi
echo "check_layers: every include points down"
