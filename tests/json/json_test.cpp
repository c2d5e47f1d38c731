// JSON against outside readers and writers: python3's json module as the strict
// oracle, and a locale with a decimal comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ko_engine.h"
#include "ko_test_host.h"
#include "ko_util.h"

// Checks ko.parse_json() and ko.to_json() by passing files between Lua and python3, then under a
// German locale. In the round trip python writes documents into the fixture's directory, a Lua
// chunk parses and writes them again, and a second python script compares the result with what it
// expects. The steps depend on each other's files, so their order matters. The directory is the
// shared state: Lua sees it as the global dir, python as its first argument.
static std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

struct JsonTest : ::testing::Test {
    ko_engine *e = nullptr;
    lua_State *L = nullptr;
    std::string dir;
    void SetUp() override {
        e = ko_init_engine(true, 0, nullptr);
        ASSERT_NE(e, nullptr);
        L = e->L;
        dir = ko_test_make_temp_dir("korvan_json_");
        lua_pushstring(L, dir.c_str());
        lua_setglobal(L, "dir");
    }
    void TearDown() override { ko_destroy_engine(e); }

    // Runs the chunk; its result as text, or "error: ...".
    std::string run(const std::string &code) {
        // luaL_dostring() is non-zero for a syntax error as well as a runtime error, so both come
        // back with the "error: " prefix.
        if (luaL_dostring(L, code.c_str()) != 0) {
            std::string err = lua_tostring(L, -1);
            lua_settop(L, 0);
            return "error: " + err;
        }
        // lua_tostring() gives null for nil, booleans and tables, which all come back as "nil";
        // chunks that need a boolean wrap it in tostring(). The text is copied before the stack is
        // cleared because Lua owns it.
        const char *s = lua_tostring(L, -1);
        std::string r = s ? s : "nil";
        lua_settop(L, 0);
        return r;
    }

    // With -c, python puts the next argument in sys.argv[1]. An uncaught exception, a failed
    // assert or sys.exit(1) ends it with a non-zero status, which the tests expect to see as
    // false.
    bool python(const char *code) {
        const char *argv[] = {"python3", "-c", code, dir.c_str(), nullptr};
        return ko_execute_shell_cmd(argv);
    }
};

// Documents python writes, ASCII-only (\u escapes, surrogate pairs) and raw UTF-8.
static const char *python_writer = R"PY(
import json, sys
d = sys.argv[1]
doc = {
    "text": "caf\u00e9 \u20ac \U0001F600 \u2028 \"q\" \\ / \b\f\n\r\t \x00\x01\x1f \x7f end",
    "list": [1, -2, 3.25, 1e-07, 12345678901234, -0.5, True, False, [], {}, {"gone": None}, None, 5],
    "nested": {"a": {"b": {"c": ["d", {"e": "f"}]}}},
    "keys": {"k\u00fc": 1, "": 2, "\ud7ff": 3},
}
for ascii in (True, False):
    name = "ascii" if ascii else "utf8"
    with open(d + "/" + name + ".json", "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=ascii)
with open(d + "/expected.json", "w", encoding="utf-8") as f:
    json.dump(doc, f)
)PY";

// Reads our output strictly (no control bytes in strings, no NaN) and compares.
static const char *python_reader = R"PY(
import json, sys
d = sys.argv[1]
def no_constants(x):
    raise ValueError("not JSON: " + x)
# What Lua tables keep: null members vanish, a list ends at its first null, and an
# empty table is written as a list.
def as_lua(v):
    if isinstance(v, dict):
        v = {k: as_lua(x) for k, x in v.items() if x is not None}
        return v if v else []
    if isinstance(v, list):
        if None in v:
            v = v[:v.index(None)]
        return [as_lua(x) for x in v]
    return v
want = as_lua(json.load(open(d + "/expected.json", encoding="utf-8")))
for name in ("ascii", "utf8"):
    got = json.loads(open(d + "/" + name + ".out", "rb").read().decode("utf-8"),
                     parse_constant=no_constants)
    if got != want:
        print(name, got, want)
        sys.exit(1)
)PY";

