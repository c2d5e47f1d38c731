-- Fields added to an engine type reach its subtypes; frame hook lists; purchase
-- callbacks.
local registry = _metatable_registry

-- The type tree: every metatable lists the metatables of its subtypes.
for _, mt in pairs(registry) do
    rawset(mt, "_children", {})
end
-- Each metatable joins its direct parent's list once, so deeper trees stay free of
-- duplicates too.
for _, mt in pairs(registry) do
    local p = rawget(mt, "_parent_mt")
    if p then
        local children = rawget(p, "_children")
        if not children then
            children = {}
            rawset(p, "_children", children)
        end
        children[#children + 1] = mt
    end
end

local function pass_down(m, field, value)
    local children = rawget(m, "_children")
    if not children then return end
    for i = 1, #children do
        local c = children[i]
        if not rawget(c, field) then rawset(c, field, value) end
        pass_down(c, field, value)
    end
end

-- Lua calls __newindex only for a field the metatable lacks, so the first assignment
-- propagates and later ones change that metatable alone.
local meta_mt = {
    __newindex = function(m, field, value)
        rawset(m, field, value)
        pass_down(m, field, value)
    end,
}
for _, mt in pairs(registry) do
    setmetatable(mt, meta_mt)
end

-- ---- frame hooks ----

local pre_frame_funcs = {}
local post_frame_funcs = {}

function ko._register_pre_frame_func(f)
    pre_frame_funcs[#pre_frame_funcs + 1] = f
end

function ko._register_post_frame_func(f)
    post_frame_funcs[#post_frame_funcs + 1] = f
end

if ko._error_page_pre_frame then ko._register_pre_frame_func(ko._error_page_pre_frame) end

-- The length is taken once: a function registered meanwhile first runs next step.
local function run_list(list, dt, curr_time)
    local n = #list
    for i = 1, n do
        list[i](dt, curr_time)
    end
end

function ko._pre_frame(dt, curr_time)
    run_list(pre_frame_funcs, dt, curr_time)
end

function ko._post_frame(dt, curr_time)
    run_list(post_frame_funcs, dt, curr_time)
end

-- ---- in-app purchases ----

local transaction_callback, restore_callback, retrieve_callback

function ko.register_iap_transaction_callback(cb)
    transaction_callback = cb
end

function ko.register_iap_restore_callback(cb)
    restore_callback = cb
end

function ko.register_iap_retrieve_callback(cb)
    retrieve_callback = cb
end

function ko._iap_transaction_updated(productid, status)
    if not transaction_callback then
        error("no iap transaction callback registered!")
    end
    return transaction_callback(productid, status)
end

function ko._iap_restore_finished(success)
    if restore_callback then restore_callback(success) end
end

function ko._iap_retrieve_products_finished(products)
    if retrieve_callback then retrieve_callback(products) end
end
