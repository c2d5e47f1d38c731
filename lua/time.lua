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
