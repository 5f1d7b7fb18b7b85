/*
 * Classifies errors from the Redis client, decodes stream entry fields whether the client gives
 * bytes or text, creates consumer groups and works out where reading should restart after a stream
 * was trimmed, deleted from or written anew. bind_redis_errors must run first, since every error
 * predicate looks the client's classes up by global name. Per-topic read marks, each an (id text,
 * fields) tuple, live in a mapping on self. Runs of read failures and of write refusals are
 * counted in attributes of a state object: the first failure with a new text is logged, and
 * repeats give at most one summary per read_error_report_interval.
 */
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
    // The class from the asynchronous module when it has one, else the same name from
    // redis.exceptions.
    if (object cls = getattr_opt(library, py(name).ptr()); cls.is_valid()) return cls;
    return import_attr("redis.exceptions", name);
}
}  // namespace

void bind_redis_errors() {
    auto asynchronous = attempt_now([] { return import("redis.asyncio"); });
    // Only an ImportError falls back to the plain redis module; any other failure of the import is
    // raised again.
    if (!asynchronous && !asynchronous.error().matches(PyExc_ImportError)) asynchronous.error().rethrow();
    object library = asynchronous ? asynchronous.value() : import("redis");
    bind("ResponseError", redis_error(library, "ResponseError"));
    bind("RedisConnectionError", redis_error(library, "ConnectionError"));
    bind("RedisTimeoutError", redis_error(library, "TimeoutError"));
    bind("RedisOutOfMemoryError", redis_error(library, "OutOfMemoryError"));
    bind("RedisReadOnlyError", redis_error(library, "ReadOnlyError"));
    bind("RedisNoPermissionError", redis_error(library, "NoPermissionError"));
}

bool connection_lost(const CaughtError& err) {
    return err.matches(global("RedisConnectionError"_id)) || err.matches(global("RedisTimeoutError"_id));
}

bool writes_refused_for_now(const CaughtError& err) {
    // The client has classes for two of the replies; a failed save's comes as a plain error reply.
    return err.matches(global("RedisOutOfMemoryError"_id)) || err.matches(global("RedisReadOnlyError"_id)) ||
           server_error_starting(err, "MISCONF ");
}

// Unlike the refusals that can pass, a permission error is counted here but not in
// writes_refused_for_now.
bool write_refused(const CaughtError& err) {
    return writes_refused_for_now(err) || err.matches(global("RedisNoPermissionError"_id));
}

object require_client(handle self) {
    object client = getattr(self, "redis_client"_id);
    // Raises RuntimeError when redis_client is None; any other value is returned as it is.
    if (client.is_none()) raise_runtime_error("Not connected to Redis");
    return client;
}

object field_text(handle value) {
    // Strict decoding: invalid UTF-8 bytes raise rather than being replaced.
    if (PyBytes_Check(value.ptr()))
        return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), "strict"));
    if (PyUnicode_Check(value.ptr())) return borrow(value);
    // bytearray/memoryview and the like: decode through bytes().
    return field_text(checked(PyBytes_FromObject(value.ptr())));
}

object field(handle fields, PyObject* bytes_name, PyObject* text_name) {
    object v = get(fields, bytes_name);
    // The bytes key is tried first, then the text key, so one lookup serves clients that decode
    // replies and ones that do not.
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
    // The bytes names are released into the static table, so their references are held for the
    // life of the process; `which` must be one of the four enum values below.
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
    // An absent field counts as empty text.
    object text = raw.is_valid() ? field_text(raw) : py("");
    // With EmptyId::Kept an empty id comes back as "" rather than None.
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
    // No timestamp field gives 0.0.
    e.timestamp = timestamp.is_valid() ? decimal_float_of(field_text(timestamp)) : py(0.0);
    e.correlation_id = id_field(fields, kCorrelationId, EmptyId::None);
    e.unique_id = id_field(fields, kUniqueId, empty_unique_id);
    e.message_id = field_text(entry_id);
    return e;
}

