// The live path: a small frame, the stream cut into chunks as the input says, then every changed
// run read back at a scale from the input.
//   input: [w] [h] [scale] [chunk count] [chunk lengths: 2 bytes each] [stream bytes...]
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::freshModule();
    fuzz::Input in(data, size);
    const int64_t liveBefore = host27::liveObjects();
    const int w = 1 + in.byte() % 160, h = 1 + in.byte() % 130;
    const float scale = static_cast<float>(1 + in.byte() % 20) / 16.0f;
    const int chunks = in.byte() % 16;
    std::vector<size_t> lengths;
    for (int i = 0; i < chunks; i++)
        lengths.push_back(in.u16() % 1200);
    fuzz::call("createBuffer", fuzz::ints({w, h}));
    std::string stream = in.rest();
    size_t at = 0;
    for (size_t i = 0; i <= lengths.size(); i++) {
        const size_t length = i < lengths.size() ? std::min(lengths[i], stream.size() - at) : stream.size() - at;
        fuzz::call("videoSink", {host27::newStr(stream.substr(at, length))});
        at += length;
        fuzz::checkCarryOver(true);
    }
    for (int ty = 0; ty < tilesHeight; ty++) {
        fuzz::call("getChanges", fuzz::ints({ty, tilesWidth}), [&](PyObject *runs) {
            for (PyObject *run : host27::items(runs)) {
                const int64_t start = host27::intValue(host27::items(run)[0]);
                const int64_t len = host27::intValue(host27::items(run)[1]);
                std::vector<PyObject *> args = fuzz::ints({start, ty, len, 1});
                args.push_back(host27::newFloat(scale));
                fuzz::call("toRGBString", std::move(args), [](PyObject *pair) { (void)fuzz::checksum(pair); });
            }
        });
    }
    if (host27::liveObjects() != liveBefore)
        fuzz::fail("objects leaked");
    return 0;
}
