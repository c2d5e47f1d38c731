// A replacement table of embedded files, so tests can make start-up scripts fail.
#include "embedded_fixture.h"

char fixture_names[KO_FIXTURE_SCRIPTS][32];
char fixture_data[KO_FIXTURE_SCRIPTS][KO_FIXTURE_SIZE];

extern const ko_embedded_file ko_embedded_files[] = {
#define ENTRY(i) {fixture_names[i], fixture_data[i], KO_FIXTURE_SIZE - 1}
    ENTRY(0),  ENTRY(1),  ENTRY(2),  ENTRY(3),  ENTRY(4),  ENTRY(5),  ENTRY(6),
    ENTRY(7),  ENTRY(8),  ENTRY(9),  ENTRY(10), ENTRY(11), ENTRY(12), ENTRY(13),
    ENTRY(14), ENTRY(15), ENTRY(16), ENTRY(17), ENTRY(18), ENTRY(19),
#undef ENTRY
    {nullptr, nullptr, 0},
};
