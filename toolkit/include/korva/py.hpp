// Small helpers over the CPython API: owned references that are safe at
// interpreter exit, interned names, attribute access, vectorcall-based calls,
// error conversion and text building. Every function here expects the GIL.
#pragma once

#include "korva/text.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

namespace nb = nanobind;
using nb::handle;

// ------------------------------------------------------------ references --

// True once the interpreter has begun to finalize. From then on no native
// frame may drop a reference: a daemon thread unwound at exit would touch
// freed interpreter state. Finalization only begins after the atexit
// callbacks ran, so until one of them has marked the exit the answer is a
// plain load (the check stands on every reference dropped).
namespace detail {
extern bool exit_started;
bool interpreter_finalizing() noexcept;
}  // namespace detail
[[gnu::always_inline]] inline bool finalizing() noexcept {
    return __builtin_expect(__atomic_load_n(&detail::exit_started, __ATOMIC_RELAXED), 0) &&
           detail::interpreter_finalizing();
}

// Drops one reference, unless the interpreter is finalizing (then the
// reference is left to the process's end). Always inline: it stands in
// every destructor of a reference, and a call costs more than its body.
[[gnu::always_inline]] inline void release_ref(PyObject* p) noexcept {
    if (p && !finalizing()) Py_DECREF(p);
}

// An owned reference. Like nanobind's object, but its destructor never drops
// the reference after the interpreter began to finalize, so frames unwound
// on a daemon thread at exit are harmless.
class object : public handle {
  public:
    object() noexcept = default;
    object(handle h, nb::detail::borrow_t) noexcept : handle(h) { Py_XINCREF(m_ptr); }
    object(handle h, nb::detail::steal_t) noexcept : handle(h) {}
    object(const object& o) noexcept : handle(o) { Py_XINCREF(m_ptr); }
    object(object&& o) noexcept : handle(o) { o.m_ptr = nullptr; }
    object(nb::object&& o) noexcept : handle(o.release()) {}
    object(const nb::object& o) noexcept : handle(o) { Py_XINCREF(m_ptr); }
    ~object() { release_ref(m_ptr); }

    object& operator=(const object& o) noexcept {
        PyObject* old = m_ptr;
        Py_XINCREF(o.m_ptr);
        m_ptr = o.m_ptr;
        release_ref(old);
        return *this;
    }
    object& operator=(object&& o) noexcept {
        if (this != &o) {
            PyObject* old = m_ptr;
            m_ptr = o.m_ptr;
            o.m_ptr = nullptr;
            release_ref(old);
        }
        return *this;
    }

    // Gives up ownership: the caller now owns the reference.
    handle release() noexcept { return handle(std::exchange(m_ptr, nullptr)); }
    void reset() noexcept { release_ref(std::exchange(m_ptr, nullptr)); }
    // A new reference for a C API that steals one.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(m_ptr);
        return m_ptr;
    }
};

// A new reference taken over from the C API (a null result means the Python
// error that is set; see checked()).
inline object steal(handle h) noexcept { return object(h, nb::detail::steal_t()); }
inline object borrow(handle h) noexcept { return object(h, nb::detail::borrow_t()); }
// steal() of a C API result that must not be null: null throws the error set.
object checked(PyObject* result);

// ---------------------------------------------------------------- names --

