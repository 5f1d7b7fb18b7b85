// What stream nodes share when they read through a consumer group: the
// server's error replies, and the pause and the log lines after failed reads.
#pragma once

#include "korva/log.hpp"
#include "korva/py.hpp"

#include <string>
#include <string_view>

namespace korva {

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
