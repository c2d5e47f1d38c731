-- ko.type: the engine type name of a value, else Lua's own.
function ko.type(value)
    local mt = getmetatable(value)
    if type(mt) == "table" and type(rawget(mt, "tname")) == "string" then
        return rawget(mt, "tname")
    end
    return type(value)
end
