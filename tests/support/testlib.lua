-- A small assertion library for Lua tests run by ko_lua_test.
local tests = {}

function test(name, fn)
    tests[#tests + 1] = {name = name, fn = fn}
end

local function show(v)
    if type(v) == "string" then return string.format("%q", v) end
    return tostring(v)
end

local function fail(what, msg, level)
    error((what and (what .. ": ") or "") .. msg, level + 1)
end

function expect_eq(actual, expected, what)
    if actual ~= expected then
        fail(what, "expected " .. show(expected) .. ", got " .. show(actual), 2)
    end
end

function expect_true(v, what)
    if not v then fail(what, "expected a true value, got " .. show(v), 2) end
end

function expect_near(actual, expected, eps, what)
    eps = eps or 1e-9
    if type(actual) ~= "number" or math.abs(actual - expected) > eps then
        fail(what, "expected " .. show(expected) .. " within " .. eps .. ", got " .. show(actual), 2)
    end
end

-- Runs fn and expects it to raise an error whose text contains `text` (plain match).
function expect_error(text, fn, ...)
    local ok, err = pcall(fn, ...)
    if ok then fail(nil, "expected an error containing " .. show(text) .. ", but the call succeeded", 2) end
    if text and not string.find(tostring(err), text, 1, true) then
        fail(nil, "expected an error containing " .. show(text) .. ", got " .. show(tostring(err)), 2)
    end
    return err
end

function _run_tests()
    local passed, failed = 0, 0
    for _, t in ipairs(tests) do
        local ok, err = xpcall(t.fn, debug.traceback)
        if ok then
            passed = passed + 1
            print("ok   " .. t.name)
        else
            failed = failed + 1
            print("FAIL " .. t.name .. ": " .. tostring(err))
        end
    end
    return passed, failed
end
