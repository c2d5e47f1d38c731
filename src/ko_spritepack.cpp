// Stand-in until the distribution tools exist: the command is recognised, nothing
// is packed.
#include "ko_spritepack.h"

#include <cstdio>

int ko_pack_sprites(int argc, char **argv) {
    (void)argc;
    (void)argv;
    fprintf(stderr, "The pack command is not available in this build.\n");
    return 0;
}
