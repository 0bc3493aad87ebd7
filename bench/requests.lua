-- Request streams for the benchmark, chosen by the environment.
--
--   QS_OP=put|get|see   one operation throughout
--   QS_OP=mix           cycles through the operations in QS_OPS (e.g. "put,get"),
--                       so that every queue sees each of them in turn
--   QS_OP=fresh         gets of random names never used before
--   QS_OP=putbody       puts whose message is a body of QS_BODY_BYTES bytes
--                       (the server needs --body-data)
--   QS_OP=putbatch      batch puts (batch=1): a body of QS_BATCH netstrings of
--                       QS_BODY_BYTES bytes each (the server needs --body-data)
--   QS_OP=getbatch      gets of up to QS_BATCH messages each (count=QS_BATCH)
--   QS_OP=lease         gets under a lease, each followed by the ack of its
--                       receipt (an extra request, not an item of the stream;
--                       its queue is read from the put data's item number)
--   QS_PREFIX=text      queue names are PREFIX0, PREFIX1, ... (default "bench")
--   QS_QUEUES=N         how many queues the stream spreads over (default 1)
--   QS_THREADS=N        wrk's thread count; must match -t
--   QS_COUNT=N          the stream's length over all threads; 0 runs for wrk's duration
--   QS_SHARES=a,b,...   instead of QS_COUNT, each thread's own length
--   QS_TAG=text         part of every put's data, so data differs between runs
--   QS_DONE_DIR=dir     a thread that has its whole share answered leaves a file
--                       named after it here (the script then ends wrk at once)
--
-- The stream is numbered: thread t sends items i = t, t+T, t+2T, ... (T threads);
-- item i goes to queue PREFIX(i mod QUEUES) and put data carries TAG and i, so
-- every put stores distinct data. A get stream with the same QS_SHARES as a put
-- stream visits the same queues in the same order, so it takes exactly what
-- that put stream stored and never finds a queue empty.
--
-- A counted stream does not stop on its last request: it waits until every
-- request it sent has been answered, filling the wait with "/" (an echo that
-- touches no queue), so the server has done all of its work when wrk ends.
-- An answer lost to a broken connection or a timeout would make it wait for
-- ever, so it gives up after LOST_WAIT seconds (longer than wrk's --timeout)
-- and reports the missing answers as lost.
--
-- done() prints the answers by state, for the script to check:
--   qs-answers state1=N state0=N other=N nostate=N echo=N lost=N
-- (other: any other state; nostate: a JSON answer without one, as see gives)
--   qs-thread T state1=N     (once per thread)
--   qs-messages N            messages the answers carried: a batch put's "count",
--                            or for gets each non-empty "data"
--   qs-other BODY            the first answer with another state, if any
--   qs-nostate BODY          the first answer without a state, if any

local op = os.getenv("QS_OP") or "put"
local body = string.rep("b", tonumber(os.getenv("QS_BODY_BYTES") or "4096"))
local prefix = os.getenv("QS_PREFIX") or "bench"
local queues = tonumber(os.getenv("QS_QUEUES") or "1")
local nthreads = tonumber(os.getenv("QS_THREADS") or "1")
local count = tonumber(os.getenv("QS_COUNT") or "0")
local shares_text = os.getenv("QS_SHARES") or ""
local tag = os.getenv("QS_TAG") or "x"
local done_dir = os.getenv("QS_DONE_DIR") or ""
local batch = tonumber(os.getenv("QS_BATCH") or "100")
-- The body of a batch put: the message of putbody, QS_BATCH times.
local batch_body = string.rep(#body .. ":" .. body .. ",", batch)

local LOST_WAIT = 12

local ops = {}
for o in string.gmatch(os.getenv("QS_OPS") or "put,get", "[^,]+") do
  ops[#ops + 1] = o
end

-- Main state: the threads, for done() to read their counters.
local threads = {}

function setup(thread)
  thread:set("tid", #threads)
  threads[#threads + 1] = thread
end

-- Thread state from here on.
local share = -1      -- this thread's stream length; -1: unbounded
local k = 0           -- items sent
local answered = 0    -- answers to items (echo answers not counted)
local first_call = true
local finished = false
local exhausted_at = nil  -- os.time() when the share was all sent
state1, state0, other, nostate, echo, lost = 0, 0, 0, 0, 0, 0
messages = 0
acks_sent, acks1, acks0 = 0, 0, 0
local pending_acks = {}  -- {queue, receipt} of leased answers not yet acked
other_body, nostate_body = "", ""

local function my_share()
  if shares_text ~= "" then
    local n = 0
    for s in string.gmatch(shares_text, "[^,]+") do
      if n == tid then return tonumber(s) end
      n = n + 1
    end
    return 0
  end
  if count > 0 then
    -- items i < count with i = tid (mod T)
    if tid >= count then return 0 end
    return math.floor((count - 1 - tid) / nthreads) + 1
  end
  return -1
end

local echo_request = wrk.format("GET", "/")

local function finish()
  if finished then return end
  finished = true
  lost = k - answered
  if done_dir ~= "" then
    local f = io.open(done_dir .. "/" .. tid, "w")
    if f then f:close() end
  end
  wrk.thread:stop()
end

request = function()
  if first_call then
    first_call = false
    share = my_share()
    math.randomseed(os.time() * 7 + tid)
    -- wrk calls request() once in the first thread before any connection
    -- exists, only to look at the request; that one must not use up an item.
    if tid == 0 then return echo_request end
  end
  if #pending_acks > 0 then
    local a = table.remove(pending_acks, 1)
    acks_sent = acks_sent + 1
    return wrk.format("GET", "/type=ack&name=" .. a[1] .. "&receipt=" .. a[2])
  end
  if share >= 0 and k >= share then
    exhausted_at = exhausted_at or os.time()
    if (answered >= k and acks1 + acks0 >= acks_sent) or os.time() - exhausted_at > LOST_WAIT then
      finish()
    end
    return echo_request
  end
  local i = k * nthreads + tid
  k = k + 1
  local queue = prefix .. (i % queues)
  local o = op
  if o == "mix" then
    o = ops[(i + math.floor(i / queues)) % #ops + 1]
  elseif o == "fresh" then
    return wrk.format("GET", string.format("/type=get&name=%s%x-%08x", prefix, i,
                                           math.random(0, 0x7fffffff)))
  end
  if o == "putbody" then
    return wrk.format("PUT", "/type=put&name=" .. queue, nil, body)
  end
  if o == "putbatch" then
    return wrk.format("PUT", "/type=put&name=" .. queue .. "&batch=1", nil, batch_body)
  end
  if o == "getbatch" then
    return wrk.format("GET", "/type=get&name=" .. queue .. "&count=" .. batch)
  end
  if o == "lease" then
    return wrk.format("GET", "/type=get&name=" .. queue .. "&lease=600")
  end
  if o == "put" then
    return wrk.format("GET", "/type=put&name=" .. queue .. "&data=" .. tag .. "-" .. i)
  end
  return wrk.format("GET", "/type=" .. o .. "&name=" .. queue)
end

response = function(status, headers, body)
  -- The echo line ends with the path it echoes, "/".
  if string.sub(body, -2) == "|/" then
    echo = echo + 1
  elseif not string.find(body, '"data"', 1, true) and string.find(body, '"pos"', 1, true) and
         string.find(body, '"state"', 1, true) then
    -- The answer of an ack.
    if string.find(body, '"state":1', 1, true) then acks1 = acks1 + 1 else acks0 = acks0 + 1 end
  else
    local receipt = string.match(body, '"receipt":"([^"]+)"')
    if receipt then
      local item = tonumber(string.match(body, '"data":"[^"]-%-(%d+)|'))
      if item then
        pending_acks[#pending_acks + 1] = {prefix .. (item % queues), receipt}
      end
    end
    answered = answered + 1
    if op == "putbatch" then
      messages = messages + (tonumber(string.match(body, '"count":(%d+)')) or 0)
    else
      for _ in string.gmatch(body, '"data":"[^"]') do messages = messages + 1 end
    end
    if string.find(body, '"state":1', 1, true) then
      state1 = state1 + 1
    elseif string.find(body, '"state":0', 1, true) then
      state0 = state0 + 1
    elseif string.find(body, '"state":', 1, true) then
      other = other + 1
      if other_body == "" then other_body = body end
    else
      nostate = nostate + 1
      if nostate_body == "" then nostate_body = body end
    end
  end
  if exhausted_at and #pending_acks == 0 and
     ((answered >= k and acks1 + acks0 >= acks_sent) or os.time() - exhausted_at > LOST_WAIT) then
    finish()
  end
end

done = function(summary, latency, requests)
  local s1, s0, ot, ns, ec, lo = 0, 0, 0, 0, 0, 0
  for _, t in ipairs(threads) do
    lo = lo + t:get("lost")
    s1 = s1 + t:get("state1")
    s0 = s0 + t:get("state0")
    ot = ot + t:get("other")
    ns = ns + t:get("nostate")
    ec = ec + t:get("echo")
  end
  io.write(string.format("qs-answers state1=%d state0=%d other=%d nostate=%d echo=%d lost=%d\n",
                         s1, s0, ot, ns, ec, lo))
  local m = 0
  for _, t in ipairs(threads) do m = m + t:get("messages") end
  io.write(string.format("qs-messages %d\n", m))
  local a1, a0 = 0, 0
  for _, t in ipairs(threads) do
    a1 = a1 + t:get("acks1")
    a0 = a0 + t:get("acks0")
  end
  io.write(string.format("qs-acks state1=%d state0=%d\n", a1, a0))
  for n, t in ipairs(threads) do
    io.write(string.format("qs-thread %d state1=%d\n", n - 1, t:get("state1")))
  end
  for _, kind in ipairs({"other", "nostate"}) do
    for _, t in ipairs(threads) do
      local b = t:get(kind .. "_body")
      if b ~= "" then
        io.write("qs-" .. kind .. " " .. string.gsub(b, "[\r\n]", " ") .. "\n")
        break
      end
    end
  end
end
