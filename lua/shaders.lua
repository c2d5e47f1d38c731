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

-- A failed compile stores nothing, so the next read tries again.
ko.shaders = setmetatable({}, {
    __index = function(shaders, name)
        local p = rawget(shaders, name)
        if p ~= nil then return p end
        local src = sources[name]
        if not src then return nil end
        p = ko.program(src[1], src[2])
        rawset(shaders, name, p)
        return p
    end,
})
