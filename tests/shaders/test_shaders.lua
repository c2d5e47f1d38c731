-- ko_lua_test: --gl
-- The built-in programs on Mesa: compiled once on first read and kept, drawn into a
-- 64x64 target, and the colour parameter as a uniform or an attribute.
local gfx = dofile(test_support_dir .. "/gfx.lua")

local names = {
    "color", "color2d", "colors", "colors2d", "texture", "texture2d", "texturecolor", "texturecolor2d",
    "premult_texturecolor2d",
}

-- Counts the programs made while fn runs (the lookup calls ko._engine_program by name).
local function programs_made(fn)
    local real, made = ko._engine_program, 0
    ko._engine_program = function(...)
        made = made + 1
        return real(...)
    end
    local ok, err = pcall(fn)
    ko._engine_program = real
    if not ok then error(err, 2) end
    return made
end

local function log_of(fn)
    local lines, ok, err = test_capture_log(fn)
    if not ok then error(err, 2) end
    return lines
end

test("each program is compiled once and kept", function()
    -- The first reads compile every built-in and its merged forms, all through the
    -- GLSL ES check here (a game's run skips it for the engine's own shaders).
    expect_true(os.getenv("KO_CHECK_ENGINE_SHADERS") ~= nil, "run with KO_CHECK_ENGINE_SHADERS=1")
    local first = {}
    local lines = log_of(function()
        expect_eq(programs_made(function()
            for _, name in ipairs(names) do first[name] = ko.shaders[name] end
        end), 9)
    end)
    expect_eq(table.concat(lines, "\n"), "", "every merged form compiles")
    for _, name in ipairs(names) do
        expect_eq(ko.type(first[name]), "program", name)
        expect_true(rawequal(rawget(ko.shaders, name), first[name]), name .. " stored in the table")
    end
    expect_eq(programs_made(function()
        for _, name in ipairs(names) do
            expect_true(rawequal(ko.shaders[name], first[name]), name .. " read again")
        end
    end), 0)
    -- other names hold nothing and compile nothing
    expect_eq(programs_made(function()
        expect_eq(ko.shaders.colour2d, nil)
        expect_eq(ko.shaders.premult_texturecolor, nil)
        expect_eq(ko.shaders[1], nil)
    end), 0)
end)

test("assigning to the table", function()
    local old = ko.shaders.color
    ko.shaders.color = nil
    local again
    expect_eq(programs_made(function() again = ko.shaders.color end), 1)
    expect_eq(ko.type(again), "program")
    expect_true(not rawequal(again, old), "a newly compiled program")
    -- a program of the game's own is returned as it is, also under a built-in name
    local mine = ko.program(gfx.color_vs, gfx.color_fs)
    ko.shaders.mine = mine
    ko.shaders.texture = mine
    expect_true(rawequal(ko.shaders.mine, mine))
    expect_true(rawequal(ko.shaders.texture, mine))
    ko.shaders.texture = nil
    expect_true(not rawequal(ko.shaders.texture, mine))
end)

test("a failed compile stores nothing", function()
    ko.shaders.colors = nil
    local real = ko._engine_program
    ko._engine_program = function() error("shader program link error:\nout of registers") end
    local ok, err = pcall(function() return ko.shaders.colors end)
    ko._engine_program = real
    expect_true(not ok)
    expect_true(string.find(err, "out of registers", 1, true), err)
    expect_eq(rawget(ko.shaders, "colors"), nil)
    expect_eq(ko.type(ko.shaders.colors), "program", "the next read tries again")
end)

-- A 2x1 texture: green on the left, half-transparent white on the right.
local function texture()
    local img = ko.image_buffer(2, 1)
    img.buffer:view("ubyte"):set{0, 255, 0, 255, 255, 255, 255, 128}
    return ko.texture2d(img)
end

