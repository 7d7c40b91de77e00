// The one place that knows which interpreter the module serves. Built with FBEXT_PY27 it speaks
// the Python 2.7 interface (byte strings are str, '#' lengths are int); otherwise Python 3
// (byte strings are any bytes-like object, results are bytes, lengths are Py_ssize_t).
#pragma once

#include "vorn-basic.h"

#include <climits>
#include <cstdint>

#ifdef FBEXT_PY27

#include "alloc.h"
#include "py27abi.h"

#include <cstdlib>
#include <cstring>

typedef int PyLength;

// A byte-string argument: parsed with FBEXT_BYTES_ARG into FBEXT_BYTES_TARGET(arg), then
// take(args) gives its bytes. 2.7 does not lock a buffer object (array.array, a buffer over one)
// while it converts the arguments after it, and converting those can run Python code (__int__)
// that resizes it. So the first parse takes the object alone, and take() parses once more for
// its bytes, after every other argument has been converted and with nothing left that runs
// Python code. The byte string is the first argument of every method that takes one.
struct BytesArg {
    PyObject *given = nullptr;  // borrowed from the argument tuple
    const char *buf = nullptr;
    int len = 0;
    BytesArg() = default;
    BytesArg(const BytesArg &) = delete;
    BytesArg &operator=(const BytesArg &) = delete;
    ~BytesArg() { free(copy_); }
    bool take(PyObject *args)
    {
        PyObject *rest;
        return PyArg_ParseTuple(args, "s#|OOO", &buf, &len, &rest, &rest, &rest) != 0;
    }
    const byte_t *data() const { return reinterpret_cast<const byte_t *>(buf); }
    int32_t size() const { return len; }
    // Whether the bytes stay put while the interpreter lock is let go: a str's do, and a copy's.
    // Another thread may resize an array.array, an mmap or the object under a buffer, and nothing
    // holds them.
    bool staysPut() const { return copy_ || given->ob_type == &PyString_Type; }
    // Copies the bytes into memory of the call's own, so that they stay put; false, the bytes left
    // where they are, when there is no memory for them.
    bool pin()
    {
        void *own = moduleAlloc(static_cast<size_t>(len), false);
        if (!own)
            return false;
        memcpy(own, buf, static_cast<size_t>(len));
        copy_ = own;
        buf = static_cast<const char *>(own);
        return true;
    }

private:
    void *copy_ = nullptr;
};
#define FBEXT_BYTES_ARG "O"
#define FBEXT_BYTES_TARGET(arg) &(arg).given

// A directory name: a byte string in, the built path out as a byte string. Its bytes need not be
// followed by a zero byte.
struct PathArg : BytesArg {
    const char *path() const { return buf; }
    PyObject *buildResult(const char *text, int32_t textLen, int32_t count) const
    {
        return Py_BuildValue("s#i", text, static_cast<PyLength>(textLen), count);
    }
};
#define FBEXT_PATH_ARG "O"
#define FBEXT_PATH_TARGET(arg) &(arg).given

inline PyObject *newNoneRef()
{
    Py_IncRef(&_Py_NoneStruct);
    return &_Py_NoneStruct;
}

// A byte-string result of `length` bytes, to be filled through resultBytes before anyone sees it.
inline PyObject *newResultBytes(PyLength length) { return PyString_FromStringAndSize(nullptr, length); }
inline byte_t *resultBytes(PyObject *bytes) { return reinterpret_cast<byte_t *>(PyString_AsString(bytes)); }

// 2.7 has no buffer protocol for the application's canvases and views.
#define FBEXT_BUFFER_PROTOCOL 0

