// The Python 2.7 flavour, loaded into the stand-in host: the calling conventions the real
// interpreter relies on (registration, table, flags, defaults, parser failures, references).
#include "host27.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace host27;

namespace {

// Opened once and shared by the tests, so the module's frame, map and counters carry over from one
// test to the next. Tests that depend on a frame therefore call createBuffer first.
void *moduleHandle;

// Gives results a text form that one comparison can check in full. Null becomes the pending error,
// as in "<error ValueError: ...>", lists and tuples are written out recursively, and other types,
// None among them, give just their type name. String bytes are copied in unescaped.
std::string repr(PyObject *o)
{
    if (!o)
        return "<error " + errorType() + ": " + errorMessage() + ">";
    if (o->ob_type == &intType)
        return std::to_string(intValue(o));
    if (o->ob_type == &strType)
        return "'" + strValue(o) + "'";
    if (o->ob_type == &tupleType || o->ob_type == &listType) {
        const bool list = o->ob_type == &listType;
        std::string text = list ? "[" : "(";
        for (size_t i = 0; i < items(o).size(); i++)
            text += (i ? ", " : "") + repr(items(o)[i]);
        return text + (list ? "]" : ")");
    }
    return o->ob_type->tp_name;
}

// Calls a method and gives the result as text, releasing every object it made.
std::string callRepr(const char *method, std::vector<PyObject *> args)
{
    PyObject *result = call(method, std::move(args));
    // The text is made before the release, which may free the object. A pending error stays set
    // until the next call clears it.
    std::string text = repr(result);
    decref(result);
    return text;
}

// Gives direct access to a global of the module by its symbol name, so tests can read it and also
// write to it. T must match the variable's real type, because dlsym returns only an address and
// nothing here can check it.
template <typename T> T &moduleVariable(const char *name)
{
    void *address = dlsym(moduleHandle, name);
    if (!address)
        abort();
    return *static_cast<T *>(address);
}

// Compares the host's object count before and after each test, so a leak is reported by the test
// that caused it. Whatever a test creates must be released before it ends.
class Host27 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The module is loaded only if it is not yet there, so setting the suite up again does not
        // register it twice.
        if (!moduleHandle)
            moduleHandle = loadModule(FBEXT27_PATH);
        ASSERT_NE(moduleHandle, nullptr);
    }
    void SetUp() override { objectsBefore = liveObjects(); }
    void TearDown() override { EXPECT_EQ(liveObjects(), objectsBefore) << "objects leaked"; }
    int64_t objectsBefore = 0;
};

// What one entry of the module's method table is expected to hold.
struct MethodRow {
    const char *name;
    int flags;
    const char *doc;
};

// The order counts: the entries are compared with the module's table one by one.
const MethodRow kMethodTable[] = {
    {"createBuffer", kMethVarargs, "Creates framebuffer memory"},
    {"videoSink", kMethVarargs, "Process video data"},
    {"record", kMethNoargs, "Recording"},
    {"setChangedArray", kMethNoargs, "Set changedarray to 1"},
    {"clearbuffer", kMethVarargs, "Reset framebuffer to 0"},
    {"playvideo", kMethVarargs, "Playback video"},
    {"findrechead", kMethVarargs, "Find recording head file"},
    {"removefiles", kMethVarargs, "Remove old raw data files"},
    {"toRGBString", kMethVarargs, "Read tiles in a row with resizing"},
    {"getChanges", kMethVarargs, "Return how many tiles have changed in a row"},
    {"toGreyscale", kMethVarargs, "Turns image to greyscale"},
    {"getStats", kMethVarargs, "Return some statistics"},
    {"getBlackEdges", kMethVarargs, "# of black pixels on four sizes; needs (w,h) of active area."},
};

