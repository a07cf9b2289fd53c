local t = {}
local n = 200000
for i = 1, n do t["k" .. i] = i end
local sum = 0
for r = 1, 5 do
  for i = 1, n do sum = sum + t["k" .. i] end
end
for i = 1, n, 2 do t["k" .. i] = nil end
local count = 0
for k, v in pairs(t) do count = count + 1 end
io.write(sum, " ", count, "\n")
