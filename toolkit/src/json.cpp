// The JSON writer: the bytes json.dumps(obj, cls=Encoder) gives with the
// default options, written straight into a char buffer. Type checks, their
// order, the key rules, the error texts and where circular references and
// recursion are checked all follow the json module's C encoder, so that
// every input, odd ones included, gives the same text or the same error.
#include "korva/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace korva::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each of the first 256 code points becomes inside a string: 0 copies
// it, 'u' writes \u00XX, anything else is the letter after a backslash.
// ensure_ascii escapes DEL and everything above it too.
constexpr std::array<char, 256> make_escapes() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    for (int c = 0x7f; c < 0x100; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 256> kEscape = make_escapes();

// Output buffer: the bytes written so far and room after them, grown with
// the output (half again each time), never reserved ahead for a whole input.
class Out {
  public:
    virtual ~Out() = default;
    // Room for `extra` more bytes; write through the pointer, then commit().
    char* room(std::size_t extra) {
        if (cap_ - n_ < extra) grow(n_ + extra);
        return buf_ + n_;
    }
    void commit(char* end) { n_ = static_cast<std::size_t>(end - buf_); }
    void put(char c) {
        *room(1) = c;
        ++n_;
    }
    void put(std::string_view v) {
        std::memcpy(room(v.size()), v.data(), v.size());
        n_ += v.size();
    }
    std::size_t size() const { return n_; }
    const char* data() const { return buf_; }

  protected:
    std::size_t next_capacity(std::size_t need) const { return std::max({need, cap_ + cap_ / 2, std::size_t(256)}); }
    // Makes room for at least `need` bytes in all; sets buf_ and cap_.
    virtual void grow(std::size_t need) = 0;
    char* buf_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t n_ = 0;
};

// Appends to a std::string (cut to the written length by finish()).
class StringOut final : public Out {
  public:
    explicit StringOut(std::string& s) : s_(s) {
        n_ = s_.size();
        s_.resize(s_.capacity());
        buf_ = s_.data();
        cap_ = s_.size();
    }
    void finish() { s_.resize(n_); }

  private:
    void grow(std::size_t need) override {
        s_.resize(next_capacity(need));
        buf_ = s_.data();
        cap_ = s_.size();
    }
    std::string& s_;
};

// Writes straight into a bytes object, resized in place as it grows (for a
// large text realloc can move pages instead of copying them).
class BytesOut final : public Out {
  public:
    BytesOut() { grow(0); }
    ~BytesOut() override { Py_XDECREF(bytes_); }
    object finish() {
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(n_)) != 0) throw_current();
        return steal(std::exchange(bytes_, nullptr));
    }

  private:
    void grow(std::size_t need) override {
        std::size_t cap = next_capacity(need);
        if (!bytes_) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
            if (!bytes_) throw_current();
        } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(cap)) != 0) {
            throw_current();
        }
        buf_ = PyBytes_AS_STRING(bytes_);
        cap_ = cap;
    }
    PyObject* bytes_ = nullptr;
};

// Python's float repr of a finite double: shortest round-trip digits, laid
// out in positional form for exponents -4..15 and as d.ddde+XX otherwise.
// Writes at most 32 bytes.
char* write_float(char* p, double v) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* s = buf;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    char digits[24];
    int nd = 0;
    digits[nd++] = *s++;
    if (*s == '.')
        for (++s; *s != 'e'; ++s) digits[nd++] = *s;
    ++s;  // 'e'
    bool negative_exp = *s++ == '-';
    int e = 0;
    for (; s < r.ptr; ++s) e = e * 10 + (*s - '0');
    if (negative_exp) e = -e;

    if (e >= -4 && e < 16) {
        if (e < 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = -1; i > e; --i) *p++ = '0';
            std::memcpy(p, digits, static_cast<std::size_t>(nd));
            p += nd;
        } else if (nd <= e + 1) {
            std::memcpy(p, digits, static_cast<std::size_t>(nd));
            p += nd;
            for (int i = nd; i < e + 1; ++i) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        } else {
            std::memcpy(p, digits, static_cast<std::size_t>(e + 1));
            p += e + 1;
            *p++ = '.';
            std::memcpy(p, digits + e + 1, static_cast<std::size_t>(nd - e - 1));
            p += nd - e - 1;
        }
        return p;
    }
    *p++ = digits[0];
    if (nd > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, static_cast<std::size_t>(nd - 1));
        p += nd - 1;
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    int a = e < 0 ? -e : e;
    if (a < 10) *p++ = '0';
    return std::to_chars(p, p + 4, a).ptr;
}

