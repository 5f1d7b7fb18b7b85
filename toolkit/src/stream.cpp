#include "korva/stream.hpp"

#include "korva/json.hpp"
#include "korva/module.hpp"
#include "korva/values.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korva {

// ------------------------------------------------------------- errors --

namespace {
// An error class of the Redis client library: its asynchronous interface, else its plain interface.
object redis_error(handle library, const char* name) {
    if (object cls = getattr_opt(library, py(name).ptr()); cls.is_valid()) return cls;
    return import_attr("redis.exceptions", name);
}
}  // namespace

void bind_redis_errors() {
    auto asynchronous = attempt_now([] { return import("redis.asyncio"); });
    if (!asynchronous && !asynchronous.error().matches(PyExc_ImportError)) asynchronous.error().rethrow();
    object library = asynchronous ? asynchronous.value() : import("redis");
    bind("ResponseError", redis_error(library, "ResponseError"));
    bind("RedisConnectionError", redis_error(library, "ConnectionError"));
    bind("RedisTimeoutError", redis_error(library, "TimeoutError"));
}

bool connection_lost(const CaughtError& err) {
    return err.matches(global("RedisConnectionError"_id)) || err.matches(global("RedisTimeoutError"_id));
}

object require_client(handle self) {
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) raise_runtime_error("Not connected to Redis");
    return client;
}

object field_text(handle value) {
    if (PyBytes_Check(value.ptr()))
        return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), "strict"));
    if (PyUnicode_Check(value.ptr())) return borrow(value);
    // bytearray/memoryview and the like: decode through bytes().
    return field_text(checked(PyBytes_FromObject(value.ptr())));
}

object field(handle fields, PyObject* bytes_name, PyObject* text_name) {
    object v = get(fields, bytes_name);
    return v.is_valid() ? v : get(fields, text_name);
}

namespace {
// The field names as a client that keeps byte strings gives them, and as one
// that decodes gives them (made once, kept for the process).
struct FieldName {
    PyObject* bytes;
    PyObject* text;
};
const FieldName& field_name(int which) {
    static const FieldName names[] = {
        {py_bytes("data").release().ptr(), "data"_id},
        {py_bytes("timestamp").release().ptr(), "timestamp"_id},
        {py_bytes("correlation_id").release().ptr(), "correlation_id"_id},
        {py_bytes("unique_id").release().ptr(), "unique_id"_id},
    };
    return names[which];
}
enum { kData, kTimestamp, kCorrelationId, kUniqueId };

object entry_field(handle fields, int which) {
    const FieldName& name = field_name(which);
    return field(fields, name.bytes, name.text);
}

// An id field as text; None when absent or empty, unless an empty one is kept.
object id_field(handle fields, int which, EmptyId empty) {
    object raw = entry_field(fields, which);
    object text = raw.is_valid() ? field_text(raw) : py("");
    if (is_nonempty_text(text) || empty == EmptyId::Kept) return text;
    return none();
}
}  // namespace

DecodedEntry decode_stream_entry(handle entry_id, handle fields, EmptyId empty_unique_id) {
    DecodedEntry e;
    object data = entry_field(fields, kData);
    // Bytes are decoded as strict UTF-8 by the reader itself.
    e.data = data.is_valid() ? json::loads(is_bytes(data) || is_str(data) ? data : field_text(data)) : new_dict();
    object timestamp = entry_field(fields, kTimestamp);
    e.timestamp = timestamp.is_valid() ? decimal_float_of(field_text(timestamp)) : py(0.0);
    e.correlation_id = id_field(fields, kCorrelationId, EmptyId::None);
    e.unique_id = id_field(fields, kUniqueId, empty_unique_id);
    e.message_id = field_text(entry_id);
    return e;
}

void require_json_object(handle data) {
    if (!is_dict(data)) raise_value_error(cat("data is not a JSON object (", type_name_of(data), ")"));
}

// ----------------------------------------------------- consumer groups --

Task<bool> create_group(object client, object topic, object group, object start_id) {
    static const KwNames kw{"id", "mkstream"};
    auto created = co_await attempt(call_method_kw(client, "xgroup_create"_id, kw, topic, group, start_id, true));
    if (created) co_return true;
    // Only the server's own error reply can say that the group exists.
    if (!group_exists(created.error())) created.error().rethrow();
    co_return false;
}

