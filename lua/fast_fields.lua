-- Positions, scales and angles of transform nodes written as plain stores the JIT
-- compiles, where each write would otherwise be a call into the engine. The engine
-- hands this function LuaJIT's FFI library once, at start-up; scripts never see it.
-- Anything but a number written to one of these fields, or to a node of another kind,
-- takes the engine's own path (its conversions and its errors).
function ko._install_fast_fields(ffi)
    local cast, doubles = ffi.cast, ffi.typeof("double *")
    local type, getmetatable = type, getmetatable
    for _, entry in ipairs(ko._fast_fields()) do
        local mt, places = entry[1], entry[2]
        local slow = rawget(mt, "__newindex")
        rawset(mt, "__newindex", function(node, key, value)
            local i = places[key]
            if i and type(value) == "number" and type(node) == "userdata" and getmetatable(node) == mt then
                cast(doubles, node)[i] = value
                return
            end
            return slow(node, key, value)
        end)
    end
end
