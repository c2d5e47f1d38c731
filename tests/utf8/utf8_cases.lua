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
    "utf8.len('')", "utf8.len('abc')", "utf8.len('h\\xC3\\xA4\\xE2\\x82\\xAC')",
    "utf8.len('a\\x80b')", "utf8.len('\\xC0\\x80')", "utf8.len('\\xE0\\x80\\xAF')",
    "utf8.len('\\xF0\\x80\\x80\\xAF')", "utf8.len('\\xF4\\x90\\x80\\x80')", "utf8.len('\\xED\\xA0\\x80')",
    "utf8.len('\\xF8\\x88\\x80\\x80\\x80')", "utf8.len('\\xFF')", "utf8.len('ab\\xE2\\x82')",
    "utf8.len('\\x80abc')", "utf8.len('abc', 2)", "utf8.len('abc', -1)", "utf8.len('abc', -3)",
    "utf8.len('abc', -4)", "utf8.len('abc', 4)", "utf8.len('abc', 5)", "utf8.len('abc', 0)",
    "utf8.len('abc', 1, -2)", "utf8.len('abc', 1, 3)", "utf8.len('abc', 1, 4)", "utf8.len('abc', 3, 1)",
    "utf8.len('\\xE2\\x82\\xAC', 2)", "utf8.len('\\xE2\\x82\\xAC', 1, 1)", "utf8.len('abc', 1.5)",
    "utf8.len('abc', 'x')", "utf8.len(nil)", "utf8.len(123)", "utf8.len('abc', '2')",
    -- codepoint: spans, negative positions, invalid code
    "utf8.codepoint('abc')", "utf8.codepoint('abc', 1, -1)", "utf8.codepoint('abc', 3, 2)",
    "utf8.codepoint('abc', 0)", "utf8.codepoint('abc', -1)", "utf8.codepoint('abc', -3, -2)",
    "utf8.codepoint('abc', -4)", "utf8.codepoint('abc', 1, 4)", "utf8.codepoint('abc', 4)",
    "utf8.codepoint('h\\xC3\\xA4\\xE2\\x82\\xAC', 1, -1)", "utf8.codepoint('\\xE2\\x82\\xAC', 1, 1)",
    "utf8.codepoint('\\xE2\\x82\\xAC', 2)", "utf8.codepoint('a\\xC0\\x80', 1, -1)",
    "utf8.codepoint('\\xED\\xBF\\xBF')", "utf8.codepoint('\\xF4\\x8F\\xBF\\xBF')", "utf8.codepoint('')",
    "utf8.codepoint('', 1, 0)", "utf8.codepoint('abc', 1/0)", "utf8.codepoint('abc', 2.5)",
    "utf8.codepoint('ab\\xE2\\x82')",
    -- offset: forward, backward, inside a character, bounds
    "utf8.offset('abc', 4)", "utf8.offset('abc', 5)", "utf8.offset('abc', 1)", "utf8.offset('abc', 0)",
    "utf8.offset('abc', -1)", "utf8.offset('abc', -3)", "utf8.offset('abc', -4)", "utf8.offset('', 1)",
    "utf8.offset('', -1)", "utf8.offset('', 0)", "utf8.offset('a\\xE2\\x82\\xACb', 0, 3)",
    "utf8.offset('a\\xE2\\x82\\xACb', 0, 4)", "utf8.offset('a\\xE2\\x82\\xACb', 3)",
    "utf8.offset('a\\xE2\\x82\\xACb', -1)", "utf8.offset('a\\xE2\\x82\\xACb', -2)",
    "utf8.offset('a\\xE2\\x82\\xACb', 1, 3)", "utf8.offset('a\\xE2\\x82\\xACb', -1, 3)",
    "utf8.offset('abc', 1, 5)", "utf8.offset('abc', 1, 0)", "utf8.offset('abc', 1, -3)",
    "utf8.offset('abc', 1, -4)", "utf8.offset('abc', 2, -1)", "utf8.offset('abc', -1, 4)",
    "utf8.offset('abc', 0/0)", "utf8.offset('abc')", "utf8.offset('abc', 1, 1.5)",
    -- codes: every character, invalid sequences, a trailing continuation byte
    "codes('h\\xC3\\xA4\\xE2\\x82\\xAC!')", "codes('')", "codes('ab\\xE2\\x82')", "codes('a\\x80')",
    "codes('\\x80a')", "codes('a\\xC0\\x80b')", "codes('\\xF4\\x90\\x80\\x80')", "codes('\\xED\\xA0\\x80')",
    "codes('\\xC3\\xA4\\x80')", "utf8.codes(nil)", "utf8.codes(12)",
    "select('#', utf8.codes('x'))",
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
local env = setmetatable({codes = codes, pack = pack}, {__index = _G})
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
