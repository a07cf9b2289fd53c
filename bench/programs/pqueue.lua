-- A binary min-heap in an array: pushes of pseudo-random keys mixed with
-- pops of the smallest, then the rest drained in order.
local function push(h, v)
  h[#h + 1] = v
  local i = #h
  while i > 1 do
    local parent = i // 2
    if h[parent] <= v then break end
    h[i] = h[parent]
    i = parent
  end
  h[i] = v
end

local function pop(h)
  local top = h[1]
  local last = h[#h]
  h[#h] = nil
  local n = #h
  if n == 0 then return top end
  local i = 1
  while true do
    local c = 2 * i
    if c > n then break end
    if c + 1 <= n and h[c + 1] < h[c] then c = c + 1 end
    if last <= h[c] then break end
    h[i] = h[c]
    i = c
  end
  h[i] = last
  return top
end

local h = {}
local seed = 42
local check = 0
for i = 1, 280000 do
  seed = (seed * 8121 + 28411) % 134456
  push(h, seed)
  if i % 3 == 0 then check = (check + pop(h)) % 1000003 end
end
local prev = -1
local ordered = true
while #h > 0 do
  local v = pop(h)
  if v < prev then ordered = false end
  prev = v
  check = (check * 7 + v) % 1000003
end
io.write(check, " ", tostring(ordered), "\n")