// \uXXXX of one UTF-16 code unit (the backslash is already written).
inline char* write_u(char* p, Py_UCS4 c) {
    *p++ = 'u';
    *p++ = kHex[(c >> 12) & 0xf];
    *p++ = kHex[(c >> 8) & 0xf];
    *p++ = kHex[(c >> 4) & 0xf];
    *p++ = kHex[c & 0xf];
    return p;
}

// The escaped body of a string (no quotes); `p` has room for the worst case.
template <class Ch>
char* escape(char* p, const Ch* s, Py_ssize_t n) {
    Py_ssize_t i = 0;
    while (i < n) {
        Py_ssize_t j = i;
        if constexpr (sizeof(Ch) == 1) {
            while (j < n && !kEscape[s[j]]) ++j;
            std::memcpy(p, s + i, static_cast<std::size_t>(j - i));
            p += j - i;
        } else {
            for (; j < n && s[j] < 0x100 && !kEscape[s[j]]; ++j) *p++ = static_cast<char>(s[j]);
        }
        if (j == n) break;
        Py_UCS4 c = s[j];
        i = j + 1;
        char e = c < 0x100 ? kEscape[c] : 'u';
        *p++ = '\\';
        if (e != 'u') {
            *p++ = e;
        } else if (c >= 0x10000) {  // as a UTF-16 surrogate pair
            Py_UCS4 v = c - 0x10000;
            p = write_u(p, 0xd800 | (v >> 10));
            *p++ = '\\';
            p = write_u(p, 0xdc00 | (v & 0x3ff));
        } else {
            p = write_u(p, c);
        }
    }
    return p;
}

// Holds a Python recursion level for one container, as the json encoder does.
class Recursion {
  public:
    Recursion() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw_current();
    }
    ~Recursion() { Py_LeaveRecursiveCall(); }
    Recursion(const Recursion&) = delete;
    Recursion& operator=(const Recursion&) = delete;
};

class Writer {
  public:
    Writer(Out& out, PyObject* default_fn) : out_(out), default_(default_fn == Py_None ? nullptr : default_fn) {}
    ~Writer() {
        for (PyObject* o : held_) Py_DECREF(o);
    }

    void value(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) return string(o);
        if (t == &PyFloat_Type) return floating(PyFloat_AS_DOUBLE(o));
        if (t == &PyLong_Type) return integer(o);
        if (t == &PyDict_Type) {
            Recursion r;
            return dict(o);
        }
        if (t == &PyList_Type || t == &PyTuple_Type) {
            Recursion r;
            return list(o);
        }
        if (o == Py_None) return out_.put("null");
        if (o == Py_True) return out_.put("true");
        if (o == Py_False) return out_.put("false");
        // Subclasses, checked in the json encoder's order.
        if (PyUnicode_Check(o)) return string(o);
        if (PyLong_Check(o)) return integer(o);
        if (PyFloat_Check(o)) return floating(PyFloat_AS_DOUBLE(o));
        if (PyList_Check(o) || PyTuple_Check(o)) {
            Recursion r;
            return list(o);
        }
        if (PyDict_Check(o)) {
            Recursion r;
            return dict(o);
        }
        other(o);
    }

  private:
    // Ids of the containers being written and of the objects handed to
    // default(): meeting one again inside itself is a circular reference.
    // A stack searched linearly, with a set once the nesting gets deep.
    class Marker {
      public:
        Marker(Writer& w, PyObject* o) : w_(w) { w_.mark(o); }
        ~Marker() { w_.unmark(); }
        Marker(const Marker&) = delete;
        Marker& operator=(const Marker&) = delete;

      private:
        Writer& w_;
    };
    static constexpr std::size_t kLinearMarkers = 64;

    void mark(PyObject* o) {
        std::size_t linear = std::min(markers_.size(), kLinearMarkers);
        bool seen = std::find(markers_.begin(), markers_.begin() + static_cast<std::ptrdiff_t>(linear), o) !=
                        markers_.begin() + static_cast<std::ptrdiff_t>(linear) ||
                    (markers_.size() > kLinearMarkers && deep_markers_.count(o));
        if (seen) raise_value_error("Circular reference detected");
        if (markers_.size() >= kLinearMarkers) deep_markers_.insert(o);
        markers_.push_back(o);
    }
    void unmark() {
        if (markers_.size() > kLinearMarkers) deep_markers_.erase(markers_.back());
        markers_.pop_back();
    }

    void string(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) throw_current();
