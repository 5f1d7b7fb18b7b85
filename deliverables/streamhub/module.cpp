// korva_core.networking.streamhub: the stream event core every node stands
// on. This file binds the module's facilities and defines its records; the
// node class is in hub.cpp, reading.cpp, loop.cpp and processors.cpp.
#include "streamhub.hpp"

#include <cstring>
#include <ctime>

namespace streamhub {

Facilities F{};
Logger logger;

object require_client(handle self) {
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) raise_runtime_error("Not connected to Redis");
    return client;
}

double wall_clock() { return as_double(call(getattr(F.time, "time"_id))); }

object encode_payload(handle data) {
    // The encoder's default() is asked only for values the writer does not
    // know. One instance serves every payload (its default() keeps no state).
    static PyObject* encoder = nullptr;
    if (!encoder) encoder = call(F.json_encoder).release().ptr();
    std::string text;
    text.reserve(256);
    object default_fn = getattr(encoder, "default"_id);
    json::write(text, data, default_fn);
    PyObject* b = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!b) throw_current();
    return nb::steal(b);
}

object timestamp_bytes(double t) {
    std::string s = float_repr(t);
    PyObject* b = PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!b) throw_current();
    return nb::steal(b);
}

object field_text(handle value) {
    if (PyBytes_Check(value.ptr())) {
        PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), "strict");
        if (!s) throw_current();
        return nb::steal(s);
    }
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    // bytearray/memoryview and the like: decode through bytes().
    PyObject* b = PyBytes_FromObject(value.ptr());
    if (!b) throw_current();
    object held = nb::steal(b);
    return field_text(held);
}

object field(handle fields, PyObject* bytes_name, PyObject* text_name) {
    if (PyDict_Check(fields.ptr())) {
        PyObject* v = PyDict_GetItemWithError(fields.ptr(), bytes_name);
        if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(fields.ptr(), text_name);
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            return object();
        }
        return nb::borrow(v);
    }
    // A mapping of another kind.
    for (PyObject* key : {bytes_name, text_name}) {
        PyObject* v = PyObject_GetItem(fields.ptr(), key);
        if (v) return nb::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
        PyErr_Clear();
    }
    return object();
}

std::pair<object, object> unpack2(handle value) {
    PyObject* seq = PySequence_Fast(value.ptr(), "cannot unpack non-iterable object");
    if (!seq) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_type_error(cat("cannot unpack non-iterable ", Py_TYPE(value.ptr())->tp_name, " object"));
        }
        throw_current();
    }
    object held = nb::steal(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n > 2) raise_value_error("too many values to unpack (expected 2)");
    if (n < 2) raise_value_error(cat("not enough values to unpack (expected 2, got ", static_cast<long long>(n), ")"));
    PyObject** items = PySequence_Fast_ITEMS(seq);
    return {nb::borrow(items[0]), nb::borrow(items[1])};
}

// ------------------------------------------------------------ secrets --

namespace {
// [begin, end) of the password inside a URL's user information, or npos.
std::pair<std::size_t, std::size_t> password_span(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {std::string_view::npos, 0};
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string_view::npos || at < start) return {std::string_view::npos, 0};
    std::size_t colon = url.find(':', start);
    if (colon == std::string_view::npos || colon > at) return {std::string_view::npos, 0};
    return {colon + 1, at};
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}
}  // namespace

std::string mask_url(std::string_view url) {
    auto [begin, end] = password_span(url);
    std::string out(url);
    if (begin == std::string_view::npos || begin == end) return out;
    out.replace(begin, end - begin, "***");
    return out;
}

std::string mask_secret(std::string_view text, std::string_view url) {
    std::string out(text);
    auto [begin, end] = password_span(url);
    if (begin == std::string_view::npos || begin == end) return out;
    std::string_view password = url.substr(begin, end - begin);
    replace_all(out, url, mask_url(url));
    replace_all(out, password, "***");
    // The percent-decoded form too, as a client may echo it.
    object unquoted = call(import_attr("urllib.parse", "unquote"), py(password));
    std::string plain(utf8(unquoted));
    if (plain != password) replace_all(out, plain, "***");
    return out;
}

