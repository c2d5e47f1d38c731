-- ko_lua_test: --gl
-- 2D cameras and post-processing passes, by pixel in 64x64 targets. The post-processing
-- frame action is stepped by hand; a stand-in main window gives its sizes and projection.
local gfx = dofile(test_support_dir .. "/gfx.lua")

local RED, GREEN, CYAN, BLACK = "255 0 0 255", "0 255 0 255", "0 255 255 255", "0 0 0 255"

local function draw(node)
    local fb, img = gfx.target(64)
    gfx.render(fb, node)
    return img
end

local function at(img, x, y)
    return gfx.pixel_text(img, x, y)
end

local function check_pixels(img, samples, what)
    for _, s in ipairs(samples) do
        expect_eq(at(img, s[1], s[2]), s[3], what .. " at " .. s[1] .. ", " .. s[2])
    end
end

local function red_rect(x1, y1, x2, y2)
    return ko.rect(x1, y1, x2, y2, vec4(1, 0, 0, 1))
end

test("a camera maps its world rectangle onto the viewport", function()
    -- the world is 200 x 100 over 64 x 64 pixels: 0.32 px a unit across, 0.64 up
    local cam = ko.camera2d(200, 100)
    expect_true(rawequal(cam"camera2d", cam), "tagged camera2d")
    cam:append(red_rect(90, 40, 100, 50))
    cam:append(red_rect(-5, -5, 5, 5))
    check_pixels(draw(cam), {
        {63, 63, RED}, {61, 61, RED}, {58, 61, BLACK}, {61, 56, BLACK},
        {31, 31, RED}, {32, 32, RED}, {28, 32, BLACK}, {32, 27, BLACK},
    }, "(100, 50) top right, (0, 0) centre")
    expect_eq(tostring(cam.position), "vec2(0, 0)")
    expect_eq(cam.width .. " " .. cam.height, "200 100")

    cam = ko.camera2d(200, 100)
    cam:append(red_rect(95, -5, 105, 5))
    cam:append(red_rect(0, 20, 50, 30))
    cam.position = vec2(100, 0)
    expect_eq(tostring(cam.position), "vec2(100, 0)")
    expect_eq(tostring(cam.MV[4]), "vec4(-100, 0, 0, 1)", "the view holds the negated position")
    check_pixels(draw(cam), {{31, 31, RED}, {32, 32, RED}, {2, 48, RED}, {20, 48, BLACK}}, "centred on (100, 0)")

    -- (0..50) spans 16 px at width 200 and 8 px at width 400
    cam = ko.camera2d(200, 100, vec2(-50, 0))
    cam:append(red_rect(0, 0, 50, 25))
    check_pixels(draw(cam), {{62, 40, RED}, {50, 40, RED}, {47, 40, BLACK}}, "width 200")
    cam.width = 400
    expect_eq(cam.width .. " " .. cam.height, "400 100")
    check_pixels(draw(cam), {{44, 40, RED}, {41, 46, RED}, {50, 40, BLACK}, {38, 40, BLACK}, {44, 49, BLACK}}, "width 400")
    cam.height = 50
    check_pixels(draw(cam), {{44, 40, RED}, {44, 62, RED}, {44, 30, BLACK}}, "height 50")

    -- a translate above is replaced by the camera's view; one below moves the children
    local above = ko.translate(50, 0) ^ ko.camera2d(200, 100) ^ red_rect(-5, -5, 5, 5)
    check_pixels(draw(above), {{31, 31, RED}, {47, 31, BLACK}}, "translate above")
    local below = ko.camera2d(200, 100) ^ ko.translate(50, 0) ^ red_rect(-5, -5, 5, 5)
    check_pixels(draw(below), {{31, 31, BLACK}, {47, 31, RED}, {48, 32, RED}}, "translate below")
end)

