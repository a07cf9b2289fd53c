-- Small closures that return values computed from their enclosing
-- function's variables: a scaled offset, a clamp and a running mean.
local function run(n)
  local scale = 3
  local offset = 7
  local low = 10
  local high = 200
  local total = 0
  local seen = 0
  local function transform(x) return x * scale + offset end
  local function clamp(x)
    if x < low then return low end
    if x > high then return high end
    return x
  end
  local function mean(x)
    total = total + x
    seen = seen + 1
    return total / seen
  end
  local last = 0
  for i = 1, n do last = mean(clamp(transform(i % 100))) end
  return last
end
io.write(string.format("%.12g", run(6000000)), "\n")
