-- Shared helpers for the vectorised math tests.
local h = {}

-- A new packed view of type t holding the numbers (or values) of list.
function h.view(t, list)
    -- 1152 is a multiple of every element size
    local esize = 1152 / #ko.buffer(1152):view(t)
    local v = ko.buffer(esize * #list):view(t)
    v:set(list)
    return v
end

-- A new zero-filled packed view of type t with n elements.
function h.new(t, n)
    local esize = 1152 / #ko.buffer(1152):view(t)
    return ko.buffer(esize * n):view(t)
end

-- The same elements in a buffer where each element starts 32 bytes after the last.
function h.strided(t, list)
    local v = ko.buffer(32 * #list + 16):view(t, 0, 32)
    local s = v:slice(1, #list)
    s:set(list)
    return s
end

-- The elements of a view as a list of numbers (one-component) or component lists.
function h.list(v)
    local out = {}
    for i = 1, #v do
        local e = v[i]
        if type(e) == "number" then
            out[i] = e
        else
            local c = {}
            for j = 1, #e do c[j] = e[j] end
            out[i] = c
        end
    end
    return out
end

-- The bytes of a view's whole buffer as one string (results are packed at offset 0).
function h.bytes(v)
    local b = v.buffer:view("ubyte")
    local parts = {}
    for k = 1, #b do parts[k] = string.char(b[k]) end
    return table.concat(parts)
end

function h.show(x)
    if type(x) == "table" then
        local s = {}
        for i, e in ipairs(x) do s[i] = h.show(e) end
        return "{" .. table.concat(s, ", ") .. "}"
    end
    return tostring(x)
end

-- Numbers equal, NaN equal to NaN and -0 told apart from 0.
function h.same(a, b)
    if type(a) == "table" and type(b) == "table" then
        if #a ~= #b then return false end
        for i = 1, #a do
            if not h.same(a[i], b[i]) then return false end
        end
        return true
    end
    if a ~= a and b ~= b then return true end
    if a == 0 and b == 0 then return 1 / a == 1 / b end
    return a == b
end

function h.expect_list(v, expected, what)
    local got = h.list(v)
    if not h.same(got, expected) then
        error((what or "view") .. ": expected " .. h.show(expected) .. ", got " .. h.show(got), 2)
    end
end

-- The components of a number, vector or matrix value as a flat list (matrices column by column).
function h.comps(x)
    if type(x) == "number" then return {x} end
    local out = {}
    for i = 1, #x do
        local e = x[i]
        if type(e) == "number" then
            out[#out + 1] = e
        else
            for j = 1, #e do out[#out + 1] = e[j] end
        end
    end
    return out
end

-- Every element of a view as a flat component list.
function h.elements(v)
    local out = {}
    for i = 1, #v do out[i] = h.comps(v[i]) end
    return out
end

-- n deterministic numbers in [lo, hi), the same on every VM.
function h.randoms(n, lo, hi, seed)
    local out, s = {}, seed or 12345
    for i = 1, n do
        s = (s * 1103515245 + 12345) % 2147483648
        out[i] = lo + (hi - lo) * (s / 2147483648)
    end
    return out
end

-- Relative closeness of two flat lists: |a - b| <= rel * max(1, |b|) component by component.
function h.expect_close(got, expected, rel, what)
    if #got ~= #expected then error((what or "") .. ": expected " .. #expected .. " components, got " .. #got, 2) end
    for i = 1, #got do
        local a, b = got[i], expected[i]
        local ok = (a ~= a and b ~= b) or a == b or math.abs(a - b) <= rel * math.max(1, math.abs(b))
        if not ok then
            error((what or "") .. ": component " .. i .. ": expected " .. h.show(expected) .. ", got " .. h.show(got), 2)
        end
    end
end

return h
