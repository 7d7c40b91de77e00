// The Python-facing unit: every method parses its arguments, checks them in its documented
// order, calls the plain C++ code that does the work, and builds the result. Nothing else in the
// module sees a Python object.
#include "pyport.h"

#include "analysis.h"
#include "changes.h"
#include "decoder.h"
#include "framestore.h"
#include "modulelock.h"
#include "readout.h"
#include "recfiles.h"
#include "sink.h"
#include "tilerecords.h"
#include "yuvpicture.h"

#include <cstring>

namespace {

// Work on module state shorter than this keeps the interpreter lock. Letting it go and taking it
// back costs about 0.1 us when no other thread wants it, a fifth of a one-tile call; but when
// another thread runs Python code, this one gets it back only once that one yields it, up to the
// switch interval (5 ms) later, so a one-tile call would take milliseconds instead of half a
// microsecond. 256 KiB of frame or stream bytes (256 tiles, a 256 KiB chunk) is 10-25 us of
// work, where the 0.1 us is lost in the noise. bench/bench_threads.py measures both sides.
constexpr int64_t kLeaveInterpreterBytes = 256 * 1024;

// Every method's work on module state runs inside one StoreAccess: the module lock is held, so
// calls from several threads take turns. No holder of the module lock needs the interpreter lock
// before it unlocks: the work in between is plain C++ on the module's memory (moduleAlloc takes
// it from the system allocator), and end() unlocks the module lock before it takes the
// interpreter lock back. So no thread that holds the interpreter lock deadlocks waiting for the
// module lock; still, one tries the module lock first and lets the interpreter lock go before it
// waits, so that other threads run meanwhile. Nothing in between may call the interpreter, nor
// make or free an object: the interpreter lock may be gone, and anything that runs Python code
// could call the module again.
//
// A call that reads a byte string under the module lock may let the interpreter lock go only
// while the bytes stay put: on 2.7 nothing pins an array.array's, a buffer's or an mmap's bytes,
// and another thread that gets the interpreter lock could resize them under the call. Such a
// call that finds the module lock free keeps the interpreter lock for its work; one that has to
// wait for it first copies its bytes (BytesArg::pin), then lets the interpreter lock go as
// usual, for the wait and the work. Where there is no memory for the copy, it waits holding the
// interpreter lock. A copy made only to wait costs nothing to a call that finds the lock free,
// and overlaps the work it waits for. Copying every such call would cost it a fifth to a third
// more; waiting with the interpreter lock held would stop the other Python threads for the calls
// ahead, to a tenth of their speed or less under steady contention (bench/bench_movable27.py).
class StoreAccess {
public:
    StoreAccess() : StoreAccess(nullptr) {}
    // For a call that reads `bytes` under the module lock.
    explicit StoreAccess(BytesArg &bytes) : StoreAccess(&bytes) {}
    ~StoreAccess() { end(); }
    StoreAccess(const StoreAccess &) = delete;
    StoreAccess &operator=(const StoreAccess &) = delete;

    // Long pixel work runs without the interpreter lock, so that other threads run meanwhile.
    void leaveInterpreterFor(int64_t workBytes)
    {
        if (mayLetGo_ && !thread_ && workBytes >= kLeaveInterpreterBytes)
            thread_ = PyEval_SaveThread();
    }
    void end()
    {
        if (ended_)
            return;
        ended_ = true;
        moduleLock.unlock();
        if (thread_)
            PyEval_RestoreThread(thread_);
    }

private:
    explicit StoreAccess(BytesArg *bytes)
    {
        if (moduleLock.tryLock()) {
            mayLetGo_ = !bytes || bytes->staysPut();
            return;
        }
        mayLetGo_ = !bytes || bytes->staysPut() || bytes->pin();
        if (mayLetGo_)
            thread_ = PyEval_SaveThread();
        moduleLock.lock();
    }

    bool mayLetGo_ = true;
    PyThreadState *thread_ = nullptr;  // set while the interpreter lock is let go
    bool ended_ = false;
};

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
    case StoreStatus::exported:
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
    case ReadoutStatus::placeOutOfRange:
        return "canvas x,y out of range";
    case ReadoutStatus::canvasTooSmall:
        return "the rectangle does not fit the canvas at x,y";
    case ReadoutStatus::ok:
    case ReadoutStatus::noMemory:
        break;
    }
    return nullptr;
}

