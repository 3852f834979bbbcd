-- Posts each line of VL_BODIES_FILE once over keep-alive. Thread k of n takes
-- lines k, k+n, ... so that no body is sent twice.
local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end

function init(args)
  -- Each thread runs its own Lua state, so the thread count comes from outside.
  local n = tonumber(os.getenv("VL_WRK_THREADS"))
  bodies = {}
  local i = 0
  for line in io.lines(os.getenv("VL_BODIES_FILE")) do
    if i % n == id then bodies[#bodies + 1] = line end
    i = i + 1
  end
  next_body = 1
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

-- A thread stops only once every request it has handed out is answered: a
-- body handed out but not yet written when the loop stops would never be sent.
-- Connections asking once the share is spent get a call that verifies
-- nothing, so no transaction is sent twice.
extras = 0
answers = 0

-- wrk calls request() once on thread 0's state before any connection opens,
-- to count pipelined requests; that call must not use up a body.
probed = false

function request()
  if id == 0 and not probed then
    probed = true
    return wrk.format(nil, nil, nil, bodies[1] or "")
  end
  local body = bodies[next_body]
  if body == nil then
    extras = extras + 1
    return wrk.format(nil, nil, nil, '{"jsonrpc":"2.0","id":1,"method":"get_block_count"}')
  end
  next_body = next_body + 1
  return wrk.format(nil, nil, nil, body)
end

function response(status, headers, body)
  answers = answers + 1
  if next_body > #bodies and answers >= #bodies + extras then wrk.thread:stop() end
end
