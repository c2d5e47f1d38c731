-- Shared by the scripts: a flat-colour program and a quad of the given half size.
local common = {}

function common.program()
    return ko.program([[
attribute vec2 pos;
uniform mat4 P;
uniform mat4 MV;
void main() { gl_Position = P * MV * vec4(pos, 0.0, 1.0); }
]], [[
precision highp float;
uniform vec4 color;
void main() { gl_FragColor = color; }
]])
end

function common.quad(r)
    local b = ko.buffer(12 * 4)
    b:view("float"):set{-r, -r, r, -r, r, r, -r, -r, r, r, -r, r}
    return b
end

return common
