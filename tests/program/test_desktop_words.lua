-- ko_lua_test: --gl
-- Shaders that are valid GLSL ES 1.00 but use words desktop GLSL 1.20 keeps for itself
-- (or that drivers reserve there, dmat2), compiled, bound by their own names and drawn;
-- and the extensions desktop OpenGL 2.1 cannot give, refused with the line that
-- enables them.
local gfx = dofile(test_support_dir .. "/gfx.lua")

local vs = [[
attribute vec2 centroid;
attribute float mat3x2;
varying vec2 mat2x3;
void main() {
    mat2x3 = vec2(mat3x2, 0.5);
    gl_Position = vec4(centroid, 0.0, 1.0);
}
]]

local fs = [[
precision mediump float;
struct light { vec4 centroid; float mat4x3; };
uniform light sun;
uniform vec4 mat4x4;
varying vec2 mat2x3;
float mat2x4(float centroid) { return centroid * 0.5; }
void main() {
    mat3 mat3x3 = mat3(1.0);
    float dmat2 = 1.0;
    float mat2x2 = mat2x4(mat2x3.x) * mat3x3[0][0] * dmat2;
    gl_FragColor = vec4(mat2x2, mat2x3.y, sun.mat4x3, 1.0) * mat4x4 + sun.centroid;
}
]]

test("variables named centroid, mat2x3 and the other desktop words draw", function()
    local p = ko.program(vs, fs)
    local fb, img = gfx.target(64)
    local quad = gfx.floats("vec2", {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1})
    local ones = gfx.floats("float", {1, 1, 1, 1, 1, 1})
    -- r = 1 * 0.5 * 1, g = 0.5, b = 0.25, each scaled by mat4x4 and offset by sun.centroid
    local node = ko.use_program(p) ^ ko.bind{
        centroid = quad, mat3x2 = ones, mat4x4 = vec4(1, 1, 1, 1),
        ["sun.centroid"] = vec4(0, 0.25, 0, 0), ["sun.mat4x3"] = 0.25,
    } ^ ko.draw("triangles")
    local lines = test_capture_log(gfx.render, fb, node)
    expect_eq(#lines, 0, "no warning: " .. tostring(lines[1]))
    local r, g, b, a = gfx.pixel(img, 32, 32)
    expect_near(r, 128, 1, "red")
    expect_near(g, 191, 1, "green")
    expect_near(b, 64, 1, "blue")
    expect_eq(a, 255)
    -- the names bind as written: a changed value reaches the draw
    node = ko.use_program(p) ^ ko.bind{
        centroid = quad, mat3x2 = ones, mat4x4 = vec4(0, 0, 2, 1),
        ["sun.centroid"] = vec4(0, 0, 0, 0), ["sun.mat4x3"] = 0.5,
    } ^ ko.draw("triangles")
    gfx.render(fb, node)
    expect_eq(gfx.pixel_text(img, 10, 50), "0 0 255 255")
end)

test("frag-depth and texture-lod are refused at the line that enables them", function()
    local cases = {
        {"#extension GL_EXT_frag_depth : enable\nprecision mediump float;\n"
            .. "void main() { gl_FragColor = vec4(1.0); gl_FragDepthEXT = 0.5; }\n", 1, "GL_EXT_frag_depth"},
        {"precision mediump float;\nuniform sampler2D t;\n#extension GL_EXT_shader_texture_lod : require\n"
            .. "void main() { gl_FragColor = texture2DLodEXT(t, vec2(0.5), 1.0); }\n", 3,
            "GL_EXT_shader_texture_lod"},
        -- guarded by its macro, which the translator defines as every ES front end does
        {"precision mediump float;\n// depth\n#ifdef GL_EXT_frag_depth\n#extension GL_EXT_frag_depth : warn\n#endif\n"
            .. "void main() { gl_FragColor = vec4(1.0); }\n", 4, "GL_EXT_frag_depth"},
    }
    local vs_plain = "attribute vec2 pos;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0); }\n"
    for i, c in ipairs(cases) do
        local err = expect_error("fragment shader compilation error:\nERROR: 0:" .. c[2] .. ": '" .. c[3] ..
                                     "' : extension not supported on desktop OpenGL\n", ko.program, vs_plain, c[1])
        local line = "line " .. c[2] .. ":" .. string.match(c[1] .. "\n", string.rep("[^\n]*\n", c[2] - 1) .. "([^\n]*)")
        expect_eq(string.sub(err, -#line), line, "case " .. i)
    end
    -- turned off, the extension is no reason to refuse the shader
    local p = ko.program(vs_plain, "#extension GL_EXT_frag_depth : disable\nprecision mediump float;\n"
                                       .. "void main() { gl_FragColor = vec4(1.0); }\n")
    expect_eq(ko.type(p), "program")
end)
