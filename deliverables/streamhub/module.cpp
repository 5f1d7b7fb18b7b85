// korva_core.networking.streamhub: the stream event core every node stands
// on. This file binds the module's facilities and defines its records; the
// node class is in hub.cpp, reading.cpp, loop.cpp and processors.cpp.
#include "streamhub.hpp"

#include <cstring>
#include <ctime>

namespace streamhub {

Logger logger;

double wall_clock() { return as_double(call_method(global("time"_id), "time"_id)); }

object encode_payload(handle data) { return json::encode(data, global("JsonEncoder"_id)); }

object timestamp_bytes(double t) { return py_bytes(float_repr(t)); }

// ------------------------------------------------------------ secrets --

namespace {
// [begin, end) of each password a Redis URL carries: the user information's
// (":pw@" or "user:pw@") and every "password=" of its query.
std::vector<std::pair<std::size_t, std::size_t>> password_spans(std::string_view url) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return spans;
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string_view::npos && at >= start) {
        std::size_t colon = url.find(':', start);
        if (colon != std::string_view::npos && colon < at && colon + 1 < at) spans.emplace_back(colon + 1, at);
    }
    std::size_t query = url.find('?', start);
    if (query != std::string_view::npos) {
        std::size_t fragment = url.find('#', query);
        if (fragment == std::string_view::npos) fragment = url.size();
        std::size_t pos = query + 1;
        while (pos < fragment) {
            std::size_t amp = url.find('&', pos);
            if (amp == std::string_view::npos || amp > fragment) amp = fragment;
            std::string_view param = url.substr(pos, amp - pos);
            constexpr std::string_view key = "password=";
            if (param.size() > key.size() && param.substr(0, key.size()) == key)
                spans.emplace_back(pos + key.size(), amp);
            pos = amp + 1;
        }
    }
    return spans;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}
}  // namespace

std::string mask_url(std::string_view url) {
    std::string out(url);
    auto spans = password_spans(url);
    // Right to left, so earlier positions stay valid.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second - it->first, "***");
    return out;
}

std::string mask_secret(std::string_view text, std::string_view url) {
    // The URL is masked wherever the text quotes it, in the forms a client
    // may echo it (as given, percent-decoded); a password is never searched
    // for on its own, so unrelated text stays as it is.
    std::string out(text);
    if (password_spans(url).empty()) return out;
    replace_all(out, url, mask_url(url));
    std::string decoded = utf8(call(import_attr("urllib.parse", "unquote"), py(url)));
    if (decoded != url) replace_all(out, decoded, mask_url(decoded));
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
    return call_kw(global("EventMessage"_id), kw, message_id, timestamp, data, correlation_id, unique_id);
}

object assembled_event_message(handle message_id, handle timestamp, handle data, handle correlation_id,
                               handle unique_id) {
    object cls = global("EventMessage"_id);
    object no_args = checked(PyTuple_New(0));
    object record = checked(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), no_args.ptr(), nullptr));
    object values = DictBuilder()
                        .set("message_id"_id, message_id)
                        .set("timestamp"_id, timestamp)
                        .set("data"_id, data)
                        .set("correlation_id"_id, correlation_id)
                        .set("unique_id"_id, unique_id)
                        .done();
    object fields_set = checked(PySet_New(record_fields));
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
        object data = DictBuilder().set("k"_id, 1).done();
        object a = validated_event_message(py("1-0"), py(1.5), data, py("c"), none());
        object b = assembled_event_message(py("1-0"), py(1.5), data, py("c"), none());
        for (PyObject* name :
             {"__dict__"_id, "__pydantic_fields_set__"_id, "__pydantic_extra__"_id, "__pydantic_private__"_id}) {
            if (!equal(getattr(a, name), getattr(b, name))) return false;
        }
        return equal(a, b) && str(call_method(a, "model_dump_json"_id)) == str(call_method(b, "model_dump_json"_id));
    } catch (nb::python_error& e) {
        return false;
    }
}
}  // namespace

