// Which of the game's languages to use: the one forced with -lang, else the host's
// preferred one, matched against the supported list of conf.lua.
#pragma once
#include "ko_lua.h"

// The best match for tag in list (any separators; null means none): a newly
// allocated text the caller frees.
char *ko_get_supported_language(const char *tag, const char *list);
