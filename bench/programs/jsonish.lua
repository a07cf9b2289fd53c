-- A JSON-like printer: nested records of tables, arrays, text, numbers and
-- flags written out recursively, again and again.
local function emit(v, out)
  local t = type(v)
  if t == "string" then
    out[#out + 1] = "\""
    out[#out + 1] = v
    out[#out + 1] = "\""
  elseif t == "number" then out[#out + 1] = tostring(v)
  elseif t == "boolean" then
    if v then out[#out + 1] = "true" else out[#out + 1] = "false" end
  elseif t == "table" then
    if v[1] ~= nil then
      out[#out + 1] = "["
      for i = 1, #v do
        if i > 1 then out[#out + 1] = "," end
        emit(v[i], out)
      end
      out[#out + 1] = "]"
    else
      out[#out + 1] = "{"
      local first = true
      for k, x in pairs(v) do
        if not first then out[#out + 1] = "," end
        first = false
        out[#out + 1] = "\""
        out[#out + 1] = k
        out[#out + 1] = "\":"
        emit(x, out)
      end
      out[#out + 1] = "}"
    end
  else out[#out + 1] = "null" end
end

local records = {}
for id = 1, 200 do
  local tags = {}
  for j = 0, id % 5 do tags[#tags + 1] = "tag" .. j end
  records[#records + 1] = {id = id, name = "user" .. id, active = id % 2 == 0, tags = tags,
                           pos = {x = id * 3, y = id * 7 % 101}}
end
local doc = {version = 3, records = records}
local total = 0
for r = 1, 500 do
  local out = {}
  emit(doc, out)
  total = total + #table.concat(out)
end
io.write(total, "\n")
