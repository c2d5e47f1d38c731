// The Windows program's own pieces: its entry point splits the UTF-16 command line
// into UTF-8 arguments, and the file helpers turn UTF-8 paths into UTF-16 ones.
// The command-line splitting is plain char code and builds everywhere.
#pragma once

// The desktop host's entry: main calls it, and so does WinMain (C++ forbids
// calling main). The desktop one ends the process itself.
int ko_desktop_main(int argc, char **argv);

// Counts the arguments of a UTF-8 command line. With an array it also stores them:
// each argument is cut off in place and the array gets a null after the last one.
// The first argument is the program path as the command line gives it.
int parse_command_line(char *cmdline, char **argv);
// Removes, in place, every backslash that stands directly before a double quote.
void unescape_quotes(char *arg);

#if defined(_WIN32)
#include <wchar.h>

// Newly allocated (malloc), or null when the text does not convert; invalid UTF-8
// is refused rather than opened as some other name.
wchar_t *utf8_to_wide(const char *utf8);
char *wide_to_utf8(const wchar_t *wide);

// The system's open-file dialog; the chosen path in UTF-8 (malloc), or null.
char *ko_open_file_dialog();
#endif
