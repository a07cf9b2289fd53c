-- A report built line by line from many small pieces in a buffer table.
local out = {}
local n = 0
local rows = 0
for id = 1, 250000 do
  out[n + 1] = "row "
  out[n + 2] = tostring(id)
  out[n + 3] = ": "
  if id % 3 == 0 then out[n + 4] = "fizz" else out[n + 4] = "-" end
  out[n + 5] = ","
  out[n + 6] = tostring(id % 97)
  out[n + 7] = "\n"
  n = n + 7
  rows = rows + 1
end
local s = table.concat(out)
io.write(rows, " ", #s, " ", s:byte(#s - 1), "\n")
