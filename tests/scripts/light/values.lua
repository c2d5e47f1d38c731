-- Text forms of vectors, matrices and quaternions.

test("vectors print with %.16g and without negative zero", function()
    expect_eq(tostring(vec3(1, 2.5, -0)), "vec3(1, 2.5, 0)")
    expect_eq(tostring(vec2(0.1, 1 / 3)), "vec2(0.1, 0.3333333333333333)")
    expect_eq(tostring(vec4(-1e300, 2 ^ 53, 0, -0.5)), "vec4(-1e+300, 9007199254740992, 0, -0.5)")
    expect_eq(ko.type(vec2(0, 0)), "vec2")
end)

test("matrices print column by column, aligned by row", function()
    expect_eq(tostring(mat2(1)), "mat2(1, 0,\n     0, 1)")
    local m = mat3(1, 10, 100, -1, 0.5, 2, 3, -40, 5)
    expect_eq(tostring(m), "mat3( 1,  10, 100,\n     -1, 0.5,   2,\n      3, -40,   5)")
end)

test("quaternions print their angle and axis", function()
    expect_eq(tostring(quat(0, vec3(0, 0, 1))), "quat(0, vec3(0, 0, 1))")
    expect_eq(tostring(quat(math.pi, vec3(1, 0, 0))), "quat(" .. tostring(math.pi) .. ", vec3(1, 0, 0))")
end)

test("values concatenate with text on either side", function()
    expect_eq("at " .. vec2(1, 2), "at vec2(1, 2)")
    expect_eq(vec2(1, 2) .. 3, "vec2(1, 2)3")
    expect_eq(vec2(1, 2) .. vec2(3, 4), "vec2(1, 2)vec2(3, 4)")
    expect_eq("m=" .. mat2(1), "m=mat2(1, 0,\n     0, 1)")
end)

test("log writes values in their text form", function()
    local lines = test_capture_log(log, "pos %s", vec2(3, -0))
    expect_true(string.find(lines[1], ": pos vec2(3, 0)", 1, true), lines[1])
end)

test("table.tostring stores values that load back", function()
    local t = {pos = vec2(0.1, -2), m = mat3(1, 10, 100, -1, 0.5, 2, 3, -40, 5), list = {vec3(1, 2, 3)}}
    local text = table.tostring(t)
    local back = loadstring("return " .. text)()
    expect_eq(ko.type(back.pos), "vec2")
    expect_eq(back.pos[1], 0.1)
    expect_eq(back.pos[2], -2)
    expect_eq(tostring(back.m), tostring(t.m))
    expect_eq(back.list[1][3], 3)
end)
