// The JSON reader: a recursive-descent parser over UTF-8 that accepts exactly
// the texts json.loads accepts and builds the same values. On anything it
// does not accept it gives up and calls json.loads on the same text, so the
// error raised (JSONDecodeError with json's message and position, or the
// integer digit limit's ValueError, or RecursionError) is json's own.
#include "korva/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korva::json {
namespace {

// Thrown when the text is not accepted (or a value could not be built); the
// caller falls back to json.loads.
struct Invalid {};

// json.loads gives the same three float objects for NaN, Infinity and
// -Infinity every time (its parse_constant), so the reader hands out those.
struct Constants {
    PyObject* nan;
    PyObject* inf;
    PyObject* neg_inf;
};

const Constants& constants() {
    static const Constants c = [] {
        object decoder = import("json.decoder");
        return Constants{getattr(decoder, "NaN"_id).release().ptr(), getattr(decoder, "PosInf"_id).release().ptr(),
                         getattr(decoder, "NegInf"_id).release().ptr()};
    }();
    return c;
}

// Byte classes inside a string: 0 ordinary ASCII, 1 the closing quote, 2 a
// backslash, 3 a control character (refused, as json's strict mode does),
// 4 the first or a later byte of a multi-byte UTF-8 sequence.
constexpr std::array<unsigned char, 256> make_string_classes() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 3;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
    t['"'] = 1;
    t['\\'] = 2;
    return t;
}
constexpr std::array<unsigned char, 256> kStringClass = make_string_classes();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline PyObject* new_ascii(const char* s, std::size_t n) {
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!o) throw Invalid{};
    std::memcpy(PyUnicode_1BYTE_DATA(o), s, n);
    return o;
}

