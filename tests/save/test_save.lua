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
