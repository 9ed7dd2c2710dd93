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

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev libboost-dev libcurl4-openssl-dev libgumbo-dev nlohmann-json3-dev
  libcli11-dev libutf8proc-dev libhnswlib-dev libmsgpack-cxx-dev libssl-dev libsodium-dev
  libbz2-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-onnx python3-numpy python3-cryptography
  clang iproute2 nodejs npm
)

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

cmake_args=(-S . -B "$build_dir" -G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake_args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
# shellcheck disable=SC2206
cmake_args+=(${CMAKE_ARGS:-})
cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"
