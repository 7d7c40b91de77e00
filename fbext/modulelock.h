// The lock around the module's state (frame store, decoder state, scratch buffers): calls from
// several threads work on it one at a time. It knows nothing of the interpreter; the binding
// decides when to hold the interpreter lock beside it (see StoreAccess in extension.cpp).
#pragma once

#include <atomic>

// A futex mutex of three states (free, held, held with waiters). Not std::mutex: its try_lock is
// pthread_mutex_trylock, which the C library moved to a GLIBC_2.34 symbol, and the module may
// need nothing newer than GLIBC_2.2.5. Not recursive.
class ModuleLock {
public:
    bool tryLock()
    {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
    }
    void lock()
    {
        if (!tryLock())
            lockContended();
    }
    void unlock()
    {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters)
            wakeOne();
    }

private:
    static constexpr int kFree = 0, kHeld = 1, kHeldWithWaiters = 2;
    void lockContended();
    void wakeOne();
    std::atomic<int> state_{kFree};
};

extern ModuleLock moduleLock;
