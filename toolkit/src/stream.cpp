#include "korva/stream.hpp"

#include "korva/module.hpp"
#include "korva/values.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korva {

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

object autoclaim(handle client, handle topic, handle group, handle consumer, handle start, handle count) {
    static const KwNames kw{"min_idle_time", "start_id", "count"};
    return call_method_kw(client, "xautoclaim"_id, kw, topic, group, consumer, 0, start, count);
}

void keep_through_outage(handle kept, handle key, handle value) {
    set_item(kept, key, value);
    while (length(kept) > kMaxKeptThroughOutage) del_item(kept, next_item(iterator_of(kept)));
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
    const long long failures = as_int(getattr(self, "_read_failures"_id)) + 1;
    setattr(self, "_read_failures"_id, failures);
    const double now = monotonic();
    object last = getattr(self, "_read_failure_text"_id);
    if (failures == 1 || last.is_none() || utf8(last) != text) {
        logger.error_text([&] { return cat(tag, "Error reading messages: ", text); });
        setattr(self, "_read_failure_text"_id, py(text));
        setattr(self, "_read_failures_logged"_id, failures);
        setattr(self, "_read_failure_logged_at"_id, now);
    } else {
        const double since = now - as_double(getattr(self, "_read_failure_logged_at"_id));
        if (since >= as_double(getattr(self, "read_error_report_interval"_id))) {
            const long long more = failures - as_int(getattr(self, "_read_failures_logged"_id));
            logger.error_text([&] {
                return cat(tag, "Error reading messages: ", text, " (", more, " more failed read(s) in ",
                           fixed(since, 1), "s, ", failures, " in a row)");
            });
            setattr(self, "_read_failures_logged"_id, failures);
            setattr(self, "_read_failure_logged_at"_id, now);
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
    setattr(self, "_read_failures"_id, 0);
    setattr(self, "_read_failure_text"_id, none());
}
}  // namespace detail

}  // namespace korva
