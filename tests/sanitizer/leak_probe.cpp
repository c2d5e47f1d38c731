// Reads its own source through the engine and drops the buffer. Run in a sanitizer
// build with the program's suppressions linked in, the leak checker must still name
// the engine function that allocated it.
#include <cstdio>

#include "ko_util.h"

int main(int argc, char **argv) {
    size_t len = 0;
    char *data = ko_read_file(KO_PROBE_FILE, &len);
    if (!data) return 2;
    printf("read %zu bytes\n", len);
    data = nullptr;  // the leak this probe exists for
    return 0;
}
