-- Finalisers are reachable as fields (b.__gc): each checks what it is given, and
-- running one twice, or on an object already freed, does nothing.
local registry = _metatable_registry

test("every finaliser refuses what is not its own type", function()
    local names = {}
    for name, mt in pairs(registry) do
        if type(rawget(mt, "__gc")) == "function" then names[#names + 1] = name end
    end
    table.sort(names)
    expect_true(#names >= 3, "finalisers found: " .. table.concat(names, " "))
    local b = ko.buffer(64)
    local strangers = {mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), vec2(1e300, -1e300), {},
                       b.dataptr, 1, "x", true}
    for _, name in ipairs(names) do
        local gc = rawget(registry[name], "__gc")
        for _, s in ipairs(strangers) do
            local ok, err = pcall(gc, s)
            expect_eq(ok, false, name .. " on " .. type(s))
            expect_true(tostring(err):find("expecting a value of type", 1, true), tostring(err))
        end
        expect_error("expecting a value of type", gc)
    end
end)

test("a buffer's finaliser read from the buffer frees once", function()
    local b = ko.buffer(600)
    local before = ko._total_buffer_malloc_mem()
    local gc = b.__gc
    expect_eq(type(gc), "function")
    expect_error("expecting a value of type 'buffer'", gc, mat4(1))
    gc(b)
    expect_near(ko._total_buffer_malloc_mem(), before - 600 / 1024, 1e-9)
    expect_error("attempt to access freed buffer", function() return #b end)
    gc(b)
    b:free()
    expect_near(ko._total_buffer_malloc_mem(), before - 600 / 1024, 1e-9)
    b = nil
    collectgarbage()
    collectgarbage()
    expect_near(ko._total_buffer_malloc_mem(), before - 600 / 1024, 1e-9)
end)
