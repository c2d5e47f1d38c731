-- Frame hook lists and purchase callbacks, in an engine where nothing else has
-- registered a hook.

test("pre-frame functions run in registration order with the step's times", function()
    local calls = {}
    ko._register_pre_frame_func(function(dt, t) calls[#calls + 1] = "a" .. dt .. "/" .. t end)
    ko._register_pre_frame_func(function(dt, t) calls[#calls + 1] = "b" .. dt .. "/" .. t end)
    ko._pre_frame(0.5, 10)
    expect_eq(table.concat(calls, " "), "a0.5/10 b0.5/10")
    ko._pre_frame(0.25, 11)
    expect_eq(#calls, 4)
    expect_eq(calls[3], "a0.25/11")
end)

test("a function registered during a step first runs in the next step", function()
    local calls = 0
    local added = false
    ko._register_post_frame_func(function()
        if not added then
            added = true
            ko._register_post_frame_func(function() calls = calls + 1 end)
        end
    end)
    ko._post_frame()
    expect_eq(calls, 0)
    ko._post_frame()
    expect_eq(calls, 1)
end)

test("post-frame functions receive two nils", function()
    local got
    ko._register_post_frame_func(function(...) got = {n = select("#", ...), ...} end)
    ko._post_frame()
    expect_eq(got.n, 2)
    expect_eq(got[1], nil)
    expect_eq(got[2], nil)
end)

test("an error ends the list for that step", function()
    local after = 0
    local fail = true
    ko._register_pre_frame_func(function() if fail then error("hook failed") end end)
    ko._register_pre_frame_func(function() after = after + 1 end)
    expect_error("hook failed", ko._pre_frame, 0, 0)
    expect_eq(after, 0)
    fail = false
    ko._pre_frame(0, 0)
    expect_eq(after, 1)
end)

test("purchase reports", function()
    expect_error("no iap transaction callback registered!", ko._iap_transaction_updated, "gold", "purchased")
    -- Without callbacks these are ignored.
    ko._iap_restore_finished(true)
    ko._iap_retrieve_products_finished(nil)

    local seen = {}
    ko.register_iap_transaction_callback(function(id, status) return 7, id .. ":" .. status end)
    ko.register_iap_restore_callback(function(ok) seen.restore = ok end)
    ko.register_iap_retrieve_callback(function(products) seen.products = products end)
    local code, text = ko._iap_transaction_updated("gold", "purchased")
    expect_eq(code, 7)
    expect_eq(text, "gold:purchased")
    ko._iap_restore_finished(false)
    expect_eq(seen.restore, false)
    local products = {}
    ko._iap_retrieve_products_finished(products)
    expect_eq(seen.products, products)

    ko.register_iap_transaction_callback(nil)
    expect_error("no iap transaction callback registered!", ko._iap_transaction_updated, "gold", "failed")
end)
