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
#include <tuple>
#include <utility>
#include <vector>

namespace korva {

using PlainImpl = object (*)(handle self, Args& args);
using AsyncImpl = Task<object> (*)(object self, Args args);

struct FuncDef {
    Signature sig;
    PlainImpl plain = nullptr;
    AsyncImpl async = nullptr;
    bool abstract = false;
    bool free = false;         // a module function: every argument is a declared parameter
    PyObject* name = nullptr;  // interned
    PyObject* qualname = nullptr;
    Site site;                 // where it is defined, for tracebacks
    PyObject* code = nullptr;  // the code object inspect reads, made on first use
};

enum class Meta { Type, ABC };

// An operation's name, remembering where it was defined (for tracebacks).
struct OpName {
    const char* name;
    source_location at;
    OpName(const char* n, source_location where = source_location::current()) : name(n), at(where) {}
};

namespace detail {
template <class F>
struct op_traits;
template <class... P>
struct op_traits<object (*)(handle, P...)> {
    static constexpr bool is_async = false;
    using params = std::tuple<P...>;
};
template <class... P>
struct op_traits<Task<object> (*)(object, P...)> {
    static constexpr bool is_async = true;
    using params = std::tuple<P...>;
};

template <auto Fn, class... P, std::size_t... I>
object call_plain(handle self, Args& a, std::index_sequence<I...>) {
    return Fn(self, P(a.take(I))...);
}
template <auto Fn, class... P, std::size_t... I>
Task<object> call_async(object self, Args& a, std::index_sequence<I...>) {
    return Fn(std::move(self), P(a.take(I))...);
}
// A body without self (a free function): object f(P...) or Task<object> f(P...).
template <class F>
struct free_traits;
template <class... P>
struct free_traits<object (*)(P...)> {
    static constexpr bool is_async = false;
    using params = std::tuple<P...>;
};
template <class... P>
struct free_traits<Task<object> (*)(P...)> {
    static constexpr bool is_async = true;
    using params = std::tuple<P...>;
};
template <auto Fn, class Tuple>
struct free_trampoline;
template <auto Fn, class... P>
struct free_trampoline<Fn, std::tuple<P...>> {
    template <std::size_t... I>
    static object plain_at(Args& a, std::index_sequence<I...>) {
        return Fn(P(a.take(I))...);
    }
    template <std::size_t... I>
    static Task<object> async_at(Args& a, std::index_sequence<I...>) {
        return Fn(P(a.take(I))...);
    }
    static object plain(handle, Args& a) { return plain_at(a, std::index_sequence_for<P...>{}); }
    static Task<object> async(object, Args a) { return async_at(a, std::index_sequence_for<P...>{}); }
};

template <auto Fn, class Tuple>
struct trampoline;
template <auto Fn, class... P>
struct trampoline<Fn, std::tuple<P...>> {
    static object plain(handle self, Args& a) { return call_plain<Fn, P...>(self, a, std::index_sequence_for<P...>{}); }
    static Task<object> async(object self, Args a) {
        // Not a coroutine itself: the body's own frame takes the arguments.
        return call_async<Fn, P...>(std::move(self), a, std::index_sequence_for<P...>{});
    }
    static std::vector<Param> params(std::initializer_list<arg> names) {
        static constexpr Kind kinds[] = {kind_of<P>()..., Kind::Any};
        std::vector<Param> out;
        std::size_t i = 0;
        for (const arg& a : names) {
            out.push_back(Param{a.name, kinds[i], a.dflt});
            ++i;
        }
        return out;
    }
};
}  // namespace detail

class ClassBuilder {
  public:
    // `bases` are the base classes (empty: object); `module` is the module's
    // full name, stored as the class's __module__.
    ClassBuilder(const char* module, const char* name, std::vector<object> bases = {}, Meta meta = Meta::Type);

    // An operation: its body's C++ parameters give the kinds, the arg()s
    // their names and defaults (as many as the body has parameters after
    // self). A body `object f(handle self, ...)` makes a plain operation, a
    // body `Task<object> f(object self, ...)` a coroutine operation.
    //     b.def<&read_messages>("read_messages", arg("count", 10), arg("block", 500));
    template <auto Fn, class... A>
    ClassBuilder& def(OpName name, A... names) {
        using traits = detail::op_traits<decltype(Fn)>;
        using tramp = detail::trampoline<Fn, typename traits::params>;
        static_assert(sizeof...(A) == std::tuple_size_v<typename traits::params>,
                      "give one arg() for every parameter of the body after self");
        auto params = tramp::params({arg(names)...});
        if constexpr (traits::is_async)
            return add_def(name, std::move(params), nullptr, &tramp::async, false);
        else
            return add_def(name, std::move(params), &tramp::plain, nullptr, false);
    }
    // An abstract coroutine operation (the class becomes abstract as abc
    // makes it); the body runs when a subclass calls it through super().
    template <auto Fn, class... A>
    ClassBuilder& def_abstract(OpName name, A... names) {
        using traits = detail::op_traits<decltype(Fn)>;
        using tramp = detail::trampoline<Fn, typename traits::params>;
        static_assert(sizeof...(A) == std::tuple_size_v<typename traits::params>,
                      "give one arg() for every parameter of the body after self");
        auto params = tramp::params({arg(names)...});
        if constexpr (traits::is_async)
            return add_def(name, std::move(params), nullptr, &tramp::async, true);
        else
            return add_def(name, std::move(params), &tramp::plain, nullptr, true);
    }

