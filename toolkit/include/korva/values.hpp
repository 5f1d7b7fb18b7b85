// Words for Python values: iteration, lookups, containers, unpacking and a
// dict builder. Exact dicts and lists take the fast paths; any other mapping,
// sequence or iterable goes through its own Python protocol, so host objects
// of other kinds work too.
#pragma once

#include "korva/py.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>

namespace korva {

// ---------------------------------------------------------- iteration --

// for (const object& item : iterate(value)) { ... }  — any iterable; an
// error of the iterator is thrown from the loop. An exact list is read by
// index, as its own iterator reads it (the length is read again at each step).
class Iterate {
  public:
    explicit Iterate(handle iterable);
    class iterator {
      public:
        iterator() = default;
        explicit iterator(const Iterate* owner) : owner_(owner), done_(false) { next(); }
        // The item at this position, the same however often it is read until
        // ++. A loop that takes it by reference (const object&) costs one
        // reference per item, as a loop over the list by index does.
        const object& operator*() const { return item_; }
        iterator& operator++() {
            next();
            return *this;
        }
        bool operator==(const iterator& o) const { return done_ == o.done_; }

      private:
        // An exact list is read by index here, inline: per element it costs
        // about what the interpreter's own list iteration does.
        void next() {
            if (owner_->source_ == Source::List) {
                PyObject* list = owner_->it_.ptr();
                if (index_ < PyList_GET_SIZE(list))
                    item_ = borrow(PyList_GET_ITEM(list, index_++));
                else
                    done_ = true;
                return;
            }
            next_from_iterator();
        }
        void next_from_iterator();
        const Iterate* owner_ = nullptr;
        Py_ssize_t index_ = 0;
        object item_;
        bool done_ = true;
    };
    iterator begin() const { return iterator(this); }
    iterator end() const { return iterator(); }

  private:
    object it_;  // the iterator, or the exact list itself
    enum class Source : unsigned char { Iterator, List } source_ = Source::Iterator;
};
inline Iterate iterate(handle iterable) { return Iterate(iterable); }

// iter(value) — a TypeError for a value that cannot be iterated (named apart
// from nanobind's iter, which argument lookup would also find).
object iterator_of(handle iterable);
// next(iterator): the next item, or a null object when it is exhausted.
object next_item(handle iterator);

// ------------------------------------------------------------- lookups --

// mapping[key], raising KeyError as Python does when the key is absent.
object item(handle mapping, handle key);
inline object item(handle mapping, PyObject* key) { return item(mapping, handle(key)); }
// mapping[key], or a null object when the key is absent (a missing key is the
// only error taken as absence).
object get(handle mapping, handle key);
inline object get(handle mapping, PyObject* key) { return get(mapping, handle(key)); }
// mapping[key], or `fallback` when absent (mapping.get(key, fallback)).
object get_or(handle mapping, handle key, handle fallback);
inline object get_or(handle mapping, PyObject* key, handle fallback) { return get_or(mapping, handle(key), fallback); }
// mapping[key] when present and truthy, else a null object.
object get_truthy(handle mapping, PyObject* key);
// key in container
bool contains(handle container, handle key);
inline bool contains(handle container, PyObject* key) { return contains(container, handle(key)); }
// mapping[key] = value
void set_item(handle mapping, handle key, handle value);
inline void set_item(handle mapping, PyObject* key, handle value) { set_item(mapping, handle(key), value); }
template <class T>
void set_item(handle mapping, PyObject* key, T&& value) {
    set_item(mapping, handle(key), handle(py(std::forward<T>(value))));
}
// del mapping[key]; false when the key was absent.
bool del_item(handle mapping, handle key);
// seq[i]
object item_at(handle sequence, Py_ssize_t i);
// len(o) (named apart from nanobind's len, which argument lookup would also find)
Py_ssize_t length(handle o);
// a == b, as Python compares.
bool equal(handle a, handle b);
inline bool equal(handle a, PyObject* b) { return equal(a, handle(b)); }
// a == "text" for a str (false for anything else).
bool is_text(handle a, std::string_view text);
// Kinds of values, as isinstance() tells them (subclasses too): dict, list,
// tuple, set (not frozenset), bytes, bytearray, bool, int (bool included), float; a
// mapping (a dict or a collections.abc.Mapping); a sequence (what the
// sequence protocol takes: list, tuple, str, ... but not a dict).
inline bool is_dict(handle o) { return PyDict_Check(o.ptr()); }
inline bool is_list(handle o) { return PyList_Check(o.ptr()); }
inline bool is_tuple(handle o) { return PyTuple_Check(o.ptr()); }
inline bool is_set(handle o) { return PySet_Check(o.ptr()); }
inline bool is_bytes(handle o) { return PyBytes_Check(o.ptr()); }
inline bool is_bytearray(handle o) { return PyByteArray_Check(o.ptr()); }
inline bool is_bool(handle o) { return PyBool_Check(o.ptr()); }
inline bool is_int(handle o) { return PyLong_Check(o.ptr()); }
inline bool is_float(handle o) { return PyFloat_Check(o.ptr()); }
bool is_mapping(handle o);
inline bool is_sequence(handle o) { return PySequence_Check(o.ptr()) != 0; }
// Exactly of the type (no subclass): dict, list, str, int, float.
inline bool is_exact_dict(handle o) { return PyDict_CheckExact(o.ptr()); }
inline bool is_exact_list(handle o) { return PyList_CheckExact(o.ptr()); }
inline bool is_exact_str(handle o) { return PyUnicode_CheckExact(o.ptr()); }
inline bool is_exact_int(handle o) { return PyLong_CheckExact(o.ptr()); }
inline bool is_exact_float(handle o) { return PyFloat_CheckExact(o.ptr()); }
// A str that is not empty (None and other kinds are not).
inline bool is_nonempty_text(handle o) { return PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) > 0; }
// int(value) and float(value), as Python calls them: a str is read as a
// number (" -2 ", "1_000"; for float also "1.5", "1e3", "nan", "-inf"), a
// float is cut toward zero by int(), a bool is 1 or 0; what has no such
// number raises as they raise.
object int_of(handle value);
object float_of(handle value);
// The float of decimal text only: an optional sign, digits with an optional
// point (or a point and digits), an optional exponent ("12", "-0.5", ".5",
// "1.5e3"), and a finite value; anything else ("nan", "inf", "1_000", " 12",
// "1e999", a text that is no number) raises ValueError.
object decimal_float_of(handle text);
// The value of an int when it fits in 64 bits.
std::optional<long long> int64_of(handle integer);
// A text from bytes decoded as UTF-8, dropping bytes that do not decode;
// anything that is not bytes is given back as it is.
object lenient_text(handle value);
// a < b, as Python compares.
bool less(handle a, handle b);
// a + b and a - b, as Python adds (counters kept as Python ints never overflow).
object plus(handle a, handle b);
object minus(handle a, handle b);
inline object plus(handle a, long long b) { return plus(a, py(b)); }
inline object minus(handle a, long long b) { return minus(a, py(b)); }

