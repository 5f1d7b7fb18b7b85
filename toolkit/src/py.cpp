#include "korva/py.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace korva {

PyObject* intern(const char* text) {
    PyObject* p = PyUnicode_InternFromString(text);
    if (!p) throw_current();
    return p;  // kept for the life of the module
}

// -------------------------------------------------------------- errors --

void throw_current() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

static PyObject* builtin_type(nb::exception_type t) {
    switch (t) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

void restore_exception(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& err) {
        err.restore();
    } catch (nb::builtin_exception& err) {
        PyErr_SetString(builtin_type(err.type()), err.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& err) {
        PyErr_SetString(PyExc_RuntimeError, err.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

CaughtError::CaughtError(std::exception_ptr e) : ptr_(std::move(e)) {
    try {
        std::rethrow_exception(ptr_);
    } catch (nb::python_error& err) {
        exc_ = nb::borrow(err.value());
    } catch (...) {
        // Convert without consuming the original exception object.
        nb::error_scope scope;
        restore_exception(std::current_exception());
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
        exc_ = nb::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
    }
}

bool CaughtError::ordinary() const {
    return exc_.is_valid() && PyErr_GivenExceptionMatches(exc_.ptr(), PyExc_Exception);
}

bool CaughtError::matches(PyObject* type) const {
    return exc_.is_valid() && PyErr_GivenExceptionMatches(exc_.ptr(), type);
}

object CaughtError::text_object() const {
    PyObject* s = PyObject_Str(exc_.ptr());
    if (!s) throw_current();
    return nb::steal(s);
}

std::string CaughtError::text() const { return std::string(utf8(text_object())); }

object CaughtError::python() const { return exc_; }

void CaughtError::print_traceback() const {
    nb::error_scope scope;  // printing must not disturb an error being handled
    try {
        object tb = nb::steal(PyException_GetTraceback(exc_.ptr()));
        call(import_attr("traceback", "print_exception"), nb::borrow((PyObject*)Py_TYPE(exc_.ptr())),
             exc_, tb.is_valid() ? object(tb) : none());
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("printing a traceback");
    }
}

// ---------------------------------------------------------- conversion --

object py(const char* s) {
    PyObject* p = PyUnicode_FromString(s);
    if (!p) throw_current();
    return nb::steal(p);
}

object py(std::string_view s) {
    PyObject* p = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!p) throw_current();
    return nb::steal(p);
}

object py(long long v) {
    PyObject* p = PyLong_FromLongLong(v);
    if (!p) throw_current();
    return nb::steal(p);
}

object py(double v) {
    PyObject* p = PyFloat_FromDouble(v);
    if (!p) throw_current();
    return nb::steal(p);
}

std::string_view utf8(handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw_current();
    return {p, static_cast<std::size_t>(n)};
}

std::string str(handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return std::string(utf8(o));
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw_current();
    object held = nb::steal(s);
    return std::string(utf8(held));
}

std::string repr(handle o) {
    PyObject* s = PyObject_Repr(o.ptr());
    if (!s) throw_current();
    object held = nb::steal(s);
    return std::string(utf8(held));
}

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

long long as_int(handle o) {
    long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

double as_double(handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw_current();
    return v;
}

// ---------------------------------------------------------- attributes --

object getattr(handle o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name);
    if (!r) throw_current();
    return nb::steal(r);
}

object getattr_opt(handle o, PyObject* name) {
    PyObject* r = nullptr;
    int rc = lookup_attr(o.ptr(), name, &r);
    if (rc < 0) throw_current();
    return nb::steal(r);
}

object getattr_or(handle o, PyObject* name, handle fallback) {
    object r = getattr_opt(o, name);
    return r.is_valid() ? r : nb::borrow(fallback);
}

bool hasattr(handle o, PyObject* name) { return getattr_opt(o, name).is_valid(); }

void setattr(handle o, PyObject* name, handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0) throw_current();
}

// --------------------------------------------------------------- calls --

KwNames::KwNames(std::initializer_list<const char*> names) : size_(static_cast<Py_ssize_t>(names.size())) {
    tuple_ = PyTuple_New(size_);
    if (!tuple_) throw_current();
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(tuple_, i++, intern(n));
    // Interned names are shared; the tuple keeps its own references.
    for (Py_ssize_t j = 0; j < size_; ++j) Py_INCREF(PyTuple_GET_ITEM(tuple_, j));
}

object vectorcall(handle callable, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    PyObject* r = PyObject_Vectorcall(callable.ptr(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw_current();
    return nb::steal(r);
}

object vectorcall_method(PyObject* name, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    PyObject* r = PyObject_VectorcallMethod(name, args, nargs, kwnames);
    if (!r) throw_current();
    return nb::steal(r);
}

Held::~Held() {
    if (!lock_.is_valid()) return;
    nb::error_scope keep;  // releasing must not disturb an error in flight
    PyObject* args[1] = {lock_.ptr()};
    PyObject* r = PyObject_VectorcallMethod("release"_id, args, 1, nullptr);
    if (!r) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
}

static object acquired(handle lock) {
    call_method(lock, "acquire"_id);
    return nb::borrow(lock);
}

ThreadLockHold::ThreadLockHold(handle lock) : held_(acquired(lock)) {}

object import(const char* module) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) throw_current();
    return nb::steal(m);
}

object import_attr(const char* module, const char* attr) {
    object m = import(module);
    PyObject* a = PyObject_GetAttrString(m.ptr(), attr);
    if (!a) throw_current();
    return nb::steal(a);
}

// ---------------------------------------------------------------- text --

namespace detail {
void append(std::string& out, long long v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
void append(std::string& out, double v) { out.append(float_repr(v)); }
void append(std::string& out, handle o) {
    if (!o.is_valid()) {
        out.append("None");
        return;
    }
    if (PyUnicode_CheckExact(o.ptr())) {
        out.append(utf8(o));
        return;
    }
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw_current();
    object held = nb::steal(s);
    out.append(utf8(held));
}
}  // namespace detail

std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form, then laid out as Python does.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    std::string out;
    if (negative) out.push_back('-');
    int ndigits = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits);
        } else if (ndigits <= exponent + 1) {
            out.append(digits);
            out.append(static_cast<std::size_t>(exponent + 1 - ndigits), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exponent + 1), std::string::npos);
        }
    } else {
        out.push_back(digits[0]);
        if (ndigits > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        int a = exponent < 0 ? -exponent : exponent;
        if (a < 10) out.push_back('0');
        detail::append(out, static_cast<long long>(a));
    }
    return out;
}

std::string fixed(double v, int decimals) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", decimals, v);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

}  // namespace korva