    // The same with a parameter list and a body taking Args (its values in
    // parameter order): for operations whose parameters are not fixed at
    // compile time.
    ClassBuilder& def(OpName name, std::initializer_list<Param> params, PlainImpl impl, const char* doc = nullptr);
    ClassBuilder& def_async(OpName name, std::initializer_list<Param> params, AsyncImpl impl,
                            const char* doc = nullptr);
    ClassBuilder& def_abstract_async(OpName name, std::initializer_list<Param> params, AsyncImpl impl,
                                     const char* doc = nullptr);
    // Checks the named parameters of the operation defined last first, in
    // this order (for operations whose checks have an order of their own).
    ClassBuilder& check_order(std::initializer_list<const char*> names);
    // Makes the operation defined last a class operation, as Python's
    // @classmethod does: it receives the class (also when called on an
    // instance or a subclass) in place of self.
    //     b.def<&release_all>("release_all").class_method();
    ClassBuilder& class_method();
    // A class attribute (a constant).
    ClassBuilder& attr(const char* name, object value);
    ClassBuilder& doc(const char* text);
    // The declared types of an operation already defined, as its
    // __annotations__ (parameter name or "return" -> type), for typing and
    // inspect: b.annotate("make", DictBuilder().set("remote_url"_id, str_type).done()).
    ClassBuilder& annotate(const char* name, object annotations);

    object build();

  private:
    ClassBuilder& add_def(const OpName& name, std::vector<Param> params, PlainImpl plain, AsyncImpl async,
                          bool abstract, const char* doc = nullptr);
    std::string module_, name_;
    std::vector<object> bases_;
    Meta meta_;
    object ns_;
    FuncDef* last_ = nullptr;
    std::string last_name_;
};

// A module-level function of this module's function type with a C++ body
// `object f(handle first, ...)`: the first argument is taken like a method's
// self, the others are declared by arg()s as for ClassBuilder::def.
//     object loop = function<&cleanup_loop>("streamhub", "cleanup_loop", arg("wakeup"));
//     call(loop, node, event);
template <auto Fn, class... A>
object function(const char* module, OpName name, A... names);

// A module-level function whose body takes no self: every argument is one of
// its declared parameters, checked before the body (or, for a coroutine
// body, its coroutine) exists.
//     Task<object> export_bundle(Text job_dir, Text out_dir, object full);
//     bind("export_bundle", free_function<&export_bundle>(kModule, "export_bundle", arg("job_dir"),
//                                                        arg("out_dir"), arg("full", false)));
template <auto Fn, class... A>
object free_function(const char* module, OpName name, A... names);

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
object call_native_plain(const FuncDef* def, handle self, PyObject* const* args, std::size_t nargs, PyObject* kwnames);
Task<object> call_native_async(const FuncDef* def, handle self, PyObject* const* args, std::size_t nargs,
                               PyObject* kwnames);

// Creates the function type; called once by module initialisation.
void init_function_type(handle module);

// ------------------------------------------------------ implementation --

namespace detail {
object make_function(const char* module, const OpName& name, const std::string& qualname, std::vector<Param> params,
                     PlainImpl plain, AsyncImpl async, bool abstract, const char* doc, bool free = false);
FuncDef* function_def(handle fn);
}  // namespace detail

template <auto Fn, class... A>
object free_function(const char* module, OpName name, A... names) {
    using traits = detail::free_traits<decltype(Fn)>;
    using tramp = detail::free_trampoline<Fn, typename traits::params>;
    static_assert(sizeof...(A) == std::tuple_size_v<typename traits::params>,
                  "give one arg() for every parameter of the body");
    auto params = detail::trampoline<Fn, typename traits::params>::params({arg(names)...});
    if constexpr (traits::is_async)
        return detail::make_function(module, name, name.name, std::move(params), nullptr, &tramp::async, false, nullptr,
                                     true);
    else
        return detail::make_function(module, name, name.name, std::move(params), &tramp::plain, nullptr, false, nullptr,
                                     true);
}

template <auto Fn, class... A>
object function(const char* module, OpName name, A... names) {
    using traits = detail::op_traits<decltype(Fn)>;
    using tramp = detail::trampoline<Fn, typename traits::params>;
    static_assert(sizeof...(A) == std::tuple_size_v<typename traits::params>,
                  "give one arg() for every parameter of the body after the first");
    if constexpr (traits::is_async)
        return detail::make_function(module, name, name.name, tramp::params({arg(names)...}), nullptr, &tramp::async,
                                     false, nullptr);
    else
        return detail::make_function(module, name, name.name, tramp::params({arg(names)...}), &tramp::plain, nullptr,
                                     false, nullptr);
}

template <class... A>
object invoke(handle self, PyObject* name, A&&... args) {
    object held[] = {borrow(self), py(std::forward<A>(args))...};
    PyObject* raw[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) raw[i] = held[i].ptr();
    if (const FuncDef* def = native_method(self, name); def && def->plain)
        return call_native_plain(def, self, raw + 1, sizeof...(A), nullptr);
    return vectorcall_method(name, raw, sizeof...(A) + 1);
}

namespace detail {
Task<object> await_object(object awaitable);
Task<object> invoke_async_raw(object self, PyObject* name, PyObject* const* args, std::size_t nargs, PyObject* kwnames);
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
    return detail::invoke_async_raw(std::move(self), name, raw, sizeof...(A) + 1 - static_cast<std::size_t>(kw.size()),
                                    kw.tuple());
}

}  // namespace korva
