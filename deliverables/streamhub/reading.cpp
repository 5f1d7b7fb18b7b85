// StreamHub: reading batches through the consumer group, decoding entries,
// re-claiming delivered but unacknowledged entries, and the discard.
#include "streamhub.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace streamhub {

object decode_entry(handle entry_id, handle fields) {
    static PyObject* b_data = PyBytes_FromString("data");
    static PyObject* b_timestamp = PyBytes_FromString("timestamp");
    static PyObject* b_correlation_id = PyBytes_FromString("correlation_id");
    static PyObject* b_unique_id = PyBytes_FromString("unique_id");

    object data;
    if (object raw = field(fields, b_data, "data"_id); raw.is_valid()) {
        if (PyBytes_Check(raw.ptr()) || PyUnicode_Check(raw.ptr()))
            data = json::loads(raw);  // bytes are decoded as strict UTF-8 first
        else
            data = json::loads(field_text(raw));
    } else {
        data = steal(PyDict_New());
    }
    if (!PyDict_Check(data.ptr()))
        raise_value_error(cat("data is not a JSON object (", Py_TYPE(data.ptr())->tp_name, ")"));

    object timestamp;
    if (object raw = field(fields, b_timestamp, "timestamp"_id); raw.is_valid()) {
        PyObject* f = PyFloat_FromString(field_text(raw).ptr());
        if (!f) throw_current();
        timestamp = steal(f);
    } else {
        timestamp = py(0.0);
    }

    auto optional_id = [&](PyObject* bname, PyObject* tname) -> object {
        object raw = field(fields, bname, tname);
        if (!raw.is_valid()) return none();
        object text = field_text(raw);
        return PyUnicode_GET_LENGTH(text.ptr()) == 0 ? none() : text;
    };
    object correlation_id = optional_id(b_correlation_id, "correlation_id"_id);
    object unique_id = optional_id(b_unique_id, "unique_id"_id);
    object message_id = field_text(entry_id);
    return make_event_message(message_id, timestamp, data, correlation_id, unique_id);
}