// Holds a Python recursion level for one array or object, as json's scanner does.
class Depth {
  public:
    Depth() {
        if (Py_EnterRecursiveCall(" while decoding a JSON document")) throw Invalid{};
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

class Reader {
  public:
    Reader(const char* text, std::size_t n) : p_(text), end_(text + n), constants_(constants()) {}
    ~Reader() {
        for (PyObject* o : stack_) Py_DECREF(o);
        for (PyObject* k : keys_) Py_XDECREF(k);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The value of the whole text, surrounded by optional whitespace.
    PyObject* document() {
        skip_ws();
        object v = steal(value());
        skip_ws();
        if (p_ != end_) throw Invalid{};
        return v.release().ptr();
    }

  private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    void expect(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            throw Invalid{};
        p_ += word.size();
    }

    static PyObject* ref(PyObject* o) {
        Py_INCREF(o);
        return o;
    }

    // A new reference to the value starting at p_.
    PyObject* value() {
        if (p_ == end_) throw Invalid{};
        switch (*p_) {
            case '"': ++p_; return string();
            case '{': return object_value();
            case '[': return array();
            case 'n': expect("null"); return ref(Py_None);
            case 't': expect("true"); return ref(Py_True);
            case 'f': expect("false"); return ref(Py_False);
            case 'N': expect("NaN"); return ref(constants_.nan);
            case 'I': expect("Infinity"); return ref(constants_.inf);
            case '-':
                if (end_ - p_ > 1 && p_[1] == 'I') {
                    expect("-Infinity");
                    return ref(constants_.neg_inf);
                }
                return number();
            default:
                if (is_digit(*p_)) return number();
                throw Invalid{};
        }
    }

    PyObject* array() {
        Depth depth;
        ++p_;
        skip_ws();
        std::size_t base = stack_.size();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                PyObject* v = value();
                stack_.push_back(v);
                skip_ws();
                if (p_ == end_) throw Invalid{};
                if (*p_ == ']') {
                    ++p_;
                    break;
                }
                if (*p_ != ',') throw Invalid{};
                ++p_;
                skip_ws();
            }
        }
        std::size_t n = stack_.size() - base;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) throw Invalid{};
        for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack_[base + i]);
        stack_.resize(base);
        return list;
    }

    PyObject* object_value() {
        Depth depth;
        ++p_;
        skip_ws();
        PyObject* d = PyDict_New();
        if (!d) throw Invalid{};
        object dict = steal(d);
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return dict.release().ptr();
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') throw Invalid{};
            ++p_;
            object k = steal(key());
            skip_ws();
            if (p_ == end_ || *p_ != ':') throw Invalid{};
            ++p_;
            skip_ws();
            object v = steal(value());
            // A repeated key keeps its first place and takes the last value.
            if (PyDict_SetItem(d, k.ptr(), v.ptr()) < 0) throw Invalid{};
            skip_ws();
            if (p_ == end_) throw Invalid{};
            if (*p_ == '}') {
                ++p_;
                break;
            }
            if (*p_ != ',') throw Invalid{};
            ++p_;
            skip_ws();
        }
        return dict.release().ptr();
    }

    // Scans the escape-free start of a string body from p_ up to the closing
    // quote (true) or the first backslash (false); `ascii` is cleared when a
    // non-ASCII byte is met.
    bool scan_plain(bool& ascii) {
        for (;;) {
            while (p_ < end_ && kStringClass[static_cast<unsigned char>(*p_)] == 0) ++p_;
            if (p_ == end_) throw Invalid{};
            switch (kStringClass[static_cast<unsigned char>(*p_)]) {
                case 1: return true;   // closing quote
                case 2: return false;  // backslash
                case 3: throw Invalid{};
                default: ascii = false; ++p_;
            }
        }
    }

    // A string body from p_ (after the opening quote).
    PyObject* string() {
        const char* start = p_;
        bool ascii = true;
        if (!scan_plain(ascii)) return escaped(start);
        std::size_t n = static_cast<std::size_t>(p_ - start);
        ++p_;
        if (ascii) return new_ascii(start, n);
        PyObject* s = PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(n), "strict");
        if (!s) throw Invalid{};
        return s;
    }

    // An object key: short plain ASCII keys come from a small cache, so keys
    // repeated through a document are one str whose hash is already known.
    PyObject* key() {
        const char* start = p_;
        bool ascii = true;
        if (!scan_plain(ascii)) return escaped(start);
        std::size_t n = static_cast<std::size_t>(p_ - start);
        ++p_;
        if (!ascii) {
            PyObject* s = PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(n), "strict");
            if (!s) throw Invalid{};
            return s;
        }
        if (n > kMaxCachedKey) return new_ascii(start, n);
        std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(n);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(start[i])) * 16777619u;
        PyObject*& slot = keys_[(h ^ (h >> 15)) % keys_.size()];
        if (slot && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == n &&
            std::memcmp(PyUnicode_1BYTE_DATA(slot), start, n) == 0)
            return ref(slot);
        PyObject* s = new_ascii(start, n);
        Py_XDECREF(slot);
        slot = ref(s);
        return s;
    }

    // Decodes one UTF-8 sequence at p_ (validated, in case the text was not).
    Py_UCS4 utf8_char() {
        auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        unsigned char b0 = byte(0);
        std::ptrdiff_t left = end_ - p_;
        auto cont = [&](std::ptrdiff_t i) { return i < left && (byte(i) & 0xc0) == 0x80; };
        Py_UCS4 c;
        if (b0 >= 0xc2 && b0 < 0xe0 && cont(1)) {
            c = ((b0 & 0x1fu) << 6) | (byte(1) & 0x3fu);
            p_ += 2;
        } else if (b0 >= 0xe0 && b0 < 0xf0 && cont(1) && cont(2)) {
            c = ((b0 & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
            if (c < 0x800 || (c >= 0xd800 && c < 0xe000)) throw Invalid{};
            p_ += 3;
        } else if (b0 >= 0xf0 && b0 < 0xf5 && cont(1) && cont(2) && cont(3)) {
            c = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3fu) << 12) | ((byte(2) & 0x3fu) << 6) | (byte(3) & 0x3fu);
            if (c < 0x10000 || c > 0x10ffff) throw Invalid{};
            p_ += 4;
        } else {
            throw Invalid{};
        }
        return c;
    }

    // Four hex digits at `at` as a UTF-16 code unit.
    Py_UCS4 hex4(const char* at) {
        if (end_ - at < 4) throw Invalid{};
        Py_UCS4 c = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_value(at[i]);
            if (d < 0) throw Invalid{};
            c = (c << 4) | static_cast<Py_UCS4>(d);
        }
        return c;
    }

    // The rest of a string that has escapes; [start, p_) is plain text.
    PyObject* escaped(const char* start) {
        chars_.clear();
        Py_UCS4 max_char = 0;
        auto push = [&](Py_UCS4 c) {
            chars_.push_back(c);
            max_char = std::max(max_char, c);
        };
        const char* plain_end = p_;
        for (p_ = start; p_ < plain_end;) {
            unsigned char b = static_cast<unsigned char>(*p_);
            if (b < 0x80) {
                push(b);
                ++p_;
            } else {
                push(utf8_char());
            }
        }
        for (;;) {
            if (p_ == end_) throw Invalid{};
            unsigned char b = static_cast<unsigned char>(*p_);
            if (b == '"') {
                ++p_;
                break;
            }
            if (b < 0x20) throw Invalid{};
            if (b >= 0x80) {
                push(utf8_char());
                continue;
            }
            if (b != '\\') {
                push(b);
                ++p_;
                continue;
            }
            if (end_ - p_ < 2) throw Invalid{};
            char e = p_[1];
            p_ += 2;
            switch (e) {
                case '"': push('"'); break;
                case '\\': push('\\'); break;
                case '/': push('/'); break;
                case 'b': push('\b'); break;
                case 'f': push('\f'); break;
                case 'n': push('\n'); break;
                case 'r': push('\r'); break;
                case 't': push('\t'); break;
                case 'u': {
                    Py_UCS4 c = hex4(p_);
                    p_ += 4;
                    // A high surrogate and a low one escaped right after it
                    // make one character; any other surrogate stays alone.
                    if (c >= 0xd800 && c < 0xdc00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                        Py_UCS4 low = hex4(p_ + 2);
                        if (low >= 0xdc00 && low < 0xe000) {
                            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                            p_ += 6;
                        }
                    }
                    push(c);
                    break;
                }
                default: throw Invalid{};
            }
        }
        Py_ssize_t n = static_cast<Py_ssize_t>(chars_.size());
        if (max_char < 0x80) {
            PyObject* s = PyUnicode_New(n, 127);
            if (!s) throw Invalid{};
            Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
            for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS1>(chars_[static_cast<std::size_t>(i)]);
            return s;
        }
        PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars_.data(), n);
        if (!s) throw Invalid{};
        return s;
    }

    // json's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    // An int without fraction or exponent, a float otherwise.
    PyObject* number() {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) throw Invalid{};
        if (*p_ == '0') {
            ++p_;
        } else if (is_digit(*p_)) {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            throw Invalid{};
        }
        const char* int_end = p_;
        bool is_float = false;
        if (end_ - p_ >= 2 && *p_ == '.' && is_digit(p_[1])) {
            is_float = true;
            p_ += 2;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && is_digit(*q)) {
                while (q < end_ && is_digit(*q)) ++q;
                p_ = q;
                is_float = true;
            }
            // Otherwise the 'e' is left unread and the text is refused by the caller.
        }
        if (!is_float) {
            std::size_t digits = static_cast<std::size_t>(int_end - start) - (negative ? 1 : 0);
            if (digits <= 18) {
                long long v = 0;
                for (const char* d = start + (negative ? 1 : 0); d < int_end; ++d) v = v * 10 + (*d - '0');
                PyObject* o = PyLong_FromLongLong(negative ? -v : v);
                if (!o) throw Invalid{};
                return o;
            }
            // int() itself, with its limit on the number of digits.
            std::string text(start, int_end);
            PyObject* o = PyLong_FromString(text.c_str(), nullptr, 10);
            if (!o) throw Invalid{};
            return o;
        }
        double v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow to +-inf and underflow to +-0, as float() gives them.
            std::string text(start, p_);
            v = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (v == -1.0 && PyErr_Occurred()) throw Invalid{};
        } else if (r.ec != std::errc() || r.ptr != p_) {
            throw Invalid{};
        }
        PyObject* o = PyFloat_FromDouble(v);
        if (!o) throw Invalid{};
        return o;
    }

    static constexpr std::size_t kMaxCachedKey = 64;

    const char* p_;
    const char* end_;
    const Constants& constants_;
    std::vector<PyObject*> stack_;      // array items read so far (owned)
    std::array<PyObject*, 64> keys_{};  // recently seen keys (owned)
    std::vector<Py_UCS4> chars_;        // a string with escapes, decoded
};

