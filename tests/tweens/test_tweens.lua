-- Tweens driven as a node's action would drive them: the step time is set by hand
-- and the action function is called with the node. Easing curves against values
-- worked out by hand from their formulas.

-- Runs the action once with a step of dt; true when it finished.
local function run(action, node, dt)
    ko.delta_time = dt
    return action(node) == true
end

test("linear tween of a number in quarter-second steps", function()
    local obj = {x = 0}
    local a = ko.tween(obj, 1, {x = 10})
    local seen = {}
    for i = 1, 4 do
        local done = run(a, nil, 0.25)
        seen[i] = obj.x
        expect_eq(done, i == 4, "finished at run " .. i)
    end
    expect_eq(seen[1], 2.5)
    expect_eq(seen[2], 5)
    expect_eq(seen[3], 7.5)
    expect_eq(seen[4], 10)
end)

test("the last step lands exactly on the final value whatever the curve", function()
    expect_near(ko.ease.hyperbola(1), 0.95, 1e-15)
    local obj = {x = 3}
    local a = ko.tween(obj, 0.3, {x = 7}, ko.ease.hyperbola)
    expect_eq(run(a, nil, 0.1), false)
    expect_eq(run(a, nil, 0.1), false)
    expect_true(obj.x ~= 7)
    expect_eq(run(a, nil, 0.1), true)
    expect_eq(obj.x, 7)
end)

test("the start value is read at the first run, not when the tween is made", function()
    local obj = {x = 0}
    local a = ko.tween(obj, 1, {x = 10})
    obj.x = 6
    run(a, nil, 0.5)
    expect_eq(obj.x, 8)
    -- Later changes by other code do not move the start again.
    obj.x = 100
    run(a, nil, 0.25)
    expect_eq(obj.x, 9)
end)

test("without a target the tween moves the node that runs it; a string names a field of it", function()
    local node = ko.translate(vec3(1, 2, 3))
    local a = ko.tween(1, {position = vec3(3, 2, 1)})
    run(a, node, 0.5)
    expect_eq(node.position, vec3(2, 2, 2))

    local holder = ko.group()
    holder.box = {w = 2}
    local b = ko.tween("box", 2, {w = 4})
    run(b, holder, 1)
    expect_eq(holder.box.w, 3)
end)

test("component keys move one component or swizzle and keep the others", function()
    local node = ko.translate(vec3(1, 2, 3))
    local a = ko.tween(node, 1, {["position.y"] = 12})
    run(a, node, 0.5)
    expect_eq(node.position, vec3(1, 7, 3))
    -- Other code moves x meanwhile; the tween leaves it where it is.
    node.position = vec3(5, node.position.y, 3)
    run(a, node, 0.5)
    expect_eq(node.position, vec3(5, 12, 3))

    local obj = {color = vec4(0, 0, 0, 0.5)}
    local b = ko.tween(obj, 1, {["color.rgb"] = vec3(1, 0.5, 0.25)})
    run(b, nil, 0.5)
    expect_eq(obj.color, vec4(0.5, 0.25, 0.125, 0.5))
    run(b, nil, 0.5)
    expect_eq(obj.color, vec4(1, 0.5, 0.25, 0.5))

    -- The split is at the last dot; a dot at either end splits nothing.
    local odd = {["a.b"] = vec2(0, 0), [".x"] = 0}
    local c = ko.tween(odd, 1, {["a.b.y"] = 4, [".x"] = 2})
    run(c, nil, 0.5)
    expect_eq(odd["a.b"], vec2(0, 2))
    expect_eq(odd[".x"], 1)
end)

test("a quaternion field turns along the great arc", function()
    local node = ko.rotate(0)
    local q0 = node.rotation
    local q1 = quat(math.pi / 2, vec3(0, 0, 1))
    local a = ko.tween(node, 1, {rotation = q1})
    run(a, node, 0.5)
    local q = node.rotation
    local half = quat(math.pi / 4, vec3(0, 0, 1))
    for _, c in ipairs({"x", "y", "z", "w"}) do expect_near(q[c], half[c], 1e-12, c) end
    -- A straight mix of the components would be shorter than a unit quaternion.
    expect_near(math.sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w), 1, 1e-12)
    expect_true(q0 ~= q)
    expect_eq(run(a, node, 0.5), true)
    expect_eq(node.rotation, q1)
end)

test("time 0 and negative times set the final values at the first run", function()
    for _, time in ipairs({0, -1, -math.huge}) do
        local obj = {x = 1}
        local a = ko.tween(obj, time, {x = 5})
        expect_eq(run(a, nil, 0), true, "time " .. time)
        expect_eq(obj.x, 5, "time " .. time)
    end
end)

