-- ko_lua_test: --gl
-- The log overlay and the performance overlay on a stand-in main window, drawn into a
-- target of the window's size; their actions are stepped by hand.
local gfx = dofile(test_support_dir .. "/gfx.lua")

local time = 0
local function step(node)
    time = time + 1 / 60
    ko._pre_frame(1 / 60, time)
    node:update()
end

local function fake_window(w, h)
    local win = {pixel_width = w, pixel_height = h, changed = false}
    function win.resized(self) return self.changed end
    ko._main_window = win
    return win
end

local function draw(win)
    local fb, img = gfx.target(win.pixel_width, win.pixel_height)
    gfx.render(fb, win._overlay)
    return img
end

-- Pixel (x, y) counted from the top left.
local function rgba(img, x, y)
    return gfx.pixel(img, x, img.height - 1 - y)
end

local function green_in(img, x1, y1, x2, y2)
    local n = 0
    for y = y1, y2 - 1 do
        for x = x1, x2 - 1 do
            local r, g, b = rgba(img, x, y)
            if g > 100 and r < 60 and b < 60 then n = n + 1 end
        end
    end
    return n
end

test("a failing overlay never makes log raise", function()
    local win = fake_window(64, 64)
    -- no group can be made on a number: building the overlay fails, log does not
    win._overlay = 5
    log("still logged")
    log("and again")
    expect_eq(win._overlay, 5)
    ko._main_window = nil
end)

-- The window the log overlay was built on: one overlay per Lua state.
local log_window

test("the log overlay shows the last 20 messages top left", function()
    ko._main_window = nil
    log("before any window")
    local win = fake_window(400, 480)
    log_window = win
    expect_eq(win._overlay, nil, "nothing before a log call")
    for i = 1, 25 do log("line %d", i) end
    local text = win._overlay"text"
    local shown = text.text
    local lines = {}
    for l in (shown .. "\n"):gmatch("(.-)\n") do lines[#lines + 1] = l end
    expect_eq(#lines, 20)
    expect_true(lines[1]:find("line 6$"), lines[1])
    expect_true(lines[20]:find("line 25$"), lines[20])
    expect_true(not shown:find("before any window", 1, true), "earlier logs are not shown")
    expect_eq(text.height, 320, "20 lines of 16 px")
    local box = win._overlay"rect"
    expect_eq(box.y1 .. " " .. box.x2, "-320 " .. text.width)

    local img = draw(win)
    expect_true(green_in(img, 0, 0, 200, 320) > 50, "green text on the box")
    expect_eq(green_in(img, 0, 322, 400, 480), 0, "nothing below the box")
    -- the box darkens half: over a cleared target it reads as black, just under its edge
    local r, g, b, a = rgba(img, 1, 319)
    expect_eq(r .. " " .. b, "0 0")

    -- a resize keeps it in the top-left corner
    win.pixel_width, win.pixel_height, win.changed = 300, 600, true
    step(win._overlay)
    win.changed = false
    img = draw(win)
    expect_true(green_in(img, 0, 0, 200, 320) > 50, "still at the top after the resize")
    expect_eq(green_in(img, 0, 322, 300, 600), 0)
    ko._main_window = nil
end)

test("a message that is no valid UTF-8 shows with its bad bytes replaced", function()
    local win = log_window
    ko._main_window = win
    local rows = {
        {"plain", "plain"},
        {"bad \255 byte", "bad ? byte"},
        {"cut \195", "cut ?"},
        {"\128\129 lead", "?? lead"},
        {"caf\195\169 \192\175 ok \226\130", "caf\195\169 ?? ok ??"},
        {"after the bad ones", "after the bad ones"},
    }
    for i, r in ipairs(rows) do
        log(r[1])
        local shown = win._overlay"text".text
        local last = shown:match("([^\n]*)$")
        expect_eq(last:match(": (.*)$"), r[2], "row " .. i)
        expect_true(utf8.len(shown), "row " .. i .. " shows valid text")
    end
    -- the box follows the text, so the new lines are drawn
    expect_eq(win._overlay"rect".y1, -win._overlay"text".height)
    expect_eq(win._overlay"text".height, 320)
    ko._main_window = nil
end)

test("the performance overlay", function()
    ko._main_window = nil
    ko.show_perf_overlay()
    ko.toggle_perf_overlay()
    ko.hide_perf_overlay()

    local win = fake_window(64, 128)
    ko.show_perf_overlay()
    ko.show_perf_overlay()
    expect_eq(win._overlay.num_children, 1, "one overlay after two shows")
    ko.toggle_perf_overlay()
    expect_eq(win._overlay.num_children, 0)
    ko.toggle_perf_overlay()
    ko.toggle_perf_overlay()
    expect_eq(win._overlay.num_children, 0, "none after two toggles")
    ko.show_perf_overlay()
    local overlay = win._overlay:child(1)
    local quads = overlay"quads"
    local vertices = #quads"bind".vert
    expect_eq(vertices, (math.ceil(64 / 4) + 1 + 1) * 4 * 4, "room for a slot more than shown")
    for _ = 1, 60 do step(overlay) end
    expect_eq(#quads"bind".vert, vertices, "the quads keep their capacity")
    expect_true(quads.num_quads <= (math.ceil(64 / 4) + 1) * 4, quads.num_quads)

    for tag, pattern in pairs({frame_t = "^FRAME: +%d+ms$", lua_t = "^LUA: +%d+ms$", mem = "^LUA MEM: +%d+MB$"}) do
        local text = overlay(tag).text
        expect_true(text:find(pattern), tag .. ": " .. text)
    end

    local img = draw(win)
    for _, x in ipairs({2, 30, 61}) do
        local r, g, b = gfx.pixel(img, x, 100)
        expect_near(r, 251, 2, "red at " .. x)
        expect_near(g, 236, 2, "green at " .. x)
        expect_near(b, 35, 2, "blue at " .. x)
    end

    -- a resize rebuilds it at the new size
    win.pixel_width, win.pixel_height, win.changed = 128, 128, true
    step(overlay)
    win.changed = false
    expect_eq(win._overlay.num_children, 1)
    local rebuilt = win._overlay:child(1)
    expect_true(not rawequal(rebuilt, overlay), "a new overlay")
    expect_eq(#rebuilt"quads""bind".vert, (32 + 1 + 1) * 4 * 4)
    ko.hide_perf_overlay()
    expect_eq(win._overlay.num_children, 0)
    ko._main_window = nil
end)
