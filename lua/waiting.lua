-- A placeholder screen for when there is no script to run yet.
math.randomseed(os.time())
local color = vec4(math.random() * 0.8, math.random() * 0.8, math.random() * 0.8, 1)

local win = ko.window{title = "waiting for script...", letterbox = false}

local square = ko.rect(-30, -30, 30, 30, color)
local square_pos = ko.translate(-20, 0, 0) ^ square
local label = ko.translate(0, 40)
    ^ ko.scale(vec3(2))
    ^ ko.text("Korvan v" .. ko.version .. "\nwaiting for script...", "center", "bottom")

local pp = ko.postprocess{auto_clear = false, clear_color = color}
pp:append(square_pos)
pp:append(label)

local vx, vy = 100, 100

pp:action(function()
    local W, H = win.pixel_width, win.pixel_height
    win.projection = math.ortho(-W / 2, W / 2, 0, H)

    local dt = ko.delta_time
    local x = square_pos.x + vx * dt
    local y = square_pos.y + vy * dt
    if (x < -W / 2 and vx < 0) or (x > W / 2 and vx > 0) then vx = -vx end
    if (y < 0 and vy < 0) or (y > H and vy > 0) then vy = -vy end
    square_pos.x = x
    square_pos.y = y

    local c = {color.r, color.g, color.b}
    for i = 1, 3 do
        c[i] = c[i] + (math.random() * 4 - 2) * dt
        if c[i] < 0 then c[i] = 0 elseif c[i] > 1 then c[i] = 1 end
    end
    color = vec4(c[1], c[2], c[3], 1)
    square.color = color
    pp.clear_color = color
end)

win.scene = pp
