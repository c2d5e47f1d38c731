-- A 3D scene: a gem inside a tumbling torus, both loaded from OBJ files, lit by a
-- shader, seen through a perspective camera, with a vignette drawn over the frame.
-- Drag with the mouse to turn the camera around the models.
local headless = require "headless"

local win = ko.window{
    title = "Torus and gem", width = 640, height = 360,
    depth_buffer = true,                       -- nearer surfaces must hide farther ones
    clear_color = vec4(0.1, 0.12, 0.2, 1),
}
-- A perspective projection for the whole window: 50 degrees of view, nothing nearer
-- than 0.1 or farther than 50 units.
win.projection = math.perspective(math.rad(50), win.width / win.height, 0.1, 50)

-- Lighting happens in view space, where the camera sits at the origin looking down -z.
local lit = ko.program([[
attribute vec3 pos;
attribute vec3 normal;
uniform mat4 P;
uniform mat4 MV;
varying vec3 v_normal;
varying vec3 v_pos;
void main() {
    vec4 p = MV * vec4(pos, 1.0);
    v_pos = p.xyz;
    v_normal = (MV * vec4(normal, 0.0)).xyz;   // no scaling below, so this stays a normal
    gl_Position = P * p;
}
]], [[
precision mediump float;
uniform vec3 color;
varying vec3 v_normal;
varying vec3 v_pos;
void main() {
    vec3 n = normalize(v_normal);
    vec3 light = normalize(vec3(-0.5, 0.8, 0.6));
    vec3 view = normalize(-v_pos);
    float diffuse = max(dot(n, light), 0.0);
    float shine = pow(max(dot(n, normalize(light + view)), 0.0), 40.0);
    gl_FragColor = vec4(color * (0.2 + 0.8 * diffuse) + vec3(0.6) * shine, 1.0);
}
]])

-- ko.load_obj gives one buffer of vertex records; views pick the fields out of it.
local function model(file, color)
    local buf, stride, normal_at = ko.load_obj(file)
    return ko.bind{
        pos = buf:view("vec3", 0, stride),
        normal = buf:view("vec3", normal_at, stride),
        color = color,
    } ^ ko.draw("triangles")
end

local camera = ko.lookat(vec3(0, 1, 3.6), vec3(0, 0, 0), vec3(0, 1, 0))
local orbit = ko.rotate(0, vec3(0, 1, 0))          -- turned by the mouse
local tumble = ko.rotate(0, vec3(1, 0, 0))
local spin = ko.rotate(0, vec3(0, 1, 0))
local world = ko.depth_test("less") ^ ko.cull_face("back") ^ ko.use_program(lit) ^ camera ^ orbit ^ ko.group{
    tumble ^ ko.rotate(0.6, vec3(0, 1, 0)) ^ model("torus.obj", vec3(0.2, 0.65, 0.85)),
    spin ^ model("gem.obj", vec3(1, 0.7, 0.25)),
}

-- The scene is drawn into a texture first, then onto the window through this
-- program, which darkens the corners.
local vignette = ko.program([[
attribute vec2 vert;
attribute vec2 uv;
uniform mat4 P;
varying vec2 v_uv;
void main() {
    v_uv = uv;
    gl_Position = P * vec4(vert, 0.0, 1.0);
}
]], [[
precision mediump float;
uniform sampler2D tex;
varying vec2 v_uv;
void main() {
    float d = length(v_uv - vec2(0.5));
    float shade = 1.0 - 0.75 * smoothstep(0.25, 0.75, d);
    gl_FragColor = vec4(texture2D(tex, v_uv).rgb * shade, 1.0);
}
]])
local post = ko.postprocess{program = vignette, depth_buffer = true, clear_color = win.clear_color}
post:append(world)
win.scene = post

win.scene:action(function()
    local t = ko.frame_time
    tumble.angle = t * 0.7
    spin.angle = -t * 1.3
    if win:mouse_down("left") then orbit.angle = orbit.angle + win:mouse_norm_delta().x * 3 end
    if win:key_pressed("escape") then win:close() end
end)

headless.watch(win, true)