std::pair<std::string, std::string> entry_data_and_timestamp(handle fields) {
    auto raw = [&](int which) -> std::string {
        object v = entry_field(fields, which);
        // An absent or None field gives an empty string; bytes are returned raw, not decoded.
        if (!v.is_valid() || v.is_none()) return {};
        if (PyBytes_Check(v.ptr())) return std::string(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()));
        if (PyUnicode_Check(v.ptr())) return utf8(v);
        object b = checked(PyBytes_FromObject(v.ptr()));
        return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
    };
    return {raw(kData), raw(kTimestamp)};
}

void require_json_object(handle data) {
    // Raises ValueError naming the type found, e.g. "data is not a JSON object (list)".
    if (!is_dict(data)) raise_value_error(cat("data is not a JSON object (", type_name_of(data), ")"));
}

// ----------------------------------------------------- consumer groups --

Task<bool> create_group(object client, object topic, object group, object start_id) {
    static const KwNames kw{"id", "mkstream"};
    // mkstream=True makes the stream when the topic does not exist yet; start_id is passed as the
    // group's id.
    auto created = co_await attempt(call_method_kw(client, "xgroup_create"_id, kw, topic, group, start_id, true));
    if (created) co_return true;
    // Only the server's own error reply can say that the group exists.
    if (!group_exists(created.error())) created.error().rethrow();
    co_return false;
}

// Returns -1, 0 or 1. An id that does not parse sorts before one that does, and two that do not
// parse compare equal.
int compare_stream_ids(std::string_view a, std::string_view b) {
    // (ms, seq) as the server keeps them: two unsigned 64-bit numbers.
    auto parse = [](std::string_view id, unsigned long long& ms, unsigned long long& seq) {
        const auto dash = id.find('-');
        auto number = [](std::string_view digits, unsigned long long& out) {
            // At most 20 digits. "18446744073709551615" is accepted; "18446744073709551616" wraps
            // to 0 at the last step, 0 / 10 differs from the previous value, and the id is
            // refused.
            if (digits.empty() || digits.size() > 20) return false;
            out = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return false;
                const unsigned long long next = out * 10 + static_cast<unsigned long long>(c - '0');
                if (next / 10 != out) return false;  // beyond 64 bits
                out = next;
            }
            return true;
        };
        seq = 0;
        // An id without a dash has sequence 0, so "5" compares equal to "5-0".
        if (dash == std::string_view::npos) return number(id, ms);
        return number(id.substr(0, dash), ms) && number(id.substr(dash + 1), seq);
    };
    unsigned long long ams = 0, aseq = 0, bms = 0, bseq = 0;
    const bool a_ok = parse(a, ams, aseq), b_ok = parse(b, bms, bseq);
    // E.g. a valid and b not: 1 - 0 = 1, so a sorts after b.
    if (!a_ok || !b_ok) return static_cast<int>(a_ok) - static_cast<int>(b_ok);
    if (ams != bms) return ams < bms ? -1 : 1;
    if (aseq != bseq) return aseq < bseq ? -1 : 1;
    return 0;
}

void note_last_read(handle self, handle topic, handle entry_id, handle fields) {
    // Overwrites any earlier mark for the topic; the key is the topic as text, whatever form it
    // came in.
    set_item(getattr(self, kReadMarks.name.id()), field_text(topic), tuple(field_text(entry_id), fields));
}

object read_mark(handle self, handle topic) {
    object mark = get(getattr(self, kReadMarks.name.id()), field_text(topic));
    return mark.is_valid() ? mark : none();
}

namespace {
// The first entry of an XRANGE/XREVRANGE reply as (id text, fields), or None.
object first_entry(handle reply) {
    // A None or empty reply gives None.
    if (reply.is_none() || length(reply) == 0) return none();
    object entry = item_at(reply, 0);
    return tuple(field_text(item_at(entry, 0)), item_at(entry, 1));
}
}  // namespace

