// StreamHub: the registry of per-unique-id processors, the idle clean-up
// thread, and the processors themselves (each a daemon thread with an event
// loop and a Redis client of its own).
#include "streamhub.hpp"

#include <algorithm>

namespace streamhub::ops {

namespace {

object list_of_keys(handle mapping) {
    object keys = steal(PySequence_List(mapping.ptr()));
    if (!keys.is_valid()) throw_current();
    return keys;
}

// Prints the error being handled with its traceback on standard error.
void print_error(const CaughtError& err) { err.print_traceback(); }

// How long an idle processor's read waits on the server. An entry that arrives
// meanwhile is returned at once, and a stop (`_stop_processor`, which the idle
// clean-up and the node's stop use) has the server end the wait at once; so
// the wait only bounds how soon a run flag cleared by a plain write is seen.
// Every wake-up of an idle thread costs about a millisecond of CPU and a turn
// at the GIL, which short polls of hundreds of processors took from the node's
// own loop. Never more than half of the client's own read time-out, when it
// has one (redis-py's default is 5 s), so a quiet read is never taken for a
// lost connection.
constexpr long long kProcessorBlockMs = 2500;

long long processor_block_ms(handle client) {
    object pool = getattr_opt(client, "connection_pool"_id);
    object settings = pool.is_valid() ? getattr_opt(pool, "connection_kwargs"_id) : object();
    if (!settings.is_valid() || !PyDict_Check(settings.ptr())) return kProcessorBlockMs;
    object timeout = get(settings, "socket_timeout"_id);
    if (!timeout.is_valid() || (!PyLong_Check(timeout.ptr()) && !PyFloat_Check(timeout.ptr()))) return kProcessorBlockMs;
    const double half_ms = as_double(timeout) * 500.0;
    if (!(half_ms > 0.0)) return kProcessorBlockMs;
    return std::max(1LL, std::min(kProcessorBlockMs, static_cast<long long>(half_ms)));
}

// ------------------------------------------------------- waking a read --
//
// While its main loop runs, a processor's record holds `_waker`, a dict that
// the loop and a stop share (all on the GIL): "loop" and "client" of the
// processor, "client_id" (the server's id of the connection its reads go
// through, or None), "reading" (a read waits on the server), "woken" (a stop
// asked the loop to end) and "unblocking" (the task that ends the read's wait).

// Ends the wait of the read under way through a second connection of the
// processor's client: the server answers the read as if its time were up, or
// with an entry it has delivered already, so nothing delivered is lost. A read
// that has not reached the server yet is asked again shortly; after half a
// second the read is left to run out.
Task<object> unblock_read(object waker) {
    static const KwNames kw{"error"};
    for (int attempt = 0; attempt < 50 && truthy(get_or(waker, "reading"_id, Py_False)); ++attempt) {
        object ended = co_await call_method_kw(get(waker, "client"_id), "client_unblock"_id, kw,
                                               get(waker, "client_id"_id), false);
        if (truthy(ended)) break;
        co_await call(getattr(global("asyncio"_id), "sleep"_id), 0.01);
    }
    co_return none();
}

// On the processor's own loop: marks it woken and ends a read's wait.
object wake_processor(handle waker) {
    set_item(waker, "woken"_id, py(true));
    if (!truthy(get_or(waker, "reading"_id, Py_False))) return none();
    if (!get_or(waker, "unblocking"_id, Py_None).is_none() || get_or(waker, "client_id"_id, Py_None).is_none())
        return none();
    static PyObject* unblock = function<&unblock_read>(kModule, "unblock_read").release().ptr();
    set_item(waker, "unblocking"_id, call(getattr(global("asyncio"_id), "ensure_future"_id), call(handle(unblock), waker)));
    return none();
}

// The server's id of the connection the reads go through (the client's one
// connection while nothing else uses it). Without it (a client that cannot
// tell, or a failing server) a stop lets the read under way run out.
Task<void> learn_client_id(object waker, object client) {
    set_item(waker, "client_id"_id, none());
    object ask = getattr_opt(client, "client_id"_id);
    if (!ask.is_valid()) co_return;
    auto id = co_await attempt([&] { return call(ask); });
    if (id) set_item(waker, "client_id"_id, id.value());
}

}  // namespace

}  // namespace streamhub::ops