// A compile-time string usable as a template argument.
template <std::size_t N>
struct fixed_string {
    char text[N]{};
    constexpr fixed_string(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

PyObject* intern(const char* text);

// "name"_id: an interned Python string made once per module and kept for its
// lifetime; the cheap key for attribute lookups, dict keys and keyword names.
template <fixed_string S>
PyObject* interned() {
    static PyObject* p = intern(S.text);
    return p;
}

// The text of a fixed string, as a pointer that lives for the process.
template <fixed_string S>
constexpr const char* interned_text() {
    return S.text;
}

namespace literals {
template <fixed_string S>
inline PyObject* operator""_id() {
    return interned<S>();
}
}  // namespace literals
using namespace literals;

// ------------------------------------------------------------- errors --

// Throws the Python error that is currently set as a C++ exception.
[[noreturn]] void throw_current();
// Sets `type` with `message` (any text, lone surrogates included) and throws
// it, with a traceback entry naming the C++ function and line that raised it.
using source_location = std::source_location;
[[noreturn]] void raise(PyObject* type, std::string_view message, source_location at = source_location::current());
// The same without a message: `raise NotImplementedError` (no arguments, str() empty).
[[noreturn]] void raise(PyObject* type, source_location at = source_location::current());
[[noreturn]] void raise_type_error(std::string_view message, source_location at = source_location::current());
[[noreturn]] void raise_value_error(std::string_view message, source_location at = source_location::current());
[[noreturn]] void raise_runtime_error(std::string_view message, source_location at = source_location::current());
// `raise type(message) from cause`: the new error's __cause__ is `cause` (an
// exception instance); None gives `raise type(message) from None`.
[[noreturn]] void raise_from(PyObject* type, std::string_view message, handle cause,
                             source_location at = source_location::current());

// Raises `error`, an exception instance caught before (on another thread,
// say), again with its own traceback.
[[noreturn]] void raise_again(handle error);

// Moves the exception `e` (any C++ exception) into the Python error indicator.
// Python errors keep their type, value and traceback; nanobind's builtin
// exceptions map to their Python types; other C++ exceptions become
// RuntimeError with their what() text.
void restore_exception(std::exception_ptr e) noexcept;

// Adds a traceback entry "File <file>, line <line>, in <name>" to the Python
// error that is set, as the interpreter does for a Python frame, so that a
// printed traceback shows where a native operation failed.
void add_traceback_entry(const char* name, const char* file, int line) noexcept;
// The same for a C++ source location: the function's name without its
// signature ("streamhub::ops::read_messages").
void add_traceback_entry(const source_location& at) noexcept;

// The exception being handled, inside a catch (...) block. A thread being
// unwound at exit is not an error: it is passed on at once.
std::exception_ptr current_error();

// The exception being handled, seen from a catch (...) block. "Ordinary"
// errors are those that a handler may log and swallow: everything except a
// task cancellation, an interrupt, a request to exit and a generator exit
// (the BaseException-only Python errors).
class CaughtError {
  public:
    explicit CaughtError(std::exception_ptr e);
    bool ordinary() const;
    // True when the Python exception matches `type`.
    bool matches(handle type) const;
    // str() of the error, as Python prints it in "{e}".
    std::string text() const;
    object text_object() const;
    // The exception as a Python object (C++ errors are converted).
    object python() const;
    // Writes the exception and its traceback on standard error (or output),
    // as traceback.print_exc() does; a stream that refuses lone surrogates
    // gets them escaped.
    void print_traceback(bool to_stdout = false) const;
    // The traceback as text, as traceback.format_exc() gives it.
    std::string traceback_text() const;
    // Reports the error as unraisable (sys.unraisablehook), for places that
    // cannot raise: destructors, callbacks nobody awaits.
    void report_unraisable(handle context) const;
    [[noreturn]] void rethrow() const { std::rethrow_exception(ptr_); }
    std::exception_ptr ptr() const { return ptr_; }

  private:
    std::exception_ptr ptr_;
    object exc_;  // the Python exception instance
};

// Call inside a catch (...) block.
inline CaughtError caught() { return CaughtError(current_error()); }

// -------------------------------------------------------- conversion --

inline object none() { return borrow(Py_None); }
object py(const char* s);
object py(std::string_view s);  // UTF-8; lone surrogates in their 3-byte form come back as they were
inline object py(const std::string& s) { return py(std::string_view(s)); }
object py(long long v);
inline object py(int v) { return py(static_cast<long long>(v)); }
inline object py(long v) { return py(static_cast<long long>(v)); }
inline object py(unsigned long v) { return py(static_cast<long long>(v)); }
inline object py(unsigned long long v) { return py(static_cast<long long>(v)); }
object py(double v);
inline object py(bool v) { return borrow(v ? Py_True : Py_False); }
inline object py(handle h) { return borrow(h); }
inline object py(PyObject* p) { return borrow(p); }
inline object py(const object& o) { return o; }
inline object py(object&& o) { return std::move(o); }
inline object py(const nb::object& o) { return object(o); }
inline object py(nb::object&& o) { return object(std::move(o)); }
inline object py(std::nullptr_t) { return none(); }
// bytes of the given bytes.
object py_bytes(std::string_view b);

// A new tuple of the values, each converted with py().
template <class... A>
object tuple(A&&... items) {
    object out = checked(PyTuple_New(sizeof...(A)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(out.ptr(), i++, py(std::forward<A>(items)).release().ptr())), ...);
    return out;
}

// The UTF-8 text of a str; lone surrogates are kept (in their 3-byte form), so
// py() of the result gives the same str back. Throws for anything but a str.
std::string utf8(handle str);
// A file system path (a str, bytes or os.PathLike) as the bytes the file
// system takes, as os.fsencode gives them: a name's undecodable byte, which
// Python shows as a lone surrogate, is that byte again (utf8() would write the
// surrogate's 3 bytes and name another file). py_path() is the way back.
std::string fs_path(handle path);
object py_path(std::string_view fs_bytes);  // os.fsdecode: the str Python shows for those bytes
// str(o) as UTF-8, lone surrogates kept.
std::string str(handle o);
// repr(o) as UTF-8, lone surrogates kept.
std::string repr(handle o);
// Python truth value of o.
bool truthy(handle o);
// An int as a long long, clamped to its range (as a C++ width needs).
long long as_int(handle o);
// A number as a double, as PyFloat_AsDouble converts it; an exact float is read in place.
namespace detail {
double as_double_converted(handle o);
}
inline double as_double(handle o) {
    return PyFloat_CheckExact(o.ptr()) ? PyFloat_AS_DOUBLE(o.ptr()) : detail::as_double_converted(o);
}
// The name of o's type, as Python shows it in error texts.
const char* type_name_of(handle o);
// The type of o, type(o).
object type_of(handle o);
// isinstance(o, str): a str or a subclass of str.
bool is_str(handle o);
// isinstance(o, cls), as Python answers it (a class's __instancecheck__ included).
bool is_instance(handle o, handle cls);
// callable(o)
bool is_callable(handle o);
// issubclass(cls, base); a TypeError as issubclass gives it when cls is not a class.
bool is_subclass(handle cls, handle base);
// format(value, spec), as an f-string writes "{value:spec}".
object format(handle value, std::string_view spec = {});

// ---------------------------------------------------------- attributes --

object getattr(handle o, PyObject* name);
// The attribute, or a null object when it does not exist (only a missing
// attribute counts; other lookup errors propagate).
object getattr_opt(handle o, PyObject* name);
// The attribute, or `fallback` when it does not exist.
object getattr_or(handle o, PyObject* name, handle fallback);
bool hasattr(handle o, PyObject* name);
// del o.name; false when it had no such attribute.
bool delattr(handle o, PyObject* name);
// PyObject_GetOptionalAttr under every supported Python (3.13 gave the older
// private call this public name): 1 found (*result set), 0 missing, -1 error.
inline int lookup_attr(PyObject* o, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, result);
#else
    return _PyObject_LookupAttr(o, name, result);
#endif
}
void setattr(handle o, PyObject* name, handle value);
// object.__setattr__(o, name, value): past any __setattr__ of o's class.
void set_plain_attribute(handle o, PyObject* name, handle value);
// object.__new__(cls): an instance whose __init__ has not run.
object new_bare_instance(handle cls);
inline void setattr(handle o, PyObject* name, const object& value) { setattr(o, name, handle(value)); }
template <class T>
void setattr(handle o, PyObject* name, T&& value) {
    setattr(o, name, handle(py(std::forward<T>(value))));
}

// ---------------------------------------------------------------- calls --

// Keyword names of a call site, made once: static const KwNames kw{"count", "block"};
class KwNames {
  public:
    KwNames(std::initializer_list<const char*> names);
    PyObject* tuple() const { return tuple_; }
    Py_ssize_t size() const { return size_; }