// Objects and arrays are what make a document's values take many times its
// size (an empty dict is some 90 bytes of memory for 3 of text: 16 MiB of
// `[{},{},…]` took half a gigabyte). A text may hold one per
// kMinBytesPerContainer bytes, and any text at least kMostContainersAnyway:
// shorter texts are never counted.
constexpr std::size_t kMinBytesPerContainer = 8;
constexpr std::size_t kMostContainersAnyway = std::size_t{1} << 20;

// The objects and arrays of a text ('{' and '[' outside strings), counted up
// to `most` + 1.
std::size_t count_containers(const char* p, const char* end, std::size_t most) {
    std::size_t count = 0;
    while (p < end && count <= most) {
        const char c = *p++;
        if (c == '{' || c == '[') {
            ++count;
        } else if (c == '"') {
            while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
            ++p;
        }
    }
    return count;
}

// Refuses, before anything is built, a text with more objects and arrays than
// its size allows; json.loads would build them too.
void check_containers(const char* text, std::size_t n) {
    const std::size_t most = std::max(kMostContainersAnyway, n / kMinBytesPerContainer);
    if (n / 2 <= most) return;  // cannot hold more
    if (count_containers(text, text + n, most) <= most) return;
    raise_value_error(cat("JSON text of ", n, " bytes refused: it holds more than ", most,
                          " objects and arrays (one per ", kMinBytesPerContainer,
                          " bytes at most), each taking some 90 bytes of memory once built"));
}

