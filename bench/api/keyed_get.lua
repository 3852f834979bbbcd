-- One authenticated GET, the same for every request, over keep-alive. Until
-- the route handlers land, a request that passed the key layer is answered
-- 501 by its route; anything else (401, 429, 500) counts as a failure.
wrk.method = "GET"
wrk.headers["x-api-key"] = os.getenv("VL_API_KEY")

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  failed = 0
end

function response(status, headers, body)
  if status ~= tonumber(os.getenv("VL_PASS_STATUS") or "501") then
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
