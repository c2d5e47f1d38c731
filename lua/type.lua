-- ko.type: the registered type name of an engine value, else Lua's own type.
local getmetatable = debug.getmetatable or getmetatable
local lua_type = type
local rawget = rawget

function ko.type(value)
    local t = lua_type(value)
    if t == "userdata" then
        local mt = getmetatable(value)
        if lua_type(mt) == "table" then
            local name = rawget(mt, "tname")
            if name == nil then return "userdata" end
            return name
        end
    end
    return t
end