namespace streamhub {

void ask_processor_to_end(handle processor) {
    setattr(processor, "is_running"_id, false);
    // A processor waiting in a read sees its cleared flag now, not when the read runs out.
    object waker = getattr_opt(processor, "_waker"_id);
    if (!waker.is_valid() || !PyDict_Check(waker.ptr())) return;
    object loop = get(waker, "loop"_id);
    if (!loop.is_valid()) return;
    static PyObject* wake = function<&ops::wake_processor>(kModule, "wake_processor").release().ptr();
    // A closed loop raises: the processor has ended already.
    auto sent = attempt_now([&] { call_method(loop, "call_soon_threadsafe"_id, handle(wake), waker); });
    (void)sent;
}

}  // namespace streamhub

namespace streamhub::ops {

// ------------------------------------------------------------ registry --

object stop_processor(handle self, Args& a) {
    object unique_id = a.obj(0);
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object processors = getattr(self, "processors"_id);
    PyObject* found = PyObject_GetItem(processors.ptr(), unique_id.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
        PyErr_Clear();
        return none();
    }
    object processor = steal(found);
    ask_processor_to_end(processor);
    object thread = getattr(processor, "thread"_id);
    if (!thread.is_none() && truthy(call_method(thread, "is_alive"_id))) {
        static const KwNames kw{"timeout"};
        call_method_kw(thread, "join"_id, kw, 5.0);  // a thread still alive is left to see its cleared flag
    }
    if (PyObject_DelItem(processors.ptr(), unique_id.ptr()) != 0) throw_current();
    call_method(getattr(self, "unique_ids"_id), "discard"_id, unique_id);
    logger.debug_text([&] { return cat("Stopped processor for unique ID: ", unique_id); });
    return none();
}

object cleanup_idle_processors(handle self, Args&) {
    const double now = wall_clock();
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object processors = getattr(self, "processors"_id);
    std::vector<object> idle;
    // Select every idle processor first, so the registry does not change while walked.
    object keys = list_of_keys(processors);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        object unique_id = borrow(PyList_GET_ITEM(keys.ptr(), i));
        object processor = steal(PyObject_GetItem(processors.ptr(), unique_id.ptr()));
        if (!processor.is_valid()) throw_current();
        // Idle since its last message, or since its creation when it has handled none.
        object last = getattr(processor, "last_activity"_id);
        if (last.is_none()) last = getattr_opt(processor, "created_at"_id);
        if (!last.is_valid() || last.is_none()) continue;
        object idle_time = steal(PyNumber_Subtract(py(now).ptr(), last.ptr()));
        if (!idle_time.is_valid()) throw_current();
        int over = PyObject_RichCompareBool(idle_time.ptr(), getattr(self, "processor_idle_timeout"_id).ptr(), Py_GT);
        if (over < 0) throw_current();
        if (over) idle.push_back(unique_id);
    }
    // All are asked to end before the first is joined, so their ends overlap.
    for (const object& unique_id : idle) ask_processor_to_end(checked(PyObject_GetItem(processors.ptr(), unique_id.ptr())));
    for (const object& unique_id : idle) {
        logger.debug_text([&] { return cat("Cleaning up idle processor for unique ID: ", unique_id); });
        invoke(self, "_stop_processor"_id, unique_id);
    }
    return none();
}

namespace {
// The clean-up thread's body: a sweep every second until the node stops;
// stop() sets `wakeup` so that the wait ends at once.
object cleanup_loop(handle node, object wakeup) {
    while (truthy(getattr(node, "_is_running"_id))) {
        auto sweep = attempt_now([&] { invoke(node, "_cleanup_idle_processors"_id); });
        if (!sweep) logger.error_text([&] { return cat("Error in cleanup thread: ", sweep.error().text()); });
        call_method(wakeup, "wait"_id, 1.0);
    }
    return none();
}
}  // namespace

object start_cleanup_thread(handle self, Args&) {
    static PyObject* body = function<&cleanup_loop>(kModule, "cleanup_loop", arg("wakeup")).release().ptr();
    object wakeup = call(getattr(global("threading"_id), "Event"_id));
    setattr(self, "_cleanup_wakeup"_id, wakeup);
    static const KwNames kw{"target", "args", "daemon"};
    object thread = call_kw(getattr(global("threading"_id), "Thread"_id), kw, body, tuple(self, wakeup), true);
    setattr(self, "_cleanup_thread"_id, thread);
    call_method(thread, "start"_id);
    return none();
}

