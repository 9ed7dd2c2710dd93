#!/usr/bin/env bash
# Load run against a node with a library of saved pages, on loopback only.
#
# Builds the program and the load tools, fills a fresh HOME with PAGES saved pages (sharing on,
# semantic search off, the automatic mesh interface off, the transport node a closed loopback
# port), starts the node with a mesh listener on 127.0.0.1, warms it up, and then, at the same
# time and for DURATION seconds:
#   - wrk on the search page, the list of saved pages and /api/sites (scripts/load/*.lua);
#   - a mesh subscriber (site_list_poller) that asks for the full site list over Reticulum once
#     a second, or as soon as its previous answer arrives when that takes longer;
#   - a stalled client that sends half a request head and nothing more, while a normal request
#     is made beside it; the gateway must close the stalled one after its 10 s read limit;
#   - the node's resident size (VmRSS) sampled every RSS_EVERY seconds.
# Prints a summary and exits non-zero when a request failed (non-2xx answers, socket errors,
# answers cut short, failed mesh requests), the resident size grew by more than
# RSS_BOUND_PERCENT over the run (twice that for the largest sample), the stalled client was
# not closed in time, or the node died.
#
# Settings (environment):
#   BUILD_DIR=build  DURATION=60  WARMUP=15  PAGES=10000  CONNECTIONS=2 (per endpoint)
#   RSS_EVERY=5  RSS_BOUND_PERCENT=25  MAX_REQUESTS=1000000 (per endpoint)
#   PEER_PARALLEL=1 (mesh requests under way at once; one subscriber has one)
#   KEEP=1 (keep the work directory with the node's log)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-60}
warmup=${WARMUP:-15}
pages=${PAGES:-10000}
connections=${CONNECTIONS:-2}
rss_every=${RSS_EVERY:-5}
rss_bound=${RSS_BOUND_PERCENT:-25}
max_requests=${MAX_REQUESTS:-1000000}
peer_parallel=${PEER_PARALLEL:-1}

say() { printf '== %s\n' "$*"; }

# --- tools -------------------------------------------------------------------------------------
if ! command -v wrk >/dev/null 2>&1 || ! command -v curl >/dev/null 2>&1; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' scripts/packages/load.txt | grep -v '^$')
  say "installing ${wanted[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${wanted[@]}"
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if grep -q '^MURELIN_BENCH:BOOL=OFF' "$build_dir/CMakeCache.txt"; then
  echo "the load tools are built with the benchmarks: configure $build_dir with -DMURELIN_BENCH=ON" >&2
  exit 1
fi
say "building murelin, make_index, site_list_poller in $build_dir"
cmake --build "$build_dir" --target murelin make_index site_list_poller >/dev/null
murelin_bin=$(cd "$build_dir" && pwd)/murelin
make_index_bin=$(cd "$build_dir" && pwd)/bench/make_index
poller_bin=$(cd "$build_dir" && pwd)/bench/site_list_poller

# --- work directory and clean-up ---------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/murelin-load-XXXXXX")
home=$work/home
mkdir -p "$home"
started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]+"${started_pids[@]}"}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# A loopback port that nothing listens on right now.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free loopback port found" >&2
  return 1
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# --- the library -------------------------------------------------------------------------------
say "writing $pages pages into a fresh HOME"
t0=$(now)
HOME=$home "$make_index_bin" --pages "$pages" --transport-port 1 >/dev/null
index_seconds=$(elapsed "$t0" "$(now)")
db_bytes=$(stat -c %s "$home/.murelin/index.db")

mesh_port=$(free_port)
http_start=$(free_port)
mkdir -p "$home/.reticulum"
cat >"$home/.reticulum/config" <<EOF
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

  [[Load Listener]]
    type = TCPServerInterface
    enabled = yes
    listen_ip = 127.0.0.1
    listen_port = $mesh_port
EOF

# --- the node ----------------------------------------------------------------------------------
say "starting the node"
HOME=$home RNS_CONFIG_DIR=$home/.reticulum HF_ENDPOINT=http://127.0.0.1:9 "$murelin_bin" --port "$http_start" >"$work/node.out" 2>"$work/node.err" &
node_pid=$!
started_pids+=("$node_pid")
for _ in $(seq 1 600); do
  grep -q '^Destination hash: ' "$work/node.out" 2>/dev/null && break
  kill -0 "$node_pid" 2>/dev/null || { echo "the node ended during start-up:"; cat "$work/node.err"; exit 1; }
  sleep 0.1
done
port=$(sed -n 's|^Open http://localhost:\([0-9]*\) in your browser$|\1|p' "$work/node.out")
hash=$(sed -n 's|^Destination hash: <\([0-9a-f]\{32\}\)>.*|\1|p' "$work/node.out")
if [ -z "$port" ] || [ -z "$hash" ]; then
  echo "the node did not start:"
  cat "$work/node.out" "$work/node.err"
  exit 1