TEST_F(Host27, RegistersOnceWithTheClassicInterface)
{
    // Relies on the fixture loading the module a single time.
    EXPECT_EQ(registration.calls, 1);
    EXPECT_EQ(registration.name, "fbext");
    EXPECT_EQ(registration.doc, nullptr);
    EXPECT_EQ(registration.self, nullptr);
    EXPECT_EQ(registration.apiver, 1013);
}

TEST_F(Host27, MethodTableInOrderWithFlagsAndDocs)
{
    const PyMethodDef *def = registration.methods;
    for (const MethodRow &row : kMethodTable) {
        // An assertion rather than an expectation: going on past the terminating entry would read
        // beyond the table.
        ASSERT_NE(def->ml_name, nullptr) << "table ends before " << row.name;
        EXPECT_STREQ(def->ml_name, row.name);
        EXPECT_EQ(def->ml_flags, row.flags) << row.name;
        EXPECT_STREQ(def->ml_doc, row.doc) << row.name;
        EXPECT_NE(def->ml_meth, nullptr) << row.name;
        def++;
    }
    // After the last row def stands on the terminator, whose fields are all null or zero. The
    // message prints ml_name only when the check fails, and then it is not null.
    EXPECT_EQ(def->ml_name, nullptr) << "unexpected method " << def->ml_name;
    EXPECT_EQ(def->ml_meth, nullptr);
    EXPECT_EQ(def->ml_flags, 0);
    EXPECT_EQ(def->ml_doc, nullptr);
}

// A method that returns None must take a reference for its caller. Were one to return it without,
// each call would lower the count by one, until decref aborts on the last reference.
TEST_F(Host27, NoneResultsAreFreshReferences)
{
    const Py_ssize_t before = noneRefcount();
    std::vector<PyObject *> results;
    results.push_back(call("createBuffer", {newInt(32), newInt(16)}));
    results.push_back(call("setChangedArray", {}));
    results.push_back(call("clearbuffer", {newInt(16), newInt(16)}));
    for (PyObject *result : results)
        EXPECT_EQ(result, &_Py_NoneStruct);
    // The three results are still held here, so the count is up by exactly three; releasing them
    // must bring it back.
    EXPECT_EQ(noneRefcount(), before + 3);
    for (PyObject *result : results)
        decref(result);
    EXPECT_EQ(noneRefcount(), before);
}

// The arguments come from a function, so a row's objects exist only once the row is run, and call
// then takes them over.
struct ParserFailure {
    const char *method;
    std::vector<PyObject *> (*args)();
    const char *error;
};

// Rows cover integers one beyond each end of the int range, wrong types, and too few or too many
// arguments. For record and setChangedArray the refusal comes from call itself, because methods
// flagged kMethNoargs take none; the module is not entered.
TEST_F(Host27, ParserFailuresComeFromTheParser)
{
    const ParserFailure rows[] = {
        {"createBuffer", [] { return std::vector<PyObject *>{newInt(2147483648LL), newInt(16)}; }, "OverflowError"},
        {"createBuffer", [] { return std::vector<PyObject *>{newInt(-2147483649LL), newInt(16)}; }, "OverflowError"},
        {"createBuffer", [] { return std::vector<PyObject *>{newStr("16"), newInt(16)}; }, "TypeError"},
        {"createBuffer", [] { return std::vector<PyObject *>{newFloat(16.0), newInt(16)}; }, "TypeError"},
        {"createBuffer", [] { return std::vector<PyObject *>{newInt(16)}; }, "TypeError"},
        {"createBuffer", [] { return std::vector<PyObject *>{newInt(16), newInt(16), newInt(1)}; }, "TypeError"},
        {"videoSink", [] { return std::vector<PyObject *>{newInt(1)}; }, "TypeError"},
        {"videoSink", [] { return std::vector<PyObject *>{newStr(""), newInt(0), newInt(0)}; }, "TypeError"},
        {"playvideo", [] { return std::vector<PyObject *>{}; }, "TypeError"},
        {"record", [] { return std::vector<PyObject *>{newInt(1)}; }, "TypeError"},
        {"toRGBString", [] { return std::vector<PyObject *>{newInt(0)}; }, "TypeError"},
        {"toRGBString", [] { return std::vector<PyObject *>{newInt(0), newInt(0), newInt(1), newInt(1), newStr("1")}; },
         "TypeError"},
        {"getChanges", [] { return std::vector<PyObject *>{newInt(0), newInt(1LL << 31)}; }, "OverflowError"},
        {"toGreyscale", [] { return std::vector<PyObject *>{newInt(1), newInt(1)}; }, "TypeError"},
        {"removefiles", [] { return std::vector<PyObject *>{newStr("d"), newInt(1), newInt(1)}; }, "TypeError"},
        {"setChangedArray", [] { return std::vector<PyObject *>{newInt(1)}; }, "TypeError"},
    };
    for (const ParserFailure &row : rows) {
        EXPECT_EQ(call(row.method, row.args()), nullptr) << row.method;
        EXPECT_EQ(errorType(), row.error) << row.method << ": " << errorMessage();
    }
}

