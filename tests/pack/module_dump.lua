-- Loads a pack module in a stock Lua 5.3 with a recording ko._init_fonts and prints
-- its contents, one tab-separated record a line:
--   call <image name> <embedded> <returned> <ko.default_font set>
--   options <minfilter> <magfilter> <is_premult>
--   image <n> <filename> x1 y1 x2 y2 s1 t1 s2 t2 width height
--   font <n> <filename> <size> <face> <mono>
--   char <n> <codepoint> x1 y1 x2 y2 s1 t1 s2 t2 advance   (codepoints ascending)
local call
ko = {_init_fonts = function(data, image, embedded)
    call = {data = data, image = image, embedded = embedded}
    return "atlas"
end}
local result = assert(loadfile(arg[1]))()
local function num(v) return string.format("%.17g", v) end
local function line(...) print(table.concat({...}, "\t")) end
local data = call.data
line("call", call.image, tostring(call.embedded), tostring(result), tostring(ko.default_font ~= nil))
line("options", data.minfilter, data.magfilter, tostring(data.is_premult))
local quad = {"x1", "y1", "x2", "y2", "s1", "t1", "s2", "t2"}
for i, e in ipairs(data) do
    if e.is_font then
        line("font", i, e.filename, e.size, e.face, tostring(e.mono))
        local codes = {}
        for c in pairs(e.chars) do codes[#codes + 1] = c end
        table.sort(codes)
        for _, c in ipairs(codes) do
            local g, t = e.chars[c], {"char", i, c}
            for _, k in ipairs(quad) do t[#t + 1] = num(g[k]) end
            t[#t + 1] = num(g.advance)
            line(table.unpack(t))
        end
    else
        local t = {"image", i, e.filename}
        for _, k in ipairs(quad) do t[#t + 1] = num(e[k]) end
        t[#t + 1] = num(e.width)
        t[#t + 1] = num(e.height)
        line(table.unpack(t))
    end
end
