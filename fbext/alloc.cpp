#include "alloc.h"

#include "vorn-basic.h"

#include <cstdlib>

#ifdef FBEXT_FAULT_INJECTION
// Test builds only: when set to N > 0, the Nth allocation from now fails (then it disarms).
FBEXT_EXPORT int32_t fbextFailAllocation;
int32_t fbextFailAllocation;

static bool injectedFailure()
{
    return fbextFailAllocation > 0 && --fbextFailAllocation == 0;
}
#else
static bool injectedFailure() { return false; }
#endif

void *moduleAlloc(size_t bytes, bool zeroed)
{
    if (injectedFailure())
        return nullptr;
    if (bytes == 0)
        bytes = 1;
    return zeroed ? calloc(bytes, 1) : malloc(bytes);
}
