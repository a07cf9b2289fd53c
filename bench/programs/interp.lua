-- A little stack machine run by a dispatch loop: the program sums a
-- polynomial's values modulo a prime over a range, with a counted loop.
local PUSH, LOAD, STORE, ADD, MUL, MOD, LT, JZ, JMP, HALT = 0, 1, 2, 3, 4, 5, 6, 7, 8, 9

local function run(code, slots)
  local stack = {0, 0, 0, 0, 0, 0, 0, 0}
  local sp = 0
  local pc = 1
  local steps = 0
  while true do
    local op = code[pc]
    steps = steps + 1
    if op == PUSH then sp = sp + 1; stack[sp] = code[pc + 1]; pc = pc + 2
    elseif op == LOAD then sp = sp + 1; stack[sp] = slots[code[pc + 1]]; pc = pc + 2
    elseif op == STORE then slots[code[pc + 1]] = stack[sp]; sp = sp - 1; pc = pc + 2
    elseif op == ADD then sp = sp - 1; stack[sp] = stack[sp] + stack[sp + 1]; pc = pc + 1
    elseif op == MUL then sp = sp - 1; stack[sp] = stack[sp] * stack[sp + 1]; pc = pc + 1
    elseif op == MOD then sp = sp - 1; stack[sp] = stack[sp] % stack[sp + 1]; pc = pc + 1
    elseif op == LT then sp = sp - 1; stack[sp] = stack[sp] < stack[sp + 1]; pc = pc + 1
    elseif op == JZ then
      sp = sp - 1
      if stack[sp + 1] then pc = pc + 2 else pc = code[pc + 1] end
    elseif op == JMP then pc = code[pc + 1]
    elseif op == HALT then return steps end
  end
end

-- i = 0; s = 0; while (i < n) { s = (s * 31 + i) % 10007; i = i + 1; }
local code = {
    PUSH, 0, STORE, 0, PUSH, 0, STORE, 1,
    LOAD, 0, LOAD, 2, LT, JZ, 38,
    LOAD, 1, PUSH, 31, MUL, LOAD, 0, ADD, PUSH, 10007, MOD, STORE, 1,
    LOAD, 0, PUSH, 1, ADD, STORE, 0, JMP, 9,
    HALT
}
local slots = {[0] = 0, 0, 600000}
local steps = run(code, slots)
io.write(steps, " ", slots[1], "\n")