  private:
    PyObject* tuple_;
    Py_ssize_t size_;
};

object vectorcall(handle callable, PyObject* const* args, std::size_t nargs, PyObject* kwnames = nullptr);
object vectorcall_method(PyObject* name, PyObject* const* args, std::size_t nargs, PyObject* kwnames = nullptr);

// f(args...)
template <class... A>
object call(handle f, A&&... args) {
    object held[] = {object(), py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    return vectorcall(f, raw + 1, sizeof...(A));
}

// f(*args, **kwargs) with a tuple and a dict (or None: no keywords).
object call_with(handle f, handle args, handle kwargs);

// o.name(args...), through attribute lookup on the object so overrides run.
template <class... A>
object call_method(handle o, PyObject* name, A&&... args) {
    object held[] = {borrow(o), py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    return vectorcall_method(name, raw, sizeof...(A) + 1);
}

// f(positional..., **{kw names: values}); values follow the positionals.
template <class... A>
object call_kw(handle f, const KwNames& kw, A&&... args) {
    object held[] = {object(), py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    return vectorcall(f, raw + 1, sizeof...(A) - static_cast<std::size_t>(kw.size()), kw.tuple());
}

template <class... A>
object call_method_kw(handle o, PyObject* name, const KwNames& kw, A&&... args) {
    object held[] = {borrow(o), py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    return vectorcall_method(name, raw, sizeof...(A) + 1 - static_cast<std::size_t>(kw.size()), kw.tuple());
}

// Releases a lock that is held (a threading lock, or an asyncio lock or
// condition acquired with `co_await call_method(lock, "acquire"_id)`) when the
// scope ends: on every way out, also when a coroutine frame is destroyed. A
// failing release is reported as unraisable, never thrown from a destructor.
class Held {
  public:
    explicit Held(object lock) noexcept : lock_(std::move(lock)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    // Stops holding without releasing: the caller takes the lock over (to
    // release it later, from a callback say).
    object hand_over() noexcept { return std::move(lock_); }

  private:
    object lock_;
};

// Acquires a threading lock (its acquire() releases the GIL while it waits)
// and holds it for the scope.
class ThreadLockHold {
  public:
    explicit ThreadLockHold(handle lock);
    ThreadLockHold(const ThreadLockHold&) = delete;

