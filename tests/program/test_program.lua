-- ko_lua_test: --gl
-- Programs on a real context: compile and link errors, unsupported variable types,
-- name slots shared between programs, once-only warnings, nested binds, bind-node
-- properties and read_uniform.
local gfx = dofile(test_support_dir .. "/gfx.lua")

local fs = "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n"
local vs_pos = "attribute vec2 pos;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0); }\n"

local function warnings(fn)
    local lines, ok, err = test_capture_log(fn)
    if not ok then error(err, 2) end
    return lines
end

local function count(lines, text)
    local n = 0
    for _, l in ipairs(lines) do
        if l == text then n = n + 1 end
    end
    return n
end

test("argument errors of ko.program", function()
    expect_error("expecting at least 2 arguments", ko.program, "x")
    expect_error("expecting vertex shader source string in position 1", ko.program, 1, fs)
    expect_error("expecting fragment shader source string in position 2", ko.program, vs_pos, {})
end)

test("a compile error quotes the line the log names", function()
    local vs = "attribute vec2 pos;\nvoid main() {\n  gl_Position = vec4(pos, 0.0, 1.0) + undefined_thing;\n}\n"
    local err = expect_error("vertex shader compilation error:\n", ko.program, vs, fs)
    local tail = "\nline 3:  gl_Position = vec4(pos, 0.0, 1.0) + undefined_thing;"
    expect_eq(err:sub(-#tail), tail, "ends with the line number and the source line")
    expect_true(err:find("undefined_thing' : undeclared identifier", 1, true), "carries the translator's log")
    expect_error("fragment shader compilation error:\n", ko.program, vs_pos,
        "precision mediump float;\nvoid main() {\n gl_FragColor = nothing;\n}\n")
end)

test("a link error carries the driver's log", function()
    local err = expect_error("shader program link error:\n", ko.program, vs_pos,
        "precision mediump float;\nvoid f() { gl_FragColor = vec4(1.0); }\n")
    expect_true(err:find("main", 1, true), err)
end)

test("unsupported attribute and uniform types", function()
    local cases = {
        {"attribute mat4 m;\nattribute vec2 pos;\nvoid main() { gl_Position = m * vec4(pos, 0.0, 1.0); }\n",
            "sorry, attribute 'm' is of an unsupported type"},
        {"attribute vec2 pos;\nuniform vec4 arr[2];\nvoid main() { gl_Position = arr[0] + arr[1] + vec4(pos, 0.0, 1.0); }\n",
            "sorry, uniform 'arr"},
        {"attribute vec2 pos;\nuniform int k;\nvoid main() { gl_Position = vec4(pos, float(k), 1.0); }\n",
            "sorry, uniform 'k' is of an unsupported type"},
        {"attribute vec2 pos;\nuniform bool bb;\nvoid main() { gl_Position = vec4(pos, 0.0, bb ? 1.0 : 2.0); }\n",
            "sorry, uniform 'bb' is of an unsupported type"},
        {"attribute vec2 pos;\nuniform samplerCube sc;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0) + textureCube(sc, vec3(1.0)); }\n",
            "sorry, uniform 'sc' is of an unsupported type"},
    }
    for _, c in ipairs(cases) do expect_error(c[2], ko.program, c[1], fs) end
end)

-- Two programs over one uniform name: one bound value serves both.
test("programs that share a name share its slot", function()
    local fb, img = gfx.target(64)
    local red_vs = gfx.color_vs
    -- a second program with the same names but another body
    local other_fs = "precision mediump float;\nuniform vec4 color;\nvoid main() { gl_FragColor = color.bgra; }\n"
    local p1 = ko.program(red_vs, gfx.color_fs)
    local p2 = ko.program(red_vs, other_fs)
    local left = gfx.floats("vec2", {-32, -32, 0, -32, 0, 32, -32, -32, 0, 32, -32, 32})
    local right = gfx.floats("vec2", {0, -32, 32, -32, 32, 32, 0, -32, 32, 32, 0, 32})
    local scene = ko.bind{color = vec4(1, 0, 0, 1)}
    scene:append(ko.use_program(p1) ^ ko.bind{pos = left} ^ ko.draw("triangles"))
    scene:append(ko.use_program(p2) ^ ko.bind{pos = right} ^ ko.draw("triangles"))
    gfx.render(fb, scene)
    expect_eq(gfx.pixel_text(img, 16, 32), "255 0 0 255", "first program")
    expect_eq(gfx.pixel_text(img, 48, 32), "0 0 255 255", "second program, swizzled")
end)

test("each warning appears once over several frames", function()
    local fb = gfx.target(16)
    local vs = "attribute vec2 pos;\nuniform float t_once;\nvoid main() { gl_Position = vec4(pos * t_once, 0.0, 1.0); }\n"
    local p = ko.program(vs, fs)
    local pos = gfx.floats("vec2", {0, 0, 1, 0, 0, 1})
    local unbound = ko.use_program(p) ^ ko.bind{pos = pos} ^ ko.draw("triangles")
    local wrong = ko.use_program(p) ^ ko.bind{pos = pos, t_once = vec3(1, 2, 3)} ^ ko.draw("triangles")
    local dview = ko.buffer(72):view("dvec3")
    local wrong_array = ko.use_program(ko.program(gfx.color_vs, gfx.color_fs)) ^
        ko.bind{pos = dview, color = vec4(1)} ^ ko.draw("triangles")
    local lines = warnings(function()
        for _ = 1, 4 do
            fb:render(unbound)
            fb:render(wrong)
            fb:render(wrong_array)
        end
    end)
    expect_eq(count(lines, "WARNING: float uniform 't_once' was not bound to anything"), 1, "not bound")
    expect_eq(count(lines, "WARNING: ignoring incompatible binding of float uniform 't_once' to a vec3"), 1,
        "incompatible value")
    expect_eq(count(lines, "WARNING: ignoring incompatible binding of vec2 attribute array 'pos' to an array of dvec3"),
        1, "incompatible array")
    expect_eq(#lines, 3, table.concat(lines, "\n"))
end)

test("nested binds: the inner value below, the outer one again after", function()
    local fb, img = gfx.target(64)
    local p = ko.program(gfx.color_vs, gfx.color_fs)
    local quad = function(x0, x1)
        return gfx.floats("vec2", {x0, -32, x1, -32, x1, 32, x0, -32, x1, 32, x0, 32})
    end
    local outer = ko.bind{color = vec4(1, 0, 0, 1)}
    local inner = ko.bind{color = vec4(0, 1, 0, 1)}
    inner:append(ko.bind{pos = quad(-32, -10)} ^ ko.draw("triangles"))
    outer:append(inner)
    outer:append(ko.bind{pos = quad(10, 32)} ^ ko.draw("triangles"))
    gfx.render(fb, ko.use_program(p) ^ outer)
    expect_eq(gfx.pixel_text(img, 8, 32), "0 255 0 255", "inner subtree")
    expect_eq(gfx.pixel_text(img, 56, 32), "255 0 0 255", "later sibling sees the outer value")
    expect_eq(gfx.pixel_text(img, 32, 32), "0 0 0 255", "between the two")
end)

test("bind node properties: read, write, and a bad write changes nothing", function()
    local tex = ko.texture2d(2)
    local v = ko.buffer(8):view("vec2")
    local node = ko.bind{c = vec4(1, 2, 3, 4), t = tex, arr = v, n = 5}
    expect_eq(node.n, 5)
    local c = node.c
    expect_eq(c.x + c.y + c.z + c.w, 10)
    expect_true(not rawequal(node.c, node.c), "reading gives a copy")
    expect_true(rawequal(node.t, tex), "the texture itself")
    expect_true(rawequal(node.arr, v), "the view itself")
    node.n = vec2(7, 8)
    expect_eq(node.n.y, 8, "a value of another kind replaces the number")
    expect_error("invalid bind value for t (string)", function() node.t = "x" end)
    expect_error("invalid bind value for t (boolean)", function() node.t = true end)
    expect_error("invalid bind value for arr (table)", function() node.arr = {} end)
    expect_true(rawequal(node.t, tex), "the failed write kept the texture")
    expect_true(rawequal(node.arr, v), "the failed write kept the view")
end)

test("a failed write keeps the old texture alive", function()
    collectgarbage()
    collectgarbage()
    local before = ko._total_texture_mem()
    local node = ko.bind{t = ko.texture2d(32)}
    expect_near(ko._total_texture_mem(), before + 4, 1e-9)
    expect_error("invalid bind value for t (table)", function() node.t = {} end)
    collectgarbage()
    collectgarbage()
    expect_near(ko._total_texture_mem(), before + 4, 1e-9, "still referenced by the node")
    node.t = ko.texture2d(16)
    collectgarbage()
    collectgarbage()
    expect_near(ko._total_texture_mem(), before + 1, 1e-9, "the replaced texture is released")
end)

test("names longer than 40 bytes", function()
    local long = "a_parameter_name_well_over_forty_bytes_long_color"
    expect_true(#long > 40)
    local node = ko.bind{[long] = 1}
    expect_eq(node[long], 1)
    node[long] = 2
    expect_eq(node[long], 2)
    -- a program uniform of that name finds the bound value
    local fb, img = gfx.target(16)
    local p = ko.program(gfx.color_vs,
        "precision mediump float;\nuniform vec4 " .. long .. ";\nvoid main() { gl_FragColor = " .. long .. "; }\n")
    local pos = gfx.floats("vec2", {-8, -8, 8, -8, 8, 8, -8, -8, 8, 8, -8, 8})
    local b = ko.bind{[long] = vec4(0, 0, 1, 1), pos = pos}
    gfx.render(fb, ko.use_program(p) ^ b ^ ko.draw("triangles"))
    expect_eq(gfx.pixel_text(img, 8, 8), "0 0 255 255")
    b[long] = vec4(0, 1, 0, 1)
    gfx.render(fb, ko.use_program(p) ^ b ^ ko.draw("triangles"))
    expect_eq(gfx.pixel_text(img, 8, 8), "0 255 0 255")
end)

test("ko.bind and ko.read_uniform argument errors", function()
    expect_error("expecting a table in position 1", ko.bind, 1)
    expect_error("all bind param names must be strings", ko.bind, {x = 1, [true] = 2})
    expect_error("all bind param names must be strings", ko.bind, {1})
    expect_error("invalid bind value for b (boolean)", ko.bind, {b = false})
    expect_error("invalid bind value for s (string)", ko.bind, {s = "x"})
    expect_error("invalid bind value for t (table)", ko.bind, {t = {}})
    expect_error("expecting a string in position 1", ko.read_uniform, {})
    expect_error("expecting a string in position 1", ko.read_uniform, true)
    expect_error("expecting a value of type 'program' at position 1", ko.use_program, 5)
    local node = ko.use_program(ko.program(vs_pos, fs))
    expect_error("expecting a value of type 'program' at position 3", function() node.program = 1 end)
    local empty = ko.bind{}
    expect_eq(empty.num_children, 0)
end)

test("read_uniform records what its name holds where it stands", function()
    local fb = gfx.target(32, 16)
    local r_c = ko.read_uniform("c")
    local r_mv = ko.read_uniform("MV")
    local r_p = ko.read_uniform("P")
    local r_view = ko.read_uniform("arr")
    local r_unbound = ko.read_uniform("never_bound_anywhere")
    expect_eq(r_c.value, 0, "before any render")
    local inner = ko.read_uniform("c")
    local root = ko.bind{c = vec4(1, 2, 3, 4), arr = ko.buffer(8):view("vec2")}
    root:append(r_c)
    r_c:append(ko.bind{c = vec4(9, 9, 9, 9)} ^ inner)
    root:append(r_mv)
    root:append(r_p)
    root:append(r_view)
    root:append(r_unbound)
    fb:render(root)
    expect_eq(r_c.value.w, 4)
    expect_eq(inner.value.x, 9, "the inner bind")
    expect_eq(r_c.value.x, 1, "values bound below the node are not seen by it")
    expect_eq(r_mv.value[1][1] + r_mv.value[2][2] + r_mv.value[4][4], 3, "identity model-view")
    expect_eq(r_p.value[1][1], 2 / 32)
    expect_eq(r_p.value[2][2], 2 / 16)
    expect_eq(r_view.value, nil, "a view reads nil")
    expect_eq(r_unbound.value, nil, "nothing bound")
    expect_error("field 'value' is readonly", function() r_c.value = 1 end)
end)

test("a bind node of many names saves and restores them all", function()
    local fb = gfx.target(8)
    local values, names = {}, {}
    for i = 1, 24 do
        names[i] = "many_" .. i
        values[names[i]] = i
    end
    local outer = ko.bind{many_3 = -3, many_20 = -20}
    local node = ko.bind(values)
    local inside3, inside20 = ko.read_uniform("many_3"), ko.read_uniform("many_20")
    local after3, after20 = ko.read_uniform("many_3"), ko.read_uniform("many_20")
    node:append(inside3)
    node:append(inside20)
    outer:append(node)
    outer:append(after3)
    outer:append(after20)
    fb:render(outer)
    expect_eq(inside3.value .. " " .. inside20.value, "3 20")
    expect_eq(after3.value .. " " .. after20.value, "-3 -20", "restored after the node")
    for i = 1, 24 do expect_eq(node[names[i]], i) end
end)

-- Entries keep what they are given whatever kind came before: a matrix where a vector
-- was, a number where a matrix was, with the other entries untouched.
test("bind entries changing kinds", function()
    local function show(v)
        local t = ko.type(v)
        if string.find(t, "_view", 1, true) then return "a view" end
        if t == "texture2d" then return "a texture" end
        return tostring(v)
    end
    local fb = gfx.target(8)
    local m4 = mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)
    local m3 = mat3(-1, -2, -3, -4, -5, -6, -7, -8, -9)
    local view = ko.buffer(8):view("vec2")
    local tex = ko.texture2d(2)
    local kinds = {2.5, vec2(1, 2), vec4(1, 2, 3, 4), mat2(1, 2, 3, 4), m3, m4, view, tex, vec3(7, 8, 9)}
    for _, made in ipairs({{a = m4, b = vec4(5, 6, 7, 8), c = 1}, {a = 1, b = vec4(5, 6, 7, 8), c = m3},
                           {a = tex, b = vec4(5, 6, 7, 8), c = view}}) do
        local node = ko.bind(made)
        local read_a, read_b = ko.read_uniform("a"), ko.read_uniform("b")
        node:append(read_a)
        node:append(read_b)
        for _, k in ipairs(kinds) do
            node.a = k
            node.c = k
            fb:render(node)
            local shown = show(k)
            expect_eq(show(node.a), shown, "a holds " .. shown)
            expect_eq(show(node.c), shown, "c holds " .. shown)
            if shown ~= "a view" and shown ~= "a texture" then
                expect_eq(show(read_a.value), shown, "rendered " .. shown)
            end
            expect_eq(show(read_b.value), "vec4(5, 6, 7, 8)", "b beside " .. shown)
            expect_eq(show(node.b), "vec4(5, 6, 7, 8)", "b beside " .. shown)
        end
    end
end)