fi
base=http://127.0.0.1:$port

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$node_pid/status" 2>/dev/null || echo 0; }

export LOAD_LUA_DIR=$root/scripts/load
export LOAD_MAX_REQUESTS=$max_requests
# Always started in the background: it replaces its subshell, so the pid kept for clean-up is
# wrk's own.
run_wrk() {  # name seconds output
  exec wrk -t1 -c"$connections" -d"$2"s --timeout 10s -s "$LOAD_LUA_DIR/$1.lua" "$base" >"$3" 2>&1
}

# --- warm-up -----------------------------------------------------------------------------------
say "warming up for ${warmup}s (port $port, mesh port $mesh_port)"
rss_before_warmup=$(rss_kb)
warm_pids=()
for endpoint in search pages api_sites; do
  run_wrk "$endpoint" "$warmup" "$work/warmup_$endpoint.txt" &
  warm_pids+=("$!")
  started_pids+=("$!")
done
# The mesh side too: its requests borrow a pooled connection of their own, whose cache fills
# as the HTTP side's does.
"$poller_bin" --port "$mesh_port" --hash "$hash" --seconds "$warmup" --expect-sites 1 >"$work/warmup_poller.txt" 2>&1 &
warm_pids+=("$!")
started_pids+=("$!")
warm_failed=0
for pid in "${warm_pids[@]}"; do wait "$pid" || warm_failed=1; done
if [ "$warm_failed" != 0 ]; then
  echo "warm-up failed:"
  cat "$work"/warmup_*.txt
  exit 1
fi
rss_start=$(rss_kb)

# --- the run -----------------------------------------------------------------------------------
say "running for ${duration}s: search page, list page, /api/sites, mesh subscriber, stalled client"
expected_sites=$(( pages < 5000 ? pages : 5000 ))
run_pids=()
for endpoint in search pages api_sites; do
  run_wrk "$endpoint" "$duration" "$work/run_$endpoint.txt" &
  run_pids+=("$!")
  started_pids+=("$!")
done
"$poller_bin" --port "$mesh_port" --hash "$hash" --seconds "$duration" --parallel "$peer_parallel" \
  --expect-sites "$expected_sites" \
  >"$work/run_poller.txt" 2>"$work/run_poller.err" &
poller_pid=$!
started_pids+=("$poller_pid")

# The resident size every few seconds until the run ends.
(
  t_start=$(now)
  end=$((SECONDS + duration))
  while [ "$SECONDS" -lt "$end" ]; do
    echo "$(elapsed "$t_start" "$(now)") $(rss_kb)"
    sleep "$rss_every"
  done
) >"$work/rss.txt" &
rss_pid=$!
started_pids+=("$rss_pid")

# A client that sends half a request head and then nothing: the gateway must go on serving
# others and close this one when its read limit runs out.
stalled_client() {
  sleep 5
  exec 7<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /pages HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: half-a-he' >&7
  local opened probe closed_rc=0
  opened=$(now)
  sleep 2
  probe=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 "$base/about" || echo "000 0")
  # Ends when the gateway closes the connection (status 124: still open after 30 s).
  timeout 30 cat <&7 >"$work/stalled_reply" || closed_rc=$?
  local closed_after
  closed_after=$(elapsed "$opened" "$(now)")
  exec 7<&-
  echo "probe_status=${probe% *} probe_seconds=${probe#* } closed_after=$closed_after" \
    "closed=$([ "$closed_rc" != 124 ] && echo yes || echo no) reply_bytes=$(stat -c %s "$work/stalled_reply")"
}
stalled_client >"$work/stalled.txt" 2>&1 &
stalled_pid=$!
started_pids+=("$stalled_pid")

run_failed=0
for pid in "${run_pids[@]}"; do wait "$pid" || run_failed=1; done
poller_rc=0
wait "$poller_pid" || poller_rc=$?
wait "$stalled_pid" || true
wait "$rss_pid" || true
rss_end=$(rss_kb)
node_alive=yes
kill -0 "$node_pid" 2>/dev/null || node_alive=no

# --- summary -----------------------------------------------------------------------------------
failures=()
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" "$2" | tail -1; }

echo
echo "Load run: $pages pages (index written in ${index_seconds}s, database $((db_bytes / 1024 / 1024)) MiB)," \
  "${duration}s, $connections connections per endpoint"
