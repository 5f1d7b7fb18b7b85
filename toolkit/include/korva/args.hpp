// Parameter lists and argument checking for the operations of Python-shaped
// classes. Every operation checks its arguments when it is called (a coroutine
// operation before its coroutine exists):
//   Text        exactly str                 TextOrNone  exactly str or None
//   Dict        exactly dict                DictOrNone  exactly dict or None
//   List        exactly list                OptList     list or None
//   Int         any number, converted as int() converts it (2.9 -> 2)
//   Double      any real number, converted to float
//   Any         every value
//   VarArgs     the surplus positional arguments (*args), a tuple
//   VarKwargs   the surplus keyword arguments (**kwargs), a dict
// A wrong value is a TypeError that names the operation and the parameter.
#pragma once

#include "korva/py.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace korva {

enum class Kind : std::uint8_t {
    Any,
    Text,
    TextOrNone,
    Dict,
    DictOrNone,
    List,
    ListOrNone,
    Int,
    Double,
    VarArgs,
    VarKwargs
};

// A parameter's default: required, None, or a constant.
struct Default {
    enum class Type : std::uint8_t { Required, None, Int, Double, Text, Bool, EmptyDict } type = Type::Required;
    long long i = 0;
    double d = 0.0;
    const char* s = nullptr;

    constexpr Default() = default;
    constexpr Default(std::nullptr_t) : type(Type::None) {}
    constexpr Default(int v) : type(Type::Int), i(v) {}
    constexpr Default(long long v) : type(Type::Int), i(v) {}
    constexpr Default(double v) : type(Type::Double), d(v) {}
    constexpr Default(const char* v) : type(Type::Text), s(v) {}
    constexpr Default(bool v) : type(Type::Bool), i(v ? 1 : 0) {}
};

inline constexpr Default required{};

// A `{}` default: one empty dict made when the operation is defined and
// shared by every call that omits the argument (as a Python `def f(x={})`).
inline constexpr Default shared_empty_dict = [] {
    Default d;
    d.type = Default::Type::EmptyDict;
    return d;
}();

struct Param {
    const char* name;
    Kind kind = Kind::Any;
    Default dflt = required;
};

constexpr std::size_t kMaxParams = 16;

// The checked arguments of one call, in parameter order, each a strong
// reference (converted values for Int and Double parameters). Kept as raw
// owned pointers so that moving them into a coroutine frame is a copy of a
// few words.
class Args {
  public:
    Args() noexcept = default;
    Args(Args&& o) noexcept : n_(o.n_) {
        for (std::size_t i = 0; i < n_; ++i) v_[i] = o.v_[i];
        o.n_ = 0;
    }
    Args& operator=(Args&& o) noexcept {
        if (this != &o) {
            release();
            n_ = o.n_;
            for (std::size_t i = 0; i < n_; ++i) v_[i] = o.v_[i];
            o.n_ = 0;
        }
        return *this;
    }
    Args(const Args&) = delete;
    ~Args() { release(); }

    handle operator[](std::size_t i) const { return v_[i]; }
    object obj(std::size_t i) const { return borrow(v_[i]); }
    object take(std::size_t i) { return steal(std::exchange(v_[i], nullptr)); }
    bool is_none(std::size_t i) const { return v_[i] == Py_None; }
    // An Int argument as a long long, clamped to its range.
    long long i64(std::size_t i) const { return as_int(v_[i]); }
    double f64(std::size_t i) const { return as_double(v_[i]); }
    std::string text(std::size_t i) const { return utf8(v_[i]); }
    std::size_t size() const { return n_; }
    // For the GC: each held reference, null where taken.
    PyObject* const* data() const { return v_; }

  private:
    friend class Signature;
    void release() noexcept {
        for (std::size_t i = 0; i < n_; ++i) release_ref(v_[i]);
        n_ = 0;
    }
    PyObject* v_[kMaxParams];
    std::size_t n_ = 0;
};

// A parameter list with its defaults made into Python objects once.
class Signature {
  public:
    Signature() = default;
    Signature(std::string qualname, std::vector<Param> params);

    // Binds positional arguments (args[0..nargs)) and keywords (kwnames,
    // values after the positionals) to the parameters and checks them.
    void bind(Args& out, PyObject* const* args, std::size_t nargs, PyObject* kwnames) const;

    // Checks one value against a parameter kind; returns the value to keep.
    object check(std::size_t index, handle value) const;

    // Checks the named parameters' kinds first, in this order, then the others
    // in parameter order (missing and unexpected arguments come before any).
    void set_check_order(std::initializer_list<const char*> names);

