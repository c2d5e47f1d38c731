-- Transform node constructors and properties, as a game script meets them.
local vec2, vec3, vec4, mat4, quat = math.vec2, math.vec3, math.vec4, math.mat4, math.quat

local function expect_vec(v, expected, what, eps)
    expect_eq(ko.type(v), "vec" .. #expected, what .. " type")
    for i = 1, #expected do expect_near(v[i], expected[i], eps or 0, what .. " component " .. i) end
end

test("constructor forms and what they store", function()
    local cases = {
        {ko.translate(vec2(1, 2)), "position", {1, 2, 0}},
        {ko.translate(1, 2), "position", {1, 2, 0}},
        {ko.translate(1, 2, 3), "position", {1, 2, 3}},
        {ko.translate(vec3(4, 5, 6)), "position", {4, 5, 6}},
        {ko.translate("P", 0, 0, -5), "position", {0, 0, -5}},
        {ko.scale(2), "scale", {2, 2, 1}},
        {ko.scale(2, 3), "scale", {2, 3, 1}},
        {ko.scale(vec2(2, 3)), "scale", {2, 3, 1}},
        {ko.scale(vec3(2, 3, 4)), "scale", {2, 3, 4}},
        {ko.scale(2, 3, 4), "scale", {2, 3, 4}},
        {ko.rotate(math.pi), "axis", {0, 0, 1}},
        {ko.rotate(1, vec3(0, 2, 0)), "axis", {0, 2, 0}},
        {ko.lookat(vec3(1, 2, 3), vec3(0), vec3(0, 1, 0)), "eye", {1, 2, 3}},
    }
    for i, c in ipairs(cases) do expect_vec(c[1][c[2]], c[3], "case " .. i) end
    -- each kind carries its tag and inherits the node methods
    local kinds = {
        translate = ko.translate(1, 2), scale = ko.scale(1), rotate = ko.rotate(0),
        transform = ko.transform(mat4(1)), lookat = ko.lookat(vec3(0), vec3(0, 0, -1), vec3(0, 1, 0)),
        billboard = ko.billboard(),
    }
    for name, node in pairs(kinds) do
        expect_eq(ko.type(node), name)
        expect_eq((node(name)), node, name .. " tag")
        local g = ko.group()
        expect_eq(node:append(g), node, name .. " append")
        expect_eq(node.num_children, 1)
    end
end)

test("constructor errors count the inserted name", function()
    local cases = {
        {"too few arguments", function() return ko.translate(5) end},
        {"too many arguments", function() return ko.translate(1, 2, 3, 4) end},
        {"expecting at least 2 arguments", function() return ko.translate("MV") end},
        {"expecting at least 2 arguments", function() return ko.translate() end},
        {"expecting a vec2 or vec3 argument", function() return ko.translate(vec4(1)) end},
        {"expecting a vec2 or vec3 argument", function() return ko.translate("MV", "x", 1) end},
        {"too many arguments", function() return ko.scale(1, 2, 3, 4) end},
        {"expecting a vec2 or vec3 argument", function() return ko.scale(true) end},
        {"expecting at least 2 arguments", function() return ko.rotate() end},
        {"expecting a value of type 'vec3' at position 3 (got 'vec2')", function() return ko.rotate(1, vec2(1)) end},
        {"expecting a value of type 'mat4' at position 2 (got 'mat3')", function() return ko.transform(math.mat3(1)) end},
        {"expecting at least 4 arguments", function() return ko.lookat(vec3(0), vec3(1)) end},
        {"expecting a value of type 'vec3' at position 4 (got 'number')",
         function() return ko.lookat(vec3(0), vec3(1), 5) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
    -- the number check names the position too
    expect_error("number expected", function() return ko.translate(1, "y") end)
    expect_error("number expected", function() return ko.rotate({}) end)
end)

test("translate and scale properties", function()
    local t = ko.translate(1, 2, 3)
    expect_vec(t.position2d, {1, 2}, "position2d")
    t.position2d = vec2(4, 5)
    expect_vec(t.position, {4, 5, 0}, "after position2d")
    t.z = 7
    t.x = -1
    expect_eq(t.y, 5)
    expect_vec(t.position, {-1, 5, 7}, "after x and z")
    expect_error("expecting a value of type 'vec3' at position 3 (got 'vec2')", function() t.position = vec2(1) end)
    expect_error("number expected", function() t.x = "left" end)
    local s = ko.scale(2, 3, 4)
    s.scale2d = vec2(5, 6)
    expect_vec(s.scale, {5, 6, 1}, "after scale2d")
    expect_vec(s.scale2d, {5, 6}, "scale2d")
    s.scale = vec3(7, 8, 9)
    expect_eq(s.z, 9)
    -- a new value every read: changing it does not reach the node
    local p = t.position
    expect_true(p ~= nil and rawequal(p, t.position) == false, "fresh value per read")
end)

test("rotate keeps angle, axis and rotation together", function()
    local r = ko.rotate(quat(1, 0, 0, 0))
    expect_eq(r.angle, 0, "identity angle")
    expect_vec(r.axis, {0, 0, 1}, "identity axis")
    local a = 0.8
    local q = quat(a, vec3(0, 1, 0))
    r.rotation = q
    expect_near(r.angle, a, 1e-12, "angle of q")
    expect_vec(r.axis, {0, 1, 0}, "axis of q", 1e-12)
    r.angle = 2
    expect_vec(r.axis, {0, 1, 0}, "axis kept", 1e-12)
    local rot = r.rotation
    expect_near(rot.y, math.sin(1), 1e-15, "rotation y")
    expect_near(rot.w, math.cos(1), 1e-15, "rotation w")
    r.axis = vec3(0, 0, 2)
    rot = r.rotation
    expect_near(rot.z, 2 * math.sin(1), 1e-15, "unnormalised axis in the rotation")
    expect_error("expecting a value of type 'quat' at position 3 (got 'vec4')", function() r.rotation = vec4(0) end)
end)

test("property writes: wrong values, read-only names, custom properties, coroutines", function()
    local r, t = ko.rotate(0), ko.translate(1, 2)
    local cases = {
        -- the function's name in the message differs between VMs
        {"(number expected, got string)", function() r.angle = "x" end},
        {"(number expected, got nil)", function() r.angle = nil end},
        {"expecting a value of type 'vec3' at position 3 (got 'number')", function() t.position = 3 end},
        {"field 'num_children' is readonly", function() r.num_children = 1 end},
        {"attempt set field 'append' to value of type number", function() r.append = 1 end},
        {"attempt set field '<unknown>' to value of type number", function() r[1] = 1 end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
    expect_eq(r.angle, 0, "a failed write keeps the angle")
    r.angle = "0.5"
    expect_eq(r.angle, 0.5, "a numeric string converts")
    -- a custom property on one node shadows nothing of another's
    local seen
    r.set_spin = function(self, v) seen = v end
    r.get_spin = function(self) return seen end
    r.spin = 7
    expect_eq(r.spin, 7)
    expect_eq(ko.rotate(0).spin, nil)
    -- each coroutine writes its own nodes; the writes interleave at every yield
    local nodes = {}
    for i = 1, 6 do nodes[i] = ko.rotate(0) end
    local threads = {}
    for k = 1, 3 do
        threads[k] = coroutine.create(function()
            for step = 1, 4 do
                for i = k, 6, 3 do nodes[i].angle = k * 10 + step end
                coroutine.yield()
            end
        end)
    end
    for _ = 1, 4 do
        for k = 1, 3 do assert(coroutine.resume(threads[k])) end
    end
    for i = 1, 6 do
        local k = (i - 1) % 3 + 1
        expect_eq(nodes[i].angle, k * 10 + 4, "node " .. i)
        expect_near(nodes[i].rotation.z, math.sin((k * 10 + 4) / 2), 1e-15, "rotation of node " .. i)
    end
end)

test("transform and lookat properties", function()
    local m = mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)
    local t = ko.transform(m)
    expect_true(t.mat == m, "mat")
    t.mat = mat4(2)
    expect_eq(t.mat[1][1], 2)
    local l = ko.lookat(vec3(1), vec3(2), vec3(0, 1, 0))
    l.center = vec3(5, 6, 7)
    l.up = vec3(1, 0, 0)
    l.eye = vec3(0)
    expect_vec(l.center, {5, 6, 7}, "center")
    expect_vec(l.up, {1, 0, 0}, "up")
    expect_vec(l.eye, {0, 0, 0}, "eye")
    expect_error("expecting a value of type 'vec3' at position 3 (got 'number')", function() l.up = 1 end)
end)
