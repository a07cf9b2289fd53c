local function run(n)
  local count = 0
  local total = 0
  local function bump(d) count = count + 1; total = total + d end
  for i = 1, n do bump(i % 5) end
  return count + total
end
io.write(run(40000000), "\n")