#endif
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const void* data = PyUnicode_DATA(s);
        int kind = PyUnicode_KIND(s);
        // Escaped a piece at a time, so the buffer grows with what is
        // written rather than with the worst case of the whole text.
        constexpr Py_ssize_t kPiece = 4096;
        const std::size_t per_char = kind == PyUnicode_4BYTE_KIND ? 12 : 6;
        out_.put('"');
        for (Py_ssize_t i = 0; i < n; i += kPiece) {
            Py_ssize_t m = std::min(kPiece, n - i);
            char* p = out_.room(static_cast<std::size_t>(m) * per_char);
            if (kind == PyUnicode_1BYTE_KIND)
                p = escape(p, static_cast<const Py_UCS1*>(data) + i, m);
            else if (kind == PyUnicode_2BYTE_KIND)
                p = escape(p, static_cast<const Py_UCS2*>(data) + i, m);
            else
                p = escape(p, static_cast<const Py_UCS4*>(data) + i, m);
            out_.commit(p);
        }
        out_.put('"');
    }

    // int.__repr__ of an int or int subclass (an IntEnum writes its value).
    void integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) throw_current();
            char* p = out_.room(24);
            out_.commit(std::to_chars(p, p + 24, v).ptr);
            return;
        }
        // Big ints: int's own repr (which also enforces the digit limit).
        PyObject* r = PyLong_Type.tp_repr(o);
        if (!r) throw_current();
        object held = steal(r);
        out_.put(std::string_view(static_cast<const char*>(PyUnicode_DATA(r)),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(r))));
    }

    void floating(double v) {
        if (!std::isfinite(v)) return out_.put(v > 0 ? "Infinity" : v < 0 ? "-Infinity" : "NaN");
        char* p = out_.room(32);
        out_.commit(write_float(p, v));
    }

    void list(PyObject* seq) {
        // Exact lists and tuples are read in place; subclasses through
        // iteration, as PySequence_Fast does.
        object fast_held;
        PyObject* fast = seq;
        if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) {
            fast = PySequence_Fast(seq, "_iterencode_list needs a sequence");
            if (!fast) throw_current();
            fast_held = steal(fast);
        }
        if (PySequence_Fast_GET_SIZE(fast) == 0) return out_.put("[]");
        Marker marker(*this, seq);
        out_.put('[');
        if (PyTuple_Check(fast)) {
            Py_ssize_t n = PyTuple_GET_SIZE(fast);
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) out_.put(", ");
                value(PyTuple_GET_ITEM(fast, i));
            }
        } else {
            // The size is read each time round: default() may change the list.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fast); ++i) {
                if (i) out_.put(", ");
                object item = borrow(PyList_GET_ITEM(fast, i));
                value(item.ptr());
            }
        }
        out_.put(']');
    }

    void dict(PyObject* d) {
        if (PyDict_GET_SIZE(d) == 0) return out_.put("{}");
        Marker marker(*this, d);
        out_.put('{');
        if (PyDict_CheckExact(d)) {
#if PY_VERSION_HEX >= 0x030C0000
            // json walks the dict itself from 3.12 on: what a default() changes
            // in it shows. Each item is held while it is written.
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            for (bool first = true; PyDict_Next(d, &pos, &k, &v); first = false) {
                object k_held = borrow(k), v_held = borrow(v);
                if (!first) out_.put(", ");
                key(k);
                out_.put(": ");
                value(v);
            }
#else
            // The items as they are now (json takes a list of them): keep
            // references, so a default() changing the dict changes nothing here.
            std::size_t base = held_.size();
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            held_.reserve(base + 2 * static_cast<std::size_t>(PyDict_GET_SIZE(d)));
            while (PyDict_Next(d, &pos, &k, &v)) {
                Py_INCREF(k);
                held_.push_back(k);
                Py_INCREF(v);
                held_.push_back(v);
            }
            std::size_t end = held_.size();
            for (std::size_t i = base; i < end; i += 2) {
                if (i != base) out_.put(", ");
                key(held_[i]);
                out_.put(": ");
                value(held_[i + 1]);
            }
            for (std::size_t i = base; i < end; ++i) Py_DECREF(held_[i]);
            held_.resize(base);
#endif
        } else {
            // A subclass may override items().
            PyObject* items = PyMapping_Items(d);
            if (!items) throw_current();
            object items_held = steal(items);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
                PyObject* item = PyList_GET_ITEM(items, i);
                if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
                    raise_value_error("items must return 2-tuples");
                if (i) out_.put(", ");
                key(PyTuple_GET_ITEM(item, 0));
                out_.put(": ");
                value(PyTuple_GET_ITEM(item, 1));
            }
        }
        out_.put('}');
    }

    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return string(k);
        if (PyFloat_Check(k)) {
            double v = PyFloat_AS_DOUBLE(k);
            if (!std::isfinite(v)) return out_.put(v > 0 ? "\"Infinity\"" : v < 0 ? "\"-Infinity\"" : "\"NaN\"");
            char* p = out_.room(34);
            *p++ = '"';
            p = write_float(p, v);
            *p++ = '"';
            return out_.commit(p);
        }
        if (k == Py_True) return out_.put("\"true\"");
        if (k == Py_False) return out_.put("\"false\"");
        if (k == Py_None) return out_.put("\"null\"");
        if (PyLong_Check(k)) {
            out_.put('"');
            integer(k);
            return out_.put('"');
        }
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
        throw_current();
    }

    // Anything else: what default(o) returns is written in its place.
    void other(PyObject* o) {
        Marker marker(*this, o);
        if (!default_) {
            // The text JSONEncoder.default raises.
            object cls = getattr(o, "__class__"_id);
            raise_type_error(cat("Object of type ", getattr(cls, "__name__"_id), " is not JSON serializable"));
        }
        PyObject* r = PyObject_CallOneArg(default_, o);
        if (!r) throw_current();
        object replacement = steal(r);
        Recursion rec;
        value(r);
    }

    Out& out_;
    PyObject* default_;
    std::vector<PyObject*> markers_;
    std::unordered_set<PyObject*> deep_markers_;
    std::vector<PyObject*> held_;  // references to dict items being written
};

}  // namespace

