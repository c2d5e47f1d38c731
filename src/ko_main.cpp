// The desktop program: start-up, frames until the game ends, then the shutdown. The
// steps live in the host (ko_backend_sdl.cpp) so that tests can drive them.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "ko_allocator.h"
#include "ko_backend_sdl.h"
#include "ko_windows.h"

int ko_desktop_main(int argc, char **argv) {
    int exit_status = 0;
    ko_tune_system_allocator();
    if (ko_sdl_start(argc, argv, &exit_status))
        while (ko_sdl_frame(&exit_status)) {
        }
    exit_status = ko_sdl_shutdown(exit_status);
    fflush(stdout);
    exit(exit_status);
}

// The windowed Windows program enters through WinMain (ko_winmain_windows.cpp).
#if !defined(KO_WINDOWED)
int main(int argc, char **argv) { return ko_desktop_main(argc, argv); }
#endif
