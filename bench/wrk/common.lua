-- Shared by the wrk scenarios: the parameter pools written by load_seed (QUILLERY_BENCH_DATA names
-- the file), per-thread random streams, request builders and the result line.
local M = {}

local path = os.getenv("QUILLERY_BENCH_DATA")
if not path then error("QUILLERY_BENCH_DATA must name the data.lua written by load_seed") end
local data = dofile(path)
M.data = data

local function code_points(s)
  local n = 0
  for i = 1, #s do
    local b = s:byte(i)
    if b < 0x80 or b >= 0xC0 then n = n + 1 end
  end
  return n
end

-- The first n code points of s.
local function prefix(s, n)
  local seen = 0
  for i = 1, #s do
    local b = s:byte(i)
    if b < 0x80 or b >= 0xC0 then
      if seen == n then return s:sub(1, i - 1) end
      seen = seen + 1
    end
  end
  return s
end

local zh = {}
for i, p in ipairs(data.zh) do zh[i] = { text = p, n = code_points(p) } end

-- 0 .. n-1
local function rnd(n) return math.random(n) - 1 end
local function pick(list) return list[math.random(#list)] end
M.rnd, M.pick = rnd, pick

local function json_string(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    if c == '"' then return '\\"' elseif c == '\\' then return '\\\\' end
    return string.format("\\u%04x", c:byte())
  end) .. '"'
end
M.json_string = json_string

-- Chinese, English or mixed text of exactly len code points, built like load_seed's contents.
local function gen_content(len)
  local mode = rnd(10) -- 0-3 Chinese, 4-6 English, 7-9 mixed
  local parts, n, last, since = {}, 0, 0, 0 -- last: 0 none, 1 Chinese, 2 English
  while n < len do
    local use_zh = mode < 4 or (mode >= 7 and rnd(2) == 0)
    if last == 2 or (last == 1 and not use_zh) then
      parts[#parts + 1] = " "
      n = n + 1
    end
    if use_zh then
      local p = pick(zh)
      parts[#parts + 1] = p.text
      n = n + p.n
      last = 1
      since = since + 1
      if since >= 3 and rnd(2) == 0 then
        parts[#parts + 1] = rnd(3) == 0 and "。" or "，"
        n = n + 1
        since = 0
        last = 0
      end
    else
      local w = pick(data.en)
      parts[#parts + 1] = w
      n = n + #w
      last = 2
      since = since + 1
      if since >= 6 and rnd(3) == 0 then
        parts[#parts + 1] = "."
        n = n + 1
        since = 0
      end
    end
  end
  return prefix(table.concat(parts), len)
end

local keyword_counts = { 0, 2, 3, 4, 5 } -- never exactly one: a lone shared keyword would merge

-- A new memory as a client sends it, optional fields sometimes left out (load_seed's shares).
function M.new_memory_body()
  local user = pick(data.users)
  local b = { '{"user_id":', json_string(user), ',"content":', json_string(gen_content(20 + rnd(181))) }
  if rnd(2) == 0 then b[#b + 1] = ',"summary":' .. json_string(gen_content(8 + rnd(23))) end
  if math.random() < 0.9 then b[#b + 1] = ',"category":' .. json_string(pick(data.categories)) end
  if math.random() < 0.8 then b[#b + 1] = ',"priority":' .. rnd(11) end
  if math.random() < 0.8 then b[#b + 1] = ',"importance":' .. (1 + rnd(10)) end
  local k = pick(keyword_counts)
  if k > 0 then
    local chosen, seen = {}, {}
    while #chosen < k do
      local w = pick(data.keywords)
      if not seen[w] then
        seen[w] = true
        chosen[#chosen + 1] = json_string(w)
      end
    end
    b[#b + 1] = ',"keywords":[' .. table.concat(chosen, ",") .. "]"
  end
  if rnd(2) == 0 then b[#b + 1] = string.format(',"session_id":"sess_%08x"', rnd(0x7fffffff)) end
  if math.random() < 0.3 then b[#b + 1] = ',"source":"conversation"' end
  b[#b + 1] = "}"
  return table.concat(b)
end

local json_headers = { ["Content-Type"] = "application/json" }

-- With QUILLERY_BENCH_KEY set, every request carries it (a service with API keys).
local key = os.getenv("QUILLERY_BENCH_KEY")
if key and key ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. key
  json_headers["Authorization"] = "Bearer " .. key
end

function M.read()
  return wrk.format("GET", "/api/v1/memories/" .. pick(data.read))
end

function M.list()
  return wrk.format("GET", "/api/v1/memories?user_id=" .. pick(data.users) .. "&limit=50")
end

function M.recall()
  local e = pick(data.recall)
  local body = '{"user_id":' .. json_string(e[1]) .. ',"query_text":' .. json_string(e[2]) .. ',"limit":10}'
  return wrk.format("POST", "/api/v1/memories/query", json_headers, body)
end

-- 70% new memories, 30% near-duplicates of stored ones.
function M.intake()
  local body
  if math.random() < 0.7 then
    body = M.new_memory_body()
  else
    body = pick(data.dup)[2]
  end
  return wrk.format("POST", "/api/v1/memories", json_headers, body)
end

function M.thinking_list()
  if rnd(2) == 0 then
    return wrk.format("GET", "/api/v1/thinking?user_id=" .. pick(data.users))
  end
  return wrk.format("GET", "/api/v1/thinking")
end

function M.thinking_stats()
  return wrk.format("GET", "/api/v1/thinking/stats")
end

-- Threads get their own fixed random streams.
local threads = 0
function M.setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end

function M.init()
  math.randomseed(7919 * (tid or 1))
end

-- One line for scripts/bench.sh. wrk counts statuses of 400 and up as status errors; the service
-- answers nothing in 1xx or 3xx, so these are all non-2xx answers.
function M.done(summary, latency, requests)
  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  io.write(string.format(
    'BENCH_RESULT {"requests":%d,"duration_us":%d,"bytes":%d,"rps":%.2f,"errors":%d,' ..
    '"status_errors":%d,"socket_errors":%d,"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration, summary.bytes, summary.requests / (summary.duration / 1e6),
    e.status + socket_errors, e.status, socket_errors, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.max, latency.mean))
  -- The latency at every 0.1% step: runs of a scenario are pooled from these.
  local q = {}
  for i = 1, 1000 do q[i] = string.format('%d', latency:percentile(i / 10)) end
  io.write('BENCH_QUANTILES ' .. table.concat(q, ' ') .. '\n')
end

-- Installs the wrk callbacks for a scenario whose requests come from `make`.
function M.scenario(make)
  setup = M.setup
  init = M.init
  done = M.done
  request = make
end

return M
