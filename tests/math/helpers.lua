-- Shared helpers for the value-type tests.
local h = {}

local vec2, vec3, vec4 = math.vec2, math.vec3, math.vec4
local mat2, mat3, mat4, quat = math.mat2, math.mat3, math.mat4, math.quat

-- Components of any value, in memory order.
function h.comps(v)
    local t = ko.type(v)
    local out = {}
    if t == "vec2" or t == "vec3" or t == "vec4" then
        for i = 1, #v do out[i] = v[i] end
    elseif t == "mat2" or t == "mat3" or t == "mat4" then
        local n = #v
        for c = 1, n do
            local col = v[c]
            for r = 1, n do out[#out + 1] = col[r] end
        end
    elseif t == "quat" then
        out = {v.x, v.y, v.z, v.w}
    else
        error("not a value: " .. t, 2)
    end
    return out
end

local function show(list)
    local parts = {}
    for i, x in ipairs(list) do parts[i] = string.format("%.17g", x) end
    return "(" .. table.concat(parts, ", ") .. ")"
end
h.show = show

-- Expects a value of type tname with exactly the components given (within eps).
function h.expect_value(v, tname, expected, eps, what)
    local t = ko.type(v)
    if t ~= tname then error((what or "") .. ": expected a " .. tname .. ", got " .. t, 2) end
    local c = h.comps(v)
    if #c ~= #expected then error((what or "") .. ": component count " .. #c, 2) end
    for i = 1, #c do
        local ok
        if eps then ok = math.abs(c[i] - expected[i]) <= eps
        else ok = c[i] == expected[i] end
        if not ok then
            error((what or "") .. ": expected " .. show(expected) .. ", got " .. show(c), 2)
        end
    end
end

-- A small float view of three-component elements.
function h.view()
    return ko.buffer(48):view("float", 0, 4, 3)
end

return h