    const std::string& qualname() const { return qualname_; }
    std::size_t size() const { return params_.size(); }
    const Param& param(std::size_t i) const { return params_[i]; }
    // "($self, a, b=1)" for __text_signature__ ("(a, b=1)" without self).
    std::string text_signature(bool with_self = true) const;
    // The default of parameter i (null where required).
    const object& default_value(std::size_t i) const { return defaults_[i]; }

  private:
    [[noreturn]] void fail(const std::string& what) const;
    std::string qualname_;
    std::vector<Param> params_;
    std::vector<PyObject*> names_;         // interned parameter names
    std::vector<object> defaults_;         // null where required
    std::vector<std::size_t> order_;       // the order kinds are checked in
    std::size_t named_ = 0;                // the parameters before *args and **kwargs
    bool checked_ = false;                 // some parameter has a kind to check
    std::size_t var_args_ = kMaxParams;    // index of *args, kMaxParams when there is none
    std::size_t var_kwargs_ = kMaxParams;  // index of **kwargs, likewise
};

// --------------------------------------------------- typed parameters --
//
// An operation body declares its parameters as C++ parameters of these types;
// ClassBuilder::def<&body>("name", arg("x"), arg("y", 10)) gives their names
// and defaults, and derives each parameter's kind from its type. So every
// parameter is declared once: its position and type in the body's signature,
// its name and default beside the definition, checked together at compile
// time (the counts must match).
//
//   object      any value
//   Text        exactly str                 OptText     str or None
//   Dict        exactly dict                OptDict     dict or None
//   List        exactly list                OptList     list or None
//   Int         any number, as int() converts it; value() clamps to 64 bits
//   Real        any real number, as a float; value() is the double
//   VarArgs     *args: the surplus positional arguments, a tuple (last but **kwargs)
//   VarKwargs   **kwargs: the surplus keyword arguments, a new dict (last)
struct Text : object {
    explicit Text(object o) noexcept : object(std::move(o)) {}
    std::string text() const { return utf8(*this); }
};
struct OptText : object {
    explicit OptText(object o) noexcept : object(std::move(o)) {}
    // None or the empty text.
    bool empty() const { return is_none() || PyUnicode_GET_LENGTH(ptr()) == 0; }
};
struct Dict : object {
    explicit Dict(object o) noexcept : object(std::move(o)) {}
};
struct OptDict : object {
    explicit OptDict(object o) noexcept : object(std::move(o)) {}
};
struct List : object {
    explicit List(object o) noexcept : object(std::move(o)) {}
};
struct OptList : object {
    explicit OptList(object o) noexcept : object(std::move(o)) {}
};
struct Int : object {
    explicit Int(object o) noexcept : object(std::move(o)) {}
    long long value() const { return as_int(*this); }
};
struct Real : object {
    explicit Real(object o) noexcept : object(std::move(o)) {}
    double value() const { return as_double(*this); }
};
struct VarArgs : object {
    explicit VarArgs(object o) noexcept : object(std::move(o)) {}
};
struct VarKwargs : object {
    explicit VarKwargs(object o) noexcept : object(std::move(o)) {}
};

template <class P>
constexpr Kind kind_of() {
    if constexpr (std::is_same_v<P, Text>)
        return Kind::Text;
    else if constexpr (std::is_same_v<P, OptText>)
        return Kind::TextOrNone;
    else if constexpr (std::is_same_v<P, Dict>)
        return Kind::Dict;
    else if constexpr (std::is_same_v<P, OptDict>)
        return Kind::DictOrNone;
    else if constexpr (std::is_same_v<P, List>)
        return Kind::List;
    else if constexpr (std::is_same_v<P, OptList>)
        return Kind::ListOrNone;
    else if constexpr (std::is_same_v<P, Int>)
        return Kind::Int;
    else if constexpr (std::is_same_v<P, Real>)
        return Kind::Double;
    else if constexpr (std::is_same_v<P, VarArgs>)
        return Kind::VarArgs;
    else if constexpr (std::is_same_v<P, VarKwargs>)
        return Kind::VarKwargs;
    else {
        static_assert(std::is_same_v<P, object>,
                      "a parameter is object, Text, OptText, Dict, OptDict, List, Int, Real, VarArgs or VarKwargs");
        return Kind::Any;
    }
}

// A parameter's name and default: arg("count", 10), arg("message").
struct arg {
    const char* name;
    Default dflt = required;
    constexpr arg(const char* n) : name(n) {}
    constexpr arg(const char* n, Default d) : name(n), dflt(d) {}
};

// Conversion rules, also usable on their own.
bool is_number(handle value);    // int, float, index-capable or numbers.Number (not complex)
object to_int(handle value);     // int(value); TypeError for non-numbers
object to_double(handle value);  // float(value); TypeError for non-real numbers
const char* kind_description(Kind k);

}  // namespace korva
