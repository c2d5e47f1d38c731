-- Purchase callbacks: products, transactions and restores, reported through the log.
local win = ko.window{}
ko.register_iap_retrieve_callback(function(products)
    if products == nil then
        ko.log("products nil")
        return
    end
    local ids = {}
    for id in pairs(products) do ids[#ids + 1] = id end
    table.sort(ids)
    for _, id in ipairs(ids) do
        ko.log("product " .. id .. " " .. ko.iap_product_local_price(products[id]))
    end
    ko.purchase_iap_product(products[ids[1]])
    -- From now on transactions have a callback.
    ko.register_iap_transaction_callback(function(id, status)
        ko.log("transaction " .. id .. " " .. status)
        if status == "text" then return "not a number" end
        return #id * 10 + #status
    end)
end)
ko.register_iap_restore_callback(function(ok) ko.log("restore " .. tostring(ok)) end)