object make_event_message(handle message_id, handle timestamp, handle data, handle correlation_id, handle unique_id) {
    if (fast_records) return assembled_event_message(message_id, timestamp, data, correlation_id, unique_id);
    return validated_event_message(message_id, timestamp, data, correlation_id, unique_id);
}

void define_event_message() {
    object typing = import("typing");
    object any = getattr(typing, "Any"_id);
    object str_type = borrow((PyObject*)&PyUnicode_Type);
    object optional_str = item(getattr(typing, "Optional"_id), str_type);
    object dict_t = item(getattr(typing, "Dict"_id), tuple(str_type, any));
    object config = call_kw(import_attr("pydantic", "ConfigDict"), KwNames{"strict"}, true);
    object create_model = import_attr("pydantic", "create_model");
    object required = borrow(Py_Ellipsis);
    // The typed-record base (bound as BaseModel) is create_model's default base.
    static const KwNames kw{"__config__", "__module__", "__doc__",        "message_id",
                            "timestamp",  "data",       "correlation_id", "unique_id"};
    object cls = call_kw(create_model, kw, "EventMessage", config, kModule,
                         "One decoded stream entry: its id, the sender's wall-clock seconds, the JSON payload and "
                         "the optional correlation and routing ids.",
                         tuple(str_type, required), tuple(borrow((PyObject*)&PyFloat_Type), required),
                         tuple(dict_t, required), tuple(optional_str, none()), tuple(optional_str, none()));
    bind("EventMessage", cls);
    record_fields = PySet_New(nullptr);
    for (const char* name : {"message_id", "timestamp", "data", "correlation_id", "unique_id"})
        PySet_Add(record_fields, py(name).ptr());
    fast_records = assembly_matches();
}

namespace {
object processor_instance_init(handle self, Text unique_id, Text consumer_name) {
    setattr(self, "unique_id"_id, unique_id);
    setattr(self, "consumer_name"_id, consumer_name);
    setattr(self, "is_running"_id, false);
    setattr(self, "message_count"_id, 0);
    setattr(self, "last_activity"_id, none());
    setattr(self, "thread"_id, none());
    // Idle time of a processor that has not handled a message yet counts from here.
    setattr(self, "created_at"_id, wall_clock());
    return none();
}
}  // namespace

void define_processor_instance() {
    ClassBuilder b(kModule, "ProcessorInstance");
    b.doc("The record of one per-unique-id processor: its routing id, consumer name, run flag, message count, "
          "last activity, thread and creation time.");
    b.def<&processor_instance_init>("__init__", arg("unique_id"), arg("consumer_name"));
    bind("ProcessorInstance", b.build());
}

namespace {
// An error class of the Redis client library: its asynchronous interface, else its plain interface.
object load_redis_error(const char* name) {
    PyObject* mod = PyImport_ImportModule("redis.asyncio");
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_current();
        PyErr_Clear();
        mod = PyImport_ImportModule("redis");
        if (!mod) throw_current();
    }
    object module = steal(mod);
    if (object cls = getattr_opt(module, py(name).ptr()); cls.is_valid()) return cls;
    return import_attr("redis.exceptions", name);
}
}  // namespace

}  // namespace streamhub

using namespace streamhub;

NB_MODULE(streamhub, m) {
    init_module(m);
    bind_import("asyncio", "asyncio");
    bind_import("time", "time");
    bind_import("threading", "threading");
    bind_import("uuid", "uuid");
    bind_import("traceback", "traceback");
    bind("ResponseError", load_redis_error("ResponseError"));
    // A lost or silent connection: the command may succeed once the server is back.
    bind("RedisConnectionError", load_redis_error("ConnectionError"));
    bind("RedisTimeoutError", load_redis_error("TimeoutError"));
    bind_import_attr("BaseModel", "pydantic", "BaseModel");
    bind_import_attr("JsonEncoder", "korva_core.networking.json_encoder", "JsonEncoder");
    bind_import("redis_util", "korva_core.networking.redis_util");
    logger.bind(call(import_attr("logging", "getLogger"), kModule));

    define_event_message();
    define_processor_instance();
    define_stream_hub();
}
