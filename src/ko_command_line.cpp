// The windowed Windows program's command-line splitting: plain char code, so it
// builds and is tested everywhere.
#include "ko_windows.h"

// The same six characters as isspace in the C locale, without its locale and its
// trouble with negative chars (UTF-8 bytes above 0x7f).
static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A quoted argument runs to the next quote that no backslash escapes (or to the end
// of the line); an unquoted one to the next blank, so a quote inside it does not
// group. Backslashes are not doubled: only one standing before a quote is special.
int parse_command_line(char *cmdline, char **argv) {
    int argc = 0;
    char *p = cmdline;
    while (*p) {
        while (is_blank(*p)) p++;
        char *arg = nullptr;
        if (*p == '"') {
            p++;
            if (*p) {
                arg = p;
                while (*p && !(*p == '"' && p[-1] != '\\')) p++;
            }
        } else if (*p) {
            arg = p;
            while (*p && !is_blank(*p)) p++;
        }
        if (arg) {
            if (argv) argv[argc] = arg;
            argc++;
        }
        if (*p) {
            if (argv) *p = 0;
            p++;
        }
        if (argv && arg) unescape_quotes(arg);
    }
    if (argv) argv[argc] = nullptr;
    return argc;
}

void unescape_quotes(char *arg) {
    char *out = arg;
    for (char *in = arg; *in; in++) {
        if (in[0] == '\\' && in[1] == '"') continue;
        *out++ = *in;
    }
    *out = 0;
}
