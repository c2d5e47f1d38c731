-- ko.tween: an action that moves fields of an object to final values over a time,
-- and ko.ease, the curves that shape the motion.
local type = type
local pairs = pairs
local error = error
local mix = math.mix
local sin = math.sin
local abs = math.abs
local pi = math.pi
local huge = math.huge

-- ---- easing curves ----

local ease = {}
ko.ease = ease

function ease.linear(t)
    return t
end

function ease.quadratic(t)
    return t * t
end

function ease.cubic(t)
    return t * t * t
end

function ease.hyperbola(t)
    local s = 0.05
    return (1 / (1 + s - t) - 1) * s
end

function ease.sine(t)
    return (sin(pi * (t - 0.5)) + 1) * 0.5
end

function ease.windup(t)
    local s = 1.70158
    return t * t * ((s + 1) * t - s)
end

function ease.elastic(t)
    if t == 0 or t == 1 then return t end
    local p = 0.3
    local s = p / 4
    return 2 ^ (-10 * t) * sin((t - s) * 2 * pi / p) + 1
end

function ease.bounce(t)
    local s, p = 7.5625, 2.75
    if t < 1 / p then return s * t * t end
    local u
    if t < 2 / p then
        u = t - 1.5 / p
        return s * u * u + 0.75
    elseif t < 2.5 / p then
        u = t - 2.25 / p
        return s * u * u + 0.9375
    end
    u = t - 2.625 / p
    return s * u * u + 0.984375
end

function ease.out(f)
    return function(t)
        return 1 - f(1 - t)
    end
end

function ease.inout(f, g)
    g = g or f
    return function(t)
        local u = 2 * t
        if u < 1 then return f(u) * 0.5 end
        return 1 - 0.5 * g(2 - u)
    end
end

local function finite(v)
    return type(v) == "number" and v == v and v ~= huge and v ~= -huge
end

-- The timing curve from (0, 0) to (1, 1): find the parameter whose x is t, first by
-- Newton's method, then by bisection where the slope vanishes or Newton is slow.
function ease.cubic_bezier(x1, y1, x2, y2)
    if not (finite(x1) and finite(y1) and finite(x2) and finite(y2)) then
        error("cubic_bezier expects four numbers", 2)
    end
    local precision = 0.001
    local cx = 3 * x1
    local bx = 3 * (x2 - x1) - cx
    local ax = 1 - cx - bx
    local cy = 3 * y1
    local by = 3 * (y2 - y1) - cy
    local ay = 1 - cy - by

    local function x_at(u)
        return ((ax * u + bx) * u + cx) * u
    end

    local function solve(t)
        local u = t
        for _ = 1, 8 do
            local d = x_at(u) - t
            if abs(d) < precision then return u end
            local slope = (3 * ax * u + 2 * bx) * u + cx
            if abs(slope) < 1e-6 then break end
            u = u - d / slope
        end
        u = t
        if u < 0 then return 0 end
        if u > 1 then return 1 end
        local lo, hi = 0, 1
        while lo < hi do
            local x = x_at(u)
            if abs(x - t) < precision then return u end
            if t > x then lo = u else hi = u end
            u = (lo + hi) * 0.5
            -- No number lies strictly between the ends any more: halving cannot move
            -- u, and a curve too steep for the precision would keep the loop going.
            if u <= lo or u >= hi then break end
        end
        return u
    end

    return function(t)
        local u = solve(t)
        return ((ay * u + by) * u + cy) * u
    end
end

-- ---- tweens ----

-- A component key writes through the vector's call form, which yields a copy with
-- that component replaced.
local function assign(obj, f, value)
    local field, component = f.field, f.component
    if component then
        obj[field] = obj[field](component, value)
    else
        obj[field] = value
    end
end

function ko.tween(target, time, final_values, ease_fn)
    if type(target) == "number" then
        target, time, final_values, ease_fn = nil, target, time, final_values
    end
    if time == nil then error("missing tween time", 2) end
    if final_values == nil then error("missing final tween values", 2) end
    if type(final_values) ~= "table" then error("missing tween final values table", 2) end
    -- NaN would make every moved field NaN for good, and the tween would never end.
    if type(time) ~= "number" or time ~= time then error("tween time must be a number", 2) end
    if time < 0 then time = 0 end
    ease_fn = ease_fn or ease.linear

    local fields = {}
    for key, value in pairs(final_values) do
        if type(key) ~= "string" then error("tween field must be a string", 2) end
        -- position.x moves one component of position; the split is at the last dot.
        local field, component = key:match("^(.+)%.([^.]+)$")
        fields[#fields + 1] = {field = field or key, component = component, final = value}
    end
    local n = #fields

    local elapsed = 0
    local obj, initial
    return function(node)
        if not initial then
            obj = target
            if obj == nil then
                obj = node
            elseif type(obj) == "string" then
                obj = node[obj]
            end
            -- Kept only once complete: a run that failed here starts over next time.
            local start = {}
            for i = 1, n do
                local f = fields[i]
                if f.component then
                    start[i] = obj[f.field][f.component]
                else
                    start[i] = obj[f.field]
                end
            end
            initial = start
        end
        elapsed = elapsed + ko.delta_time
        if elapsed >= time then
            for i = 1, n do
                local f = fields[i]
                assign(obj, f, f.final)
            end
            return true
        end
        local w = ease_fn(elapsed / time)
        for i = 1, n do
            local f = fields[i]
            assign(obj, f, mix(initial[i], f.final, w))
        end
    end
end