Task<object> group_start_mark(object client, object topic, object group) {
    object asking = call_method(client, "xinfo_groups"_id, topic);
    object groups = co_await asking;
    object wanted = field_text(group);
    object delivered;
    // The loop does not stop at a match, so if several groups carried the same name the last one
    // would win.
    for (const object& info : iterate(groups)) {
        object name = get_or(info, "name"_id, Py_None);
        if (!name.is_none() && equal(field_text(name), wanted))
            delivered = get_or(info, "last-delivered-id"_id, Py_None);
    }
    if (!delivered.is_valid() || delivered.is_none()) co_return none();
    object last = field_text(delivered);
    // "0-0" means the group has delivered nothing yet, so there is no position to mark.
    if (is_text(last, "0-0")) co_return none();
    static const KwNames kw{"max", "min", "count"};
    // The newest entry at or below the last delivered id, so its fields can be kept with the mark.
    object reading = call_method_kw(client, "xrevrange"_id, kw, topic, last, "-", 1);
    object newest = co_await reading;
    object entry = first_entry(newest);
    // Nothing at or before it is left: the id alone marks where the group was.
    co_return entry.is_none() ? tuple(last, none()) : entry;
}

Task<void> note_group_start(object self, object client, object topic, object group, const Logger& logger,
                            std::string_view tag) {
    // An existing mark is never replaced; the group's position only fills in a missing one.
    if (!read_mark(self, topic).is_none()) co_return;
    auto mark = co_await attempt(group_start_mark(client, topic, group));
    // The failure is logged at debug level only, and the topic stays without a mark.
    if (!mark) {
        logger.debug_text([&] {
            return cat(tag, "Could not learn where group '", group, "' stands on '", topic, "': ", mark.error().text());
        });
        co_return;
    }
    if (!mark.value().is_none()) set_item(getattr(self, kReadMarks.name.id()), field_text(topic), mark.value());
}

Task<RestartPoint> restart_point(object client, object topic, object mark) {
    // No mark: reading starts at "0", the start of the stream, and the second field stays false;
    // it is true only where a mark is given up for the stream's start.
    if (mark.is_none()) co_return RestartPoint{py("0"), false};
    object id = item_at(mark, 0), fields = item_at(mark, 1);
    static const KwNames kw{"max", "min", "count"};
    // Asks for the newest entry at or below the marked id.
    auto found = co_await attempt([&] { return call_method_kw(client, "xrevrange"_id, kw, topic, id, "-", 1); });
    if (!found) co_return RestartPoint{id, false};  // the server will not tell: the mark as it is
    object entry = first_entry(found.value());
    // Nothing at or below the mark: what the stream holds came after it, were
    // it the same stream trimmed or one written anew, so its start serves both.
    if (entry.is_none()) co_return RestartPoint{py("0"), true};
    if (equal(item_at(entry, 0), id)) {
        // Another entry under that id: the stream was written anew.
        if (fields.is_none() || equal(item_at(entry, 1), fields)) co_return RestartPoint{id, false};
        co_return RestartPoint{py("0"), true};
    }
    // The marked entry is gone, older ones are there: deleted from this very
    // stream, or the stream was written anew below the mark.
    auto info = co_await attempt([&] { return call_method(client, "xinfo_stream"_id, topic); });
    if (!info) co_return RestartPoint{id, false};
    // XINFO STREAM reports the highest id ever deleted from the stream.
    object deleted = get_or(info.value(), "max-deleted-entry-id"_id, Py_None);
    if (deleted.is_none()) co_return RestartPoint{id, false};  // a server older than 7.0 cannot tell
    // E.g. mark 10-0 and max deleted 12-0: 12-0 >= 10-0, so the entry was deleted from this stream
    // and the mark stands; were the highest deleted id below the mark, the stream counts as
    // written anew.
    if (compare_stream_ids(utf8(field_text(deleted)), utf8(id)) >= 0) co_return RestartPoint{id, false};
    co_return RestartPoint{py("0"), true};
}

Task<object> restart_id(object client, object topic, object mark) {
    // Only the id is kept; the flag saying the mark was given up is dropped.
    RestartPoint point = co_await restart_point(std::move(client), std::move(topic), std::move(mark));
    co_return point.id;
}