template <typename Status> PyObject *raiseFailure(Status status) { return raiseFailure(failureMessage(status)); }

PyObject *storeOutcome(StoreStatus status)
{
    if (status == StoreStatus::exported)
        return raiseBufferError("the frame cannot change size while a frameView of it is held");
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
    StoreAccess access;
    const StoreStatus status = createFrameStore(w, h);
    access.end();
    return storeOutcome(status);
}

PyObject *do_videoSink(PyObject *, PyObject *args)
{
    BytesArg data;
    int pos = 0;
    if (!PyArg_ParseTuple(args, FBEXT_BYTES_ARG "|i", FBEXT_BYTES_TARGET(data), &pos) || !data.take(args))
        return nullptr;
    LiveResult result;
    StoreAccess access(data);
    access.leaveInterpreterFor(data.size());
    const SinkStatus status = feedLiveChunk(data.data(), data.size(), pos, result);
    access.end();
    if (status != SinkStatus::ok)
        return raiseFailure(status);
    return Py_BuildValue("ii", result.ret, result.hasfirst);
}

PyObject *do_record(PyObject *, PyObject *)
{
    StoreAccess access;
    const int32_t needed = leftoverDataNeeded, size = leftoverDataSize;
    access.end();
    return Py_BuildValue("ii", needed, size);
}

PyObject *do_setChangedArray(PyObject *, PyObject *)
{
    StoreAccess access;
    markAllTilesChanged();
    access.end();
    return newNoneRef();
}

PyObject *do_clearbuffer(PyObject *, PyObject *args)
{
    int w, h;
    if (!PyArg_ParseTuple(args, "ii", &w, &h))
        return nullptr;
    StoreAccess access;
    const StoreStatus status = clearFrameStore(w, h);
    access.end();
    return storeOutcome(status);
}

