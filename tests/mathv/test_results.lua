-- New result views outside a buffer pool: their bytes come from blocks freed lately
-- (never zero-filled first, since every element is written) and the dead ones are
-- collected as fast as they are made.
local N = 1000000

test("results made in a loop do not pile up", function()
    local a, b = mathv.array("float", N, 1), mathv.array("float", N, 2)
    local most = 0
    for _ = 1, 100 do
        local r = mathv.add(a, b)
        local kb = ko._total_buffer_malloc_mem()
        if kb > most then most = kb end
        expect_eq(r[N], 3)
    end
    -- a and b are 8 MB; a hundred dead 4 MB results would be 400 MB more
    expect_true(most < 48 * 1024, "largest buffer memory " .. most .. " KB")
end)

test("a result over a recycled block holds only its own values", function()
    local a = mathv.range("float", N, 0, N - 1)
    for _, op in ipairs{"add", "vec_mul", "lt", "sin"} do
        -- a freed block of exactly the result's size, full of 0xFF bytes
        local bytes = op == "lt" and N or 4 * N
        local junk = ko.buffer(bytes)
        junk:view("ubyte"):set(255)
        junk:free()
        local r = op == "sin" and mathv.sin(a) or mathv[op](a, 2)
        local bad = 0
        for i = 1, N, 997 do
            local x = i - 1
            local want = op == "add" and x + 2 or op == "vec_mul" and x * 2 or op == "lt" and (x < 2 and 1 or 0)
                or nil
            if want and r[i] ~= want then bad = bad + 1 end
            if op == "sin" and math.abs(r[i] - math.sin(a[i])) > 1e-6 * math.max(1, math.abs(a[i])) then
                bad = bad + 1
            end
        end
        expect_eq(bad, 0, op)
    end
end)