  private:
    Held held_;
};

// import module; module.attr
object import(const char* module);
object import_attr(const char* module, const char* attr);

// ----------------------------------------------------------------- text --

// Text building for log lines and error texts: strings are copied, numbers
// written in decimal, Python objects with str(). Texts keep lone surrogates
// (see utf8()), so a line or an error built here never depends on its text.
namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
void append(std::string& out, long long v);
inline void append(std::string& out, int v) { append(out, static_cast<long long>(v)); }
inline void append(std::string& out, long v) { append(out, static_cast<long long>(v)); }
inline void append(std::string& out, unsigned long v) { append(out, static_cast<long long>(v)); }
inline void append(std::string& out, unsigned long long v) { append(out, static_cast<long long>(v)); }
void append(std::string& out, double v);  // Python's repr of a float
void append(std::string& out, handle o);  // str(o)
inline void append(std::string& out, const object& o) { append(out, handle(o)); }
inline void append(std::string& out, PyObject* o) { append(out, handle(o)); }
}  // namespace detail

// out += str(o) in UTF-8 (lone surrogates kept, see utf8()); a str's own
// bytes go in without a temporary copy.
void append_str(std::string& out, handle o);

// The tag that begins a module's tagged log lines ("[WorldRelay] "); cat()
// writes its text (see log.hpp).
struct Tag {
    std::string_view text;
};
namespace detail {
inline void append(std::string& out, Tag tag) { out.append(tag.text); }
}  // namespace detail

template <class... A>
std::string cat(A&&... parts) {
    std::string out;
    (detail::append(out, std::forward<A>(parts)), ...);
    return out;
}

// Python's repr() of a double: shortest round-trip digits, ".0" on whole
// numbers, exponent form outside 1e-4 <= |v| < 1e16, "inf"/"nan".
std::string float_repr(double v);
// printf-style "%.Nf" of a double.
std::string fixed(double v, int decimals);

}  // namespace korva
