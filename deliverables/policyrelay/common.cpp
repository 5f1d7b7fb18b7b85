// Helpers shared by the policyrelay sources.
#include "policyrelay.hpp"

namespace policyrelay {




object space_from_message_value(handle value) {
    PyObject* v = value.ptr();
    // gymnasium's Dict space is a Mapping as well, so only an exact dict is space JSON.
    bool plain_json = PyDict_CheckExact(v) || PyList_CheckExact(v) || PyUnicode_CheckExact(v) ||
                      PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
    if (!plain_json) return borrow(value);
    return call(getattr(global("vantorium_spaces"_id), "from_json"_id), value);
}

object first_component(handle self) {
    object registry = getattr(self, "agent_processors"_id);
    if (PyDict_Check(registry.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_Next(registry.ptr(), &pos, &key, &value)) return borrow(value);
        return object();
    }
    object it = steal(PyObject_GetIter(call_method(registry, "values"_id).ptr()));
    if (!it.is_valid()) throw_current();
    PyObject* first = PyIter_Next(it.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw_current();
        return object();
    }
    return steal(first);
}

object component_list(handle self) {
    object registry = getattr(self, "agent_processors"_id);
    PyObject* list = PyDict_Check(registry.ptr()) ? PyDict_Values(registry.ptr())
                                                  : PySequence_List(call_method(registry, "values"_id).ptr());
    if (!list) throw_current();
    return steal(list);
}


// ------------------------------------------------------------ barrier --

Task<void> raise_barrier(object self) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    setattr(self, "_is_updating_model"_id, true);
    try {
        while (as_int(getattr(self, "_active_processing_count"_id)) > 0) co_await call_method(cond, "wait"_id);
    } catch (...) {
        // Whatever ends the drain (a cancellation above all) must not leave the
        // barrier up for good: lower it and wake the waiters before leaving.
        // Condition.wait() holds the lock again when it raises.
        nb::error_scope keep;
        try {
            setattr(self, "_is_updating_model"_id, false);
            if (truthy(call_method(cond, "locked"_id))) call_method(cond, "notify_all"_id);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("lowering the model-update barrier");
        }
        throw;
    }
}

Task<void> lower_barrier(object self) {
    object cond = getattr(self, "_active_processing_cond"_id);
    co_await acquire(cond);
    Held held(cond);
    setattr(self, "_is_updating_model"_id, false);
    call_method(cond, "notify_all"_id);
}

}  // namespace policyrelay
