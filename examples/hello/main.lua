-- The smallest game: it greets, opens a window and shows its scene. Drawing nodes,
-- text and sound join this example as the engine grows.
print("Hello from Korvan " .. ko.version .. " on " .. ko.platform .. ".")
if #arg > 0 then
    print("Arguments: " .. table.concat(arg, " "))
end

local win = ko.window{
    title = "Hello Korvan",
    width = 640,
    height = 360,
    clear_color = vec4(0.12, 0.18, 0.3, 1),
}
win.scene = ko.group()
print(string.format("Window of %d x %d pixels; close it to end.",
    win.pixel_width, win.pixel_height))
