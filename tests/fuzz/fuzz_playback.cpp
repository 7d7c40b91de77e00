// Recorded chunks with arbitrary headers through playvideo, interleaved with live chunks.
//   input: [w] [h] then units of [kind] [length: 2 bytes] [bytes...]; an even kind is a recorded
//   chunk (played with a wholepos from the next byte), an odd one a live chunk.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::freshModule();
    fuzz::Input in(data, size);
    const int64_t liveBefore = host27::liveObjects();
    fuzz::call("createBuffer", fuzz::ints({1 + in.byte() % 100, 1 + in.byte() % 100}));
    while (!in.empty()) {
        const uint8_t kind = in.byte();
        const size_t length = in.u16() % 2200;
        if (kind % 2 == 0) {
            const int wholepos = static_cast<int8_t>(in.byte());
            std::vector<PyObject *> args = {host27::newStr(in.bytes(length)), host27::newInt(wholepos)};
            fuzz::call("playvideo", std::move(args));
        } else {
            fuzz::call("videoSink", {host27::newStr(in.bytes(length))});
        }
        fuzz::checkCarryOver(false);
    }
    if (host27::liveObjects() != liveBefore)
        fuzz::fail("objects leaked");
    return 0;
}
