local function f(i)
  if i % 3 == 0 then error(i, 0) end
  return 1
end
local sum = 0
for i = 1, 10000000 do
  local ok, v = pcall(f, i)
  if ok then sum = sum + v else sum = sum + v end
end
io.write(string.format("%.12g", sum), "\n")
