/*
 * Plays the interpreter for a module that is called through its method table, and keeps track of
 * the objects, references, errors and lock on the way. Loading runs the module's init function,
 * which fills the registration; call then finds a method there, hands it an argument tuple and
 * checks the result against the pending error. The exported C functions are what the module calls
 * back into, and they share the heap map, the pending error, the lock flag and the failure
 * countdown with the host's own functions. Misuse that a real interpreter might survive, such as a
 * call without the lock or a count below zero, ends the process with a message.
 */
#include "host27.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <unordered_map>

// Declared ahead of its definition below, so that strType can be bound to the very object the
// module imports.
extern "C" PyTypeObject PyString_Type;

namespace host27 {

// Types are told apart by address, not by tp_name, so there must be one object for each.
PyTypeObject &strType = PyString_Type;
PyTypeObject intType{"int"}, floatType{"float"}, tupleType{"tuple"}, listType{"list"}, moduleType{"module"};
// These two mark the objects that live outside the heap map; decref relies on them to refuse
// freeing such an object.
static PyTypeObject noneType{"NoneType"}, exceptionType{"type"};

Registration registration;
int failObjectCall;
int interpreterReleases;
// True at the start, because the host calls into the module with the lock held.
static bool interpreterLockHeld = true;

// The real interpreter's functions may be called only with its lock held; here that is checked.
static void requireInterpreterLock(const char *function)
{
    if (interpreterLockHeld)
        return;
    fprintf(stderr, "host27: %s called without the interpreter lock\n", function);
    abort();
}

// Every object the host made, owned here until its last reference goes.
static std::unordered_map<Object *, std::unique_ptr<Object>> heap;
// Null means no error. The pointer is not counted as a reference, and it must point to one of the
// exception objects below, since errorType reads the name from the sval field.
static PyObject *pendingType;
static std::string pendingMessage;

// The new object has a count of 1, and that reference is the caller's. The raw pointer is taken
// before the move, which leaves the unique_ptr empty.
static Object *newObject(PyTypeObject *type)
{
    auto owned = std::make_unique<Object>();
    Object *o = owned.get();
    o->ob_refcnt = 1;
    o->ob_type = type;
    heap.emplace(o, std::move(owned));
    return o;
}

// An unchecked downcast. It holds for objects from newObject and for the static Object instances,
// but not for None, which is a bare PyObject without the value fields.
static Object *as(PyObject *o) { return static_cast<Object *>(o); }

PyObject *newInt(int64_t value)
{
    Object *o = newObject(&intType);
    o->ival = value;
    return o;
}

PyObject *newStr(const std::string &value)
{
    Object *o = newObject(&strType);
    o->sval = value;
    return o;
}

PyObject *newFloat(double value)
{
    Object *o = newObject(&floatType);
    o->fval = value;
    return o;
}

// Takes over the members' references without raising their counts; they are released when the
// tuple goes.
static PyObject *newTuple(std::vector<PyObject *> members)
{
    Object *o = newObject(&tupleType);
    o->items = std::move(members);
    return o;
}

bool isInt(PyObject *o) { return o->ob_type == &intType; }
// The readers do not check the type. Asked of a host-made object of another kind, they give the
// field's default: intValue of a float is 0.
int64_t intValue(PyObject *o) { return as(o)->ival; }
const std::string &strValue(PyObject *o) { return as(o)->sval; }
const std::vector<PyObject *> &items(PyObject *o) { return as(o)->items; }

// Null is accepted, so a failed call's result and the unset slots of a list can be passed straight
// in.
void decref(PyObject *o)
{
    if (!o)
        return;
    if (--o->ob_refcnt > 0)
        return;
    if (o->ob_refcnt < 0) {
        fprintf(stderr, "host27: reference count of a %s below zero\n", o->ob_type->tp_name);
        abort();
    }
    PyTypeObject *type = o->ob_type;
    // Neither kind is in the heap map, and None has no items to walk. The count of 1 they start
    // with is the host's own, so reaching zero means a reference was dropped that nobody had
    // taken.
    if (type == &noneType || type == &exceptionType) {
        fprintf(stderr, "host27: last reference to a static object dropped\n");
        abort();
    }
    // Members go first, recursively: erasing the object destroys the very vector this loop walks.
    for (PyObject *member : as(o)->items)
        decref(member);
    heap.erase(as(o));
}

int64_t liveObjects() { return static_cast<int64_t>(heap.size()); }

static Object exceptionObject(const char *name)
{
    Object o;
    o.ob_refcnt = 1;
    o.ob_type = &exceptionType;
    o.sval = name;
    return o;
}

// The type's name is kept in sval, where errorType finds it. Of these only ValueError is exported
// to the module; the others are set by the host itself.
static Object valueError = exceptionObject("ValueError"), typeError = exceptionObject("TypeError"),
              overflowError = exceptionObject("OverflowError"), memoryError = exceptionObject("MemoryError"),
              systemError = exceptionObject("SystemError");

// Replaces an error already pending; takes no reference to the type.
static void setError(PyObject *type, const std::string &message)
{
    pendingType = type;
    pendingMessage = message;
}

std::string errorType() { return pendingType ? as(pendingType)->sval : ""; }
std::string errorMessage() { return pendingMessage; }
void clearError()
{
    pendingType = nullptr;
    pendingMessage.clear();
}

// Counts down once per call and fails when it reaches 0. From 2, the first call lowers it to 1 and
// succeeds, the second lowers it to 0 and fails, and later calls succeed because 0 means off.
static bool injectedFailure()
{
    if (failObjectCall > 0 && --failObjectCall == 0) {
        setError(&memoryError, "");
        return true;
    }
    return false;
}

[[noreturn]] static void unsupported(const char *what, const char *format)
{
    fprintf(stderr, "host27: %s format \"%s\" uses a code the host does not implement\n", what, format);
    abort();
}

// ---- argument parsing: codes i, f, s#, O, | ----

struct ParseCode {
    char code;  // 'i', 'f', 'O' or 's' (for s#)
    bool optional;
};

// Turns a format into one entry per argument: "ii|s#" gives i, i and an optional s. Whatever
// follows the bar is optional, and s# uses up two characters for one entry.
static std::vector<ParseCode> parseCodes(const char *format)
{
    std::vector<ParseCode> codes;
    bool optional = false;
    for (const char *p = format; *p; p++) {
        if (*p == '|') {
            optional = true;
        } else if (*p == 'i' || *p == 'f' || *p == 'O') {
            codes.push_back({*p, optional});
        } else if (*p == 's' && p[1] == '#') {
            codes.push_back({'s', optional});
            p++;
        } else {
            unsupported("argument", format);
        }
    }
    return codes;
}

// Called only when the number given does not fit. With two required and three possible arguments,
// 1 given reads "at least 2 arguments" and 4 given reads "at most 3 arguments"; with no optional
// ones it reads "exactly".
static std::string countMessage(const std::vector<ParseCode> &codes, size_t given)
{
    size_t required = 0;
    while (required < codes.size() && !codes[required].optional)
        required++;
    const char *how = required == codes.size() ? "exactly" : given < required ? "at least" : "at most";
    const size_t expected = given < required ? required : codes.size();
    char text[120];
    snprintf(text, sizeof text, "function takes %s %zu argument%s (%zu given)", how, expected,
             expected == 1 ? "" : "s", given);
    return text;
}

// Stores one argument through the next target pointer of the caller. The va_list comes by
// reference so that the position moves on for the next argument. A refused argument leaves its
// target unwritten and an error pending.
static bool convert(char code, PyObject *item, va_list &ap)
{
    switch (code) {
    case 'i': {
        int *target = va_arg(ap, int *);
        // Tested ahead of the general type check because a float gets a message of its own.
        if (item->ob_type == &floatType) {
            setError(&typeError, "integer argument expected, got float");
            return false;
        }
        if (!isInt(item)) {
            setError(&typeError, "an integer is required");
            return false;
        }
        // Compared as 64 bits before narrowing, so 2147483648 raises OverflowError rather than
        // wrapping to a negative int.
        const int64_t value = as(item)->ival;
        if (value > INT_MAX) {
            setError(&overflowError, "signed integer is greater than maximum");
            return false;
        }
        if (value < INT_MIN) {
            setError(&overflowError, "signed integer is less than minimum");
            return false;
        }
        *target = static_cast<int>(value);
        return true;
    }
    case 'f': {
        float *target = va_arg(ap, float *);
        if (isInt(item))
            *target = static_cast<float>(as(item)->ival);
        else if (item->ob_type == &floatType)
            *target = static_cast<float>(as(item)->fval);
        else {
            setError(&typeError, "a float is required");
            return false;
        }
        return true;
    }
    case 'O':
        *va_arg(ap, PyObject **) = item;  // borrowed
        return true;
    // The s# case takes two targets, a pointer and an int length. The pointer leads into the
    // string object itself, so it is good only while the argument tuple lives.
    default: {
        const char **target = va_arg(ap, const char **);
        int *length = va_arg(ap, int *);
        if (item->ob_type != &strType) {
            setError(&typeError, "argument must be string or read-only buffer");
            return false;
        }
        *target = as(item)->sval.data();
        *length = static_cast<int>(as(item)->sval.size());
        return true;
    }
    }
}

} // namespace host27

