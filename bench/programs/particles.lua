-- Particles pulled towards the centre, with drag: each step copies a
-- particle's fields into locals, works on those and writes them back.
local sqrt, sin, cos, abs = math.sqrt, math.sin, math.cos, math.abs
local ps = {}
for i = 0, 99 do
  local a = i * 0.0628
  ps[#ps + 1] = {x = 10 * cos(a), y = 10 * sin(a), vx = -sin(a), vy = cos(a)}
end
local dt = 0.01
for step = 1, 40000 do
  for i = 1, #ps do
    local p = ps[i]
    local x = p.x
    local y = p.y
    local vx = p.vx
    local vy = p.vy
    local r = sqrt(x * x + y * y) + 0.1
    local f = -1 / (r * r * r)
    vx = vx + (f * x * dt - 0.001 * vx)
    vy = vy + (f * y * dt - 0.001 * vy)
    p.x = x + vx * dt
    p.y = y + vy * dt
    p.vx = vx
    p.vy = vy
  end
end
local e = 0.0
for i = 1, #ps do
  local p = ps[i]
  e = e + p.vx * p.vx + p.vy * p.vy + abs(p.x) + abs(p.y)
end
io.write(string.format("%.12g", e), "\n")
