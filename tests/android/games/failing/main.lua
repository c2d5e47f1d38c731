-- The third action step raises; the window keeps being drawn afterwards, as the error page.
local win = ko.window{}
win.clear_color = math.vec4(1, 1, 0, 1)
local steps = 0
local root = ko.group()
root:action(function(dt)
    steps = steps + 1
    ko.log("action " .. steps)
    if steps == 3 then error("action fails on purpose") end
end)
win.scene = root
