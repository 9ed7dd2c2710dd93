-- Shared by the endpoint scripts: cycles through a list of request targets, one per request,
-- stops a thread after LOAD_MAX_REQUESTS responses (so a run is bounded in count as well as in
-- time), and prints one summary line of key=value pairs that scripts/load.sh reads.
local max_requests = tonumber(os.getenv("LOAD_MAX_REQUESTS") or "") or 1000000
local answered = 0

response = function(status, headers, body)
  answered = answered + 1
  if answered >= max_requests then wrk.thread:stop() end
end

--   paths: the request targets to cycle through
function cycle_paths(paths)
  local counter = 0
  request = function()
    counter = counter + 1
    return wrk.format("GET", paths[(counter % #paths) + 1])
  end
end

done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "requests=%d rps=%.1f latency_avg_ms=%.1f latency_p50_ms=%.1f latency_p99_ms=%.1f latency_max_ms=%.1f " ..
    "status_errors=%d connect_errors=%d read_errors=%d write_errors=%d timeouts=%d\n",
    summary.requests, summary.requests / seconds, latency.mean / 1000, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, e.status, e.connect, e.read, e.write, e.timeout))
end
