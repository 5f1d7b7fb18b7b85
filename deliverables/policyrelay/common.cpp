// Helpers shared by the policyrelay sources.
#include "policyrelay.hpp"

namespace policyrelay {

object dget(handle d, PyObject* key, handle dflt) {
    if (PyDict_Check(d.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw_current();
        return nb::borrow(dflt);
    }
    return call_method(d, "get"_id, nb::borrow(key), nb::borrow(dflt));
}

bool dhas(handle d, PyObject* key) {
    int r = PyDict_Check(d.ptr()) ? PyDict_Contains(d.ptr(), key) : PySequence_Contains(d.ptr(), key);
    if (r < 0) throw_current();
    return r != 0;
}

void dset(handle d, PyObject* key, handle value) {
    if (PyObject_SetItem(d.ptr(), key, value.ptr()) != 0) throw_current();
}

object new_dict() {
    object d = nb::steal(PyDict_New());
    if (!d.is_valid()) throw_current();
    return d;
}

object new_list() {
    object l = nb::steal(PyList_New(0));
    if (!l.is_valid()) throw_current();
    return l;
}

object new_set() {
    object s = nb::steal(PySet_New(nullptr));
    if (!s.is_valid()) throw_current();
    return s;
}

long long length(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw_current();
    return static_cast<long long>(n);
}

bool equal(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_current();
    return r != 0;
}

double loop_time() {
    object loop = call(getattr(bound("asyncio"_id), "get_running_loop"_id));
    return as_double(call_method(loop, "time"_id));
}

object error_reply(handle text, handle message_id) {
    object reply = new_dict();
    dset(reply, "type"_id, py("error"));
    dset(reply, "error"_id, text);
    dset(reply, "message_id"_id, message_id);
    return reply;
}

object message_id_or_none(handle message) {
    try {
        object id = getattr_opt(message, "message_id"_id);
        return id.is_valid() ? id : none();
    } catch (nb::python_error&) {
        return none();
    }
}

object space_from_message_value(handle value) {
    PyObject* v = value.ptr();
    // gymnasium's Dict space is a Mapping as well, so only an exact dict is space JSON.
    bool plain_json = PyDict_CheckExact(v) || PyList_CheckExact(v) || PyUnicode_CheckExact(v) ||
                      PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
    if (!plain_json) return nb::borrow(value);
    return call(getattr(bound("vantorium_spaces"_id), "from_json"_id), value);
}

object first_component(handle self) {
    object registry = getattr(self, "agent_processors"_id);
    if (PyDict_Check(registry.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_Next(registry.ptr(), &pos, &key, &value)) return nb::borrow(value);
        return object();
    }
    object it = nb::steal(PyObject_GetIter(call_method(registry, "values"_id).ptr()));
    if (!it.is_valid()) throw_current();
    PyObject* first = PyIter_Next(it.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw_current();
        return object();
    }
    return nb::steal(first);
}

object component_list(handle self) {
    object registry = getattr(self, "agent_processors"_id);
    PyObject* list = PyDict_Check(registry.ptr()) ? PyDict_Values(registry.ptr())
                                                  : PySequence_List(call_method(registry, "values"_id).ptr());
    if (!list) throw_current();
    return nb::steal(list);
}

object new_episode_id(handle self) {
    const long long seconds = static_cast<long long>(loop_time());
    // The loop clock is monotonic, so remembering the last second issued and
    // how often is enough to never hand out the same id twice.
    long long count = 1;
    object last = getattr_opt(self, "_last_generated_episode"_id);
    if (last.is_valid() && PyTuple_Check(last.ptr()) && PyTuple_GET_SIZE(last.ptr()) == 2 &&
        as_int(PyTuple_GET_ITEM(last.ptr(), 0)) == seconds)
        count = as_int(PyTuple_GET_ITEM(last.ptr(), 1)) + 1;
    setattr(self, "_last_generated_episode"_id, tuple(seconds, count));
    if (count == 1) return py(cat("episode_", seconds));
    return py(cat("episode_", seconds, "_", count));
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
