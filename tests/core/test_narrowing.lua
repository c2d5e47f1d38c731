-- Numbers beyond any integer (inf, NaN, 1e19) where the engine wants an integer: each
-- call raises a clear error instead of converting (undefined in C, INT64_MIN on some
-- VMs) or wrapping.
local bad = {1 / 0, -1 / 0, 0 / 0, 1e19, -1e19}

local function calls(x)
    local img = ko.image_buffer(2, 2)
    local b = ko.buffer(16)
    local v = b:view("float")
    return {
        {"ko.pass", function() return ko.pass(x) end},
        {"paste x", function() img:paste(img, x, 1) end},
        {"paste y", function() img:paste(img, 1, x) end},
        {"image_buffer", function() return ko.image_buffer(x) end},
        {"image_buffer height", function() return ko.image_buffer(2, x) end},
        {"buffer", function() return ko.buffer(x) end},
        {"mark_dirty start", function() b:mark_dirty(x) end},
        {"mark_dirty end", function() b:mark_dirty(0, x) end},
        {"view offset", function() return b:view("float", x) end},
        {"view write", function() v[x] = 1 end},
        {"slice", function() return v:slice(x) end},
        {"viewport", function() return ko.viewport(x, 0, 1, 1) end},
        {"draw first", function() return ko.draw("triangles", x) end},
        {"child", function() return ko.translate(vec3(0, 0, 0)):child(x) end},
    }
end

test("integer arguments beyond any integer raise", function()
    for _, x in ipairs(bad) do
        for _, c in ipairs(calls(x)) do
            local ok, err = pcall(c[2])
            expect_eq(ok, false, c[1] .. " with " .. tostring(x))
            expect_eq(type(err), "string", c[1])
        end
    end
end)

test("reading a view beyond any integer is nil", function()
    local v = ko.buffer(16):view("float")
    for _, x in ipairs(bad) do expect_eq(v[x], nil, tostring(x)) end
end)

test("size products and the 32-bit arguments are range-checked", function()
    expect_error("image too large", ko.image_buffer, 2 ^ 31 - 1, 2 ^ 31 - 1)
    expect_error("image too large", ko.image_buffer, 65536, 65536)
    expect_error("integer out of 32-bit range", ko.viewport, 2 ^ 31, 0, 1, 1)
    expect_error("number has no integer representation", ko.pass, -math.huge)
    expect_error("must be a positive integer", function() local i = ko.image_buffer(1) i:paste(i, -2 ^ 63, 1) end)
    -- the largest values that fit still go through
    local n = ko.pass(1, 32)
    expect_eq(type(n), "userdata")
end)

test("numbers are checked as given and shown as given", function()
    local s = ko.stencil_test{}
    local d = ko.draw("triangles")
    local rows = {
        {"ref", function() return ko.stencil_test{ref = 2 ^ 32 + 5} end, "invalid ref value 4294967301"},
        {"ref 2^32", function() return ko.stencil_test{ref = 2 ^ 32} end, "invalid ref value 4294967296"},
        {"ref 255.5", function() return ko.stencil_test{ref = 255.5} end, nil},
        {"read_mask", function() return ko.stencil_test{read_mask = 2 ^ 40} end,
         "invalid read_mask value 1099511627776"},
        {"write_mask", function() return ko.stencil_test{write_mask = -2 ^ 40} end,
         "invalid write_mask value -1099511627776"},
        {"read_mask 2^32", function() return ko.stencil_test{read_mask = 2 ^ 32} end, "invalid read_mask value 4294967296"},
        {"mask -1", function() return ko.stencil_test{read_mask = -1, write_mask = 2 ^ 32 - 1} end, nil},
        {"property ref", function() s.ref = 2 ^ 40 end, "invalid ref value 1099511627776"},
        {"property read_mask", function() s.read_mask = 2 ^ 40 end, "invalid read_mask value 1099511627776"},
        {"property write_mask", function() s.write_mask = -2 ^ 33 end, "invalid write_mask value -8589934592"},
        {"first", function() d.first = -2 ^ 40 end, "value must be positive (in fact -1099511627776)"},
        {"first 2^32", function() d.first = -2 ^ 32 end, "value must be positive (in fact -4294967296)"},
        {"count", function() d.count = -2 ^ 40 end, "value must be non-negative (in fact -1099511627776)"},
        {"draw first", function() return ko.draw("triangles", -2 ^ 32 + 1) end, "argument 2 must be positive"},
    }
    for _, r in ipairs(rows) do
        local ok, err = pcall(r[2])
        if r[3] then
            expect_eq(ok, false, r[1])
            expect_true(tostring(err):find(r[3], 1, true), r[1] .. ": " .. tostring(err))
        else
            expect_eq(ok, true, r[1] .. ": " .. tostring(err))
        end
    end
    -- the values that failed were not stored
    expect_eq(s.ref .. " " .. s.read_mask .. " " .. s.write_mask, "0 255 255")
    expect_eq(d.first .. " " .. d.count, "1 2147483647")
    local m = ko.stencil_test{read_mask = -1, write_mask = 2 ^ 32 - 1, ref = 255.5}
    expect_eq(m.read_mask .. " " .. m.write_mask .. " " .. m.ref, "4294967295 4294967295 255")
end)
