// Small types shared by every unit, the export marker, and the fatal-error helpers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef unsigned char byte_t;
typedef char bool_t;  // one-byte truth value: 1 true, 0 false

// Everything of ours is hidden by default; this marks the few names native code may link to.
#define FBEXT_EXPORT extern "C" __attribute__((visibility("default")))

FBEXT_EXPORT void hexDump(const void *d, int len, bool_t showAddr);
FBEXT_EXPORT void __my_assert(const char *text, const char *file, const char *funct, int line)
    __attribute__((noreturn));
FBEXT_EXPORT void _pdie(const char *funct, const char *fmt, ...)
    __attribute__((noreturn, format(printf, 2, 3)));
FBEXT_EXPORT void _die(const char *funct, const char *fmt, ...)
    __attribute__((noreturn, format(printf, 2, 3)));