TEST_F(Host27, RangeFailuresRaiseValueErrorAndKeepTheStore)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(32), newInt(16)}), "NoneType");
    EXPECT_EQ(callRepr("createBuffer", {newInt(5000), newInt(480)}), "<error ValueError: frame size out of range>");
    EXPECT_EQ(callRepr("clearbuffer", {newInt(-1), newInt(16)}), "<error ValueError: frame size out of range>");
    EXPECT_EQ(callRepr("clearbuffer", {newInt(48), newInt(16)}),
              "<error ValueError: frame size exceeds the allocated frame>");
    // The frame is still the 32 by 16 one: the refused sizes changed neither its width nor its
    // tile count, 32 / 16 = 2.
    EXPECT_EQ(moduleVariable<int32_t>("frameWidth"), 32);
    EXPECT_EQ(moduleVariable<int32_t>("tilesWidth"), 2);
    EXPECT_EQ(callRepr("videoSink", {newStr("abcd"), newInt(5)}), "<error ValueError: args are out of range>");
}

TEST_F(Host27, OptionalArgumentsTakeTheirDefaults)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(32), newInt(16)}), "NoneType");
    // A flat tile (1, 0) of colour 0xF800, with the first-tile bit.
    const std::string flatTile("\x00\xF8\x01\xC0", 4);
    // Leaving the second argument out must give the same as passing 0. A value of 4, the length of
    // the string, is still accepted but leaves nothing to decode, while the 5 in the test above is
    // refused.
    EXPECT_EQ(callRepr("videoSink", {newStr(flatTile)}), "(0, 1)");
    EXPECT_EQ(callRepr("videoSink", {newStr(flatTile), newInt(0)}), "(0, 1)");
    EXPECT_EQ(callRepr("videoSink", {newStr(flatTile), newInt(4)}), "(0, 0)");
    // Tiles are 16 pixels wide, so index 16 is the first pixel of tile 1 and index 15 the last of
    // tile 0 in the top row. The red of 0xF800 ends up as F8 in the lowest byte, with FF in the
    // highest; tile 0 stays untouched.
    const uint32_t *frame = moduleVariable<uint32_t *>("frameBuffer");
    EXPECT_EQ(frame[16], 0xFF0000F8u);
    EXPECT_EQ(frame[15], 0u);
}