void note_last_read(handle self, handle topic, handle entry_id) {
    set_item(getattr(self, kLastReadIds.name.id()), field_text(topic), field_text(entry_id));
}

object last_read_or(handle self, handle topic, const char* first) {
    object last = get(getattr(self, kLastReadIds.name.id()), field_text(topic));
    return last.is_valid() ? last : py(first);
}

void log_group_gone(const Logger& logger, std::string_view tag, handle group, std::string_view source) {
    logger.warning_text(
        [&] { return cat(tag, "Consumer group '", group, "' is gone from ", source, ": creating it again"); });
}

// ------------------------------------------------------------- claims --

object autoclaim(handle client, handle topic, handle group, handle consumer, handle start, handle count,
                 long long min_idle_ms) {
    static const KwNames kw{"min_idle_time", "start_id", "count"};
    return call_method_kw(client, "xautoclaim"_id, kw, topic, group, consumer, min_idle_ms, start, count);
}

bool recovery_goes_on_after(const CaughtError& err, const Logger& logger, std::string_view tag, handle topic) {
    logger.debug_text([&] { return cat(tag, "XAUTOCLAIM unavailable on ", topic, ": ", err.text_object()); });
    if (connection_lost(err)) return true;
    if (!command_unknown(err))
        logger.warning_text([&] {
            return cat(tag, "Claiming pending entries on '", topic, "' failed: ", err.text_object(),
                       "; they are not recovered");
        });
    return false;
}

void keep_latest(handle kept, handle key, handle value, Py_ssize_t most) {
    set_item(kept, key, value);
    while (length(kept) > most) del_item(kept, next_item(iterator_of(kept)));
}

bool server_error_starting(const CaughtError& err, std::string_view prefix) {
    return err.matches(global("ResponseError"_id)) && std::string_view(err.text()).substr(0, prefix.size()) == prefix;
}

bool server_error_with(const CaughtError& err, std::string_view part) {
    return err.matches(global("ResponseError"_id)) && err.text().find(part) != std::string::npos;
}

namespace {
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

double note_read_failure(handle self, const Logger& logger, std::string_view tag, const std::string& text) {
    const long long failures = as_int(getattr(self, kReadFailures.name.id())) + 1;
    setattr(self, kReadFailures.name.id(), failures);
    const double now = monotonic();
    object last = getattr(self, kReadFailureText.name.id());
    if (failures == 1 || last.is_none() || utf8(last) != text) {
        logger.error_text([&] { return cat(tag, "Error reading messages: ", text); });
        setattr(self, kReadFailureText.name.id(), py(text));
        setattr(self, kReadFailuresLogged.name.id(), failures);
        setattr(self, kReadFailureLoggedAt.name.id(), now);
    } else {
        const double since = now - as_double(getattr(self, kReadFailureLoggedAt.name.id()));
        if (since >= as_double(getattr(self, "read_error_report_interval"_id))) {
            const long long more = failures - as_int(getattr(self, kReadFailuresLogged.name.id()));
            logger.error_text([&] {
                return cat(tag, "Error reading messages: ", text, " (", more, " more failed read(s) in ",
                           fixed(since, 1), "s, ", failures, " in a row)");
            });
            setattr(self, kReadFailuresLogged.name.id(), failures);
            setattr(self, kReadFailureLoggedAt.name.id(), now);
        }
    }
    const double cap = as_double(getattr(self, "read_retry_max_delay"_id));
    return std::min(0.05 * std::pow(2.0, static_cast<double>(std::min(failures - 1, 20LL))), cap);
}

namespace detail {
void end_read_failures(handle self, const Logger& logger, std::string_view tag, std::string_view source,
                       handle failures) {
    logger.info_text(
        [&] { return cat(tag, "Reading messages from ", source, " again after ", failures, " failed read(s)"); });
    setattr(self, kReadFailures.name.id(), 0);
    setattr(self, kReadFailureText.name.id(), none());
}
}  // namespace detail

}  // namespace korva
