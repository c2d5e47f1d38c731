-- Ready-made 2D shapes: growable quad batches, rectangles, circles and thick lines,
-- each a chain of ordinary scene nodes with properties on its top node.
local floor, cos, sin, pi = math.floor, math.cos, math.sin, math.pi
local type, tostring, error, ipairs, pairs = type, tostring, error, ipairs, pairs

local default_circle_sides = 255

local function is_count(n)
    return type(n) == "number" and n >= 0 and n < math.huge and n == floor(n)
end

local function check_quads(n, level)
    if not is_count(n) then error("number of quads must be a whole number", level + 1) end
end

local function check_sides(n, level)
    if not is_count(n) then error("number of sides must be a whole number", level + 1) end
end

local cached_rect_indices = ko.ushort_elem_array{1, 2, 3, 1, 3, 4}

function ko.rect_indices()
    return cached_rect_indices
end

-- Quad k (from 0) is the triangles (4k+1, 4k+2, 4k+3) and (4k+1, 4k+3, 4k+4).
local function quad_indices(n)
    local t = {}
    local j = 0
    for k = 0, n - 1 do
        local b = 4 * k
        t[j + 1], t[j + 2], t[j + 3] = b + 1, b + 2, b + 3
        t[j + 4], t[j + 5], t[j + 6] = b + 1, b + 3, b + 4
        j = j + 6
    end
    if 4 * n < 65536 then return ko.ushort_elem_array(t) end
    return ko.uint_elem_array(t)
end

function ko.quad_indices(n)
    check_quads(n, 2)
    local idx = quad_indices(n)
    return idx
end

function ko.rect_verts_2d(x1, y1, x2, y2)
    return ko.vec2_array{x1, y2, x1, y1, x2, y1, x2, y2}
end

function ko.rect_verts_3d(x1, y1, x2, y2)
    return ko.vec3_array{x1, y2, 0, x1, y1, 0, x2, y1, 0, x2, y2, 0}
end

-- Triangle s (s = 2 .. n+1) is (1, s, ((s - 1) mod n) + 2): the last one closes the fan.
function ko.circle_indices(n)
    if n == nil then n = default_circle_sides end
    check_sides(n, 2)
    local t = {}
    for s = 2, n + 1 do
        local j = (s - 2) * 3
        t[j + 1], t[j + 2], t[j + 3] = 1, s, ((s - 1) % n) + 2
    end
    if n < 32768 then return ko.ushort_elem_array(t) end
    local idx = ko.uint_elem_array(t)
    return idx
end

local unit_circles = {}

-- The centre, then n points from angle 0 counter-clockwise, the angle a running sum.
function ko.unit_circle_verts_2d(n)
    if n == nil then n = default_circle_sides end
    check_sides(n, 2)
    local verts = unit_circles[n]
    if verts then return verts end
    local t = {0, 0}
    local a, step = 0, 2 * pi / n
    for i = 1, n do
        t[2 * i + 1], t[2 * i + 2] = cos(a), sin(a)
        a = a + step
    end
    verts = ko.vec2_array(t)
    unit_circles[n] = verts
    return verts
end

-- ---- quads ----

function ko.quads(capacity, spec, usage)
    if type(capacity) ~= "number" then error("quads capacity must be a number", 2) end
    usage = usage or "static"
    -- whole quads only; NaN fails the comparison and counts as 1 too
    if capacity >= 1 then capacity = math.ceil(capacity) else capacity = 1 end
    local n = 0

    local names = {}
    for i = 1, #spec, 2 do names[#names + 1] = spec[i] end

    -- Four vertices a quad; the list follows the order of names.
    local function new_bindings(cap)
        local views = ko.struct_array(cap * 4, spec)
        local list = {}
        for i, name in ipairs(names) do list[i] = views[name] end
        list[1].buffer.usage = usage
        return views, list
    end

    local attr_views, attr_list = new_bindings(capacity)
    local draw = ko.draw("triangles", quad_indices(capacity), 1, 0)
    local bind = ko.bind(attr_views)
    local node = bind ^ draw

    -- The new views and indices are all made before anything is replaced, so a
    -- growth the buffer layer refuses leaves the node as it was.
    local function expand(k)
        local cap = capacity
        while cap < k do cap = cap * 2 end
        local views, list = new_bindings(cap)
        for i = 1, #names do list[i]:set(attr_list[i]) end
        local indices = quad_indices(cap)
        for i, name in ipairs(names) do bind[name] = list[i] end
        draw.elements = indices
        capacity, attr_views, attr_list = cap, views, list
    end

    local function set_count(k)
        n = k
        draw.count = 6 * n
    end

    for _, name in ipairs(names) do
        node["quad_" .. name] = function(_, q, values)
            if type(q) ~= "number" or not (q >= 1) or q ~= floor(q) then
                error("cannot set quad " .. tostring(q), 2)
            end
            if q > capacity then expand(q) end
            attr_views[name]:set(values, (q - 1) * 4 + 1, 4)
            if q > n then set_count(q) end
        end
    end

    function node.add_quad(_, quad)
        local k = n + 1
        if k > capacity then expand(k) end
        local i = (k - 1) * 4 + 1
        for name, values in pairs(quad) do
            local view = attr_views[name]
            view:set(values, i, 4)
        end
        set_count(k)
        return k
    end

    function node.remove_quad(_, q, m)
        if m == nil then m = 1 end
        if type(q) ~= "number" or not (q >= 1) or q ~= floor(q) then
            error("cannot remove quad " .. tostring(q) .. ", because it doesn't exist", 2)
        end
        if type(m) ~= "number" or not (m >= 0) or m ~= floor(m) then
            error("cannot remove " .. tostring(m) .. " quads", 2)
        end
        if m == 0 then return end
        local last = q + m - 1
        if last > n then error("cannot remove quad " .. last .. ", because it doesn't exist", 2) end
        if last < n then
            local from, to = (q - 1 + m) * 4 + 1, (q - 1) * 4 + 1
            for _, view in ipairs(attr_list) do view:set(view:slice(from), to) end
        end
        set_count(n - m)
    end

    function node.get_num_quads()
        return n
    end

    function node.clear()
        set_count(0)
    end

    node:tag("quads")
    return node
