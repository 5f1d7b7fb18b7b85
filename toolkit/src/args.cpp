/*
 * Binds a vectorcall's arguments to the parameters of a Signature: positional values come first,
 * then the keyword values named by a tuple. It fills in defaults and checks each value against its
 * parameter's Kind. The constructor validates the parameter layout once and precomputes the
 * interned names, the default objects and whether any parameter needs a check; bind reuses them on
 * every call and has a fast path for positional-only calls. Checks run in order_, which
 * set_check_order may change, so that order decides which bad argument is reported first. Numeric
 * kinds accept any number and store the converted int or float in place of the argument.
 */
#include "korva/args.hpp"

#include "korva/values.hpp"

#include <stdexcept>
#include <string_view>

namespace korva {

namespace {

// The numbers module is imported on first use and held for the process. The class named by abc is
// fetched on each call, and an error from isinstance is rethrown as a C++ exception.
bool isinstance_abc(handle value, const char* abc) {
    static PyObject* numbers = import("numbers").release().ptr();  // kept for the process
    object cls = checked(PyObject_GetAttrString(numbers, abc));
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

std::string tp_name_of(handle value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace

// A number for the Int and Double kinds is an int or float (subclasses and bool included),
// anything with __index__, any numbers.Real, or a numbers.Number not registered as Complex. str,
// bytes and None are refused before the slower checks, so "3" is never a number here.
bool is_number(handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    if (PyUnicode_Check(v) || PyBytes_Check(v) || v == Py_None) return false;
    if (PyIndex_Check(v)) return true;
    if (isinstance_abc(value, "Real")) return true;
    return isinstance_abc(value, "Number") && !isinstance_abc(value, "Complex");
}

// An exact int comes back unchanged. Any other number goes through int(), so 2.9 gives 2 and True
// gives 1. A non-number raises TypeError such as "must be a number, not str".
object to_int(handle value) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return borrow(value);
    if (!is_number(value)) raise_type_error(std::string("must be a number, not ") + tp_name_of(value));
    PyObject* r = PyNumber_Long(v);
    if (!r) throw_current();
    return steal(r);
}

// Same rule for floats: an exact float is kept, the int 3 becomes 3.0, and a non-number raises
// TypeError.
object to_double(handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return borrow(value);
    if (!is_number(value)) raise_type_error(std::string("must be a real number, not ") + tp_name_of(value));
    PyObject* r = PyNumber_Float(v);
    if (!r) throw_current();
    return steal(r);
}

// Kind's wording in refusal texts, e.g. "argument 'x' must be str or None, not int"; Any and any
// unlisted value read "any value".
const char* kind_description(Kind k) {
    switch (k) {
        case Kind::Text: return "str";
        case Kind::TextOrNone: return "str or None";
        case Kind::Dict: return "dict";
        case Kind::DictOrNone: return "dict or None";
        case Kind::List: return "list";
        case Kind::ListOrNone: return "list or None";
        case Kind::Int: return "a number";
        case Kind::Double: return "a real number";
        case Kind::VarArgs: return "a tuple";
        case Kind::VarKwargs: return "a dict";
        case Kind::Any: break;
    }
    return "any value";
}

// order_ starts as declaration order. The loop enforces named parameters first, then at most one
// *args, then at most one **kwargs last; kMaxParams in var_args_ or var_kwargs_ means that one is
// absent, and named_ ends as the count of named parameters.
Signature::Signature(std::string qualname, std::vector<Param> params)
    : qualname_(std::move(qualname)), params_(std::move(params)) {
    if (params_.size() > kMaxParams) throw std::length_error("too many parameters");
    for (std::size_t i = 0; i < params_.size(); ++i) order_.push_back(i);
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        // *args may only be followed by **kwargs, and **kwargs comes last.
        if (p.kind == Kind::VarArgs) {
            if (var_args_ != kMaxParams || var_kwargs_ != kMaxParams)
                throw std::logic_error("*args follows the named parameters and precedes **kwargs");
            var_args_ = i;
        } else if (p.kind == Kind::VarKwargs) {
            if (var_kwargs_ != kMaxParams) throw std::logic_error("one **kwargs only");
            var_kwargs_ = i;
        } else if (var_args_ != kMaxParams || var_kwargs_ != kMaxParams) {
            throw std::logic_error("named parameters precede *args and **kwargs");
        } else {
            named_ = i + 1;
        }
    }
    for (const Param& p : params_) {
        // checked_ stays false only when every parameter is Any, *args or **kwargs, which lets the
        // fast path skip its check loop.
        checked_ = checked_ || (p.kind != Kind::Any && p.kind != Kind::VarArgs && p.kind != Kind::VarKwargs);
        // Interned so that bind can match keyword names by pointer before comparing text.
        names_.push_back(intern(p.name));
        switch (p.dflt.type) {
            // A Required parameter keeps a null object here, which bind reads as "must be given".
            case Default::Type::Required: defaults_.emplace_back(); break;
            case Default::Type::None: defaults_.push_back(none()); break;
            case Default::Type::Int: defaults_.push_back(py(p.dflt.i)); break;
            case Default::Type::Double: defaults_.push_back(py(p.dflt.d)); break;
            case Default::Type::Text: defaults_.push_back(py(p.dflt.s)); break;
            case Default::Type::Bool: defaults_.push_back(py(p.dflt.i != 0)); break;
            case Default::Type::EmptyDict: defaults_.push_back(checked(PyDict_New())); break;
        }
    }
}

// Prefixes the qualname, giving texts such as "f() missing required argument 'x'".
void Signature::fail(const std::string& what) const { raise_type_error(qualname_ + "() " + what); }

namespace {

// The value to keep for a parameter of `kind`, or a null object when the
// value is refused.
object accept(Kind kind, handle value) {
    // Text, dict and list kinds take exact types only, so a str or dict subclass is refused. Int
    // and Double convert any number rather than refuse it.
    PyObject* v = value.ptr();
    bool ok = true;
    switch (kind) {
        case Kind::Any:
        case Kind::VarArgs:
        case Kind::VarKwargs: return borrow(value);
        case Kind::Text: ok = PyUnicode_CheckExact(v); break;
        case Kind::TextOrNone: ok = v == Py_None || PyUnicode_CheckExact(v); break;
        case Kind::Dict: ok = PyDict_CheckExact(v); break;
        case Kind::DictOrNone: ok = v == Py_None || PyDict_CheckExact(v); break;
        case Kind::List: ok = PyList_CheckExact(v); break;
        case Kind::ListOrNone: ok = v == Py_None || PyList_CheckExact(v); break;
        case Kind::Int:
            if (PyLong_CheckExact(v)) return borrow(value);
            if (!is_number(value)) return object();
            return to_int(value);
        case Kind::Double:
            if (PyFloat_CheckExact(v)) return borrow(value);
            if (!is_number(value)) return object();
            return to_double(value);
    }
    return ok ? borrow(value) : object();
}

[[noreturn]] void refuse(std::string_view operation, const char* name, Kind kind, handle value) {
    raise_type_error(std::string(operation) + "() argument '" + name + "' must be " + kind_description(kind) +
                     ", not " + tp_name_of(value));
}

}  // namespace

// Gives the value to store, which for Int and Double may be a new converted object. A refused
// value raises TypeError naming the parameter.
object Signature::check(std::size_t index, handle value) const {
    const Param& p = params_[index];
    object kept = accept(p.kind, value);
    if (!kept.is_valid()) refuse(qualname_, p.name, p.kind, value);
    return kept;
}

void Signature::bind(Args& out, PyObject* const* args, std::size_t nargs, PyObject* kwnames) const {
    const std::size_t n = params_.size();
    const bool var_args = var_args_ != kMaxParams, var_kwargs = var_kwargs_ != kMaxParams;
    if (!kwnames && !var_args && !var_kwargs && nargs <= n) {
        // The common call, positional arguments only: the same outcome
        // without the keyword and surplus bookkeeping.
        out.release();
        for (std::size_t i = 0; i < nargs; ++i) {
            Py_INCREF(args[i]);
            out.v_[i] = args[i];
        }
        // n_ grows with each filled slot, so it counts only slots that hold a reference.
        out.n_ = nargs;
        for (std::size_t i = nargs; i < n; ++i) {
            if (!defaults_[i].is_valid()) fail(std::string("missing required argument '") + params_[i].name + "'");
            out.v_[i] = defaults_[i].inc_ref().ptr();
            out.n_ = i + 1;
        }
        if (!checked_) return;
        // Only arguments the caller passed are checked; defaults and Any parameters are kept as
        // they are. Each checked slot's reference is swapped for the value that was kept.
        for (std::size_t i : order_) {
            if (i >= nargs || params_[i].kind == Kind::Any) continue;
            object kept = check(i, out.v_[i]);
            Py_DECREF(out.v_[i]);
            out.v_[i] = kept.release().ptr();
        }
        return;
    }
    // Surplus positionals are an error unless *args takes them: with named_ 2 and three arguments
    // the text is "takes at most 2 arguments (3 given)".
    if (nargs > named_ && !var_args) {
        fail("takes at most " + std::to_string(named_) + " argument" + (named_ == 1 ? "" : "s") + " (" +
             std::to_string(nargs) + " given)");
    }
    out.release();
    // Null slots mark parameters not given yet. The keyword loop uses them to detect a second
    // value, and the default loop uses them to know what to fill.
    for (std::size_t i = 0; i < n; ++i) out.v_[i] = nullptr;
    out.n_ = n;
    const std::size_t positional = nargs < named_ ? nargs : named_;
    for (std::size_t i = 0; i < positional; ++i) {
        Py_INCREF(args[i]);
        out.v_[i] = args[i];
    }
    if (var_args) {
        // Arguments beyond the named parameters go into the *args tuple, which is empty when there
        // are none.
        PyObject* surplus = PyTuple_New(static_cast<Py_ssize_t>(nargs - positional));
        if (!surplus) throw_current();
        for (std::size_t i = positional; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(surplus, static_cast<Py_ssize_t>(i - positional), args[i]);
        }
        out.v_[var_args_] = surplus;
    }
    if (var_kwargs) {
        PyObject* extra = PyDict_New();
        if (!extra) throw_current();
        out.v_[var_kwargs_] = extra;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In a vectorcall the keyword values follow the positional ones in args, in kwnames
            // order.
            PyObject* value = args[nargs + static_cast<std::size_t>(k)];
            // Only the named parameters take keywords: `args=` and `kwargs=` land in **kwargs.
            std::size_t idx = named_;
            for (std::size_t i = 0; i < named_; ++i) {
                if (names_[i] == key) {
                    idx = i;
                    break;
                }
            }
            // A keyword name that is not the interned object itself, such as one built at run
            // time, is compared by text.
            if (idx == named_) {
                for (std::size_t i = 0; i < named_; ++i) {
                    int eq = PyUnicode_Compare(names_[i], key);
                    if (eq == -1 && PyErr_Occurred()) throw_current();
                    if (eq == 0) {
                        idx = i;
                        break;
                    }
                }
            }
            if (idx == named_) {
                if (!var_kwargs) fail("got an unexpected keyword argument '" + str(key) + "'");
                if (PyDict_SetItem(out.v_[var_kwargs_], key, value) != 0) throw_current();
                continue;
            }
            if (out.v_[idx]) fail("got multiple values for argument '" + std::string(params_[idx].name) + "'");
            Py_INCREF(value);
            out.v_[idx] = value;
        }
    }
    bool given[kMaxParams] = {};  // *args and **kwargs are never checked
    for (std::size_t i = 0; i < named_; ++i) {
        given[i] = out.v_[i] != nullptr;
        if (!given[i]) {
            if (!defaults_[i].is_valid()) fail(std::string("missing required argument '") + params_[i].name + "'");
            out.v_[i] = defaults_[i].inc_ref().ptr();  // defaults are valid by construction
        }
    }
    // Positional and keyword values are checked alike; defaults filled above are not checked.
    for (std::size_t i : order_) {
        if (!given[i] || params_[i].kind == Kind::Any) continue;
        object checked = check(i, out.v_[i]);
        Py_DECREF(out.v_[i]);
        out.v_[i] = checked.release().ptr();
    }
}

// Puts the named parameters first, in the order given, then the rest in declaration order: for (a,
// b, c) and {"c"}, order_ becomes 2, 0, 1. A name that is no parameter, or that comes twice,
// throws invalid_argument and leaves order_ as it was.
void Signature::set_check_order(std::initializer_list<const char*> names) {
    std::vector<std::size_t> order;
    std::vector<bool> placed(params_.size(), false);
    for (const char* name : names) {
        std::size_t i = 0;
        while (i < params_.size() && std::string_view(params_[i].name) != name) ++i;
        if (i == params_.size() || placed[i]) throw std::invalid_argument(std::string("check order names ") + name);
        order.push_back(i);
        placed[i] = true;
    }
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (!placed[i]) order.push_back(i);
    order_ = std::move(order);
}

// Builds a text such as "($self, a, b=3, *args, **kwargs)", showing defaults by repr for named
// parameters only. Without self, the first parameter has no leading comma.
std::string Signature::text_signature(bool with_self) const {
    std::string s = with_self ? "($self" : "(";
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (with_self || i > 0) s += ", ";
        if (i == var_args_) s += '*';
        if (i == var_kwargs_) s += "**";
        s += params_[i].name;
        const Default& d = params_[i].dflt;
        if (i < named_ && d.type != Default::Type::Required) {
            s += '=';
            s += korva::repr(defaults_[i]);
        }
    }
    s += ')';
    return s;
}

}  // namespace korva
