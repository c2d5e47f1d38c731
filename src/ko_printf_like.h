// Lets the compiler check printf-style formats of our own functions.
#pragma once

#if defined(__GNUC__)
#define KO_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define KO_PRINTF_LIKE(f, a)
#endif
