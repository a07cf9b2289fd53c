local function sieve(n)
  local flags = {}
  for i = 2, n do flags[i] = true end
  local count = 0
  for i = 2, n do
    if flags[i] then
      count = count + 1
      local j = i + i
      while j <= n do flags[j] = false; j = j + i end
    end
  end
  return count
end
local total = 0
for r = 1, 7 do total = total + sieve(1000000) end
print(total)
