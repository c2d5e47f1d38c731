-- Helpers of the pixel tests (run with --gl): a flat-colour program, float views,
-- framebuffer targets over image buffers, and pixel reads. Row 0 is the bottom row.
local gfx = {}

gfx.color_vs = [[
attribute vec2 pos;
uniform mat4 P;
uniform mat4 MV;
void main() { gl_Position = P * MV * vec4(pos, 0.0, 1.0); }
]]

gfx.color_fs = [[
precision mediump float;
uniform vec4 color;
void main() { gl_FragColor = color; }
]]

gfx.texture_vs = [[
attribute vec2 pos;
attribute vec2 uv;
uniform mat4 P;
uniform mat4 MV;
varying vec2 v_uv;
void main() {
    v_uv = uv;
    gl_Position = P * MV * vec4(pos, 0.0, 1.0);
}
]]

gfx.texture_fs = [[
precision mediump float;
uniform sampler2D tex;
varying vec2 v_uv;
void main() { gl_FragColor = texture2D(tex, v_uv); }
]]

-- A view of the given float type ("float", "vec2", ...) holding the numbers.
function gfx.floats(view_type, numbers)
    local b = ko.buffer(#numbers * 4)
    b:view("float"):set(numbers)
    return b:view(view_type)
end

-- A w x h framebuffer over a texture backed by an image buffer, so read_back works.
function gfx.target(w, h, depth, stencil)
    local img = ko.image_buffer(w, h or w)
    local tex = ko.texture2d(img)
    return ko.framebuffer(tex, depth, stencil), img, tex
end

-- The four bytes of pixel (x, y), 0-based from the bottom left.
function gfx.pixel(img, x, y)
    local v = img.buffer:view("ubyte")
    local i = (y * img.width + x) * 4
    return v[i + 1], v[i + 2], v[i + 3], v[i + 4]
end

function gfx.pixel_text(img, x, y)
    return table.concat({gfx.pixel(img, x, y)}, " ")
end

-- Renders node into a fresh read of fb's pixels.
function gfx.render(fb, node)
    fb:render(node)
    fb:read_back()
end

return gfx
