#!/usr/bin/env bash
# ONNX Runtime has no Debian 12 package. Where the system has libonnxruntime-dev, the build uses it.
# Otherwise this puts the official C/C++ headers (Debian 13's libonnxruntime-dev, unpacked, not
# installed) and the official Linux runtime (from the onnxruntime-node npm package) into
# third_party/onnxruntime. Versions are pinned; a second run with everything present does nothing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest="$root/third_party/onnxruntime"
HEADERS_VERSION=1.21.0+dfsg-1
RUNTIME_VERSION=1.21.0
stamp="$dest/.installed-$HEADERS_VERSION-$RUNTIME_VERSION"

if [ -f /usr/include/onnxruntime/onnxruntime_cxx_api.h ]; then
  exit 0
fi
if [ -f "$stamp" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Fetching ONNX Runtime headers $HEADERS_VERSION and runtime $RUNTIME_VERSION"

# Headers: a throw-away apt state that reuses this machine's own Debian mirror with the
# trixie suite, so nothing about the system's package sources changes.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(awk '/^URIs:/ && $2 ~ /debian\/?$/ {print $2; exit}' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/ && $i ~ /debian\/?$/) { print $i; exit } }' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "Cannot find a Debian mirror in the apt sources of this machine" >&2
  exit 1
fi
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/sources.list"
apt_opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o "Dir::Etc::sourceparts=$work/parts"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" download -qq "libonnxruntime-dev=$HEADERS_VERSION")
dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/deb"

# Runtime: npm checks the package's integrity hash on the way in.
(cd "$work" && npm pack --silent "onnxruntime-node@$RUNTIME_VERSION" >/dev/null)
mkdir -p "$work/npm"
tar -xzf "$work/onnxruntime-node-$RUNTIME_VERSION.tgz" -C "$work/npm"
lib=$(find "$work/npm" -path '*linux/x64/libonnxruntime.so.1' | head -n 1)
if [ -z "$lib" ]; then
  echo "onnxruntime-node $RUNTIME_VERSION has no Linux x64 runtime" >&2
  exit 1
fi

rm -rf "$dest"
mkdir -p "$dest/include" "$dest/lib"
cp -r "$work/deb/usr/include/onnxruntime/." "$dest/include/"
cp "$lib" "$dest/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
touch "$stamp"