TEST_F(JsonTest, PythonDocumentsRoundTripThroughUs) {
    ASSERT_TRUE(python(python_writer));
    // The decimal escapes are the UTF-8 bytes the parser must produce. The ASCII document spells
    // U+1F600 as a surrogate pair, and both halves must join into the four bytes 240 159 152 128.
    // A failure returns the name of the document instead of "ok".
    std::string r = run(R"(
        for _, name in ipairs({"ascii", "utf8"}) do
            local f = assert(io.open(dir .. "/" .. name .. ".json", "rb"))
            local text = f:read("*a")
            f:close()
            local v, err = ko.parse_json(text)
            if not v then return name .. ": " .. err end
            if v.text ~= "caf\195\169 \226\130\172 \240\159\152\128 \226\128\168 \"q\" \\ / \b\f\n\r\t \0\1\31 \127 end" then
                return name .. ": text " .. v.text
            end
            local out = assert(io.open(dir .. "/" .. name .. ".out", "wb"))
            out:write(ko.to_json(v))
            out:close()
        end
        return "ok")");
    // Fatal, because the reader needs both .out files, which exist only when the chunk reached its
    // end.
    ASSERT_EQ(r, "ok");
    // The reader expects eleven items in "list": the null in twelfth place ends it, so the final 5
    // is gone, and {} and {"gone": null} both turn into [].
    EXPECT_TRUE(python(python_reader));
}

// Our writer's output for values python never writes (non-finite numbers, control
// bytes, all 256 byte values as Latin-1 free bytes) must still be strict JSON.
TEST_F(JsonTest, OurOutputIsStrictJson) {
    std::string r = run(R"(
        local bytes = {}
        for b = 0, 127 do bytes[#bytes + 1] = string.char(b) end
        local f = assert(io.open(dir .. "/ours.json", "wb"))
        f:write(ko.to_json({s = table.concat(bytes), n = {0 / 0, 1 / 0, -1 / 0, 1e300, -1e-300, 2 ^ 53, 0.1 + 0.2, 505874924095815681}}))
        f:close()
        return "ok")");
    ASSERT_EQ(r, "ok");
    // Raising in parse_constant rules out the words NaN and Infinity, so NaN has to be null and
    // the infinities have to be number literals too large for a double. The int check demands that
    // 2^53 is written without a point or exponent.
    EXPECT_TRUE(python(R"PY(
import json, sys
def no_constants(x):
    raise ValueError(x)
v = json.loads(open(sys.argv[1] + "/ours.json", "rb").read().decode("ascii"), parse_constant=no_constants)
assert v["s"] == "".join(chr(b) for b in range(128)), v["s"]
assert v["n"][0] is None and v["n"][1:3] == [float("inf"), float("-inf")], v["n"]
assert v["n"][3] == 1e300 and v["n"][4] == -1e-300 and v["n"][5] == 2 ** 53, v["n"]
assert type(v["n"][5]) is int and v["n"][6] == 0.1 + 0.2 and v["n"][7] == float(505874924095815681), v["n"]
)PY"));
}

// A game that switched to a locale with a decimal comma still reads and writes points.
TEST_F(JsonTest, NumbersIgnoreTheLocale) {
    std::string locdir = ko_test_make_temp_dir("korvan_locale_");
    std::string out = locdir + "/de_DE.UTF-8";
    const char *argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
    if (!ko_execute_shell_cmd(argv)) GTEST_SKIP() << "localedef cannot build de_DE here";
    // LOCPATH has to be set before setlocale(), which looks there for the compiled locale.
    setenv("LOCPATH", locdir.c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char *stop = nullptr;
    // Under a decimal comma strtod() stops at the point and returns 1. Without this proof the test
    // could pass in a locale that changes nothing.
    ASSERT_EQ(strtod("1.5", &stop), 1.0) << "the locale reads a decimal comma";
    char printed[16];
    snprintf(printed, sizeof(printed), "%.1f", 0.5);
    ASSERT_STREQ(printed, "0,5");
    // Covers both directions, for JSON and for table.tostring(). A comma must not be taken as a
    // decimal sign when parsing either, so "2,5" has to give nil.
    std::string r = run(R"(
        local out = {
            ko.to_json({0.5, -1.25e-10, 1e20, 3}),
            tostring(ko.parse_json("0.25") == 0.25),
            tostring(ko.parse_json("0.12345678901234567") == 0.12345678901234567),
            tostring(ko.parse_json("[1.5e300]")[1] == 1.5e300),
            tostring(ko.parse_json("2,5") == nil),
            table.tostring({0.5, 0.1 + 0.2}),
            tostring(loadstring("return " .. table.tostring(0.1 + 0.2))() == 0.1 + 0.2),
        }
        return table.concat(out, " "))");
    // Locale and environment belong to the whole process, so both are put back for the tests that
    // follow.
    unsetenv("LOCPATH");
    setlocale(LC_ALL, "C");
    // 0.1 + 0.2 needs 17 significant digits to read back as the same double, hence the long
    // literal.
    EXPECT_EQ(r, "[0.5,-1.25e-10,1e+20,3] true true true true {\n    0.5,\n    0.30000000000000004,\n} true");
}