object get_processor_stats(handle self, Args&) {
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object processors = getattr(self, "processors"_id);
    object details = steal(PyDict_New());
    object keys = list_of_keys(processors);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject* unique_id = PyList_GET_ITEM(keys.ptr(), i);
        object processor = steal(PyObject_GetItem(processors.ptr(), unique_id));
        if (!processor.is_valid()) throw_current();
        object entry = steal(PyDict_New());
        for (PyObject* name : {"is_running"_id, "message_count"_id, "last_activity"_id, "consumer_name"_id})
            if (PyDict_SetItem(entry.ptr(), name, getattr(processor, name).ptr()) != 0) throw_current();
        if (PyDict_SetItem(details.ptr(), unique_id, entry.ptr()) != 0) throw_current();
    }
    object stats = steal(PyDict_New());
    PyDict_SetItemString(stats.ptr(), "total_processors", py(static_cast<long long>(PyList_GET_SIZE(keys.ptr()))).ptr());
    object ids = steal(PySequence_List(getattr(self, "unique_ids"_id).ptr()));
    if (!ids.is_valid()) throw_current();
    PyDict_SetItemString(stats.ptr(), "unique_ids", ids.ptr());
    PyDict_SetItemString(stats.ptr(), "processor_details", details.ptr());
    return stats;
}

// ------------------------------------------------------------ creation --

object detect_new_unique_id(handle self, Args& a) {
    object unique_id = getattr(a[0], "unique_id"_id);
    if (unique_id.is_none() || !truthy(unique_id)) return none();
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object ids = getattr(self, "unique_ids"_id);
    int seen = PySequence_Contains(ids.ptr(), unique_id.ptr());
    if (seen < 0) throw_current();
    if (seen) return none();
    call_method(ids, "add"_id, unique_id);
    return unique_id;
}

Task<object> create_processor_for_unique_id(object self, Args a) {
    // Never suspends: the lock is held across the registry test, the thread
    // start and the registration.
    object unique_id = a.obj(0);
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object processors = getattr(self, "processors"_id);
    int exists = PySequence_Contains(processors.ptr(), unique_id.ptr());
    if (exists < 0) throw_current();
    if (exists) {
        logger.debug_text([&] { return cat("Processor for ", unique_id, " already exists"); });
        co_return py(true);
    }
    try {
        object hex = getattr(call(getattr(global("uuid"_id), "uuid4"_id)), "hex"_id);
        std::string consumer = cat(getattr(self, "consumer_name"_id), "-", unique_id, "-", utf8(hex).substr(0, 8));
        object processor = call(global("ProcessorInstance"_id), unique_id, consumer);
        static const KwNames kw{"target", "args", "daemon", "name"};
        object thread = call_kw(getattr(global("threading"_id), "Thread"_id), kw, getattr(self, "_run_processor"_id),
                                tuple(processor), true, cat("processor-", unique_id));
        setattr(processor, "thread"_id, thread);
        setattr(processor, "is_running"_id, true);
        call_method(thread, "start"_id);
        if (PyObject_SetItem(processors.ptr(), unique_id.ptr(), processor.ptr()) != 0) throw_current();
        logger.debug_text([&] { return cat("Created processor for unique ID: ", unique_id); });
        co_return py(true);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.error_text([&] { return cat("Failed to create processor for ", unique_id, ": ", err.text()); });
    }
    co_return py(false);
}

object run_processor(handle self, Args& a) {
    object processor = a.obj(0);
    object unique_id = getattr(processor, "unique_id"_id);
    logger.debug_text([&] { return cat("Starting processor for unique ID: ", unique_id); });
    object loop;
    std::exception_ptr leaving;
    try {
        try {
            loop = call(getattr(global("asyncio"_id), "new_event_loop"_id));
            call(getattr(global("asyncio"_id), "set_event_loop"_id), loop);
            setattr(call(getattr(global("threading"_id), "current_thread"_id)), "name"_id, cat("StreamHub-", unique_id));
            call_method(loop, "run_until_complete"_id, invoke(self, "_processor_main_loop"_id, processor));
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) throw;
            logger.error_text([&] { return cat("Error in processor ", unique_id, ": ", err.text()); });
        }
    } catch (...) {
        leaving = current_error();
    }
    if (loop.is_valid()) {
        try {
            call_method(loop, "close"_id);
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary() && !leaving) leaving = err.ptr();
            if (err.ordinary())
                logger.error_text([&] { return cat("Error closing loop for processor ", unique_id, ": ", err.text()); });
        }
    }
    setattr(processor, "is_running"_id, false);
    logger.debug_text([&] { return cat("Processor for unique ID ", unique_id, " stopped"); });
    if (leaving) std::rethrow_exception(leaving);
    return none();
}

// ------------------------------------------------------ processor loop --

