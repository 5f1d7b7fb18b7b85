#include "korva/py.hpp"
#include "korva/text.hpp"

#include "korva/module.hpp"

#include <cxxabi.h>
#include <frameobject.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

namespace korva {

namespace detail {
bool exit_started = false;

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}
}  // namespace detail

object checked(PyObject* result) {
    if (!result) throw_current();
    return steal(result);
}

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

void raise(PyObject* type, std::string_view message, source_location at) {
    object text = py(message);
    PyErr_SetObject(type, text.ptr());
    add_traceback_entry(at);
    throw nb::python_error();
}
void raise(PyObject* type, source_location at) {
    PyErr_SetNone(type);
    add_traceback_entry(at);
    throw nb::python_error();
}
void raise_type_error(std::string_view message, source_location at) { raise(PyExc_TypeError, message, at); }
void raise_value_error(std::string_view message, source_location at) { raise(PyExc_ValueError, message, at); }
void raise_runtime_error(std::string_view message, source_location at) { raise(PyExc_RuntimeError, message, at); }
void raise_again(handle error) {
    PyObject* trace = PyException_GetTraceback(error.ptr());  // a new reference, or null
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), Py_NewRef(error.ptr()), trace);
    throw nb::python_error();
}
void raise_from(PyObject* type, std::string_view message, handle cause, source_location at) {
    object error = checked(PyObject_CallOneArg(type, py(message).ptr()));
    if (cause.is_none()) {
        // `from None`: no cause, the context suppressed. An exception's cause
        // and context are an exception or NULL, never None (the interpreter
        // walks a context chain as exceptions).
        PyException_SetCause(error.ptr(), nullptr);
    } else {
        PyException_SetCause(error.ptr(), cause.inc_ref().ptr());  // each steals a reference
        PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
    }
    PyErr_SetObject(type, error.ptr());
    add_traceback_entry(at);
    throw nb::python_error();
}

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
        // Its text may quote a file path's bytes, which need not be UTF-8.
        const std::string text = surrogate_escaped(err.what());
        if (PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                     "surrogatepass")) {
            PyErr_SetObject(PyExc_RuntimeError, message);
            Py_DECREF(message);
        }
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void add_traceback_entry(const char* name, const char* file, int line) noexcept {
    // As compiled extensions do it: an empty code object naming the place, a
    // frame for it, and PyTraceBack_Here, with the error kept aside meanwhile.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    PyFrameObject* frame = nullptr;
    if (code) {
        object globals = steal(PyDict_New());
        if (globals.is_valid()) frame = PyFrame_New(PyThreadState_Get(), code, globals.ptr(), nullptr);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame) {
#if PY_VERSION_HEX < 0x030B0000
        frame->f_lineno = line;
#endif
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

void add_traceback_entry(const source_location& at) noexcept {
    // "korva::Task<korva::object> streamhub::ops::read_messages(korva::object, korva::Args)"
    std::string_view f = at.function_name();
    std::size_t paren = f.find('(');
    if (paren != std::string_view::npos) f = f.substr(0, paren);
    std::size_t space = f.rfind(' ');
    if (space != std::string_view::npos) f = f.substr(space + 1);
    std::string name(f.empty() ? std::string_view("<native>") : f);
    add_traceback_entry(name.c_str(), at.file_name(), static_cast<int>(at.line()));
}

// The unwinding of a thread ended at exit has no C++ exception object, which
// the sanitizer would report at the catch.
__attribute__((no_sanitize("undefined"))) std::exception_ptr current_error() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended at exit: let it unwind
    } catch (...) {
        return std::current_exception();
    }
}

CaughtError::CaughtError(std::exception_ptr e) : ptr_(std::move(e)) {
    try {
        std::rethrow_exception(ptr_);
    } catch (nb::python_error& err) {
        exc_ = borrow(err.value());
    } catch (...) {
        // Convert without consuming the original exception object.
        nb::error_scope scope;
        restore_exception(std::current_exception());
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
        exc_ = steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
    }
}

bool CaughtError::ordinary() const {
    return exc_.is_valid() && PyErr_GivenExceptionMatches(exc_.ptr(), PyExc_Exception);
}

bool CaughtError::matches(handle type) const {
    return exc_.is_valid() && PyErr_GivenExceptionMatches(exc_.ptr(), type.ptr());
}

object CaughtError::text_object() const { return checked(PyObject_Str(exc_.ptr())); }

std::string CaughtError::text() const { return utf8(text_object()); }

object CaughtError::python() const { return exc_; }

