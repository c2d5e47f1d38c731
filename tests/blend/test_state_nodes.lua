-- Blend, depth-test and stencil-test constructors and properties.

test("blend modes read back by name", function()
    for _, name in ipairs({"off", "alpha", "premult", "add", "subtract", "add_alpha", "subtract_alpha",
                           "multiply", "invert"}) do
        local b = ko.blend(name)
        expect_eq(b.mode, name)
        expect_eq(ko.type(b), "blend")
        expect_eq((b("blend")), b, "tag")
    end
    local b = ko.blend("add_alpha")
    b.mode = "premult"
    expect_eq(b.mode, "premult")
    expect_error("invalid enum value 'screen'", function() b.mode = "screen" end)
    expect_error("invalid enum value '3'", function() b.mode = 3 end)
    expect_error("invalid enum value 'glow'", ko.blend, "glow")
    expect_error("invalid enum value '1'", ko.blend, 1)
    expect_error("expecting at least 1 argument", ko.blend)
end)

test("depth test function and mask", function()
    local d = ko.depth_test("lequal")
    expect_eq(d.func, "lequal")
    expect_eq(d.mask, true)
    expect_eq(ko.depth_test("less", nil).mask, false, "a given nil counts")
    expect_eq(ko.depth_test("less", "yes").mask, true)
    d.func = "greater"
    d.mask = nil
    expect_eq(d.func, "greater")
    expect_eq(d.mask, false)
    d.mask = 0
    expect_eq(d.mask, true, "truth of the value")
    expect_error("invalid enum value 'sometimes'", ko.depth_test, "sometimes")
    expect_error("invalid enum value '4'", ko.depth_test, 4)
    expect_error("expecting at least 1 argument", ko.depth_test)
    expect_eq((d("depth_test")), d, "tag")
end)

test("stencil settings table", function()
    local s = ko.stencil_test{}
    expect_eq(s.enabled, false)
    expect_eq(s.ref, 0)
    expect_eq(s.read_mask, 255)
    expect_eq(s.write_mask, 255)
    for _, f in ipairs({"func_front", "func_back"}) do expect_eq(s[f], "always", f) end
    for _, f in ipairs({"op_fail_front", "op_zfail_front", "op_zpass_front", "op_fail_back", "op_zfail_back",
                        "op_zpass_back"}) do
        expect_eq(s[f], "keep", f)
    end
    s = ko.stencil_test{enabled = 1, ref = 255, read_mask = 4294967295, write_mask = 0, func_back = "gequal",
                        op_zpass_back = "decr_wrap"}
    expect_eq(s.enabled, true)
    expect_eq(s.ref, 255)
    expect_eq(s.read_mask, 4294967295)
    expect_eq(s.write_mask, 0)
    expect_eq(s.func_back, "gequal")
    expect_eq(s.op_zpass_back, "decr_wrap")
    expect_eq((s("stencil_test")), s, "tag")
end)

test("stencil constructor errors", function()
    local cases = {
        {"invalid ref value 256", {ref = 256}},
        {"invalid ref value -1", {ref = -1}},
        {"invalid enum value 'sometimes'", {func_front = "sometimes"}},
        {"invalid enum value 'always'", {op_fail_back = "always"}},
        {"invalid enum value '2'", {op_zpass_front = 2}},
        {"unrecognised stencil setting: '1'", {1}},
        {"unrecognised stencil setting: 'mask'", {mask = 3}},
        {"number expected", {ref = "high"}},
    }
    for _, c in ipairs(cases) do expect_error(c[1], ko.stencil_test, c[2]) end
    expect_error("expecting a table in position 1", ko.stencil_test, 5)
    expect_error("expecting at least 1 argument", ko.stencil_test)
end)

test("stencil properties convert without the range check", function()
    local s = ko.stencil_test{}
    s.ref = 256
    expect_eq(s.ref, 256)
    s.ref = "7"
    expect_eq(s.ref, 7)
    s.write_mask = {}
    expect_eq(s.write_mask, 0)
    s.enabled = "yes"
    expect_eq(s.enabled, true)
    s.op_zfail_front = "invert"
    expect_eq(s.op_zfail_front, "invert")
    expect_error("invalid enum value 'flip'", function() s.func_front = "flip" end)
end)
