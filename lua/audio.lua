-- ko.play: an action that keeps a sound playing while it runs. The root's children
-- are rebuilt every step: a pre-frame hook empties the list and each running play
-- action adds its node again, so the sync keeps those and fades out the rest.
local root = ko.root_audio_node()
local buffer_cache = {}

function ko.schedule_audio(node)
    root:add(node)
end

ko._register_pre_frame_func(function()
    root:remove_all()
end)

function ko.play(sound, second, pitch, gain)
    if sound == nil or sound == false then error("argument 1 is nil", 2) end
    local kind = ko.type(sound)
    if kind == "string" or kind == "number" then
        local buffer = buffer_cache[sound]
        if buffer == nil then
            if kind == "string" then
                buffer = ko.load_audio(sound)
            else
                buffer = ko.sfxr_synth(sound)
            end
            buffer_cache[sound] = buffer
        end
        return ko.play(ko.track(buffer, second or false, pitch or 1, gain or 1))
    elseif kind == "audio_buffer" then
        return ko.play(ko.track(sound, second or false, pitch or 1, gain or 1))
    end
    local node = sound
    if second then
        return function()
            ko.schedule_audio(node)
        end
    end
    return function()
        if node.finished then return true end
        ko.schedule_audio(node)
    end
end
