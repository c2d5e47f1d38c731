-- Lets an example run unattended, for tests and for the pictures in docs/images/.
-- Each example folder links to this file, so `require "headless"` finds it there.
--
--   KO_EXAMPLE_SECONDS=n          the game closes its window after n seconds of game time
--   KO_EXAMPLE_PICTURE=file.png   ... and first saves what its window shows as a PNG
--
-- Without these variables nothing changes: the game runs until its window is closed.
local headless = {}

headless.seconds = tonumber(os.getenv("KO_EXAMPLE_SECONDS") or "")
headless.picture = os.getenv("KO_EXAMPLE_PICTURE")
-- Games use this to let a demo player take over when nobody is there to play.
headless.active = headless.seconds ~= nil

-- The seed for a game's random numbers: one and the same in every unattended run, so
-- its tests and pictures see the same game each time; else the seed the game gave.
function headless.seed(default)
    if headless.active then return 1 end
    return default
end

-- Draws the window's scene once more into an image the size of the window and saves it.
-- A target with a depth buffer starts with the depth test on, so the image gets one
-- only when the window has one too (depth_buffer), else flat drawings would hide
-- each other.
function headless.save_picture(win, path, depth_buffer)
    local tex = ko.texture2d(ko.image_buffer(win.pixel_width, win.pixel_height))
    local fb = ko.framebuffer(tex, depth_buffer or false)
    fb.projection = win.projection
    fb.clear_color = win.clear_color
    fb:clear()
    fb:render(win.scene)
    fb:read_back()
    tex.image_buffer:save_png(path)
    print("Saved a picture of the window to " .. path .. ".")
end

-- Call once the window has its scene, with depth_buffer true when the window was
-- opened with one. It is a late action, so the picture shows the frame after
-- everything else has moved.
function headless.watch(win, depth_buffer)
    if not headless.seconds then return end
    win.scene:late_action("headless", function()
        if ko.frame_time < headless.seconds then return end
        if headless.picture then headless.save_picture(win, headless.picture, depth_buffer) end
        print("Stopping after " .. headless.seconds .. " seconds.")
        win:close()
        return true
    end)
end

return headless
