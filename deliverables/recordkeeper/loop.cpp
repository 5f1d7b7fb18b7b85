// RecordKeeper: the stream loop over the episodes and training-results
// streams, and consumer-group creation. The loop rides out an outage: failed
// reads pause and are summarised, a lost group is created again, and what an
// outage left pending is claimed back and recorded once.
#include "recordkeeper.hpp"

namespace recordkeeper::ops {

namespace {

constexpr std::string_view kTag = "[RecordKeeper] ";

// The fields of an entry that the loop reads, by their byte-string names
// (made once, kept for the process) and by their text names, for a client
// that decodes replies.
enum Field : std::size_t { kData, kTimestamp, kCorrelationId, kUniqueId };
constexpr const char* kFieldNames[] = {"data", "timestamp", "correlation_id", "unique_id"};

object entry_field(handle fields, Field f) {
    static PyObject* const bytes_names[] = {py_bytes(kFieldNames[0]).release().ptr(),
                                            py_bytes(kFieldNames[1]).release().ptr(),
                                            py_bytes(kFieldNames[2]).release().ptr(),
                                            py_bytes(kFieldNames[3]).release().ptr()};
    return field(fields, bytes_names[f], intern(kFieldNames[f]));
}

object decode_entry(handle entry_id, handle fields) {
    object data_raw = entry_field(fields, kData);
    object data = json::loads(data_raw.is_valid() ? field_text(data_raw) : py("{}"));
    object ts_raw = entry_field(fields, kTimestamp);
    const double timestamp = ts_raw.is_valid() ? double_form(field_text(ts_raw)) : 0.0;
    auto optional_id = [&](Field f) -> object {
        object raw = entry_field(fields, f);
        if (!raw.is_valid()) return none();
        object text = field_text(raw);
        return is_nonempty_text(text) ? text : none();
    };
    static const KwNames kw{"message_id", "timestamp", "data", "correlation_id", "unique_id"};
    return call_kw(global("EventMessage"_id), kw, field_text(entry_id), timestamp, data, optional_id(kCorrelationId),
                   optional_id(kUniqueId));
}

// The routing id of a reply: the entry's unique id, else the reply's "sim_id".
object reply_routing_id(handle unique_id, handle reply) {
    if (!unique_id.is_none()) return borrow(unique_id);
    return is_dict(reply) ? get_or(reply, "sim_id"_id, none()) : none();
}

// The text naming the streams read, for log lines: "'a'" or "'a' and 'b'".
std::string sources(handle self) {
    object input = getattr(self, "input_topic"_id);
    object results = getattr(self, "training_results_topic"_id);
    if (is_empty(results) || equal(results, input)) return cat("'", input, "'");
    return cat("'", input, "' and '", results, "'");
}

// An entry's key in `_unacknowledged`: (stream, id) as texts.
object entry_key(handle stream, handle entry_id) { return tuple(field_text(stream), field_text(entry_id)); }

// Remembers an entry that was recorded but is still pending, so that it is
// only acknowledged when it is handed back.
void remember_recorded(handle self, handle key) {
    keep_through_outage(getattr(self, "_unacknowledged"_id), key, none());
}

// After the handler: its reply published, the entry acknowledged.
Task<void> publish_and_acknowledge(object self, object client, object stream, object entry_id, object message,
                                   object reply) {
    if (!reply.is_none()) {
        static const KwNames kw{"correlation_id", "unique_id"};
        object routing = reply_routing_id(getattr(message, "unique_id"_id), reply);
        co_await invoke_async_kw(self, "publish_message"_id, kw, reply, getattr(message, "correlation_id"_id), routing);
    }
    co_await call_method(client, "xack"_id, stream, getattr(self, "consumer_group"_id), entry_id);
}

// Decodes one entry, hands it to the handler, publishes its reply and
// acknowledges it. An entry recorded before, whose acknowledgement failed, is
// only acknowledged.
Task<object> handle_entry(object self, object client, object stream, object entry_id, object fields) {
    if (object kept = getattr(self, "_unacknowledged"_id); length(kept) > 0) {
        object key = entry_key(stream, entry_id);
        if (contains(kept, key)) {
            logger.info("[RecordKeeper] Message %s was recorded before; acknowledging it only", item_at(key, 1));
            co_await call_method(client, "xack"_id, stream, getattr(self, "consumer_group"_id), entry_id);
            object now_kept = getattr(self, "_unacknowledged"_id);
            if (contains(now_kept, key)) del_item(now_kept, key);
            co_return none();
        }
    }
    object message = decode_entry(entry_id, fields);
    object reply = co_await invoke_async(self, "process_message"_id, message);
    auto rest = co_await attempt(publish_and_acknowledge(self, client, stream, entry_id, message, reply));
    if (!rest) {
        remember_recorded(self, entry_key(stream, entry_id));
        rest.error().rethrow();
    }
    co_return none();
}

struct Entry {
    object stream, id, fields;
};

// Entries one at a time: each is acknowledged, or has failed, before the next is decoded.
Task<void> handle_entries(object self, object client, std::vector<Entry> entries) {
    for (Entry& e : entries) {
        auto handled = co_await attempt(handle_entry(self, client, e.stream, e.id, e.fields));
        if (!handled)
            logger.error("[RecordKeeper] Error processing message %s: %s", field_text(e.id), handled.error().python());
    }
}

// One read: the entries of the reply, stream by stream in reply order. The
// last id read on each stream is kept: a group that is lost starts again there.
Task<std::vector<Entry>> read_entries(object self) {
    object client = require_client(self);
    object streams = new_dict();
    set_item(streams, getattr(self, "input_topic"_id), py(">"));
    if (object results = getattr(self, "training_results_topic"_id); !is_empty(results))
        set_item(streams, results, py(">"));
    static const KwNames kw{"count", "block"};
    object reply = co_await call_method_kw(client, "xreadgroup"_id, kw, getattr(self, "consumer_group"_id),
                                           getattr(self, "consumer_name"_id), streams, 10, 1);
    std::vector<Entry> entries;
    if (reply.is_none()) co_return entries;
    for (object stream_reply : iterate(reply)) {
        auto [stream, stream_entries] = unpack<2>(stream_reply);
        const std::size_t first = entries.size();
        for (object entry : iterate(stream_entries)) {
            auto [entry_id, fields] = unpack<2>(entry);
            entries.push_back({stream, entry_id, fields});
        }
        if (entries.size() > first)
            set_item(getattr(self, "_last_read_ids"_id), field_text(stream), field_text(entries.back().id));
    }
    co_return entries;
}

// Whether a claim cursor is back at the start (a client that keeps bytes gives bytes).
bool is_first_id(handle cursor) { return cursor.is_none() || utf8(field_text(cursor)) == "0-0"; }

// Claims what is pending in the group on each stream read (delivered to this
// node or to another consumer, and never acknowledged: a reply or an
// acknowledgement lost to an outage, a historian that stopped) and records it.
// Raises when a claim fails, so recovery lasts until the claims work; ends it
// once every stream's pending list has been walked through.
Task<void> recover(object self) {
    object client = require_client(self);
    object group = getattr(self, "consumer_group"_id);
    object consumer = getattr(self, "consumer_name"_id);
    object input = getattr(self, "input_topic"_id);
    std::vector<object> topics{input};
    if (object results = getattr(self, "training_results_topic"_id); !is_empty(results) && !equal(results, input))
        topics.push_back(results);
    for (object& topic : topics) {
        object start = py("0-0");
        long long recovered = 0;
        while (true) {
            auto claimed = co_await attempt([&] { return autoclaim(client, topic, group, consumer, start, py(10)); });
            if (!claimed) {
                // A server without the command: nothing can be claimed, recovery ends.
                if (!server_error_with(claimed.error(), "unknown command")) claimed.error().rethrow();
                logger.debug("[RecordKeeper] XAUTOCLAIM unavailable on %s: %s", topic, claimed.error().python());
                setattr(self, "_recover_pending"_id, false);
                co_return;
            }
            object reply = claimed.value();
            object cursor = item_at(reply, 0);  // [cursor, entries] (and on newer servers the ids deleted)
            object claimed_entries = item_at(reply, 1);
            std::vector<Entry> entries;
            if (!claimed_entries.is_none())
                for (object entry : iterate(claimed_entries)) {
                    auto [entry_id, fields] = unpack<2>(entry);
                    // An entry deleted from the stream comes back without fields: nothing to record.
                    if (!entry_id.is_none() && !fields.is_none() && truthy(fields))
                        entries.push_back({topic, entry_id, fields});
                }
            recovered += static_cast<long long>(entries.size());
            co_await handle_entries(self, client, std::move(entries));
            if (is_first_id(cursor) || !truthy(getattr(self, "_is_running"_id))) break;
            start = cursor;
        }
        if (recovered > 0)
            logger.warning("[RecordKeeper] Recovered %d message(s) on '%s' that were delivered but never acknowledged",
                           recovered, topic);
        if (!truthy(getattr(self, "_is_running"_id))) co_return;
    }
    setattr(self, "_recover_pending"_id, false);
}

// The groups as start-up creates them, then recovery. Created `again` after
// the group was lost, each starts after the last entry read on its stream, so
// nothing recorded is read twice when only the group went (a stream that went
// with it gets ids above that one); a stream not read yet starts where
// start-up starts it.
Task<void> create_groups(object self, bool again) {
    object input = getattr(self, "input_topic"_id);
    object last_ids = getattr(self, "_last_read_ids"_id);
    auto start_id = [&](handle topic, const char* first) -> object {
        object last = get(last_ids, field_text(topic));
        return last.is_valid() ? last : py(first);
    };
    if (again)
        co_await invoke_async(self, "_create_consumer_group_for_topic"_id, input, start_id(input, "0"));
    else
        co_await invoke_async(self, "_create_consumer_group_for_topic"_id, input);
    if (object results = getattr(self, "training_results_topic"_id); !is_empty(results))
        co_await invoke_async(self, "_create_consumer_group_for_topic"_id, results,
                              again ? start_id(results, "$") : py("$"));
    if (again) call_method(getattr(self, "_unacknowledged"_id), "clear"_id);  // their entries went with the group
    setattr(self, "_recover_pending"_id, true);
}

// A failed read or claim: logged (a repeat only summarised), recovery marked,
// a lost group created again. Gives the pause before the next cycle.
Task<double> read_failed(object self, CaughtError error) {
    setattr(self, "_recover_pending"_id, true);
    const double pause = note_read_failure(self, logger, kTag, error.text());
    if (!server_error_starting(error, "NOGROUP")) co_return pause;
    object group = getattr(self, "consumer_group"_id);
    logger.warning_text([&] {
        return cat("[RecordKeeper] Consumer group '", group, "' is gone from ", sources(self), ": creating it again");
    });
    auto made = co_await attempt(create_groups(self, true));
    if (made) co_return 0.0;  // read again at once
    logger.error_text(
        [&] { return cat("[RecordKeeper] Could not create consumer group '", group, "': ", made.error().text()); });
    co_return pause;
}

// One read cycle: the claims while recovery lasts, then a read of new entries.
// Gives the pause before the next cycle: none after a read that worked.
Task<double> read_cycle(object self) {
    if (truthy(getattr(self, "_recover_pending"_id))) {
        auto recovered = co_await attempt(recover(self));
        if (!recovered) co_return co_await read_failed(self, recovered.error());
    }
    auto read = co_await attempt(read_entries(self));
    if (!read) co_return co_await read_failed(self, read.error());
    note_read_success(self, logger, kTag, [&] { return sources(self); });
    std::vector<Entry>& entries = read.value();
    if (!entries.empty()) co_await handle_entries(self, getattr(self, "redis_client"_id), std::move(entries));
    co_return 0.0;
}

// Read cycles while the run flag is set, with the pause each one asks for.
Task<void> run_loop(object self) {
    while (truthy(getattr(self, "_is_running"_id))) {
        const double pause = co_await read_cycle(self);
        if (pause > 0) co_await call(getattr(global("asyncio"_id), "sleep"_id), pause);
    }
}

}  // namespace

Task<object> create_consumer_group_for_topic(object self, Text topic, Text start_id) {
    object client = require_client(self);
    object group = getattr(self, "consumer_group"_id);
    static const KwNames kw{"id", "mkstream"};
    auto created = co_await attempt(call_method_kw(client, "xgroup_create"_id, kw, topic, group, start_id, true));
    if (!created) {
        // Only the server's own error reply can say that the group exists.
        if (!server_error_with(created.error(), "BUSYGROUP")) created.error().rethrow();
        logger.debug("[RecordKeeper] Consumer group '%s' already exists for topic '%s'", group, topic);
    } else {
        logger.debug("[RecordKeeper] Created consumer group '%s' for topic '%s'", group, topic);
    }
    co_return none();
}

Task<object> start(object self) {
    co_await invoke_async(self, "connect"_id);
    co_await create_groups(self, false);
    setattr(self, "_is_running"_id, true);
    logger.debug("[RecordKeeper] Started event processing for consumer '%s'", getattr(self, "consumer_name"_id));
    invoke(self, "_start_cleanup_thread"_id);

    // Whatever ends the loop (its flag, a cancellation), the closing steps run.
    auto run = co_await settle(run_loop(self));
    setattr(self, "_is_running"_id, false);
    co_await invoke_async(self, "disconnect"_id);
    run.rethrow_error();
    co_return none();
}

}  // namespace recordkeeper::ops
