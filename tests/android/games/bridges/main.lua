-- Each row: a script call, and what the activity must have recorded for it
-- (HostTest compares the recorded calls with the "expect" lines in the same order).
local win = ko.window{}
local function expect(text) ko.log("expect " .. text) end
local function raises(f, ...)
    local ok, err = pcall(f, ...)
    ko.log("raised " .. tostring(not ok) .. " " .. tostring(err))
end

ko.log("dirs [" .. ko.app_base_dir .. "] [" .. ko.app_data_dir .. "] platform " .. ko.platform)
ko.log("available " .. tostring(ko.google_play_available()))

local rows = {
    {function() ko.submit_google_play_score("lb", 99.9) end, "cppSubmitLeaderboardScore(lb,99)"},
    {function() ko.submit_google_play_score("lb", -2.5) end, "cppSubmitLeaderboardScore(lb,-2)"},
    {function() ko.submit_google_play_score("lb", 0 / 0) end, "cppSubmitLeaderboardScore(lb,0)"},
    {function() ko.submit_google_play_score("lb", 1e300) end, "cppSubmitLeaderboardScore(lb,9223372036854775807)"},
    {function() ko.submit_google_play_score("lb", -1e300) end, "cppSubmitLeaderboardScore(lb,-9223372036854775808)"},
    {function() ko.submit_google_play_score(7, "x") end, "cppSubmitLeaderboardScore(7,0)"},
    {function() ko.set_google_banner_ad_visible(nil) end, "cppSetAdVisible(0)"},
    {function() ko.set_google_banner_ad_visible(false) end, "cppSetAdVisible(0)"},
    {function() ko.set_google_banner_ad_visible(0) end, "cppSetAdVisible(1)"},
    {function() ko.set_google_banner_ad_visible("no") end, "cppSetAdVisible(1)"},
    {function() ko.retrieve_iap_products({}) end, "cppGetProducts([])"},
    {function() ko.retrieve_iap_products({"coins", 5}) end, "cppGetProducts([coins, 5])"},
    {function() ko.init_google_play_services() end, "cppInitGoogleApiClient()"},
    {function() ko.show_google_play_leaderboard("board") end, "cppShowLeaderboard(board)"},
    {function() ko.submit_google_play_achievement("ach") end, "cppSubmitAchievement(ach)"},
    {function() ko.init_google_banner_ad("unit") end, "cppInitAds(unit)"},
    {function() ko.log("visible " .. tostring(ko.is_google_banner_ad_visible())) end, "cppIsAdVisible()"},
    {function() ko.log("height " .. ko.get_banner_ad_height()) end, "cppGetAdHeight()"},
    {function() ko.request_google_banner_ad() end, "cppRefreshAd()"},
    {function() ko.restore_iap_purchases() end, "cppRestorePurchases()"},
}
for _, row in ipairs(rows) do
    row[1]()
    expect(row[2])
end
-- A loop of calls within one entry call: each call gives back its local references.
for i = 1, 100 do
    ko.init_google_banner_ad("u" .. i)
    expect("cppInitAds(u" .. i .. ")")
end
-- Argument errors come before anything reaches the activity.
raises(ko.retrieve_iap_products, {"coins", true})
raises(ko.retrieve_iap_products, "coins")
raises(ko.init_google_banner_ad, {})
raises(ko.submit_google_play_score, {}, 1)
raises(ko.submit_google_play_score, "lb")
raises(ko.purchase_iap_product, "coins")
ko.log("can pay " .. tostring(ko.can_make_iap_payments()))

local root = ko.group()
root:action(function()
    ko.log("available " .. tostring(ko.google_play_available()))
    -- A method that throws: logged, then the neutral value.
    ko.log("height " .. ko.get_banner_ad_height())
    ko.log("height " .. ko.get_banner_ad_height())
end)
win.scene = root
