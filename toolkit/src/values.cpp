/*
 * Wraps CPython's C API so that failures (a null result or a negative status with an error set)
 * become C++ exceptions through checked and throw_current, while an absent key or an exhausted
 * iterator becomes an empty object. Lookups, comparisons, container building and number
 * conversions are thin layers over the matching API calls, often with a fast path for exact dicts,
 * lists and sets. KeyTable keeps interned key strings with their hashes, so pick_at can read
 * several keys of a small dict in a single pass over its entries. Iterate walks an exact list as
 * the list itself and any other iterable through an iterator.
 */
#include "korva/values.hpp"
#include "korva/quoting.hpp"

#include <cmath>

#include <cstring>
#include <stdexcept>

namespace korva {

// ---------------------------------------------------------- iteration --

Iterate::Iterate(handle iterable) {
    // An exact list keeps the list itself, marked by source_. Any other iterable gets an iterator
    // right away, so a value that can't be iterated fails here rather than at the first step.
    if (PyList_CheckExact(iterable.ptr())) {
        it_ = borrow(iterable);
        source_ = Source::List;
    } else {
        it_ = checked(PyObject_GetIter(iterable.ptr()));
    }
}

// PyIter_Next gives null both at the end and on error; only the error state tells them apart. The
// item it gives is a new reference, hence steal.
void Iterate::iterator::next_from_iterator() {
    PyObject* v = PyIter_Next(owner_->it_.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw_current();
        done_ = true;
        return;
    }
    item_ = steal(v);
}

object iterator_of(handle iterable) { return checked(PyObject_GetIter(iterable.ptr())); }

// At the end this returns steal of a null pointer with no error set, which the caller must tell
// apart from an item.
object next_item(handle iterator) {
    PyObject* v = PyIter_Next(iterator.ptr());
    if (!v && PyErr_Occurred()) throw_current();
    return steal(v);
}

// ------------------------------------------------------------- lookups --

object item(handle mapping, handle key) { return checked(PyObject_GetItem(mapping.ptr(), key.ptr())); }

// Dicts and their subclasses take the dict path, where a missing key gives a null borrowed
// reference and no error. That path doesn't call an overridden __getitem__ or __missing__. Other
// mappings raise KeyError for a missing key, which is cleared. Both paths return an empty object
// for a missing key.
object get(handle mapping, handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw_current();
        return borrow(v);
    }
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (v) return steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
    PyErr_Clear();
    return object();
}

// Only a missing key takes the fallback; a key stored with None returns None.
object get_or(handle mapping, handle key, handle fallback) {
    object v = get(mapping, key);
    return v.is_valid() ? v : borrow(fallback);
}

// A key that is present but holds a falsy value, such as 0, "" or [], gives the same empty object
// as a missing key.
object get_truthy(handle mapping, PyObject* key) {
    object v = get(mapping, key);
    return v.is_valid() && truthy(v) ? v : object();
}

