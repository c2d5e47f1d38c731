// Recording stand-ins of both iOS seams: every call is kept as a line of text, the
// queries answer from scripted fields, and the clock only moves when a test says so.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ko_ios.h"

struct fake_kv_value {
    ko_ios_kv_kind kind = KO_IOS_KV_NONE;
    std::string bytes;
    bool is_number = false;
    int64_t number = 0;
};

struct fake_webview {
    double frame[4];
    std::string url;
    bool shown = false, released = false, finished = false, failed = false;
};

struct fake_ios_state {
    std::vector<std::string> calls;
    // host
    uint64_t ticks = 1000000000;  // nanoseconds
    uint32_t numer = 1, denom = 1;
    std::string bundle, documents = "/fake/Documents";
    std::string localisation = "de";
    int failing_audio_call = -1;  // 0..6: activate, find, create, format, callback, initialize, start
    int max_samples = 4;
    double drawable_w = 640, drawable_h = 960, scale = 2, bounds_h = 480;
    bool has_window = true;
    double insets[4] = {0, 0, 34.7, 44.2};  // left, right, bottom, top
    bool pad = false, presenting = false;
    bool force_capable = false;
    int force_capability = 1;
    bool accel_available = true, accel_active = false, accel_data = true;
    double accel[3] = {0.1, 0.2, 0.3};
    // services
    std::map<std::string, fake_kv_value> stores[2];
    bool cloud = true;
    int64_t unix_now = 1700000000;
    bool gc_authenticated = false;
    bool can_pay = true, review = true;
    std::set<std::string> handled_schemes = {"http", "https", "about"};
    std::set<std::string> openable = {"mailto", "tel", "sms", "itms-apps", "itms-appss", "otherapp"};
    std::deque<std::string> objects;  // products and transactions: handles point at these names
    std::deque<fake_webview> webviews;
    int retained = 0, released = 0;
    void *custom_init_controller = nullptr;
    int custom_init_calls = 0;
};

extern fake_ios_state fake_ios;
extern ko_ios_host fake_ios_host;
extern ko_ios_services fake_ios_services;
extern int fake_view, fake_root;  // their addresses are the view and the root controller

// Fresh fake state, fresh host state, both seams installed.
void fake_ios_install();
void fake_ios_advance_ms(double ms);
// A product or transaction handle named so.
void *fake_ios_object(const std::string &name);
std::string fake_ios_object_name(void *handle);
// Recorded calls that begin with prefix.
std::vector<std::string> fake_ios_calls(const std::string &prefix);
