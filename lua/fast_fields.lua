-- Positions, scales and angles of transform nodes read and written as plain loads and
-- stores the JIT compiles, where each would otherwise be a call into the engine. The
-- engine hands this function LuaJIT's FFI library once, at start-up; scripts never see
-- it. Anything but a number written to one of these fields, any other key, or a node of
-- another kind, takes the engine's own path (its conversions and its errors).
function ko._install_fast_fields(ffi)
    local cast, doubles = ffi.cast, ffi.typeof("double *")
    local type, getmetatable = type, getmetatable
    for _, entry in ipairs(ko._fast_fields()) do
        local mt, places = entry[1], entry[2]
        local slow_get, slow_set = rawget(mt, "__index"), rawget(mt, "__newindex")
        rawset(mt, "__index", function(node, key)
            local i = places[key]
            if i and type(node) == "userdata" and getmetatable(node) == mt then
                return cast(doubles, node)[i]
            end
            return slow_get(node, key)
        end)
        rawset(mt, "__newindex", function(node, key, value)
            local i = places[key]
            if i and type(value) == "number" and type(node) == "userdata" and getmetatable(node) == mt then
                cast(doubles, node)[i] = value
                return
            end
            return slow_set(node, key, value)
        end)
    end
end