// An exact dict checks its keys directly; anything else goes through __contains__, or through
// iteration when the type has no __contains__.
bool contains(handle container, handle key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

void set_item(handle mapping, handle key, handle value) {
    int r = PyDict_CheckExact(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                                             : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    if (r != 0) throw_current();
}

// Returns false on KeyError only, so "delete if present" needs no check first; any other error
// propagates.
bool del_item(handle mapping, handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
    PyErr_Clear();
    return false;
}

object item_at(handle sequence, Py_ssize_t i) { return checked(PySequence_GetItem(sequence.ptr(), i)); }

Py_ssize_t length(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw_current();
    return n;
}

// The identity check makes a float NaN equal to itself, although NaN == NaN is False in Python.
bool equal(handle a, handle b) {
    if (a.ptr() == b.ptr()) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_current();
    return r != 0;
}

bool is_text(handle a, std::string_view text) {
    if (!a.is_valid() || !PyUnicode_Check(a.ptr())) return false;
    Py_ssize_t n = 0;
    // The UTF-8 form is cached in the str, so repeated checks encode it only once.
    if (const char* p = PyUnicode_AsUTF8AndSize(a.ptr(), &n))
        return std::string_view(p, static_cast<std::size_t>(n)) == text;
    PyErr_Clear();  // lone surrogates: compared in their 3-byte form
    return utf8(a) == text;
}

bool less(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw_current();
    return r != 0;
}

object plus(handle a, handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
object minus(handle a, handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

namespace {
// Two exact strs hold the same text: what a dict lookup checks after the hash.
bool same_text(PyObject* a, PyObject* b) {
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 a str could be in a legacy, not-ready form whose kind and data can't be read, so
    // the general compare is used instead.
    if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b)) return PyUnicode_Compare(a, b) == 0;
#endif
    // A compact str is stored in the narrowest kind that fits its widest character, so equal texts
    // share length and kind, and a byte compare settles the rest.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}
}  // namespace

KeyTable::KeyTable(std::initializer_list<const char*> names) {
    // Thrown before anything is stored, since names_ and hashes_ hold at most kMax entries.
    if (names.size() > kMax) throw std::length_error("KeyTable: too many keys");
    for (const char* name : names) {
        names_[n_] = intern(name);
        hashes_[n_] = PyObject_Hash(names_[n_]);
        ++n_;
    }
}

// at(i) is the place of the value of key i.
template <class At>
void KeyTable::pick_at(handle mapping, At at) const {
    // On the dict pass, a slot whose key isn't in the dict is never written, so the slots must
    // start empty. Example: with keys a, b, c and {"b": 1, "x": 2}, the size is 2 ≤ 6, the pass
    // sets slot 1 to 1, and slots 0 and 2 keep what they held.
    PyObject* m = mapping.ptr();
    // A pass over the entries costs about one lookup per entry; past twice
    // as many entries as keys, asking key by key is cheaper.
    if (PyDict_Check(m) && static_cast<std::size_t>(PyDict_GET_SIZE(m)) <= 2 * n_) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool exact = true;
        while (PyDict_Next(m, &pos, &key, &value)) {
            // Only exact str keys compare as plain text; anything else (a str
            // subclass, a number) is left to the dict's own lookup below.
            if (!PyUnicode_CheckExact(key)) {
                exact = false;
                break;
            }
            const Py_hash_t hash = PyObject_Hash(key);  // cached in the str
            for (std::size_t i = 0; i < n_; ++i) {
                // The names are interned, so the identity test usually settles it. If two names
                // were equal, only the first would be filled.
                if (hashes_[i] == hash && (key == names_[i] || same_text(key, names_[i]))) {
                    at(i) = borrow(value);
                    break;
                }
            }
        }
        if (exact) return;
        // One non-str key means the pass can't be trusted, so the slots it already filled are
        // cleared before every key is looked up one by one.
        for (std::size_t i = 0; i < n_; ++i) at(i).reset();
    }
    // Used for non-dicts and for larger dicts; get leaves a slot empty for a missing key.
    for (std::size_t i = 0; i < n_; ++i) at(i) = get(mapping, names_[i]);
}

void KeyTable::pick_into(handle mapping, object* out) const {
    pick_at(mapping, [out](std::size_t i) -> object& { return out[i]; });
}
// Slot i is *places[i], so the values can land in fields laid out in any order, for example the
// members of a struct.
void KeyTable::pick_into(handle mapping, object* const* places) const {
    pick_at(mapping, [places](std::size_t i) -> object& { return *places[i]; });
}

// ---------------------------------------------------------- containers --

object new_dict() { return checked(PyDict_New()); }
object new_list() { return checked(PyList_New(0)); }
object new_set() { return checked(PySet_New(nullptr)); }

// Lists and their subclasses use PyList_Append; anything else uses its own append method. The
// comma makes that branch yield 0, so throw_current runs only for a failed list append.
void append(handle list, handle value) {
    int r = PyList_Check(list.ptr()) ? PyList_Append(list.ptr(), value.ptr())
                                     : (call_method(list, "append"_id, value), 0);
    if (r != 0) throw_current();
}

void add(handle set, handle value) {
    int r = PySet_Check(set.ptr()) ? PySet_Add(set.ptr(), value.ptr()) : (call_method(set, "add"_id, value), 0);
    if (r != 0) throw_current();
}

object list_of(handle iterable) { return checked(PySequence_List(iterable.ptr())); }

object tuple_of(handle iterable) { return checked(PySequence_Tuple(iterable.ptr())); }

object set_of(handle iterable) { return checked(PySet_New(iterable.ptr())); }

// The isinstance test against collections.abc.Mapping also accepts classes only registered with
// it.
bool is_mapping(handle o) {
    if (PyDict_Check(o.ptr())) return true;
    return is_instance(o, import_attr("collections.abc", "Mapping"));
}

object int_of(handle value) { return checked(PyNumber_Long(value.ptr())); }

object float_of(handle value) { return checked(PyNumber_Float(value.ptr())); }

namespace {
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is decimal text: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits].
bool is_decimal_text(std::string_view t) {
    std::size_t i = 0;
    // Advances i over a run of digits and reports whether there was at least one.
    auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && is_decimal_digit(t[i])) ++i;
        return i > from;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const bool whole = digits();
    bool fraction = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (!whole && !fraction) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Anything left over, such as a trailing space or letter, fails the match.
    return i == t.size();
}
}  // namespace

