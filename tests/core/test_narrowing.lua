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
