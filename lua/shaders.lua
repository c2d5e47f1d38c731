-- The built-in programs, compiled on first use: compiling needs the graphics layer,
-- which only exists once a window does, and this script runs before any window.

local color3d_vs = [[
precision highp float;
attribute vec3 vert;
uniform mat4 MV;
uniform mat4 P;
void main() {
    gl_Position = P * MV * vec4(vert, 1);
}
]]

local color2d_vs = [[
precision highp float;
attribute vec2 vert;
uniform mat4 MV;
uniform mat4 P;
void main() {
    gl_Position = P * MV * vec4(vert, 0.0, 1.0);
}
]]

local colors3d_vs = [[
precision highp float;
attribute vec3 vert;
attribute vec4 color;
uniform mat4 MV;
uniform mat4 P;
varying vec4 v_color;
void main() {
    v_color = color;
    gl_Position = P * MV * vec4(vert, 1);
}
]]

local colors2d_vs = [[
precision highp float;
attribute vec2 vert;
attribute vec4 color;
uniform mat4 MV;
uniform mat4 P;
varying vec4 v_color;
void main() {
    v_color = color;
    gl_Position = P * MV * vec4(vert, 0.0, 1.0);
}
]]

local texture3d_vs = [[
precision highp float;
attribute vec3 vert;
attribute vec2 uv;
uniform mat4 MV;
uniform mat4 P;
varying vec2 v_uv;
void main() {
    v_uv = uv;
    gl_Position = P * MV * vec4(vert, 1.0);
}
]]

local texture2d_vs = [[
precision highp float;
attribute vec2 vert;
attribute vec2 uv;
uniform mat4 MV;
uniform mat4 P;
varying vec2 v_uv;
void main() {
    v_uv = uv;
    gl_Position = P * MV * vec4(vert, 0.0, 1.0);
}
]]

local color_fs = [[
precision mediump float;
uniform vec4 color;
void main() {
    gl_FragColor = color;
}
]]

local colors_fs = [[
precision mediump float;
varying vec4 v_color;
void main() {
    gl_FragColor = v_color;
}
]]

local texture_fs = [[
precision mediump float;
uniform sampler2D tex;
varying vec2 v_uv;
void main() {
    gl_FragColor = texture2D(tex, v_uv);
}
]]

local texturecolor_fs = [[
precision mediump float;
uniform sampler2D tex;
uniform vec4 color;
varying vec2 v_uv;
void main() {
    gl_FragColor = texture2D(tex, v_uv) * color;
}
]]

-- For textures whose colours already carry their alpha: the tint is premultiplied too.
local premult_texturecolor_fs = [[
precision mediump float;
uniform sampler2D tex;
uniform vec4 color;
varying vec2 v_uv;
void main() {
    gl_FragColor = texture2D(tex, v_uv) * vec4(color.rgb * color.a, color.a);
}
]]

local sources = {
    color = {color3d_vs, color_fs},
    color2d = {color2d_vs, color_fs},
    colors = {colors3d_vs, colors_fs},
    colors2d = {colors2d_vs, colors_fs},
    texture = {texture3d_vs, texture_fs},
    texture2d = {texture2d_vs, texture_fs},
    texturecolor = {texture3d_vs, texturecolor_fs},
    texturecolor2d = {texture2d_vs, texturecolor_fs},
    premult_texturecolor2d = {texture2d_vs, premult_texturecolor_fs},
}

-- The programs drawing merged runs of the ones above: each vertex arrives already
-- through the node's MV, its colour (uniform or not) carried per vertex.
local merged_color_vs = [[
precision highp float;
attribute vec4 vert;
attribute vec4 color;
uniform mat4 P;
varying vec4 v_color;
void main() {
    v_color = color;
    gl_Position = P * vert;
}
]]

local merged_texture_vs = [[
precision highp float;
attribute vec4 vert;
attribute vec2 uv;
uniform mat4 P;
varying vec2 v_uv;
void main() {
    v_uv = uv;
    gl_Position = P * vert;
}
]]

local merged_texturecolor_vs = [[
precision highp float;
attribute vec4 vert;
attribute vec2 uv;
attribute vec4 color;
uniform mat4 P;
varying vec2 v_uv;
varying vec4 v_color;
void main() {
    v_uv = uv;
    v_color = color;
    gl_Position = P * vert;
}
]]

local merged_texturecolor_fs = [[
precision mediump float;
uniform sampler2D tex;
varying vec2 v_uv;
varying vec4 v_color;
void main() {
    gl_FragColor = texture2D(tex, v_uv) * v_color;
}
]]

local merged_premult_texturecolor_fs = [[
precision mediump float;
uniform sampler2D tex;
varying vec2 v_uv;
varying vec4 v_color;
void main() {
    gl_FragColor = texture2D(tex, v_uv) * vec4(v_color.rgb * v_color.a, v_color.a);
}
]]

local merged_sources = {
    color = {merged_color_vs, colors_fs},
    texture = {merged_texture_vs, texture_fs},
    texturecolor = {merged_texturecolor_vs, merged_texturecolor_fs},
    premult_texturecolor = {merged_texturecolor_vs, merged_premult_texturecolor_fs},
}

local merged_form = {
    color = "color", color2d = "color", colors = "color", colors2d = "color",
    texture = "texture", texture2d = "texture",
    texturecolor = "texturecolor", texturecolor2d = "texturecolor",
    premult_texturecolor2d = "premult_texturecolor",
}

local merged_programs = {}
-- Made apart from the built-ins themselves: they are the engine's own, not the game's.
local make_program = ko.program

-- A program that cannot be paired (or a merged program that does not compile) only
-- means its draws are not merged.
local function pair(p, name)
    local form = merged_form[name]
    local m = merged_programs[form]
    if m == nil then
        local src = merged_sources[form]
        local ok, made = pcall(make_program, src[1], src[2])
        m = ok and made or false
        merged_programs[form] = m
    end
    if m then ko._merge_with(p, m) end
end

-- A failed compile stores nothing, so the next read tries again.
ko.shaders = setmetatable({}, {
    __index = function(shaders, name)
        local p = rawget(shaders, name)
        if p ~= nil then return p end
        local src = sources[name]
        if not src then return nil end
        p = ko.program(src[1], src[2])
        pair(p, name)
        rawset(shaders, name, p)
        return p
    end,
})
