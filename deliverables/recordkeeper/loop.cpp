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
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    PyObject* b = PyBytes_Check(value.ptr()) ? (Py_INCREF(value.ptr()), value.ptr()) : PyBytes_FromObject(value.ptr());
    if (!b) throw_current();
    object held = nb::steal(b);
    PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), "strict");
    if (!s) throw_current();
    return nb::steal(s);
}

// The field `name` of an entry (looked up by its byte-string name, or by its
// text name for a client that decodes), or a null object.
object entry_field(handle fields, const char* name) {
    object bname = nb::steal(PyBytes_FromString(name));
    if (object v = get(fields, bname.ptr()); v.is_valid()) return v;
    return get(fields, py(name).ptr());
}

object decode_entry(handle entry_id, handle fields) {
    object data_raw = entry_field(fields, "data");
    object data = json::loads(data_raw.is_valid() ? field_text(data_raw) : py("{}"));
    object ts_raw = entry_field(fields, "timestamp");
    PyObject* ts = PyFloat_FromString(ts_raw.is_valid() ? field_text(ts_raw).ptr() : py("0").ptr());
    if (!ts) throw_current();
    object timestamp = nb::steal(ts);
    auto optional_id = [&](const char* name) -> object {
        object raw = entry_field(fields, name);
        if (!raw.is_valid()) return nb::none();
        object text = field_text(raw);
        return PyUnicode_GET_LENGTH(text.ptr()) == 0 ? nb::none() : text;
    };
    object correlation_id = optional_id("correlation_id");
    object unique_id = optional_id("unique_id");
    static const KwNames kw{"message_id", "timestamp", "data", "correlation_id", "unique_id"};
    return call_kw(global("EventMessage"_id), kw, field_text(entry_id), timestamp, data, correlation_id, unique_id);
}

// The routing id of a reply: the entry's unique id, else the reply's "sim_id".
object reply_routing_id(handle unique_id, handle reply) {
    if (!unique_id.is_none()) return nb::borrow(unique_id);
    if (PyDict_Check(reply.ptr())) {
        object v = get(reply, "sim_id"_id);
        return v.is_valid() ? v : object(nb::none());
    }
    return nb::none();
}

// Handles one entry and acknowledges it; an ordinary failure is logged and
// leaves the entry pending.
Task<void> handle_entry(object self, object client, object stream, object entry_id, object fields) {
    try {
        object message = decode_entry(entry_id, fields);
        object reply = co_await invoke_async(self, "process_message"_id, message);
        if (!reply.is_none()) {
            static const KwNames kw{"correlation_id", "unique_id"};
            object routing = reply_routing_id(getattr(message, "unique_id"_id), reply);
            co_await invoke_async_kw(self, "publish_message"_id, kw, reply, getattr(message, "correlation_id"_id),
                                     routing);
        }
        co_await call_method(client, "xack"_id, stream, getattr(self, "consumer_group"_id), entry_id);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        object id_text = PyBytes_Check(entry_id.ptr()) ? field_text(entry_id) : entry_id;
        logger.error("[RecordKeeper] Error processing message %s: %s", id_text, err.python());
    }
}

std::pair<object, object> pair_of(handle value) {
    object seq = nb::steal(PySequence_Fast(value.ptr(), "a stream reply item is not a pair"));
    if (!seq.is_valid()) throw_current();
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2) raise_value_error("a stream reply item is not a pair");
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    return {nb::borrow(items[0]), nb::borrow(items[1])};
}

// One read cycle; false when it failed and the loop should pause.
Task<bool> read_cycle(object self) {
    std::vector<std::tuple<object, object, object>> entries;  // stream, id, fields
    object client;
    try {
        client = require_client(self);
        object streams = nb::steal(PyDict_New());
        if (!streams.is_valid()) throw_current();
        object input = getattr(self, "input_topic"_id);
        if (PyDict_SetItem(streams.ptr(), input.ptr(), py(">").ptr()) != 0) throw_current();
        object results = getattr(self, "training_results_topic"_id);
        if (!is_empty(results) && PyDict_SetItem(streams.ptr(), results.ptr(), py(">").ptr()) != 0) throw_current();
        static const KwNames kw{"count", "block"};
        object reply = co_await call_method_kw(client, "xreadgroup"_id, kw, getattr(self, "consumer_group"_id),
                                               getattr(self, "consumer_name"_id), streams, 10, 1);
        if (!reply.is_none()) {
            object it = nb::steal(PyObject_GetIter(reply.ptr()));
            if (!it.is_valid()) throw_current();
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                object stream_reply = nb::steal(raw);
                auto [stream, stream_entries] = pair_of(stream_reply);
                object eit = nb::steal(PyObject_GetIter(stream_entries.ptr()));
                if (!eit.is_valid()) throw_current();
                while (PyObject* e = PyIter_Next(eit.ptr())) {
                    object entry = nb::steal(e);
                    auto [entry_id, fields] = pair_of(entry);
                    entries.emplace_back(stream, entry_id, fields);
                }
                if (PyErr_Occurred()) throw_current();
            }
            if (PyErr_Occurred()) throw_current();
        }
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.error("[RecordKeeper] Error reading messages: %s", err.python());
        co_return false;
    }
    // Entries one at a time, stream by stream in reply order.
    for (auto& [stream, entry_id, fields] : entries) co_await handle_entry(self, client, stream, entry_id, fields);
    co_return true;
}

}  // namespace

Task<object> create_consumer_group_for_topic(object self, Args a) {
    object topic = a.obj(0);
    object start_id = a.obj(1);
    object client = require_client(self);
    object group = getattr(self, "consumer_group"_id);
    static const KwNames kw{"id", "mkstream"};
    bool exists = false;
    try {
        co_await call_method_kw(client, "xgroup_create"_id, kw, topic, group, start_id, true);
    } catch (...) {
        CaughtError err = caught();
        // Only the server's own error reply can say that the group exists.
        if (!err.matches(global("ResponseError"_id).ptr()) || err.text().find("BUSYGROUP") == std::string::npos) throw;
        exists = true;
    }
    if (exists)
        logger.debug("[RecordKeeper] Consumer group '%s' already exists for topic '%s'", group, topic);
    else
        logger.debug("[RecordKeeper] Created consumer group '%s' for topic '%s'", group, topic);
    co_return nb::none();
}

Task<object> start(object self, Args) {
    co_await invoke_async(self, "connect"_id);
    co_await invoke_async(self, "_create_consumer_group_for_topic"_id, getattr(self, "input_topic"_id));
    object results = getattr(self, "training_results_topic"_id);
    if (!is_empty(results))
        co_await invoke_async(self, "_create_consumer_group_for_topic"_id, results, "$");
    setattr(self, "_is_running"_id, true);
    logger.debug("[RecordKeeper] Started event processing for consumer '%s'", getattr(self, "consumer_name"_id));
    invoke(self, "_start_cleanup_thread"_id);

    std::exception_ptr leaving;  // whatever ended the loop other than its flag
    try {
        while (truthy(getattr(self, "_is_running"_id))) {
            bool ok = co_await read_cycle(self);
            if (!ok) co_await call(getattr(global("asyncio"_id), "sleep"_id), 0.1);
        }
    } catch (...) {
        leaving = std::current_exception();
    }
    setattr(self, "_is_running"_id, false);
    co_await invoke_async(self, "disconnect"_id);
    if (leaving) std::rethrow_exception(leaving);
    co_return nb::none();
}

}  // namespace recordkeeper::ops