end

-- ---- rectangles ----

-- Which vertices hold each edge, and which component of them.
local rect_edges = {
    x1 = {1, 2, "x"}, y1 = {2, 3, "y"}, x2 = {3, 4, "x"}, y2 = {1, 4, "y"},
}

local function with_component(v, c, value)
    if c == "x" then return vec2(value, v.y) end
    return vec2(v.x, value)
end

function ko.rect(x1, y1, x2, y2, color)
    color = color or vec4(1)
    local verts = ko.rect_verts_2d(x1, y1, x2, y2)
    local bind = ko.bind{vert = verts, color = color}
    local node = ko.use_program(ko.shaders.color2d) ^ ko.blend("alpha") ^ bind
        ^ ko.draw("triangles", cached_rect_indices)
    node:tag("rect")
    node.verts = verts
    for name, edge in pairs(rect_edges) do
        local a, b, c = edge[1], edge[2], edge[3]
        node["get_" .. name] = function()
            return verts[a][c]
        end
        -- each vertex keeps its other component
        node["set_" .. name] = function(_, value)
            verts[a] = with_component(verts[a], c, value)
            verts[b] = with_component(verts[b], c, value)
        end
    end
    function node.get_color()
        return bind.color
    end
    function node.set_color(_, value)
        bind.color = value
    end
    return node
end

-- ---- circles ----

function ko.circle(center, radius, color, sides)
    color = color or vec4(1)
    if sides == nil then sides = default_circle_sides end
    check_sides(sides, 2)
    local verts = ko.unit_circle_verts_2d(sides)
    local translate = ko.translate(center)
    local scale = ko.scale(radius)
    local bind = ko.bind{vert = verts, color = color}
    -- With no sides there is nothing to draw, and a draw of count 0 says nothing.
    local draw = sides > 0 and ko.draw("triangles", ko.circle_indices(sides))
        or ko.draw("triangles", ko.circle_indices(0), 1, 0)
    local node = translate ^ scale ^ ko.use_program(ko.shaders.color2d) ^ ko.blend("alpha") ^ bind ^ draw
    node:tag("circle")
    node.verts = verts
    function node.get_center()
        return center
    end
    function node.set_center(_, value)
        translate.position2d = value
        center = value
    end
    function node.get_radius()
        return radius
    end
    function node.set_radius(_, value)
        scale.scale2d = vec2(value)
        radius = value
    end
    function node.get_color()
        return color
    end
    function node.set_color(_, value)
        bind.color = value
        color = value
    end
    return node
end

-- ---- lines ----

-- Square ends at the two points; equal points give d = (1, 0) and no area.
local function place_line(verts, point1, point2, thickness)
    local d = math.normalize(point2 - point1)
    local h = thickness / 2
    local o1 = vec2(-d.y * h, d.x * h)
    local o2 = vec2(d.y * h, -d.x * h)
    verts:set{point1 + o1, point1 + o2, point2 + o2, point2 + o1}
end

function ko.line(point1, point2, thickness, color)
    thickness = thickness or 1
    color = color or vec4(1)
    local verts = ko.vec2_array(4)
    place_line(verts, point1, point2, thickness)
    local bind = ko.bind{vert = verts, color = color}
    local node = ko.use_program(ko.shaders.color2d) ^ ko.blend("alpha") ^ bind
        ^ ko.draw("triangles", cached_rect_indices)
    node:tag("line")
    node.verts = verts
    -- A value that cannot be placed raises before the closure keeps it.
    function node.get_point1()
        return point1
    end
    function node.set_point1(_, value)
        place_line(verts, value, point2, thickness)
        point1 = value
    end
    function node.get_point2()
        return point2
    end
    function node.set_point2(_, value)
        place_line(verts, point1, value, thickness)
        point2 = value
    end
    function node.get_thickness()
        return thickness
    end
    function node.set_thickness(_, value)
        place_line(verts, point1, point2, value)
        thickness = value
    end
    function node.get_color()
        return color
    end
    function node.set_color(_, value)
        bind.color = value
        color = value
    end
    return node
end