void write(std::string& out, handle obj, handle default_fn) {
    std::size_t start = out.size();
    StringOut o(out);
    try {
        Writer w(o, default_fn.ptr());
        w.value(obj.ptr());
    } catch (...) {
        out.resize(start);
        throw;
    }
    o.finish();
}

object dumps(handle obj, handle default_fn) {
    BytesOut o;
    Writer w(o, default_fn.ptr());
    w.value(obj.ptr());
    // The text is ASCII (ensure_ascii), so it is copied into a compact str as is.
    object s = checked(PyUnicode_New(static_cast<Py_ssize_t>(o.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(s.ptr()), o.data(), o.size());
    return s;
}

object dumps_bytes(handle obj, handle default_fn) {
    BytesOut o;
    {
        Writer w(o, default_fn.ptr());
        w.value(obj.ptr());
    }
    return o.finish();
}

// ------------------------------------------------------------ encoders --

namespace {

// What the class's MRO holds, when a choice is made, for the names that
// decide what json.dumps(obj, cls=...) writes: the choice stands while they
// are the same objects, so a patch of the class, or of a base, is seen at the
// next call, as json.dumps sees it.
PyObject* const* deciding_names() {
    static PyObject* const names[] = {"__init__"_id, "encode"_id,         "iterencode"_id,
                                      "default"_id,  "item_separator"_id, "key_separator"_id};
    return names;
}
constexpr std::size_t kDecidingNames = 6;

// The encoder class last seen and what it takes to reproduce it (strong
// references, kept while chosen, so no identity is reused meanwhile).
struct EncoderChoice {
    PyObject* cls = nullptr;
    PyObject* default_fn = nullptr;  // an instance's bound default(), or null: use json.dumps
    PyObject* found[kDecidingNames] = {};
};
EncoderChoice choice;

bool choice_stands(handle encoder_class) {
    if (encoder_class.ptr() != choice.cls) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(encoder_class.ptr());
    for (std::size_t i = 0; i < kDecidingNames; ++i)
        if (_PyType_Lookup(type, deciding_names()[i]) != choice.found[i]) return false;
    return true;
}

// True when instances of `cls` write exactly what the native writer writes
// given their default(): encode() and iterencode() are JSONEncoder's own and
// the options are the defaults.
bool reproducible(handle cls, handle instance) {
    object base = import_attr("json", "JSONEncoder");
    int sub = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (sub < 0) throw_current();
    if (!sub) return false;
    for (PyObject* name : {"encode"_id, "iterencode"_id})
        if (getattr(cls, name).ptr() != getattr(base, name).ptr()) return false;
    struct Option {
        PyObject* name;
        PyObject* expected;
    };
    object item_sep = py(", "), key_sep = py(": ");
    const Option options[] = {
        {"skipkeys"_id, Py_False},
        {"ensure_ascii"_id, Py_True},
        {"check_circular"_id, Py_True},
        {"allow_nan"_id, Py_True},
        {"sort_keys"_id, Py_False},
        {"indent"_id, Py_None},
        {"item_separator"_id, item_sep.ptr()},
        {"key_separator"_id, key_sep.ptr()},
    };
    for (const Option& o : options) {
        object v = getattr_opt(instance, o.name);
        if (!v.is_valid()) return false;
        if (PyBool_Check(o.expected) || o.expected == Py_None) {
            if (v.ptr() != o.expected) return false;
        } else if (!PyUnicode_CheckExact(v.ptr()) || PyUnicode_Compare(v.ptr(), o.expected) != 0) {
            return false;
        }
    }
    return true;
}

void choose(handle encoder_class, handle default_fn) {
    auto* type = reinterpret_cast<PyTypeObject*>(encoder_class.ptr());
    PyObject* old_cls = std::exchange(choice.cls, borrow(encoder_class).release().ptr());
    PyObject* old_default = std::exchange(choice.default_fn, default_fn ? borrow(default_fn).release().ptr() : nullptr);
    for (std::size_t i = 0; i < kDecidingNames; ++i) {
        PyObject* found = _PyType_Lookup(type, deciding_names()[i]);
        Py_XINCREF(found);
        Py_XDECREF(std::exchange(choice.found[i], found));
    }
    Py_XDECREF(old_cls);
    Py_XDECREF(old_default);
}

}  // namespace

object encode(handle obj, handle encoder_class) {
    object default_fn;
    if (choice_stands(encoder_class)) {
        default_fn = borrow(choice.default_fn);
    } else if (PyType_Check(encoder_class.ptr())) {
        object instance = call(encoder_class);
        if (reproducible(encoder_class, instance)) default_fn = getattr(instance, "default"_id);
        choose(encoder_class, default_fn);
    }
    if (default_fn.is_valid()) return dumps_bytes(obj, default_fn);
    static const KwNames kw{"cls"};
    object text = call_kw(import_attr("json", "dumps"), kw, obj, encoder_class);
    return checked(PyUnicode_AsUTF8String(text.ptr()));
}

}  // namespace korva::json
