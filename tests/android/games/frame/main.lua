-- A blue window with a red quad over its centre; the first action step turns the
-- quad green, so the frame after it shows green.
local win = ko.window{width = 480, height = 705}
ko.log("main ran, marker " .. tostring(rawget(_G, "main_marker")))
rawset(_G, "main_marker", true)
ko.log("size " .. win.pixel_width .. "x" .. win.pixel_height)
win.clear_color = math.vec4(0, 0, 1, 1)

local prog = ko.program([[
attribute vec2 pos;
uniform mat4 P;
uniform mat4 MV;
void main() { gl_Position = P * MV * vec4(pos, 0.0, 1.0); }
]], [[
precision mediump float;
uniform vec4 color;
void main() { gl_FragColor = color; }
]])

local function quad(color)
    local l, r, b, t = win.left, win.right, win.bottom, win.top
    local x0, x1 = l + (r - l) / 4, r - (r - l) / 4
    local y0, y1 = b + (t - b) / 4, t - (t - b) / 4
    local buf = ko.buffer(12 * 4)
    buf:view("float"):set{x0, y0, x1, y0, x1, y1, x0, y0, x1, y1, x0, y1}
    return ko.use_program(prog) ^ ko.bind{pos = buf:view("vec2"), color = color} ^ ko.draw("triangles")
end

local steps = 0
local root = ko.group()
root:append(quad(math.vec4(1, 0, 0, 1)))
root:action(function(dt)
    steps = steps + 1
    ko.log("action " .. steps .. " size " .. win.pixel_width .. "x" .. win.pixel_height)
    if steps == 1 then
        root:remove_all()
        root:append(quad(math.vec4(0, 1, 0, 1)))
    end
end)
win.scene = root
