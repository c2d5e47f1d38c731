-- Every built-in program, and the shapes, text and sprites made with them, drawn once
-- each in the window in a fixed order; those with a colour uniform get their own.
local win = ko.window{width = 64, height = 64}
-- Each program's own uniforms are what is looked at: no merging of the draws.
ko._merge_draws(false)

local function colour(i) return vec4(i / 16, 1 - i / 16, 0.5, 1) end

local function view(kind, values)
    local b = ko.buffer(#values * 4)
    b:view("float"):set(values)
    return b:view(kind)
end
local vert2 = view("vec2", {-1, -1, 1, -1, 1, 1})
local vert3 = view("vec3", {-1, -1, 0, 1, -1, 0, 1, 1, 0})
local uv = view("vec2", {0, 0, 1, 0, 1, 1})
local rgba = view("vec4", {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1})
local tex = ko.texture2d(4, 4)

-- name, the bindings beside the colour (nil: the program has no colour uniform).
local programs = {
    {"color", {vert = vert3}, true},
    {"color2d", {vert = vert2}, true},
    {"colors", {vert = vert3, color = rgba}},
    {"colors2d", {vert = vert2, color = rgba}},
    {"texture", {vert = vert3, uv = uv, tex = tex}},
    {"texture2d", {vert = vert2, uv = uv, tex = tex}},
    {"texturecolor", {vert = vert3, uv = uv, tex = tex}, true},
    {"texturecolor2d", {vert = vert2, uv = uv, tex = tex}, true},
    {"premult_texturecolor2d", {vert = vert2, uv = uv, tex = tex}, true},
}

local scene = ko.group()
local n = 0
for _, p in ipairs(programs) do
    local binds = p[2]
    if p[3] then
        n = n + 1
        binds.color = colour(n)
    end
    scene:append(ko.use_program(ko.shaders[p[1]]) ^ ko.bind(binds) ^ ko.draw("triangles"))
end
scene:append(ko.rect(-8, -8, 8, 8, colour(n + 1)))
scene:append(ko.text("A", colour(n + 2)))
scene:append(ko.sprite("RG\nBY", colour(n + 3)))
win.scene = scene
