-- Shared by the endpoint scripts: cycles through a list of request targets, one per request,
-- checks that every answer arrived whole, stops a thread after LOAD_MAX_REQUESTS answers (so a
-- run is bounded in count as well as in time), and prints one summary line of key=value pairs
-- that scripts/load.sh reads.
--
-- The gateway ends each answer by closing the connection (HTTP/1.0, no Content-Length). wrk
-- counts that close as one read error per answer (wg/wrk#462), and it cannot tell it from a
-- connection cut short, so each body is checked here for its proper end instead.
local max_requests = tonumber(os.getenv("LOAD_MAX_REQUESTS") or "") or 1000000
local threads = {}
answered = 0
incomplete = 0

-- ends_well(body): true when the body ends as a whole answer of this endpoint does.
function check_bodies(ends_well)
  response = function(status, headers, body)
    answered = answered + 1
    if not ends_well(body or "") then incomplete = incomplete + 1 end
    if answered >= max_requests then wrk.thread:stop() end
  end
end

function html_ends_well(body) return body:find("</html>%s*$") ~= nil end
function json_ends_well(body) return body:find("}%s*$") ~= nil end

-- paths: the request targets to cycle through.
function cycle_paths(paths)
  local counter = 0
  request = function()
    counter = counter + 1
    return wrk.format("GET", paths[(counter % #paths) + 1])
  end
end

setup = function(thread) table.insert(threads, thread) end

done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  local cut_short = 0
  for _, thread in ipairs(threads) do cut_short = cut_short + thread:get("incomplete") end
  -- Read errors beyond the one per answer that the closing connection causes.
  local read_errors = math.max(0, e.read - summary.requests)
  io.write(string.format(
    "requests=%d rps=%.1f latency_avg_ms=%.1f latency_p50_ms=%.1f latency_p99_ms=%.1f latency_max_ms=%.1f " ..
    "status_errors=%d incomplete=%d connect_errors=%d read_errors=%d write_errors=%d timeouts=%d raw_read_errors=%d\n",
    summary.requests, summary.requests / seconds, latency.mean / 1000, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, e.status, cut_short, e.connect, read_errors, e.write,
    e.timeout, e.read))
end