test("camera arguments are checked at the caller", function()
    local bad = {
        {function() ko.camera2d("200", 100) end, "camera width must be a number"},
        {function() ko.camera2d(200) end, "camera height must be a number"},
        {function() ko.camera2d(nil, 100) end, "camera width must be a number"},
    }
    for _, b in ipairs(bad) do
        local err = expect_error(b[2], b[1])
        expect_true(string.find(err, "test_cameras.lua:", 1, true), err)
    end
    local cam = ko.camera2d(10, 10)
    expect_error("camera width must be a number", function() cam.width = {} end)
    expect_error(nil, function() ko.camera2d(10, 10, 5) end)
end)

-- ---- post-processing ----

local time = 0
local function step(node, dt)
    dt = dt or 1 / 60
    time = time + dt
    ko._pre_frame(dt, time)
    node:update()
end

-- A stand-in for the main window: sizes, a projection and the resized flag.
local function fake_window(w, h)
    local win = {pixel_width = w, pixel_height = h, projection = math.ortho(-32, 32, -32, 32), changed = false}
    function win.resized(self) return self.changed end
    ko._main_window = win
    return win
end

local texture_vs = [[
attribute vec2 vert;
attribute vec2 uv;
uniform mat4 P;
uniform mat4 MV;
varying vec2 v_uv;
void main() {
    v_uv = uv;
    gl_Position = P * MV * vec4(vert, 0.0, 1.0);
}
]]

test("the texture follows the main window unless a size is given", function()
    ko._main_window = nil
    local err = expect_error("no width and height given and no window created", function() ko.postprocess{} end)
    expect_true(string.find(err, "test_cameras.lua:", 1, true), err)
    expect_error("no width and height given and no window created", function() ko.postprocess{width = 10} end)
    expect_error("expecting a table of options", function() ko.postprocess(5) end)

    local win = fake_window(640, 480)
    local pp = ko.postprocess()
    expect_true(rawequal(pp"postprocess", pp), "tagged postprocess")
    local tex = pp.texture
    expect_eq(tex.width .. "x" .. tex.height, "640x480")
    step(pp)
    win.pixel_width, win.pixel_height, win.changed = 800, 600, true
    expect_eq(tex.width .. "x" .. tex.height, "640x480", "until the next step")
    step(pp)
    expect_eq(tex.width .. "x" .. tex.height, "800x600", "from the step after the resize")
    -- a minimised window has no pixels: the texture is kept and nothing raises
    win.pixel_width, win.pixel_height = 0, 0
    step(pp)
    step(pp)
    expect_eq(tex.width .. "x" .. tex.height, "800x600", "kept while minimised")
    win.pixel_width, win.pixel_height = 64, 32
    step(pp)
    expect_eq(tex.width .. "x" .. tex.height, "64x32", "back after the window returns")

    local fixed = ko.postprocess{width = 32, height = 32}
    tex = fixed.texture
    win.pixel_width, win.pixel_height = 300, 200
    step(fixed)
    expect_eq(tex.width .. "x" .. tex.height, "32x32", "a given size stays")
    -- the half-width child covers texture pixels 16..24, stretched to 32..48 of 64
    win.projection = math.ortho(-32, 32, -32, 32)
    fixed:append(red_rect(0, 0, 16, 32))
    step(fixed)
    check_pixels(draw(fixed), {{33, 40, RED}, {46, 60, RED}, {50, 40, BLACK}, {30, 40, BLACK}, {40, 20, BLACK}},
        "stretched over the viewport")
    ko._main_window = nil
end)