// Several keys of one mapping, read together: for a dict that holds not
// many more entries than the keys asked for (a decoded JSON object, say), one
// pass over its entries finds them all, matching a str key as a dict lookup
// does (same hash, same text); any other mapping is asked key by key, as get()
// asks it. A key that is absent gives a null object.
//     static const Keys keys{"result", "observation", "sim_id"};   // once
//     auto [result, observation, sim_id] = keys.pick(data);
// or straight into the members of a struct, one member per key:
//     static constexpr std::array members{&Step::result, &Step::observation, &Step::sim_id};
//     keys.pick_into(data, step, members);
class KeyTable {
  public:
    KeyTable(std::initializer_list<const char*> names);
    std::size_t size() const { return n_; }
    // out[i] = mapping[names[i]], or a null object when absent.
    void pick_into(handle mapping, object* out) const;
    // *places[i] = mapping[names[i]], or a null object when absent.
    void pick_into(handle mapping, object* const* places) const;

  private:
    template <class At>
    void pick_at(handle mapping, At at) const;
    static constexpr std::size_t kMax = 24;
    PyObject* names_[kMax];  // interned, kept for the process
    Py_hash_t hashes_[kMax];
    std::size_t n_ = 0;
};
template <std::size_t N>
class Keys : public KeyTable {
  public:
    template <class... S>
    Keys(S... names) : KeyTable({names...}) {
        static_assert(sizeof...(S) == N, "one name per key");
    }
    std::array<object, N> pick(handle mapping) const {
        std::array<object, N> out;
        pick_into(mapping, out.data());
        return out;
    }
    // part.*members[i] = mapping[names[i]], or a null object when absent.
    template <class Part>
    void pick_into(handle mapping, Part& part, const std::array<object Part::*, N>& members) const {
        std::array<object*, N> places;
        for (std::size_t i = 0; i < N; ++i) places[i] = &(part.*members[i]);
        KeyTable::pick_into(mapping, places.data());
    }
    using KeyTable::pick_into;
};
template <class... S>
Keys(S...) -> Keys<sizeof...(S)>;

// ---------------------------------------------------------- containers --

object new_dict();
object new_list();
object new_set();
// list.append(value) / set.add(value)
void append(handle list, handle value);
void add(handle set, handle value);
// list(iterable): a new list of the items (of the keys, for a mapping).
object list_of(handle iterable);
// tuple(iterable)
object tuple_of(handle iterable);
// set(iterable)
object set_of(handle iterable);
// A shallow copy of a dict (of any mapping, as dict(mapping) makes it).
object dict_of(handle mapping);

// `a, b, c = value`, with Python's own error texts.
void unpack_into(handle value, object* out, std::size_t n);
template <std::size_t N>
std::array<object, N> unpack(handle value) {
    std::array<object, N> out;
    unpack_into(value, out.data(), N);
    return out;
}

// A new dict filled in the given key order:
//     object reply = DictBuilder().set("type"_id, "error").set("error"_id, text).done();
class DictBuilder {
  public:
    DictBuilder();
    DictBuilder& set(PyObject* key, handle value);
    DictBuilder& set(PyObject* key, const object& value) { return set(key, handle(value)); }
    template <class T>
    DictBuilder& set(PyObject* key, T&& value) {
        return set(key, handle(py(std::forward<T>(value))));
    }
    object done() { return std::move(d_); }

  private:
    object d_;
};

}  // namespace korva
