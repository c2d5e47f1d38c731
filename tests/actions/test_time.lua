-- Step times and the statistics over the last 60 steps. The steps are given by hand,
-- as the host would give them.

-- The drawing counters belong to the window module; stand in for them when it is absent.
if not ko._frame_draw_calls then
    function ko._frame_draw_calls() return 7 end
    function ko._frame_use_program_calls() return 3 end
end

test("statistics before any step", function()
    local s = ko.perf_stats()
    expect_eq(s.frames, 0)
    expect_eq(s.time, 0.0000001)
    expect_eq(s.avg_fps, 0)
    expect_near(s.min_fps, 10000000, 1e-6)
    expect_eq(s.frame_draw_calls, ko._frame_draw_calls())
    expect_eq(s.frame_use_program_calls, ko._frame_use_program_calls())
    expect_eq(ko.delta_time, 0)
    expect_eq(ko.frame_time, 0)
end)

test("steps a sixtieth of a second apart", function()
    local start = 5000
    local frame_time = 0
    for i = 1, 60 do
        ko._pre_frame(1 / 60, start + i / 60)
        frame_time = frame_time + 1 / 60
    end
    local s = ko.perf_stats()
    expect_eq(s.frames, 60)
    -- the first entry still holds the clock's whole reading
    expect_true(s.min_fps < 0.001, "min_fps " .. s.min_fps)
    ko._pre_frame(1 / 60, start + 61 / 60)
    s = ko.perf_stats()
    expect_eq(s.frames, 60)
    expect_near(s.min_fps, 60, 1e-6)
    expect_near(s.avg_fps, 60, 1e-3)
    expect_near(s.time, 1 + 0.0000001, 1e-9)
    expect_eq(ko.delta_time, 1 / 60)
    expect_near(ko.frame_time, frame_time + 1 / 60, 1e-12)
    -- one slow step sets the minimum
    ko._pre_frame(0.1, start + 61 / 60 + 0.25)
    s = ko.perf_stats()
    expect_near(s.min_fps, 4, 1e-9)
    expect_eq(ko.delta_time, 0.1, "game time is what the host passes, not the clock")
end)
