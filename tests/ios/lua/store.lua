-- Purchases through the store, as a game's shop code drives them.
local function reset()
    fake_clear()
    ko.register_iap_transaction_callback(nil)
end

test("product ids: strings and numbers as their strings, others skipped", function()
    reset()
    ko.retrieve_iap_products{"gems", 100, {}, "gems", true, 2.5}
    expect_eq(table.concat(fake_calls("store_request"), "|"), "store_request_products gems 100 2.5")
    expect_error("expecting a table in position 1", ko.retrieve_iap_products, "gems")
    expect_error("", ko.retrieve_iap_products)
end)

test("a response becomes a table of products for the registered callback", function()
    reset()
    local got
    ko.register_iap_retrieve_callback(function(products) got = products end)
    fake_products{"gems", "coins"}
    expect_eq(type(got), "table")
    expect_eq(ko.iap_product_local_price(got.gems), "price of gems")
    expect_eq(ko.iap_product_local_price(got.coins), "price of coins")
    expect_eq(#fake_calls("store_retain_product"), 2)
    ko.purchase_iap_product(got.coins)
    expect_eq(fake_calls("store_add_payment")[1], "store_add_payment coins")
    -- A failed request reports nil.
    fake_products()
    expect_eq(got, nil)
    expect_error("", ko.purchase_iap_product, "gems")
    expect_error("", ko.iap_product_local_price, {})
    expect_error("", ko.purchase_iap_product)
end)

test("a collected product is released", function()
    reset()
    ko.register_iap_retrieve_callback(function() end)
    collectgarbage()
    collectgarbage()
    local _, before = fake_retained()
    fake_products{"gems"}
    collectgarbage()
    collectgarbage()
    local retained, released = fake_retained()
    expect_eq(released, before + 1)
end)

test("transaction states reach the game as strings", function()
    reset()
    local seen = {}
    ko.register_iap_transaction_callback(function(id, state) seen[#seen + 1] = id .. ":" .. state end)
    fake_transactions{
        {"T0", "gems", 0, 0}, {"T1", "gems", 1, 0}, {"T2", "gems", 2, 2}, {"T3", "gems", 2, 0},
        {"T4", "coins", 3, 0}, {"T5", "coins", 4, 0}, {"T6", "coins", 9, 0},
    }
    expect_eq(table.concat(seen, ","),
        "gems:purchasing,gems:purchased,gems:cancelled,gems:failed,coins:restored,coins:deferred,coins:unknown")
    -- Purchased, failed (cancelled too) and restored are finished; purchasing and deferred stay open.
    expect_eq(table.concat(fake_calls("store_finish"), ","),
        "store_finish T1,store_finish T2,store_finish T3,store_finish T4")
end)

test("a purchase the game did not take stays open", function()
    reset()
    -- No callback yet: the script library raises, so nothing but the failure is finished.
    fake_transactions{{"P1", "gems", 1, 0}, {"P2", "gems", 3, 0}, {"P3", "gems", 2, 5}}
    expect_eq(table.concat(fake_calls("store_finish"), ","), "store_finish P3")
    -- A callback that raises leaves it open too.
    ko.register_iap_transaction_callback(function() error("shop not ready") end)
    fake_transactions{{"P1", "gems", 1, 0}}
    expect_eq(#fake_calls("store_finish"), 1)
    -- Delivered again once the game takes it, and finished after the callback ran.
    local order = {}
    ko.register_iap_transaction_callback(function(id, state)
        order[#order + 1] = "callback " .. #fake_calls("store_finish")
    end)
    fake_transactions{{"P1", "gems", 1, 0}}
    expect_eq(order[1], "callback 1")
    expect_eq(fake_calls("store_finish")[2], "store_finish P1")
end)

test("restore asks the store and reports the outcome", function()
    reset()
    local results = {}
    ko.register_iap_restore_callback(function(ok) results[#results + 1] = tostring(ok) end)
    ko.restore_iap_purchases()
    expect_eq(#fake_calls("store_restore"), 1)
    fake_restore_finished(true)
    fake_restore_finished(false)
    expect_eq(table.concat(results, ","), "true,false")
    fake_set("can_pay", false)
    expect_eq(ko.can_make_iap_payments(), false)
    fake_set("can_pay", true)
    expect_eq(ko.can_make_iap_payments(), true)
end)
