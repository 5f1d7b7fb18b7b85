// StreamHub: the processing loop, stop, and the handler contract.
#include "streamhub.hpp"

namespace streamhub::ops {

// The base's body of the abstract handler: nothing to publish.
Task<object> process_message(object, Args) { co_return none(); }

namespace {

// The routing id of a reply entry: the message's unique id, else the reply's "sim_id".
object reply_routing_id(handle message_unique_id, handle reply) {
    if (!message_unique_id.is_none() && truthy(message_unique_id)) return borrow(message_unique_id);
    if (PyDict_CheckExact(reply.ptr())) {
        PyObject* v = PyDict_GetItemWithError(reply.ptr(), "sim_id"_id);
        if (!v && PyErr_Occurred()) throw_current();
        return v ? borrow(v) : none();
    }
    if (PyDict_Check(reply.ptr())) return call_method(reply, "get"_id, "sim_id");
    return none();
}

// Most replies kept for messages whose publish failed; the oldest goes first.
constexpr Py_ssize_t kMaxKeptReplies = 1000;

bool connection_lost(const CaughtError& err) {
    return err.matches(global("RedisConnectionError"_id)) || err.matches(global("RedisTimeoutError"_id));
}

// Keeps the reply of a message whose publish failed for a lost connection. The
// message is left pending and recovery hands it back, so a step that ran is
// answered once the server is back instead of being lost as a duplicate.
void keep_reply(handle self, handle message_id, handle reply) {
    object kept = getattr(self, "_unpublished_replies"_id);
    set_item(kept, message_id, reply);
    if (length(kept) > kMaxKeptReplies) del_item(kept, next_item(iterator_of(kept)));
    setattr(self, "_recover_pending"_id, true);
}

// Handles one message; an ordinary failure is logged as that message's error.
// False when the message is to stay pending.
Task<bool> handle_one(object self, object message) {
    object message_id = getattr(message, "message_id"_id);
    object unique_id = getattr(message, "unique_id"_id);
    logger.debug("[StreamHub] Processing message: id=%s, unique_id=%s", message_id, unique_id);
    object reply;
    try {
        object kept = getattr(self, "_unpublished_replies"_id);
        if (length(kept) > 0) reply = call_method(kept, "pop"_id, message_id, none());
        if (reply.is_valid() && !reply.is_none())
            logger.info("[StreamHub] Publishing the reply of message %s again: its first publish failed", message_id);
        else
            reply = co_await invoke_async(self, "process_message"_id, message);
        if (!reply.is_none()) {
            static const KwNames kw{"correlation_id", "unique_id"};
            object correlation_id = getattr(message, "correlation_id"_id);
            object routing = reply_routing_id(unique_id, reply);
            co_await invoke_async_kw(self, "publish_message"_id, kw, reply, correlation_id, routing);
        }
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        logger.error("Error processing message %s: %s", message_id, err.python());
        if (reply.is_valid() && !reply.is_none() && connection_lost(err)) {
            keep_reply(self, message_id, reply);
            co_return false;
        }
    }
    co_return true;
}

// One read, the batch handled one message at a time, one acknowledgement.
Task<void> iteration(object self) {
    logger.debug("[StreamHub] Reading messages from '%s'...", getattr(self, "input_topic"_id));
    object batch = co_await invoke_async(self, "read_messages"_id);
    Py_ssize_t n = PyObject_Length(batch.ptr());
    if (n < 0) throw_current();
    logger.debug("[StreamHub] Received %d message(s)", static_cast<long long>(n));
    object acks = steal(PyList_New(0));
    object iter = steal(PyObject_GetIter(batch.ptr()));
    if (!iter.is_valid()) throw_current();
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        object message = steal(raw);
        // Handled messages are acknowledged whether they succeeded or failed, except
        // those whose reply waits for the connection.
        if (co_await handle_one(self, message))
            if (PyList_Append(acks.ptr(), getattr(message, "message_id"_id).ptr()) != 0) throw_current();
    }
    if (PyErr_Occurred()) throw_current();
    if (PyList_GET_SIZE(acks.ptr()) > 0) co_await invoke_async(self, "acknowledge_messages"_id, acks);
}

}  // namespace

Task<object> start(object self, Args) {
    co_await invoke_async(self, "connect"_id);
    co_await invoke_async(self, "create_consumer_group"_id);
    setattr(self, "_is_running"_id, true);
    logger.debug_text([&] { return cat("Started event processing for consumer '", getattr(self, "consumer_name"_id), "'"); });
    invoke(self, "_start_cleanup_thread"_id);

    std::exception_ptr leaving;  // a cancellation, interrupt or exit request
    try {
        while (truthy(getattr(self, "_is_running"_id))) {
            bool pause = false;
            try {
                co_await iteration(self);
            } catch (...) {
                CaughtError err = caught();
                if (!err.ordinary()) throw;
                // The batch's acknowledgements are dropped; recovery re-claims them.
                logger.error_text([&] { return cat("Error in event processing loop: ", err.text()); });
                pause = true;
            }
            if (pause) co_await call(getattr(global("asyncio"_id), "sleep"_id), 1);
        }
    } catch (...) {
        leaving = current_error();
    }
    co_await invoke_async(self, "disconnect"_id);
    if (leaving) std::rethrow_exception(leaving);
    co_return none();
}

Task<object> stop(object self, Args) {
    // Never suspends: stops the processors and joins the clean-up thread,
    // whose wait it cuts short.
    setattr(self, "_is_running"_id, false);
    logger.debug_text([&] { return cat("Stopped event processing for consumer '", getattr(self, "consumer_name"_id), "'"); });
    {
        ThreadLockHold guard(getattr(self, "processor_lock"_id));
        object processors = getattr(self, "processors"_id);
        object ids = steal(PySequence_List(processors.ptr()));
        if (!ids.is_valid()) throw_current();
        // All are asked to end before the first is joined, so their ends overlap.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i)
            ask_processor_to_end(checked(PyObject_GetItem(processors.ptr(), PyList_GET_ITEM(ids.ptr(), i))));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i)
            invoke(self, "_stop_processor"_id, borrow(PyList_GET_ITEM(ids.ptr(), i)));
    }
    if (object wakeup = getattr_opt(self, "_cleanup_wakeup"_id); wakeup.is_valid()) call_method(wakeup, "set"_id);
    object thread = getattr(self, "_cleanup_thread"_id);
    if (!thread.is_none() && truthy(call_method(thread, "is_alive"_id))) {
        static const KwNames kw{"timeout"};
        call_method_kw(thread, "join"_id, kw, 5.0);
    }
    co_return none();
}

}  // namespace streamhub::ops
