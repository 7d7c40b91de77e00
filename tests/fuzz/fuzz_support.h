// Shared pieces of the fuzz targets: the module's 2.7 flavour, linked in and called through its
// method table by the stand-in host, as an application would call it, and a reader that turns
// the fuzzer's bytes into arguments.
#pragma once

#include "decoder.h"
#include "framestore.h"
#include "host27.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" void initfbext(void);

namespace fuzz {

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    int32_t i32() { return static_cast<int32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
    float f32()
    {
        const uint32_t bits = static_cast<uint32_t>(i32());
        float value;
        memcpy(&value, &bits, 4);
        return value;
    }
    std::string bytes(size_t n)
    {
        n = n < left() ? n : left();
        std::string out(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return out;
    }
    std::string rest() { return bytes(left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] inline void fail(const char *what)
{
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

// Each input starts from a fresh module state, so that a finding reproduces from its input alone.
inline void freshModule()
{
    static bool initialised = false;
    if (!initialised) {
        initfbext();
        initialised = true;
    }
    resetCarryOver();
    statsPadding = statsBogus = 0;
    HasFirstTile = 0;
}

// Calls a method; a failure must carry a proper exception. The result is released, after
// `inspect` has looked at it.
template <typename Inspect> inline void call(const char *method, std::vector<PyObject *> args, Inspect &&inspect)
{
    PyObject *result = host27::call(method, std::move(args));
    if (!result) {
        const std::string type = host27::errorType();
        if (type != "ValueError" && type != "MemoryError" && type != "OverflowError" && type != "TypeError")
            fail((std::string(method) + " failed with " + type + ": " + host27::errorMessage()).c_str());
        host27::clearError();
        return;
    }
    inspect(result);
    host27::decref(result);
}

inline void call(const char *method, std::vector<PyObject *> args)
{
    call(method, std::move(args), [](PyObject *) {});
}

// Between calls the carry-over state is empty or one cut raw record (516, 4..515); playback may
// also leave any header-restated pending state, 0 <= size <= needed <= 516.
inline void checkCarryOver(bool livePathOnly)
{
    const int32_t needed = leftoverDataNeeded, size = leftoverDataSize;
    const bool empty = needed == 0 && size == 0;
    const bool live = needed == kRawRecordBytes && size >= 4 && size <= 515;
    const bool restated = needed > 0 && needed <= kRawRecordBytes && size >= 0 && size <= needed;
    if (!(empty || live || (!livePathOnly && restated)))
        fail("inconsistent carry-over state");
}

// Reads every byte of a readout result, so the sanitizers see each one.
inline unsigned checksum(PyObject *pair)
{
    unsigned sum = 0;
    for (unsigned char c : host27::strValue(host27::items(pair)[0]))
        sum += c;
    return sum;
}

inline std::vector<PyObject *> ints(std::initializer_list<int64_t> values)
{
    std::vector<PyObject *> out;
    for (int64_t v : values)
        out.push_back(host27::newInt(v));
    return out;
}

} // namespace fuzz
