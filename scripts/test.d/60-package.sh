#!/usr/bin/env bash
# The Debian package: builds it from the existing build (cmake --build build --target package),
# checks its control fields and file list, unpacks it with dpkg-deb -x into a temporary root
# (nothing is installed), runs the unpacked program's --version and starts it with a fresh home on
# a free port, checks the user unit with systemd-analyze verify, and runs lintian, which must
# find no error. Needs no root; as root it runs in a network namespace of its own, where only
# loopback exists. The started program is kept off the mesh either way: its Reticulum
# configuration has the automatic interface off and a transport node on a closed loopback port.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac

if [ -z "${MURELIN_PACKAGE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- env MURELIN_PACKAGE_NETNS=1 bash "${BASH_SOURCE[0]}"
fi
if [ -n "${MURELIN_PACKAGE_NETNS:-}" ]; then ip link set lo up; fi

fail() { echo "package: $*" >&2; exit 1; }

version=$(tr -d '[:space:]' < VERSION)
deb="$build_dir/murelin_${version}_amd64.deb"
rm -f "$deb"
cmake --build "$build_dir" --target package > "$build_dir/package.log" 2>&1 ||
  fail "cmake --build --target package failed:$(tail -n 20 "$build_dir/package.log" | sed 's/^/\n  /')"
[ -f "$deb" ] || fail "$deb was not made"

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = murelin ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"
depends=$(field Depends)
for needed in libc6 libstdc++6 libsqlite3-0 libcurl4 libgumbo libpoppler-cpp libsodium ca-certificates; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends: lacks $needed: $depends"
done

# File list: exactly these files and links (directories aside).
bundled_runtime=""
if [ ! -f /usr/include/onnxruntime/onnxruntime_cxx_api.h ]; then bundled_runtime=./usr/lib/murelin/lib/libonnxruntime.so.1; fi
expected=$(printf '%s\n' ./usr/bin/murelin ./usr/lib/murelin/VERSION ./usr/lib/murelin/murelin $bundled_runtime \
  ./usr/lib/systemd/user/murelin.service ./usr/share/doc/murelin/changelog.gz ./usr/share/doc/murelin/copyright \
  ./usr/share/man/man1/murelin.1.gz | sort)
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 !~ /^d/ {print $6}' <<< "$listing" | sort)
[ "$actual" = "$expected" ] || fail "file list differs:$(diff <(echo "$expected") <(echo "$actual") | sed 's/^/\n  /')"
grep -q ' ./usr/bin/murelin -> ../lib/murelin/murelin$' <<< "$listing" || fail "/usr/bin/murelin is not the link to the program"

# The unpacked program: its own ONNX Runtime, its version, and a start.
dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/bin/murelin"
if [ -n "$bundled_runtime" ]; then
  # ldd of the file itself: run through the loader by a link's path, $ORIGIN would be the link's folder.
  libraries=$(ldd "$work/root/usr/lib/murelin/murelin")
  grep -q "libonnxruntime.so.1 => $work/root/usr/lib/murelin/lib/libonnxruntime.so.1" <<< "$libraries" ||
    fail "the unpacked program does not load the packaged ONNX Runtime: $(grep onnx <<< "$libraries")"
fi
# Outside any checkout, so the version comes from the packaged VERSION file.
[ "$(cd "$work" && "$program" --version)" = "Murelin $version" ] || fail "--version printed: $(cd "$work" && "$program" --version)"

home="$work/home"
mkdir -p "$home/.murelin" "$home/.reticulum"
sqlite3 "$home/.murelin/index.db" "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
  INSERT INTO settings VALUES ('transport_host', '127.0.0.1'), ('transport_port', '1'), ('semantic_search', '0');"
cat > "$home/.reticulum/config" <<'CONFIG'
[reticulum]
  enable_transport = False
  share_instance = No

[logging]
  loglevel = 2

[interfaces]
  [[Default Interface]]
    type = AutoInterface
    enabled = No

  [[TCP Transport]]
    type = TCPClientInterface
    enabled = yes
    target_host = 127.0.0.1
    target_port = 1
CONFIG
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# A fresh home starts the model download: it goes to a closed loopback port, never off the machine.
(cd "$work" && HOME="$home" RNS_CONFIG_DIR="$home/.reticulum" HF_ENDPOINT=http://127.0.0.1:9 exec "$program" --port "$port" > "$work/out" 2>&1) &
pid=$!
for _ in $(seq 300); do
  grep -q '^Murelin running!$' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || fail "the unpacked program ended:$(sed 's/^/\n  /' "$work/out")"
  sleep 0.1
done
grep -q "^Open http://localhost:$port in your browser$" "$work/out" || fail "no start-up lines:$(sed 's/^/\n  /' "$work/out")"
search_page=$(curl -sf "http://127.0.0.1:$port/") || fail "the unpacked program did not answer"
grep -q 'pages indexed' <<< "$search_page" || fail "the unpacked program did not answer the search page"
# The unit stops it with SIGTERM and allows it TimeoutStopSec (30 s) to end; with no
# vector index to write, a fresh home ends at once.
kill -TERM "$pid"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "the program did not end within 5 s of SIGTERM"
wait "$pid" 2>/dev/null || true
pid=""

# The user unit, its program path moved into the unpacked root (verify checks that the command
# exists; its --root option looks for a whole system there). Warnings fail it too.
unit="$work/root/usr/lib/systemd/user/murelin.service"
for line in ExecStart=/usr/bin/murelin Restart=on-failure KillSignal=SIGTERM TimeoutStopSec=30s WantedBy=default.target; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
sed "s|^ExecStart=/usr/bin/murelin|ExecStart=$program|" "$unit" > "$work/murelin.service"
systemd-analyze verify --man=no "$work/murelin.service" > "$work/verify" 2>&1 ||
  fail "systemd-analyze verify:$(sed 's/^/\n  /' "$work/verify")"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify:$(sed 's/^/\n  /' "$work/verify")"

lintian --fail-on error "$deb" > "$work/lintian" 2>&1 ||
  fail "lintian:$(sed 's/^/\n  /' "$work/lintian")"
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) built, unpacked, started and verified"
