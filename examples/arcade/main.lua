-- Star Catcher: catch the falling stars, dodge the rocks.
-- Move with the arrow keys or A/D, the mouse, or a controller's stick or pad; space,
-- a click or the controller's A button starts a new round. Until you touch a control
-- a demo pilot plays, so the game shows itself off when nobody is there.
local sheet = require "sheet"          -- sheet.png + sheet.lua, made by korvan pack (see README.md)
local headless = require "headless"

local win = ko.window{title = "Star Catcher", width = 640, height = 360, clear_color = vec4(0.05, 0.06, 0.15, 1)}
local big, small = sheet["DejaVuSans-Bold22"], sheet["DejaVuSans-Bold14"]

local ground_y = win.bottom + 24
local catcher_y = ground_y + 12        -- the sprite is 8 pixels high, drawn 3 times as big
local catcher_speed = 320
local rng = ko.rand(headless.seed(os.time()))

-- ---- the scene ----

local things = ko.group()              -- whatever is falling
local catcher = ko.translate(0, catcher_y) ^ ko.scale(3) ^ ko.sprite(sheet.catcher)
local score_text = ko.text(big, "0", "left", "top")
local pop = ko.scale(1)                -- the score grows and shrinks back on each catch
local best_text = ko.text(small, "", vec4(0.7, 0.75, 0.9, 1), "center", "top")
local demo_text = ko.text(small, "DEMO - touch a control to play", vec4(1, 1, 1, 0.6), "center", "bottom")
local hearts = ko.group()
for i = 1, 3 do
    hearts:append(ko.translate(win.right - 20 - (i - 1) * 26, win.top - 16) ^ ko.scale(3) ^ ko.sprite(sheet.heart))
end
local message = ko.translate(0, 400) ^ ko.group{
    ko.text(big, "GAME OVER"),
    ko.translate(0, -30) ^ ko.text(small, "space, click or A to play again", vec4(0.8, 0.85, 1, 1)),
}

win.scene = ko.group{
    ko.rect(win.left, win.bottom, win.right, ground_y, vec4(0.15, 0.35, 0.2, 1)),
    things,
    catcher,
    ko.translate(win.left + 12, win.top - 8) ^ pop ^ score_text,
    ko.translate(0, win.top - 10) ^ best_text,
    ko.translate(0, win.bottom + 4) ^ demo_text,
    hearts,
    message,
}

-- ---- the game ----

local best = (ko.load_state("best") or {score = 0}).score
print("best: " .. best)
best_text.text = "best " .. best

local score, lives, playing, clock, next_drop
local pilot = true

local function sound(seed)
    win.scene:action(ko.play(seed))
end

local function new_round()
    score, lives, playing, clock, next_drop = 0, 3, true, 0, 0.3
    score_text.text = "0"
    things:remove_all()
    for _, heart in hearts:child_pairs() do heart.hidden = false end
    message:cancel("drop")
    message.y = 400
    sound(1006)
end

local function game_over()
    playing = false
    sound(2002)
    -- The message drops in and bounces; shown_at lets the demo pilot wait a moment.
    message:action("drop", ko.tween(0.9, {y = 20}, ko.ease.bounce))
    message.shown_at = clock
end

local function drop_something()
    -- The first seconds only rain stars, to let a new player find the controls.
    local kind = (clock > 3 and rng() < 0.3) and "rock" or "star"
    local x = win.left + 40 + rng() * (win.right - win.left - 80)
    local turn = ko.rotate(0)
    local node = ko.translate(x, win.top + 20) ^ turn ^ ko.scale(kind == "rock" and 3 or 2.5) ^ ko.sprite(sheet[kind])
    -- Fields of our own on the node keep each thing's state with it.
    node.kind, node.turn = kind, turn
    node.speed = 110 + rng() * 60 + clock * 4   -- faster as the round goes on
    node.spin = kind == "rock" and (rng() - 0.5) * 6 or 0
    things:append(node)
end

