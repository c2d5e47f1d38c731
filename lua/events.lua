-- Input state: keys, mouse buttons, the pointer, the wheel, touches and the size of
-- every window, up to eight game controllers, and the application-focus flag.
-- Events are counted as they arrive and settled once per action step, so every
-- action of a step sees the same picture of the input.
local window_mt = _metatable_registry.window
local vec2 = math.vec2
local type = type
local pairs = pairs
local next = next
local pcall = pcall
local tostring = tostring
local getmetatable = getmetatable
local floor = math.floor
local ko_type = ko.type

local max_touches = 10
local max_controllers = 8

-- ---- shared pieces ----

-- The sequence queries share one empty table when nothing matches; once a caller has
-- stored into it, a fresh one takes its place, so the write never turns up as
-- phantom entries of a later query.
local empty = {}
local function nothing()
    if next(empty) ~= nil or getmetatable(empty) ~= nil then empty = {} end
    return empty
end

local function number_or_zero(v)
    if type(v) == "number" then return v end
    return 0
end

-- A slot number i in 1..n, else nil.
local function slot_number(i, n)
    if type(i) == "number" and i >= 1 and i <= n and i == floor(i) then return i end
    return nil
end

-- The button state machine: settled state s, presses p and releases r since the
-- last settlement.
local function button_down(state, presses, releases, name)
    if name == nil then return false end
    if state[name] then return (releases[name] or 0) == 0 end
    return (presses[name] or 0) > 0
end

local function button_pressed(state, presses, name)
    if name == nil then return false end
    return not state[name] and (presses[name] or 0) > 0
end

local function button_released(state, releases, name)
    if name == nil then return false end
    return state[name] and (releases[name] or 0) > 0 or false
end

-- Any number of events collapses into at most one change of state; when their
-- balance disagrees with the new state, the opposite change is carried into the
-- next step. Only buttons with a press entry are settled, so a release without a
-- counted press stays behind until the next press.
local function settle(state, presses, releases)
    for name, p in pairs(presses) do
        local s = state[name] and true or false
        local r = releases[name] or 0
        local new = (not s and p > 0) or (s and r == 0)
        local balance = (s and 1 or 0) + p - r
        local np, nr = 0, 0
        if new and balance <= 0 then
            nr = 1
        elseif not new and balance > 0 then
            np = 1
        end
        presses[name] = np
        releases[name] = nr
        state[name] = new
    end
end

local function count(t, name)
    if name == nil or name ~= name then return end
    t[name] = (t[name] or 0) + 1
end

