// Every buffer of the module is taken here, from the system allocator. A build made for the
// allocation-failure tests can make the Nth allocation fail (see alloc.cpp).
#pragma once

#include <cstddef>

// Never returns null for a successful zero-byte request, so that null always means failure.
void *moduleAlloc(size_t bytes, bool zeroed);