TEST_F(Host27, ReadoutDefaultsAndResults)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(32), newInt(32)}), "NoneType");
    const std::string one = callRepr("toRGBString", {newInt(1), newInt(1)});
    // The last nine characters are the size pair and the bracket that closes the result, so the
    // pixel bytes before them need not be spelled out.
    EXPECT_EQ(one.substr(one.size() - 9), "(16, 16))");
    // Spelling out 1, 1 and 1.0 must change nothing, which fixes the three defaults.
    EXPECT_EQ(one, callRepr("toRGBString", {newInt(1), newInt(1), newInt(1), newInt(1), newFloat(1.0)}));
    // The integer 0 passes the parser, which accepts an int for a float, and is then refused by
    // the method's range check. The limit is 1 / 16 = 0.0625, one pixel of a tile.
    const std::string zeroScale = callRepr("toRGBString", {newInt(0), newInt(0), newInt(2), newInt(2), newInt(0)});
    EXPECT_EQ(zeroScale, "<error ValueError: scale out of range: a tile must keep at least one pixel (scale >= 0.0625)>");
    // A frame of 32 pixels has tiles 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(callRepr("toRGBString", {newInt(2), newInt(0)}), "<error ValueError: top-left x,y out of range>");
    EXPECT_EQ(callRepr("getChanges", {newInt(2), newInt(1)}), "<error ValueError: args are out of range>");
}

// Entries 1 0 1 1 of a 4-tile row; the Nth object call fails (the list, a tuple, an append).
// The runs were taken out of the map before the first object, and go back when the list fails.
TEST_F(Host27, GetChangesFailuresReleaseEverythingAndLoseNoChange)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(64), newInt(16)}), "NoneType");
    uint8_t *map = moduleVariable<uint8_t *>("changedArray");
    // Entries 1 0 1 1 form two runs, so a full call makes five object calls: the list, then a
    // tuple and an append for each run. Each of them fails once.
    for (int failAt = 1; failAt <= 5; failAt++) {
        memcpy(map, "\1\0\1\1", 4);
        failObjectCall = failAt;
        EXPECT_EQ(callRepr("getChanges", {newInt(0), newInt(4)}), "<error MemoryError: >") << failAt;
        EXPECT_EQ(std::vector<uint8_t>(map, map + 4), std::vector<uint8_t>({1, 0, 1, 1})) << failAt;
        // Checked inside the loop too, so that a leak names the step that failed.
        EXPECT_EQ(liveObjects(), objectsBefore) << failAt;
    }
    failObjectCall = 0;
    // With no failure the runs come out as start and length, (0, 1) and (2, 2), and only now are
    // the map entries cleared.
    EXPECT_EQ(callRepr("getChanges", {newInt(0), newInt(4)}), "[(0, 1), (2, 2)]");
    EXPECT_EQ(std::vector<uint8_t>(map, map + 4), std::vector<uint8_t>(4, 0));
}

// The pixel string is made before the tuple that holds it; either failing releases both.
TEST_F(Host27, ReadoutFailuresReleaseThePixels)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(32), newInt(32)}), "NoneType");
    // A readout makes two object calls, so these two steps cover each place where it can run out
    // of memory.
    for (int failAt = 1; failAt <= 2; failAt++) {
        failObjectCall = failAt;
        EXPECT_EQ(callRepr("toRGBString", {newInt(0), newInt(0)}), "<error MemoryError: >") << failAt;
        EXPECT_EQ(liveObjects(), objectsBefore) << failAt;
    }
    failObjectCall = 0;
}

