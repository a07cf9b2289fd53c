-- A loop whose branches depend on remainders: a fizz-buzz tally, a digit
-- sum and an accumulator whose parity picks the next branch.
local fizz = 0
local buzz = 0
local both = 0
local acc = 0
local even = 0
for i = 1, 9000000 do
  if i % 15 == 0 then both = both + 1
  elseif i % 5 == 0 then buzz = buzz + 1
  elseif i % 3 == 0 then fizz = fizz + 1
  else acc = acc + i % 7 end
  if acc % 2 == 0 then even = even + 1
  else acc = acc + 1 end
  if acc > 100000 then acc = acc - 100000 end
end
io.write(fizz, " ", buzz, " ", both, " ", acc, " ", even, "\n")