PyObject *do_playvideo(PyObject *, PyObject *args)
{
    BytesArg wholedata;
    int wholepos = 0;
    if (!PyArg_ParseTuple(args, FBEXT_BYTES_ARG "|i", FBEXT_BYTES_TARGET(wholedata), &wholepos) ||
        !wholedata.take(args))
        return nullptr;
    RecordedSize size;
    StoreAccess access(wholedata);
    access.leaveInterpreterFor(wholedata.size());
    const SinkStatus status = playRecordedChunk(wholedata.data(), wholedata.size(), wholepos, size);
    access.end();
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

#if FBEXT_BUFFER_PROTOCOL
// The readouts' `expand` argument: 'shift' (the frame's pixels as they stand) or 'replicate'
// (full range).
bool parseExpansion(const char *name, Expansion &expansion)
{
    if (strcmp(name, "shift") == 0) {
        expansion = Expansion::shift;
    } else if (strcmp(name, "replicate") == 0) {
        expansion = Expansion::replicate;
    } else {
        PyErr_SetString(PyExc_ValueError, "expand must be 'shift' or 'replicate'");
        return false;
    }
    return true;
}
#endif

// The pixels go straight into the result, which is made first, before the store is read for
// them: making it may run Python code that calls the module (a custom allocator, a collection),
// and the lock may not be held meanwhile. So the rectangle is planned, the result made, and the
// rectangle planned again: if the store changed size in between, the result is made again.
PyObject *do_toRGBString(PyObject *, PyObject *args)
{
    int tx, ty, w = 1, h = 1;
    float scale = 1.0f;
    Expansion expansion = Expansion::shift;
#if FBEXT_BUFFER_PROTOCOL
    const char *expandName = "shift";
    if (!PyArg_ParseTuple(args, "ii|iifs", &tx, &ty, &w, &h, &scale, &expandName) ||
        !parseExpansion(expandName, expansion))
        return nullptr;
#else
    // The 2.7 module keeps the one readout it has always had.
    if (!PyArg_ParseTuple(args, "ii|iif", &tx, &ty, &w, &h, &scale))
        return nullptr;
#endif
    StoreAccess planning;
    TileRect planned;
    ReadoutStatus status = planTileString(tx, ty, w, h, scale, planned);
    planning.end();
    while (status == ReadoutStatus::ok) {
        PyObject *pixels = newResultBytes(static_cast<PyLength>(planned.nw) * planned.nh * 4);
        if (!pixels)
            return nullptr;
        byte_t *dest = resultBytes(pixels);
        TileRect tiles;
        StoreAccess access;
        status = planTileString(tx, ty, w, h, scale, tiles);
        const bool sameSize = status == ReadoutStatus::ok && tiles.nw == planned.nw && tiles.nh == planned.nh;
        if (sameSize) {
            access.leaveInterpreterFor(tileRectSourceBytes(tx, ty, w, h));
            status = renderTileString(tiles, dest, expansion);
        }
        access.end();
        if (sameSize && status == ReadoutStatus::ok)
            return Py_BuildValue("N(ii)", pixels, tiles.nw, tiles.nh);
        Py_DecRef(pixels);
        planned = tiles;
    }
    return raiseFailure(status);
}

PyObject *do_getChanges(PyObject *, PyObject *args)
{
    int ty, tw;
    if (!PyArg_ParseTuple(args, "ii", &ty, &tw))
        return nullptr;
    ChangeScan scan;
    TakenRuns taken;
    StoreAccess access;
    const bool started = startChangeScan(ty, tw, scan);
    const bool tookRuns = started && takeChangeRuns(scan, taken);
    access.end();
    if (!started)
        return raiseFailure("args are out of range");
    if (!tookRuns)
        return raiseFailure(kNoMemory);
    PyObject *runs = buildRunList(taken);
    // Nothing reached the caller, so no change may be lost.
    if (!runs) {
        StoreAccess restoring;
        restoreChangeRuns(taken);
    }
    return runs;
}

PyObject *do_toGreyscale(PyObject *, PyObject *args)
{
    int set = 1;
    if (!PyArg_ParseTuple(args, "|i", &set))
        return nullptr;
    StoreAccess access;
    access.leaveInterpreterFor(frameBytes());
    frameToGreyscale(set != 0);
    access.end();
    return newNoneRef();
}

// Takes no arguments of its own but accepts and ignores any.
PyObject *do_getStats(PyObject *, PyObject *)
{
    StoreAccess access;
    const DecoderStats stats = takeDecoderStats();
    access.end();
    return Py_BuildValue("ii", static_cast<int32_t>(stats.padding), static_cast<int32_t>(stats.bogus));
}

PyObject *do_getBlackEdges(PyObject *, PyObject *args)
{
    int w, h;
    if (!PyArg_ParseTuple(args, "ii", &w, &h))
        return nullptr;
    StoreAccess access;
    access.leaveInterpreterFor(blackEdgesWorkBytes(w, h));
    const BlackEdges edges = measureBlackEdges(w, h);
    access.end();
    return Py_BuildValue("iiii", edges.left, edges.right, edges.top, edges.bottom);
}

#if FBEXT_BUFFER_PROTOCOL

// The canvas's layout is checked first (it is about the argument's type), then the tile arguments
// as toRGBString checks them, then the place.
PyObject *do_toRGBInto(PyObject *, PyObject *args)
{
    PyObject *canvasArg;
    int tx, ty, w = 1, h = 1, x = 0, y = 0;
    float scale = 1.0f;
    const char *orderName = "RGBA", *expandName = "shift";
    if (!PyArg_ParseTuple(args, "Oii|iifiiss", &canvasArg, &tx, &ty, &w, &h, &scale, &x, &y, &orderName,
                          &expandName))
        return nullptr;
    PixelOrder order;
    if (strcmp(orderName, "RGBA") == 0) {
        order = PixelOrder::rgba;
    } else if (strcmp(orderName, "BGRA") == 0) {
        order = PixelOrder::bgra;
    } else {
        PyErr_SetString(PyExc_ValueError, "order must be 'RGBA' or 'BGRA'");
        return nullptr;
    }
    Expansion expansion;
    if (!parseExpansion(expandName, expansion))
        return nullptr;
    CanvasArg canvas;
    if (!canvas.take(canvasArg))
        return nullptr;
    Canvas target = {canvas.bytes(), canvas.size(), kRowsAsWideAsResult, order, expansion};
    switch (canvas.layout(target.rowPx)) {
    case CanvasArg::flat:
    case CanvasArg::image:
        break;
    case CanvasArg::pixelsNot4Bytes:
        return raiseFailure("an image canvas needs 4-byte pixels: (height, width, 4) of bytes or (height, width) "
                            "of 32-bit items");
    case CanvasArg::rowsTooLong:
        PyErr_SetString(PyExc_OverflowError, "canvas rows longer than 2147483647 bytes");
        return nullptr;
    }
    TileRect done;
    StoreAccess access;
    access.leaveInterpreterFor(tileRectSourceBytes(tx, ty, w, h));
    const ReadoutStatus status = readTileRectInto(tx, ty, w, h, scale, target, x, y, done);
    access.end();
    canvas.release();  // before any object is made: the work on module state is finished
    if (status != ReadoutStatus::ok)
        return raiseFailure(status);
    return Py_BuildValue("ii", done.nw, done.nh);
}

// The records are packed into a buffer of the call's own, and the byte string made from it once
// the store is let go.
PyObject *do_tileRecords(PyObject *, PyObject *)
{
    FrameRecords records;
    StoreAccess access;
    access.leaveInterpreterFor(frameRecordsSourceBytes());
    const bool packed = packFrameRecords(records);
    access.end();
    if (!packed)
        return raiseFailure(kNoMemory);
    PyObject *result = newResultBytes(static_cast<PyLength>(records.length));
    if (result)
        memcpy(resultBytes(result), records.bytes, static_cast<size_t>(records.length));
    return result;
}

const char *failureMessage(YuvPictureStatus status)
{
    switch (status) {
    case YuvPictureStatus::yPitchOutOfRange:
        return "yPitch below the width rounded up to even";
    case YuvPictureStatus::yPlaneTooSmall:
        return "Y plane too small for yPitch and the height rounded up to even";
    case YuvPictureStatus::uPitchOutOfRange:
        return "uPitch below half the width, rounded up";
    case YuvPictureStatus::uPlaneTooSmall:
        return "U plane too small for uPitch and half the height, rounded up";
    case YuvPictureStatus::vPitchOutOfRange:
        return "vPitch below half the width, rounded up";
    case YuvPictureStatus::vPlaneTooSmall:
        return "V plane too small for vPitch and half the height, rounded up";
    case YuvPictureStatus::planesOverlap:
        return "the planes overlap each other or the source";
    case YuvPictureStatus::topLeftOutOfRange:
        return "top-left x,y out of range";
    case YuvPictureStatus::widthOutOfRange:
        return "width out of range";
    case YuvPictureStatus::heightOutOfRange:
        return "height out of range";
    case YuvPictureStatus::ok:
        break;
    }
    return nullptr;
}

// Every buffer is taken before anything is checked, and nothing after that runs Python code. The
// source's layout is checked first (it is about the argument's type), then the planes and the
// rectangle in the order convertToYuvPicture checks them.
PyObject *do_rgbaToYUV420(PyObject *, PyObject *args)
{
    PyObject *sourceArg, *yArg, *uArg, *vArg;
    int yPitch, uPitch, vPitch;
    PixelRect rect = {0, 0, kToTheEdge, kToTheEdge};
    if (!PyArg_ParseTuple(args, "OOiOiOi|iiii", &sourceArg, &yArg, &yPitch, &uArg, &uPitch, &vArg, &vPitch, &rect.x,
                          &rect.y, &rect.w, &rect.h))
        return nullptr;
    CanvasArg source, y, u, v;
    if (!source.takeReadOnly(sourceArg) || !y.take(yArg) || !u.take(uArg) || !v.take(vArg))
        return nullptr;
    int64_t rowPx = 0;
    switch (source.layout(rowPx)) {
    case CanvasArg::image:
        break;
    case CanvasArg::flat:
    case CanvasArg::pixelsNot4Bytes:
        return raiseFailure("the source needs shape (height, width, 4) of bytes or (height, width) of 32-bit items");
    case CanvasArg::rowsTooLong:
        PyErr_SetString(PyExc_OverflowError, "source rows longer than 2147483647 bytes");
        return nullptr;
    }
    if (source.imageRows() > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "source taller than 2147483647 rows");
        return nullptr;
    }
    const RgbaImage image = {source.bytes(), static_cast<int32_t>(rowPx), static_cast<int32_t>(source.imageRows())};
    const YuvPlanes planes = {{y.bytes(), y.size(), yPitch}, {u.bytes(), u.size(), uPitch}, {v.bytes(), v.size(), vPitch}};
    YuvPictureStatus status;
    {
        // The source may be the live framebuffer (a frameView), which other threads decode into
        // without the interpreter lock: read it under the module lock.
        StoreAccess access;
        // Cut to the image (the checks come later), so the product stays within the buffer's size.
        const int64_t wPx = rect.w < 0 || rect.w > image.widthPx ? image.widthPx : rect.w;
        const int64_t hPx = rect.h < 0 || rect.h > image.heightPx ? image.heightPx : rect.h;
        access.leaveInterpreterFor(wPx * hPx * 4);
        status = convertToYuvPicture(image, planes, rect);
    }
    return status == YuvPictureStatus::ok ? newNoneRef() : raiseFailure(failureMessage(status));
}

