-- ko.save_state and ko.load_state as a game uses them, on the desktop file store and
-- on the iOS preferences through fakes.

local function deep_eq(a, b)
    if type(a) ~= type(b) then return false end
    if type(a) ~= "table" then
        if a ~= a and b ~= b then return true end
        return a == b
    end
    for k, v in pairs(a) do
        if not deep_eq(v, b[k]) then return false end
    end
    for k in pairs(b) do
        if a[k] == nil then return false end
    end
    return true
end

local function read_file(path)
    local f = io.open(path, "rb")
    if not f then return nil end
    local s = f:read("*a")
    f:close()
    return s
end

local function write_file(path, text)
    local f = assert(io.open(path, "wb"))
    f:write(text)
    f:close()
end

local tricky = "quote \" apostrophe ' backslash \\ \\\\ lf \n cr \r crlf \r\n tab \t ]] [[ end"

local function sample()
    return {
        text = tricky,
        n = 42, f = -0.125, big = 1e20, yes = true, no = false,
        list = {1, "two", {three = 3}},
        nested = {a = {b = {c = {tricky}}}},
    }
end

test("lua and json round trips keep strings, numbers, booleans and nesting", function()
    for _, format in ipairs({"lua", "json"}) do
        expect_eq(ko.save_state("rt_" .. format, sample(), format), true, format)
        local back = ko.load_state("rt_" .. format, format)
        expect_true(deep_eq(back, sample()), format .. ": " .. tostring(back and table.tostring(back)))
    end
    -- No temporary file is left beside the save.
    expect_eq(read_file(ko.app_data_dir .. "rt_lua.sav.tmp"), nil)
    expect_eq(read_file(ko.app_data_dir .. "rt_json.sav"), ko.to_json(sample()))
end)

test("the lua format keeps vectors, matrices, quaternions and non-finite numbers", function()
    local m = mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5)
    local q = quat(30, vec3(0, 0, 1))
    ko.save_state("values", {v = vec3(1, -2.5, 3), m = m, q = q, v2 = vec2(0.5, 2), nan = 0 / 0,
                             inf = 1 / 0, ninf = -1 / 0})
    local back = ko.load_state("values")
    expect_true(back ~= nil, "loaded")
    expect_eq(back.v, vec3(1, -2.5, 3))
    expect_eq(back.v2, vec2(0.5, 2))
    expect_eq(back.m, m)
    expect_near(back.q.angle, q.angle, 1e-9)
    expect_eq(back.q.axis, q.axis)
    expect_true(back.nan ~= back.nan, "nan")
    expect_eq(back.inf, math.huge)
    expect_eq(back.ninf, -math.huge)
end)

test("a missing save, and a lua save read as json, give nil", function()
    expect_eq(ko.load_state("never_saved"), nil)
    expect_eq(ko.load_state("never_saved", "json"), nil)
    ko.save_state("as_lua", {a = 1})
    expect_eq(ko.load_state("as_lua", "json"), nil)
    write_file(ko.app_data_dir .. "broken.sav", "return {")
    expect_eq(ko.load_state("broken"), nil)
end)

test("unknown formats raise naming the format", function()
    expect_error("unknown format: xml", ko.save_state, "x", {}, "xml")
    expect_error("unknown save format: yaml", ko.load_state, "x", "yaml")
end)