namespace {

// The processor's decoding rule: like the node's, except that an empty
// routing id stays the empty text (it serves only the routing test).
struct ProcessorEntry {
    object data, timestamp, correlation_id, unique_id;
};

ProcessorEntry decode_processor_entry(handle fields) {
    static PyObject* b_data = PyBytes_FromString("data");
    static PyObject* b_timestamp = PyBytes_FromString("timestamp");
    static PyObject* b_correlation_id = PyBytes_FromString("correlation_id");
    static PyObject* b_unique_id = PyBytes_FromString("unique_id");
    ProcessorEntry e;
    object raw = field(fields, b_data, "data"_id);
    e.data = json::loads(raw.is_valid() ? field_text(raw) : py("{}"));
    raw = field(fields, b_timestamp, "timestamp"_id);
    PyObject* f = PyFloat_FromString((raw.is_valid() ? field_text(raw) : py("0")).ptr());
    if (!f) throw_current();
    e.timestamp = steal(f);
    raw = field(fields, b_correlation_id, "correlation_id"_id);
    e.correlation_id = raw.is_valid() ? field_text(raw) : py("");
    if (PyUnicode_GET_LENGTH(e.correlation_id.ptr()) == 0) e.correlation_id = none();
    raw = field(fields, b_unique_id, "unique_id"_id);
    e.unique_id = raw.is_valid() ? field_text(raw) : py("");
    return e;
}

// Handles one entry of the processor stream.
Task<void> processor_entry(object self, object processor, object client, object stream, object group,
                           object entry_id, object fields) {
    object unique_id = getattr(processor, "unique_id"_id);
    bool failed = false;
    try {
        ProcessorEntry e = decode_processor_entry(fields);
        int same = PyObject_RichCompareBool(e.unique_id.ptr(), unique_id.ptr(), Py_EQ);
        if (same < 0) throw_current();
        if (!same) {
            co_await call_method(client, "xack"_id, stream, group, entry_id);
            co_return;
        }
        if (!PyDict_Check(e.data.ptr()))
            raise_value_error(cat("data is not a JSON object (", Py_TYPE(e.data.ptr())->tp_name, ")"));
        object message = make_event_message(field_text(entry_id), e.timestamp, e.data, e.correlation_id,
                                            unique_id);
        object result = co_await invoke_async(self, "_process_message_in_thread"_id, message, processor);
        if (!result.is_none()) {
            static const KwNames pkw{"correlation_id", "redis_client"};
            co_await invoke_async_kw(self, "_publish_message_in_thread"_id, pkw, result,
                                     getattr(message, "correlation_id"_id), client);
        }
        co_await call_method(client, "xack"_id, stream, group, entry_id);
        object count = steal(PyNumber_Add(getattr(processor, "message_count"_id).ptr(), py(1).ptr()));
        if (!count.is_valid()) throw_current();
        setattr(processor, "message_count"_id, count);
        setattr(processor, "last_activity"_id, py(wall_clock()));
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        print_error(err);
        logger.error_text([&] { return cat("Error processing message in processor ", unique_id, ": ", err.text()); });
        failed = true;
    }
    // A failed entry is acknowledged too; a failure of that goes to the cycle's guard.
    if (failed) co_await call_method(client, "xack"_id, stream, group, entry_id);
}

}  // namespace