// What frameView's memoryview is over: hands out read-only (frameHeight, frameWidth, 4) byte
// buffers of the live framebuffer. Every buffer it hands out is an export of the frame store, so
// that createBuffer refuses (BufferError) rather than free memory a view still shows; the view's
// release() or its end (and that of everything made from it, such as a numpy array) lets it go.
struct FrameExporter {
    PyObject_HEAD
    Py_ssize_t shape[3];
    Py_ssize_t strides[3];
};

// CPython's own rule (PyBuffer_IsContiguous): an empty buffer is contiguous both ways, and so is
// one with at most one dimension longer than 1. The pixel dimension is 4 long, so a frame of more
// than one pixel is C-contiguous only.
bool fortranContiguous(int32_t widthPx, int32_t heightPx) { return widthPx * heightPx == 0 || (widthPx == 1 && heightPx == 1); }

int frameExporterGetBuffer(PyObject *self, Py_buffer *view, int flags)
{
    view->obj = nullptr;
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "the frame view is read-only");
        return -1;
    }
    FrameExporter *exporter = reinterpret_cast<FrameExporter *>(self);
    StoreAccess access;
    const int32_t widthPx = frameWidth, heightPx = frameHeight;
    const bool granted = (flags & PyBUF_F_CONTIGUOUS) != PyBUF_F_CONTIGUOUS || fortranContiguous(widthPx, heightPx);
    static byte_t noPixels;
    byte_t *pixels = frameBuffer ? reinterpret_cast<byte_t *>(frameBuffer) : &noPixels;
    if (granted)
        exportFrame();
    access.end();
    if (!granted) {
        PyErr_SetString(PyExc_BufferError, "the frame view is not Fortran contiguous");
        return -1;
    }
    exporter->shape[0] = heightPx;
    exporter->shape[1] = widthPx;
    exporter->shape[2] = 4;
    exporter->strides[0] = static_cast<Py_ssize_t>(widthPx) * 4;
    exporter->strides[1] = 4;
    exporter->strides[2] = 1;
    view->buf = pixels;
    view->len = static_cast<Py_ssize_t>(widthPx) * heightPx * 4;
    view->readonly = 1;
    view->itemsize = 1;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char *>("B") : nullptr;
    // A consumer that asks for no shape sees the frame as one flat run of bytes.
    view->ndim = (flags & PyBUF_ND) ? 3 : 1;
    view->shape = (flags & PyBUF_ND) ? exporter->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? exporter->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    view->obj = self;
    Py_INCREF(self);
    return 0;
}

