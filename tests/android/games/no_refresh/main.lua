-- The activity here has no cppRefreshAd: each request fails, the game goes on.
local win = ko.window{}
for i = 1, 3 do ko.request_google_banner_ad() end
ko.init_google_banner_ad("after")
ko.log("game goes on")