void log_group_gone(const Logger& logger, std::string_view tag, handle group, std::string_view source) {
    logger.warning_text(
        [&] { return cat(tag, "Consumer group '", group, "' is gone from ", source, ": creating it again"); });
}

// ------------------------------------------------------------- claims --

object autoclaim(handle client, handle topic, handle group, handle consumer, handle start, handle count,
                 long long min_idle_ms) {
    static const KwNames kw{"min_idle_time", "start_id", "count"};
    // min_idle_ms goes to the client as min_idle_time, start as start_id.
    return call_method_kw(client, "xautoclaim"_id, kw, topic, group, consumer, min_idle_ms, start, count);
}

bool recovery_goes_on_after(const CaughtError& err, const Logger& logger, std::string_view tag, handle topic) {
    logger.debug_text([&] { return cat(tag, "XAUTOCLAIM unavailable on ", topic, ": ", err.text_object()); });
    // Errors that can pass (a lost connection, a missing group, writes refused for now) return
    // true, so claiming is tried again.
    if (connection_lost(err) || group_missing(err) || writes_refused_for_now(err)) return true;
    // An unknown command is expected on servers without XAUTOCLAIM and gets only the debug line
    // above; other errors are also warned about.
    if (!command_unknown(err))
        logger.warning_text([&] {
            return cat(tag, "Claiming pending entries on '", topic, "' failed: ", err.text_object(),
                       "; they are not recovered");
        });
    return false;
}

void keep_latest(handle kept, handle key, handle value, Py_ssize_t most) {
    // For a dict, setting an existing key keeps its place, so eviction goes by first insertion:
    // the first key in iteration order is removed until at most `most` are left.
    set_item(kept, key, value);
    while (length(kept) > most) del_item(kept, next_item(iterator_of(kept)));
}

bool server_error_starting(const CaughtError& err, std::string_view prefix) {
    // Only a ResponseError whose text begins with the prefix matches; other classes with the same
    // text do not.
    return err.matches(global("ResponseError"_id)) && std::string_view(err.text()).substr(0, prefix.size()) == prefix;
}

bool server_error_with(const CaughtError& err, std::string_view part) {
    return err.matches(global("ResponseError"_id)) && err.text().find(part) != std::string::npos;
}

double monotonic_seconds() {
    // The steady clock is not moved by changes to the wall clock; only differences between two
    // readings mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long note_failure_in_run(handle state, handle node, const FailureRun& run, const Logger& logger, Level level,
                              const std::string& text, const std::function<std::string()>& first,
                              const std::function<std::string(long long, double, long long)>& repeat, handle told) {
    const long long failures = as_int(getattr(state, run.count.name.id())) + 1;
    setattr(state, run.count.name.id(), failures);
    const double now = monotonic_seconds();
    object last = getattr(state, run.text.name.id());
    // With a `told` set, news is a text not yet in it; without one, news is the first failure of a
    // run or a text differing from the last one logged.
    const bool news = told.is_valid() ? !contains(told, py(text))
                                      : failures == 1 || last.is_none() || utf8(last) != text;
    if (news) {
        if (told.is_valid()) add(told, py(text));
        logger.text(level, first);
        setattr(state, run.text.name.id(), py(text));
    } else {
        const double since = now - as_double(getattr(state, run.told_at.name.id()));
        // A repeat within the report interval is counted but not logged, and the told marks below
        // are left alone.
        if (since < as_double(getattr(node, "read_error_report_interval"_id))) return failures;
        // Failures since the last log line: last logged at 3, now 10, gives "7 more".
        const long long more = failures - as_int(getattr(state, run.told.name.id()));
        logger.text(level, [&] { return repeat(more, since, failures); });
    }
    setattr(state, run.told.name.id(), failures);
    setattr(state, run.told_at.name.id(), now);
    return failures;
}

long long end_failure_run(handle state, const FailureRun& run) {
    const long long failures = as_int(getattr(state, run.count.name.id()));
    setattr(state, run.count.name.id(), 0);
    // Count and text are reset, so the next failure is the first of a new run and is logged in
    // full.
    setattr(state, run.text.name.id(), none());
    return failures;
}

