/*
 * Wraps a Python logging logger that is stored as the module global "logger". bind() stores the
 * logger and sets bound_, so the other methods need it to run first. enabled() tries the logger's
 * level cache and falls back to isEnabledFor. emit() calls the logger's debug, info, warning or
 * error method with positional arguments and optional exc_info and extra keywords. emit() does not
 * check bound_, so without a bind the global lookup raises NameError.
 */
#include "korva/log.hpp"

#include "korva/module.hpp"

#include <vector>

namespace korva {

void Logger::bind(handle logger) {
    korva::bind("logger", logger);
    bound_ = true;
}

object Logger::get() const { return global("logger"_id); }

bool Logger::enabled(Level level) const {
    // Before bind, this reports false without calling into Python, so callers skip building the
    // message.
    if (!bound_) return false;
    object held = get();
    PyObject* logger_ = held.ptr();
    // args[0] is the receiver for the method vectorcall. args[1] is a new reference, and every
    // exit path below releases it.
    PyObject* args[2] = {logger_, PyLong_FromLong(static_cast<long>(level))};
    if (!args[1]) throw_current();
    // logging keeps each logger's answers in `_cache` (cleared whenever a
    // level changes), so a hit answers without a Python call.
    if (PyObject** dictptr = _PyObject_GetDictPtr(logger_); dictptr && *dictptr) {
        PyObject* cache = PyDict_GetItemWithError(*dictptr, "_cache"_id);
        if (cache && PyDict_CheckExact(cache)) {
            PyObject* hit = PyDict_GetItemWithError(cache, args[1]);
            // Only exact True or False entries answer here; a missing key or any other value falls
            // through to isEnabledFor.
            if (hit == Py_True || hit == Py_False) {
                Py_DECREF(args[1]);
                return hit == Py_True;
            }
        }
        // An error is set here only by a failed dictionary lookup, not by a missing dict or key.
        if (PyErr_Occurred()) {
            Py_DECREF(args[1]);
            throw_current();
        }
    }
    PyObject* r = PyObject_VectorcallMethod("isEnabledFor"_id, args, 2, nullptr);
    Py_DECREF(args[1]);
    if (!r) throw_current();
    bool on = r == Py_True || (r != Py_False && PyObject_IsTrue(r) > 0);
    Py_DECREF(r);
    return on;
}

void Logger::emit(Level level, object msg, std::initializer_list<object> args, handle exc_info, handle extra) const {
    PyObject* name = nullptr;
    switch (level) {
        case Level::Debug: name = "debug"_id; break;
        case Level::Info: name = "info"_id; break;
        case Level::Warning: name = "warning"_id; break;
        case Level::Error: name = "error"_id; break;
    }
    object logger = get();
    std::vector<PyObject*> raw;
    raw.reserve(args.size() + 3);
    raw.push_back(logger.ptr());
    raw.push_back(msg.ptr());
    for (const object& a : args) raw.push_back(a.ptr());
    PyObject* kwnames = nullptr;
    std::size_t nkw = 0;
    // Keyword values go after the positional ones in raw, in the same order as the names in the
    // KwNames tuple. Each tuple is built once per branch.
    if (exc_info.is_valid() && extra.is_valid()) {
        static const KwNames kw{"exc_info", "extra"};
        raw.push_back(exc_info.ptr());
        raw.push_back(extra.ptr());
        kwnames = kw.tuple();
        nkw = 2;
    } else if (exc_info.is_valid()) {
        static const KwNames kw{"exc_info"};
        raw.push_back(exc_info.ptr());
        kwnames = kw.tuple();
        nkw = 1;
    } else if (extra.is_valid()) {
        static const KwNames kw{"extra"};
        raw.push_back(extra.ptr());
        kwnames = kw.tuple();
        nkw = 1;
    }
    // The receiver counts as a positional. For example, two args with only exc_info give raw of
    // size 5, nkw 1 and npos 4.
    std::size_t npos = raw.size() - nkw;
    vectorcall_method(name, raw.data(), npos, kwnames);
}

}  // namespace korva
