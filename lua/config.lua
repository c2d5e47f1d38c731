-- ko.config: configuration values bound to fields of objects. In dev mode, changing
-- a value in the configuration table updates every bound field at once.
local devmode = ko.devmode
local values = {}
-- property -> {object -> list of its bound fields}, weak in the objects
local watched = {}

function ko.config(obj, index, property)
    local value = values[property]
    if value ~= nil then obj[index] = value end
    if not devmode then return end
    local objs = watched[property]
    if not objs then
        objs = setmetatable({}, {__mode = "k"})
        watched[property] = objs
    end
    local fields = objs[obj]
    if not fields then
        fields = {}
        objs[obj] = fields
    end
    for _, f in ipairs(fields) do
        if f == index then return end
    end
    fields[#fields + 1] = index
end

-- The proxy stays empty, so every assignment goes through __newindex.
local configuration = setmetatable({}, {
    __index = values,
    __newindex = function(_, property, value)
        if not devmode then
            error("must be in dev mode to set configuration properties", 2)
        end
        values[property] = value
        local objs = watched[property]
        if not objs then return end
        for obj, fields in pairs(objs) do
            for _, f in ipairs(fields) do obj[f] = value end
        end
    end,
})

return configuration
