// Stand-in until the distribution tools exist: the command is recognised and its
// flags are read, but nothing is built.
#include "ko_export.h"

#include <cstdio>

bool ko_build_exports(ko_export_flags *flags) {
    (void)flags;
    fprintf(stderr, "The export command is not available in this build.\n");
    return false;
}