// Long pixel work lets the interpreter lock go, short work keeps it; the host aborts if the module
// calls it while the lock is let go.
TEST_F(Host27, LongCallsLetTheInterpreterLockGo)
{
    // Gives 120 by 100 tiles. The readouts below use exactly that for the whole frame, and 121 to
    // go one tile beyond it.
    EXPECT_EQ(callRepr("createBuffer", {newInt(1920), newInt(1600)}), "NoneType");
    const std::string flats = std::string("\x1f\x00\x00\x40", 4);
    std::string bigChunk;
    for (int n = 0; n < 70000; n++)
        bigChunk += flats;  // 280,000 bytes of flat tiles at (0, 0)
    // A recorded chunk starts with 16 bytes of its own before the stream; zeros will do here.
    std::string recorded(16, '\0');
    recorded += bigChunk;
    // The argument objects are made along with the table, and each is released only by the call of
    // its row, so a row left out would show up as a leak.
    struct Row {
        const char *method;
        std::vector<PyObject *> args;
        int releases;
    };
    Row rows[] = {
        {"videoSink", {newStr(bigChunk)}, 1},
        {"videoSink", {newStr(flats)}, 0},
        {"playvideo", {newStr(recorded)}, 1},
        {"toRGBString", {newInt(0), newInt(0), newInt(120), newInt(100), newFloat(0.5)}, 1},
        {"toRGBString", {newInt(0), newInt(0), newInt(120), newInt(100)}, 1},
        {"toRGBString", {newInt(3), newInt(4)}, 0},
        {"toRGBString", {newInt(0), newInt(0), newInt(121), newInt(1)}, 0},  // refused before any work
        {"toGreyscale", {}, 1},
        {"getBlackEdges", {newInt(1920), newInt(1600)}, 1},
        {"getBlackEdges", {newInt(16), newInt(16)}, 0},
        {"getStats", {}, 0},
    };
    for (Row &row : rows) {
        // The counter runs on for the whole process, so only the difference over one call says
        // anything.
        const int before = interpreterReleases;
        // The row that is refused returns null, which decref accepts; its error is cleared right
        // after.
        decref(call(row.method, std::move(row.args)));
        clearError();
        EXPECT_EQ(interpreterReleases - before, row.releases) << row.method;
    }
    // Leaves a small frame behind instead of the large one, since the module's state outlives the
    // test.
    EXPECT_EQ(callRepr("createBuffer", {newInt(16), newInt(16)}), "NoneType");
}

TEST_F(Host27, AnalysisAndRecordingFiles)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(16), newInt(16)}), "NoneType");
    EXPECT_EQ(callRepr("toGreyscale", {}), "NoneType");
    EXPECT_EQ(callRepr("getBlackEdges", {newInt(16), newInt(16)}), "(0, 0, 0, 0)");
    // Three little-endian 32-bit numbers: 7, 0x12C = 300 and 0x3C = 60. The first two come back as
    // they are, and the third result is 5, equal to 300 / 60. The length is given explicitly
    // because the literal contains zero bytes.
    const std::string head("\x07\0\0\0\x2c\x01\0\0\x3c\0\0\0", 12);
    EXPECT_EQ(callRepr("findrechead", {newStr(head)}), "(7, 300, 5)");
    EXPECT_EQ(callRepr("findrechead", {newStr("short")}), "<error ValueError: head record shorter than 12 bytes>");
    // A directory that does not exist: nothing to remove, the path and count all the same.
    EXPECT_EQ(callRepr("removefiles", {newStr("/nonexistent/rec"), newInt(3), newInt(6), newInt(1)}),
              "('/nonexistent/rec/5.out', 3)");
    // Here the end, 3, lies before the start, 5, so no file name is built: the path stops at the
    // separator and the count is 3 - 5 = -2. The last argument selects the separator, a backslash
    // for 0 and a slash for the 1 used above.
    EXPECT_EQ(callRepr("removefiles", {newStr("rec"), newInt(5), newInt(3), newInt(0)}), "('rec\\', -2)");
}

