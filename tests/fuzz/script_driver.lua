-- Runs the fuzzer's bytes as a program of steps against the engine. Each step picks a
-- callee among the functions of ko and math, the globals vec2 to quat, and the
-- members of every object made so far, or reads or writes a field of an object; the
-- arguments come from a pool of values (nil, booleans, extreme numbers, strings,
-- tables, functions, and every value a call returned). Errors are expected and
-- swallowed: only a crash, a sanitizer report or a leak is a finding.
-- An input whose first byte is 240 or more also plays: it starts with a few sounds on
-- the audio root, and one more step syncs the audio graph and renders a block of it
-- (audio_block, given by the target), as a frame and the audio device would.
local input, audio_block = ...
-- Calls can give strings, tables or numbers new metatables (ko._setmetatable), so
-- the driver uses nothing that goes through one.
local unpack = unpack or table.unpack
local sbyte, ssub, srep, len = string.byte, string.sub, string.rep, #input
local type, pairs, ipairs, pcall, rawget = type, pairs, ipairs, pcall, rawget
local getmetatable, setmetatable, collectgarbage, sort = getmetatable, setmetatable, collectgarbage, table.sort
local pos = 0
local audio = audio_block ~= nil and (sbyte(input, 1) or 0) >= 240
if audio then pos = 1 end
local function byte()
    pos = pos + 1
    return sbyte(input, pos) or 0
end
local function pick(list)
    local n = #list
    if n == 0 then return nil end
    return list[byte() % n + 1]
end

local NIL = {}
local pool = {
    NIL, true, false, 0, 1, -1, 2, 3, 4, 7, 16, 0.5, -0.5, 255, 256, 1024, 65536,
    2 ^ 31, -2 ^ 31, 2 ^ 32, 2 ^ 53, -2 ^ 63, 1e19, -1e19, math.huge, -math.huge, 0 / 0, 1e-300,
    "", "a", "x", "xyz", "xyzw", "rgba", "static", "stream", "float", "ubyte", "vec2", "vec3", "F32",
    "triangles", "foo", "get_foo", "set_foo", "__gc", "__index", "dataptr", "buffer", "size",
    "img.png", "img.jpg", "model.obj", "data.txt", "missing.png", "\0", srep("a", 300),
    {}, {1, 2, 3}, {x = 1, y = 2}, {1, "a", {}}, {width = 2, height = 2},
    function() end, function(...) return ... end, function() error("boom") end,
}
local objects = {}
local MAX_POOL = 256

local function keep(v)
    if v == nil then return end
    local t = type(v)
    -- Resource names with an at sign reach outside the fixture folder.
    if t == "string" and ssub(v, 1, 1) == "@" then return end
    if #pool >= MAX_POOL then pool[byte() % MAX_POOL + 1] = v else pool[#pool + 1] = v end
    if t == "userdata" and #objects < MAX_POOL then objects[#objects + 1] = v end
end

local function arg_value()
    local v = pick(pool)
    if v == NIL then return nil end
    return v
end