object decimal_float_of(handle text) {
    if (!is_str(text)) raise_type_error(cat("decimal text must be str, not ", type_name_of(text)));
    if (!is_decimal_text(utf8(text))) raise_value_error(cat("not a decimal number: ", quoted(text)));
    object value = float_of(text);
    // Text that passes the grammar can still overflow: "1e999" parses to inf and is rejected here.
    if (!std::isfinite(as_double(value))) raise_value_error(cat("decimal number out of range: ", quoted(text)));
    return value;
}

// nullopt only when the value fits no long long. A -1 result counts as failure only if an error is
// set, such as for a value that isn't an integer.
std::optional<long long> int64_of(handle integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

object lenient_text(handle value) {
    // Values that aren't bytes come back unchanged, str or not. Bytes are decoded with invalid
    // sequences dropped: b"a\xffb" gives "ab".
    if (!PyBytes_Check(value.ptr())) return borrow(value);
    return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), "ignore"));
}

object dict_of(handle mapping) {
    // A dict subclass is copied into a plain dict. Other values go through dict(), which also
    // takes an iterable of pairs.
    if (PyDict_Check(mapping.ptr())) return checked(PyDict_Copy(mapping.ptr()));
    return call(borrow((PyObject*)&PyDict_Type), mapping);
}

void unpack_into(handle value, object* out, std::size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError is replaced with Python's own unpacking message; any other error raised
        // by __iter__ propagates as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current();
        PyErr_Clear();
        raise_type_error(cat("cannot unpack non-iterable ", type_name_of(value), " object"));
    }
    // iter owns the iterator from here on, so it is released on every exit, including the throws
    // below.
    object iter = steal(it);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            // Slots already filled keep their items. Unpacking [1] into 2 gives "expected 2, got
            // 1".
            raise_value_error(cat("not enough values to unpack (expected ", static_cast<long long>(n), ", got ",
                                  static_cast<long long>(i), ")"));
        }
        out[i] = steal(v);
    }
    // One more read detects surplus items, matching Python's "too many values" error. An error
    // raised by that read is caught after it returns null.
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        raise_value_error(cat("too many values to unpack (expected ", static_cast<long long>(n), ")"));
    }
    if (PyErr_Occurred()) throw_current();
}

DictBuilder::DictBuilder() : d_(new_dict()) {}

// PyDict_SetItem takes its own references to key and value; setting a key again replaces the
// earlier value. Returning *this lets set calls chain before done().
DictBuilder& DictBuilder::set(PyObject* key, handle value) {
    if (PyDict_SetItem(d_.ptr(), key, value.ptr()) != 0) throw_current();
    return *this;
}

}  // namespace korva
