-- Table and math utilities, the global value constructors, printing of vectors,
-- matrices and quaternions, table.tostring, and the globals log, log1, noglobals.
local G = _G
local registry = _metatable_registry
local desktop = {windows = true, osx = true, linux = true}

local function expect_table(t, level)
    if type(t) ~= "table" then
        error("table expected, but got a " .. type(t), level + 1)
    end
end

-- ---- table utilities ----

function table.shallow_copy(t)
    expect_table(t, 2)
    local copy = {}
    for k, v in pairs(t) do copy[k] = v end
    return copy
end

local function deep_copy(t, seen)
    local copy = seen[t]
    if copy then return copy end
    copy = {}
    seen[t] = copy
    for k, v in pairs(t) do
        if type(k) == "table" then k = deep_copy(k, seen) end
        if type(v) == "table" then v = deep_copy(v, seen) end
        copy[k] = v
    end
    return copy
end

function table.deep_copy(t)
    expect_table(t, 2)
    return deep_copy(t, {})
end

function table.search(t, elem)
    for i = 1, #t do
        if t[i] == elem then return i end
    end
    return nil
end

function table.remove_all(t, val)
    for i = #t, 1, -1 do
        if t[i] == val then table.remove(t, i) end
    end
end

function table.append(arr1, arr2)
    local n = #arr1
    local i = 1
    while arr2[i] ~= nil do
        arr1[n + i] = arr2[i]
        i = i + 1
    end
end

function table.merge(t1, t2)
    for k, v in pairs(t2) do t1[k] = v end
end

function table.keys(t)
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    return keys
end

