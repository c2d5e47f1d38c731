-- Node actions: adding, replacing and cancelling them, the runner that each range
-- collected by the engine is handed to, and the combinators.
local scene_node = _metatable_registry.scene_node
local type = type
local co_resume = coroutine.resume
local co_status = coroutine.status
local co_yield = coroutine.yield
local co_running = coroutine.running
local table_remove = table.remove

local marker = "__coroutine__"
-- An action with this priority or more never runs.
local never = 10000000

-- Bumped at the start of every step; an action whose seq equals it has run in this
-- step, or was added during it.
local seq = 1

ko._register_pre_frame_func(function()
    seq = seq + 1
end)

local function is_action(f)
    local t = type(f)
    return t == "function" or t == "thread"
end

-- Runs f once for node; a true result means finished.
local function step_action(f, node)
    if type(f) == "thread" then
        if co_status(f) == "dead" then return true end
        local ok, err = co_resume(f, node)
        if not ok then
            -- The traceback has to be taken now, while the coroutine's stack exists.
            error(marker .. ko._traceback(err, f), 0)
        end
        return
    end
    return f(node)
end
ko.step_action = step_action

-- Takes the last record with this id off the node's list; it must not run later in
-- this step either.
local function remove_by_id(actions, id, all)
    for i = #actions, 1, -1 do
        local r = actions[i]
        if r.id == id then
            r.seq = seq
            table_remove(actions, i)
            if not all then return end
        end
    end
end

local function add_action(node, id, func, priority, level)
    if not is_action(func) then
        error("action must be a function or coroutine (instead a " .. ko.type(func) .. ")", level + 1)
    end
    local record = {id = id, func = func, node = node, seq = seq, priority = priority or 1}
    local actions = node._actions
    if type(actions) ~= "table" then
        actions = {}
        node._actions = actions
    end
    remove_by_id(actions, id, false)
    actions[#actions + 1] = record
end

-- No tail calls below: the error level must reach the caller's frame.
function scene_node.action(node, a, b, c)
    if b == nil or type(b) == "number" then
        a, b, c = a, a, b
    end
    add_action(node, a, b, c, 2)
    return node
end

function scene_node.late_action(node, id, func)
    if func == nil then func = id end
    add_action(node, id, func, 100, 2)
    return node
end

function scene_node.cancel(node, id)
    local actions = node._actions
    if type(actions) == "table" then remove_by_id(actions, id, true) end
end

-- The entry taken off is this very record, wherever it has moved to.
local function remove_record(record)
    local actions = record.node._actions
    if type(actions) ~= "table" then return end
    for i = 1, #actions do
        if actions[i] == record then
            table_remove(actions, i)
            return
        end
    end
end

function ko._execute_actions(list, first, last)
    local current = 1
    while true do
        local next_priority = never
        for i = first, last do
            local r = list[i]
            if r then
                local p = r.priority
                if p <= current then
                    list[i] = false
                    if r.seq ~= seq then
                        r.seq = seq
                        if step_action(r.func, r.node) then remove_record(r) end
                    end
                elseif p <= next_priority then
                    next_priority = p
                end
            end
        end
        if next_priority == never then return end
        current = next_priority
    end
end

function scene_node.update(node)
    ko._execute_actions(ko._node_add_actions(node))
end

-- ---- combinators ----

function ko.delay(time)
    local total = 0
    return function()
        total = total + ko.delta_time
        return total >= time
    end
end

local function check_elements(actions, level)
    local i = 1
    while actions[i] ~= nil do
        if not is_action(actions[i]) then
            error("expecting a function or coroutine at index " .. i, level + 1)
        end
        i = i + 1
    end
end

function ko.series(actions)
    if type(actions) ~= "table" then
        error("expecting a table of actions as the single argument to series", 2)
    end
    check_elements(actions, 2)
    local index = 1
    return function(node)
        while true do
            local a = actions[index]
            if a == nil then return true end
            if not step_action(a, node) then return end
            index = index + 1
        end
    end
end

function ko.loop(factory)
    local current
    return function(node)
        if current == nil then current = factory(node) end
        if step_action(current, node) then current = nil end
    end
end

function ko.parallel(actions)
    check_elements(actions, 2)
    local remaining = {}
    local i = 1
    while actions[i] ~= nil do
        remaining[i] = actions[i]
        i = i + 1
    end
    return function(node)
        for j = #remaining, 1, -1 do
            if step_action(remaining[j], node) then table_remove(remaining, j) end
        end
        return #remaining == 0
    end
end

function ko.wait(action, node)
    if co_running() == nil then
        error("wait may only be called from within a coroutine", 2)
    end
    while true do
        co_yield()
        if step_action(action, node) then return true end
    end
end
