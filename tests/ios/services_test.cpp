// The iOS script services in a real engine over the fake services: the Lua files in
// lua/ read like the game code that uses them; the pure pieces run as tables here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ios_fixture.h"
#include "ko_buffer.h"
#include "ko_ios.h"

// Wraps the engine's reset function to count its calls in the global resets, while still passing
// the window on and returning the original result. Lua tests can then see whether a service reset
// the window's event data.
static const char *services_main = R"(
win = ko.window{width = 320, height = 480}
resets = 0
local reset = ko._reset_window_event_data
ko._reset_window_event_data = function(w)
    resets = resets + 1
    return reset(w)
end
)";

// Each test gets its own fixture object, so every Lua file starts with a new engine, empty stores
// and a fresh resets count.
class IosServicesTest : public IosHostTest {
  protected:
    void SetUp() override {
        // Has to come first: it creates the bundle directory that write puts files into.
        IosHostTest::SetUp();
        write("blob.bin", "wxyz");
        launch(services_main);
        // A fatal failure here ends SetUp before L() is used, and the test body is then skipped.
        ASSERT_TRUE(ko_ios.running);
        // A buffer whose data was given back.
        ko_buffer *b = ko_push_new_buffer_and_init(L(), 16);
        // Frees the memory but leaves the Lua object on the stack for lua_setglobal to pop, so
        // scripts can hand a buffer without data to the services.
        b->free_data();
        lua_setglobal(L(), "freed_buffer");
    }
};

TEST_F(IosServicesTest, Preferences) { EXPECT_EQ(run_lua_tests("prefs.lua"), 0); }
TEST_F(IosServicesTest, Store) { EXPECT_EQ(run_lua_tests("store.lua"), 0); }
TEST_F(IosServicesTest, PlatformServices) { EXPECT_EQ(run_lua_tests("services.lua"), 0); }
// The engine's finaliser table on this host's engine, with its own types.
TEST_F(IosServicesTest, EveryFinaliserChecksItsArgument) {
    // The path is resolved from this directory's lua folder, so it climbs out to the core tests.
    EXPECT_EQ(run_lua_tests("../../core/test_finalisers.lua"), 0);
    EXPECT_EQ(text("type(_metatable_registry.iap_product.__gc)"), "function");
    EXPECT_EQ(text("type(_metatable_registry.webview.__gc)"), "function");
}

TEST_F(IosServicesTest, TheModuleOnTheIosEngine) {
    EXPECT_EQ(text("ko.platform"), "ios");
    const char *names[] = {"init_gamecenter", "gamecenter_available", "submit_gamecenter_score",
                           "submit_gamecenter_achievement", "show_gamecenter_leaderboard", "ios_store_pref",
                           "ios_retrieve_pref", "force_touch_available", "init_google_banner_ad",
                           "set_google_banner_ad_visible", "is_google_banner_ad_visible",
                           "request_google_banner_ad", "get_banner_ad_height", "retrieve_iap_products",
                           "purchase_iap_product", "restore_iap_purchases", "can_make_iap_payments",
                           "iap_product_local_price", "ios_request_review", "show_alert", "create_webview",
                           "launch_url"};
    // EXPECT rather than ASSERT, so one run lists every missing function by name.
    for (const char *n : names) EXPECT_EQ(text(std::string("type(ko.") + n + ")"), "function") << n;
}

// Launches by hand because launch() always passes a view. The pcall in main.lua keeps the error in
// a global, and the empty call list shows that the refusal came before any web view was made.
TEST_F(IosHostTest, WebViewNeedsTheEngineView) {
    write("main.lua", "ok, err = pcall(ko.create_webview, 'https://example.com/', 0, 0, 1, 1)");
    ko_ios_launch_begin();
    ko_ios_launch_end(nullptr, &fake_root);
    EXPECT_EQ(text("err"), "create a window before creating a webview");
    EXPECT_TRUE(fake_ios_calls("webview_").empty());
}

// Nothing is launched, so there is no engine to receive the events. An empty call list means the
// transaction was not finished; StoreKit keeps unfinished transactions and delivers them again, so
// the purchase isn't lost.
TEST_F(IosHostTest, StoreEventsWithoutAnEngineLeaveTransactionsOpen) {
    ko_ios_transaction t = {fake_ios_object("T1"), "gems", 1, 0};
    ko_ios_transactions_updated(&t, 1);
    ko_ios_product p = {fake_ios_object("gems"), "gems"};
    ko_ios_products_received(&p, 1);
    ko_ios_products_failed();
    ko_ios_restore_finished(true);
    EXPECT_TRUE(fake_ios.calls.empty());
}