test("children draw into the texture only, cleared each step unless told otherwise", function()
    fake_window(64, 64)
    for _, auto in ipairs({true, false}) do
        local pp = ko.postprocess{auto_clear = auto}
        expect_eq(pp.auto_clear, auto)
        local r = red_rect(-30, -30, -20, -20)
        pp:append(r)
        check_pixels(draw(pp), {{5, 5, BLACK}}, "nothing before the first step")
        step(pp)
        r.x1, r.x2 = 20, 30
        step(pp)
        local img = draw(pp)
        check_pixels(img, {{57, 5, RED}}, "the latest position")
        expect_eq(at(img, 5, 5), auto and BLACK or RED, auto and "cleared" or "a trail")
    end

    -- the node draws only the quad; its children never reach the window directly
    local pp = ko.postprocess{clear_color = vec4(0, 1, 0, 1)}
    expect_eq(tostring(pp.clear_color), "vec4(0, 1, 0, 1)")
    pp:append(red_rect(-30, -30, -20, -20))
    check_pixels(draw(pp), {{5, 5, GREEN}, {40, 40, GREEN}}, "cleared to the clear colour at creation")
    step(pp)
    check_pixels(draw(pp), {{5, 5, RED}, {40, 40, GREEN}}, "after a step")
    pp.clear_color = vec4(0, 0, 1, 1)
    pp:clear()
    check_pixels(draw(pp), {{5, 5, "0 0 255 255"}}, "clear() at once")
    ko._main_window = nil
end)

test("bindings and programs of the quad", function()
    fake_window(64, 64)
    local green_img = ko.image_buffer(4, 4)
    local bytes = green_img.buffer:view("ubyte")
    for i = 1, 64, 4 do bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3] = 0, 255, 0, 255 end
    local other = ko.texture2d(green_img)

    local pp = ko.postprocess{bindings = {tex = other}}
    pp:append(red_rect(-32, -32, 32, 32))
    step(pp)
    check_pixels(draw(pp), {{10, 10, GREEN}, {50, 50, GREEN}}, "the other texture")
    local own = pp.bindings.tex
    expect_true(rawequal(own, other), "the table read back holds the option")
    expect_true(pp.bindings.P ~= nil and pp.bindings.uv ~= nil, "the defaults stay beside it")

    -- a new table rebinds the quad, whatever it reads now
    local b = {}
    for k, v in pairs(pp.bindings) do b[k] = v end
    b.tex = pp.texture
    pp.bindings = b
    expect_true(rawequal(pp.bindings, b))
    check_pixels(draw(pp), {{10, 10, RED}, {50, 50, RED}}, "the off-screen texture after the write")
    b.tex = other
    pp.bindings = b
    check_pixels(draw(pp), {{10, 10, GREEN}}, "and back")
    expect_error("expecting a table of bindings", function() pp.bindings = 3 end)

    local invert = ko.program(texture_vs, [[
precision mediump float;
uniform sampler2D tex;
varying vec2 v_uv;
void main() { gl_FragColor = vec4(1.0 - texture2D(tex, v_uv).rgb, 1.0); }
]])
    pp = ko.postprocess{program = invert}
    expect_true(rawequal(pp.program, invert))
    pp:append(red_rect(-32, -32, 0, 32))
    step(pp)
    check_pixels(draw(pp), {{10, 10, CYAN}, {50, 10, "255 255 255 255"}}, "inverted")
    pp.program = ko.shaders.texture2d
    check_pixels(draw(pp), {{10, 10, RED}, {50, 10, BLACK}}, "plain again")

    local needs_amount = ko.program(texture_vs, [[
precision mediump float;
uniform sampler2D tex;
uniform float amount;
varying vec2 v_uv;
void main() { gl_FragColor = texture2D(tex, v_uv) * amount; }
]])
    pp = ko.postprocess{program = needs_amount}
    pp:append(red_rect(-32, -32, 32, 32))
    step(pp)
    local fb, img = gfx.target(64)
    local lines, ok, err = test_capture_log(function()
        for _ = 1, 3 do fb:render(pp) end
    end)
    expect_true(ok, err)
    fb:read_back()
    expect_eq(#lines, 1, table.concat(lines, "\n"))
    expect_true(lines[1] and lines[1]:find("^WARNING: "), lines[1])
    expect_true(lines[1] and lines[1]:find("amount", 1, true), lines[1])
    expect_eq(at(img, 32, 32), BLACK, "the quad is skipped")
    ko._main_window = nil
end)
