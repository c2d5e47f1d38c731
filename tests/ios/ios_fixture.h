// An iOS host launched over the fakes: a bundle directory holding the given main.lua,
// the engine made by the core, the recording GL stand-in as the graphics layer.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gl_fake.h"
#include "ios_fake.h"
#include "ko_lua.h"

class IosHostTest : public ::testing::Test {
  public:
    static std::vector<std::string> &log();

  protected:
    std::string bundle;
    void SetUp() override;
    void TearDown() override;

    // Writes the files into the bundle, then runs the launch.
    void write(const std::string &name, const std::string &text);
    void launch(const std::string &main_lua);
    // Tears the launched host down and starts from fresh fakes, same bundle.
    void relaunch_state();
    // One redraw after the clock moved ms milliseconds.
    void frame(double ms);

    lua_State *L();
    // Runs code in the engine; "" or the error message.
    std::string run(const std::string &code);
    double number(const std::string &expr);
    std::string text(const std::string &expr);
    // Runs tests/ios/lua/<name> with the test library; the number of failures.
    int run_lua_tests(const std::string &name);

    int flushes();  // frames presented by the graphics layer
};

// The globals Lua tests drive the fakes through (fake_set, fake_calls, ...).
void ios_register_fake_functions(lua_State *L);
