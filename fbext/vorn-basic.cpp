// Fatal-error helpers for native code that loads the module; the module itself never calls them.
#include "vorn-basic.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void __my_assert(const char *text, const char *file, const char *funct, int line)
{
    printf("\n\rAssertion failed ");
    printf("(%s:%d): %s()\n \"%s\"\n\n", file, line, funct, text);
    // abort() does not flush stdio; without this the report is lost whenever stdout is a pipe or file.
    fflush(stdout);
    abort();
}

void _pdie(const char *funct, const char *fmt, ...)
{
    (void)funct;
    // Formatting may itself set errno, so the caller's error code is taken first.
    const int errorCode = errno;
    char msg[80];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    fprintf(stderr, "%s: %s (=%d)\n", msg, strerror(errorCode), errorCode);
    exit(123);
}

void _die(const char *funct, const char *fmt, ...)
{
    char msg[800];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    fprintf(stderr, "[%s()]: %s\n", funct, msg);
    exit(123);
}
