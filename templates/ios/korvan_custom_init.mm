// The application's own start-up hook: the engine's iOS host calls it once at the
// end of launch with its root view controller. Register native functions for the
// game's scripts here with ko_simple_lua_register_function, or leave it empty.
#import <UIKit/UIKit.h>

#include "korvan_simple_lua.h"

extern "C" void ko_ios_custom_init(UIViewController *root_view_controller) {
    (void)root_view_controller;
}
