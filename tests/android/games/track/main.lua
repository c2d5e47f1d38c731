-- A looping stereo track of 64 known frames on the root audio node: what the audio
-- fill hands Java must be those frames, interleaved, once the first block's fade-in
-- is over.
local frames = 64
local b = ko.buffer(frames * 2 * 4)
local v = b:view("float")
for c = 0, 1 do
    for f = 0, frames - 1 do
        v[c * frames + f + 1] = (c * frames + f + 1) / 1000
    end
end
ko.window{width = 480, height = 705}
ko.root_audio_node():add(ko.track(ko.audio_buffer(b, 2, 44100), true))
