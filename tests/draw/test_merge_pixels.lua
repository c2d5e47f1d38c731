-- ko_lua_test: --gl
-- Consecutive draws merged into one call draw the same pixels as one call per node:
-- every scene is rendered with merging off and on into a 96x96 target with depth and
-- stencil, and the read-backs compared byte for byte.
local gfx = dofile(test_support_dir .. "/gfx.lua")

local SIZE = 96

-- Park-Miller steps are exact in doubles: the same scene on every run.
local seed
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end

-- A w x h texture of pattern(x, y) -> r, g, b, a bytes.
local function texture(w, h, pattern)
    local img = ko.image_buffer(w, h)
    local bytes = {}
    for y = 0, h - 1 do
        for x = 0, w - 1 do
            local r, g, b, a = pattern(x, y)
            bytes[#bytes + 1], bytes[#bytes + 2], bytes[#bytes + 3], bytes[#bytes + 4] = r, g, b, a
        end
    end
    img.buffer:view("ubyte"):set(bytes)
    return ko.texture2d(img)
end

local sheet_a = texture(32, 32, function(x, y) return x * 8, y * 8, 255 - x * 4, 128 + (x + y) * 2 end)
local sheet_b = texture(16, 16, function(x, y) return 255, (x * y) % 256, 60, (x + y) % 2 == 0 and 255 or 90 end)
-- Colours already multiplied by their alpha.
local sheet_p = texture(8, 8, function(x, y)
    local a = 40 + x * 25
    return math.floor(a * y / 8), math.floor(a / 2), a, a
end)

-- A sprite source cut from a sheet: cell (col, row) of a grid of n x n cells.
local function cell(tex, n, col, row, premult)
    local w, h = tex.width / n, tex.height / n
    return {texture = tex, x1 = 0, y1 = 0, x2 = w, y2 = h, width = w, height = h,
            s1 = col / n, s2 = (col + 1) / n, t1 = row / n, t2 = (row + 1) / n, is_premult = premult}
end

local function place(node, x, y, angle, scale)
    local n = node
    if scale then n = ko.scale(scale) ^ n end
    if angle then n = ko.rotate(angle) ^ n end
    return ko.translate(x, y) ^ n
end

local function sprites(count, sources, opts)
    opts = opts or {}
    local g = ko.group()
    for i = 1, count do
        local src = sources[(i - 1) % #sources + 1]
        local color = opts.color and vec4(rnd(), rnd(), rnd(), 0.3 + 0.7 * rnd()) or nil
        if opts.tint then color = opts.tint(i) end
        local s = color and ko.sprite(src, color) or ko.sprite(src)
        local x, y = rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2
        g:append(place(s, x, y, opts.rotate and rnd() * 6.28, opts.scale and (0.5 + rnd() * 1.5)))
    end
    return g
end

local function cells(tex, n, premult)
    local t = {}
    for row = 0, n - 1 do
        for col = 0, n - 1 do t[#t + 1] = cell(tex, n, col, row, premult) end
    end
    return t
end

-- A program, bind and strip draw of a square 2 * half wide, for many nodes to share.
local function shared_quad(half, tex, uvs)
    local pos = gfx.floats("vec2", {-half, -half, half, -half, -half, half, half, half})
    local uv = gfx.floats("vec2", uvs or {0, 0, 1, 0, 0, 1, 1, 1})
    return ko.use_program(ko.shaders.texture2d) ^ ko.bind{vert = pos, uv = uv, tex = tex} ^ ko.draw("triangle_strip")
end

-- The bench's bare form: one program, bind and strip draw shared by every quad.
local function bare_quads(count)
    local quad = shared_quad(4, sheet_a)
    local g = ko.group()
    for _ = 1, count do
        g:append(place(quad, rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2, rnd() * 6.28))
    end
    return ko.blend("alpha") ^ g
end

local function shapes(count)
    local g = ko.group()
    for i = 1, count do
        local c = vec4(rnd(), rnd(), rnd(), 0.4 + 0.6 * rnd())
        local x, y = rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2
        if i % 3 == 0 then g:append(ko.circle(vec2(x, y), 2 + rnd() * 8, c))
        elseif i % 3 == 1 then g:append(ko.rect(x, y, x + 3 + rnd() * 12, y + 3 + rnd() * 12, c))
        else g:append(ko.line(vec2(x, y), vec2(x + rnd() * 30, y + rnd() * 30), 1 + rnd() * 3, c)) end
    end
    return g
end

local function texts(count)
    local g = ko.group()
    for i = 1, count do
        local t = ko.text(string.format("%d ab%d", i, i * 7), vec4(rnd(), rnd(), 1, 0.5 + rnd() / 2))
        g:append(place(t, rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2, i % 2 == 0 and rnd() or nil))
    end
    return g
end

-- One tint over a run, another for a few sprites in its middle.
local function tints()
    local tint, other = vec4(0.8, 0.6, 0.4, 0.9), vec4(0.2, 0.9, 0.3, 0.7)
    local g = ko.group(sprites(60, cells(sheet_a, 4), {tint = function() return tint end}),
                       sprites(3, cells(sheet_a, 4), {tint = function() return other end}),
                       sprites(60, cells(sheet_a, 4), {tint = function() return tint end}))
    return ko.blend("alpha") ^ g
end

-- Quads under flat, tilted and projective transforms in turn, with the depth test on.
local function mixed_transforms()
    local quad = shared_quad(6, sheet_a)
    local g = ko.group()
    for i = 1, 240 do
        local x, y = rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2
        -- runs open flat and turn whole at the first tilted or projective quad
        local k = i % 5
        local n
        if k == 4 then
            n = ko.rotate(rnd() * 6.28, vec3(1, 0.3 * rnd(), 0)) ^ quad
        elseif k == 0 then
            local a, b = (rnd() - 0.5) * 0.04, (rnd() - 0.5) * 0.04
            n = ko.transform(mat4(1, 0, 0, a, 0, 1, 0, b, 0, 0, 1, 0, 0, 0, 0, 1)) ^ quad
        else
            n = ko.rotate(rnd() * 6.28) ^ quad
        end
        g:append(ko.translate(x, y) ^ n)
    end
    return ko.blend("alpha") ^ g
end

-- Vertices at -0, far outside the target, and not finite (which draw alone).
local function odd_coordinates()
    local zero = 0
    local nz = -zero
    local uv = gfx.floats("vec2", {0, 0, 1, 0, 0, 1, 1, 1})
    local function quad(numbers)
        return ko.use_program(ko.shaders.texture2d)
            ^ ko.bind{vert = gfx.floats("vec2", numbers), uv = uv, tex = sheet_b} ^ ko.draw("triangle_strip")
    end
    local g = ko.group()
    local shapes = {
        {nz, nz, 9, nz, nz, 9, 9, 9},
        {-1e6, -1e6, 1e6, -1e6, -1e6, 1e6, 1e6, 1e6},
        {-3000, -3000, 3000, -3000, -3000, 3000, 3000, 3000},
        {-6e4, -50, 6e4, -50, -6e4, -40, 6e4, -40},
        {-3e38, 0, 3e38, 0, 0, 3e38, 3e38, 3e38},
        {0, 0, math.huge, 0, 0, 8, 8, 8},
        {0, 0, 8, 0, 0 / 0, 8, 8, 8},
        {-4, -4, 4, -4, -4, 4, 4, 4},
    }
    for i = 1, 60 do
        local s = shapes[(i - 1) % #shapes + 1]
        local x, y = rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2
        if i % 5 == 0 then x, y = nz, nz end
        local scale = i % 6 == 3 and 10 or 1
        g:append(ko.translate(x, y) ^ ko.rotate(i % 2 == 0 and rnd() * 0.01 or 0) ^ ko.scale(scale) ^ quad(s))
    end
    return ko.blend("alpha") ^ g
end

-- Views with more and fewer components than the attributes: the vertex stage drops
-- the extra ones and fills missing ones in.
local function other_views()
    local vert3 = gfx.floats("vec3", {-6, -6, 5, 6, -6, -5, -6, 6, 3, 6, 6, 0})
    local vert1 = gfx.floats("float", {-6, 6, 0, 6})
    local uv2 = gfx.floats("vec2", {0, 0, 1, 0, 0, 1, 1, 1})
    local uv1 = gfx.floats("float", {0.1, 0.9, 0.4, 0.6})
    local quads = {}
    for _, b in ipairs({{vert3, uv2}, {vert3, uv1}, {vert1, uv2}, {vert1, uv1}}) do
        quads[#quads + 1] = ko.use_program(ko.shaders.texture2d) ^ ko.bind{vert = b[1], uv = b[2], tex = sheet_a}
            ^ ko.draw("triangle_strip")
    end
    local g = ko.group()
    for i = 1, 120 do
        g:append(place(quads[(i - 1) % #quads + 1], rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2,
                       rnd() * 6.28, 1 + rnd() * 2))
    end
    return ko.blend("alpha") ^ g
end

-- Stencil marks between sprites: the first half writes 1 where it draws, the second
-- half draws only there; depth in between keeps the far ones behind.
local function depth_and_stencil()
    local mark = ko.stencil_test{enabled = true, func_front = "always", func_back = "always", ref = 1,
                                 op_zpass_front = "replace", op_zpass_back = "replace"}
    local only = ko.stencil_test{enabled = true, func_front = "equal", func_back = "equal", ref = 1}
    local near = ko.depth_test("less") ^ ko.translate(0, 0, 0.5) ^ sprites(30, cells(sheet_b, 2))
    local far = ko.depth_test("less") ^ ko.translate(0, 0, -0.5) ^ sprites(30, cells(sheet_a, 4))
    return ko.group(mark ^ sprites(20, cells(sheet_a, 4)), only ^ sprites(40, cells(sheet_b, 4)), near, far)
end

local function particles()
    local p = ko.particles2d{max_particles = 300, emission_rate = 300, life = 1, warmup_time = 1,
                             start_color = vec4(1, 0.5, 0, 1), end_color = vec4(1, 0, 0, 0),
                             start_size = 4, end_size = 1, speed = 20, angle = 0, angle_var = math.pi}
    return ko.group(sprites(20, cells(sheet_a, 4)), p, sprites(20, cells(sheet_b, 2)))
end

-- A framebuffer's picture drawn between sprites, made between the two halves.
-- (A framebuffer keeps what it holds: each render makes a fresh one.)
local inner_fb, inner_tex
local function framebuffer_between()
    inner_fb, _, inner_tex = gfx.target(32, 32, false, false)
    return ko.group(sprites(30, cells(sheet_a, 4)), ko.sprite(cell(inner_tex, 1, 0, 0)),
                    sprites(30, cells(sheet_b, 2), {rotate = true}))
end

-- Runs of one picture, each node of which is drawn again as the one before it was:
-- between them nodes that change what the next one sees (the projection, a colour
-- mask, the viewport, depth, the blend mode of the same picture), a pass of its own,
-- or that draw another picture of the sheet. wrap(i, node) gives each node its place.
local between = {
    function(n) return ko.translate("P", 0.1, -0.05) ^ n end,
    function(n) return ko.color_mask(true, false, true, true) ^ n end,
    function(n) return ko.viewport(8, 4, 80, 88) ^ n end,
    function(n) return ko.depth_test("greater") ^ ko.translate(0, 0, 0.5) ^ n end,
    function(n) return ko.pass(2) ^ n end,
    function(n) return ko.group(n, ko.scale(2) ^ n) end,
}
local function runs_of_one_picture(make)
    local g = ko.group()
    for i = 1, 180 do
        local n = place(make(i), rnd() * SIZE - SIZE / 2, rnd() * SIZE - SIZE / 2, i % 3 ~= 0 and rnd() * 6.28)
        if i % 9 == 4 then n = between[math.floor(i / 9) % #between + 1](n) end
        g:append(n)
    end
    return g
end

-- The same picture again after it was drawn in a later pass or under another blend
-- mode, and a quad again after a draw of the same program and sheet with no state of
-- its own. Shapes over each of them show a draw made again where it should not be.
local function same_picture_apart()
    local src = cell(sheet_a, 4, 1, 2)
    local cover = vec4(0.2, 0.9, 0.4, 1)
    local added = ko.sprite(src)
    added.mode = "add"
    local sprites_part = ko.group(ko.pass(2) ^ ko.translate(-30, -30) ^ ko.scale(2) ^ ko.sprite(src),
                                  ko.translate(20, 20) ^ ko.sprite(src),
                                  ko.rect(14, 14, 26, 26, cover),
                                  ko.translate(-20, 20) ^ added, ko.translate(-20, 0) ^ ko.sprite(src),
                                  ko.rect(-26, -6, -14, 6, cover))
    local quad = shared_quad(6, sheet_a)
    local uv = gfx.floats("vec2", {0, 0, 1, 0, 0, 1, 1, 1})
    -- the outer bind's own quad, a fan of other corners, drawn with no node of state
    local fan = gfx.floats("vec2", {0, 0, 10, 0, 10, 14, -4, 8})
    local plain = ko.use_program(ko.shaders.texture2d) ^ ko.bind{vert = fan, uv = uv, tex = sheet_a}
        ^ ko.group(ko.translate(30, -30) ^ quad, ko.translate(10, -30) ^ ko.draw("triangle_fan"),
                   ko.translate(-10, -30) ^ quad)
    return ko.blend("alpha") ^ ko.group(sprites_part, plain)
end

local function sprite_runs()
    local src, other = cell(sheet_a, 4, 1, 2), cell(sheet_a, 4, 3, 0)
    -- the same views premultiplied: the same shared nodes under another blend mode
    local premult = cell(sheet_a, 4, 1, 2, true)
    return runs_of_one_picture(function(i)
        if i % 11 == 5 then return ko.sprite(premult) end
        if i % 13 == 7 then return ko.sprite(other) end
        return ko.sprite(src)
    end)
end

local function quad_runs()
    local quad = shared_quad(5, sheet_a)
    local corner = shared_quad(5, sheet_a, {0, 0, 0.5, 0, 0, 0.5, 0.5, 0.5})
    return ko.blend("alpha") ^ runs_of_one_picture(function(i) return i % 17 == 8 and corner or quad end)
end

-- name, builder, and the draws merged where that number is known
local scenes = {
    {"sprites of one sheet", function() return sprites(200, cells(sheet_a, 4)) end, 1},
    {"sprites of several sheets, alternating", function()
        return sprites(200, {cell(sheet_a, 4, 1, 2), cell(sheet_b, 2, 0, 1), cell(sheet_a, 4, 3, 3)})
    end},
    {"rotated, scaled and tinted sprites", function()
        return sprites(300, cells(sheet_a, 2), {rotate = true, scale = true, color = true})
    end, 1},
    {"premultiplied sprites among alpha ones", function()
        return sprites(200, {cell(sheet_a, 4, 0, 0), cell(sheet_p, 1, 0, 0, true), cell(sheet_p, 1, 0, 0, true),
                             cell(sheet_b, 1, 0, 0)}, {color = true, rotate = true})
    end},
    {"depth and stencil between sprites", depth_and_stencil},
    {"text", function() return texts(40) end, 1},
    {"shapes", function() return shapes(150) end, 1},
    {"particles between sprites", particles, 3},
    {"a framebuffer between sprites", framebuffer_between, 3},
    {"one shared quad under many transforms", function() return bare_quads(400) end, 1},
    {"one tint, another in the middle of the run", tints, 1},
    {"flat, tilted and projective transforms in turn", mixed_transforms, 1},
    {"vertices at -0, far away and not finite", odd_coordinates},
    {"views with more and fewer components than the attributes", other_views, 1},
    {"runs of one sprite picture with state changes between", sprite_runs},
    {"one sprite picture in another pass, blend mode and after a bare draw", same_picture_apart},
    {"runs of one shared quad with state changes between", quad_runs},
    {"more quads than one merged buffer holds", function() return sprites(17000, cells(sheet_a, 4)) end, 2},
}

local function render(build, merge)
    seed = 4242
    math.randomseed(4242)
    local scene = build()
    local was = ko._merge_draws(merge)
    if inner_fb then inner_fb:render(sprites(25, cells(sheet_b, 2), {rotate = true})) end
    inner_fb = nil
    local fb, img = gfx.target(SIZE, SIZE, true, true)
    local before = ko._frame_draw_calls()
    gfx.render(fb, scene)
    local draws = ko._frame_draw_calls() - before
    ko._merge_draws(was)
    local v = img.buffer:view("ubyte")
    local t = {}
    for i = 1, #v do t[i] = v[i] end
    return t, draws
end

test("merged draws read back the same bytes as single ones", function()
    for _, s in ipairs(scenes) do
        local single, single_draws = render(s[2], false)
        local merged, merged_draws = render(s[2], true)
        local differing, first = 0, nil
        for i = 1, #single do
            if single[i] ~= merged[i] then
                differing = differing + 1
                first = first or i
            end
        end
        expect_eq(#merged, SIZE * SIZE * 4, s[1])
        expect_eq(differing, 0, s[1] .. (first and (": first at byte " .. first .. ", " .. single[first] .. " against "
            .. merged[first]) or ""))
        expect_true(merged_draws < single_draws, s[1] .. ": " .. merged_draws .. " draws merged, "
            .. single_draws .. " single")
        -- where every node shares texture and state: one call per full buffer, and the
        -- draws of other programs on their own
        if s[3] then expect_eq(merged_draws, s[3], s[1] .. ": merged draws") end
        -- something was drawn at all
        local lit = 0
        for i = 1, #single, 4 do
            if single[i] + single[i + 1] + single[i + 2] > 0 then lit = lit + 1 end
        end
        expect_true(lit > 50, s[1] .. ": " .. lit .. " pixels drawn")
    end
end)
