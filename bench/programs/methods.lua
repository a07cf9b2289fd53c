local Counter = {}
Counter.__index = Counter
local function new_counter() return setmetatable({ x = 0, step = 1 }, Counter) end
function Counter:add(d) self.x = self.x + d * self.step end
function Counter:get() return self.x end
local c = new_counter()
for i = 1, 15000000 do c:add(i % 7) end
io.write(c:get(), "\n")
