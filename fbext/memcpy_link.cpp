// The module is linked with --wrap=memcpy, so every memcpy it calls, the bundled C++ runtime's
// included, comes here and binds to the first memcpy of the x86-64 C library. The newer one
// (GLIBC_2.14) would keep the module from loading on systems older than glibc 2.14, which the
// interpreters it serves still run on. The old symbol copies correctly for non-overlapping
// buffers, which is all memcpy promises.
#include <cstring>

__asm__(".symver memcpy, memcpy@GLIBC_2.2.5");

extern "C" __attribute__((visibility("hidden"))) void *__wrap_memcpy(void *to, const void *from, size_t bytes)
{
    return memcpy(to, from, bytes);
}
