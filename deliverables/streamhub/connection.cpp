// StreamHub: connection with retries, the consumer group, the context
// manager, publishing and acknowledgement.
#include "streamhub.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace streamhub::ops {

namespace {
// Stored at once, before it has answered: a failed client stays until replaced.
// `made` tells whether the factory gave a client.
Task<object> open_client(object self, object url, bool* made) {
    object client = call(getattr(global("redis_util"_id), "async_client_from_url"_id), url);
    *made = true;
    setattr(self, "redis_client"_id, client);
    co_await call_method(client, "ping"_id);
    co_return client;
}

// A server that answered and refused this client, for its credentials or its
// permissions: every further attempt gets the same answer, so none is made.
// The Redis library's classes of those refusals (those it has).
bool refused_for_good(const CaughtError& error) {
    auto library = attempt_now([] { return import("redis.exceptions"); });
    if (!library) return false;
    for (PyObject* name : {"AuthenticationError"_id, "AuthorizationError"_id, "NoPermissionError"_id,
                           "AuthenticationWrongNumberOfArgsError"_id}) {
        object refusal = getattr_opt(library.value(), name);
        if (refusal.is_valid() && error.matches(refusal)) return true;
    }
    return false;
}

// The factory's refusal to make a client for the URL (an option the client
// cannot take, a URL it cannot read): no wait for the server mends it.
bool unusable_url(const CaughtError& error) {
    return error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError);
}
}  // namespace

namespace {
// A stop came while the node's start() is connecting: its retries end.
bool stopped_while_starting(handle self) {
    object since = getattr_opt(self, "_start_stops"_id);
    return since.is_valid() && !since.is_none() && !equal(since, getattr(self, "_stop_requests"_id));
}
}  // namespace

Task<object> connect(object self, Int max_retries, Real base_delay) {
    const long long attempts = max_retries.value();  // counted up to 2**63 - 1, shown as given
    object url = getattr(self, "redis_url"_id);
    std::optional<CaughtError> last_error;
    for (long long n = 1; n <= attempts; ++n) {
        bool made = false;
        auto opened = co_await attempt(open_client(self, url, &made));  // a cancellation ends connect at once
        if (opened) {
            logger.debug_text([&] { return cat("Connected to Redis at ", redacted_url(url)); });
            co_return none();
        }
        // The client's own words may quote the URL, or a piece of a password it misread.
        last_error = shown_connection_error(opened.error(), url);
        std::string text = last_error->text();
        if (refused_for_good(opened.error())) {
            logger.error_text([&] { return cat("Failed to connect to Redis: ", text, " (refused: not tried again)"); });
            break;
        }
        if (!made && unusable_url(opened.error())) {
            logger.error_text([&] {
                return cat("Failed to connect to Redis: ", text, " (no client for this URL: not tried again)");
            });
            break;
        }
        if (n == attempts) {
            logger.error_text(
                [&] { return cat("Failed to connect to Redis after ", max_retries, " attempts: ", text); });
            break;
        }
        // Doubling waits; the cap applies to the product.
        const double delay = std::min(base_delay.value() * std::pow(2.0, static_cast<double>(n - 1)), 30.0);
        logger.warning_text([&] {
            return cat("Failed to connect to Redis (attempt ", n, "/", max_retries, "): ", text, ". Retrying in ",
                       fixed(delay, 1), "s...");
        });
        // In slices, so that a stop of the start under way ends the wait.
        for (const double until = monotonic_seconds() + delay; monotonic_seconds() < until;) {
            if (stopped_while_starting(self)) {
                logger.debug_text([] { return std::string("Stopped while connecting to Redis: not tried again"); });
                co_return none();
            }
            co_await call(getattr(global("asyncio"_id), "sleep"_id), std::min(0.1, until - monotonic_seconds()));
        }
    }
    if (last_error) last_error->rethrow();
    raise(PyExc_ConnectionError,
          cat("Failed to connect to Redis: no connection attempt was made (max_retries=", max_retries, ")"));
}

namespace {
Task<object> close_client(object client) {
    object close = getattr_opt(client, "aclose"_id);
    if (!close.is_valid()) close = getattr_opt(client, "close"_id);
    if (close.is_valid()) co_await call(close);
    co_return none();
}
}  // namespace

Task<object> disconnect(object self) {
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) co_return none();
    auto closed = co_await attempt(close_client(client));
    if (!closed) logger.debug_text([&] { return cat("Error during Redis disconnect: ", closed.error().text()); });
    logger.debug_text([] { return std::string("Disconnected from Redis"); });
    co_return none();
}

Task<object> create_consumer_group(object self) {
    object client = require_client(self);
    object topic = getattr(self, "input_topic"_id);
    object group = getattr(self, "consumer_group"_id);
    const bool created = co_await create_group(client, topic, group, py("0"));
    if (created)
        logger.debug_text([&] { return cat("Created consumer group '", group, "' for topic '", topic, "'"); });
    else
        logger.debug_text([&] { return cat("Consumer group '", group, "' already exists"); });
    // Should the group be lost before the first read, it starts again where it stands now.
    co_await note_group_start(self, client, topic, group, logger, kTag.text);
    mark_recovery(self);
    co_return none();
}

