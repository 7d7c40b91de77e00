// The project's own declarations of the Python 2.7 C interface, as far as the module uses it.
// They follow the interpreter's published binary interface on 64-bit Linux: the object header,
// the method record and flags, and the plain (not size-type-clean) entry points, whose '#'
// lengths are int. References are raised and dropped through the exported Py_IncRef/Py_DecRef,
// so no type-object layout is needed.
#pragma once

#include <sys/types.h>

extern "C" {

typedef ssize_t Py_ssize_t;

struct _typeobject;
typedef struct _typeobject PyTypeObject;

typedef struct _object {
    Py_ssize_t ob_refcnt;
    PyTypeObject *ob_type;
} PyObject;

typedef struct _ts PyThreadState;

typedef PyObject *(*PyCFunction)(PyObject *self, PyObject *args);

struct PyMethodDef {
    const char *ml_name;
    PyCFunction ml_meth;
    int ml_flags;
    const char *ml_doc;
};

#define METH_VARARGS 0x0001
#define METH_NOARGS 0x0004
#define PYTHON_API_VERSION 1013

PyObject *Py_InitModule4_64(const char *name, PyMethodDef *methods, const char *doc, PyObject *self,
                            int apiver);
int PyArg_ParseTuple(PyObject *args, const char *format, ...);
PyObject *Py_BuildValue(const char *format, ...);
PyObject *PyList_New(Py_ssize_t size);
int PyList_Append(PyObject *list, PyObject *item);
void PyErr_SetString(PyObject *type, const char *message);
PyObject *PyErr_NoMemory(void);
void Py_IncRef(PyObject *o);
PyObject *PyString_FromStringAndSize(const char *v, Py_ssize_t len);
char *PyString_AsString(PyObject *string);
PyThreadState *PyEval_SaveThread(void);
void PyEval_RestoreThread(PyThreadState *tstate);
void Py_DecRef(PyObject *o);

extern PyObject _Py_NoneStruct;
extern PyTypeObject PyString_Type;
extern PyObject *PyExc_ValueError;
}
