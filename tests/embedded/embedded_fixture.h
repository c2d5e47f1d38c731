#pragma once
#include "ko_embedded.h"

#define KO_FIXTURE_SCRIPTS 20
#define KO_FIXTURE_SIZE 512

// Names and texts of the replacement table; texts are padded with blanks.
extern char fixture_names[KO_FIXTURE_SCRIPTS][32];
extern char fixture_data[KO_FIXTURE_SCRIPTS][KO_FIXTURE_SIZE];
