-- The time of the current action step, the game time so far, and statistics over
-- the last 60 steps.
local window_size = 60
local step_times = {}
local write_pos = 1
local prev_time = 0

ko.delta_time = 0
ko.frame_time = 0

ko._register_pre_frame_func(function(dt, curr_time)
    ko.delta_time = dt
    ko.frame_time = ko.frame_time + dt
    -- The first entry is the clock's whole reading, as nothing came before it.
    step_times[write_pos] = curr_time - prev_time
    prev_time = curr_time
    write_pos = write_pos + 1
    if write_pos > window_size then write_pos = 1 end
end)

function ko.perf_stats()
    local time = 0.0000001
    local frames = 0
    local longest = 0.0000001
    for i = 1, window_size do
        local t = step_times[i]
        if t then
            time = time + t
            frames = frames + 1
            if t > longest then longest = t end
        end
    end
    return {
        time = time,
        frames = frames,
        min_fps = 1 / longest,
        avg_fps = frames / time,
        frame_draw_calls = ko._frame_draw_calls(),
        frame_use_program_calls = ko._frame_use_program_calls(),
    }
end

-- ---- performance overlay ----

-- Graphs step time, Lua time and memory over the main window, one bar a step.
local bar_width, bar_height, min_bar_height = 4, 100, 2
local lua_color, lua_text_color = vec4(0, 0.788, 0.941, 1), vec4(0.619, 0.941, 1, 1)
local step_color, step_text_color = vec4(0.149, 0.509, 0.301, 0.85), vec4(0.639, 1, 0.792, 1)
local mem_color, mem_text_color = vec4(1, 0.301, 0.450, 1), vec4(1, 0.619, 0.701, 1)
local line_color, background = vec4(0.984, 0.925, 0.137, 1), vec4(0, 0, 0, 0.75)
local max, ceil, floor, format = math.max, math.ceil, math.floor, string.format

local perf_overlay, perf_window

local function quad_colors(c)
    return {c, c, c, c}
end

-- Top-left, bottom-left, bottom-right, top-right: the previous step on the left edge.
local function quad_verts(x1, x2, prev_bottom, prev_top, bottom, top)
    return {vec2(x1, prev_top), vec2(x1, prev_bottom), vec2(x2, bottom), vec2(x2, top)}
end

local function overlay_text(x, y, color, tag)
    local text = ko.text("0", color, "left", "top")
    text:tag(tag)
    return ko.translate(x, y) ^ text, text
end

function ko.show_perf_overlay()
    local win = ko._main_window
    if not win or perf_overlay then return end
    ko.enable_perf_timings()
    local W, H = win.pixel_width, win.pixel_height
    local slots = ceil(W / bar_width) + 1
    -- One slot more than the graph shows: a step adds its four quads before the oldest
    -- four are taken off.
    local quads = ko.quads((slots + 1) * 4, {"vert", "vec2", "color", "vec4"}, "dynamic")
    local quads_pos = ko.translate(0, 0)
    quads_pos:append(quads)

    local notes = ko.group()
    notes:append(ko.line(vec2(0, bar_height), vec2(W, bar_height), 2, line_color))
    local frame_node, frame_text = overlay_text(5, 95, step_text_color, "frame_t")
    local lua_node, lua_text = overlay_text(5, 75, lua_text_color, "lua_t")
    local mem_node, mem_text = overlay_text(5, 55, mem_text_color, "mem")
    notes:append(frame_node)
    notes:append(lua_node)
    notes:append(mem_node)

    local blend = ko.blend("alpha")
    local overlay = ko.depth_test("always", false) ^ ko.bind{P = math.ortho(0, W, 0, H)}
        ^ ko.use_program(ko.shaders.colors2d) ^ blend
    blend:append(quads_pos)
    blend:append(notes)

    local prev_time = ko.current_time()
    local prev_lua, prev_step, prev_mem = 0, 0, 0
    local max_mem, n = 0, 0
    local mem_colors = quad_colors(mem_color)
    local lua_colors, step_colors, back_colors = quad_colors(lua_color), quad_colors(step_color),
        quad_colors(background)

    overlay:action(function()
        if win:resized() then
            ko.hide_perf_overlay()
            ko.show_perf_overlay()
            return true
        end
        local now = ko.current_time()
        local step_time = now - prev_time
        prev_time = now
        local lua_time = ko.last_frame_lua_time()

        local lua_top = max(min_bar_height, lua_time * 60 * bar_height)
        local step_top = step_time * 60 * bar_height
        local band_top = max(step_top, bar_height) + 2
        local prev_band_top = max(prev_step, bar_height) + 2

        local mem = collectgarbage("count") + ko._total_buffer_malloc_mem() + ko._buffer_pool_mem()
        if mem > max_mem then
            local f = max_mem > 0 and max_mem / (1.5 * mem) or 0
            local verts = quads"bind".vert
            for q = 4, quads.num_quads, 4 do
                local i = (q - 1) * 4
                local tl, bl, tr = verts[i + 1], verts[i + 2], verts[i + 4]
                local left, right = tl.y * f, tr.y * f
                verts[i + 1] = vec2(bl.x, left)
                verts[i + 2] = vec2(bl.x, left - 2)
                verts[i + 3] = vec2(tr.x, right - 2)
                verts[i + 4] = vec2(tr.x, right)
            end
            max_mem = 1.5 * mem
        end
        local mem_h = mem / max_mem * bar_height

        local x1 = W + (n - 1) * bar_width
        local x2 = x1 + bar_width
        if n == 1 then
            quads:add_quad{vert = quad_verts(0, W, 0, bar_height, 0, bar_height), color = back_colors}
        else
            quads:add_quad{vert = quad_verts(x1, x2, prev_step, prev_band_top, step_top, band_top),
                color = back_colors}
        end
        quads:add_quad{vert = quad_verts(x1, x2, 0, prev_lua, 0, lua_top), color = lua_colors}
        quads:add_quad{vert = quad_verts(x1, x2, prev_lua, prev_step, lua_top, step_top), color = step_colors}
        quads:add_quad{vert = quad_verts(x1, x2, prev_mem, prev_mem + 2, mem_h, mem_h + 2), color = mem_colors}

        prev_lua, prev_step, prev_mem = lua_top, step_top, mem_h
        if n >= slots then quads:remove_quad(1, 4) end
        n = n + 1
        quads_pos.x = W - x1

        frame_text.text = format("FRAME:   %4dms", floor(step_time * 1000))
        lua_text.text = format("LUA:     %4dms", floor(lua_time * 1000))
        mem_text.text = format("LUA MEM: %4dMB", floor(mem / 1024))
    end)

    if not win._overlay then win._overlay = ko.group() end
    win._overlay:append(overlay)
    perf_overlay, perf_window = overlay, win
end

function ko.hide_perf_overlay()
    if not perf_overlay then return end
    local group = perf_window and perf_window._overlay
    if group then group:remove(perf_overlay) end
    perf_overlay, perf_window = nil, nil
end

function ko.toggle_perf_overlay()
    if perf_overlay then
        ko.hide_perf_overlay()
    else
        ko.show_perf_overlay()
    end
end