// ---------------------------------------------------------- records --

namespace {
// Decoded entries carry values of the right kinds by construction (and a
// freshly parsed payload that nobody else holds), so the record can be
// assembled as the typed-record library's own no-validation construction does. Used only when a check at load shows the result equals a
// validated build; otherwise every message goes through validation.
bool fast_records = false;
PyObject* record_fields = nullptr;  // the set of the five field names

object validated_event_message(handle message_id, handle timestamp, handle data, handle correlation_id,
                               handle unique_id) {
    static const KwNames kw{"message_id", "timestamp", "data", "correlation_id", "unique_id"};
    return call_kw(F.event_message, kw, message_id, timestamp, data, correlation_id, unique_id);
}

object assembled_event_message(handle message_id, handle timestamp, handle data, handle correlation_id,
                               handle unique_id) {
    auto* cls = reinterpret_cast<PyTypeObject*>(F.event_message);
    object args = nb::steal(PyTuple_New(0));
    object record = nb::steal(PyBaseObject_Type.tp_new(cls, args.ptr(), nullptr));
    if (!record.is_valid()) throw_current();
    object values = nb::steal(PyDict_New());
    if (!values.is_valid()) throw_current();
    if (PyDict_SetItem(values.ptr(), "message_id"_id, message_id.ptr()) != 0 ||
        PyDict_SetItem(values.ptr(), "timestamp"_id, timestamp.ptr()) != 0 ||
        PyDict_SetItem(values.ptr(), "data"_id, data.ptr()) != 0 ||
        PyDict_SetItem(values.ptr(), "correlation_id"_id, correlation_id.ptr()) != 0 ||
        PyDict_SetItem(values.ptr(), "unique_id"_id, unique_id.ptr()) != 0)
        throw_current();
    object fields_set = nb::steal(PySet_New(record_fields));
    if (!fields_set.is_valid()) throw_current();
    if (PyObject_GenericSetAttr(record.ptr(), "__dict__"_id, values.ptr()) != 0 ||
        PyObject_GenericSetAttr(record.ptr(), "__pydantic_fields_set__"_id, fields_set.ptr()) != 0 ||
        PyObject_GenericSetAttr(record.ptr(), "__pydantic_extra__"_id, Py_None) != 0 ||
        PyObject_GenericSetAttr(record.ptr(), "__pydantic_private__"_id, Py_None) != 0)
        throw_current();
    return record;
}

// True when an assembled record is indistinguishable from a validated one.
bool assembly_matches() {
    try {
        object data = nb::steal(PyDict_New());
        PyDict_SetItemString(data.ptr(), "k", py(1).ptr());
        object a = validated_event_message(py("1-0"), py(1.5), data, py("c"), nb::none());
        object b = assembled_event_message(py("1-0"), py(1.5), data, py("c"), nb::none());
        for (PyObject* name : {"__dict__"_id, "__pydantic_fields_set__"_id, "__pydantic_extra__"_id,
                               "__pydantic_private__"_id}) {
            int eq = PyObject_RichCompareBool(getattr(a, name).ptr(), getattr(b, name).ptr(), Py_EQ);
            if (eq != 1) return false;
        }
        return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ) == 1 &&
               str(call_method(a, "model_dump_json"_id)) == str(call_method(b, "model_dump_json"_id));
    } catch (nb::python_error& e) {
        return false;
    }
}
}  // namespace

object make_event_message(handle message_id, handle timestamp, handle data, handle correlation_id,
                          handle unique_id) {
    if (fast_records) return assembled_event_message(message_id, timestamp, data, correlation_id, unique_id);
    return validated_event_message(message_id, timestamp, data, correlation_id, unique_id);
}