Task<object> processor_main_loop(object self, Args a) {
    object processor = a.obj(0);
    object unique_id = getattr(processor, "unique_id"_id);
    object client;
    std::exception_ptr leaving;
    object waker = DictBuilder()
                       .set("loop"_id, call(getattr(global("asyncio"_id), "get_running_loop"_id)))
                       .set("client"_id, none())
                       .set("client_id"_id, none())
                       .set("reading"_id, false)
                       .set("woken"_id, false)
                       .set("unblocking"_id, none())
                       .done();
    setattr(processor, "_waker"_id, waker);
    try {
        client = call(getattr(global("redis_util"_id), "async_client_from_url"_id), getattr(self, "redis_url"_id));
        co_await call_method(client, "ping"_id);
        logger.debug_text([&] { return cat("Processor ", unique_id, " connected to Redis"); });
        set_item(waker, "client"_id, client);
        co_await learn_client_id(waker, client);
        object stream = getattr(self, "input_topic"_id);
        object group = py(cat(getattr(self, "consumer_group"_id), "-", unique_id));
        try {
            static const KwNames kw{"id", "mkstream"};
            co_await call_method_kw(client, "xgroup_create"_id, kw, stream, group, "0", true);
        } catch (...) {
            CaughtError err = caught();
            if (!err.matches(global("ResponseError"_id)) || err.text().find("BUSYGROUP") == std::string::npos) throw;
        }
        static const KwNames rkw{"count", "block"};
        const long long block_ms = processor_block_ms(client);
        while (!truthy(get_or(waker, "woken"_id, Py_False)) && truthy(getattr(processor, "is_running"_id)) &&
               truthy(getattr(self, "_is_running"_id))) {
            bool pause = false;
            try {
                object streams = steal(PyDict_New());
                if (PyDict_SetItem(streams.ptr(), stream.ptr(), py(">").ptr()) != 0) throw_current();
                set_item(waker, "reading"_id, py(true));
                auto read = co_await settle(call_method_kw(client, "xreadgroup"_id, rkw, group,
                                                           getattr(processor, "consumer_name"_id), streams, 1,
                                                           block_ms));
                set_item(waker, "reading"_id, py(false));
                object reply = read.value();
                object pairs = steal(PyObject_GetIter(reply.ptr()));
                if (!pairs.is_valid()) throw_current();
                while (PyObject* raw_pair = PyIter_Next(pairs.ptr())) {
                    object pair = steal(raw_pair);
                    auto [stream_name, entries] = unpack<2>(pair);
                    object entry_iter = steal(PyObject_GetIter(entries.ptr()));
                    if (!entry_iter.is_valid()) throw_current();
                    while (PyObject* raw_entry = PyIter_Next(entry_iter.ptr())) {
                        object entry = steal(raw_entry);
                        auto [entry_id, fields] = unpack<2>(entry);
                        co_await processor_entry(self, processor, client, stream, group, entry_id, fields);
                    }
                    if (PyErr_Occurred()) throw_current();
                }
                if (PyErr_Occurred()) throw_current();
            } catch (...) {
                CaughtError err = caught();
                if (!err.ordinary()) throw;
                logger.error_text([&] { return cat("Error in processor ", unique_id, " main loop: ", err.text()); });
                pause = true;
            }
            if (pause) {
                co_await call(getattr(global("asyncio"_id), "sleep"_id), 1);
                // The client may have connected anew: a stop must name the new connection.
                co_await learn_client_id(waker, client);
            }
        }
    } catch (...) {
        leaving = current_error();
    }
    // The loop is ending: no stop needs to wake it any more.
    if (PyObject_DelAttr(processor.ptr(), "_waker"_id) != 0) PyErr_Clear();
    if (object unblocking = get_or(waker, "unblocking"_id, Py_None); !unblocking.is_none()) {
        auto ended = co_await settle(unblocking);  // an ordinary error: the read ended on its own
        if (!ended && !ended.error().ordinary() && !leaving) leaving = ended.error().ptr();
    }
    PyDict_Clear(waker.ptr());
    if (client.is_valid() && truthy(client)) {
        try {
            co_await call_method(client, "aclose"_id);
        } catch (...) {
            CaughtError err = caught();
            if (!err.ordinary()) {
                if (!leaving) leaving = err.ptr();
            } else {
                logger.error_text([&] { return cat("Error closing Redis client for processor ", unique_id, ": ", err.text()); });
            }
        }
    }
    if (leaving) std::rethrow_exception(leaving);
    co_return none();
}

Task<object> process_message_in_thread(object, Args a) {
    object message = a.obj(0);
    object processor = a.obj(1);
    object reply = steal(PyDict_New());
    PyDict_SetItemString(reply.ptr(), "processed", Py_True);
    PyDict_SetItemString(reply.ptr(), "message_id", getattr(message, "message_id"_id).ptr());
    PyDict_SetItemString(reply.ptr(), "unique_id", getattr(message, "unique_id"_id).ptr());
    PyDict_SetItemString(reply.ptr(), "original_data", getattr(message, "data"_id).ptr());
    PyDict_SetItemString(reply.ptr(), "timestamp", py(wall_clock()).ptr());
    PyDict_SetItemString(reply.ptr(), "processor", getattr(processor, "consumer_name"_id).ptr());
    co_return reply;
}

Task<object> publish_message_in_thread(object self, Args a) {
    object data = a.obj(0);
    object correlation_id = a.obj(1);
    object client = a.obj(2);
    if (client.is_none() || !truthy(client)) co_return py("");
    object fields = steal(PyDict_New());
    if (PyDict_SetItem(fields.ptr(), "data"_id, encode_payload(data).ptr()) != 0) throw_current();
    if (PyDict_SetItem(fields.ptr(), "timestamp"_id, timestamp_bytes(wall_clock()).ptr()) != 0) throw_current();
    if (!correlation_id.is_none() && PyUnicode_GET_LENGTH(correlation_id.ptr()) > 0)
        if (PyDict_SetItem(fields.ptr(), "correlation_id"_id, correlation_id.ptr()) != 0) throw_current();
    object entry_id = co_await call_method(client, "xadd"_id, getattr(self, "output_topic"_id), fields);
    co_return field_text(entry_id);
}

}  // namespace streamhub::ops
