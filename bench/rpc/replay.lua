-- Posts each line of VL_BODIES_FILE once over keep-alive. Thread k of n takes
-- lines k, k+n, ... so that no body is sent twice.
--
-- The requests are formatted once, before the clock starts, and there is no
-- response() callback (with one, wrk builds a Lua table of every answer's
-- headers): the load generator shares the machine with the node, and its own
-- cost per request is taken from what the node can have.
local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end

function init(args)
  -- Each thread runs its own Lua state, so the thread count comes from outside.
  local n = tonumber(os.getenv("VL_WRK_THREADS"))
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  requests = {}
  local i = 0
  for line in io.lines(os.getenv("VL_BODIES_FILE")) do
    if i % n == id then requests[#requests + 1] = wrk.format(nil, nil, nil, line) end
    i = i + 1
  end
  -- request() must return something, also once a thread's share is spent:
  -- then its connection asks for something that verifies nothing, so that no
  -- transaction is sent twice. The replay's end is read from the pool, not
  -- from wrk.
  idle_request = wrk.format(nil, nil, nil, '{"jsonrpc":"2.0","id":1,"method":"get_block_count"}')
  next_request = 1
end

-- wrk calls request() once on thread 0's state before any connection opens,
-- to count pipelined requests; that call must not use up a body.
probed = false

function request()
  if id == 0 and not probed then
    probed = true
    return idle_request
  end
  local r = requests[next_request]
  if r == nil then
    -- A thread whose share is spent stops: its connections would otherwise
    -- go on asking, and the node's time spent answering them would be
    -- counted against the other thread's submissions still coming in.
    wrk.thread:stop()
    return idle_request
  end
  next_request = next_request + 1
  return r
end
