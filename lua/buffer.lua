-- Typed arrays, record layouts and view groups over the native buffers and views.
local floor = math.floor
local pairs, type, tostring, error, setmetatable, rawget = pairs, type, tostring, error, setmetatable, rawget

-- The element types of the view layer: component size in bytes and components.
local view_type_info = {}

local function add_family(names, size, components)
    for i, name in ipairs(names) do
        view_type_info[name] = {size = size, components = components[i], elem_size = size * components[i]}
    end
end

local one_to_four = {1, 2, 3, 4}
add_family({"float", "vec2", "vec3", "vec4", "mat3", "mat4"}, 4, {1, 2, 3, 4, 9, 16})
add_family({"double", "dvec2", "dvec3", "dvec4", "dmat3", "dmat4"}, 8, {1, 2, 3, 4, 9, 16})
for _, family in ipairs({
    {"byte", 1}, {"ubyte", 1}, {"byte_norm", 1}, {"ubyte_norm", 1},
    {"short", 2}, {"ushort", 2}, {"short_norm", 2}, {"ushort_norm", 2},
    {"int", 4}, {"uint", 4},
}) do
    local base = family[1]
    add_family({base, base .. "2", base .. "3", base .. "4"}, family[2], one_to_four)
end
add_family({"ushort_elem"}, 2, {1})
add_family({"uint_elem"}, 4, {1})

local function type_info(name, level)
    local info = view_type_info[name]
    if not info then error("unknown view element type: " .. tostring(name), level + 1) end
    return info
end

-- A packed view of count elements over a new zero-filled buffer.
local function new_view(type_name, count, elem_size)
    return ko.buffer(count * elem_size):view(type_name)
end

-- ---- typed arrays ----

local function table_array(type_name, elem_size)
    return function(values)
        local v = new_view(type_name, #values, elem_size)
        v:set(values)
        return v
    end
end

for _, t in ipairs({
    {"byte", 1}, {"ubyte", 1}, {"byte_norm", 1}, {"ubyte_norm", 1},
    {"short", 2}, {"ushort", 2}, {"short_norm", 2}, {"ushort_norm", 2},
    {"int", 4}, {"uint", 4}, {"ushort_elem", 2}, {"uint_elem", 4},
}) do
    ko[t[1] .. "_array"] = table_array(t[1], t[2])
end

local float_from_table = table_array("float", 4)

function ko.float_array(values)
    if type(values) == "number" then return new_view("float", values, 4) end
    return float_from_table(values)
end

local function vector_array(type_name, c)
    local elem_size = 4 * c
    return function(values)
        if type(values) == "number" then return new_view(type_name, values, elem_size) end
        local len = #values
        local count = len
        if len > 0 and type(values[1]) == "number" then
            if len % c ~= 0 then error("number of elements should be divisible by " .. c, 2) end
            count = len / c
        end
        local v = new_view(type_name, count, elem_size)
        if count > 0 then v:set(values) end
        return v
    end
end

ko.vec2_array = vector_array("vec2", 2)
ko.vec3_array = vector_array("vec3", 3)
ko.vec4_array = vector_array("vec4", 4)

-- ---- generic arrays ----

function mathv.array(type_name, n_or_data, init)
    local info = type_info(type_name, 2)
    if type(n_or_data) == "table" then
        local data = n_or_data
        local len = #data
        local count = len
        if len > 0 and type(data[1]) == "number" then
            if len % info.components ~= 0 then
                error("number of data elements should be divisible by " .. info.components, 2)
            end
            count = len / info.components
        end
        local v = new_view(type_name, count, info.elem_size)
        if count > 0 then v:set(data) end
        return v
    end
    local v = new_view(type_name, n_or_data, info.elem_size)
    if init ~= nil then v:set(init) end
    return v
end

function mathv.cast(type_name, source)
    local info = type_info(type_name, 2)
    local v = new_view(type_name, #source, info.elem_size)
    v:set(source)
    return v
end

-- ---- record layouts ----

local function check_spec(spec, level)
    local n = #spec
    if n % 2 ~= 0 then error("each attribute must have a corresponding type", level + 1) end
    if n == 0 then error("no attributes given", level + 1) end
    for i = 2, n, 2 do type_info(spec[i], level + 1) end
end

local function round_up(x, multiple)
    return floor((x + multiple - 1) / multiple) * multiple
end

-- One buffer in which record i holds every field of element i.
local function interleaved_views(capacity, spec, level)
    check_spec(spec, level + 1)
    local offsets = {}
    local stride, align = 0, 4
    for i = 1, #spec, 2 do
        local info = view_type_info[spec[i + 1]]
        stride = round_up(stride, info.size)
        offsets[i] = stride
        if info.size > align then align = info.size end
        stride = stride + info.elem_size
    end
    stride = round_up(stride, align)
    local buf = ko.buffer(capacity * stride)
    local views = {}
    for i = 1, #spec, 2 do
        views[spec[i]] = buf:view(spec[i + 1], offsets[i], stride, capacity)
    end
    return views
end

-- One buffer in which each field has its own packed region, regions 8-byte aligned.
local function planar_views(capacity, spec, level)
    check_spec(spec, level + 1)
    local offsets = {}
    local offset = 0
    for i = 1, #spec, 2 do
        offsets[i] = offset
        offset = round_up(offset + capacity * view_type_info[spec[i + 1]].elem_size, 8)
    end
    local buf = ko.buffer(offset)
    local views = {}
    for i = 1, #spec, 2 do
        local info = view_type_info[spec[i + 1]]
        views[spec[i]] = buf:view(spec[i + 1], offsets[i], info.elem_size, capacity)
    end
    return views
end

-- ---- view groups ----

local view_group_mt = {}
local group_methods = {}

function mathv.view_group(views)
    return setmetatable({_views = views}, view_group_mt)
end

view_group_mt.__index = function(g, name)
    local v = rawget(g, "_views")[name]
    if v ~= nil then return v end
    return group_methods[name]
end

view_group_mt.__newindex = function(g, name, value)
    local v = rawget(g, "_views")[name]
    if v == nil then error("no view named '" .. tostring(name) .. "' in view group", 2) end
    v:set(value)
end

-- A predicate that is one of the group's own views goes last, so every view is
-- compacted by the bytes as they were before the call.
function group_methods.filter(g, pred)
    local count = 0
    local pred_is_member = false
    for _, v in pairs(g._views) do
        if rawequal(v, pred) then
            pred_is_member = true
        else
            count = v:filter(pred)
        end
    end
    if pred_is_member then count = pred:filter(pred) end
    return count
end

function group_methods.slice(g, ...)
    local views = {}
    for name, v in pairs(g._views) do views[name] = v:slice(...) end
    return mathv.view_group(views)
end

view_group_mt.filter = group_methods.filter
view_group_mt.slice = group_methods.slice

function mathv.array_of_structs(capacity, spec)
    return mathv.view_group(interleaved_views(capacity, spec, 2))
end

function mathv.struct_of_arrays(capacity, spec)
    return mathv.view_group(planar_views(capacity, spec, 2))
end

-- Not a tail call: the error levels count this function's frame.
function ko.struct_array(capacity, spec)
    local views = interleaved_views(capacity, spec, 2)
    return views
end
