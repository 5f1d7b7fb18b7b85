// StreamHub: construction, connection with retries, the consumer group, the
// context manager, publishing and acknowledgement.
#include "streamhub.hpp"

#include <algorithm>
#include <cmath>

namespace streamhub::ops {

// Sets each attribute itself from positional arguments 0 to 6 rather than through the attribute
// table. Here argument 5 is processor_idle_timeout and argument 6 is max_in_flight_messages.
object init(handle self, Args& a) {
    setattr(self, "redis_url"_id, a.obj(0));
    setattr(self, "input_topic"_id, a.obj(1));
    setattr(self, "output_topic"_id, a.obj(2));
    setattr(self, "consumer_group"_id, a.obj(3));
    object name = a.obj(4);
    // A missing or empty name gets a generated one; the length read assumes a str.
    if (name.is_none() || PyUnicode_GET_LENGTH(name.ptr()) == 0) {
        // Unique among live nodes of this process: their identity numbers differ.
        name = py(cat("consumer-", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(self.ptr()))));
    }
    setattr(self, "consumer_name"_id, name);
    setattr(self, "max_in_flight_messages"_id, a.obj(6));
    setattr(self, "redis_client"_id, none());
    setattr(self, "_is_running"_id, false);
    setattr(self, "_recover_pending"_id, false);
    setattr(self, "processor_idle_timeout"_id, a.obj(5));
    setattr(self, "processors"_id, steal(PyDict_New()));
    // Re-entrant: a thread already holding processor_lock can take it again without deadlocking.
    setattr(self, "processor_lock"_id, call(getattr(global("threading"_id), "RLock"_id)));
    setattr(self, "unique_ids"_id, steal(PySet_New(nullptr)));
    setattr(self, "_cleanup_thread"_id, none());
    // Riding out an outage: consecutive failed reads and what the log has said of them
    // (reading.cpp), and replies that could not be published for a lost connection,
    // by message id, until their entries come back (loop.cpp).
    setattr(self, "_read_failures"_id, 0);
    setattr(self, "_read_failures_logged"_id, 0);
    setattr(self, "_read_failure_logged_at"_id, 0.0);
    setattr(self, "_read_failure_text"_id, none());
    setattr(self, "_unpublished_replies"_id, steal(PyDict_New()));
    return none();
}

Task<object> connect(object self, Args a) {
    object max_retries_given = a.obj(0);  // shown as given; counted up to 2**63 - 1
    const long long max_retries = a.i64(0);
    const double base_delay = a.f64(1);
    std::string url(utf8(getattr(self, "redis_url"_id)));
    std::exception_ptr last_error;
    for (long long attempt = 1; attempt <= max_retries; ++attempt) {
        // -1 means no wait: it stays so on success and after the last attempt.
        double delay = -1.0;
        try {
            // Stored at once, before it has answered: a failed client stays until replaced.
            object client = call(getattr(global("redis_util"_id), "async_client_from_url"_id), py(url));
            setattr(self, "redis_client"_id, client);
            co_await call_method(client, "ping"_id);
            logger.debug_text([&] { return cat("Connected to Redis at ", mask_url(url)); });
            co_return none();
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) throw;  // a cancellation ends connect at once
            // Only the latest failure is kept; it is the one rethrown when the attempts run out.
            last_error = err.ptr();
            // The error text may quote the URL, so its secrets are masked before logging.
            std::string text = mask_secret(err.text(), url);
            if (attempt < max_retries) {
                // Doubling waits; the cap applies to the product.
                delay = std::min(base_delay * std::pow(2.0, static_cast<double>(attempt - 1)), 30.0);
                logger.warning_text([&] {
                    return cat("Failed to connect to Redis (attempt ", attempt, "/", max_retries_given, "): ", text,
                               ". Retrying in ", fixed(delay, 1), "s...");
                });
            } else {
                logger.error_text(
                    [&] { return cat("Failed to connect to Redis after ", max_retries_given, " attempts: ", text); });
            }
        }
        // The wait sits outside the handler because C++ forbids co_await inside a catch block;
        // delay carries the decision out.
        if (delay >= 0.0) co_await call(getattr(global("asyncio"_id), "sleep"_id), delay);
    }
    if (last_error) std::rethrow_exception(last_error);
    // Reached only when max_retries is zero or less, so no attempt ran.
    raise(PyExc_ConnectionError,
          cat("Failed to connect to Redis: no connection attempt was made (max_retries=", max_retries_given, ")"));
}

// Closes the client if there is one, preferring aclose over close. A close failure is logged at
// debug level and swallowed, while a cancellation propagates. redis_client stays set.
Task<object> disconnect(object self, Args) {
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) co_return none();
    try {
        object close = getattr_opt(client, "aclose"_id);
        if (!close.is_valid()) close = getattr_opt(client, "close"_id);
        if (close.is_valid()) co_await call(close);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.debug_text([&] { return cat("Error during Redis disconnect: ", err.text()); });
    }
    logger.debug_text([] { return std::string("Disconnected from Redis"); });
    co_return none();
}