// The parsed value, or a null object when the text is not accepted (any
// error raised while trying is cleared).
object parse(const char* text, std::size_t n) {
    check_containers(text, n);
    try {
        Reader r(text, n);
        return steal(r.document());
    } catch (Invalid&) {
        PyErr_Clear();
        return object();
    }
}

object json_loads(handle text) { return call(import_attr("json", "loads"), text); }

bool all_ascii(const char* s, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

}  // namespace

object loads(std::string_view utf8) {
    object v = parse(utf8.data(), utf8.size());
    if (v.is_valid()) return v;
    return json_loads(py(utf8));
}

object loads(handle text_or_bytes) {
    PyObject* o = text_or_bytes.ptr();
    if (PyUnicode_Check(o)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(o) < 0) throw_current();
#endif
        object v;
        if (PyUnicode_IS_ASCII(o)) {
            v = parse(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
        } else if (PyObject* b = PyUnicode_AsUTF8String(o)) {
            object bytes = steal(b);
            v = parse(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
        } else {
            PyErr_Clear();  // lone surrogates: not UTF-8, json.loads reads it
        }
        return v.is_valid() ? v : json_loads(text_or_bytes);
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        const char* data = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
        std::size_t n = static_cast<std::size_t>(PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o));
        // Strict UTF-8 first (its UnicodeDecodeError propagates); ASCII needs no decoding.
        object text;
        if (!all_ascii(data, n)) {
            PyObject* s = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(n), "strict");
            if (!s) throw_current();
            text = steal(s);
        }
        object v = parse(data, n);
        if (v.is_valid()) return v;
        if (!text.is_valid()) text = py(std::string_view(data, n));
        return json_loads(text);
    }
    return json_loads(text_or_bytes);  // json's TypeError for anything else
}

}  // namespace korva::json