void frameExporterReleaseBuffer(PyObject *, Py_buffer *)
{
    StoreAccess access;
    releaseFrameExport();
}

PyBufferProcs frameExporterBuffer = {frameExporterGetBuffer, frameExporterReleaseBuffer};

PyTypeObject frameExporterType = [] {
    // The header as each interpreter version spells it (the macro ends in a comma, hence the array).
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject type{};
    type.ob_base = head[0];
    type.tp_name = "fbext.frame";
    type.tp_basicsize = sizeof(FrameExporter);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "The live framebuffer, exported read-only to frameView's memoryview";
    type.tp_as_buffer = &frameExporterBuffer;
    return type;
}();

PyObject *do_frameView(PyObject *, PyObject *)
{
    if (!(frameExporterType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&frameExporterType) < 0)
        return nullptr;
    PyObject *exporter = reinterpret_cast<PyObject *>(PyObject_New(FrameExporter, &frameExporterType));
    if (!exporter)
        return nullptr;
    // The buffer is taken, and the frame store pinned, before the memoryview's own allocations,
    // so code that a collection runs there cannot free the frame under the new view.
    PyObject *view = PyMemoryView_FromObject(exporter);
    Py_DECREF(exporter);
    return view;
}

#define FBEXT_BUFFER_METHODS                                                                       \
    {"toRGBInto", do_toRGBInto, METH_VARARGS,                                                      \
     FBEXT_DOC("toRGBInto",                                                                       \
               "($module, canvas, tx, ty, w=1, h=1, scale=1.0, x=0, y=0, order='RGBA', expand='shift', /)", \
               "Read tiles in a row with resizing into a writable buffer at pixel (x, y), its pixels " \
               "in order 'RGBA' or 'BGRA'; expand 'replicate' reads full range (white 255), "        \
               "'shift' the frame as it stands; returns (width, height)")},                        \
    {"frameView", do_frameView, METH_NOARGS,                                                       \
     FBEXT_DOC("frameView", "($module, /)",                                                         \
               "Read-only memoryview of the live framebuffer, shape (frameHeight, frameWidth, 4); " \
               "createBuffer raises BufferError while one is held")},                              \
    {"tileRecords", do_tileRecords, METH_NOARGS,                                                   \
     FBEXT_DOC("tileRecords", "($module, /)",                                                      \
               "The tile records that redraw the frame: flat or raw, row by row, "                 \
               "undecoded tiles left out")},                                                       \
    {"rgbaToYUV420", do_rgbaToYUV420, METH_VARARGS,                                                \
     FBEXT_DOC("rgbaToYUV420", "($module, rgba, Y, yPitch, U, uPitch, V, vPitch, x=0, y=0, w=-1, h=-1, /)", \
               "Convert a rectangle of an RGBA image into the planes of its even-sized yuv420p "        \
               "picture in place (BT.709, limited range)")},