namespace ops {

namespace {

bool is_list_or_tuple(handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

object autoclaim(handle client, handle topic, handle group, handle consumer, handle start, handle count) {
    static const KwNames kw{"min_idle_time", "start_id", "count"};
    return call_method_kw(client, "xautoclaim"_id, kw, topic, group, consumer, 0, start, count);
}

// An error reply of the server whose text starts with `prefix` / holds `part`.
bool server_error_starting(const CaughtError& err, std::string_view prefix) {
    return err.matches(global("ResponseError"_id)) && std::string_view(err.text()).substr(0, prefix.size()) == prefix;
}
bool server_error_with(const CaughtError& err, std::string_view part) {
    return err.matches(global("ResponseError"_id)) && err.text().find(part) != std::string::npos;
}

double monotonic() { return as_double(call(getattr(global("time"_id), "monotonic"_id))); }

// A failed read. The first failure, and one whose text differs from the last
// logged, are logged at once; while the same failure repeats, one line with
// the count at most every `read_error_report_interval` seconds. Gives the
// pause before the next read: doubling from 50 ms up to `read_retry_max_delay`.
double note_read_failure(handle self, const std::string& text) {
    const long long failures = as_int(getattr(self, "_read_failures"_id)) + 1;
    setattr(self, "_read_failures"_id, failures);
    const double now = monotonic();
    object last = getattr(self, "_read_failure_text"_id);
    if (failures == 1 || last.is_none() || utf8(last) != text) {
        logger.error_text([&] { return cat("Error reading messages: ", text); });
        setattr(self, "_read_failure_text"_id, py(text));
        setattr(self, "_read_failures_logged"_id, failures);
        setattr(self, "_read_failure_logged_at"_id, now);
    } else {
        const double since = now - as_double(getattr(self, "_read_failure_logged_at"_id));
        if (since >= as_double(getattr(self, "read_error_report_interval"_id))) {
            const long long more = failures - as_int(getattr(self, "_read_failures_logged"_id));
            logger.error_text([&] {
                return cat("Error reading messages: ", text, " (", more, " more failed read(s) in ", fixed(since, 1),
                           "s, ", failures, " in a row)");
            });
            setattr(self, "_read_failures_logged"_id, failures);
            setattr(self, "_read_failure_logged_at"_id, now);
        }
    }
    const double cap = as_double(getattr(self, "read_retry_max_delay"_id));
    return std::min(0.05 * std::pow(2.0, static_cast<double>(std::min(failures - 1, 20LL))), cap);
}

// A read that succeeded ends a run of failures.
void note_read_success(handle self) {
    object failures = getattr(self, "_read_failures"_id);
    if (!truthy(failures)) return;
    logger.info("[StreamHub] Reading messages from '%s' again after %s failed read(s)", getattr(self, "input_topic"_id),
                failures);
    setattr(self, "_read_failures"_id, 0);
    setattr(self, "_read_failure_text"_id, none());
}

}  // namespace

Task<object> reclaim_pending_entries(object self, Args a) {
    object count = a.obj(0);  // any int: the server judges its range
    object client = getattr(self, "redis_client"_id);
    object topic = getattr(self, "input_topic"_id);
    object reply;
    try {
        object group = getattr(self, "consumer_group"_id);
        object consumer = getattr(self, "consumer_name"_id);
        reply = co_await autoclaim(client, topic, group, consumer, py("0-0"), count);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.debug("[StreamHub] XAUTOCLAIM unavailable on %s: %s", topic, err.python());
        // Recovery ends only with a claim that worked, or on a server that has no such
        // command: a claim lost to an outage is tried again by the next read.
        if (server_error_with(err, "unknown command")) setattr(self, "_recover_pending"_id, false);
        co_return steal(PyList_New(0));
    }
    object usable = steal(PyList_New(0));
    if (is_list_or_tuple(reply) && length(reply) > 1) {
        object entries = item_at(reply, 1);
        if (!entries.is_none() && truthy(entries)) {
            object iter = steal(PyObject_GetIter(entries.ptr()));
            if (!iter.is_valid()) throw_current();
            while (PyObject* raw = PyIter_Next(iter.ptr())) {
                object entry = steal(raw);
                // Entries deleted from the stream come back without fields: skip them.
                if (!truthy(entry) || !PySequence_Check(entry.ptr()) || length(entry) != 2) continue;
                if (!truthy(item_at(entry, 1))) continue;
                if (PyList_Append(usable.ptr(), entry.ptr()) != 0) throw_current();
            }
            if (PyErr_Occurred()) throw_current();
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(usable.ptr());
    if (n == 0) {
        setattr(self, "_recover_pending"_id, false);
        co_return steal(PyList_New(0));
    }
    logger.warning("[StreamHub] Recovered %d message(s) on '%s' that were delivered but never processed.",
                   static_cast<long long>(n), topic);
    object pair = steal(PyList_New(2));
    PyList_SET_ITEM(pair.ptr(), 0, topic.inc_ref().ptr());
    PyList_SET_ITEM(pair.ptr(), 1, usable.release().ptr());
    object result = steal(PyList_New(1));
    PyList_SET_ITEM(result.ptr(), 0, pair.release().ptr());
    co_return result;
}

Task<object> discard_pending_entries(object self, Args a) {
    object topic = a.obj(0);
    object group = a.obj(1);
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) co_return py(0);
    object consumer = getattr(self, "consumer_name"_id);
    long long discarded = 0;
    object start = py("0-0");
    while (true) {
        object reply;
        bool failed = false;
        try {
            reply = co_await autoclaim(client, topic, group, consumer, start, py(100));
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) throw;
            logger.debug("[StreamHub] Could not reclaim pending entries on '%s': %s", topic, err.python());
            failed = true;
        }
        if (failed || !is_list_or_tuple(reply) || length(reply) < 2) break;
        object cursor = item_at(reply, 0);
        object batch = item_at(reply, 1);
        if (batch.is_none() || !truthy(batch)) batch = steal(PyList_New(0));
        std::vector<object> ids;
        object iter = steal(PyObject_GetIter(batch.ptr()));
        if (!iter.is_valid()) throw_current();
        while (PyObject* raw = PyIter_Next(iter.ptr())) {
            object entry = steal(raw);
            // Entries deleted from the stream are acknowledged as well.
            if (!truthy(entry) || length(entry) < 1) continue;
            ids.push_back(item_at(entry, 0));
        }
        if (PyErr_Occurred()) throw_current();
        if (!ids.empty()) {
            try {
                std::vector<PyObject*> args{client.ptr(), topic.ptr(), group.ptr()};
                for (const object& id : ids) args.push_back(id.ptr());
                co_await vectorcall_method("xack"_id, args.data(), args.size());
            } catch (...) {
                CaughtError err = caught();
                if (!err.ordinary()) throw;
                logger.debug("[StreamHub] Could not ack pending entries on '%s': %s", topic, err.python());
                failed = true;
            }
            if (failed) break;
            discarded += static_cast<long long>(ids.size());
        }
        if (PyBytes_Check(cursor.ptr())) {
            PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(cursor.ptr()), PyBytes_GET_SIZE(cursor.ptr()), "ignore");
            if (!s) throw_current();
            cursor = steal(s);
        }
        if (length(batch) == 0 || cursor.is_none() || !truthy(cursor)) break;
        if (PyUnicode_Check(cursor.ptr()) && utf8(cursor) == "0-0") break;
        start = cursor;
    }
    try {
        co_await call_method(client, "xgroup_setid"_id, topic, group, "$");
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.debug("[StreamHub] Could not advance group '%s' on '%s': %s", group, topic, err.python());
    }
    if (discarded > 0)
        logger.info("[StreamHub] Discarded %d stale pending message(s) on '%s' at shutdown.", discarded, topic);
    co_return py(discarded);
}

Task<object> drain_pending_entries(object self, Args) {
    co_return co_await invoke_async(self, "_discard_pending_entries"_id, getattr(self, "input_topic"_id),
                                    getattr(self, "consumer_group"_id));
}

Task<object> read_messages(object self, Args a) {
    // Any ints: the server judges their range.
    object count = a.obj(0);
    object block = a.obj(1);
    object client = require_client(self);
    std::string failure;
    bool group_lost = false;
    try {
        object topic = getattr(self, "input_topic"_id);
        object group = getattr(self, "consumer_group"_id);
        object messages;
        if (truthy(getattr(self, "_recover_pending"_id)))
            messages = co_await invoke_async(self, "_reclaim_pending_entries"_id, count);
        if (!messages.is_valid() || !truthy(messages)) {
            static const KwNames kw{"count", "block"};
            object streams = steal(PyDict_New());
            if (PyDict_SetItem(streams.ptr(), topic.ptr(), py(">").ptr()) != 0) throw_current();
            object consumer = getattr(self, "consumer_name"_id);
            messages = co_await call_method_kw(client, "xreadgroup"_id, kw, group, consumer, streams, count, block);
        }
        logger.debug("[StreamHub] xreadgroup returned %d topic(s)", static_cast<long long>(length(messages)));
        object result = steal(PyList_New(0));
        object pairs = steal(PyObject_GetIter(messages.ptr()));
        if (!pairs.is_valid()) throw_current();
        while (PyObject* raw_pair = PyIter_Next(pairs.ptr())) {
            object pair = steal(raw_pair);
            auto [stream, entries] = unpack<2>(pair);
            logger.debug("[StreamHub] Topic '%s' has %d message(s)", stream, static_cast<long long>(length(entries)));
            object entry_iter = steal(PyObject_GetIter(entries.ptr()));
            if (!entry_iter.is_valid()) throw_current();
            while (PyObject* raw_entry = PyIter_Next(entry_iter.ptr())) {
                object entry = steal(raw_entry);
                auto [entry_id, fields] = unpack<2>(entry);
                bool undecodable = false;
                try {
                    object message = decode_entry(entry_id, fields);
                    if (PyList_Append(result.ptr(), message.ptr()) != 0) throw_current();
                } catch (...) {
                    CaughtError err = caught();
                    if (!err.ordinary()) throw;
                    logger.error_text([&] { return cat("Error parsing message ", entry_id, ": ", err.text()); });
                    undecodable = true;
                }
                // Acknowledged at once so it leaves the pending list; its failure fails the read.
                if (undecodable) co_await call_method(client, "xack"_id, topic, group, entry_id);
            }
            if (PyErr_Occurred()) throw_current();
        }
        if (PyErr_Occurred()) throw_current();
        note_read_success(self);
        co_return result;
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        failure = err.text();
        // The group is gone: the server restarted without its data, or the stream or group was deleted.
        group_lost = server_error_starting(err, "NOGROUP");
    }
    setattr(self, "_recover_pending"_id, true);
    const double pause = note_read_failure(self, failure);
    if (group_lost) {
        object group = getattr(self, "consumer_group"_id);
        object topic = getattr(self, "input_topic"_id);
        logger.warning_text([&] { return cat("Consumer group '", group, "' is gone from '", topic, "': creating it again"); });
        auto made = co_await attempt(invoke_async(self, "create_consumer_group"_id));
        if (made) {
            // What was waiting to be published went with the group's entries.
            call_method(getattr(self, "_unpublished_replies"_id), "clear"_id);
            co_return steal(PyList_New(0));  // serve again at once
        }
        logger.error_text([&] { return cat("Could not create consumer group '", group, "': ", made.error().text()); });
    }
    // A failing server is not asked again at once.
    co_await call(getattr(global("asyncio"_id), "sleep"_id), pause);
    co_return steal(PyList_New(0));
}

}  // namespace ops
}  // namespace streamhub