function table.values(t)
    local values = {}
    for _, v in pairs(t) do values[#values + 1] = v end
    return values
end

function table.filter(t, f)
    local out = {}
    local i = 1
    while t[i] ~= nil do
        if f(t[i]) then out[#out + 1] = t[i] end
        i = i + 1
    end
    return out
end

function table.clear(t)
    for k in pairs(t) do t[k] = nil end
end

function table.count(t)
    local n = 0
    for _ in pairs(t) do n = n + 1 end
    return n
end

function table.shuffle(t, r)
    expect_table(t, 2)
    r = r or math.random
    for a = #t, 2, -1 do
        local b = r(a)
        t[a], t[b] = t[b], t[a]
    end
end

-- ---- math utilities ----

function math.randvec2()
    local x = math.random()
    local y = math.random()
    return math.vec2(x, y)
end

function math.randvec3()
    local x = math.random()
    local y = math.random()
    local z = math.random()
    return math.vec3(x, y, z)
end

function math.randvec4()
    local x = math.random()
    local y = math.random()
    local z = math.random()
    local w = math.random()
    return math.vec4(x, y, z, w)
end

function math.sign(n)
    if n > 0 then return 1 end
    if n < 0 then return -1 end
    return 0
end

for _, name in ipairs({"vec2", "vec3", "vec4", "mat2", "mat3", "mat4", "quat"}) do
    rawset(G, name, math[name])
end

-- ---- printing of value types ----

local function number_text(x)
    local s = string.format("%.16g", x)
    if s == "-0" then return "0" end
    return s
end

local function vector_text(v, n)
    local parts = {}
    for i = 1, n do parts[i] = number_text(v[i]) end
    return "vec" .. n .. "(" .. table.concat(parts, ", ") .. ")"
end

local function matrix_text(m, n)
    local cols = {}
    for c = 1, n do cols[c] = m[c] end
    local widths = {}
    for r = 1, n do
        local w = 0
        for c = 1, n do
            local len = #tostring(cols[c][r])
            if len > w then w = len end
        end
        widths[r] = w
    end
    local col_texts = {}
    for c = 1, n do
        local elems = {}
        for r = 1, n do
            elems[r] = string.format("%" .. widths[r] .. "s", number_text(cols[c][r]))
        end
        col_texts[c] = table.concat(elems, ", ")
    end
    return "mat" .. n .. "(" .. table.concat(col_texts, ",\n     ") .. ")"
end

local function concat_text(a, b)
    return tostring(a) .. tostring(b)
end

for n = 2, 4 do
    local vmt = registry["vec" .. n]
    if vmt then
        vmt.__tostring = function(v) return vector_text(v, n) end
        vmt.__concat = concat_text
    end
    local mmt = registry["mat" .. n]
    if mmt then
        mmt.__tostring = function(m) return matrix_text(m, n) end
        mmt.__concat = concat_text
    end
end
if registry.quat then
    registry.quat.__tostring = function(q)
        return "quat(" .. tostring(q.angle) .. ", " .. vector_text(q.axis, 3) .. ")"
    end
    registry.quat.__concat = concat_text
end

-- ---- table.tostring ----

local reserved = {}
for _, w in ipairs({"and", "break", "do", "else", "elseif", "end", "false", "for", "function", "goto", "if",
                    "in", "local", "nil", "not", "or", "repeat", "return", "then", "true", "until", "while"}) do
    reserved[w] = true
end

local function bytes_less(a, b)
    local n = math.min(#a, #b)
    for i = 1, n do
        local x, y = string.byte(a, i), string.byte(b, i)
        if x ~= y then return x < y end
    end
    return #a < #b
end

local function key_rank(k)
    local t = type(k)
    if t == "string" then return 1 end
    if t == "number" then return 2 end
    return 3
end

-- Strings, then numbers, then everything else by text form: a total order, which
-- table.sort needs.
local function key_less(a, b)
    local ra, rb = key_rank(a), key_rank(b)
    if ra ~= rb then return ra < rb end
    if ra == 1 then return bytes_less(a, b) end
    if ra == 2 then return a < b end
    return bytes_less(tostring(a), tostring(b))
end

local function quote(s)
    s = string.gsub(s, "[\\\"\n\r]", {["\\"] = "\\\\", ["\""] = "\\\"", ["\n"] = "\\n", ["\r"] = "\\r"})
    return "\"" .. s .. "\""
end

-- Number text that loads back as the same double on every VM and under any locale
-- (ko._number_text: whole numbers below 2^63 in plain digits, others in the fewest
-- digits that read back exactly). Lua has no literal for infinity or NaN: 1e999
-- overflows to infinity, and 0/0 is NaN. (Not 1/0: Lua 5.1 makes every zero of a
-- chunk one constant, so in a save that also holds -0 it would divide by -0.)
local huge, number_text_of = math.huge, ko._number_text
local function exact_number_text(x)
    if x ~= x then return "0/0" end
    if x == huge then return "1e999" end
    if x == -huge then return "-1e999" end
    return number_text_of(x)
end

local function exact_list(values)
    local parts = {}
    for i = 1, #values do parts[i] = exact_number_text(values[i]) end
    return table.concat(parts, ", ")
end

-- Equal and of the same sign, also for zeros.
local function same_number(a, b)
    return a == b and (a ~= 0 or 1 / a == 1 / b)
end

-- The save forms of the value types: the constructor calls of their printed forms,
-- with every component exact. A quaternion keeps its angle form only when that
-- rebuilds each component exactly (not for |w| > 1, NaN, or most rounding), and is
-- otherwise written by its four components.
local value_text = {}
for n = 2, 4 do
    value_text["vec" .. n] = function(v)
        local c = {}
        for i = 1, n do c[i] = v[i] end
        return "vec" .. n .. "(" .. exact_list(c) .. ")"
    end
    value_text["mat" .. n] = function(m)
        local texts, widths = {}, {}
        for c = 1, n do
            local col = m[c]
            texts[c] = {}
            for r = 1, n do
                local t = exact_number_text(col[r])
                texts[c][r] = t
                if #t > (widths[r] or 0) then widths[r] = #t end
            end
        end
        local col_texts = {}
        for c = 1, n do
            local elems = {}
            for r = 1, n do elems[r] = string.rep(" ", widths[r] - #texts[c][r]) .. texts[c][r] end
            col_texts[c] = table.concat(elems, ", ")
        end
        return "mat" .. n .. "(" .. table.concat(col_texts, ",\n     ") .. ")"
    end
end
local make_quat = math.quat
function value_text.quat(q)
    local angle, axis = q.angle, q.axis
    local back = make_quat(angle, axis)
    if same_number(back.x, q.x) and same_number(back.y, q.y) and same_number(back.z, q.z) and
        same_number(back.w, q.w) then
        return "quat(" .. exact_number_text(angle) .. ", " .. value_text.vec3(axis) .. ")"
    end
    return "quat(" .. exact_list({q.w, q.x, q.y, q.z}) .. ")"
end

local ko_type = ko.type
local function scalar_text(v)
    local t = type(v)
    if t == "number" then return exact_number_text(v) end
    if t == "userdata" then
        local form = value_text[ko_type(v)]
        if form then return form(v) end
    end
    return tostring(v)
end

local function is_list(t)
    local n = 0
    for k in pairs(t) do
        if type(k) ~= "number" then return false end
        n = n + 1
    end
    for i = 1, n do
        if rawget(t, i) == nil then return false end
    end
    return true
end

local cycle_error = {}

local function write(out, v, level, path, field)
    local t = type(v)
    if t == "string" then
        out[#out + 1] = quote(v)
        return
    elseif t ~= "table" then
        out[#out + 1] = scalar_text(v)
        return
    end
    if path[v] then
        error({[cycle_error] = true, msg = "cycle detected at field " .. field}, 0)
    end
    path[v] = true
    local inner = string.rep("    ", level + 1)
    out[#out + 1] = "{\n"
    if is_list(v) then
        for i = 1, #v do
            out[#out + 1] = inner
            write(out, v[i], level + 1, path, tostring(i))
            out[#out + 1] = ",\n"
        end
    else
        local keys = {}
        for k in pairs(v) do keys[#keys + 1] = k end
        table.sort(keys, key_less)
        for _, k in ipairs(keys) do
            out[#out + 1] = inner
            if type(k) == "string" and string.match(k, "^[%a_][%w_]*$") and not reserved[k] then
                out[#out + 1] = k
            else
                out[#out + 1] = "["
                write(out, k, 0, path, "<key>")
                out[#out + 1] = "]"
            end
            out[#out + 1] = " = "
            write(out, v[k], level + 1, path, tostring(k))
            out[#out + 1] = ",\n"
        end
    end
    out[#out + 1] = string.rep("    ", level) .. "}"
    path[v] = nil
end

function table.tostring(t, indent)
    local out = {}
    local ok, err = pcall(write, out, t, indent or 0, {}, "<root>")
    if not ok then
        if type(err) == "table" and err[cycle_error] then error(err.msg, 2) end
        error(err, 0)
    end
    return table.concat(out)
end

-- ---- log, log1, noglobals ----

local select, tostring, type = select, tostring, type
local unpack = unpack or table.unpack

local function format(fmt, n, ...)
    local s = string.format(fmt, unpack({...}, 1, n))
    return s
end

-- The message of log and log1; level is that of their caller. Every argument keeps
-- its place, nil included.
local function message(level, convert, fmt, ...)
    if type(fmt) == "string" and (...) then
        local n = select("#", ...)
        local args = {...}
        if convert then
            for i = 1, n do
                if type(args[i]) == "userdata" then args[i] = tostring(args[i]) end
            end
        end
        local ok, s = pcall(format, fmt, n, unpack(args, 1, n))
        if not ok then
            -- Reported where log was called, not here.
            s = string.gsub(tostring(s), "^embedded%-lua/extra%.lua:%d+: ", "")
            error(s, level + 1)
        end
        return s
    end
    return tostring(fmt)
end

local function write_log_file(text)
    if not desktop[ko.platform] or not ko.app_data_dir then return end
    -- The first log of a Lua state starts a new file, unless an error text is
    -- already in it.
    local mode = ko._log_file_started and "a" or "w"
    ko._log_file_started = true
    local f = io.open(ko.app_data_dir .. "log.txt", mode)
    if f then
        f:write(text, "\n")
        f:close()
    end
end

-- The most recent messages, green on a half-transparent box in the main window's
-- top-left corner, over the scene.
local max_overlay_lines = 20
local overlay_text, overlay_box, overlay_lines

local function build_log_overlay(win)
    local W, H = win.pixel_width, win.pixel_height
    local bind = ko.bind{P = math.ortho(0, W, 0, H)}
    local translate = ko.translate(0, H)
    local box = ko.rect(0, 0, 0, 0, vec4(0, 0, 0, 0.5))
    local text = ko.text("", vec4(0, 1, 0, 1), "left", "top")
    local overlay = ko.depth_test("always", false) ^ bind ^ translate
    translate:append(box)
    translate:append(text)
    overlay:action(function()
        if win:resized() then
            local w, h = win.pixel_width, win.pixel_height
            bind.P = math.ortho(0, w, 0, h)
            translate.y = h
        end
    end)
    if not win._overlay then win._overlay = ko.group() end
    win._overlay:append(overlay)
    overlay_text, overlay_box, overlay_lines = text, box, {}
end

-- The overlay's copy of a message, each byte that is no valid UTF-8 replaced by "?":
-- the text node refuses such text, and one bad line would freeze the box while it
-- stays among the last lines.
local function overlay_copy(s)
    local n, bad = utf8.len(s)
    if n then return s end
    local parts, from = {}, 1
    while bad do
        parts[#parts + 1] = string.sub(s, from, bad - 1)
        parts[#parts + 1] = "?"
        from = bad + 1
        n, bad = utf8.len(s, from)
    end
    parts[#parts + 1] = string.sub(s, from)
    return table.concat(parts)
end

local function show_on_overlay(text)
    local win = ko._main_window
    if not win then return end
    if not overlay_text then build_log_overlay(win) end
    local lines = overlay_lines
    lines[#lines + 1] = overlay_copy(text)
    while #lines > max_overlay_lines do table.remove(lines, 1) end
    overlay_text.text = table.concat(lines, "\n")
    overlay_box.x2 = overlay_text.width
    overlay_box.y1 = -overlay_text.height
end

rawset(G, "log", function(fmt, ...)
    local msg = message(2, true, fmt, ...)
    local info = debug.getinfo(2, "Sl")
    local text
    if info then
        text = info.short_src .. ":" .. (info.currentline or -1) .. ": " .. msg
    else
        text = msg
    end
    ko.log(text)
    write_log_file(text)
    -- The message has gone out already; the overlay never makes log fail.
    pcall(show_on_overlay, text)
end)

rawset(G, "log1", function(fmt, ...)
    local msg = message(2, false, fmt, ...)
    ko.log(msg, true)
end)

rawset(G, "noglobals", function()
    setmetatable(G, {
        __index = function(_, name)
            error("attempt to reference missing global " .. tostring(name), 2)
        end,
        __newindex = function(_, name)
            error("attempt to set global " .. tostring(name), 2)
        end,
    })
end)
