-- One authenticated request, the same every time, over keep-alive: a GET, or
-- with VL_BENCH_BODY a POST of that JSON body. An answer other than
-- VL_PASS_STATUS (401, 429, 500, 502) counts as a failure.
wrk.method = "GET"
wrk.headers["x-api-key"] = os.getenv("VL_API_KEY")
if os.getenv("VL_BENCH_BODY") then
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = os.getenv("VL_BENCH_BODY")
end

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  failed = 0
end

function response(status, headers, body)
  if status ~= tonumber(os.getenv("VL_PASS_STATUS") or "200") then
    failed = failed + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("failed")
  end
  io.write(string.format("failed_answers %d\n", total))
end
