// What stream nodes share when they read through a consumer group: the Redis
// client library's errors and the server's replies they act on, an entry's
// fields and its decoding, consumer groups and their creation after the last
// entry read, claims and when recovery goes on after a failed one, and the
// pause and the log lines after failed reads and refused writes. The
// attributes these words keep in a node are rows of the node's attribute table
// (attributes.hpp).
#pragma once

#include "korva/attributes.hpp"
#include "korva/coro.hpp"
#include "korva/log.hpp"
#include "korva/py.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

// ------------------------------------------------------- the node's state --

// Rows for the attribute table of a node whose reads these words pace and
// report (note_read_failure) and whose lost groups they create again
// (note_last_read, note_group_start, read_mark, restart_id).
inline constexpr Attribute kReadFailures{"_read_failures"_name, Start::Zero, "failed reads in a row"};
inline constexpr Attribute kReadFailuresLogged{"_read_failures_logged"_name, Start::Zero,
                                               "how many of them the log has told of"};
inline constexpr Attribute kReadFailureLoggedAt{"_read_failure_logged_at"_name, Start::ZeroFloat,
                                                "when the log last told of them (monotonic seconds)"};
inline constexpr Attribute kReadFailureText{"_read_failure_text"_name, Start::None,
                                            "the text of the failure last logged"};
// Rows for a node whose refused writes these words report (note_write_refused).
inline constexpr Attribute kWritesRefused{"_writes_refused"_name, Start::Zero,
                                          "commands the server refused in a row because it takes no writes for now "
                                          "(or not from this user)"};
inline constexpr Attribute kWritesRefusedTold{"_writes_refused_told"_name, Start::Zero,
                                              "how many of them the log has told of"};
inline constexpr Attribute kWritesRefusedToldAt{"_writes_refused_told_at"_name, Start::ZeroFloat,
                                                "when the log last told of them (monotonic seconds)"};
inline constexpr Attribute kWriteRefusalText{"_write_refusal_text"_name, Start::None,
                                             "the text of the refusal last logged"};
inline constexpr Attribute kWriteRefusalKinds{"_write_refusal_kinds"_name, Start::Zero,
                                              "which writes were refused (1: a reply, 2: a read, claim or "
                                              "acknowledgement): one of those kinds that goes through ends the run"};
inline constexpr Attribute kReadMarks{"_read_marks"_name, Start::EmptyDict,
                                      "stream -> (id, fields) of the newest entry read on it, or of its group's "
                                      "last delivered one at start-up: a lost group starts after it"};

// The node's client (`redis_client`), or a RuntimeError "Not connected to Redis".
object require_client(handle self);

// ------------------------------------------------------------- errors --

// Binds the Redis client library's error classes in the module's dictionary
// (from its asynchronous interface, else its plain one): ResponseError (the
// server's error reply), RedisConnectionError and RedisTimeoutError (a lost
// or silent connection), RedisOutOfMemoryError, RedisReadOnlyError and
// RedisNoPermissionError (three of the server's refusals). The words below
// look them up there.
void bind_redis_errors();

// Whether an error is the server's own error reply whose text starts with
// `prefix` / holds `part`.
bool server_error_starting(const CaughtError& err, std::string_view prefix);
bool server_error_with(const CaughtError& err, std::string_view part);
// The replies a node acts on: the group exists already (XGROUP CREATE), the
// group or its stream is gone (a read), the server has no such command.
inline bool group_exists(const CaughtError& err) { return server_error_with(err, "BUSYGROUP"); }
inline bool group_missing(const CaughtError& err) { return server_error_starting(err, "NOGROUP"); }
inline bool command_unknown(const CaughtError& err) { return server_error_with(err, "unknown command"); }
// A lost or silent connection: the command may have been carried out, or
// not, and the server may come back.
bool connection_lost(const CaughtError& err);
// The server takes no writes for now, from any client: it is out of memory
// (maxmemory: the commands that may grow it), its last save failed and it
// stops writes until one works (MISCONF: a full disk, a folder it cannot
// write), or it is a replica (READONLY). Nothing was applied, and the same
// command is taken once memory is freed, a save works or the server is a
// primary again.
bool writes_refused_for_now(const CaughtError& err);
// A blocking read the server cut (UNBLOCKED: it turned replica, or CLIENT
// UNBLOCK): nothing was read, and the next read meets the server as it is now.
inline bool read_cut(const CaughtError& err) { return server_error_starting(err, "UNBLOCKED "); }
// The server refuses a write: for now (writes_refused_for_now), or because
// the user may not run the command or touch the key (an ACL), until the
// user's rights change.
bool write_refused(const CaughtError& err);

// ------------------------------------------------------------ entries --

// Text of a field value: bytes are decoded as strict UTF-8, text is kept.
object field_text(handle value);

// A field of an entry's field map, looked up by its byte-string name (or its
// text name for clients that decode), or a null object when absent.
object field(handle fields, PyObject* bytes_name, PyObject* text_name);