local function caught(node)
    if node.kind == "star" then
        score = score + 1
        score_text.text = tostring(score)
        pop.scale = vec3(1.5, 1.5, 1)
        pop:action("pop", ko.tween(0.25, {scale = vec3(1, 1, 1)}, ko.ease.out(ko.ease.cubic)))
        sound(1000)
        if score > best then
            -- Saved as soon as it is beaten, so closing the window mid-round keeps it.
            best = score
            best_text.text = "best " .. best
            ko.save_state("best", {score = best})
        end
    else
        lives = lives - 1
        hearts:child(lives + 1).hidden = true
        sound(1004)
        if lives == 0 then game_over() end
    end
end

-- Anything the player does ends the demo.
local function player_is_here(mouse)
    if #win:keys_pressed() > 0 or win:mouse_pressed("left") or mouse then return true end
    return ko.controller_present(1) and (math.length(ko.controller_lstick_pos(1)) > 0.3
        or ko.controller_button_down(1, "a") or ko.controller_button_down(1, "left")
        or ko.controller_button_down(1, "right"))
end

-- The demo pilot heads for the lowest star and sidesteps rocks about to land on it.
local function pilot_steer()
    local target, lowest = catcher.x, math.huge
    for _, node in things:child_pairs() do
        if node.kind == "star" and node.y < lowest and node.y > catcher_y then
            target, lowest = node.x, node.y
        end
    end
    for _, node in things:child_pairs() do
        if node.kind == "rock" and node.y < catcher_y + 90 and math.abs(node.x - catcher.x) < 45 then
            target = catcher.x + (catcher.x > node.x and 90 or -90)
        end
    end
    return math.clamp((target - catcher.x) / 20, -1, 1)
end

local function player_steer(mouse)
    local dx = 0
    if win:key_down("left") or win:key_down("a") then dx = dx - 1 end
    if win:key_down("right") or win:key_down("d") then dx = dx + 1 end
    if ko.controller_button_down(1, "left") then dx = dx - 1 end
    if ko.controller_button_down(1, "right") then dx = dx + 1 end
    dx = dx + ko.controller_lstick_pos(1).x
    if mouse then
        -- The mouse steers only while it moves, so it does not fight the keys.
        dx = math.clamp((win:mouse_position().x - catcher.x) / 20, -1, 1)
    end
    return math.clamp(dx, -1, 1)
end

local function wants_new_round()
    if pilot then return clock - message.shown_at > 2 end
    return win:key_pressed("space") or win:key_pressed("enter") or win:mouse_pressed("left")
        or ko.controller_button_pressed(1, "a") or ko.controller_button_pressed(1, "start")
end

win.scene:action(function()
    local dt = ko.delta_time
    clock = clock + dt
    local mouse = win:mouse_delta() ~= vec2(0, 0)    -- the pointer moved
    if pilot and player_is_here(mouse) then
        pilot = false
        new_round()
    end
    demo_text.hidden = not pilot
    if win:key_pressed("escape") then win:close() end

    if playing then
        local dx = pilot and pilot_steer() or player_steer(mouse)
        catcher.x = math.clamp(catcher.x + dx * catcher_speed * dt, win.left + 24, win.right - 24)
        next_drop = next_drop - dt
        if next_drop <= 0 then
            drop_something()
            next_drop = math.max(0.25, 0.7 - clock * 0.01)
        end
    elseif wants_new_round() then
        new_round()
    end

    -- After the round, what is still falling falls on to the ground. Gather first,
    -- remove after: the children are not changed while walking them.
    local gone = {}
    for _, node in things:child_pairs() do
        node.y = node.y - node.speed * dt
        node.turn.angle = node.turn.angle + node.spin * dt
        if playing and node.y < catcher_y + 16 and node.y > catcher_y - 8 and math.abs(node.x - catcher.x) < 30 then
            caught(node)
            gone[#gone + 1] = node
        elseif node.y < ground_y then
            gone[#gone + 1] = node
        end
    end
    for _, node in ipairs(gone) do things:remove(node) end
end)

new_round()
headless.watch(win)
