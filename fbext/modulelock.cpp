#include "modulelock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

ModuleLock moduleLock;

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

void ModuleLock::lockContended()
{
    // Marks the lock contended before sleeping, so the holder's unlock wakes a waiter; a thread
    // that finds it free takes it as contended, since others may still sleep on it.
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree)
        syscall(SYS_futex, reinterpret_cast<int *>(&state_), FUTEX_WAIT_PRIVATE, kHeldWithWaiters, nullptr, nullptr, 0);
}

void ModuleLock::wakeOne()
{
    syscall(SYS_futex, reinterpret_cast<int *>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