test("a directory that cannot be written logs and returns nil", function()
    local dir = ko.app_data_dir
    ko.app_data_dir = dir .. "missing/dir/"
    local lines, ok, a, b
    lines, ok = test_capture_log(function()
        a, b = ko.save_state("s", {1})
    end)
    ko.app_data_dir = dir
    expect_true(ok, "save_state must not raise")
    expect_eq(a, nil)
    local want = "error opening '" .. dir .. "missing/dir/s.sav'\nNo such file or directory"
    expect_eq(b, want)
    expect_true(#lines >= 1 and string.find(lines[1], want, 1, true) ~= nil, "logged: " .. tostring(lines[1]))
end)

test("a save replaces the previous one whole", function()
    ko.save_state("replace", {string.rep("x", 10000)})
    ko.save_state("replace", {"short"})
    expect_eq(ko.load_state("replace")[1], "short")
    expect_eq(read_file(ko.app_data_dir .. "replace.sav"), "return " .. table.tostring({"short"}))
end)

test("a lua save cannot reach io, os or the globals, and bytecode is refused", function()
    local marker = ko.app_data_dir .. "marker.txt"
    write_file(marker, "still here")
    local evil = {
        "os.remove(" .. string.format("%q", marker) .. ") return 1",
        "io.open(" .. string.format("%q", marker) .. ", 'w'):close() return 1",
        "return require",
        "return print",
        "return _G",
        "return setmetatable({}, {})",
    }
    for i, text in ipairs(evil) do
        write_file(ko.app_data_dir .. "evil.sav", text)
        expect_eq(ko.load_state("evil"), nil, "evil " .. i)
    end
    expect_eq(read_file(marker), "still here")
    -- Compiled chunks, which could break out of the VM, do not load at all.
    write_file(ko.app_data_dir .. "dumped.sav", string.dump(function() return 5 end))
    expect_eq(ko.load_state("dumped"), nil)
    -- Plain data still loads.
    write_file(ko.app_data_dir .. "plain.sav", "return {a = vec2(1, 2), b = 0/0}")
    expect_eq(ko.load_state("plain").a, vec2(1, 2))
end)

test("ios stores the text in the preferences, through the host's functions", function()
    local store = {}
    local platform = ko.platform
    ko.platform = "ios"
    ko.ios_store_pref = function(k, v) store[k] = v end
    ko.ios_retrieve_pref = function(k) return store[k] end
    local ok, err = pcall(function()
        for _, format in ipairs({"lua", "json"}) do
            ko.save_state("pref_" .. format, sample(), format)
            expect_true(deep_eq(ko.load_state("pref_" .. format, format), sample()), format)
        end
        expect_eq(store.pref_json, ko.to_json(sample()))
        expect_eq(ko.load_state("nothing"), nil)
    end)
    ko.platform = platform
    ko.ios_store_pref, ko.ios_retrieve_pref = nil, nil
    if not ok then error(err, 0) end
    expect_eq(read_file(ko.app_data_dir .. "pref_lua.sav"), nil)
end)

-- Same double, bit for bit: NaN is NaN, and a zero keeps its sign. Lua 5.1 keeps one
-- constant for all the zeros of a chunk, so there a zero only has to be equal.
local zero_sign_kept = _VERSION ~= "Lua 5.1" or rawget(_G, "jit") ~= nil
local function same(a, b)
    if a ~= a then return b ~= b end
    if a ~= b then return false end
    return a ~= 0 or not zero_sign_kept or 1 / a == 1 / b
end

local function components(v)
    local t = ko.type(v)
    if t == "quat" then return {v.x, v.y, v.z, v.w} end
    local out = {}
    if string.sub(t, 1, 3) == "mat" then
        for c = 1, #v do
            for r = 1, #v do out[#out + 1] = v[c][r] end
        end
    else
        for i = 1, #v do out[i] = v[i] end
    end
    return out
end

local function same_value(a, b)
    if type(a) == "number" then return type(b) == "number" and same(a, b) end
    if ko.type(a) ~= ko.type(b) then return false end
    local ca, cb = components(a), components(b)
    for i = 1, #ca do
        if not same(ca[i], cb[i]) then return false end
    end
    return true
end

local numbers = {
    0.1 + 0.2, 1 / 3, -math.pi, 1e22, 1e23, 1.7976931348623157e308, 2.2250738585072014e-308,
    2.225073858507201e-308, 5e-324, -5e-324, 1e-310, 1234567890123456, 505874924095815681, 12345678901234567890,
    2 ^ 53 - 1, 2 ^ 53, 2 ^ 53 + 1, 2 ^ 53 + 2, -(2 ^ 53 + 2), 2 ^ 63, -2 ^ 63, 2 ^ 64, -0, 0, 0.5,
}

test("every number and component comes back as the same double", function()
    local values = {
        vec2(1 / 0, -1 / 0), vec3(0 / 0, -0, 5e-324), vec4(0.1 + 0.2, 2 ^ 53 + 2, -0, 1e-310),
        mat2(1 / 0, 0 / 0, -0, 1 / 3), mat3(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 505874924095815681),
        mat4(-1 / 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0 / 0),
        quat(2, 0, 0, 0),                -- |w| > 1: no angle
        quat(1 / 0, 0, 0, 0), quat(0 / 0, 1, 2, 3), quat(1, 1 / 0, 0, 0),
        quat(0.5, 0.5, 0.5, 0.5), quat(0.1 + 0.2, 0.1, 0.2, 0.3), quat(30, vec3(0, 0, 1)),
        quat(1, vec3(1, 2, 3)), quat(0, vec3(0, 0, 1)), quat(-0.0, -0.0, 1, -0.0),
        1 / 0, -1 / 0, 0 / 0,
    }
    for _, x in ipairs(numbers) do values[#values + 1] = x end
    local state = {list = values, [0.1 + 0.2] = "float key", [2 ^ 53 + 2] = "big key", score = 10}
    expect_eq(ko.save_state("exact", state), true)
    local back = ko.load_state("exact")
    expect_true(back ~= nil, "the save loads")
    for i, v in ipairs(values) do
        expect_true(same_value(v, back.list[i]), "value " .. i .. ": " .. tostring(v) .. " came back as " ..
                        tostring(back.list[i]))
    end
    expect_eq(back[0.1 + 0.2], "float key")
    expect_eq(back[2 ^ 53 + 2], "big key")
    expect_eq(back.score, 10)
    -- The quoted example: an infinite component no longer loses the whole save.
    ko.save_state("s", {pos = vec3(1 / 0, 0, 0), score = 10})
    local s = ko.load_state("s")
    expect_eq(s and s.score, 10)
    expect_eq(s and s.pos, vec3(1 / 0, 0, 0))
    -- Whole numbers below 2^63 are plain digits in the file.
    local text = read_file(ko.app_data_dir .. "exact.sav")
    expect_true(string.find(text, "\n        505874924095815680,\n", 1, true) ~= nil, "plain digits")
    expect_true(string.find(text, "\n        1234567890123456,\n", 1, true) ~= nil, "plain digits")
end)

test("json saves keep every finite number", function()
    ko.save_state("exact_json", {list = numbers, id = 505874924095815681}, "json")
    local back = ko.load_state("exact_json", "json")
    for i, x in ipairs(numbers) do
        -- the JSON reader reads -0 as the integer 0: equal, not the same bits
        expect_true(back.list[i] == x, "number " .. i .. ": " .. string.format("%.17g", x))
    end
    expect_eq(back.id, 505874924095815681)
    expect_eq(string.find(read_file(ko.app_data_dir .. "exact_json.sav"), '"id":505874924095815680', 1, true) ~= nil,
              true)
end)

-- Text as earlier versions wrote it: 14 digits, 1/0 and -1/0, quaternions by angle.
test("saves written by earlier versions still load", function()
    write_file(ko.app_data_dir .. "old.sav", table.concat({
        "return {",
        "    inf = 1/0,",
        "    list = {",
        "        1,",
        "        \"two\",",
        "    },",
        "    m = mat2(1, 0,",
        "     0, 1),",
        "    nan = 0/0,",
        "    ninf = -1/0,",
        "    pos = vec3(1, 2.5, 0),",
        "    q = quat(1.5707963267949, vec3(0, 0, 1)),",
        "    x = 0.3,",
        "    [2] = true,",
        "}",
    }, "\n"))
    local back = ko.load_state("old")
    expect_true(back ~= nil, "loads")
    expect_eq(back.inf, 1 / 0)
    expect_eq(back.ninf, -1 / 0)
    expect_true(back.nan ~= back.nan)
    expect_eq(back.list[2], "two")
    expect_eq(back.m, mat2(1))
    expect_eq(back.pos, vec3(1, 2.5, 0))
    expect_near(back.q.angle, 1.5707963267949, 1e-12)
    expect_eq(back.x, 0.3)
    expect_eq(back[2], true)
end)

test("a save that loops, or builds a huge string, gives nil and logs why", function()
    local cases = {
        {"while true do end", "instruction limit reached"},
        -- hot enough for LuaJIT to compile it, whose compiled code calls no hooks
        {"local n = 0 while true do n = n + 1 end", "instruction limit reached"},
        {"local function f() return f() end return f()", "instruction limit reached"},
        {"local s = 'x' for i = 1, 40 do s = s .. s end return s", "memory limit reached"},
        {"local t = {} for i = 1, 1e9 do t[i] = {i} end", "memory limit reached"},
        -- the same long string over and over: Lua 5.1 interns it, allocating nothing
        {"local s = 'x' for i = 1, 19 do s = s .. s end while true do local t = s .. s end", nil},
    }
    for i, c in ipairs(cases) do
        write_file(ko.app_data_dir .. "hostile.sav", c[1])
        local lines, ok, value = test_capture_log(ko.load_state, "hostile")
        expect_true(ok, "case " .. i .. " raised")
        expect_eq(value, nil, "case " .. i)
        local want = "error loading '" .. ko.app_data_dir .. "hostile.sav'\n"
        expect_true(#lines == 1 and string.find(lines[1], want, 1, true), "case " .. i .. ": " .. tostring(lines[1]))
        local reason = string.match(lines[1] or "", "\n(.*)$")
        if c[2] then
            expect_eq(reason, c[2], "case " .. i)
        else
            expect_true(reason == "instruction limit reached" or reason == "memory limit reached" or
                        reason == "time limit reached", "case " .. i .. ": " .. tostring(reason))
        end
    end
    -- String methods reach no further than the file: refused as any failing save.
    for _, text in ipairs({"return ('x'):rep(2^30)", "return ('a'):rep(40):find(('a*'):rep(40) .. 'b')"}) do
        write_file(ko.app_data_dir .. "hostile.sav", text)
        local lines, ok, value = test_capture_log(ko.load_state, "hostile")
        expect_true(ok and value == nil and #lines == 0, text)
    end
    -- Afterwards the game runs as before: string methods, allocation, its own hook.
    expect_eq(("ab"):rep(3), "ababab")
    local big = string.rep("y", 2 ^ 24)
    expect_eq(#big, 2 ^ 24)
    local calls = 0
    debug.sethook(function() calls = calls + 1 end, "", 1000)
    write_file(ko.app_data_dir .. "hostile.sav", "while true do end")
    expect_eq(ko.load_state("hostile"), nil)
    local function spin() for _ = 1, 10000 do end end
    if rawget(_G, "jit") then jit.off(spin) end  -- compiled code calls no hooks
    spin()
    local hook, mask, count = debug.gethook()
    debug.sethook()
    expect_true(hook ~= nil and mask == "" and count == 1000, "the game's hook is back")
    expect_true(calls > 0, "and it runs")
end)

test("a large ordinary save loads within the bounds", function()
    local state = {}
    for i = 1, 20000 do
        state[i] = {name = "item" .. i, pos = vec3(i, -i, 0.5), tags = {"a", "b", {}}, m = mat2(i), on = i % 2 == 0}
    end
    ko.save_state("large", state)
    local back = ko.load_state("large")
    expect_true(back ~= nil, "loads")
    expect_eq(#back, 20000)
    expect_eq(back[20000].pos, vec3(20000, -20000, 0.5))
    expect_eq(back[7].name, "item7")
end)
