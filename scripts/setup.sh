#!/usr/bin/env bash
# Installs what Murelin needs on a Debian 12 machine, then configures and builds it.
# Safe to run again: every step checks first and does nothing when its work is done.
#
#   scripts/setup.sh            install, configure, build (build/murelin)
#   BUILD_DIR=dir scripts/setup.sh   build elsewhere (sanitizer builds, side-by-side work)
#   CMAKE_ARGS="..."            extra arguments for the CMake configure step
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build_dir=${BUILD_DIR:-build}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Debian packages, one per line, in scripts/packages/*.txt (each part of the system lists its own).
mapfile -t packages < <(cat scripts/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian's package; any npm on the PATH will do.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/fetch_onnxruntime.sh
# Further set-up steps (reference tools for tests, fixtures), each idempotent, in name order.
for hook in scripts/setup.d/*.sh; do
  [ -f "$hook" ] && bash "$hook"
done

cmake_args=(-S . -B "$build_dir" -G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake_args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
# ccache keeps compiled objects between builds and build directories (the sanitizer and fuzz builds
# use it too), so a rebuild after a small change or in a fresh clone reuses what did not change.
source scripts/lib/ccache.sh
cmake_args+=("${ccache_args[@]+"${ccache_args[@]}"}")
# shellcheck disable=SC2206
cmake_args+=(${CMAKE_ARGS:-})
cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"