local function down_names(state, presses, releases)
    local out
    for name in pairs(presses) do
        if button_down(state, presses, releases, name) then
            out = out or {}
            out[#out + 1] = name
        end
    end
    return out or nothing()
end

local function pressed_names(state, presses)
    local out
    for name in pairs(presses) do
        if button_pressed(state, presses, name) then
            out = out or {}
            out[#out + 1] = name
        end
    end
    return out or nothing()
end

local function released_names(state, presses, releases)
    local out
    for name in pairs(presses) do
        if button_released(state, releases, name) then
            out = out or {}
            out[#out + 1] = name
        end
    end
    return out or nothing()
end

-- ---- window event data ----

local function new_touch_slot()
    return {
        id = false, began = false, ended = false, force = 0,
        position_x = 0, position_y = 0, norm_position_x = 0, norm_position_y = 0,
        pixel_position_x = 0, pixel_position_y = 0,
        prev_position_x = 0, prev_position_y = 0, prev_norm_position_x = 0, prev_norm_position_y = 0,
        prev_pixel_position_x = 0, prev_pixel_position_y = 0,
    }
end

local function fill_event_data(ed)
    ed._key_state0 = {}
    ed._key_presses = {}
    ed._key_releases = {}
    ed._mouse_state0 = {}
    ed._mouse_presses = {}
    ed._mouse_releases = {}
    ed._mouse_position_x, ed._mouse_position_y = 0, 0
    ed._mouse_norm_position_x, ed._mouse_norm_position_y = 0, 0
    ed._mouse_pixel_position_x, ed._mouse_pixel_position_y = 0, 0
    ed._prev_mouse_position_x, ed._prev_mouse_position_y = 0, 0
    ed._prev_mouse_norm_position_x, ed._prev_mouse_norm_position_y = 0, 0
    ed._prev_mouse_pixel_position_x, ed._prev_mouse_pixel_position_y = 0, 0
    ed._mouse_placed = false
    ed._mouse_wheel_x, ed._mouse_wheel_y = 0, 0
    ed._prev_mouse_wheel_x, ed._prev_mouse_wheel_y = 0, 0
    local touches = {}
    for i = 1, max_touches do touches[i] = new_touch_slot() end
    ed._touches = touches
    ed._prev_width, ed._prev_height = 0, 0
    return ed
end

-- What the queries of a window without input state answer from.
local blank = fill_event_data({})

-- The window's event data once initialised, else nil.
local function event_data(w)
    if ko_type(w) ~= "window" then return nil end
    local ed = w._event_data
    if type(ed) == "table" and type(ed._touches) == "table" then return ed end
    return nil
end

local function input_state(w)
    local ed = event_data(w)
    if not ed then error("window has no input state", 3) end
    return ed
end

-- ---- entry points of the hosts ----

function ko._init_window_event_data(w)
    local ed = ko_type(w) == "window" and w._event_data
    if type(ed) ~= "table" then error("window has no input state", 2) end
    fill_event_data(ed)
    if ko._main_window == nil then ko._main_window = w end
end

function ko._key_down(w, key)
    count(input_state(w)._key_presses, key)
end

function ko._key_up(w, key)
    count(input_state(w)._key_releases, key)
end

function ko._mouse_down(w, button)
    count(input_state(w)._mouse_presses, button)
end

function ko._mouse_up(w, button)
    count(input_state(w)._mouse_releases, button)
end

function ko._mouse_move(w, x, y, nx, ny, px, py)
    local ed = input_state(w)
    ed._mouse_position_x, ed._mouse_position_y = number_or_zero(x), number_or_zero(y)
    ed._mouse_norm_position_x, ed._mouse_norm_position_y = number_or_zero(nx), number_or_zero(ny)
    ed._mouse_pixel_position_x, ed._mouse_pixel_position_y = number_or_zero(px), number_or_zero(py)
    -- The first position is where the pointer was found: the deltas start from it.
    if not ed._mouse_placed then
        ed._mouse_placed = true
        ed._prev_mouse_position_x, ed._prev_mouse_position_y = ed._mouse_position_x, ed._mouse_position_y
        ed._prev_mouse_norm_position_x = ed._mouse_norm_position_x
        ed._prev_mouse_norm_position_y = ed._mouse_norm_position_y
        ed._prev_mouse_pixel_position_x = ed._mouse_pixel_position_x
        ed._prev_mouse_pixel_position_y = ed._mouse_pixel_position_y
    end
end

function ko._mouse_wheel(w, x, y)
    local ed = input_state(w)
    ed._mouse_wheel_x, ed._mouse_wheel_y = number_or_zero(x), number_or_zero(y)
end

local function place_touch(slot, x, y, nx, ny, px, py, force)
    slot.position_x, slot.position_y = number_or_zero(x), number_or_zero(y)
    slot.norm_position_x, slot.norm_position_y = number_or_zero(nx), number_or_zero(ny)
    slot.pixel_position_x, slot.pixel_position_y = number_or_zero(px), number_or_zero(py)
    slot.force = number_or_zero(force)
end

-- Free slots hold id false, so neither false nor nil can name a touch.
function ko._touch_begin(w, id, x, y, nx, ny, px, py, force)
    local touches = input_state(w)._touches
    if id == nil or id == false then return end
    for i = 1, max_touches do
        local slot = touches[i]
        if slot.id == false then
            slot.id = id
            place_touch(slot, x, y, nx, ny, px, py, force)
            slot.prev_position_x, slot.prev_position_y = slot.position_x, slot.position_y
            slot.prev_norm_position_x, slot.prev_norm_position_y = slot.norm_position_x, slot.norm_position_y
            slot.prev_pixel_position_x, slot.prev_pixel_position_y = slot.pixel_position_x, slot.pixel_position_y
            slot.began = true
            slot.ended = false
            return
        end
    end
end

function ko._touch_move(w, id, x, y, nx, ny, px, py, force)
    local touches = input_state(w)._touches
    if id == nil or id == false then return end
    for i = 1, max_touches do
        local slot = touches[i]
        if slot.id == id and not slot.ended then
            place_touch(slot, x, y, nx, ny, px, py, force)
            return
        end
    end
end

-- The slot stays taken until the next settlement, so a touch that begins and ends
-- within one step is seen as began and ended, never as active.
function ko._touch_end(w, id, x, y, nx, ny, px, py, force)
    local touches = input_state(w)._touches
    if id == nil or id == false then return end
    for i = 1, max_touches do
        local slot = touches[i]
        if slot.id == id then
            place_touch(slot, x, y, nx, ny, px, py, force)
            slot.ended = true
            return
        end
    end
end

function ko._clear_events(w)
    local ed = input_state(w)
    settle(ed._key_state0, ed._key_presses, ed._key_releases)
    settle(ed._mouse_state0, ed._mouse_presses, ed._mouse_releases)
    ed._prev_mouse_position_x, ed._prev_mouse_position_y = ed._mouse_position_x, ed._mouse_position_y
    ed._prev_mouse_norm_position_x = ed._mouse_norm_position_x
    ed._prev_mouse_norm_position_y = ed._mouse_norm_position_y
    ed._prev_mouse_pixel_position_x = ed._mouse_pixel_position_x
    ed._prev_mouse_pixel_position_y = ed._mouse_pixel_position_y
    ed._prev_mouse_wheel_x, ed._prev_mouse_wheel_y = ed._mouse_wheel_x, ed._mouse_wheel_y
    local touches = ed._touches
    for i = 1, max_touches do
        local slot = touches[i]
        if slot.ended then slot.id = false end
        slot.began = false
        slot.ended = false
        slot.prev_position_x, slot.prev_position_y = slot.position_x, slot.position_y
        slot.prev_norm_position_x, slot.prev_norm_position_y = slot.norm_position_x, slot.norm_position_y
        slot.prev_pixel_position_x, slot.prev_pixel_position_y = slot.pixel_position_x, slot.pixel_position_y
    end
    ed._prev_width, ed._prev_height = w.pixel_width, w.pixel_height
end

-- Keys and touches held across an interruption of the application are forgotten.
function ko._reset_window_event_data(w)
    local ed = input_state(w)
    ed._key_state0, ed._key_presses, ed._key_releases = {}, {}, {}
    ed._mouse_state0, ed._mouse_presses, ed._mouse_releases = {}, {}, {}
    local touches = ed._touches
    for i = 1, max_touches do
        local slot = touches[i]
        slot.id = false
        slot.began = false
        slot.ended = false
    end
end

-- ---- window queries ----

-- Key names go through tostring, so the number 1 asks about the key "1"; a value
-- whose tostring fails names no key.
local function key_name(key)
    if type(key) == "string" then return key end
    local ok, name = pcall(tostring, key)
    if ok then return name end
    return nil
end

function window_mt.key_down(w, key)
    local ed = event_data(w) or blank
    return button_down(ed._key_state0, ed._key_presses, ed._key_releases, key_name(key))
end

function window_mt.key_pressed(w, key)
    local ed = event_data(w) or blank
    return button_pressed(ed._key_state0, ed._key_presses, key_name(key))
end

function window_mt.key_released(w, key)
    local ed = event_data(w) or blank
    return button_released(ed._key_state0, ed._key_releases, key_name(key))
end

function window_mt.keys_down(w)
    local ed = event_data(w) or blank
    return down_names(ed._key_state0, ed._key_presses, ed._key_releases)
end

function window_mt.keys_pressed(w)
    local ed = event_data(w) or blank
    return pressed_names(ed._key_state0, ed._key_presses)
end

function window_mt.keys_released(w)
    local ed = event_data(w) or blank
    return released_names(ed._key_state0, ed._key_presses, ed._key_releases)
end

function window_mt.mouse_down(w, button)
    local ed = event_data(w) or blank
    return button_down(ed._mouse_state0, ed._mouse_presses, ed._mouse_releases, button)
end

function window_mt.mouse_pressed(w, button)
    local ed = event_data(w) or blank
    return button_pressed(ed._mouse_state0, ed._mouse_presses, button)
end

function window_mt.mouse_released(w, button)
    local ed = event_data(w) or blank
    return button_released(ed._mouse_state0, ed._mouse_releases, button)
end

function window_mt.mouse_position(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_position_x, ed._mouse_position_y)
end

function window_mt.mouse_norm_position(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_norm_position_x, ed._mouse_norm_position_y)
end

function window_mt.mouse_pixel_position(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_pixel_position_x, ed._mouse_pixel_position_y)
end

function window_mt.mouse_delta(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_position_x - ed._prev_mouse_position_x,
        ed._mouse_position_y - ed._prev_mouse_position_y)
end

function window_mt.mouse_norm_delta(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_norm_position_x - ed._prev_mouse_norm_position_x,
        ed._mouse_norm_position_y - ed._prev_mouse_norm_position_y)
end

function window_mt.mouse_pixel_delta(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_pixel_position_x - ed._prev_mouse_pixel_position_x,
        ed._mouse_pixel_position_y - ed._prev_mouse_pixel_position_y)
end

function window_mt.mouse_wheel(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_wheel_x, ed._mouse_wheel_y)
end

function window_mt.mouse_wheel_delta(w)
    local ed = event_data(w) or blank
    return vec2(ed._mouse_wheel_x - ed._prev_mouse_wheel_x, ed._mouse_wheel_y - ed._prev_mouse_wheel_y)
end

-- Slot i of the window (1 when omitted), or nil for a slot number outside 1..10.
local function touch_slot(w, i)
    if i == nil then i = 1 end
    i = slot_number(i, max_touches)
    if not i then return nil end
    return (event_data(w) or blank)._touches[i]
end

function window_mt.touch_position(w, i)
    local s = touch_slot(w, i)
    if not s then return vec2(0, 0) end
    return vec2(s.position_x, s.position_y)
end

function window_mt.touch_norm_position(w, i)
    local s = touch_slot(w, i)
    if not s then return vec2(0, 0) end
    return vec2(s.norm_position_x, s.norm_position_y)
end

function window_mt.touch_pixel_position(w, i)
    local s = touch_slot(w, i)
    if not s then return vec2(0, 0) end
    return vec2(s.pixel_position_x, s.pixel_position_y)
end

function window_mt.touch_delta(w, i)
    local s = touch_slot(w, i)
    if not s then return vec2(0, 0) end
    return vec2(s.position_x - s.prev_position_x, s.position_y - s.prev_position_y)
end

function window_mt.touch_norm_delta(w, i)
    local s = touch_slot(w, i)
    if not s then return vec2(0, 0) end
    return vec2(s.norm_position_x - s.prev_norm_position_x, s.norm_position_y - s.prev_norm_position_y)
end

function window_mt.touch_pixel_delta(w, i)
    local s = touch_slot(w, i)
    if not s then return vec2(0, 0) end
    return vec2(s.pixel_position_x - s.prev_pixel_position_x, s.pixel_position_y - s.prev_pixel_position_y)
end

function window_mt.touch_force(w, i)
    local s = touch_slot(w, i)
    if not s then return 0 end
    return s.force
end

function window_mt.touch_force_available(w)
    if ko.platform == "ios" and type(ko.force_touch_available) == "function" then
        return ko.force_touch_available() and true or false
    end
    return false
end

local function touch_numbers(w, field)
    local touches = (event_data(w) or blank)._touches
    local out
    for i = 1, max_touches do
        if touches[i][field] then
            out = out or {}
            out[#out + 1] = i
        end
    end
    return out or nothing()
end

function window_mt.touches_began(w)
    return touch_numbers(w, "began")
end

function window_mt.touches_ended(w)
    return touch_numbers(w, "ended")
end

function window_mt.active_touches(w)
    local touches = (event_data(w) or blank)._touches
    local out
    for i = 1, max_touches do
        local s = touches[i]
        if s.id ~= false and not s.ended then
            out = out or {}
            out[#out + 1] = i
        end
    end
    return out or nothing()
end

function window_mt.touch_active(w, i)
    local s = touch_slot(w, i)
    if not s then return false end
    return s.id ~= false and not s.ended
end

function window_mt.touch_began(w, i)
    local s = touch_slot(w, i)
    if not s then return false end
    return s.began
end

function window_mt.touch_ended(w, i)
    local s = touch_slot(w, i)
    if not s then return false end
    return s.ended
end

-- A method of the window type only: a field of this name on the window itself would
-- be refused, as the metatable holds the name.
function window_mt.resized(w)
    local ed = event_data(w)
    if not ed then return false end
    return w.pixel_width ~= ed._prev_width or w.pixel_height ~= ed._prev_height
end

-- ---- game controllers ----

-- Slots 1..8 belong to the Lua state; a slot that never held a controller has id
-- false only.
local controllers = {}
for i = 1, max_controllers do controllers[i] = {id = false} end

local axis_names = {left_x = true, left_y = true, right_x = true, right_y = true, lt = true, rt = true,
    unknown = true}

local function slot_of_id(id)
    if id == nil or id == false then return nil end
    for i = 1, max_controllers do
        local c = controllers[i]
        if c.id == id then return c end
    end
    return nil
end

-- The attached controller in slot index, else nil.
local function controller(index)
    index = slot_number(index, max_controllers)
    if not index then return nil end
    local c = controllers[index]
    if c.id == false then return nil end
    return c
end

function ko._controller_attached(index, id)
    if type(index) ~= "number" or index ~= floor(index) or index < 0 or index >= max_controllers then return end
    if id == nil or id == false then return end
    controllers[index + 1] = {
        id = id, just_attached = true,
        left_x = 0, left_y = 0, right_x = 0, right_y = 0, lt = 0, rt = 0,
        button_state0 = {}, button_presses = {}, button_releases = {},
    }
end

function ko._controller_detached(id)
    local c = slot_of_id(id)
    if not c then return end
    c.just_detached = true
    c.id = false
end

function ko._controller_button_down(id, button)
    local c = slot_of_id(id)
    if c then count(c.button_presses, button) end
end

function ko._controller_button_up(id, button)
    local c = slot_of_id(id)
    if c then count(c.button_releases, button) end
end

function ko._controller_axis_motion(id, axis, value)
    local c = slot_of_id(id)
    if c and axis_names[axis] and type(value) == "number" then c[axis] = value end
end

ko._register_post_frame_func(function()
    for i = 1, max_controllers do
        local c = controllers[i]
        if c.id ~= false then settle(c.button_state0, c.button_presses, c.button_releases) end
        c.just_attached = nil
        c.just_detached = nil
    end
end)

function ko.controller_present(index)
    return controller(index) ~= nil
end

function ko.controller_attached(index)
    index = slot_number(index, max_controllers)
    if not index then return false end
    return controllers[index].just_attached
end

function ko.controller_detached(index)
    index = slot_number(index, max_controllers)
    if not index then return false end
    return controllers[index].just_detached
end

local function controller_numbers(test)
    local out
    for i = 1, max_controllers do
        if test(controllers[i]) then
            out = out or {}
            out[#out + 1] = i
        end
    end
    return out or nothing()
end

local function is_present(c) return c.id ~= false end
local function is_just_attached(c) return c.just_attached end
local function is_just_detached(c) return c.just_detached end

function ko.controllers_present()
    return controller_numbers(is_present)
end

function ko.controllers_attached()
    return controller_numbers(is_just_attached)
end

function ko.controllers_detached()
    return controller_numbers(is_just_detached)
end

function ko.controller_lstick_pos(index)
    local c = controller(index)
    if not c then return vec2(0, 0) end
    return vec2(c.left_x, c.left_y)
end

function ko.controller_rstick_pos(index)
    local c = controller(index)
    if not c then return vec2(0, 0) end
    return vec2(c.right_x, c.right_y)
end

function ko.controller_lt_val(index)
    local c = controller(index)
    if not c then return 0 end
    return c.lt
end

function ko.controller_rt_val(index)
    local c = controller(index)
    if not c then return 0 end
    return c.rt
end

function ko.controller_button_down(index, button)
    local c = controller(index)
    if not c then return false end
    return button_down(c.button_state0, c.button_presses, c.button_releases, button)
end

function ko.controller_button_pressed(index, button)
    local c = controller(index)
    if not c then return false end
    return button_pressed(c.button_state0, c.button_presses, button)
end

function ko.controller_button_released(index, button)
    local c = controller(index)
    if not c then return false end
    return button_released(c.button_state0, c.button_releases, button)
end

function ko.rumble(index, duration, strength)
    local c = controller(index)
    local rumble = ko._rumble
    if c and type(rumble) == "function" then rumble(c.id, duration, strength) end
end

-- ---- application focus ----

-- Second in the pre-frame list: a notice that arrived between steps becomes the
-- answer of the whole next step.
ko._register_pre_frame_func(function()
    if ko._did_just_become_active == true then
        ko._in_become_active_frame = true
        ko._did_just_become_active = false
    else
        ko._in_become_active_frame = false
    end
end)

function ko._became_active()
    ko._did_just_become_active = true
end

function ko.app_became_active()
    return ko._in_become_active_frame
end
