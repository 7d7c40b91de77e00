// A buffer whose last byte sits right before an unmapped page, so that any read or write past its
// end faults, whatever the sanitizers see.
#pragma once

#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes) : bytes_(bytes)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = ((bytes + page - 1) / page + 1) * page;
        base_ = static_cast<unsigned char *>(
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + mapped_ - page, page, PROT_NONE);
    }
    ~GuardedBuffer() { munmap(base_, mapped_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    unsigned char *data() { return base_ + mapped_ - static_cast<size_t>(sysconf(_SC_PAGESIZE)) - bytes_; }
    size_t size() const { return bytes_; }

private:
    size_t bytes_;
    size_t mapped_;
    unsigned char *base_;
};
