-- Calls of the utf8 library, one line of results each. Runs unchanged in the engine
-- and in a stock Lua 5.3 interpreter, whose output is the reference.
local compile = loadstring or load

local cases = {
    -- char: encodings, range, integer checks
    "utf8.char(72, 228, 8364)", "utf8.char(0x10FFFF)", "utf8.char()", "utf8.char(0)",
    "utf8.char(0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000)", "utf8.char(0xD800)",
    "utf8.char(0x110000)", "utf8.char(-1)", "utf8.char(65, -1)", "utf8.char('66')",
    "utf8.char(1.5)", "utf8.char(0/0)", "utf8.char(1/0)", "utf8.char(-1/0)", "utf8.char(2^63)",
    "utf8.char('x')", "utf8.char(65, {})", "utf8.char(65.0)",
    -- len: defaults, positions, invalid sequences
    "utf8.len('')", "utf8.len('abc')", "utf8.len('h\\195\\164\\226\\130\\172')",
    "utf8.len('a\\128b')", "utf8.len('\\192\\128')", "utf8.len('\\224\\128\\175')",
    "utf8.len('\\240\\128\\128\\175')", "utf8.len('\\244\\144\\128\\128')", "utf8.len('\\237\\160\\128')",
    "utf8.len('\\248\\136\\128\\128\\128')", "utf8.len('\\255')", "utf8.len('ab\\226\\130')",
    "utf8.len('\\128abc')", "utf8.len('abc', 2)", "utf8.len('abc', -1)", "utf8.len('abc', -3)",
    "utf8.len('abc', -4)", "utf8.len('abc', 4)", "utf8.len('abc', 5)", "utf8.len('abc', 0)",
    "utf8.len('abc', 1, -2)", "utf8.len('abc', 1, 3)", "utf8.len('abc', 1, 4)", "utf8.len('abc', 3, 1)",
    "utf8.len('\\226\\130\\172', 2)", "utf8.len('\\226\\130\\172', 1, 1)", "utf8.len('abc', 1.5)",
    "utf8.len('abc', 'x')", "utf8.len(nil)", "utf8.len(123)", "utf8.len('abc', '2')",
    -- codepoint: spans, negative positions, invalid code
    "utf8.codepoint('abc')", "utf8.codepoint('abc', 1, -1)", "utf8.codepoint('abc', 3, 2)",
    "utf8.codepoint('abc', 0)", "utf8.codepoint('abc', -1)", "utf8.codepoint('abc', -3, -2)",
    "utf8.codepoint('abc', -4)", "utf8.codepoint('abc', 1, 4)", "utf8.codepoint('abc', 4)",
    "utf8.codepoint('h\\195\\164\\226\\130\\172', 1, -1)", "utf8.codepoint('\\226\\130\\172', 1, 1)",
    "utf8.codepoint('\\226\\130\\172', 2)", "utf8.codepoint('a\\192\\128', 1, -1)",
    "utf8.codepoint('\\237\\191\\191')", "utf8.codepoint('\\244\\143\\191\\191')", "utf8.codepoint('')",
    "utf8.codepoint('', 1, 0)", "utf8.codepoint('abc', 1/0)", "utf8.codepoint('abc', 2.5)",
    "utf8.codepoint('ab\\226\\130')",
    -- offset: forward, backward, inside a character, bounds
    "utf8.offset('abc', 4)", "utf8.offset('abc', 5)", "utf8.offset('abc', 1)", "utf8.offset('abc', 0)",
    "utf8.offset('abc', -1)", "utf8.offset('abc', -3)", "utf8.offset('abc', -4)", "utf8.offset('', 1)",
    "utf8.offset('', -1)", "utf8.offset('', 0)", "utf8.offset('a\\226\\130\\172b', 0, 3)",
    "utf8.offset('a\\226\\130\\172b', 0, 4)", "utf8.offset('a\\226\\130\\172b', 3)",
    "utf8.offset('a\\226\\130\\172b', -1)", "utf8.offset('a\\226\\130\\172b', -2)",
    "utf8.offset('a\\226\\130\\172b', 1, 3)", "utf8.offset('a\\226\\130\\172b', -1, 3)",
    "utf8.offset('abc', 1, 5)", "utf8.offset('abc', 1, 0)", "utf8.offset('abc', 1, -3)",
    "utf8.offset('abc', 1, -4)", "utf8.offset('abc', 2, -1)", "utf8.offset('abc', -1, 4)",
    "utf8.offset('abc', 0/0)", "utf8.offset('abc')", "utf8.offset('abc', 1, 1.5)",
    -- codes: every character, invalid sequences, a trailing continuation byte
    "codes('h\\195\\164\\226\\130\\172!')", "codes('')", "codes('ab\\226\\130')", "codes('a\\128')",
    "codes('\\128a')", "codes('a\\192\\128b')", "codes('\\244\\144\\128\\128')", "codes('\\237\\160\\128')",
    "codes('\\195\\164\\128')", "utf8.codes(nil)", "utf8.codes(12)",
    "select('#', utf8.codes('x'))",
    -- the iterator called directly, with positions no loop gives it
    "step('abc', -2^63)", "step('abc', -2^63 + 1024)", "step('abc', 2^63)", "step('abc', 2^63 - 1024)",
    "step('abc', -2^53)", "step('abc', 1.5)", "step('abc', 0/0)", "step('abc', 1/0)", "step('abc', -1/0)",
    "step('abc', 1e300)", "step('abc', -1e300)", "step('abc', -1)", "step('abc', 0)", "step('abc', 2)",
    "step('abc', 3)", "step('abc', 4)", "step('abc', '2')", "step('abc', 'x')", "step('abc', nil)",
    "step('\\226\\130\\172a', 1)", "step('\\226\\130\\172a', 2)", "step('', -2^63)",
}

local function show(v)
    if type(v) == "string" then
        return '"' .. string.gsub(v, "[^ -~]", function(c) return string.format("\\x%02X", string.byte(c)) end) .. '"'
    elseif type(v) == "number" then
        return string.format("%d", v)
    end
    return type(v) == "function" and "function" or tostring(v)
end

local function pack(...)
    return {n = select("#", ...), ...}
end

local function codes(s)
    local out = {}
    for p, c in utf8.codes(s) do out[#out + 1] = p .. ":" .. c end
    return table.concat(out, " ")
end

-- Results are packed inside the case, so no call is a tail call (a tail call's
-- argument errors name the function "?" on some VMs).
local step = utf8.codes("")

local env = setmetatable({codes = codes, pack = pack, step = step}, {__index = _G})
local lines = {}
for _, code in ipairs(cases) do
    local chunk = "return pack(" .. code .. ")"
    local f = compile(chunk, "=case")
    if setfenv then setfenv(f, env) else f = compile(chunk, "=case", "t", env) end
    local ok, r = pcall(f)
    local line
    if ok then
        local t = {}
        for i = 1, r.n do t[#t + 1] = show(r[i]) end
        line = "ok " .. table.concat(t, ", ")
    else
        -- the caller's position differs between interpreters; the message must not
        line = "error " .. string.gsub(tostring(r), "^[^:]*:%d+: ", "")
    end
    lines[#lines + 1] = code .. " -> " .. line
end

if arg and arg[0] and not ko then
    io.write(table.concat(lines, "\n"), "\n")
end
return lines
