/*
 * Holds this extension's module and its dictionary, and reads and writes that dictionary as a
 * namespace. set_module must run before bind, global or global_opt can use dict_.
 */
#include "korva/module.hpp"

namespace korva {

namespace {
PyObject* module_ = nullptr;  // this extension's module (kept for the process)
PyObject* dict_ = nullptr;    // its dictionary
}  // namespace

namespace detail {
void set_module(handle module) {
    module_ = module.ptr();
    // The reference keeps the module alive, so the borrowed dict_ stays valid.
    Py_INCREF(module_);
    dict_ = PyModule_GetDict(module_);
}
}  // namespace detail

handle this_module() { return module_; }

void bind(const char* name, handle value) {
    if (PyDict_SetItemString(dict_, name, value.ptr()) != 0) throw_current();
}

object bind_import(const char* name, const char* module) {
    object m = import(module);
    bind(name, m);
    return m;
}

object bind_import_attr(const char* name, const char* module, const char* attr) {
    object value = import_attr(module, attr);
    bind(name, value);
    return value;
}

object global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(dict_, name);
    if (!v) {
        // A plain miss becomes a NameError, as in Python. An error from the lookup itself is kept.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw_current();
    }
    return borrow(v);
}

object global_opt(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(dict_, name);
    if (!v && PyErr_Occurred()) throw_current();
    // An absent name gives an invalid object rather than an exception.
    return v ? borrow(v) : object();
}

}  // namespace korva
