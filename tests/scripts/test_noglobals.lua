-- noglobals: strict globals for user scripts.
existing_global = 1

test("new and missing globals raise at the caller", function()
    noglobals()
    local err = expect_error("attempt to set global brand_new", function() brand_new = 2 end)
    expect_true(string.find(err, "test_noglobals.lua:6:", 1, true), err)
    err = expect_error("attempt to reference missing global not_there", function() return not_there end)
    expect_true(string.find(err, "test_noglobals.lua:8:", 1, true), err)
    existing_global = 3
    expect_eq(existing_global, 3)
    rawset(_G, "raw_one", 4)
    expect_eq(raw_one, 4)
    expect_eq(rawget(_G, "also_missing"), nil)
    setmetatable(_G, nil)
end)
