// ko_metal_sim DIR FRAMES: runs DIR/main.lua on the Metal build over the recording
// device for FRAMES frames and prints the device journal, one call a line.
#include <cstdio>
#include <cstdlib>

#include "metal_sim_host.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ko_metal_sim DIR FRAMES\n");
        return 2;
    }
    std::vector<std::string> journal;
    std::string error;
    bool ok = ko_metal_sim_run(argv[1], atoi(argv[2]), &journal, &error);
    for (const std::string &line : journal) printf("%s\n", line.c_str());
    if (!ok) fprintf(stderr, "ko_metal_sim: %s\n", error.c_str());
    return ok ? 0 : 1;
}
