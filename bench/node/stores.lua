-- wrk script for the store benchmark.
--
--   wrk ... -s stores.lua URL -- MODE PREFIX TOKEN BODY_FILE
--
-- MODE shared: every request stores record PREFIX; MODE distinct: every
-- request stores a new record PREFIX-THREAD-N (N counts from 1 per wrk
-- thread). Each thread counts what it sent and the 200 answers it got; at
-- the end one JSON line sums them up, marked so the runner can find it.
local threads = {}
local next_thread = 1

function setup(thread)
  thread:set("thread", next_thread)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

local mode, prefix, path, headers, body
-- Globals, so that done() can read them with thread:get().
sent, acked = 0, 0

function init(args)
  mode, prefix = args[1], args[2]
  local file = assert(io.open(args[4], "rb"))
  body = file:read("*a")
  file:close()
  headers = {
    ["Authorization"] = "Bearer " .. args[3],
    ["Content-Type"] = "application/json",
  }
  if mode == "shared" then
    path = "/api/hereyouare?recordId=" .. prefix
  elseif mode ~= "distinct" then
    error("MODE is shared or distinct")
  end
end

function request()
  sent = sent + 1
  local target = path or ("/api/hereyouare?recordId=" .. prefix .. "-" .. thread .. "-" .. sent)
  return wrk.format("POST", target, headers, body)
end

function response(status, headers, body)
  if status == 200 then acked = acked + 1 end
end

function done(summary, latency, requests)
  local per_thread = {}
  local total_sent, total_acked = 0, 0
  for _, t in ipairs(threads) do
    local s, a = t:get("sent"), t:get("acked")
    total_sent, total_acked = total_sent + s, total_acked + a
    table.insert(per_thread, string.format('{"thread":%d,"sent":%d,"acked":%d}', t:get("thread"), s, a))
  end
  local seconds = summary.duration / 1e6
  io.write(string.format(
    'BENCH_JSON {"requests":%d,"seconds":%.3f,"sent":%d,"acked":%d,"perSecond":%.1f,"ackedPerSecond":%.1f,' ..
    '"errors":{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d},' ..
    '"latencyMs":{"mean":%.3f,"p50":%.3f,"p90":%.3f,"p99":%.3f,"max":%.3f},"perThread":[%s]}\n',
    summary.requests, seconds, total_sent, total_acked, summary.requests / seconds, total_acked / seconds,
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.status, summary.errors.timeout,
    latency.mean / 1e3, latency:percentile(50) / 1e3, latency:percentile(90) / 1e3, latency:percentile(99) / 1e3,
    latency.max / 1e3, table.concat(per_thread, ",")))
end
