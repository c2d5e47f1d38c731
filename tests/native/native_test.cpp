// Native functions registered through the simple interface, called from scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko_engine.h"
#include "ko_test_host.h"
#include "korvan_simple_lua.h"

// Copies of the argument structs from the latest call. A string in them is still a pointer that
// may end with the call, so seen_texts keeps the characters.
static std::vector<ko_simple_lua_value> seen;
static std::vector<std::string> seen_texts;
static ko_simple_lua_value next_result;

// Stores what it was given and returns next_result, which a test sets beforehand to choose the
// result the script sees.
static ko_simple_lua_value record(int count, ko_simple_lua_value *args) {
    seen.assign(args, args + count);
    seen_texts.clear();
    // Arguments that are no strings add an empty text, so both vectors share one index.
    for (int i = 0; i < count; i++)
        seen_texts.push_back(args[i].type == KO_SIMPLE_LUA_STRING ? args[i].value.string : "");
    return next_result;
}

struct NativeTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    void SetUp() override {
        e = ko_init_engine(true, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        // Registration finds the Lua state through the host, so this has to come before a test
        // registers something.
        ko_test_host_set_global_lua_state(L);
        seen.clear();
        // next_result is static and would otherwise carry over from the test before.
        next_result.type = KO_SIMPLE_LUA_NIL;
    }
    void TearDown() override {
        // Cleared first, so the host does not keep a pointer to a closed state.
        ko_test_host_set_global_lua_state(nullptr);
        ko_destroy_engine(e);
    }
    // The chunk's result as type name and text.
    std::string run(const char *code) {
        if (luaL_dostring(L, code) != 0) {
            // Copied before the stack is cleared, since Lua may free the string once it is off the
            // stack.
            std::string err = lua_tostring(L, -1);
            lua_settop(L, 0);
            return "error: " + err;
        }
        // The type name is read first because lua_tostring turns a number on the stack into a
        // string in place.
        std::string r = lua_typename(L, lua_type(L, -1));
        if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) r += std::string(" ") + lua_tostring(L, -1);
        if (lua_type(L, -1) == LUA_TBOOLEAN) r += lua_toboolean(L, -1) ? " true" : " false";
        lua_settop(L, 0);
        return r;
    }
};

TEST_F(NativeTest, ArgumentsArriveByLuaType) {
    ko_simple_lua_register_function("record", record);
    EXPECT_EQ(run("return ko.record('text', 2.5, true, false, nil, {}, print, '7')"), "nil");
    ASSERT_EQ(seen.size(), 8u);
    // Text is 0, number 1, boolean 2, and 3 stands for the rest: here nil, a table and a function.
    // The '7' at the end must come as 0 although Lua could convert it.
    int want[] = {0, 1, 2, 2, 3, 3, 3, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(seen[i].type, want[i]) << "argument " << i + 1;
    EXPECT_EQ(seen_texts[0], "text");
    EXPECT_EQ(seen[1].value.number, 2.5);
    EXPECT_TRUE(seen[2].value.boolean);
    EXPECT_FALSE(seen[3].value.boolean);
    EXPECT_EQ(seen_texts[7], "7");  // a numeric text stays a text
    run("return ko.record(12)");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, KO_SIMPLE_LUA_NUMBER);  // a number is not taken for a text
    EXPECT_EQ(seen[0].value.number, 12);
}

TEST_F(NativeTest, TwentyFiveArgumentsArriveAsTwenty) {
    ko_simple_lua_register_function("record", record);
    // The first twenty are kept in order, so seen[19] is 20; the other five are dropped without an
    // error.
    run("local a = {} for i = 1, 25 do a[i] = i end return ko.record(unpack(a))");
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen[19].value.number, 20);
    // The call still reaches record with a count of 0, which empties the twenty values left in
    // seen.
    run("return ko.record()");
    EXPECT_EQ(seen.size(), 0u);
}

TEST_F(NativeTest, ResultsByType) {
    ko_simple_lua_register_function("record", record);
    next_result.type = KO_SIMPLE_LUA_STRING;
    next_result.value.string = "back";
    EXPECT_EQ(run("return ko.record()"), "string back");
    // A string result with a null pointer becomes nil, not an empty string.
    next_result.value.string = nullptr;
    EXPECT_EQ(run("return ko.record()"), "nil");
    next_result.type = KO_SIMPLE_LUA_NUMBER;
    next_result.value.number = -3.5;
    EXPECT_EQ(run("return ko.record()"), "number -3.5");
    next_result.type = KO_SIMPLE_LUA_BOOLEAN;
    next_result.value.boolean = true;
    EXPECT_EQ(run("return ko.record()"), "boolean true");
    // 42 is none of the known types, and such a result also becomes nil.
    next_result.type = 42;
    EXPECT_EQ(run("return ko.record()"), "nil");
}

TEST_F(NativeTest, RegistrationReplacesAndNeedsAnEngine) {
    ko_simple_lua_register_function("glob", record);  // replaces the engine's own entry
    next_result.type = KO_SIMPLE_LUA_NUMBER;
    next_result.value.number = 1;
    EXPECT_EQ(run("return ko.glob({})"), "number 1");
    // With no global state there is no ko table to register into. The call must simply do nothing,
    // so ko.later stays nil once the state is back.
    ko_test_host_set_global_lua_state(nullptr);
    ko_simple_lua_register_function("later", record);
    ko_test_host_set_global_lua_state(L);
    EXPECT_EQ(run("return ko.later"), "nil");
    EXPECT_EQ(lua_gettop(L), 0);
}
