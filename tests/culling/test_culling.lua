-- Culling node constructors and properties.
local vec2, vec3 = math.vec2, math.vec3

test("cull_face names and read-back", function()
    local cases = {{"front", "ccw"}, {"ccw", "ccw"}, {"back", "cw"}, {"cw", "cw"}, {"none", "none"}}
    for _, c in ipairs(cases) do
        local n = ko.cull_face(c[1])
        expect_eq(n.face, c[2], c[1])
        expect_eq((n("cull_face")), n, "tag")
    end
    local n = ko.cull_face("none")
    n.face = "back"
    expect_eq(n.face, "cw")
    expect_error("invalid enum value 'both'", function() n.face = "both" end)
    expect_error("invalid enum value 'both'", ko.cull_face, "both")
    expect_error("invalid enum value '0'", ko.cull_face, 0)
    expect_error("expecting at least 1 argument", ko.cull_face)
end)

test("sphere and box arguments", function()
    local s = ko.cull_sphere(1)
    expect_eq(s.radius, 1)
    expect_true(s.center == vec3(0), "center defaults to the origin")
    s = ko.cull_sphere(2, vec3(0, 0, -10))
    expect_true(s.center == vec3(0, 0, -10))
    expect_eq(ko.cull_sphere("P", "MV", 2).radius, 2)
    expect_eq(ko.type(ko.cull_sphere(0.1)), "cull_sphere")
    -- stored as a 32-bit float
    local r = ko.cull_sphere(0.1).radius
    expect_true(r ~= 0.1, "rounded")
    expect_near(r, 0.1, 1e-8)
    local b = ko.cull_box(vec3(-1), vec3(1))
    expect_true(b.min == vec3(-1) and b.max == vec3(1))
    expect_eq((b("cull_box")), b, "tag")
    -- eight names are allowed
    ko.cull_sphere("a", "b", "c", "d", "e", "f", "g", "h", 1)
end)

test("sphere and box argument errors count the inserted names", function()
    local cases = {
        {"expecting at least 2 arguments", function() return ko.cull_sphere() end},
        {"expecting at least 3 arguments", function() return ko.cull_box() end},
        {"expecting at least 3 arguments", function() return ko.cull_box("P", vec3(1)) end},
        {"expecting max (vec3) in position 4", function() return ko.cull_box("P", "MV", vec3(-1)) end},
        {"number expected", function() return ko.cull_sphere("P", "MV") end},
        -- a ninth name is read as the radius
        {"number expected", function() return ko.cull_sphere("a", "b", "c", "d", "e", "f", "g", "h", "i", 1) end},
        {"expecting a value of type 'vec3' at position 4 (got 'vec2')", function() return ko.cull_sphere(1, vec2(1)) end},
        {"expecting a value of type 'vec3' at position 3 (got 'number')", function() return ko.cull_box(1, vec3(1)) end},
        {"expecting a value of type 'vec3' at position 4 (got 'number')", function() return ko.cull_box(vec3(1), 2) end},
    }
    for _, c in ipairs(cases) do expect_error(c[1], c[2]) end
end)

test("sphere and box properties", function()
    local s = ko.cull_sphere(1)
    s.radius = 0.25
    expect_eq(s.radius, 0.25)
    s.radius = 1 / 3
    expect_true(s.radius ~= 1 / 3, "radius rounded to float")
    s.center = vec3(1, 2, 3)
    expect_true(s.center == vec3(1, 2, 3))
    expect_error("expecting a value of type 'vec3' at position 3 (got 'vec2')", function() s.center = vec2(1) end)
    expect_error("number expected", function() s.radius = "big" end)
    local b = ko.cull_box(vec3(0), vec3(1))
    b.min = vec3(-5)
    b.max = vec3(5)
    expect_true(b.min == vec3(-5) and b.max == vec3(5))
    expect_error("expecting a value of type 'vec3' at position 3 (got 'nil')", function() b.max = nil end)
end)