# Socket errors leave out the one read error per answer that wrk counts for the closing
# connection (see scripts/load/report.lua); answers cut short are counted by the body check.
printf '%-10s %9s %9s %9s %9s %9s %9s %7s %7s %7s\n' endpoint requests req/s avg_ms p50_ms p99_ms max_ms non2xx sockerr cut
for endpoint in search pages api_sites; do
  out=$work/run_$endpoint.txt
  if ! grep -q '^requests=' "$out"; then
    failures+=("wrk on $endpoint did not finish: $(tail -1 "$out")")
    continue
  fi
  requests=$(field requests "$out")
  non2xx=$(field status_errors "$out")
  sockerr=$(( $(field connect_errors "$out") + $(field read_errors "$out") + $(field write_errors "$out") + $(field timeouts "$out") ))
  cut=$(field incomplete "$out")
  printf '%-10s %9s %9s %9s %9s %9s %9s %7s %7s %7s\n' "$endpoint" "$requests" "$(field rps "$out")" \
    "$(field latency_avg_ms "$out")" "$(field latency_p50_ms "$out")" "$(field latency_p99_ms "$out")" \
    "$(field latency_max_ms "$out")" "$non2xx" "$sockerr" "$cut"
  [ "$requests" -gt 0 ] || failures+=("no requests answered on $endpoint")
  [ "$non2xx" = 0 ] || failures+=("$non2xx non-2xx answers on $endpoint")
  [ "$sockerr" = 0 ] || failures+=("$sockerr socket errors on $endpoint")
  [ "$cut" = 0 ] || failures+=("$cut answers cut short on $endpoint")
done
[ "$run_failed" = 0 ] || failures+=("a wrk run ended with an error")

echo
peer_ok=$(field peer_requests_ok "$work/run_poller.txt")
peer_failed=$(field peer_requests_failed "$work/run_poller.txt")
echo "mesh subscriber: ok=${peer_ok:-?} failed=${peer_failed:-?}" \
  "avg_ms=$(field peer_latency_avg_ms "$work/run_poller.txt") max_ms=$(field peer_latency_max_ms "$work/run_poller.txt")"
if [ "$poller_rc" != 0 ]; then
  failures+=("mesh subscriber: ${peer_failed:-?} failed requests (exit $poller_rc)")
  sed 's/^/  /' "$work/run_poller.err" | head -20
fi

echo
echo "resident size: before warm-up ${rss_before_warmup} kB, start ${rss_start} kB, end ${rss_end} kB"
echo "  samples (seconds kB): $(awk '{ printf "%s:%s ", $1, $2 }' "$work/rss.txt")"
rss_max=$(awk -v m="$rss_end" '$2 > m { m = $2 } END { print m }' "$work/rss.txt")
percent_over_start() { awk -v a="$rss_start" -v b="$1" 'BEGIN { printf "%.1f", (a > 0) ? (b - a) * 100 / a : 0 }'; }
growth=$(percent_over_start "$rss_end")
peak=$(percent_over_start "$rss_max")
# The end against the start measures growth; single samples swing by a few megabytes with the
# answers being built, so the largest one gets twice the room.
echo "  end ${growth} % over the start (bound ${rss_bound} %), largest sample ${rss_max} kB, ${peak} % (bound $((2 * rss_bound)) %)"
if awk -v g="$growth" -v b="$rss_bound" 'BEGIN { exit !(g > b) }'; then
  failures+=("resident size grew by ${growth} %")
fi
if awk -v g="$peak" -v b="$((2 * rss_bound))" 'BEGIN { exit !(g > b) }'; then
  failures+=("resident size peaked ${peak} % over the start")
fi

echo
stalled=$(cat "$work/stalled.txt")
echo "stalled client: $stalled"
closed_after=$(field closed_after "$work/stalled.txt")
probe_status=$(field probe_status "$work/stalled.txt")
if [ "$(field closed "$work/stalled.txt")" != yes ] ||
  ! awk -v t="${closed_after:-0}" 'BEGIN { exit !(t >= 9 && t <= 15) }'; then
  failures+=("the stalled client was not closed after the 10 s read limit")
fi
[ "$probe_status" = 200 ] || failures+=("a request beside the stalled client got '$probe_status'")

[ "$node_alive" = yes ] || failures+=("the node ended during the run")
gateway_errors=$(grep -cE '^\[Gateway\] [0-9]{3}$' "$work/node.out" || true)
echo "gateway error replies logged by the node: $gateway_errors"
[ "$gateway_errors" = 0 ] || failures+=("the node logged $gateway_errors error replies")
node_err_lines=$(wc -l <"$work/node.err")
echo "lines on the node's error output: $node_err_lines"
head -5 "$work/node.err" | sed 's/^/  /'

echo
if [ ${#failures[@]} -gt 0 ]; then
  echo "FAILED:"
  printf '  - %s\n' "${failures[@]}"
  KEEP=1
  exit 1
fi
echo "PASSED"
