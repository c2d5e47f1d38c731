// The graphics call log: korvan_gllog.txt, the text of a standalone program that
// replays every graphics call. Used by the OpenGL implementation only.
#pragma once
#include <cstddef>

#include "ko_logging.h"

#define KO_GLLOG_FILE_NAME "korvan_gllog.txt"

// The families of GL constants the log writes by name.
enum ko_gl_name_family {
    KO_GLN_BLEND_EQUATION,
    KO_GLN_BLEND_FACTOR,
    KO_GLN_COMPARISON,
    KO_GLN_FACE,
    KO_GLN_STENCIL_OP,
    KO_GLN_BUFFER_TARGET,
    KO_GLN_BUFFER_USAGE,
    KO_GLN_WINDING,
    KO_GLN_SHADER_TYPE,
    KO_GLN_TYPE,
    KO_GLN_TEXTURE_TARGET,
    KO_GLN_TEXTURE_FORMAT,
    KO_GLN_TEXTURE_TYPE,
    KO_GLN_FILTER,
    KO_GLN_WRAP,
    KO_GLN_RENDERBUFFER_FORMAT,
    KO_GLN_FRAMEBUFFER_STATUS,
    KO_GLN_ATTACHMENT,
    KO_GLN_DRAW_MODE,
};

// The GL name of a converted value in its family, or null when the family lacks it.
const char *ko_gl_constant_name(ko_gl_name_family family, unsigned value);

// Small printable pieces of a statement, returned by value so they can be passed
// straight to a printf-style call.
struct ko_gllog_text {
    char s[96];
};
// The constant's name; an unknown value is written as its number with the marker
// "<UNKNOWN GL CONSTANT>" in a comment, so the replay still compiles.
ko_gllog_text ko_gllog_constant(ko_gl_name_family family, unsigned value);
// "%f" (or "%0.2f" with two decimals); NaN and infinities as expressions a C++
// compiler accepts.
ko_gllog_text ko_gllog_float(double v, int decimals = 6);
// The key of an address in the replay's ptr map: 0 for null.
ko_gllog_text ko_gllog_address(const void *p);

// True while lines are written: the file is open, logging is on and frames remain.
bool ko_gllog_active();
// Writes formatted text (the format carries its own line feeds) and flushes.
void ko_gllog_write(const char *fmt, ...) KO_PRINTF_LIKE(1, 2);
// Writes a data dump line: ptr[address] = (void*)"\x..";  Nothing for null data.
void ko_gllog_dump(const void *data, size_t size);
// A newly allocated copy of text that cannot end a /* */ comment early.
char *ko_gllog_comment_safe(const char *text);

// ko_init_gl: (re)opens the file and writes the program header; exits the process
// when the file cannot be opened.
void ko_gllog_open();
// ko_destroy_gl: the two closing lines, written whatever the frame budget.
void ko_gllog_write_footer();