// One stream entry by the reading rule every node shares: "data" parsed as
// JSON ("{}" when absent), "timestamp" read as decimal text (decimal_float_of;
// 0.0 when absent), the ids as text, None when absent or empty (an empty unique id
// stays "" with EmptyId::Kept), the entry id as text. Field values and the id
// may come as bytes (decoded as strict UTF-8) or as text. Raises on anything
// it cannot decode; the payload's kind is not checked (require_json_object).
enum class EmptyId { None, Kept };
struct DecodedEntry {
    object message_id, timestamp, data, correlation_id, unique_id;
};
DecodedEntry decode_stream_entry(handle entry_id, handle fields, EmptyId empty_unique_id = EmptyId::None);
// The bytes of an entry's "data" and "timestamp" fields as the server holds
// them ("" where absent; a text value as its UTF-8).
std::pair<std::string, std::string> entry_data_and_timestamp(handle fields);
// A ValueError unless the payload is a JSON object.
void require_json_object(handle data);

// ----------------------------------------------------- consumer groups --

// XGROUP CREATE of `group` on `topic` at `start_id`, creating the stream when
// it does not exist (MKSTREAM). True when it made the group, false when the
// group existed already; any other failure raises.
Task<bool> create_group(object client, object topic, object group, object start_id);

// Stream ids ("<ms>-<seq>") compared as the server orders them: <0, 0, >0.
// A text that is no id orders before every id.
int compare_stream_ids(std::string_view a, std::string_view b);

// Where a lost group starts again. A mark is (id, fields) of an entry of the
// stream: the newest entry the node read there (note_last_read, kept in the
// node's `_read_marks`), or for a stream it has not read yet, the group's last
// delivered entry as it stood when the node started (note_group_start); the
// fields may be None where they are not known.
void note_last_read(handle self, handle topic, handle entry_id, handle fields);
object read_mark(handle self, handle topic);  // the mark, or None
// The mark of `group`'s last delivered entry (None when it delivered none):
// XINFO GROUPS, then the entry at or before that id. Raises what the server
// answers (a refused or unknown command included).
Task<object> group_start_mark(object client, object topic, object group);
// Keeps it in the node for a stream with no mark yet; a server that will not
// tell leaves the mark unset (logged at debug).
Task<void> note_group_start(object self, object client, object topic, object group, const Logger& logger,
                            std::string_view tag);

// The id a lost group of `topic` is created at again: after the mark, when
// the stream still holds that entry, or lost it to a deletion of its own
// (XINFO STREAM's max-deleted-entry-id reaches it); "0", the stream's start,
// without a mark, when the stream holds nothing at or below the mark (what it
// holds came after the mark, whether it is the same stream trimmed or a new
// one) and for a stream deleted and written again below the mark (ids within
// the millisecond of the last one read). A server that cannot tell (a refused
// command) keeps the mark's id.
Task<object> restart_id(object client, object topic, object mark);
// The same, with whether the stream was written anew since the mark (or
// trimmed past it: the two cannot be told apart), for a node that keeps ids
// of its own on the stream which a new stream makes void.
struct RestartPoint {
    object id;
    bool anew = false;
};
Task<RestartPoint> restart_point(object client, object topic, object mark);

// "<tag>Consumer group '<group>' is gone from <source>: creating it again" at warning.
void log_group_gone(const Logger& logger, std::string_view tag, handle group, std::string_view source);

// ------------------------------------------------------------- claims --

// XAUTOCLAIM of `group`'s pending entries of `topic` for `consumer` that have
// been idle at least `min_idle_ms` (0: however long), from `start`, at most
// `count`: the client's reply.
object autoclaim(handle client, handle topic, handle group, handle consumer, handle start, handle count,
                 long long min_idle_ms = 0);

// After a failed claim: whether recovery goes on. A lost connection keeps
// it (the next read claims again), and so does a lost group (the read that
// follows meets it too and creates the group again; its pending entries
// went with it), and a server that takes no writes for now
// (writes_refused_for_now: the claim works once it takes them again);
// anything else ends it, for the claim would fail the same way on every read. Logs "<tag>XAUTOCLAIM unavailable on <topic>: <error>"
// at debug, and for a refusal other than a server without the command
// (older than Redis 6.2) once at warning "<tag>Claiming pending entries on
// '<topic>' failed: <error>; they are not recovered".
bool recovery_goes_on_after(const CaughtError& err, const Logger& logger, std::string_view tag, handle topic);

// Sets kept[key] = value in a dict that a node keeps bounded: beyond `most`
// entries the oldest goes first.
void keep_latest(handle kept, handle key, handle value, Py_ssize_t most);

// keep_latest for a dict a node keeps through an outage (replies whose
// publish failed, ids of entries whose acknowledgement failed).
inline constexpr Py_ssize_t kMaxKeptThroughOutage = 1000;
inline void keep_through_outage(handle kept, handle key, handle value) {
    keep_latest(kept, key, value, kMaxKeptThroughOutage);
}