// The error code matters only in state 2: code 2 gives "cancelled", while 0 and 7 give "failed".
// States outside 0 to 4 are "unknown".
TEST(IosServicesPure, TransactionStates) {
    struct row {
        int state;
        long error;
        const char *name;
    } rows[] = {{0, 0, "purchasing"}, {1, 0, "purchased"}, {2, 2, "cancelled"}, {2, 0, "failed"},
                {2, 7, "failed"},     {3, 0, "restored"},  {4, 0, "deferred"},  {5, 0, "unknown"},
                {-1, 0, "unknown"}};
    for (const row &r : rows) EXPECT_STREQ(ko_ios_transaction_state_name(r.state, r.error), r.name);
}

// Fractions are cut toward zero, NaN becomes 0 and values out of range stop at the int64 limits.
// The last row matters because 9223372036854775807.0 rounds up to 2^63 as a double, one past
// INT64_MAX, where a plain cast would be undefined.
TEST(IosServicesPure, ScoreValues) {
    struct row {
        double score;
        int64_t value;
    } rows[] = {{12.9, 12},      {-12.9, -12},         {0, 0},         {NAN, 0},        {1e300, INT64_MAX},
                {-1e300, INT64_MIN}, {INFINITY, INT64_MAX}, {-INFINITY, INT64_MIN}, {9.2e18, 9200000000000000000},
                {9223372036854775807.0, INT64_MAX}};
    for (const row &r : rows) EXPECT_EQ(ko_ios_score_value(r.score), r.value) << r.score;
}

// The scheme ends at the first colon and comes back in lower case, so "TEL:123" gives "tel". It
// must start with a letter, which rules out "1ab:x", and may go on with "+", "." and "-".
TEST(IosServicesPure, UrlSchemes) {
    struct row {
        const char *url;
        const char *scheme;  // null: none
    } rows[] = {
        {"mailto:a@b.c", "mailto"}, {"TEL:123", "tel"},    {"itms-apps://x", "itms-apps"}, {"a+b.c-d:x", "a+b.c-d"},
        {"https://x/y:z", "https"}, {"noscheme", nullptr}, {":x", nullptr},                {"1ab:x", nullptr},
        {"a b:x", nullptr},         {"", nullptr},         {"averyveryveryverylongschemenamethatgoesonandon:x", nullptr},
    };
    for (const row &r : rows) {
        // The size is part of the test: the long scheme in the last row has 46 letters and is
        // refused rather than cut short.
        char buf[32];
        bool ok = ko_ios_url_scheme(r.url, buf, sizeof(buf));
        EXPECT_EQ(ok, r.scheme != nullptr) << r.url;
        if (ok && r.scheme) {
            EXPECT_STREQ(buf, r.scheme);
        }
    }
}

// The decision is 1 in every row; what varies is whether the URL is also handed to the system.
// That takes a tapped link, one of the five schemes in any letter case, and an application that
// can open it.
TEST_F(IosHostTest, NavigationTable) {
    struct row {
        const char *url;
        bool link;
        bool opens;
    } rows[] = {
        {"mailto:someone@example.com", true, true},
        {"tel:+123456", true, true},
        {"sms:+123456", true, true},
        {"itms-apps://apps.example.com/app", true, true},
        {"itms-appss://apps.example.com/app", true, true},
        {"MAILTO:x@y.z", true, true},
        {"mailto:someone@example.com", false, false},  // a page script or a redirect
        {"otherapp://launch", true, false},            // openable, but not one of the five
        {"https://example.com/", true, false},         // the web view handles it
        {"about:blank", true, false},
        {"not a url", true, false},
    };
    for (const row &r : rows) {
        // Cleared per row, so the count below belongs to this URL alone.
        fake_ios.calls.clear();
        EXPECT_EQ(ko_ios_navigation_decision(r.url, r.link), 1) << r.url;
        EXPECT_EQ(fake_ios_calls("open_url").size(), r.opens ? 1u : 0u) << r.url << " link " << r.link;
    }
    // One of the five that no application takes stays in the web view.
    fake_ios.openable.erase("tel");
    // With "tel" no longer openable, a tapped link that would have been handed over records no
    // open_url. The erased entry returns with the next fake_ios_install.
    fake_ios.calls.clear();
    ko_ios_navigation_decision("tel:1", true);
    EXPECT_TRUE(fake_ios_calls("open_url").empty());
}