test("argument errors are raised at the caller", function()
    local cases = {
        {"missing tween time", {}},
        {"missing tween time", {{}}},
        {"missing final tween values", {{}, 1}},
        {"missing final tween values", {1}},
        {"missing tween final values table", {{}, 1, 5}},
        {"missing tween final values table", {1, "x"}},
        {"tween field must be a string", {{}, 1, {[1] = 5}}},
        {"tween field must be a string", {1, {x = 1, [true] = 2}}},
        {"tween time must be a number", {0 / 0, {x = 1}}},
        {"tween time must be a number", {{}, "1", {x = 1}}},
        {"tween time must be a number", {{}, {}, {x = 1}}},
    }
    for _, c in ipairs(cases) do
        local args = c[2]
        local err = expect_error(c[1], function() ko.tween(unpack(args, 1, 4)) end)
        -- The position is the caller's line, in this file.
        expect_true(string.find(err, "test_tweens.lua:", 1, true), err)
    end
    expect_error("cubic_bezier expects four numbers", ko.ease.cubic_bezier, 0, 0, 1)
    expect_error("cubic_bezier expects four numbers", ko.ease.cubic_bezier, 0, 0, 1, "1")
    expect_error("cubic_bezier expects four numbers", ko.ease.cubic_bezier, 0, 0 / 0, 1, 1)
    expect_error("cubic_bezier expects four numbers", ko.ease.cubic_bezier, math.huge, 0, 1, 1)
end)

test("errors of a tween's first run and of mixing come from the action", function()
    local a = ko.tween("missing", 1, {x = 1})
    expect_error(nil, run, a, ko.group(), 0.1)
    local b = ko.tween({s = "a"}, 1, {s = "b"})
    expect_error("position 1", run, b, nil, 0.1)
    -- The failed first run recorded nothing: once the field exists, the tween works.
    local node = ko.group()
    local c = ko.tween("box", 1, {w = 2})
    expect_error(nil, run, c, node, 0.5)
    node.box = {w = 0}
    run(c, node, 0.25)
    expect_eq(node.box.w, 0.5)
end)

test("ease values from the formulas", function()
    local e = ko.ease
    -- {name, f(0), f(0.25), f(0.5), f(1)}
    local cases = {
        {"linear", 0, 0.25, 0.5, 1},
        {"quadratic", 0, 0.0625, 0.25, 1},
        {"cubic", 0, 0.015625, 0.125, 1},
        {"hyperbola", -0.00238095238095, 0.0125, 0.0409090909091, 0.95},
        {"sine", 0, 0.146446609407, 0.5, 1},
        {"windup", 0, -0.0641365625, -0.0876975, 1},
        {"elastic", 0, 0.911611652352, 1.015625, 1},
        {"bounce", 0, 0.47265625, 0.765625, 1},
    }
    local ts = {0, 0.25, 0.5, 1}
    for _, c in ipairs(cases) do
        for i, t in ipairs(ts) do
            expect_near(e[c[1]](t), c[i + 1], 1e-11, c[1] .. "(" .. t .. ")")
        end
    end
    expect_eq(e.elastic(0), 0)
    expect_eq(e.elastic(1), 1)
    -- Each piece of the bounce: 0.3 < 1/2.75 <= 0.6 < 2/2.75 <= 0.85 < 2.5/2.75 <= 0.95
    local bounce = {{0.3, 0.680625}, {0.6, 0.7725}, {0.85, 0.94515625}, {0.95, 0.98453125}}
    for _, c in ipairs(bounce) do expect_near(e.bounce(c[1]), c[2], 1e-12, "bounce(" .. c[1] .. ")") end
end)

test("out and inout turn curves around", function()
    local e = ko.ease
    local out_quad = e.out(e.quadratic)
    expect_eq(out_quad(0.5), 0.75)
    expect_eq(out_quad(0), 0)
    expect_eq(out_quad(1), 1)
    local io = e.inout(e.cubic)
    expect_eq(io(0.25), 0.0625)
    expect_eq(io(0.5), 0.5)
    expect_eq(io(0.75), 0.9375)
    -- A second curve shapes the second half.
    local mixed = e.inout(e.cubic, e.linear)
    expect_eq(mixed(0.25), 0.0625)
    expect_eq(mixed(0.75), 0.75)
end)

test("cubic_bezier curves", function()
    local e = ko.ease
    local lin = e.cubic_bezier(0, 0, 1, 1)
    for i = 0, 20 do
        local t = i / 20
        expect_near(lin(t), t, 0.001, "linear at " .. t)
    end
    local ease_in_out = e.cubic_bezier(0.42, 0, 0.58, 1)
    for i = 0, 20 do
        local t = i / 20
        expect_near(ease_in_out(1 - t), 1 - ease_in_out(t), 0.002, "symmetric at " .. t)
    end
    expect_near(ease_in_out(0.5), 0.5, 0.002)
    expect_true(ease_in_out(0.1) < 0.1, "slow start")

    -- x(u) = 4u^3 - 7.5u^2 + 4.5u has slope 0 at u = 0.5, where Newton's method
    -- starts for t = 0.5; with y(u) = u the answer is the parameter itself, and
    -- bisection finds u = 0.142578125, whose x lies within 0.001 of 0.5.
    local flat = e.cubic_bezier(1.5, 1 / 3, 0.5, 2 / 3)
    local u = flat(0.5)
    expect_near(u, 0.142578125, 1e-9)
    expect_near(4 * u ^ 3 - 7.5 * u ^ 2 + 4.5 * u, 0.5, 0.001)
    -- A curve far steeper than the precision: at t = 0.7 the bisection closes in
    -- on a point where no number between its ends is near enough, and still answers.
    local steep = e.cubic_bezier(1e15, 0, -1e15, 1)
    local v = steep(0.7)
    expect_true(v == v and v >= 0 and v <= 1, "steep curve gave " .. tostring(v))
end)