// ------------------------------------------------------ failures in a row --

// The steady clock in seconds (for the times these words keep).
double monotonic_seconds();

// A failure that repeats (reads that fail, writes the server refuses), told
// in few lines: the first failure, and one whose text differs from the last
// one told, at once (`first()`); while the same failure repeats, one line
// with the count (`repeat(more, seconds since the last line, in a row)`) at
// most every `read_error_report_interval` seconds; its end by the caller
// (end_failure_run). The run is kept in four attributes of `state` (the node,
// or an object of its own for failures of several readers told as one), rows
// of the node's attribute table; the interval and the longest pause are
// `node`'s. With `told` (a set), each text is told at once only the first
// time in a run (several readers' failures come in turns, each with its own
// text), and the set holds those told.
struct FailureRun {
    const Attribute& count;    // failures in a row
    const Attribute& told;     // how many of them the log has told of
    const Attribute& told_at;  // when it last told of them (monotonic seconds)
    const Attribute& text;     // the text of the failure last told
};
// One more failure of the run, with its text: gives the failures in a row.
long long note_failure_in_run(handle state, handle node, const FailureRun& run, const Logger& logger, Level level,
                              const std::string& text, const std::function<std::string()>& first,
                              const std::function<std::string(long long, double, long long)>& repeat,
                              handle told = handle());
// Ends the run: gives its failures in a row (0 when there were none).
long long end_failure_run(handle state, const FailureRun& run);
// The pause before trying again after `failures` in a row: 50 ms, doubling up
// to the node's `read_retry_max_delay`.
double retry_pause(handle node, long long failures);

// --------------------------------------------------------- failed reads --

// A failed read of a node. The first failure, and one whose text differs from
// the last one logged, are logged at error at once ("<tag>Error reading
// messages: <text>"); while the same failure repeats, one line with the count
// at most every `read_error_report_interval` seconds. Gives the pause before
// the next read (retry_pause). Keeps its count in the node's attributes of
// the kReadFailure* rows.
double note_read_failure(handle self, const Logger& logger, std::string_view tag, const std::string& text);

// The same rules for failures that another line tells of, such as those of
// several readers told as one: "<line>: <text>" at once, the repeats in a
// summary, in the kReadFailure* rows of `state` (see note_failure_in_run).
double note_failure(handle state, handle node, const Logger& logger, std::string_view line, const std::string& text,
                    handle told = handle());
// "<what> again after N failed read(s)" at info, when `state` counts failures;
// `told` is emptied.
void end_failures(handle state, const Logger& logger, std::string_view what, handle told = handle());

// A read that worked ends a run of failures: "<tag>Reading messages from
// <source> again after N failed read(s)" at info. `source()` gives the text
// naming what is read; it is made only when there were failures.
namespace detail {
void end_read_failures(handle self, const Logger& logger, std::string_view tag, std::string_view source);
}
template <class F>
void note_read_success(handle self, const Logger& logger, std::string_view tag, F&& source) {
    if (truthy(getattr(self, kReadFailures.name.id()))) detail::end_read_failures(self, logger, tag, source());
}

// -------------------------------------------------------- refused writes --

// Which of a node's writes the server refused: a reply (XADD), or a command
// of its group (a read, a claim, an acknowledgement: each one a write).
enum class Write : long long { Reply = 1, Group = 2 };

// A write of a node the server refused (write_refused): what the node has
// read stays pending, and is answered once the server takes writes again.
// Told as a run (FailureRun, kWritesRefused* rows and kWriteRefusalKinds) at
// error: "<tag>Redis refuses this node's writes: <text> (...)" at once,
// "<tag>Redis still refuses ..." with the count every
// `read_error_report_interval` seconds. Gives the pause before the node asks
// again (retry_pause).
double note_write_refused(handle self, const Logger& logger, std::string_view tag, const std::string& text, Write what);

// A write of that kind that went through ends a run of refusals that refused
// one like it: "<tag>Redis takes this node's writes again after N refused
// command(s): ..." at info. (A read that works says nothing of a server that
// refused replies for want of memory.)
namespace detail {
void end_write_refusals(handle self, const Logger& logger, std::string_view tag, long long kinds, Write what);
}
inline void note_write_taken(handle self, const Logger& logger, std::string_view tag, Write what) {
    object kinds = getattr(self, kWriteRefusalKinds.name.id());
    if (truthy(kinds)) detail::end_write_refusals(self, logger, tag, as_int(kinds), what);
}
// Whether a run of refused writes is under way: the messages it keeps
// pending come back to the node on every read meanwhile, which its lines
// tell of (not one line per message and read).
inline bool writes_being_refused(handle self) { return truthy(getattr(self, kWriteRefusalKinds.name.id())); }

}  // namespace korva
