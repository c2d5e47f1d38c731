// Stands in for the desktop host behind WinMain: ko_win_probe OUT ARG... writes the
// ARGs one per line to OUT in text mode, reads OUT back and exits 0 only when the
// bytes are those lines ended by CR LF. Anything lost between GetCommandLineW and
// the UTF-8 argument vector, or in the wide-path open, shows as a mismatch.
// Started with a blank command line it writes argv[0] to "probe-argv0.txt", which
// WinMain takes from the module path.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ko_util.h"
#include "ko_windows.h"

int ko_desktop_main(int argc, char **argv) {
    if (argc == 1) return ko_write_bin_file("probe-argv0.txt", argv[0], strlen(argv[0])) ? 0 : 6;
    if (argc < 2) return 2;
    std::string text, expected;
    for (int i = 2; i < argc; i++) {
        text += std::string(argv[i]) + "\n";
        expected += std::string(argv[i]) + "\r\n";
    }
    if (!ko_write_text_file(argv[1], text.c_str())) return 3;
    size_t len = 0;
    char *back = ko_read_file(argv[1], &len);
    if (!back) return 4;
    bool same = std::string(back, len) == expected;
    free(back);
    return same ? 0 : 5;
}
