-- A framebuffer over an image-backed texture that another framebuffer's draw sampled
-- earlier in the frame: the changed pixels move into a fresh texture, and the render
-- and read-back that follow must use it.
local common = dofile(ko_sim_dir .. "/../common.lua")
local win = ko.window{width = 64, height = 64}
local pixels = ko.buffer(4 * 4 * 4)
local bytes = pixels:view("ubyte")
for i = 1, 64, 4 do
    bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3] = 255, 0, 0, 255
end
local tex = ko.texture2d(ko.image_buffer(pixels, 4, 4))
local target = ko.framebuffer(tex)
local other = ko.framebuffer(ko.texture2d(4, 4))
local sampler = ko.sprite({texture = tex, s1 = 0, t1 = 0, s2 = 1, t2 = 1, x1 = 0, y1 = 0, x2 = 4, y2 = 4,
                           width = 4, height = 4})
local quad = ko.use_program(common.program()) ^ ko.bind{pos = common.quad(1):view("vec2"), color = vec4(0, 1, 0, 1)}
    ^ ko.draw("triangles")
win.scene = ko.group()
win.scene:action(function()
    other:render(sampler)
    bytes[5], bytes[6] = 0, 255
    target:render(quad)
    target:read_back()
end)
