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
-- through the node's MV, its colour (uniform or not) carried per vertex. A run of
-- flat transforms may send its positions as vec2 (z 0 and w 1 as the vertex stage of
-- the 2D programs makes them), and a run of one colour may keep it a uniform.
local function merged_vs(pos2, uv, color)
    local lines = {"precision highp float;", pos2 and "attribute vec2 vert;" or "attribute vec4 vert;"}
    local body = {}
    if uv then
        lines[#lines + 1] = "attribute vec2 uv;"
        body[#body + 1] = "    v_uv = uv;"
    end
    if color then
        lines[#lines + 1] = "attribute vec4 color;"
        body[#body + 1] = "    v_color = color;"
    end
    lines[#lines + 1] = "uniform mat4 P;"
    if uv then lines[#lines + 1] = "varying vec2 v_uv;" end
    if color then lines[#lines + 1] = "varying vec4 v_color;" end
    lines[#lines + 1] = "void main() {"
    for _, l in ipairs(body) do lines[#lines + 1] = l end
    lines[#lines + 1] = pos2 and "    gl_Position = P * vec4(vert, 0.0, 1.0);" or "    gl_Position = P * vert;"
    lines[#lines + 1] = "}"
    return table.concat(lines, "\n") .. "\n"
end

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

-- Per form: whether it has uv, its fragment stage with the colour per vertex, and with
-- the colour a uniform (nil: the form has no colour).
local merged_sources = {
    color = {false, colors_fs, color_fs},
    texture = {true, texture_fs, nil},
    texturecolor = {true, merged_texturecolor_fs, texturecolor_fs},
    premult_texturecolor = {true, merged_premult_texturecolor_fs, premult_texturecolor_fs},
}

local merged_form = {
    color = "color", color2d = "color", colors = "color", colors2d = "color",
    texture = "texture", texture2d = "texture",
    texturecolor = "texturecolor", texturecolor2d = "texturecolor",
    premult_texturecolor2d = "premult_texturecolor",
}

-- What each built-in can leave out in a merged run: vec2 positions (its "vert" is a
-- vec2), a uniform colour (its colour is one).
local flat = {color2d = true, colors2d = true, texture2d = true, texturecolor2d = true,
              premult_texturecolor2d = true}
local uniform_color = {color = true, color2d = true, texturecolor = true, texturecolor2d = true,
                       premult_texturecolor2d = true}

local merged_programs = {}
-- The engine's own shaders skip the front end's full check (its tests run it).
local make_program = ko._engine_program

-- The merged program of a form that leaves out what the bits say (1: the vec4
-- position, 2: the colour attribute); false when it does not compile.
local function merged_program(form, bits)
    local key = form .. bits
    local m = merged_programs[key]
    if m == nil then
        local src = merged_sources[form]
        local pos2, uniform = bits % 2 == 1, bits >= 2
        local fs = uniform and src[3] or src[2]
        local ok, made = pcall(make_program, merged_vs(pos2, src[1], not uniform and src[3] ~= nil), fs)
        -- The draws still show, one call each; the line says why they are not merged.
        if not ok then ko.log("WARNING: merged draws of " .. form .. " (form " .. bits .. ") do not compile: " .. tostring(made), true) end
        m = ok and made or false
        merged_programs[key] = m
    end
    return m
end

-- A program that cannot be paired (or a merged program that does not compile) only
-- means its draws are not merged, or not in the forms that would leave things out.
local function pair(p, name)
    local form = merged_form[name]
    local m = merged_program(form, 0)
    if not m then return end
    local forms = {m}
    for bits = 1, 3 do
        local wanted = (bits % 2 == 0 or flat[name]) and (bits < 2 or uniform_color[name])
        forms[bits + 1] = wanted and merged_program(form, bits) or nil
    end
    ko._merge_with(p, forms[1], forms[2] or nil, forms[3] or nil, forms[4] or nil)
end

-- A failed compile stores nothing, so the next read tries again.
ko.shaders = setmetatable({}, {
    __index = function(shaders, name)
        local p = rawget(shaders, name)
        if p ~= nil then return p end
        local src = sources[name]
        if not src then return nil end
        p = ko._engine_program(src[1], src[2])
        pair(p, name)
        rawset(shaders, name, p)
        return p
    end,
})