void define_event_message(nb::module_& m) {
    object typing = import("typing");
    object any = getattr(typing, "Any"_id);
    object optional_str = nb::steal(PyObject_GetItem(getattr(typing, "Optional"_id).ptr(), (PyObject*)&PyUnicode_Type));
    object dict_t = nb::steal(PyObject_GetItem(getattr(typing, "Dict"_id).ptr(),
                                               tuple(nb::borrow((PyObject*)&PyUnicode_Type), any).ptr()));
    if (!optional_str.is_valid() || !dict_t.is_valid()) throw_current();
    object config = call_kw(import_attr("pydantic", "ConfigDict"), KwNames{"strict"}, true);
    object create_model = import_attr("pydantic", "create_model");
    static const KwNames kw{"__config__", "__module__", "__doc__", "message_id", "timestamp", "data",
                            "correlation_id", "unique_id"};
    object cls = call_kw(create_model, kw, "EventMessage", config, kModule,
                         "One decoded stream entry: its id, the sender's wall-clock seconds, the JSON payload and "
                         "the optional correlation and routing ids.",
                         tuple(nb::borrow((PyObject*)&PyUnicode_Type), nb::ellipsis()),
                         tuple(nb::borrow((PyObject*)&PyFloat_Type), nb::ellipsis()), tuple(dict_t, nb::ellipsis()),
                         tuple(optional_str, nb::none()), tuple(optional_str, nb::none()));
    F.event_message = cls.inc_ref().ptr();
    m.attr("EventMessage") = cls;
    record_fields = PySet_New(nullptr);
    for (const char* name : {"message_id", "timestamp", "data", "correlation_id", "unique_id"})
        PySet_Add(record_fields, py(name).ptr());
    fast_records = assembly_matches();
}

namespace {
object processor_instance_init(handle self, Args& a) {
    setattr(self, "unique_id"_id, a.obj(0));
    setattr(self, "consumer_name"_id, a.obj(1));
    setattr(self, "is_running"_id, false);
    setattr(self, "message_count"_id, 0);
    setattr(self, "last_activity"_id, nb::none());
    setattr(self, "thread"_id, nb::none());
    return nb::none();
}
}  // namespace

void define_processor_instance(nb::module_& m) {
    ClassBuilder b(kModule, "ProcessorInstance");
    b.doc("The record of one per-unique-id processor: its routing id, consumer name, run flag, message count, "
          "last activity and thread.");
    b.def("__init__", {{"unique_id", Kind::Text}, {"consumer_name", Kind::Text}}, &processor_instance_init);
    object cls = b.build();
    F.processor_instance = cls.inc_ref().ptr();
    m.attr("ProcessorInstance") = cls;
}

namespace {
PyObject* leak(object o) { return o.release().ptr(); }

object load_response_error() {
    // The client library's asynchronous interface, else its plain interface.
    PyObject* mod = PyImport_ImportModule("redis.asyncio");
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_current();
        PyErr_Clear();
        mod = PyImport_ImportModule("redis");
        if (!mod) throw_current();
    }
    object module = nb::steal(mod);
    if (object cls = getattr_opt(module, "ResponseError"_id); cls.is_valid()) return cls;
    return import_attr("redis.exceptions", "ResponseError");
}
}  // namespace

}  // namespace streamhub

using namespace streamhub;

NB_MODULE(streamhub, m) {
    init_module(m);
    F.asyncio = leak(import("asyncio"));
    F.time = leak(import("time"));
    F.threading = leak(import("threading"));
    F.uuid = leak(import("uuid"));
    F.traceback = leak(import("traceback"));
    F.response_error = leak(load_response_error());
    F.base_model = leak(import_attr("pydantic", "BaseModel"));
    F.json_encoder = leak(import_attr("korva_core.networking.json_encoder", "JsonEncoder"));
    F.redis_util = leak(import("korva_core.networking.redis_util"));
    logger.bind(call(import_attr("logging", "getLogger"), kModule));
    m.attr("logger") = nb::borrow(logger.get());
    m.attr("JsonEncoder") = nb::borrow(F.json_encoder);
    m.attr("redis_util") = nb::borrow(F.redis_util);

    define_event_message(m);
    define_processor_instance(m);
    define_stream_hub(m);
}
