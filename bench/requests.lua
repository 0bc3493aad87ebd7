-- Request streams for the benchmark, chosen by the environment:
--   QS_OP=put|get|see   the operation
--   QS_QUEUES=N         spread over N queues (default 1)
--   QS_LIMIT=N          each thread stops after N responses (0: run for the duration)
-- Every put carries distinct data, so the server stores a new line each time.
local op = os.getenv("QS_OP") or "put"
local queues = tonumber(os.getenv("QS_QUEUES") or "1")
local limit = tonumber(os.getenv("QS_LIMIT") or "0")
local threads = 0

function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

local n = 0
local seen = 0

request = function()
  n = n + 1
  local queue = "bench" .. (n % queues)
  if op == "put" then
    return wrk.format("GET", "/type=put&name=" .. queue .. "&data=t" .. tid .. "-m" .. n)
  end
  return wrk.format("GET", "/type=" .. op .. "&name=" .. queue)
end

response = function(status, headers, body)
  seen = seen + 1
  if limit > 0 and seen >= limit then
    wrk.thread:stop()
  end
end
