// Sequences of method calls with arbitrary integers and floats.
//   input: a list of [operation] [arguments...], arguments read as the operation needs them.
#include "fuzz_support.h"

namespace {

// Mostly small sizes, so that stores are cheap to make, with arbitrary 32-bit values mixed in.
int32_t size(fuzz::Input &in)
{
    const uint8_t how = in.byte();
    // About four in five draws fall between -20 and 279, so zero and negative sizes come up often
    // as well. The rest may be any 32-bit value.
    return how < 200 ? static_cast<int32_t>(in.u16() % 300) - 20 : in.i32();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size_)
{
    fuzz::freshModule();
    fuzz::Input in(data, size_);
    // The baseline is taken after the module is reset and before the first call, so the check at
    // the end covers just what this sequence creates.
    const int64_t liveBefore = host27::liveObjects();
    fuzz::call("createBuffer", fuzz::ints({0, 0}));
    // The cap of 64 steps bounds the time that a long input can take.
    for (int step = 0; step < 64 && !in.empty(); step++) {
        // The modulus must match the number of operations; changing it gives existing inputs
        // another meaning.
        switch (in.byte() % 10) {
        case 0:
            // Braced lists are evaluated from left to right, so the input bytes always go to the
            // same arguments and a failure can be replayed.
            fuzz::call("createBuffer", fuzz::ints({size(in), size(in)}));
            break;
        case 1:
            fuzz::call("clearbuffer", fuzz::ints({size(in), size(in)}));
            break;
        case 2:
            fuzz::call("getChanges", fuzz::ints({size(in), size(in)}));
            break;
        case 3: {
            std::vector<PyObject *> args = fuzz::ints({size(in), size(in), size(in), size(in)});
            args.push_back(host27::newFloat(in.f32()));
            // The sum itself is dropped; computing it makes the callback go through the returned
            // object.
            fuzz::call("toRGBString", std::move(args), [](PyObject *pair) { (void)fuzz::checksum(pair); });
            break;
        }
        case 4:
            fuzz::call("getBlackEdges", fuzz::ints({size(in), size(in)}));
            break;
        case 5:
            fuzz::call("setChangedArray", {});
            break;
        case 6:
            fuzz::call("toGreyscale", fuzz::ints({in.byte() % 2}));
            break;
        case 7:
            fuzz::call("findrechead", {host27::newStr(in.bytes(in.byte() % 20))});
            break;
        case 8: {
            std::vector<PyObject *> args = {host27::newStr(in.bytes(in.u16() % 1100))};
            args.push_back(host27::newInt(size(in)));
            fuzz::call("videoSink", std::move(args));
            break;
        }
        default:
            fuzz::call("getStats", {});
            break;
        }
        // This runs after each operation, so a failure points to the step that caused it.
        fuzz::checkCarryOver(true);
    }
    if (host27::liveObjects() != liveBefore)
        fuzz::fail("objects leaked");
    return 0;
}