// Group id "0" delivers the stream from its first entry, and mkstream creates the stream if it is
// absent.
Task<object> create_consumer_group(object self, Args) {
    object client = require_client(self);
    object topic = getattr(self, "input_topic"_id);
    object group = getattr(self, "consumer_group"_id);
    static const KwNames kw{"id", "mkstream"};
    bool exists = false;
    try {
        co_await call_method_kw(client, "xgroup_create"_id, kw, topic, group, "0", true);
    } catch (...) {
        CaughtError err = caught();
        // Only the server's own error reply can say the group exists.
        if (!err.matches(global("ResponseError"_id)) || err.text().find("BUSYGROUP") == std::string::npos) throw;
        exists = true;
    }
    if (exists)
        logger.debug_text([&] { return cat("Consumer group '", group, "' already exists"); });
    else
        logger.debug_text([&] { return cat("Created consumer group '", group, "' for topic '", topic, "'"); });
    // Set in both cases: an existing group may hold entries that were delivered but never
    // acknowledged, and the next read claims them first.
    setattr(self, "_recover_pending"_id, true);
    co_return none();
}

// connect must come first, since the group call needs the client; self is what async with binds.
Task<object> aenter(object self, Args) {
    co_await invoke_async(self, "connect"_id);
    co_await invoke_async(self, "create_consumer_group"_id);
    co_return self;
}

Task<object> aexit(object self, Args) {
    // Returns None, a false value, so an exception from the block still propagates.
    co_await invoke_async(self, "disconnect"_id);
    co_return none();
}

Task<object> publish_message(object self, Args a) {
    object client = require_client(self);
    object data = a.obj(0);
    object correlation_id = a.obj(1);
    object unique_id = a.obj(2);
    try {
        // held adopts the raw dict at once, so any throw_current below frees it. PyDict_SetItem
        // takes its own references, so the temporary values die with their statements.
        PyObject* fields = PyDict_New();
        if (!fields) throw_current();
        object held = steal(fields);
        // Field order is the entry's field order: data, timestamp, then the ids.
        if (PyDict_SetItem(fields, "data"_id, encode_payload(data).ptr()) != 0) throw_current();
        if (PyDict_SetItem(fields, "timestamp"_id, timestamp_bytes(wall_clock()).ptr()) != 0) throw_current();
        // An id is added only as a non-empty string; otherwise its field is left out.
        if (!correlation_id.is_none() && PyUnicode_GET_LENGTH(correlation_id.ptr()) > 0)
            if (PyDict_SetItem(fields, "correlation_id"_id, correlation_id.ptr()) != 0) throw_current();
        if (!unique_id.is_none() && PyUnicode_GET_LENGTH(unique_id.ptr()) > 0)
            if (PyDict_SetItem(fields, "unique_id"_id, unique_id.ptr()) != 0) throw_current();
        object output_topic = getattr(self, "output_topic"_id);
        object msg_id = co_await call_method(client, "xadd"_id, output_topic, held);
        logger.debug_text([&] { return cat("Published message ", msg_id, " to topic '", output_topic, "'"); });
        co_return field_text(msg_id);
    } catch (...) {
        CaughtError err = caught();
        if (err.ordinary()) logger.error_text([&] { return cat("Error publishing message: ", err.text()); });
        throw;
    }
}

// Sends every id in one XACK. An empty list returns before a client is required. A failure is
// logged and swallowed, which leaves the entries pending in the group.
Task<object> acknowledge_messages(object self, Args a) {
    object ids = a.obj(0);
    const Py_ssize_t count = PyList_GET_SIZE(ids.ptr());
    if (count == 0) co_return none();
    object client = require_client(self);
    try {
        std::vector<PyObject*> args;
        args.reserve(static_cast<std::size_t>(count) + 3);
        object topic = getattr(self, "input_topic"_id);
        object group = getattr(self, "consumer_group"_id);
        // vectorcall_method takes the target object first, then topic, group and the ids.
        args.push_back(client.ptr());
        args.push_back(topic.ptr());
        args.push_back(group.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) args.push_back(PyList_GET_ITEM(ids.ptr(), i));
        object pending = vectorcall_method("xack"_id, args.data(), args.size());
        co_await pending;
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.error_text([&] { return cat("Error acknowledging ", static_cast<long long>(count), " message(s): ", err.text()); });
    }
    co_return none();
}

Task<object> acknowledge_message(object self, Args a) {
    object one = steal(PyList_New(1));
    if (!one.is_valid()) throw_current();
    // PyList_SET_ITEM steals a reference, hence release rather than a copy.
    PyList_SET_ITEM(one.ptr(), 0, a.obj(0).release().ptr());
    co_await invoke_async(self, "acknowledge_messages"_id, one);
    co_return none();
}

}  // namespace streamhub::ops
