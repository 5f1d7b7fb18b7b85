// Parameter lists and argument checking for the operations of Python-shaped
// classes. Every operation checks its arguments when it is called (a coroutine
// operation before its coroutine exists):
//   Text        exactly str                 TextOrNone  exactly str or None
//   Dict        exactly dict                DictOrNone  exactly dict or None
//   List        exactly list
//   Int         any number, converted as int() converts it (2.9 -> 2)
//   Double      any real number, converted to float
//   Any         every value
// A wrong value is a TypeError that names the operation and the parameter.
#pragma once

#include "korva/py.hpp"

#include <utility>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace korva {

enum class Kind : std::uint8_t { Any, Text, TextOrNone, Dict, DictOrNone, List, Int, Double };

// A parameter's default: required, None, or a constant.
struct Default {
    enum class Type : std::uint8_t { Required, None, Int, Double, Text, Bool } type = Type::Required;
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
    object obj(std::size_t i) const { return nb::borrow(v_[i]); }
    object take(std::size_t i) { return nb::steal(std::exchange(v_[i], nullptr)); }
    bool is_none(std::size_t i) const { return v_[i] == Py_None; }
    long long i64(std::size_t i) const { return as_int(v_[i]); }
    double f64(std::size_t i) const { return as_double(v_[i]); }
    std::string_view text(std::size_t i) const { return utf8(v_[i]); }
    std::size_t size() const { return n_; }

  private:
    friend class Signature;
    void release() noexcept {
        for (std::size_t i = 0; i < n_; ++i) Py_XDECREF(v_[i]);
        n_ = 0;
    }
    PyObject* v_[kMaxParams];
    std::size_t n_ = 0;
};

// A parameter list with its defaults made into Python objects once.
class Signature {
  public:
    Signature() = default;
    Signature(std::string qualname, std::initializer_list<Param> params);

    // Binds positional arguments (args[0..nargs)) and keywords (kwnames,
    // values after the positionals) to the parameters and checks them.
    void bind(Args& out, PyObject* const* args, std::size_t nargs, PyObject* kwnames) const;

    // Checks one value against a parameter kind; returns the value to keep.
    object check(std::size_t index, handle value) const;

    const std::string& qualname() const { return qualname_; }
    std::size_t size() const { return params_.size(); }
    const Param& param(std::size_t i) const { return params_[i]; }
    // "(self, /, a, b=1)" for __text_signature__.
    std::string text_signature() const;

  private:
    [[noreturn]] void fail(const std::string& what) const;
    std::string qualname_;
    std::vector<Param> params_;
    std::vector<PyObject*> names_;      // interned parameter names
    std::vector<object> defaults_;      // null where required
};

// Conversion rules, also usable on their own.
bool is_number(handle value);       // int, float, index-capable or numbers.Number (not complex)
object to_int(handle value);        // int(value); TypeError for non-numbers
object to_double(handle value);     // float(value); TypeError for non-real numbers
const char* kind_description(Kind k);

}  // namespace korva
