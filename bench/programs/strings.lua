local len = 0
local last = ""
for i = 1, 3600000 do
  local s = "key" .. (i % 1000) .. "-" .. i
  len = len + #s
  if i % 2 == 0 then last = s end
end
io.write(len, " ", last, "\n")
