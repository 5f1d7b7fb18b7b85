#include "korva/toolkit.hpp"

namespace korva {

namespace {

// Marks the exit for finalizing(): atexit callbacks run before finalization
// begins. Each module holds its own copy of the toolkit, so each registers.
PyObject* mark_exit(PyObject*, PyObject*) {
    __atomic_store_n(&detail::exit_started, true, __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}
PyMethodDef mark_exit_def{"_mark_exit", mark_exit, METH_NOARGS, nullptr};

}  // namespace

void init_module(handle module) {
    detail::set_module(module);
    init_function_type(module);
    init_coroutine_type(module);
    init_lock_type(module);
    object marking = checked(PyCFunction_New(&mark_exit_def, nullptr));
    call(import_attr("atexit", "register"), marking);
}

}  // namespace korva
