-- Post-processing: the children are drawn each step into an off-screen texture, which
-- the node draws as one quad over the viewport through a chosen program.
local type, error, pairs = type, error, pairs

local function copy_bindings(t)
    local c = {}
    for k, v in pairs(t) do c[k] = v end
    return c
end

function ko.postprocess(options)
    if options == nil then options = {} end
    if type(options) ~= "table" then error("expecting a table of options", 2) end
    local win = ko._main_window
    local width, height, follow
    if options.width and options.height then
        width, height, follow = options.width, options.height, false
    elseif win then
        width, height, follow = win.pixel_width, win.pixel_height, true
    else
        error("no width and height given and no window created", 2)
    end

    local tex = ko.texture2d(width, height)
    tex.minfilter = options.minfilter or "nearest"
    tex.magfilter = options.magfilter or "nearest"
    local fb = ko.framebuffer(tex, options.depth_buffer and true or false, options.stencil_buffer and true or false)
    if options.clear_color then fb.clear_color = options.clear_color end
    fb:clear()
    local auto_clear = options.auto_clear ~= false
    local program = options.program or ko.shaders.texture2d

    local quad = {
        P = mat4(1),
        uv = ko.rect_verts_2d(0, 0, 1, 1),
        vert = ko.rect_verts_2d(-1, -1, 1, 1),
        tex = tex,
    }
    if options.bindings then
        for k, v in pairs(options.bindings) do quad[k] = v end
    end
    local bindings = quad
    local program_node = ko.use_program(program)
    local bind = ko.bind(quad)
    local draw = ko.draw("triangles", ko.rect_indices())
    program_node:append(bind)
    bind:append(draw)
    local node = ko.wrap(program_node)
    if win then fb.projection = win.projection end

    node:action("postprocess", function()
        local w = ko._main_window
        if follow and w and w:resized() then
            -- A minimised window reports no pixels: keep the last texture until it comes back.
            local pw, ph = w.pixel_width, w.pixel_height
            if pw > 0 and ph > 0 then
                fb:resize(pw, ph)
                width, height = pw, ph
            end
        end
        if w then fb.projection = w.projection end
        if auto_clear then fb:clear() end
        fb:render_children(node)
    end, 1000)

    function node.get_clear_color()
        return fb.clear_color
    end
    function node.set_clear_color(_, c)
        fb.clear_color = c
    end
    function node.get_auto_clear()
        return auto_clear
    end
    function node.set_auto_clear(_, v)
        auto_clear = v
    end
    function node.get_program()
        return program
    end
    function node.set_program(_, p)
        program_node.program = p
        program = p
    end
    function node.get_bindings()
        return bindings
    end
    -- Bind nodes fix their names when made, so a new table means a new bind node in the
    -- chain, drawing the same quad.
    function node.set_bindings(_, t)
        if type(t) ~= "table" then error("expecting a table of bindings", 3) end
        local new_bind = ko.bind(copy_bindings(t))
        new_bind:append(draw)
        bind:remove(draw)
        program_node:replace(bind, new_bind)
        bind = new_bind
        bindings = t
    end
    function node.get_texture()
        return tex
    end
    function node.get_framebuffer()
        return fb
    end
    function node.clear()
        fb:clear()
    end
    node:tag("postprocess")
    return node
end
