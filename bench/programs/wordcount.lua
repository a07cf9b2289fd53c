-- Word frequencies of a generated text: a vocabulary of made-up words, a
-- stream of picks from it, and a table counting each word seen.
local syllables = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi"}
local words = {}
for i = 0, 2999 do
  local w = ""
  local k = i
  repeat
    w = w .. syllables[k % 8 + 1]
    k = k // 8
  until k == 0
  words[#words + 1] = w
end
local counts = {}
local seed = 12345
local distinct = 0
for i = 1, 8000000 do
  seed = (seed * 8121 + 28411) % 134456
  local w = words[seed % 3000 + 1]
  if counts[w] then
    counts[w] = counts[w] + 1
  else
    counts[w] = 1
    distinct = distinct + 1
  end
end
local best = 0
for _, w in ipairs(words) do
  local c = counts[w]
  if c and c > best then best = c end
end
io.write(distinct, " ", best, "\n")
