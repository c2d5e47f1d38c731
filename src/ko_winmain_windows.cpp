// The windowed program's entry: Windows hands it one UTF-16 command line, the
// desktop host wants UTF-8 arguments.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "ko_windows.h"

// The program's own path, for a command line that names nothing at all.
static char *module_path() {
    for (DWORD size = MAX_PATH;; size *= 2) {
        wchar_t *buf = (wchar_t *)malloc(size * sizeof(wchar_t));
        if (!buf) return nullptr;
        DWORD n = GetModuleFileNameW(nullptr, buf, size);
        if (n == 0) {
            free(buf);
            return nullptr;
        }
        if (n < size) {
            char *path = wide_to_utf8(buf);
            free(buf);
            return path;
        }
        free(buf);
        if (size >= 32768) return nullptr;
    }
}

static int out_of_memory() {
    fputs("out of memory\n", stderr);
    return 1;
}

// Through CP_UTF8 rather than UCS-2, so that the two halves of a surrogate pair
// (emoji, rare CJK) arrive as one character. The argument strings and their vector
// live until the process ends.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char *cmdline = wide_to_utf8(GetCommandLineW());
    if (!cmdline) return out_of_memory();
    int argc = parse_command_line(cmdline, nullptr);
    if (argc == 0) {
        cmdline = module_path();
        if (!cmdline) return out_of_memory();
        char **argv = (char **)malloc(2 * sizeof(char *));
        if (!argv) return out_of_memory();
        argv[0] = cmdline;
        argv[1] = nullptr;
        return ko_desktop_main(1, argv);
    }
    char **argv = (char **)malloc((size_t)(argc + 1) * sizeof(char *));
    if (!argv) return out_of_memory();
    parse_command_line(cmdline, argv);
    return ko_desktop_main(argc, argv);
}