local callees = {}
local function add_functions(prefix, t)
    local names = {}
    for k, v in pairs(t) do
        if type(k) == "string" and type(v) == "function" then names[#names + 1] = k end
    end
    sort(names)
    for _, k in ipairs(names) do callees[#callees + 1] = t[k] end
end
add_functions("ko", ko)
add_functions("math", math)
for _, name in ipairs({"vec2", "vec3", "vec4", "mat2", "mat3", "mat4", "quat"}) do
    callees[#callees + 1] = _G[name]
end

-- Member names of an object: its metatable's keys and those of its parents.
local member_cache = setmetatable({}, {__mode = "k"})
local function members(obj)
    local mt = getmetatable(obj)
    if type(mt) ~= "table" then return {} end
    local names = member_cache[mt]
    if names then return names end
    names = {}
    local seen = {}
    local m = mt
    while type(m) == "table" and not seen[m] do
        seen[m] = true
        for k in pairs(m) do
            if type(k) == "string" and not seen[k] then
                seen[k] = true
                names[#names + 1] = k
            end
        end
        m = rawget(m, "_parent_mt")
    end
    sort(names)
    member_cache[mt] = names
    return names
end

local function call(f, first, ...)
    local args = {}
    local n = byte() % 5
    local first_n = 0
    if first ~= nil then
        args[1] = first
        first_n = 1
    end
    for i = 1, n do args[first_n + i] = arg_value() end
    local results = {pcall(f, unpack(args, 1, first_n + n))}
    for i = 2, #results do keep(results[i]) end
end

local steps = {
    -- a function of ko or math
    function() call(pick(callees)) end,
    -- a member of an object, called with the object first or with anything first
    function()
        local obj = pick(objects)
        if not obj then return end
        local name = pick(members(obj))
        if not name then return end
        local ok, f = pcall(function() return obj[name] end)
        if not ok then return end
        if type(f) == "function" then
            if byte() % 4 == 0 then call(f, arg_value()) else call(f, obj) end
        else
            keep(f)
        end
    end,
    -- a field read
    function()
        local obj = pick(objects)
        if not obj then return end
        local key = byte() % 2 == 0 and pick(members(obj)) or arg_value()
        local ok, v = pcall(function() return obj[key] end)
        if ok then keep(v) end
    end,
    -- a field write
    function()
        local obj = pick(objects)
        if not obj then return end
        local key = byte() % 2 == 0 and pick(members(obj)) or arg_value()
        local v = arg_value()
        pcall(function() obj[key] = v end)
    end,
    -- a full collection now and then, so finalisers run amid the calls
    function() collectgarbage() end,
}
if audio then
    steps[#steps + 1] = function() audio_block(byte()) end
end

-- A few objects of the common types to begin with.
for _, make in ipairs({
    function() return ko.buffer(16) end,
    function() return ko.buffer(600) end,
    function() return ko.buffer(0) end,
    function() return ko.buffer(64):view("float") end,
    function() return ko.image_buffer(2, 2) end,
    function() return vec3(1, 2, 3) end,
    function() return mat4(1) end,
    function() return ko.translate(vec3(0, 0, 0)) end,
    function() return ko.rand(1) end,
    -- with a graphics context: textures, a framebuffer, a program, and a drawn
    -- node that gives a buffer its vertex-buffer mirror
    function() return ko.texture2d(4) end,
    function() return ko.framebuffer(ko.texture2d(8)) end,
    function()
        local prog = ko.program(
            "attribute vec2 pos; uniform mat4 P; uniform mat4 MV;\n" ..
            "void main() { gl_Position = P * MV * vec4(pos, 0.0, 1.0); }\n",
            "precision mediump float; uniform vec4 color;\nvoid main() { gl_FragColor = color; }\n")
        keep(prog)
        local pos = ko.buffer(24):view("vec2")
        keep(pos)
        local node = ko.use_program(prog) ^ ko.bind{pos = pos, color = vec4(1, 0, 0, 1)} ^ ko.draw("triangles")
        keep(node)
        local fb = ko.framebuffer(ko.texture2d(8))
        fb:render(node)
        return fb
    end,
}) do
    local ok, v = pcall(make)
    if ok then keep(v) end
end

-- Sounds of every kind, playing from the start, and the pieces they are made of.
if audio then
    for _, make in ipairs({
        function() return ko.root_audio_node() end,
        function()
            local osc = ko.oscillator(440)
            keep(osc)
            return osc:gain(0.5):lowpass_filter(800, 3)
        end,
        function()
            local b = ko.buffer(4 * 512)
            b:view("float"):set(0.25)
            local t = ko.track(ko.audio_buffer(b, 1, 44100), true)
            keep(b)
            return t:highpass_filter(200, 0)
        end,
        function() return ko.stream(ko.load_buffer("sound.ogg"), true) end,
        function() return ko.oscillator(220):spectrum(32, ko.buffer(32 * 4):view("float")) end,
        function() return ko.capture_audio() end,
    }) do
        local ok, v = pcall(make)
        if ok then
            keep(v)
            pcall(function() ko.root_audio_node():add(v) end)
        end
    end
end

while pos < len do
    local s = steps[byte() % #steps + 1]
    s()
end
