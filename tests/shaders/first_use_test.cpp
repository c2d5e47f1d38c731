// The built-in programs in the running desktop host: a read before the first window
// raises, since there is no graphics layer to compile on yet, and stores nothing; the
// same read succeeds once a window exists.
#include <gtest/gtest.h>

#include <string>

#include "host_fixture.h"

class FirstUse : public HostTest {};

TEST_F(FirstUse, ProgramsNeedAWindow) {
    ASSERT_TRUE(start(
        "ok_before, err_before = pcall(function() return ko.shaders.texture2d end)\n"
        "kept_before = rawget(ko.shaders, 'texture2d')\n"
        "rect_ok, rect_err = pcall(ko.rect, 0, 0, 1, 1)\n"
        "win = ko.window{}\n"));
    EXPECT_EQ(host_eval("return ok_before"), "false");
    EXPECT_NE(host_eval("return err_before").find("you need to create a window before creating a shader program"),
              std::string::npos)
        << host_eval("return err_before");
    EXPECT_EQ(host_eval("return kept_before"), "nil");
    EXPECT_EQ(host_eval("return rect_ok"), "false");
    EXPECT_NE(host_eval("return rect_err").find("you need to create a window before creating a shader program"),
              std::string::npos);
    EXPECT_EQ(host_eval("return ko.type(ko.shaders.texture2d)"), "program");
    EXPECT_EQ(host_eval("return rawequal(ko.shaders.texture2d, rawget(ko.shaders, 'texture2d'))"), "true");
    EXPECT_EQ(host_eval("return ko.type(ko.rect(0, 0, 1, 1))"), "program_node");
    EXPECT_TRUE(frame());
}
