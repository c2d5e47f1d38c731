-- require: resources of the project only, cached by the name as given.

test("a dotted name reads the file once and caches it", function()
    local m = require("req.a.b")
    expect_eq(m.name, "a.b")
    expect_eq(require("req.a.b"), m)
    expect_eq(require_reads, 1)
end)

test("a module that fills its argument returns that table", function()
    local m = require("req.fills")
    expect_eq(m.filled, true)
    expect_eq(require("req.fills"), m)
end)

test("cycles see the placeholder of the module still loading", function()
    local a = require("req.cycle_a")
    expect_eq(a.partner.seen_a, a)
    expect_eq(a.name, "cycle_a")
end)

test("a #! first line becomes a comment and keeps line numbers", function()
    local err = expect_error("line three", require, "req.shebang")
    expect_true(err:find("req/shebang.lua:3:", 1, true), err)
end)

test("argument errors", function()
    expect_error("expecting at least 1 argument", require)
    expect_error("require expects a string as its single argument", require, {})
    expect_error("module name '" .. string.rep("m", 503) .. "' too long", require, string.rep("m", 503))
    -- 502 bytes is allowed through to the lookup
    expect_error("unable to load module '" .. string.rep("m", 502) .. "'", require, string.rep("m", 502))
end)

test("a missing module names the path tried, and fails every time", function()
    local err = expect_error("unable to load module 'req.nothing': ", require, "req.nothing")
    expect_true(err:find("req/nothing.lua", 1, true), err)
    expect_error("unable to load module 'req.nothing'", require, "req.nothing")
end)

test("a module that fails to run fails again on the next require", function()
    expect_error("first load fails", require, "req.flaky")
    expect_eq(require("req.flaky"), "second load works")
end)

test("a syntax error is raised and not cached", function()
    expect_error("req/syntax.lua:1:", require, "req.syntax")
    expect_error("req/syntax.lua:1:", require, "req.syntax")
end)

test("@ names keep dots in their directories", function()
    local dir = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")
    expect_eq(require("@" .. dir .. "/req/at/v1.2/y"), "dots kept in directories")
    expect_eq(require("@" .. dir .. "/req.at.x"), "dotted dir")
end)

test("embedded scripts cannot be required", function()
    expect_error("unable to load module 'lua.traceback'", require, "lua.traceback")
end)

test("modules shorter than a #! line", function()
    expect_eq(type(require("req.empty")), "table")
    expect_error("req/short.lua:1:", require, "req.short")
end)

test("an error inside a module keeps the module's own frames in the traceback", function()
    local ok, trace = xpcall(function() return require("req.deep") end, debug.traceback)
    expect_eq(ok, false)
    -- line 4 is the module's call of inner(): only a traceback taken inside the module shows it
    expect_true(trace:find("req/deep.lua:4:", 1, true), trace)
    -- and the failed load is not cached
    expect_error("deep failure", require, "req.deep")
end)

test("a cycle through a tail call still sees the placeholder", function()
    local m = require("req.tail_a")
    expect_eq(tail_a_loads, 1)
    expect_eq(type(m), "table")
end)
