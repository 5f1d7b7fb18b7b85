// Values from requests in log lines and error texts, bounded (see quoting.hpp).
#include "korva/quoting.hpp"

namespace korva {

namespace {

bool is_shown_container(PyObject* v) { return PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v); }

// The first `chars` characters of a str, as UTF-8 (lone surrogates kept):
// only those are encoded, never the whole text.
std::string head(handle text, Py_ssize_t chars) {
    if (PyUnicode_GET_LENGTH(text.ptr()) <= chars) return utf8(text);
    return utf8(checked(PyUnicode_Substring(text.ptr(), 0, chars)));
}

// Leaves the recursion guard of a container being written, however the writing ends.
class ReprGuard {
  public:
    explicit ReprGuard(PyObject* v) : v_(v) {}
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    ~ReprGuard() { Py_ReprLeave(v_); }

  private:
    PyObject* v_;
};

// What repr() writes for a container and its items, written until it passes
// `budget` bytes: the items beyond are never looked at.
class Bounded {
  public:
    explicit Bounded(std::size_t budget) : budget_(budget) {}
    bool full() const { return out_.size() > budget_; }
    std::string& text() { return out_; }

    void item(handle v) {
        if (full()) return;
        PyObject* p = v.ptr();
        if (PyUnicode_CheckExact(p)) {
            // The repr of as much of the text as can still be shown.
            const auto room = static_cast<Py_ssize_t>(budget_ - out_.size() + 1);
            object piece = PyUnicode_GET_LENGTH(p) > room ? checked(PyUnicode_Substring(p, 0, room)) : borrow(v);
            put(korva::repr(piece));
        } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
            sequence(v, PyList_CheckExact(p));
        } else if (PyDict_CheckExact(p)) {
            dict(v);
        } else {
            put(korva::repr(v));
        }
    }

  private:
    void put(std::string_view s) { out_.append(s.substr(0, budget_ + 1 - std::min(out_.size(), budget_ + 1))); }

    // Entered once per container, as repr() is: a container within itself is written "[...]".
    bool enter(handle v, const char* again) {
        const int seen = Py_ReprEnter(v.ptr());
        if (seen < 0) throw_current();
        if (seen > 0) put(again);
        return seen == 0;
    }

    void sequence(handle v, bool is_list) {
        if (!enter(v, is_list ? "[...]" : "(...)")) return;
        ReprGuard guard(v.ptr());
        put(is_list ? "[" : "(");
        // The size is read again at each item: a repr may change the list.
        Py_ssize_t i = 0;
        for (; !full() && i < (is_list ? PyList_GET_SIZE(v.ptr()) : PyTuple_GET_SIZE(v.ptr())); ++i) {
            if (i) put(", ");
            item(borrow(is_list ? PyList_GET_ITEM(v.ptr(), i) : PyTuple_GET_ITEM(v.ptr(), i)));
        }
        if (!is_list && i == 1) put(",");
        put(is_list ? "]" : ")");
    }

    void dict(handle v) {
        if (!enter(v, "{...}")) return;
        ReprGuard guard(v.ptr());
        put("{");
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        for (bool first = true; !full() && PyDict_Next(v.ptr(), &pos, &key, &value); first = false) {
            object k = borrow(key), val = borrow(value);  // held: a repr may change the dict
            if (!first) put(", ");
            item(k);
            put(": ");
            item(val);
        }
        put("}");
    }

    std::string out_;
    std::size_t budget_;
};

std::string sized(std::string text, std::size_t limit, handle value, Py_ssize_t size, const char* unit) {
    text.resize(char_prefix(text, limit));
    return cat(text, "... (", type_name_of(value), " of ", static_cast<long long>(size), " ", unit,
               size == 1 ? "" : "s", ")");
}

// A text (a value's str or repr) with its length when it is cut.
std::string clipped_text(object text, std::size_t limit, bool& whole) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    whole = n <= static_cast<Py_ssize_t>(limit);
    if (whole) return utf8(text);
    return cat(head(text, static_cast<Py_ssize_t>(limit)), "... (", static_cast<long long>(n), " characters)");
}

// shown(), and whether the value was shown whole.
std::string bounded(handle value, std::size_t limit, bool& whole) {
    PyObject* v = value.ptr();
    const auto chars = static_cast<Py_ssize_t>(limit);
    if (PyUnicode_CheckExact(v)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        whole = n <= chars;
        return whole ? utf8(value) : sized(head(value, chars), limit, value, n, "character");
    }
    if (!is_shown_container(v)) return clipped_text(checked(PyObject_Str(v)), limit, whole);
    // Enough bytes for `limit` characters of any width, and one more.
    Bounded writer(4 * limit + 4);
    writer.item(value);
    std::string& text = writer.text();
    whole = !writer.full() && char_count(text) <= limit;
    if (whole) return std::move(text);
    return sized(std::move(text), limit, value, PyObject_Length(v), "item");
}

}  // namespace

std::string quoted(handle value, std::size_t limit) {
    PyObject* v = value.ptr();
    bool whole = false;
    if (PyUnicode_CheckExact(v)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        if (n <= static_cast<Py_ssize_t>(limit)) return korva::repr(value);
        return cat(korva::repr(checked(PyUnicode_Substring(v, 0, static_cast<Py_ssize_t>(limit)))), "... (str of ",
                   static_cast<long long>(n), " characters)");
    }
    if (is_shown_container(v)) return bounded(value, limit, whole);
    return clipped_text(checked(PyObject_Repr(v)), limit, whole);
}

std::string shown(handle value, std::size_t limit) {
    bool whole = false;
    return bounded(value, limit, whole);
}

object shown_object(handle value, std::size_t limit) {
    bool whole = false;
    std::string text = bounded(value, limit, whole);
    return whole ? borrow(value) : py(text);
}

object clipped(handle text, std::size_t limit) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) <= static_cast<Py_ssize_t>(limit))
        return borrow(text);
    bool whole = false;
    return py(clipped_text(borrow(text), limit, whole));
}

object error_text(const CaughtError& error) { return clipped(error.text_object(), kErrorTextChars); }

}  // namespace korva
