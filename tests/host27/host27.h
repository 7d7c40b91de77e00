// A stand-in for the Python 2.7 interpreter, just large enough to load the 2.7 flavour of the
// module and call its methods: the interface functions the module imports, over a minimal object
// model (int, str, float, tuple, list, None, exceptions). Where the module relies on the real
// interpreter's behaviour (argument parsing, the error-without-exception rule) it behaves the
// same; any format code it does not implement aborts, so a new one cannot pass unnoticed.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

extern "C" {
typedef ssize_t Py_ssize_t;
typedef struct _typeobject {
    const char *tp_name;
} PyTypeObject;
typedef struct _object {
    Py_ssize_t ob_refcnt;
    PyTypeObject *ob_type;
} PyObject;
typedef struct _ts PyThreadState;
typedef PyObject *(*PyCFunction)(PyObject *, PyObject *);
struct PyMethodDef {
    const char *ml_name;
    PyCFunction ml_meth;
    int ml_flags;
    const char *ml_doc;
};
extern PyObject _Py_NoneStruct;
}

namespace host27 {

constexpr int kMethVarargs = 0x0001;
constexpr int kMethNoargs = 0x0004;

struct Object : PyObject {
    int64_t ival = 0;
    double fval = 0;
    std::string sval;
    std::vector<PyObject *> items;
};

extern PyTypeObject intType, floatType, tupleType, listType, moduleType;
extern PyTypeObject &strType;  // PyString_Type, which the module compares a byte string's type with

PyObject *newInt(int64_t value);
PyObject *newStr(const std::string &value);
PyObject *newFloat(double value);
PyObject *none();  // a new reference

bool isInt(PyObject *o);
int64_t intValue(PyObject *o);
const std::string &strValue(PyObject *o);
const std::vector<PyObject *> &items(PyObject *o);  // tuple or list

// The module registered by Py_InitModule4_64.
struct Registration {
    int calls = 0;
    std::string name;
    PyMethodDef *methods = nullptr;
    const char *doc = nullptr;
    PyObject *self = nullptr;
    int apiver = 0;
};
extern Registration registration;

// Loads the shared object, calls its initfbext and returns the dlopen handle (null on failure).
void *loadModule(const char *path);

// Calls a registered method with the given arguments (the references are stolen) as the
// interpreter would. Returns a new reference, or null with the error set.
PyObject *call(const char *method, std::vector<PyObject *> args);

// The pending exception: its type name ("ValueError", ...) or "" when none, and its message.
std::string errorType();
std::string errorMessage();
void clearError();

// Objects alive that the host made (None and the exception types excepted).
int64_t liveObjects();
Py_ssize_t noneRefcount();

// When set to N > 0, the Nth call from now of Py_BuildValue, PyList_New, PyList_Append or
// PyString_FromStringAndSize fails with MemoryError, as the interpreter's would when out of memory.
extern int failObjectCall;

// How often the module let the interpreter lock go (PyEval_SaveThread). Any interface function
// called while it is let go aborts the host.
extern int interpreterReleases;

void decref(PyObject *o);

} // namespace host27
