-- The utf8 library against a stock Lua 5.3 interpreter: the same calls must give the
-- same results or the same error text.
local here = string.match(debug.getinfo(1, "S").source, "^@(.*)/[^/]*$")
local cases_file = here .. "/utf8_cases.lua"

test("every call matches lua5.3", function()
    local ours = dofile(cases_file)
    local pipe = io.popen("lua5.3 '" .. cases_file .. "'")
    local reference = {}
    for line in pipe:lines() do reference[#reference + 1] = line end
    pipe:close()
    expect_true(#reference > 0, "lua5.3 printed nothing (is it installed?)")
    expect_eq(#ours, #reference, "number of lines")
    for i = 1, math.max(#ours, #reference) do
        expect_eq(ours[i], reference[i], "line " .. i)
    end
end)

test("the table is the global and the loaded module, without charpattern", function()
    expect_true(rawequal(utf8, package.loaded.utf8))
    expect_eq(utf8.charpattern, nil)
    local names = {}
    for k in pairs(utf8) do names[#names + 1] = k end
    table.sort(names)
    expect_eq(table.concat(names, " "), "char codepoint codes len offset")
end)
