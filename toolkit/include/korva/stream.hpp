// What stream nodes share when they read through a consumer group: the
// client, an entry's fields, claims, the server's error replies, and the pause
// and the log lines after failed reads.
#pragma once

#include "korva/log.hpp"
#include "korva/py.hpp"

#include <string>
#include <string_view>

namespace korva {

// The node's client (`redis_client`), or a RuntimeError "Not connected to Redis".
object require_client(handle self);

// Text of a field value: bytes are decoded as strict UTF-8, text is kept.
object field_text(handle value);

// A field of an entry's field map, looked up by its byte-string name (or its
// text name for clients that decode), or a null object when absent.
object field(handle fields, PyObject* bytes_name, PyObject* text_name);

// XAUTOCLAIM of `group`'s pending entries of `topic` for `consumer`, however
// long idle, from `start`, at most `count`: the client's reply.
object autoclaim(handle client, handle topic, handle group, handle consumer, handle start, handle count);

// Sets kept[key] = value in a dict a node keeps through an outage (replies
// whose publish failed, ids of entries whose acknowledgement failed); beyond
// kMaxKeptThroughOutage entries the oldest goes first.
inline constexpr Py_ssize_t kMaxKeptThroughOutage = 1000;
void keep_through_outage(handle kept, handle key, handle value);

// Whether an error is the server's own error reply (the module's bound
// `ResponseError`) whose text starts with `prefix` / holds `part`.
bool server_error_starting(const CaughtError& err, std::string_view prefix);
bool server_error_with(const CaughtError& err, std::string_view part);

// A failed read of a node. The first failure, and one whose text differs from
// the last one logged, are logged at error at once ("<tag>Error reading
// messages: <text>"); while the same failure repeats, one line with the count
// at most every `read_error_report_interval` seconds. Gives the pause before
// the next read: 50 ms, doubling up to `read_retry_max_delay`. Keeps its count
// in the node's attributes `_read_failures`, `_read_failures_logged`,
// `_read_failure_logged_at` and `_read_failure_text` (StreamHub sets them up).
double note_read_failure(handle self, const Logger& logger, std::string_view tag, const std::string& text);

// A read that worked ends a run of failures: "<tag>Reading messages from
// <source> again after N failed read(s)" at info. `source()` gives the text
// naming what is read; it is made only when there were failures.
namespace detail {
void end_read_failures(handle self, const Logger& logger, std::string_view tag, std::string_view source,
                       handle failures);
}
template <class F>
void note_read_success(handle self, const Logger& logger, std::string_view tag, F&& source) {
    object failures = getattr(self, "_read_failures"_id);
    if (truthy(failures)) detail::end_read_failures(self, logger, tag, source(), failures);
}

}  // namespace korva