test("every program draws", function()
    local full2 = ko.rect_verts_2d(-32, -32, 32, 32)
    local full3 = ko.rect_verts_3d(-32, -32, 32, 32)
    local uv = ko.vec2_array{0, 1, 0, 0, 1, 0, 1, 1}
    local colors = ko.vec4_array{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}
    local tex = texture()
    local tint = vec4(1, 0, 1, 0.5)
    local cases = {
        -- program, bindings, pixel left (8, 32), pixel right (56, 32)
        {"color", {vert = full3, color = vec4(1, 0, 0, 1)}, "255 0 0 255", "255 0 0 255"},
        {"color2d", {vert = full2, color = vec4(0, 1, 0, 1)}, "0 255 0 255", "0 255 0 255"},
        {"colors", {vert = full3, color = colors}, "0 0 255 255", "0 0 255 255"},
        {"colors2d", {vert = full2, color = colors}, "0 0 255 255", "0 0 255 255"},
        {"texture", {vert = full3, uv = uv, tex = tex}, "0 255 0 255", "255 255 255 128"},
        {"texture2d", {vert = full2, uv = uv, tex = tex}, "0 255 0 255", "255 255 255 128"},
        {"texturecolor", {vert = full3, uv = uv, tex = tex, color = tint}, "0 0 0 128", "255 0 255 64"},
        {"texturecolor2d", {vert = full2, uv = uv, tex = tex, color = tint}, "0 0 0 128", "255 0 255 64"},
        -- the tint is premultiplied: (0.5, 0, 0.5, 0.5)
        {"premult_texturecolor2d", {vert = full2, uv = uv, tex = tex, color = tint}, "0 0 0 128", "128 0 128 64"},
    }
    for _, c in ipairs(cases) do
        local fb, img = gfx.target(64)
        fb.clear_color = vec4(0, 0, 0, 0)
        fb:clear()
        local lines = log_of(function()
            gfx.render(fb, ko.use_program(ko.shaders[c[1]]) ^ ko.bind(c[2]) ^ ko.draw("triangles", ko.rect_indices()))
        end)
        expect_eq(#lines, 0, c[1] .. ": " .. table.concat(lines, "\n"))
        local function near(x, y, expected)
            local got = {gfx.pixel(img, x, y)}
            local want = {}
            for n in expected:gmatch("%d+") do want[#want + 1] = tonumber(n) end
            for i = 1, 4 do
                if math.abs(got[i] - want[i]) > 1 then
                    expect_eq(table.concat(got, " "), expected, c[1] .. " at " .. x .. ", " .. y)
                end
            end
        end
        near(8, 32, c[3])
        near(56, 32, c[4])
    end
end)

test("color is a uniform in color2d and an attribute in colors2d", function()
    -- two quads side by side: red on the left, green on the right
    local verts = ko.vec2_array{
        -32, 32, -32, -32, 0, -32, 0, 32,
        0, 32, 0, -32, 32, -32, 32, 32,
    }
    local colors = ko.vec4_array{
        1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1,
        0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
    }
    local fb, img = gfx.target(64)
    local wrong = ko.use_program(ko.shaders.color2d) ^ ko.bind{vert = verts, color = colors}
        ^ ko.draw("triangles", ko.quad_indices(2))
    local lines = log_of(function()
        for _ = 1, 3 do fb:render(wrong) end
    end)
    fb:read_back()
    expect_eq(table.concat(lines, "\n"), "WARNING: ignoring incompatible binding of vec4 uniform 'color' to an array of vec4")
    expect_eq(gfx.pixel_text(img, 16, 32), "0 0 0 255", "the draw was skipped")
    local right = ko.use_program(ko.shaders.colors2d) ^ ko.bind{vert = verts, color = colors}
        ^ ko.draw("triangles", ko.quad_indices(2))
    expect_eq(#log_of(function() gfx.render(fb, right) end), 0)
    expect_eq(gfx.pixel_text(img, 16, 32), "255 0 0 255")
    expect_eq(gfx.pixel_text(img, 30, 8), "255 0 0 255")
    expect_eq(gfx.pixel_text(img, 34, 56), "0 255 0 255")
    expect_eq(gfx.pixel_text(img, 48, 32), "0 255 0 255")
end)
