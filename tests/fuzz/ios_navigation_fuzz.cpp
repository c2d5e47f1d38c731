// Web pages choose the URLs a web view navigates to: the scheme reader and the
// navigation decision see whatever a page asks for. A scheme that is read must be
// the URL's own leading letters before ':', in lower case, and only a followed link
// to one of the five schemes may reach another application.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_ios.h"

static int opened = 0;
static bool yes(void *, const char *) { return true; }
static bool no(void *, const char *) { return false; }
static void count_open(void *, const char *) { opened++; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ko_ios_services services;
    services.scheme_handled = no;
    services.can_open_url = yes;
    services.open_url = count_open;
    ko_ios_set_seams(nullptr, &services);

    std::string url((const char *)data, strnlen((const char *)data, size));
    char scheme[32];
    memset(scheme, 'x', sizeof(scheme));
    if (ko_ios_url_scheme(url.c_str(), scheme, sizeof(scheme))) {
        size_t n = strnlen(scheme, sizeof(scheme));
        if (n == 0 || n >= sizeof(scheme) || url.size() <= n || url[n] != ':') abort();
        for (size_t i = 0; i < n; i++) {
            char c = scheme[i], u = url[i];
            if (c >= 'A' && c <= 'Z') abort();
            if (u != c && u != c - 'a' + 'A') abort();
        }
    }
    int before = opened;
    if (ko_ios_navigation_decision(url.c_str(), false) != 1 || opened != before) abort();
    if (ko_ios_navigation_decision(url.c_str(), true) != 1) abort();
    if (opened != before) {
        static const char *const five[] = {"mailto", "tel", "sms", "itms-apps", "itms-appss"};
        bool known = false;
        for (const char *s : five) known = known || strcmp(scheme, s) == 0;
        if (!known) abort();
    }
    return 0;
}
