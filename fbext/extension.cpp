// The Python-facing unit: every method parses its arguments, checks them in its documented
// order, calls the plain C++ code that does the work, and builds the result. Nothing else in the
// module sees a Python object.
#include "pyport.h"

#include "analysis.h"
#include "changes.h"
#include "decoder.h"
#include "framestore.h"
#include "readout.h"
#include "recfiles.h"
#include "sink.h"

#include <cstring>

namespace {

// The one way from a failure to Python: a ValueError with the fixed message, or MemoryError
// where there is none (kNoMemory).
PyObject *raiseFailure(const char *valueErrorMessage)
{
    if (!valueErrorMessage)
        return PyErr_NoMemory();
    PyErr_SetString(PyExc_ValueError, valueErrorMessage);
    return nullptr;
}

constexpr const char *kNoMemory = nullptr;

const char *failureMessage(StoreStatus status)
{
    switch (status) {
    case StoreStatus::sizeOutOfRange:
        return "frame size out of range";
    case StoreStatus::beyondCapacity:
        return "frame size exceeds the allocated frame";
    case StoreStatus::ok:
    case StoreStatus::noMemory:
        break;
    }
    return nullptr;
}

const char *failureMessage(SinkStatus status)
{
    return status == SinkStatus::argsOutOfRange ? "args are out of range" : "leftoverDataNeeded<leftoverDataSize";
}

const char *failureMessage(ReadoutStatus status)
{
    switch (status) {
    case ReadoutStatus::topLeftOutOfRange:
        return "top-left x,y out of range";
    case ReadoutStatus::widthOutOfRange:
        return "width out of range";
    case ReadoutStatus::heightOutOfRange:
        return "height out of range";
    case ReadoutStatus::scaleOutOfRange:
        return "scale out of range: a tile must keep at least one pixel (scale >= 0.0625)";
    case ReadoutStatus::ok:
    case ReadoutStatus::noMemory:
        break;
    }
    return nullptr;
}

template <typename Status> PyObject *raiseFailure(Status status) { return raiseFailure(failureMessage(status)); }

PyObject *storeOutcome(StoreStatus status)
{
    return status == StoreStatus::ok ? newNoneRef() : raiseFailure(status);
}

// Makes objects only: the runs were taken out of the store before.
PyObject *buildRunList(const TakenRuns &taken)
{
    PyObject *runs = PyList_New(0);
    if (!runs)
        return nullptr;
    int32_t cursor = 0, start, len;
    while (nextChangeRun(taken, cursor, start, len)) {
        PyObject *run = Py_BuildValue("ii", start, len);
        const bool appended = run && PyList_Append(runs, run) == 0;
        Py_DecRef(run);
        if (!appended) {
            Py_DecRef(runs);
            return nullptr;
        }
    }
    return runs;
}

PyObject *do_createBuffer(PyObject *, PyObject *args)
{
    int w, h;
    if (!PyArg_ParseTuple(args, "ii", &w, &h))
        return nullptr;
    return storeOutcome(createFrameStore(w, h));
}

PyObject *do_videoSink(PyObject *, PyObject *args)
{
    BytesArg data;
    int pos = 0;
    if (!PyArg_ParseTuple(args, FBEXT_BYTES_ARG "|i", FBEXT_BYTES_TARGET(data), &pos) || !data.take(args))
        return nullptr;
    LiveResult result;
    const SinkStatus status = feedLiveChunk(data.data(), data.size(), pos, result);
    if (status != SinkStatus::ok)
        return raiseFailure(status);
    return Py_BuildValue("ii", result.ret, result.hasfirst);
}

PyObject *do_record(PyObject *, PyObject *)
{
    return Py_BuildValue("ii", leftoverDataNeeded, leftoverDataSize);
}

PyObject *do_setChangedArray(PyObject *, PyObject *)
{
    markAllTilesChanged();
    return newNoneRef();
}

PyObject *do_clearbuffer(PyObject *, PyObject *args)
{
    int w, h;
    if (!PyArg_ParseTuple(args, "ii", &w, &h))
        return nullptr;
    return storeOutcome(clearFrameStore(w, h));
}

PyObject *do_playvideo(PyObject *, PyObject *args)
{
    BytesArg wholedata;
    int wholepos = 0;
    if (!PyArg_ParseTuple(args, FBEXT_BYTES_ARG "|i", FBEXT_BYTES_TARGET(wholedata), &wholepos) ||
        !wholedata.take(args))
        return nullptr;
    RecordedSize size;
    const SinkStatus status = playRecordedChunk(wholedata.data(), wholedata.size(), wholepos, size);
    if (status != SinkStatus::ok)
        return raiseFailure(status);
    return Py_BuildValue("ii", size.w, size.h);
}

PyObject *do_findrechead(PyObject *, PyObject *args)
{
    BytesArg temp;
    if (!PyArg_ParseTuple(args, FBEXT_BYTES_ARG, FBEXT_BYTES_TARGET(temp)) || !temp.take(args))
        return nullptr;
    if (temp.size() < kHeadRecordBytes)
        return raiseFailure("head record shorter than 12 bytes");
    const HeadRecord head = readHeadRecord(temp.data());
    return Py_BuildValue("iii", static_cast<int32_t>(head.headfile), static_cast<int32_t>(head.filesnum),
                         static_cast<int32_t>(head.moviefr));
}

PyObject *do_removefiles(PyObject *, PyObject *args)
{
    PathArg dirname;
    int prehead, curhead, macflag;
    if (!PyArg_ParseTuple(args, FBEXT_PATH_ARG "iii", FBEXT_PATH_TARGET(dirname), &prehead, &curhead, &macflag) ||
        !dirname.take(args))
        return nullptr;
    // The name ends at its first zero byte or after the bytes given, whichever comes first: a 2.7
    // buffer object is not followed by a zero byte of its own.
    const size_t nameBytes = strnlen(dirname.path(), static_cast<size_t>(dirname.size()));
    if (nameBytes > static_cast<size_t>(kMaxDirectoryBytes))
        return raiseFailure("directory name too long for the 200-byte path buffer");
    char name[kMaxDirectoryBytes + 1];
    memcpy(name, dirname.path(), nameBytes);
    name[nameBytes] = '\0';
    RemovalResult result;
    removeRawFiles(name, static_cast<uint32_t>(prehead), static_cast<uint32_t>(curhead), macflag, result);
    return dirname.buildResult(result.path, static_cast<int32_t>(strlen(result.path)), result.numbersTried);
}

PyObject *do_toRGBString(PyObject *, PyObject *args)
{
    int tx, ty, w = 1, h = 1;
    float scale = 1.0f;
    if (!PyArg_ParseTuple(args, "ii|iif", &tx, &ty, &w, &h, &scale))
        return nullptr;
    TileImage image;
    const ReadoutStatus status = readTileRect(tx, ty, w, h, scale, image);
    if (status != ReadoutStatus::ok)
        return raiseFailure(status);
    // The pixels leave scratch buffer 1 before the tuple is made: a byte string is no object the
    // collector tracks, a tuple is, and a collection's callbacks may replace that buffer.
    const PyLength length = static_cast<PyLength>(image.nw) * image.nh * 4;
    PyObject *pixels = Py_BuildValue(FBEXT_BYTES, reinterpret_cast<const char *>(image.bytes), length);
    return pixels ? Py_BuildValue("N(ii)", pixels, image.nw, image.nh) : nullptr;
}

PyObject *do_getChanges(PyObject *, PyObject *args)
{
    int ty, tw;
    if (!PyArg_ParseTuple(args, "ii", &ty, &tw))
        return nullptr;
    ChangeScan scan;
    if (!startChangeScan(ty, tw, scan))
        return raiseFailure("args are out of range");
    TakenRuns taken;
    if (!takeChangeRuns(scan, taken))
        return raiseFailure(kNoMemory);
    PyObject *runs = buildRunList(taken);
    // Nothing reached the caller, so no change may be lost.
    if (!runs)
        restoreChangeRuns(taken);
    return runs;
}

PyObject *do_toGreyscale(PyObject *, PyObject *args)
{
    int set = 1;
    if (!PyArg_ParseTuple(args, "|i", &set))
        return nullptr;
    frameToGreyscale(set != 0);
    return newNoneRef();
}

// Takes no arguments of its own but accepts and ignores any.
PyObject *do_getStats(PyObject *, PyObject *)
{
    const DecoderStats stats = takeDecoderStats();
    return Py_BuildValue("ii", static_cast<int32_t>(stats.padding), static_cast<int32_t>(stats.bogus));
}

PyObject *do_getBlackEdges(PyObject *, PyObject *args)
{
    int w, h;
    if (!PyArg_ParseTuple(args, "ii", &w, &h))
        return nullptr;
    const BlackEdges edges = measureBlackEdges(w, h);
    return Py_BuildValue("iiii", edges.left, edges.right, edges.top, edges.bottom);
}

PyMethodDef methods[] = {
    {"createBuffer", do_createBuffer, METH_VARARGS,
     FBEXT_DOC("createBuffer", "($module, w, h, /)", "Creates framebuffer memory")},
    {"videoSink", do_videoSink, METH_VARARGS,
     FBEXT_DOC("videoSink", "($module, data, pos=0, /)", "Process video data")},
    {"record", do_record, METH_NOARGS,
     FBEXT_DOC("record", "($module, /)", "Recording")},
    {"setChangedArray", do_setChangedArray, METH_NOARGS,
     FBEXT_DOC("setChangedArray", "($module, /)", "Set changedarray to 1")},
    {"clearbuffer", do_clearbuffer, METH_VARARGS,
     FBEXT_DOC("clearbuffer", "($module, w, h, /)", "Reset framebuffer to 0")},
    {"playvideo", do_playvideo, METH_VARARGS,
     FBEXT_DOC("playvideo", "($module, wholedata, wholepos=0, /)", "Playback video")},
    {"findrechead", do_findrechead, METH_VARARGS,
     FBEXT_DOC("findrechead", "($module, temp, /)", "Find recording head file")},
    {"removefiles", do_removefiles, METH_VARARGS,
     FBEXT_DOC("removefiles", "($module, dirname, prehead, curhead, macflag, /)",
               "Remove old raw data files")},
    {"toRGBString", do_toRGBString, METH_VARARGS,
     FBEXT_DOC("toRGBString", "($module, tx, ty, w=1, h=1, scale=1.0, /)",
               "Read tiles in a row with resizing")},
    {"getChanges", do_getChanges, METH_VARARGS,
     FBEXT_DOC("getChanges", "($module, ty, tw, /)", "Return how many tiles have changed in a row")},
    {"toGreyscale", do_toGreyscale, METH_VARARGS,
     FBEXT_DOC("toGreyscale", "($module, set=1, /)", "Turns image to greyscale")},
    {"getStats", do_getStats, METH_VARARGS,
     FBEXT_DOC("getStats", "($module, *args)", "Return some statistics")},
    {"getBlackEdges", do_getBlackEdges, METH_VARARGS,
     FBEXT_DOC("getBlackEdges", "($module, w, h, /)",
               "# of black pixels on four sizes; needs (w,h) of active area.")},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

FBEXT_MODULE(methods)
