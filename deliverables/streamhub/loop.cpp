// StreamHub: the processing loop, stop, and the handler contract.
#include "streamhub.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace streamhub::ops {

// The base's body of the abstract handler: nothing to publish.
Task<object> process_message(object, object) { co_return none(); }

namespace {

// How long a stop waits for the batch under way before it stops the processors.
constexpr double kBatchWait = 1.0;

// The routing id of a reply entry: the message's unique id, else the reply's "sim_id".
object reply_routing_id(handle message_unique_id, handle reply) {
    if (!message_unique_id.is_none() && truthy(message_unique_id)) return borrow(message_unique_id);
    if (is_exact_dict(reply)) return get_or(reply, "sim_id"_id, Py_None);
    if (is_dict(reply)) return call_method(reply, "get"_id, "sim_id");
    return none();
}

// Keeps the reply of a message whose publish met a lost connection or a
// refusal. The message is left pending and recovery hands it back, so a step
// that ran is answered once the server takes the reply instead of being lost
// as a duplicate.
void keep_reply(handle self, handle message_id, handle reply, handle correlation_id, handle routing) {
    keep_through_outage(getattr(self, "_unpublished_replies"_id), message_id, tuple(reply, correlation_id, routing));
    mark_recovery(self);
}

// Whether a reply that could not be published is kept for later: the server
// may take it once it is back, takes writes again (memory freed, a save that
// works, a primary again) or lets the user write.
bool reply_kept_after(const CaughtError& error) { return connection_lost(error) || write_refused(error); }

enum class Handling {
    Done,     // to be acknowledged with the batch
    Pending,  // its reply is kept: left pending for recovery to hand back
    Refused,  // the same, and the server takes no reply for now
};

// The message's reply: the one kept from a failed publish (recovery found it
// not on the output stream), else its handler's.
// Published when there is one; the reply is in `reply` for the failure path. A
// message handled before its acknowledgement failed is only acknowledged.
Task<object> answer(object self, object message, object message_id, object unique_id, object* reply) {
    object handled = getattr(self, "_unacknowledged"_id);
    if (length(handled) > 0 && contains(handled, message_id)) {
        del_item(handled, message_id);
        logger.info(kTag, "Acknowledging message %s again: it was handled before its acknowledgement failed",
                    message_id);
        co_return none();
    }
    object kept = getattr(self, "_unpublished_replies"_id);
    if (length(kept) > 0) {
        object entry = call_method(kept, "pop"_id, message_id, none());
        if (!entry.is_none()) *reply = item_at(entry, 0);
    }
    if (reply->is_valid() && !reply->is_none())
        logger.log(writes_being_refused(self) ? Level::Debug : Level::Info, kTag,
                   "Publishing the reply of message %s again: its first publish failed", message_id);
    else
        *reply = co_await invoke_async(self, "process_message"_id, message);
    if (!reply->is_none()) {
        static const KwNames kw{"correlation_id", "unique_id"};
        object correlation_id = getattr(message, "correlation_id"_id);
        object routing = reply_routing_id(unique_id, *reply);
        co_await invoke_async_kw(self, "publish_message"_id, kw, *reply, correlation_id, routing);
    }
    co_return none();
}

// Handles one message; an ordinary failure is logged as that message's error.
Task<Handling> handle_one(object self, object message) {
    object message_id = getattr(message, "message_id"_id);
    object unique_id = getattr(message, "unique_id"_id);
    logger.debug(kTag, "Processing message: id=%s, unique_id=%s", message_id, Shown{unique_id});
    object reply;
    auto answered = co_await attempt(answer(self, message, message_id, unique_id, &reply));
    if (answered) co_return Handling::Done;
    const CaughtError& error = answered.error();
    const bool kept = reply.is_valid() && !reply.is_none() && reply_kept_after(error);
    // A refused reply is told with the node's refused writes (publish_message).
    if (kept && write_refused(error))
        logger.debug(kTag, "The reply to message %s is kept: Redis refuses writes", message_id);
    else
        logger.error("Error processing message %s: %s", message_id, shown_error(error));
    if (!kept) co_return Handling::Done;
    keep_reply(self, message_id, reply, getattr(message, "correlation_id"_id), reply_routing_id(unique_id, reply));
    co_return write_refused(error) ? Handling::Refused : Handling::Pending;
}

// The batch handled one message at a time; `acks` gathers the messages to
// acknowledge. True when the server refused a reply: the rest of the batch
// is left pending, unhandled, for recovery to hand back once the server takes
// replies again (handling it now would only pile up replies kept in memory).
Task<bool> handle_batch(object self, object batch, object acks) {
    object answering = getattr(self, "_answering"_id);
    for (object message : iterate(batch)) {
        // Handled messages are acknowledged whether they succeeded or failed, except
        // those whose reply waits for the server or for a task of the node.
        const Handling handled = co_await handle_one(self, message);
        if (handled == Handling::Refused) co_return true;
        object message_id = getattr(message, "message_id"_id);
        if (handled == Handling::Done && (length(answering) == 0 || !contains(answering, message_id)))
            append(acks, message_id);
    }
    co_return false;
}

// After a reply the server refused, the next read waits: 50 ms, doubling up
// to `read_retry_max_delay`, so a server out of memory is not asked at once
// again and again.
Task<void> pause_after_refusal(object self) {
    const long long refusals = as_int(getattr(self, "_replies_refused"_id)) + 1;
    setattr(self, "_replies_refused"_id, refusals);
    const double cap = as_double(getattr(self, "read_retry_max_delay"_id));
    const double pause = std::min(0.05 * std::pow(2.0, static_cast<double>(std::min(refusals - 1, 20LL))), cap);
    co_await call(getattr(global("asyncio"_id), "sleep"_id), pause);
}

// One read, the batch handled, one acknowledgement. Should the loop fail
// before the acknowledgement went through, what was handled is kept as such:
// recovery hands it back to be acknowledged, not handled again.
Task<void> iteration(object self) {
    logger.debug(kTag, "Reading messages from '%s'...", getattr(self, "input_topic"_id));
    object batch = co_await invoke_async(self, "read_messages"_id);
    logger.debug(kTag, "Received %d message(s)", static_cast<long long>(length(batch)));
    object acks = new_list();
    std::optional<CaughtError> failure;
    bool refused = false;
    setattr(self, "_handling_batch"_id, true);
    auto handled = co_await settle(handle_batch(self, batch, acks));
    setattr(self, "_handling_batch"_id, false);
    if (!handled)
        failure = handled.error();
    else
        refused = handled.value();
    if (!failure && length(acks) > 0) {
        Task<object> acknowledging = invoke_async(self, "acknowledge_messages"_id, acks);
        auto acked = co_await settle(std::move(acknowledging));
        if (!acked) failure = acked.error();
    }
    if (!failure) {
        if (refused)
            co_await pause_after_refusal(self);
        else if (length(batch) > 0 && truthy(getattr(self, "_replies_refused"_id)))
            setattr(self, "_replies_refused"_id, 0);
        co_return;
    }
    if (length(acks) > 0) note_unacknowledged(self, acks);
    mark_recovery(self);  // what the batch did not reach is claimed again
    failure->rethrow();
}

// The loop proper: a failed iteration is logged and followed by a pause.
Task<void> serve(object self) {
    while (truthy(getattr(self, "_is_running"_id))) {
        auto served = co_await attempt(iteration(self));
        if (served) continue;
        // The batch's acknowledgements are dropped; recovery re-claims them.
        logger.error_text([&] { return cat("Error in event processing loop: ", served.error().text()); });
        co_await call(getattr(global("asyncio"_id), "sleep"_id), 1);
    }
}

}  // namespace

