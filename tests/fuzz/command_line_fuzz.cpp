// The windowed program's command line: whatever started the process wrote it.
// Counting and storing must agree, and every argument must lie inside the line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The line WinMain hands over is NUL-terminated UTF-8; cut at the first NUL.
    std::string line((const char *)data, strnlen((const char *)data, size));
    std::string counted = line;
    int argc = parse_command_line(&counted[0], nullptr);
    if (counted != line) abort();
    std::vector<char *> argv(argc + 1);
    std::string stored = line;
    if (parse_command_line(&stored[0], argv.data()) != argc || argv[argc]) abort();
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (a < stored.data() || a + strlen(a) > stored.data() + stored.size()) abort();
    }
    return 0;
}