void CaughtError::print_traceback(bool to_stdout) const {
    nb::error_scope scope;  // printing must not disturb an error being handled
    try {
        object stream = getattr(import("sys"), to_stdout ? "stdout"_id : "stderr"_id);
        if (stream.is_none()) return;
        object tb = steal(PyException_GetTraceback(exc_.ptr()));
        object parts = call(import_attr("traceback", "format_exception"), borrow((PyObject*)Py_TYPE(exc_.ptr())), exc_,
                            tb.is_valid() ? tb : none());
        object text = call_method(py(""), "join"_id, parts);
        PyObject* r = PyObject_CallMethodOneArg(stream.ptr(), "write"_id, text.ptr());
        if (!r && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            // A stream that refuses lone surrogates gets them escaped.
            PyErr_Clear();
            object escaped = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
            text = checked(PyUnicode_FromEncodedObject(escaped.ptr(), "utf-8", "strict"));
            r = PyObject_CallMethodOneArg(stream.ptr(), "write"_id, text.ptr());
        }
        checked(r);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("printing a traceback");
    }
}

void CaughtError::report_unraisable(handle context) const {
    nb::error_scope keep;
    restore_exception(ptr_);
    PyErr_WriteUnraisable(context.ptr());
}

std::string CaughtError::traceback_text() const {
    nb::error_scope scope;
    try {
        object tb = steal(PyException_GetTraceback(exc_.ptr()));
        object lines = call(import_attr("traceback", "format_exception"), borrow((PyObject*)Py_TYPE(exc_.ptr())), exc_,
                            tb.is_valid() ? tb : none());
        return utf8(call_method(py(""), "join"_id, lines));
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("formatting a traceback");
        return text();
    }
}

// ---------------------------------------------------------- conversion --

object py(const char* s) { return py(std::string_view(s)); }

object py(std::string_view s) {
    // "surrogatepass" only matters for text that carries lone surrogates in
    // their 3-byte form (see utf8()); valid UTF-8 decodes as with "strict".
    return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

object py(long long v) { return checked(PyLong_FromLongLong(v)); }

object py_bytes(std::string_view b) {
    return checked(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

object py(double v) { return checked(PyFloat_FromDouble(v)); }

std::string utf8(handle s) {
    if (!PyUnicode_Check(s.ptr())) raise_type_error(cat("expected str, not ", type_name_of(s)));
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, static_cast<std::size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_current();
    PyErr_Clear();
    // Lone surrogates: Python prints such text without trouble, so keep them.
    object b = checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string fs_path(handle path) {
    object bytes = checked(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(bytes.ptr())) bytes = checked(PyUnicode_EncodeFSDefault(bytes.ptr()));
    if (!PyBytes_Check(bytes.ptr())) raise_type_error(cat("expected a path, not ", type_name_of(path)));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

object py_path(std::string_view fs_bytes) {
    return checked(PyUnicode_DecodeFSDefaultAndSize(fs_bytes.data(), static_cast<Py_ssize_t>(fs_bytes.size())));
}

std::string str(handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return utf8(o);
    return utf8(checked(PyObject_Str(o.ptr())));
}

std::string repr(handle o) { return utf8(checked(PyObject_Repr(o.ptr()))); }

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

long long as_int(handle o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

double detail::as_double_converted(handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw_current();
    return v;
}

const char* type_name_of(handle o) { return Py_TYPE(o.ptr())->tp_name; }

object type_of(handle o) { return borrow(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))); }

bool is_str(handle o) { return PyUnicode_Check(o.ptr()); }

void set_plain_attribute(handle o, PyObject* name, handle value) {
    if (PyObject_GenericSetAttr(o.ptr(), name, value.ptr()) != 0) throw_current();
}

object new_bare_instance(handle cls) {
    if (!PyType_Check(cls.ptr())) raise_type_error(cat("object.__new__(X): X is not a type (", type_name_of(cls), ")"));
    object no_args = checked(PyTuple_New(0));
    return checked(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), no_args.ptr(), nullptr));
}

bool is_instance(handle o, handle cls) {
    const int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw_current();
    return r == 1;
}

bool is_callable(handle o) { return PyCallable_Check(o.ptr()) != 0; }

bool is_subclass(handle cls, handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

object format(handle value, std::string_view spec) {
    object text = py(spec);
    return checked(PyObject_Format(value.ptr(), text.ptr()));
}

// ---------------------------------------------------------- attributes --

namespace {

// True for an ASCII name that does not begin with "__": neither `type` nor
// ModuleType (nor object) has a data descriptor of such a name, and none can
// be given one (built-in types are immutable). Other names take the full path.
inline bool plain_name(PyObject* name) {
    if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name)) return false;
    const char* text = reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(name) + 1);
    return !(text[0] == '_' && text[1] == '_');  // the text ends with a NUL
}

}  // namespace