TEST_F(Host27, ResultsAndStatistics)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(16), newInt(16)}), "NoneType");
    EXPECT_EQ(callRepr("getStats", {}), "(0, 0)");
    // A padding marker, then a flat tile outside the 1 x 1 grid.
    const std::string stream("\xFF\xFF\xFF\xFF", 4);
    // The second little-endian word is 0x4005: column 5, in a grid whose only column is 0.
    const std::string bogus("\x00\x00\x05\x40", 4);
    EXPECT_EQ(callRepr("videoSink", {newStr(stream)}), "(0, 0)");
    EXPECT_EQ(callRepr("videoSink", {newStr(bogus + "\x01\x02")}), "(1, 0)");
    // One padding marker and one tile outside the grid have been counted. The extra arguments are
    // accepted, and the read sets both counters back, as the next line shows.
    EXPECT_EQ(callRepr("getStats", {newInt(1), newInt(2), newInt(3)}), "(1, 1)");
    EXPECT_EQ(callRepr("getStats", {}), "(0, 0)");
    EXPECT_EQ(callRepr("record", {}), "(0, 0)");
    // Just the 16 leading bytes and no stream. The last two words, read as signed little-endian
    // numbers, are the result: 7 and 0xFFFFFFFE = -2.
    const std::string chunk = std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\xFE\xFF\xFF\xFF", 16);
    EXPECT_EQ(callRepr("playvideo", {newStr(chunk)}), "(7, -2)");
    EXPECT_EQ(callRepr("playvideo", {newStr("short")}), "<error ValueError: args are out of range>");
}

} // namespace

namespace {

// A million mixed calls, failure paths included: every object released, None's count restored.
TEST_F(Host27, SoakKeepsObjectsAndReferencesFlat)
{
    EXPECT_EQ(callRepr("createBuffer", {newInt(64), newInt(48)}), "NoneType");
    // The raw record is 4 + 512 = 516 bytes long, so n % 517 can cut it at any point, from nothing
    // at all to the whole record.
    const std::string flat("\x34\x12\x81\x40", 4), raw = std::string("\x00\x00\x02\x00", 4) + std::string(512, '\x5a');
    const std::string head("\x07\0\0\0\x2c\x01\0\0\x3c\0\0\0", 12);
    // The pointer is read once and stays good through the loop, because the only createBuffer call
    // in there asks for 5000 pixels and is refused, which keeps the store.
    uint8_t *map = moduleVariable<uint8_t *>("changedArray");
    // Both counts are taken after the set-up call, so only what the loop itself leaves behind can
    // make them differ.
    const Py_ssize_t noneBefore = noneRefcount();
    const int64_t objectsAtStart = liveObjects();
    for (int n = 0; n < 1000000; n++) {
        PyObject *result = nullptr;
        // Twelve kinds of call take turns. As 12 and 517 have no common factor, the two videoSink
        // cases each go through all 517 cut positions, every 6204 rounds.
        switch (n % 12) {
        case 0: result = call("videoSink", {newStr(flat + raw.substr(0, n % 517))}); break;
        case 1: result = call("videoSink", {newStr(raw.substr(n % 517))}); break;
        case 2: result = call("getChanges", {newInt(0), newInt(4)}); break;
        case 3:
            // The call before this one emptied the row, so these marks make two separate runs and
            // with them five object calls for the failure to fall on.
            map[1] = map[3] = 1;
            failObjectCall = 1 + n % 4;  // the list, a tuple or an append fails
            result = call("getChanges", {newInt(0), newInt(4)});
            // Switched off, so that a count not used up cannot make a later call fail.
            failObjectCall = 0;
            break;
        case 4: result = call("toRGBString", {newInt(0), newInt(0), newInt(4), newInt(3), newFloat(0.5)}); break;
        // Column 9 of a grid 4 tiles wide: the refusal is part of the mix, like the frame size in
        // the last case.
        case 5: result = call("toRGBString", {newInt(9), newInt(0)}); break;
        case 6: result = call("setChangedArray", {}); break;
        case 7: result = call("getStats", {newInt(1)}); break;
        case 8: result = call("record", {}); break;
        case 9: result = call("findrechead", {newStr(head)}); break;
        case 10: result = call("getBlackEdges", {newInt(64), newInt(48)}); break;
        default: result = call("createBuffer", {newInt(5000), newInt(1)}); break;
        }
        // Null after a refused call, which decref accepts.
        decref(result);
        clearError();
    }
    EXPECT_EQ(liveObjects(), objectsAtStart);
    EXPECT_EQ(noneRefcount(), noneBefore);
}

} // namespace