// Nothing exports the frame here, so this is never reached; ValueError is what 2.7 has to hand.
inline PyObject *raiseBufferError(const char *message)
{
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

// 2.7 shows a doc string as it is, so it carries no signature.
#define FBEXT_DOC(name, signature, doc) doc

#define FBEXT_MODULE(methods)                                                                      \
    FBEXT_EXPORT void initfbext(void)                                                             \
    {                                                                                              \
        Py_InitModule4_64("fbext", methods, nullptr, nullptr, PYTHON_API_VERSION);                 \
    }

#else

#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef Py_ssize_t PyLength;

// Any bytes-like object (bytes, bytearray, memoryview); released when the call ends. The parser
// holds the buffer from the moment it takes it, so a resize by Python code that runs later in
// the call fails with BufferError; take() only checks the size.
struct BytesArg {
    Py_buffer view{};
    BytesArg() = default;
    BytesArg(const BytesArg &) = delete;
    BytesArg &operator=(const BytesArg &) = delete;
    ~BytesArg()
    {
        if (view.obj)
            PyBuffer_Release(&view);
    }
    // Sizes are signed 32-bit throughout the module.
    bool take(PyObject *) const
    {
        if (view.len <= INT_MAX)
            return true;
        PyErr_SetString(PyExc_OverflowError, "byte string longer than 2147483647 bytes");
        return false;
    }
    const byte_t *data() const { return static_cast<const byte_t *>(view.buf); }
    int32_t size() const { return static_cast<int32_t>(view.len); }
    // The held buffer cannot be resized or freed, so the bytes stay put without the interpreter
    // lock; another thread may still write into a mutable one meanwhile.
    bool staysPut() const { return true; }
    bool pin() { return true; }  // never needed: see staysPut
};
#define FBEXT_BYTES_ARG "y*"
#define FBEXT_BYTES_TARGET(arg) &(arg).view

// str, bytes or os.PathLike, encoded as the os functions do; the built path goes back as the
// kind the caller gave (str for str, bytes otherwise).
struct PathArg {
    PyObject *given = nullptr;    // borrowed from the argument tuple
    PyObject *encoded = nullptr;  // bytes in the file-system encoding
    bool givenAsStr = false;
    PathArg() = default;
    PathArg(const PathArg &) = delete;
    PathArg &operator=(const PathArg &) = delete;
    ~PathArg() { Py_XDECREF(encoded); }
    // Runs after every argument has been converted; __fspath__ may run Python code, but the
    // call holds nothing of the store yet.
    bool take(PyObject *)
    {
        PyObject *fspath = PyOS_FSPath(given);
        if (!fspath)
            return false;
        givenAsStr = PyUnicode_Check(fspath);
        const int converted = PyUnicode_FSConverter(fspath, &encoded);
        Py_DECREF(fspath);
        return converted != 0 && fits();
    }
    bool fits() const
    {
        if (PyBytes_GET_SIZE(encoded) <= INT_MAX)
            return true;
        PyErr_SetString(PyExc_OverflowError, "path longer than 2147483647 bytes");
        return false;
    }
    const char *path() const { return PyBytes_AS_STRING(encoded); }
    int32_t size() const { return static_cast<int32_t>(PyBytes_GET_SIZE(encoded)); }
    PyObject *buildResult(const char *text, int32_t textLen, int32_t count) const
    {
        PyObject *built = givenAsStr ? PyUnicode_DecodeFSDefaultAndSize(text, textLen)
                                     : PyBytes_FromStringAndSize(text, textLen);
        return built ? Py_BuildValue("Ni", built, count) : nullptr;
    }
};
#define FBEXT_PATH_ARG "O"
#define FBEXT_PATH_TARGET(arg) &(arg).given

inline PyObject *newNoneRef() { Py_RETURN_NONE; }

inline PyObject *newResultBytes(PyLength length) { return PyBytes_FromStringAndSize(nullptr, length); }
inline byte_t *resultBytes(PyObject *bytes) { return reinterpret_cast<byte_t *>(PyBytes_AS_STRING(bytes)); }

// Writable C-contiguous memory lent by the application (bytearray, memoryview, numpy array, mmap,
// a pygame surface's buffer); released when the call ends, or earlier by release().
struct CanvasArg {
    Py_buffer view{};
    CanvasArg() = default;
    CanvasArg(const CanvasArg &) = delete;
    CanvasArg &operator=(const CanvasArg &) = delete;
    ~CanvasArg() { release(); }
    void release()
    {
        if (view.obj)
            PyBuffer_Release(&view);
    }
    // Taken after every other argument is converted: converting one may run Python code.
    bool take(PyObject *canvas) { return PyObject_GetBuffer(canvas, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0; }
    // The same for memory that is only read, such as a frame view.
    bool takeReadOnly(PyObject *source) { return PyObject_GetBuffer(source, &view, PyBUF_C_CONTIGUOUS) == 0; }
    enum Layout { flat, image, pixelsNot4Bytes, rowsTooLong };
    // A buffer of two or more dimensions is an image of shape[0] rows of shape[1] pixels, its
    // further dimensions and item size making up the 4 bytes of a pixel ((height, width, 4) of
    // bytes, (height, width) of 32-bit items); rowPx is then shape[1]. A flat buffer's rows are as
    // wide as the result.
    Layout layout(int64_t &rowPx) const
    {
        if (view.ndim < 2)
            return flat;
        Py_ssize_t pixelBytes = view.itemsize;
        for (int d = 2; d < view.ndim; d++)
            pixelBytes *= view.shape[d];
        if (pixelBytes != 4)
            return pixelsNot4Bytes;
        rowPx = view.shape[1];
        return rowPx <= INT_MAX / 4 ? image : rowsTooLong;  // pitches are 32-bit in the kernels
    }
    byte_t *bytes() const { return static_cast<byte_t *>(view.buf); }
    int64_t size() const { return view.len; }
    int64_t imageRows() const { return view.ndim < 2 ? 0 : view.shape[0]; }
};

// The application reads the framebuffer in place through a buffer view.
#define FBEXT_BUFFER_PROTOCOL 1

inline PyObject *raiseBufferError(const char *message)
{
    PyErr_SetString(PyExc_BufferError, message);
    return nullptr;
}

// The interpreter reads the signature off the front of the doc string ("name(sig)\n--\n\n") for
// inspect.signature and help(), and leaves __doc__ as the doc string alone.
#define FBEXT_DOC(name, signature, doc) name signature "\n--\n\n" doc

// FBEXT_VERSION comes from the build, which reads it from pyproject.toml.
inline PyObject *newModule(PyModuleDef *def)
{
    PyObject *module = PyModule_Create(def);
    if (module && PyModule_AddStringConstant(module, "__version__", FBEXT_VERSION) < 0)
        Py_CLEAR(module);
    return module;
}

// Before 3.9 PyMODINIT_FUNC leaves the entry point's visibility to the build, which hides it.
#define FBEXT_MODULE(methods)                                                                      \
    static PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "fbext", nullptr, -1, methods,          \
                                    nullptr, nullptr, nullptr, nullptr};                           \
    FBEXT_EXPORT PyObject *PyInit_fbext(void) { return newModule(&moduleDef); }

#endif