Task<object> aenter(object self) {
    co_await invoke_async(self, "connect"_id);
    co_await invoke_async(self, "create_consumer_group"_id);
    co_return self;
}

Task<object> aexit(object self, object, object, object) {
    co_await invoke_async(self, "disconnect"_id);
    co_return none();
}

namespace {

Task<object> publish(object self, object client, object data, object correlation_id, object unique_id) {
    object fields = entry_fields(data, correlation_id, unique_id);
    object output_topic = getattr(self, "output_topic"_id);
    object msg_id = co_await call_method(client, "xadd"_id, output_topic, fields);
    logger.debug_text([&] { return cat("Published message ", msg_id, " to topic '", output_topic, "'"); });
    co_return field_text(msg_id);
}
}  // namespace

Task<object> publish_message(object self, Dict data, OptText correlation_id, OptText unique_id) {
    object client = require_client(self);
    auto published = co_await attempt(publish(self, client, data, correlation_id, unique_id));
    if (published) {
        note_write_taken(self, logger, kTag.text, Write::Reply);
        co_return published.value();
    }
    // A refusal is told with the node's other refused writes: at its start,
    // then as a count every few seconds, so a server that refuses for minutes
    // does not fill the log with a line per try.
    if (write_refused(published.error()))
        note_write_refused(self, logger, kTag.text, published.error().text(), Write::Reply);
    else
        logger.error_text([&] { return cat("Error publishing message: ", published.error().text()); });
    published.rethrow_error();
    co_return none();
}

namespace {

// A refused acknowledgement: the first refusal (and one whose text differs
// from the last told) is logged at error, further ones with the same text
// only as a line with their count at most every `read_error_report_interval`
// seconds, so a server that refuses every acknowledgement (a user without
// XACK) does not flood the log. The node keeps [text, logged at, batches and
// messages not told yet] in `_ack_refusal`.
void log_refused(handle self, long long count, const CaughtError& error) {
    const double now = monotonic_seconds();
    object text = error.text_object();
    object kept = getattr(self, "_ack_refusal"_id);
    if (kept.is_none() || !equal(item_at(kept, 0), text)) {
        logger.error_text([&] { return cat("Error acknowledging ", count, " message(s): ", text); });
        setattr(self, "_ack_refusal"_id, list_of(tuple(text, now, 0, 0)));
        return;
    }
    const long long batches = as_int(item_at(kept, 2)) + 1, messages = as_int(item_at(kept, 3)) + count;
    const double since = now - as_double(item_at(kept, 1));
    if (since < as_double(getattr(self, "read_error_report_interval"_id))) {
        set_item(kept, py(2), py(batches));
        set_item(kept, py(3), py(messages));
        return;
    }
    logger.error_text([&] {
        return cat("Error acknowledging messages: ", text, " (", batches, " more refused acknowledgement(s) of ",
                   messages, " message(s) in ", fixed(since, 1), "s; they stay pending and are not handled again)");
    });
    setattr(self, "_ack_refusal"_id, list_of(tuple(text, now, 0, 0)));
}

}  // namespace

Task<object> acknowledge_messages(object self, List message_ids) {
    const Py_ssize_t count = length(message_ids);
    if (count == 0) co_return none();
    object client = require_client(self);
    object topic = getattr(self, "input_topic"_id);
    object group = getattr(self, "consumer_group"_id);
    object args = tuple_of(plus(tuple(topic, group), tuple_of(message_ids)));  // xack(topic, group, *ids)
    auto acked = co_await attempt([&] { return call_with(getattr(client, "xack"_id), args, handle()); });
    if (acked) co_return none();
    // The messages stay pending and recovery hands them back: they were
    // handled already, so they are then acknowledged without being handled
    // (and answered) a second time; what the server refused for this user is
    // not even acknowledged again. A server that takes no writes for now
    // takes the acknowledgement later, as one that went away does.
    if (connection_lost(acked.error())) {
        logger.error_text([&] {
            return cat("Error acknowledging ", static_cast<long long>(count), " message(s): ", acked.error().text());
        });
        note_unacknowledged(self, message_ids);
    } else if (writes_refused_for_now(acked.error())) {
        note_write_refused(self, logger, kTag.text, acked.error().text(), Write::Group);
        note_unacknowledged(self, message_ids);
    } else {
        log_refused(self, static_cast<long long>(count), acked.error());
        note_refused(self, message_ids, acked.error().text_object());
    }
    co_return none();
}

Task<object> acknowledge_message(object self, Text message_id) {
    object one = new_list();
    append(one, message_id);
    co_await invoke_async(self, "acknowledge_messages"_id, one);
    co_return none();
}

}  // namespace streamhub::ops
