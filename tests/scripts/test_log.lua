-- log, log1 and log.txt. The first log call of this state is the first test.
local log_file = ko.app_data_dir .. "log.txt"

local function read_log()
    local f = io.open(log_file, "r")
    if not f then return nil end
    local s = f:read("*a")
    f:close()
    return s
end

-- The line of the caller, so that expectations name the line of the log call.
local function line() return debug.getinfo(2, "l").currentline end

-- log prefixes the short source name, which is this file's path as it was loaded.
local function expect_logged(actual, ln, msg)
    local tail = "test_log.lua:" .. ln .. ": " .. msg
    expect_eq(string.sub(actual, -#tail), tail)
end

do
    local f = assert(io.open(log_file, "w"))
    f:write("left over from an earlier run\n")
    f:close()
end

test("the first call starts log.txt, later calls append", function()
    local l1, l2
    local lines = test_capture_log(function()
        log("hello %d", 1); l1 = line()
    end)
    expect_eq(#lines, 1)
    expect_logged(lines[1], l1, "hello 1")
    expect_eq(read_log(), lines[1] .. "\n")
    local first = lines[1]
    lines = test_capture_log(function()
        log("second"); l2 = line()
    end)
    expect_logged(lines[1], l2, "second")
    expect_eq(read_log(), first .. "\n" .. lines[1] .. "\n")
end)

test("a format without a first argument is logged as it is", function()
    local ln
    local lines = test_capture_log(function()
        ln = line()
        log("%d percent")
        log("%s", nil)
        log(42)
        log("%s", false)
    end)
    expect_logged(lines[1], ln + 1, "%d percent")
    expect_logged(lines[2], ln + 2, "%s")
    expect_logged(lines[3], ln + 3, "42")
    expect_logged(lines[4], ln + 4, "%s")
end)

test("an argument after a nil keeps its place", function()
    local ln
    local lines, ok, err = test_capture_log(function()
        log("%s=%s", "x", nil, "y"); ln = line()
    end)
    if ok then
        expect_logged(lines[1], ln, "x=nil")
    else
        -- VMs whose %s refuses nil raise the formatting error instead.
        expect_true(string.find(tostring(err), "format", 1, true), err)
    end
    for _, l in ipairs(lines) do expect_true(not string.find(l, "x=y", 1, true), l) end
    expect_true(not string.find(read_log(), "x=y", 1, true))
end)

test("a format that does not fit raises at the caller", function()
    for _, f in ipairs({log, log1}) do
        local ln
        local err = expect_error("format", function() ln = line(); f("%d and %d", 1); end)
        expect_true(string.find(err, "^[^\n]*test_log.lua:" .. ln .. ": bad argument #3 to 'format'"), err)
    end
end)

test("log1 logs a message once, without a position or the file", function()
    local lines = test_capture_log(function()
        log1("once %s", "only")
        log1("once %s", "only")
        log1("once %s", "more")
    end)
    expect_eq(#lines, 2)
    expect_eq(lines[1], "once only")
    expect_eq(lines[2], "once more")
    expect_true(not string.find(read_log(), "once", 1, true))
end)