using namespace host27;

extern "C" {

// Default visibility keeps the symbol exported even where the build hides symbols, so that a
// module opened with dlopen can bind to it.
__attribute__((visibility("default"))) PyTypeObject PyString_Type{"str"};

__attribute__((visibility("default"))) PyObject _Py_NoneStruct = {1, &noneType};
__attribute__((visibility("default"))) PyObject *PyExc_ValueError = &valueError;

__attribute__((visibility("default"))) void Py_IncRef(PyObject *o)
{
    requireInterpreterLock("Py_IncRef");
    if (o)
        o->ob_refcnt++;
}

// Adds the lock check to decref; the host's own code calls decref directly.
__attribute__((visibility("default"))) void Py_DecRef(PyObject *o)
{
    requireInterpreterLock("Py_DecRef");
    decref(o);
}

__attribute__((visibility("default"))) void PyErr_SetString(PyObject *type, const char *message)
{
    requireInterpreterLock("PyErr_SetString");
    setError(type, message);
}

// Returns null, so that a method can set the error and return in one statement.
__attribute__((visibility("default"))) PyObject *PyErr_NoMemory(void)
{
    requireInterpreterLock("PyErr_NoMemory");
    setError(&memoryError, "");
    return nullptr;
}

__attribute__((visibility("default"))) PyObject *Py_InitModule4_64(const char *name, PyMethodDef *methods,
                                                                  const char *doc, PyObject *self, int apiver)
{
    registration.calls++;
    registration.name = name;
    registration.methods = methods;
    registration.doc = doc;
    registration.self = self;
    registration.apiver = apiver;
    // One static object serves each registration. It is outside the heap map, so liveObjects does
    // not count it.
    static Object module;
    module.ob_refcnt = 1;
    module.ob_type = &moduleType;
    return &module;  // borrowed, as the interpreter's is
}

// Returns 1, or 0 with the error set. Targets of optional arguments that were not given stay
// untouched, which is how the caller's initial values act as defaults.
__attribute__((visibility("default"))) int PyArg_ParseTuple(PyObject *args, const char *format, ...)
{
    requireInterpreterLock("PyArg_ParseTuple");
    const std::vector<ParseCode> codes = parseCodes(format);
    if (!args || args->ob_type != &tupleType) {
        fprintf(stderr, "host27: PyArg_ParseTuple without an argument tuple\n");
        abort();
    }
    const std::vector<PyObject *> &given = items(args);
    size_t required = 0;
    while (required < codes.size() && !codes[required].optional)
        required++;
    // Checked before va_start, so a wrong count writes no target at all.
    if (given.size() < required || given.size() > codes.size()) {
        setError(&typeError, countMessage(codes, given.size()));
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    bool ok = true;
    // Stops at the first argument refused; targets before it have already been written.
    for (size_t k = 0; k < given.size() && ok; k++)
        ok = convert(codes[k].code, given[k], ap);
    va_end(ap);
    return ok ? 1 : 0;
}

// ---- result building: codes i, s#, N, ( ) ----

static PyObject *buildItem(const char *&p, const char *format, va_list &ap);

// Collects items up to the end character and leaves p on it. A format such as "(ii" meets the
// terminating zero while looking for the bracket and aborts.
static PyObject *buildSequence(const char *&p, const char *format, va_list &ap, char end)
{
    std::vector<PyObject *> members;
    while (*p != end) {
        if (!*p)
            unsupported("result", format);
        members.push_back(buildItem(p, format, ap));
    }
    return newTuple(std::move(members));
}

static PyObject *buildItem(const char *&p, const char *format, va_list &ap)
{
    const char code = *p++;
    if (code == 'i')
        return newInt(va_arg(ap, int));
    if (code == 's' && *p == '#') {
        p++;
        const char *bytes = va_arg(ap, const char *);
        const int length = va_arg(ap, int);
        // A null pointer gives None, whatever the length.
        return bytes ? newStr(std::string(bytes, static_cast<size_t>(length))) : none();
    }
    if (code == 'N')
        return va_arg(ap, PyObject *);  // the reference is stolen
    if (code == '(') {
        PyObject *tuple = buildSequence(p, format, ap, ')');
        // Steps over the closing bracket, on which buildSequence stopped.
        p++;
        return tuple;
    }
    unsupported("result", format);
}

// Builds everything into one tuple first. Two or more items are returned as that tuple, a single
// item by itself, so "ii" and "(ii)" both give a pair.
__attribute__((visibility("default"))) PyObject *Py_BuildValue(const char *format, ...)
{
    requireInterpreterLock("Py_BuildValue");
    va_list ap;
    va_start(ap, format);
    const char *p = format;
    PyObject *result = buildSequence(p, format, ap, '\0');
    va_end(ap);
    // Fails after building, so that the references given with N are released as the real
    // interpreter releases them when it fails.
    if (injectedFailure()) {
        decref(result);
        return nullptr;
    }
    if (items(result).size() == 1) {
        PyObject *only = as(result)->items[0];
        // Emptied first, so that releasing the wrapper does not release the item being returned.
        as(result)->items.clear();
        decref(result);
        return only;
    }
    return result;
}

__attribute__((visibility("default"))) PyObject *PyList_New(Py_ssize_t size)
{
    requireInterpreterLock("PyList_New");
    if (injectedFailure())
        return nullptr;
    Object *list = newObject(&listType);
    // Slots start as null, and decref passes over them.
    list->items.assign(static_cast<size_t>(size), nullptr);
    return list;
}

__attribute__((visibility("default"))) int PyList_Append(PyObject *list, PyObject *item)
{
    requireInterpreterLock("PyList_Append");
    if (injectedFailure())
        return -1;
    // The list takes a reference of its own, and the caller keeps and must still release the one
    // it had. On an injected failure the count is unchanged.
    item->ob_refcnt++;
    as(list)->items.push_back(item);
    return 0;
}

__attribute__((visibility("default"))) PyObject *PyString_FromStringAndSize(const char *v, Py_ssize_t len)
{
    requireInterpreterLock("PyString_FromStringAndSize");
    if (injectedFailure())
        return nullptr;
    // Without source bytes the string is filled with zeros, ready to be written through
    // PyString_AsString.
    return newStr(v ? std::string(v, static_cast<size_t>(len)) : std::string(static_cast<size_t>(len), '\0'));
}

__attribute__((visibility("default"))) char *PyString_AsString(PyObject *string)
{
    requireInterpreterLock("PyString_AsString");
    if (string->ob_type != &strType) {
        fprintf(stderr, "host27: PyString_AsString of a %s\n", string->ob_type->tp_name);
        abort();
    }
    // Points at the string's own storage, so writes change the object.
    return as(string)->sval.data();
}

// One thread only: the state handed out is a token of its own.
static int threadState;

__attribute__((visibility("default"))) PyThreadState *PyEval_SaveThread(void)
{
    requireInterpreterLock("PyEval_SaveThread");
    interpreterLockHeld = false;
    interpreterReleases++;
    return reinterpret_cast<PyThreadState *>(&threadState);
}

// The opposite of the check in the other functions: the lock must be away here, and the token must
// be the one handed out.
__attribute__((visibility("default"))) void PyEval_RestoreThread(PyThreadState *state)
{
    if (interpreterLockHeld || state != reinterpret_cast<PyThreadState *>(&threadState)) {
        fprintf(stderr, "host27: PyEval_RestoreThread without a matching PyEval_SaveThread\n");
        abort();
    }
    interpreterLockHeld = true;
}

} // extern "C"

namespace host27 {

PyObject *none()
{
    Py_IncRef(&_Py_NoneStruct);
    return &_Py_NoneStruct;
}

Py_ssize_t noneRefcount() { return _Py_NoneStruct.ob_refcnt; }

void *loadModule(const char *path)
{
    // RTLD_NOW binds the module's functions at once, so one the host lacks fails here and not in
    // the middle of a test.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "host27: %s\n", dlerror());
        return nullptr;
    }
    auto init = reinterpret_cast<void (*)()>(dlsym(handle, "initfbext"));
    if (!init) {
        fprintf(stderr, "host27: no initfbext in %s\n", path);
        return nullptr;
    }
    init();
    return handle;
}

// Aborts on an unknown method, and also when nothing has been registered yet, since the table
// pointer is then null.
PyObject *call(const char *method, std::vector<PyObject *> args)
{
    const PyMethodDef *def = registration.methods;
    while (def && def->ml_name && strcmp(def->ml_name, method) != 0)
        def++;
    if (!def || !def->ml_name) {
        fprintf(stderr, "host27: no method %s\n", method);
        abort();
    }
    // An error left by the previous call would otherwise be taken for this one's.
    clearError();
    PyObject *result;
    if (def->ml_flags == kMethNoargs) {
        const size_t given = args.size();
        // The references were handed over, so they are released even though the method may not
        // run.
        for (PyObject *arg : args)
            decref(arg);
        if (given) {
            setError(&typeError, std::string(method) + "() takes no arguments (" + std::to_string(given) + " given)");
            return nullptr;
        }
        result = def->ml_meth(registration.self, nullptr);
    } else if (def->ml_flags == kMethVarargs) {
        // The tuple keeps the arguments alive until the method returns, as it may hold pointers
        // into their strings.
        PyObject *tuple = newTuple(std::move(args));
        result = def->ml_meth(registration.self, tuple);
        decref(tuple);
    } else {
        fprintf(stderr, "host27: method %s has flags %#x the host does not implement\n", method, def->ml_flags);
        abort();
    }
    // Null must come with an error and a result without one. Either mismatch becomes a
    // SystemError, and a stray result is released first.
    if (!result && !pendingType)
        setError(&systemError, "error return without exception set");
    if (result && pendingType) {
        decref(result);
        setError(&systemError, "result with an error set");
        return nullptr;
    }
    return result;
}

} // namespace host27