#else
#define FBEXT_BUFFER_METHODS
#endif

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
#if FBEXT_BUFFER_PROTOCOL
    {"toRGBString", do_toRGBString, METH_VARARGS,
     FBEXT_DOC("toRGBString", "($module, tx, ty, w=1, h=1, scale=1.0, expand='shift', /)",
               "Read tiles in a row with resizing; expand 'replicate' reads full range (white 255), "
               "'shift' the frame as it stands")},
#else
    {"toRGBString", do_toRGBString, METH_VARARGS,
     FBEXT_DOC("toRGBString", "($module, tx, ty, w=1, h=1, scale=1.0, /)",
               "Read tiles in a row with resizing")},
#endif
    {"getChanges", do_getChanges, METH_VARARGS,
     FBEXT_DOC("getChanges", "($module, ty, tw, /)", "Return how many tiles have changed in a row")},
    {"toGreyscale", do_toGreyscale, METH_VARARGS,
     FBEXT_DOC("toGreyscale", "($module, set=1, /)", "Turns image to greyscale")},
    {"getStats", do_getStats, METH_VARARGS,
     FBEXT_DOC("getStats", "($module, *args)", "Return some statistics")},
    {"getBlackEdges", do_getBlackEdges, METH_VARARGS,
     FBEXT_DOC("getBlackEdges", "($module, w, h, /)",
               "# of black pixels on four sizes; needs (w,h) of active area.")},
    FBEXT_BUFFER_METHODS
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

FBEXT_MODULE(methods)
