// The save loader on arbitrary file contents, in both formats: ko.load_state must
// return (a value or nil) within its bounds, leave the engine as it found it (string
// methods, allocator, no hook), and a value it loaded must save and load again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_engine.h"
#include "ko_logging.h"
#include "ko_test_host.h"

static std::string data_dir;

static void discard_log(const char *) {}

static const char *check_script = R"(
    local format = ...
    local value = ko.load_state("fuzz", format)
    if ("ab"):rep(2) ~= "abab" then return "string methods lost" end
    if debug.gethook() then return "a hook was left behind" end
    if value ~= nil then
        -- A Lua value can hold a cycle or a function, which saves refuse or cannot
        -- write; a value read from JSON always saves and loads again, but for a NaN
        -- (from "-nan"), which JSON has no form for.
        local saved = pcall(ko.save_state, "again", value, format)
        if format == "json" and value == value and (not saved or ko.load_state("again", format) == nil) then
            return "json value did not save and load again"
        end
        if saved then ko.load_state("again", format) end
    end
    return nil
)";

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ko_set_log_sink(discard_log);
    data_dir = ko_test_make_temp_dir("ko_save_fuzz");
    return 0;
}

// One engine per input, so every run starts alike and the leak checker sees each
// engine's whole life.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    if (data_dir.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    FILE *f = fopen((data_dir + "/fuzz.sav").c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    ko_engine *engine = ko_init_engine(false, 0, nullptr);
    if (!engine) abort();
    lua_State *L = engine->L;
    ko_test_host_set_global_lua_state(L);
    lua_getglobal(L, "ko");
    lua_pushstring(L, (data_dir + "/").c_str());
    lua_setfield(L, -2, "app_data_dir");
    lua_pop(L, 1);
    void *ud;
    lua_Alloc engine_alloc = lua_getallocf(L, &ud);
    for (const char *format : {"lua", "json"}) {
        if (luaL_loadstring(L, check_script) != 0) abort();
        lua_pushstring(L, format);
        if (lua_pcall(L, 1, 1, 0) != 0) {
            fprintf(stderr, "save_fuzz: %s load raised: %s\n", format, lua_tostring(L, -1));
            abort();
        }
        if (lua_isstring(L, -1)) {
            fprintf(stderr, "save_fuzz: %s load: %s\n", format, lua_tostring(L, -1));
            abort();
        }
        lua_settop(L, 0);
        if (lua_getallocf(L, &ud) != engine_alloc) abort();
    }
    ko_test_host_set_global_lua_state(nullptr);
    ko_destroy_engine(engine);
    return 0;
}