Task<object> start(object self) {
    object stops = getattr(self, "_stop_requests"_id);
    setattr(self, "_start_stops"_id, stops);
    auto connected = co_await settle(invoke_async(self, "connect"_id));
    setattr(self, "_start_stops"_id, none());
    connected.rethrow_error();
    const auto stopped = [&] { return !equal(getattr(self, "_stop_requests"_id), stops); };
    if (!stopped()) co_await invoke_async(self, "create_consumer_group"_id);
    // Stopped while it connected (a server not there yet): it serves nothing.
    if (stopped()) {
        logger.debug_text([&] {
            return cat("Stopped before event processing began for consumer '", getattr(self, "consumer_name"_id), "'");
        });
        co_await invoke_async(self, "disconnect"_id);
        co_return none();
    }
    // What tasks of an earlier run answered later they answer no more (a stop
    // ends them): recovery, which the group's creation marked, hands it back.
    call_method(getattr(self, "_answering"_id), "clear"_id);
    setattr(self, "_is_running"_id, true);
    logger.debug_text(
        [&] { return cat("Started event processing for consumer '", getattr(self, "consumer_name"_id), "'"); });
    invoke(self, "_start_cleanup_thread"_id);
    co_await resume_processors(self);

    auto served = co_await settle(serve(self));  // ends on a stop, a cancellation, an interrupt or an exit request
    tell_recovery_untold(self);                  // what a round left untold when the loop ended in it
    co_await invoke_async(self, "disconnect"_id);
    served.rethrow_error();
    co_return none();
}

