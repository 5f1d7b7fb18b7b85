// RecordKeeper: the stream loop over the episodes and training-results
// streams, and consumer-group creation.
#include "recordkeeper.hpp"

namespace recordkeeper::ops {

namespace {

object require_client(handle self) {
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) raise_runtime_error("Not connected to Redis");
    return client;
}

// Text of a field value: bytes decoded as strict UTF-8, text kept.
object field_text(handle value) {
    if (is_str(value)) return borrow(value);
    return call_method(value, "decode"_id, "utf-8");
}

// The fields of an entry that the loop reads, by their byte-string names
// (made once, kept for the process) and by their text names, for a client
// that decodes replies.
enum Field : std::size_t { kData, kTimestamp, kCorrelationId, kUniqueId };
constexpr const char* kFieldNames[] = {"data", "timestamp", "correlation_id", "unique_id"};

object entry_field(handle fields, Field f) {
    static PyObject* const bytes_names[] = {
        call_method(py(kFieldNames[0]), "encode"_id).release().ptr(), call_method(py(kFieldNames[1]), "encode"_id).release().ptr(),
        call_method(py(kFieldNames[2]), "encode"_id).release().ptr(), call_method(py(kFieldNames[3]), "encode"_id).release().ptr()};
    if (object v = get(fields, bytes_names[f]); v.is_valid()) return v;
    return get(fields, intern(kFieldNames[f]));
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

// Decodes one entry, hands it to the handler, publishes its reply and
// acknowledges it.
Task<object> handle_entry(object self, object client, object stream, object entry_id, object fields) {
    object message = decode_entry(entry_id, fields);
    object reply = co_await invoke_async(self, "process_message"_id, message);
    if (!reply.is_none()) {
        static const KwNames kw{"correlation_id", "unique_id"};
        object routing = reply_routing_id(getattr(message, "unique_id"_id), reply);
        co_await invoke_async_kw(self, "publish_message"_id, kw, reply, getattr(message, "correlation_id"_id),
                                 routing);
    }
    co_await call_method(client, "xack"_id, stream, getattr(self, "consumer_group"_id), entry_id);
    co_return none();
}

struct Entry {
    object stream, id, fields;
};

// One read: the entries of the reply, stream by stream in reply order.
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
        for (object entry : iterate(stream_entries)) {
            auto [entry_id, fields] = unpack<2>(entry);
            entries.push_back({stream, entry_id, fields});
        }
    }
    co_return entries;
}

// One read cycle; false when the read failed and the loop should pause.
Task<bool> read_cycle(object self) {
    auto read = co_await attempt(read_entries(self));
    if (!read) {
        logger.error("[RecordKeeper] Error reading messages: %s", read.error().python());
        co_return false;
    }
    object client = getattr(self, "redis_client"_id);
    // Entries one at a time: each is acknowledged, or has failed, before the next is decoded.
    for (Entry& e : read.value()) {
        auto handled = co_await attempt(handle_entry(self, client, e.stream, e.id, e.fields));
        if (!handled)
            logger.error("[RecordKeeper] Error processing message %s: %s", field_text(e.id), handled.error().python());
    }
    co_return true;
}

// Read cycles while the run flag is set; a failed read pauses 0.1 s.
Task<void> run_loop(object self) {
    while (truthy(getattr(self, "_is_running"_id))) {
        const bool read = co_await read_cycle(self);
        if (!read) co_await call(getattr(global("asyncio"_id), "sleep"_id), 0.1);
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
        const CaughtError& error = created.error();
        if (!error.matches(global("ResponseError"_id)) || error.text().find("BUSYGROUP") == std::string::npos)
            error.rethrow();
        logger.debug("[RecordKeeper] Consumer group '%s' already exists for topic '%s'", group, topic);
    } else {
        logger.debug("[RecordKeeper] Created consumer group '%s' for topic '%s'", group, topic);
    }
    co_return none();
}

Task<object> start(object self) {
    co_await invoke_async(self, "connect"_id);
    co_await invoke_async(self, "_create_consumer_group_for_topic"_id, getattr(self, "input_topic"_id));
    if (object results = getattr(self, "training_results_topic"_id); !is_empty(results))
        co_await invoke_async(self, "_create_consumer_group_for_topic"_id, results, "$");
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