double retry_pause(handle node, long long failures) {
    const double cap = as_double(getattr(node, "read_retry_max_delay"_id));
    // 0.05 s doubled per failure in a row, exponent clamped to 0..20: 1 failure gives 0.05, 4 give
    // 0.4; read_retry_max_delay caps it, and 0 failures give 0.05.
    return std::min(0.05 * std::pow(2.0, static_cast<double>(std::clamp(failures - 1, 0LL, 20LL))), cap);
}

namespace {
// The two runs use separate attributes, so read failures and write refusals are counted and
// reported apart.
constexpr FailureRun kReadRun{kReadFailures, kReadFailuresLogged, kReadFailureLoggedAt, kReadFailureText};
constexpr FailureRun kRefusalRun{kWritesRefused, kWritesRefusedTold, kWritesRefusedToldAt, kWriteRefusalText};
}  // namespace

double note_read_failure(handle self, const Logger& logger, std::string_view tag, const std::string& text) {
    // self serves both as the state that counts and as the node whose settings set the report
    // interval and the pause cap.
    return note_failure(self, self, logger, cat(tag, "Error reading messages"), text);
}

double note_failure(handle state, handle node, const Logger& logger, std::string_view line, const std::string& text,
                    handle told) {
    const long long failures = note_failure_in_run(
        state, node, kReadRun, logger, Level::Error, text, [&] { return cat(line, ": ", text); },
        [&](long long more, double since, long long in_a_row) {
            return cat(line, ": ", text, " (", more, " more failed read(s) in ", fixed(since, 1), "s, ", in_a_row,
                       " in a row)");
        },
        told);
    return retry_pause(node, failures);
}

void end_failures(handle state, const Logger& logger, std::string_view what, handle told) {
    // With no run in progress nothing is reset or logged.
    if (as_int(getattr(state, kReadFailures.name.id())) == 0) return;
    const long long failures = end_failure_run(state, kReadRun);
    // Clearing the set makes every text news again in the next run.
    if (told.is_valid()) call_method(told, "clear"_id);
    logger.info_text([&] { return cat(what, " again after ", failures, " failed read(s)"); });
}

double note_write_refused(handle self, const Logger& logger, std::string_view tag, const std::string& text,
                          Write what) {
    const long long kinds = as_int(getattr(self, kWriteRefusalKinds.name.id()));
    // Kinds are ORed in, so a run is ended only by success of a kind that was refused during it.
    setattr(self, kWriteRefusalKinds.name.id(), kinds | static_cast<long long>(what));
    const long long refused = note_failure_in_run(
        self, self, kRefusalRun, logger, Level::Error, text,
        [&] {
            return cat(tag, "Redis refuses this node's writes: ", text,
                       " (what the node has read stays pending and is answered once Redis takes writes again)");
        },
        [&](long long more, double since, long long in_a_row) {
            return cat(tag, "Redis still refuses this node's writes: ", text, " (", more,
                       " more refused command(s) in ", fixed(since, 1), "s, ", in_a_row,
                       " in a row; what the node has read stays pending)");
        });
    // The pause grows with refusals in a row under the same cap as reads.
    return retry_pause(self, refused);
}

namespace detail {
void end_read_failures(handle self, const Logger& logger, std::string_view tag, std::string_view source) {
    end_failures(self, logger, cat(tag, "Reading messages from ", source));
}

void end_write_refusals(handle self, const Logger& logger, std::string_view tag, long long kinds, Write what) {
    // Success of a kind that was not refused in this run leaves the run going.
    if ((kinds & static_cast<long long>(what)) == 0) return;
    const long long refused = end_failure_run(self, kRefusalRun);
    // All kinds are cleared together, though only one kind succeeded.
    setattr(self, kWriteRefusalKinds.name.id(), 0);
    logger.info_text([&] {
        return cat(tag, "Redis takes this node's writes again after ", refused,
                   " refused command(s): what it left pending is answered now");
    });
}
}  // namespace detail

}  // namespace korva