object getattr(handle o, PyObject* name) {
    PyObject* p = o.ptr();
    PyTypeObject* t = Py_TYPE(p);
    // Plain names of plain modules and classes, as the generic lookups find
    // them, without their walk through the metatype's attributes (which
    // could only matter for a data descriptor there). A miss takes the full
    // path: a module's __getattr__, a metatype's method, the error text.
    if (t == &PyModule_Type && plain_name(name)) {
        if (PyObject* dict = PyModule_GetDict(p)) {
            if (PyObject* v = PyDict_GetItemWithError(dict, name)) return borrow(v);
            if (PyErr_Occurred()) throw_current();
        }
    } else if (t == &PyType_Type && PyType_HasFeature(reinterpret_cast<PyTypeObject*>(p), Py_TPFLAGS_READY) &&
               plain_name(name)) {
        // The class's own lookup (its MRO, through the interpreter's cache),
        // then the descriptor's __get__ for the class, as type_getattro does.
        if (PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(p), name)) {
            object v = borrow(found);  // held: a __get__ may change the class
            descrgetfunc get = Py_TYPE(found)->tp_descr_get;
            if (!get) return v;
            return checked(get(found, nullptr, p));
        }
    }
    return checked(PyObject_GetAttr(p, name));
}

object getattr_opt(handle o, PyObject* name) {
    PyObject* r = nullptr;
    if (lookup_attr(o.ptr(), name, &r) < 0) throw_current();
    return steal(r);
}

object getattr_or(handle o, PyObject* name, handle fallback) {
    object r = getattr_opt(o, name);
    return r.is_valid() ? r : borrow(fallback);
}

bool hasattr(handle o, PyObject* name) { return getattr_opt(o, name).is_valid(); }

bool delattr(handle o, PyObject* name) {
    if (PyObject_DelAttr(o.ptr(), name) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return false;
}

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
    return checked(PyObject_Vectorcall(callable.ptr(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

object call_with(handle f, handle args, handle kwargs) {
    return checked(PyObject_Call(f.ptr(), args.ptr(), kwargs.is_none() ? nullptr : kwargs.ptr()));
}

object vectorcall_method(PyObject* name, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    return checked(PyObject_VectorcallMethod(name, args, nargs, kwnames));
}

Held::~Held() {
    if (!lock_.is_valid() || finalizing()) return;
    nb::error_scope keep;  // releasing must not disturb an error in flight
    PyObject* args[1] = {lock_.ptr()};
    PyObject* r = PyObject_VectorcallMethod("release"_id, args, 1, nullptr);
    if (!r) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
}

static object acquired(handle lock) {
    call_method(lock, "acquire"_id);
    return borrow(lock);
}

ThreadLockHold::ThreadLockHold(handle lock) : held_(acquired(lock)) {}

namespace {
bool is_host_module(std::string_view name) {
    for (std::string_view root : {"korva_core", "korva_api"})
        if (name.substr(0, root.size()) == root && (name.size() == root.size() || name[root.size()] == '.'))
            return true;
    return false;
}

// The product installed without the host layer: a host module that is not
// there at all is said in one ImportError (what is missing, and what provides
// it), without a traceback entry of its own and without the import chain. It
// is thrown as a C++ exception of ImportError's kind, not as a Python error:
// a module's initialization turns a Python error into the cause of its own
// generic "error while initializing the extension", the last line a user
// reads, and a C++ exception into an ImportError of the exception's text.
[[noreturn]] void import_failed(const char* module) {
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError) && is_host_module(module)) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        object error_type = steal(type), error = steal(value), error_trace = steal(trace);
        object missing = steal(PyObject_GetAttrString(error.ptr(), "name"));
        if (!missing.is_valid()) PyErr_Clear();
        const char* gone_text = missing.is_valid() && PyUnicode_Check(missing.ptr()) ? PyUnicode_AsUTF8(missing.ptr())
                                                                                     : nullptr;
        if (!gone_text) PyErr_Clear();
        std::string_view wanted = module, gone = gone_text ? gone_text : "";
        if (!gone.empty() && wanted.substr(0, gone.size()) == gone &&
            (wanted.size() == gone.size() || wanted[gone.size()] == '.')) {
            handle self = this_module();
            const char* who = self.is_valid() ? PyModule_GetName(self.ptr()) : nullptr;
            if (!who) PyErr_Clear();
            object text = steal(PyUnicode_FromFormat(
                "%s needs the host module %s, which is not installed: the korva-core-host distribution provides it",
                who ? who : "korva_core", module));
            if (text.is_valid()) throw nb::builtin_exception(nb::exception_type::import_error, utf8(text).c_str());
            throw_current();
        }
        PyErr_Restore(error_type.release().ptr(), error.release().ptr(), error_trace.release().ptr());
    }
    throw_current();
}
}  // namespace

object import(const char* module) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) import_failed(module);
    return steal(m);
}

object import_attr(const char* module, const char* attr) {
    object m = import(module);
    return checked(PyObject_GetAttrString(m.ptr(), attr));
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
    append_str(out, o);
}
}  // namespace detail

void append_str(std::string& out, handle o) {
    if (PyUnicode_CheckExact(o.ptr())) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(o.ptr(), &n)) {
            out.append(p, static_cast<std::size_t>(n));
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_current();
        PyErr_Clear();
    }
    out.append(str(o));
}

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