object answer_later(handle self, object message) {
    add(getattr(self, "_answering"_id), getattr(message, "message_id"_id));
    return none();
}

object answer_dropped(handle self, object message) {
    call_method(getattr(self, "_answering"_id), "discard"_id, getattr(message, "message_id"_id));
    mark_recovery(self);
    return none();
}

Task<object> publish_answer(object self, object message, object reply) {
    object message_id = getattr(message, "message_id"_id);
    object answering = getattr(self, "_answering"_id);
    object published = none();
    if (!reply.is_none()) {
        static const KwNames kw{"correlation_id", "unique_id"};
        object correlation_id = getattr(message, "correlation_id"_id);
        object routing = reply_routing_id(getattr(message, "unique_id"_id), reply);
        auto sent = co_await settle(invoke_async_kw(self, "publish_message"_id, kw, reply, correlation_id, routing));
        if (!sent) {
            const CaughtError& error = sent.error();
            // A cancelled publish may have reached the server: recovery looks for the reply first.
            if (!error.ordinary()) {
                answer_dropped(self, message);
                error.rethrow();
            }
            if (reply_kept_after(error)) {
                keep_reply(self, message_id, reply, correlation_id, routing);
                call_method(answering, "discard"_id, message_id);
                // A refusal is told with the node's refused writes, not once per reply.
                logger.log(write_refused(error) ? Level::Debug : Level::Warning, kTag,
                           "The reply to message %s is kept: it goes out when the message comes back", message_id);
                co_return none();
            }
            // A reply that cannot be written is not tried again: the message counts as handled.
            if (!getattr(self, "redis_client"_id).is_none())
                co_await invoke_async(self, "acknowledge_messages"_id, list_of(tuple(message_id)));
            call_method(answering, "discard"_id, message_id);
            error.rethrow();
        }
        published = sent.value();
    }
    // A node that is not connected has read nothing to acknowledge (its handler was called directly).
    if (!getattr(self, "redis_client"_id).is_none())
        co_await invoke_async(self, "acknowledge_messages"_id, list_of(tuple(message_id)));
    call_method(answering, "discard"_id, message_id);
    co_return published;
}

Task<object> stop(object self) {
    // Suspends while the processors and the clean-up thread end, without
    // blocking the loop: a handler that never returns holds up nothing.
    setattr(self, "_stop_requests"_id, plus(getattr(self, "_stop_requests"_id), 1));
    setattr(self, "_is_running"_id, false);
    logger.debug_text(
        [&] { return cat("Stopped event processing for consumer '", getattr(self, "consumer_name"_id), "'"); });
    // The batch under way may create processors: they are stopped with the
    // others, not left reading after the stop has returned.
    const double until = monotonic_seconds() + kBatchWait;
    while (truthy(getattr(self, "_handling_batch"_id)) && monotonic_seconds() < until)
        co_await call(getattr(global("asyncio"_id), "sleep"_id), 0.005);
    co_await stop_processors(self);
    co_return none();
}

}  // namespace streamhub::ops
