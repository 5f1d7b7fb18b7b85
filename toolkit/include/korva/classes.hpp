// Python-shaped classes with C++ method bodies.
//
// A class is made at module import as a real Python class (`type` or
// `abc.ABCMeta`), so host code subclasses it, overrides its operations and
// reads and replaces its attributes like those of any Python class. Its
// methods are objects of the toolkit's function type: they bind `self` like
// Python functions (and take the fast method-call path), check their arguments
// before anything runs, and coroutine methods return the toolkit's coroutine
// objects and satisfy asyncio.iscoroutinefunction. An abstract method makes
// the class abstract as `abc` does.
//
//     ClassBuilder b("korva_core.networking.streamhub", "StreamHub", {}, Meta::ABC);
//     b.def("get_processor_stats", {}, &get_processor_stats);
//     b.def_async("connect", {{"max_retries", Kind::Int, 10}, {"base_delay", Kind::Double, 1.0}}, &connect);
//     object cls = b.build();
//
// Calling an overridable operation from C++: invoke()/invoke_async() look the
// operation up on the object (so an override or an instance attribute wins)
// and, when it is this module's own native method, call its C++ body directly.
#pragma once

#include "korva/args.hpp"
#include "korva/coro.hpp"
#include "korva/py.hpp"

#include <string>
#include <vector>

namespace korva {

using PlainImpl = object (*)(handle self, Args& args);
using AsyncImpl = Task<object> (*)(object self, Args args);

struct FuncDef {
    Signature sig;
    PlainImpl plain = nullptr;
    AsyncImpl async = nullptr;
    bool abstract = false;
    PyObject* name = nullptr;      // interned
    PyObject* qualname = nullptr;
};

enum class Meta { Type, ABC };

class ClassBuilder {
  public:
    // `bases` are the base classes (empty: object); `module` is the module's
    // full name, stored as the class's __module__.
    ClassBuilder(const char* module, const char* name, std::vector<object> bases = {}, Meta meta = Meta::Type);

    ClassBuilder& def(const char* name, std::initializer_list<Param> params, PlainImpl impl, const char* doc = nullptr);
    ClassBuilder& def_async(const char* name, std::initializer_list<Param> params, AsyncImpl impl,
                            const char* doc = nullptr);
    ClassBuilder& def_abstract_async(const char* name, std::initializer_list<Param> params, AsyncImpl impl,
                                     const char* doc = nullptr);
    // A class attribute (a constant).
    ClassBuilder& attr(const char* name, object value);
    ClassBuilder& doc(const char* text);

    object build();

  private:
    ClassBuilder& add(const char* name, FuncDef* def, const char* doc);
    std::string module_, name_;
    std::vector<object> bases_;
    Meta meta_;
    object ns_;
};

// ---------------------------------------------------------- invoking --

// The native definition behind `self.<name>` when that resolves to a method
// of this module's function type defined on the class (no instance attribute
// or override shadows it); nullptr otherwise.
const FuncDef* native_method(handle self, PyObject* name);

// self.<name>(args...) for a plain operation.
template <class... A>
object invoke(handle self, PyObject* name, A&&... args);

// co_await invoke_async(self, name, args...): calls self.<name>(args...) and
// awaits its result; a native coroutine method runs as a direct C++ await.
template <class... A>
Task<object> invoke_async(object self, PyObject* name, A&&... args);

// Calls a function object of this module's type through its C++ body.
object call_native_plain(const FuncDef* def, handle self, PyObject* const* args, std::size_t nargs,
                         PyObject* kwnames);
Task<object> call_native_async(const FuncDef* def, handle self, PyObject* const* args, std::size_t nargs,
                               PyObject* kwnames);

// Creates the function type; called once by module initialisation.
void init_function_type(handle module);

// ------------------------------------------------------ implementation --

template <class... A>
object invoke(handle self, PyObject* name, A&&... args) {
    object held[] = {nb::borrow(self), py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    if (const FuncDef* def = native_method(self, name); def && def->plain)
        return call_native_plain(def, self, raw + 1, sizeof...(A), nullptr);
    return vectorcall_method(name, raw, sizeof...(A) + 1);
}

namespace detail {
Task<object> await_object(object awaitable);
Task<object> invoke_async_raw(object self, PyObject* name, PyObject* const* args, std::size_t nargs,
                              PyObject* kwnames);
}  // namespace detail

template <class... A>
Task<object> invoke_async(object self, PyObject* name, A&&... args) {
    object held[] = {self, py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    // The arguments are bound (and copied into frames) before this returns.
    return detail::invoke_async_raw(std::move(self), name, raw, sizeof...(A) + 1, nullptr);
}

// Same with keyword arguments: the last kw.size() values are keywords.
template <class... A>
Task<object> invoke_async_kw(object self, PyObject* name, const KwNames& kw, A&&... args) {
    object held[] = {self, py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    return detail::invoke_async_raw(std::move(self), name, raw,
                                    sizeof...(A) + 1 - static_cast<std::size_t>(kw.size()), kw.tuple());
}

}  // namespace korva
