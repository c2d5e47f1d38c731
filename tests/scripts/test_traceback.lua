-- ko._traceback as the message handler and for coroutine errors.

local function fails() local t = nil; return t.field end

test("the text drops native frames and uses spaces", function()
    local ok, text = xpcall(fails, ko._traceback)
    expect_eq(ok, false)
    expect_true(string.find(text, "^[^\n]*test_traceback.lua:3: attempt to index"), text)
    expect_true(string.find(text, "\nstack traceback:\n    [^\n]*test_traceback.lua:3: in "), text)
    expect_true(not string.find(text, "[C]", 1, true), text)
    expect_true(not string.find(text, "\t", 1, true), text)
end)

test("text behind the coroutine marker is passed through", function()
    expect_eq(ko._traceback("outer __coroutine__ middle __coroutine__inner text"), "inner text")
end)

test("a coroutine's traceback starts where it failed", function()
    local function inner() error("deep") end
    local co = coroutine.create(function() inner() end)
    local ok, err = coroutine.resume(co)
    expect_eq(ok, false)
    local text = ko._traceback(err, co)
    expect_true(string.find(text, "^[^\n]*test_traceback.lua:19: deep"), text)
    expect_true(string.find(text, "\n    [^\n]*test_traceback.lua:19: in "), text)
    expect_true(string.find(text, "\n    [^\n]*test_traceback.lua:20: in "), text)
    expect_true(not string.find(text, "[C]", 1, true), text)
end)

test("error values that are not text", function()
    local text = ko._traceback(setmetatable({}, {__tostring = function() return "custom error" end}))
    expect_true(string.find(text, "^custom error"), text)
    text = ko._traceback({})
    expect_true(string.find(text, "^%(error object is a table value%)"), text)
end)
