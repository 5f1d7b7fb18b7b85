// StreamHub: reading batches through the consumer group, decoding entries,
// re-claiming delivered but unacknowledged entries, and the discard.
#include "streamhub.hpp"

namespace streamhub::ops {

namespace {

bool is_list_or_tuple(handle o) { return is_list(o) || is_tuple(o); }

}  // namespace

namespace {

// The claim cursor of the round under way: None before a round starts, the
// empty text once its last page was handed out (the next call ends it).
bool round_over(handle cursor) { return is_str(cursor) && length(cursor) == 0; }

// Pages of the output read per read while a claim round looks for replies:
// the new entries are read between them, so a long look does not hold up
// the node's live requests.
constexpr long long kReplyPagesPerRead = 4;

void end_round(handle self) {
    setattr(self, "_recover_pending"_id, false);
    setattr(self, "_claim_cursor"_id, none());
    setattr(self, "_claim_split"_id, none());
    setattr(self, "_answer_scan"_id, none());
    setattr(self, "_claim_held"_id, new_list());
    tell_recovery_untold(self);
}

bool id_below(handle a, handle b) { return compare_stream_ids(utf8(a), utf8(b)) < 0; }

// A round over more than a page takes the newest part of the pending list
// next, then the rest: a process killed in the middle of a request left it
// among the stream's newest entries, and with every entry left pending (a
// user that may not acknowledge) a round in the list's order would reach it
// only at its end, however long the list. The part starts this many entries
// back from the newest pending one.
constexpr long long kNewestPart = 100;

// The first id of the newest part, or a null object when the list is short
// enough for one pass. Raises what the server answers.
Task<object> newest_part_start(object client, object topic, object group) {
    object summary = co_await call_method(client, "xpending"_id, topic, group);
    if (!is_dict(summary)) co_return object();
    object pending = get(summary, "pending"_id), newest = get(summary, "max"_id);
    if (!pending.is_valid() || !newest.is_valid() || newest.is_none()) co_return object();
    const std::optional<long long> n = int64_of(pending);
    if (!n || *n <= kNewestPart) co_return object();
    static const KwNames kw{"count"};
    object part = co_await call_method_kw(client, "xrevrange"_id, kw, topic, newest, "-", kNewestPart);
    if (length(part) < kNewestPart) co_return object();
    co_return field_text(item_at(item_at(part, length(part) - 1), 0));
}

// Of the claimed entries, those the loop is to have now, in their order.
// This process knows some: an entry it handled whose acknowledgement the
// server refused is neither handled nor acknowledged again; one whose
// acknowledgement met a lost connection goes to the loop, which acknowledges
// it without handling it. Of the others (a process before it handled them,
// or this one did and its reply met a lost connection) those whose reply is
// on the output stream already are acknowledged and not handled (nor their
// kept reply published) again; those without go to the loop, which answers
// them (with the kept reply where there is one). Entries still undecided
// when the reading of replies stops for this read wait in `_claim_held`.
// An entry a task of this process is answering (`_answering`) is left to it.
Task<object> sort_claimed(object self, object client, object entries) {
    object handled = getattr(self, "_unacknowledged"_id);
    object answering = getattr(self, "_answering"_id);
    object to_check = new_list();
    object ready = new_set();
    for (const object& entry : iterate(entries)) {
        object id = field_text(item_at(entry, 0));
        if (length(answering) > 0 && contains(answering, id)) continue;
        object refusal = get(handled, id);
        if (!refusal.is_valid())
            append(to_check, id);
        else if (refusal.is_none())
            add(ready, id);
    }
    object held = new_list();
    if (length(to_check) > 0) {
        object scan = getattr(self, "_answer_scan"_id);
        if (scan.is_none()) {
            scan = new_reply_scan();
            setattr(self, "_answer_scan"_id, scan);
        }
        object names = reply_names(self, entries);
        auto looked = co_await attempt(look_for_replies(self, client, scan, to_check, kReplyPagesPerRead, names));
        if (!looked) {
            // Lost with the connection: the read fails and the round starts again.
            if (connection_lost(looked.error())) looked.error().rethrow();
            logger.debug_text([&] {
                return cat(kTag, "Could not look for the replies on '", getattr(self, "output_topic"_id),
                           "': ", looked.error().text());
            });
            for (const object& id : iterate(to_check)) add(ready, id);
        } else {
            const RepliesFound& found = looked.value();
            for (const object& id : iterate(found.unanswered)) add(ready, id);
            object undecided = set_of(found.undecided);
            for (const object& entry : iterate(entries))
                if (contains(undecided, field_text(item_at(entry, 0)))) append(held, entry);
            if (length(found.answered) > 0) {
                object kept = getattr(self, "_unpublished_replies"_id);
                for (const object& id : iterate(found.answered)) del_item(kept, id);
                tell_recovery(self, RecoveryLine::Answered, static_cast<long long>(length(found.answered)));
                co_await invoke_async(self, "acknowledge_messages"_id, list_of(found.answered));
            }
        }
    }
    setattr(self, "_claim_held"_id, held);
    object usable = new_list();
    for (const object& entry : iterate(entries))
        if (contains(ready, field_text(item_at(entry, 0)))) append(usable, entry);
    co_return usable;
}

}  // namespace

Task<object> reclaim_pending_entries(object self, Int count) {  // any int: the server judges its range
    object client = getattr(self, "redis_client"_id);
    object topic = getattr(self, "input_topic"_id);
    object group = getattr(self, "consumer_group"_id);
    object consumer = getattr(self, "consumer_name"_id);
    // A round goes through the pending list once, page by page, each claim
    // after the last: what it hands out it does not hand out again. A page
    // whose entries are all settled without the handler, or still wait for
    // the reading of replies, gives nothing: the read then reads new entries.
    // Past its first page, a long list is taken in two passes (the newest
    // part, then the older entries up to it; `_claim_split`).
    object cursor = getattr(self, "_claim_cursor"_id);
    if (cursor.is_none()) {  // a new round reads the replies anew
        setattr(self, "_answer_scan"_id, none());
        setattr(self, "_claim_held"_id, new_list());
        setattr(self, "_claim_split"_id, none());
    }
    object entries = getattr(self, "_claim_held"_id);
    if (length(entries) == 0) {
        if (round_over(cursor)) {
            end_round(self);
            co_return new_list();
        }
        object start = cursor.is_none() ? py("0-0") : cursor;
        object split = getattr(self, "_claim_split"_id);
        const bool two_passes = !split.is_none() && length(split) > 0;
        const bool older_pass = two_passes && id_below(start, item_at(split, 0));
        // A pass reads the replies from its own first entry on.
        if (two_passes && (is_text(start, utf8(item_at(split, 0))) || is_text(start, utf8(item_at(split, 1)))))
            setattr(self, "_answer_scan"_id, none());
        auto claimed = co_await attempt([&] { return autoclaim(client, topic, group, consumer, start, count); });
        if (!claimed) {
            if (writes_refused_for_now(claimed.error()))
                note_write_refused(self, logger, kTag.text, claimed.error().text(), Write::Group);
            if (!recovery_goes_on_after(claimed.error(), logger, kTag.text, topic)) end_round(self);
            co_return new_list();  // else tried again with the next read (a lost group: that read creates it again)
        }
        object reply = claimed.value();
        entries = new_list();
        object next = py("");
        bool past_split = false;  // the older pass reached the newest part, taken already
        if (is_list_or_tuple(reply) && length(reply) > 1) {
            object page = item_at(reply, 1);
            if (!page.is_none() && truthy(page))
                for (object entry : iterate(page)) {
                    // Entries deleted from the stream come back without fields: skip them.
                    if (!truthy(entry) || !is_sequence(entry) || length(entry) != 2) continue;
                    if (older_pass && !id_below(field_text(item_at(entry, 0)), item_at(split, 0))) {
                        past_split = true;
                        continue;
                    }
                    if (truthy(item_at(entry, 1))) append(entries, entry);
                }
            object after = lenient_text(item_at(reply, 0));
            if (!after.is_none() && truthy(after) && !is_text(after, "0-0")) next = after;
        }
        if (older_pass && (past_split || (length(next) > 0 && !id_below(next, item_at(split, 0))))) next = py("");
        if (split.is_none() && length(next) > 0) {  // the round's first page: is the list long?
            auto found = co_await attempt(newest_part_start(client, topic, group));
            object from = found ? found.value() : object();
            if (!found)
                logger.debug_text([&] {
                    return cat(kTag, "Could not find the newest pending entries on '", topic,
                               "': ", found.error().text());
                });
            if (from.is_valid() && id_below(next, from)) {
                setattr(self, "_claim_split"_id, list_of(tuple(from, next)));
                next = from;
            } else {
                setattr(self, "_claim_split"_id, new_list());
            }
        } else if (two_passes && !older_pass && length(next) == 0) {
            next = item_at(split, 1);  // the newest part is through: the older entries follow
        }
        cursor = next;
        setattr(self, "_claim_cursor"_id, cursor);
    }
    object usable = new_list();
    if (length(entries) > 0) usable = co_await sort_claimed(self, client, entries);
    const Py_ssize_t n = length(usable);
    if (n == 0) {
        // Read anew: an acknowledgement lost with the connection starts the round again.
        cursor = getattr(self, "_claim_cursor"_id);
        if (round_over(cursor) && length(getattr(self, "_claim_held"_id)) == 0) end_round(self);
        co_return new_list();
    }
    // While the server refuses writes the same entries come back on every
    // read: the refusal's lines tell of them.
    if (!writes_being_refused(self)) tell_recovery(self, RecoveryLine::Recovered, static_cast<long long>(n));
    object result = new_list();
    append(result, list_of(tuple(topic, usable)));  // in the shape of a group read: [[topic, entries]]
    co_return result;
}

Task<object> discard_pending_entries(object self, Text topic, Text consumer_group) {
    object group = consumer_group;
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) co_return py(0);
    object consumer = getattr(self, "consumer_name"_id);
    long long discarded = 0;
    object start = py("0-0");
    while (true) {
        auto claimed = co_await attempt([&] { return autoclaim(client, topic, group, consumer, start, py(100)); });
        if (!claimed) {
            logger.debug(kTag, "Could not reclaim pending entries on '%s': %s", topic, claimed.error().python());
            break;
        }
        object reply = claimed.value();
        if (!is_list_or_tuple(reply) || length(reply) < 2) break;
        object cursor = lenient_text(item_at(reply, 0));
        object batch = item_at(reply, 1);
        if (batch.is_none() || !truthy(batch)) batch = new_list();
        // Entries deleted from the stream are acknowledged as well.
        object ids = new_list();
        for (object entry : iterate(batch))
            if (truthy(entry) && length(entry) >= 1) append(ids, item_at(entry, 0));
        if (length(ids) > 0) {
            object args = tuple_of(plus(tuple(topic, group), tuple_of(ids)));  // xack(topic, group, *ids)
            auto acked = co_await attempt([&] { return call_with(getattr(client, "xack"_id), args, handle()); });
            if (!acked) {
                logger.debug(kTag, "Could not ack pending entries on '%s': %s", topic, acked.error().python());
                break;
            }
            discarded += static_cast<long long>(length(ids));
        }
        if (length(batch) == 0 || cursor.is_none() || !truthy(cursor)) break;
        if (is_text(cursor, "0-0")) break;
        start = cursor;
    }
    auto advanced = co_await attempt([&] { return call_method(client, "xgroup_setid"_id, topic, group, "$"); });
    if (!advanced)
        logger.debug(kTag, "Could not advance group '%s' on '%s': %s", group, topic, advanced.error().python());
    if (discarded > 0)
        logger.info(kTag, "Discarded %d stale pending message(s) on '%s' at shutdown.", discarded, topic);
    co_return py(discarded);
}

Task<object> drain_pending_entries(object self) {
    co_return co_await invoke_async(self, "_discard_pending_entries"_id, getattr(self, "input_topic"_id),
                                    getattr(self, "consumer_group"_id));
}

namespace {

// The last entry a read of new entries gave: a group that is lost starts again after it.
void note_last_read_of(handle self, handle reply) {
    object last;
    for (object pair : iterate(reply)) {
        auto [stream, entries] = unpack<2>(pair);
        if (length(entries) > 0) last = item_at(entries, length(entries) - 1);
    }
    if (last.is_valid()) note_last_read(self, getattr(self, "input_topic"_id), item_at(last, 0), item_at(last, 1));
}

// Creates the lost group again after the newest entry this node read on the
// stream (or its group's last delivered one when it started), so what it
// handled is not handed out again; at the stream's start when it knows
// neither, or when the stream itself was deleted. What was handled and not
// acknowledged went with the group.
Task<void> create_group_again(object self, object client, object topic, object group) {
    object mark = read_mark(self, topic);
    object start = co_await restart_id(client, topic, mark);
    co_await create_group(client, topic, group, start);
    logger.debug_text(
        [&] { return cat("Created consumer group '", group, "' for topic '", topic, "' after ", start); });
    call_method(getattr(self, "_unacknowledged"_id), "clear"_id);
    mark_recovery(self);
}

// The replies kept from publishes that met a lost connection: their entries
// went with the group and do not come back, so they are published now, but
// for those the output stream holds already (a publish that reached the
// server whose answer was lost). Should the output not be read, each is
// published.
Task<void> publish_kept_replies(object self, object client) {
    object kept = getattr(self, "_unpublished_replies"_id);
    if (length(kept) == 0) co_return;
    object replies = dict_of(kept);
    call_method(kept, "clear"_id);
    object names = kept_reply_names(self, replies);
    auto looked = co_await attempt(look_for_replies(self, client, new_reply_scan(), list_of(replies), 0, names));
    if (looked) {
        for (const object& id : iterate(looked.value().answered)) del_item(replies, id);
        if (length(looked.value().answered) > 0)
            logger.info(kTag, "Not publishing the kept replies of %d message(s) again: they are on '%s' already",
                        static_cast<long long>(length(looked.value().answered)), getattr(self, "output_topic"_id));
    } else {
        logger.debug_text([&] {
            return cat(kTag, "Could not look for the replies on '", getattr(self, "output_topic"_id),
                       "': ", looked.error().text());
        });
    }
    static const KwNames kw{"correlation_id", "unique_id"};
    for (object entry : iterate(call_method(replies, "values"_id))) {
        auto [reply, correlation_id, routing] = unpack<3>(entry);
        // A failure is logged by publish_message; the reply is then lost.
        auto published = co_await attempt(
            invoke_async_kw(self, "publish_message"_id, kw, reply, correlation_id, routing));
        (void)published;
    }
}

// One read: the recovered entries first while recovery lasts, else new ones;
// each entry decoded into an EventMessage. An entry that cannot be decoded is
// logged and acknowledged at once, so it leaves the pending list (a failure of
// that acknowledgement fails the read).
Task<object> read_batch(object self, object client, object count, object block) {
    object topic = getattr(self, "input_topic"_id);
    object group = getattr(self, "consumer_group"_id);
    object messages;
    bool fresh = false;  // new entries, not claimed ones
    if (truthy(getattr(self, "_recover_pending"_id)))
        messages = co_await invoke_async(self, "_reclaim_pending_entries"_id, count);
    if (!messages.is_valid() || !truthy(messages)) {
        object streams = DictBuilder().set(topic.ptr(), ">").done();
        object consumer = getattr(self, "consumer_name"_id);
        if (truthy(getattr(self, "_recover_pending"_id))) {
            // The round goes on through entries settled without the handler:
            // new ones are served meanwhile, without waiting for any.
            static const KwNames kw{"count"};
            messages = co_await call_method_kw(client, "xreadgroup"_id, kw, group, consumer, streams, count);
        } else {
            static const KwNames kw{"count", "block"};
            messages = co_await call_method_kw(client, "xreadgroup"_id, kw, group, consumer, streams, count, block);
        }
        fresh = true;
    }
    logger.debug(kTag, "xreadgroup returned %d topic(s)", static_cast<long long>(length(messages)));
    object result = new_list();
    for (object pair : iterate(messages)) {
        auto [stream, entries] = unpack<2>(pair);
        logger.debug(kTag, "Topic '%s' has %d message(s)", stream, static_cast<long long>(length(entries)));
        for (object entry : iterate(entries)) {
            auto [entry_id, fields] = unpack<2>(entry);
            auto decoded = attempt_now([&] { return make_event_message(decode_stream_entry(entry_id, fields)); });
            if (decoded) {
                append(result, decoded.value());
                continue;
            }
            logger.error_text(
                [&] { return cat("Error parsing message ", entry_id, ": ", error_text(decoded.error())); });
            co_await call_method(client, "xack"_id, topic, group, entry_id);
        }
    }
    // Only once the read is taken apart: entries of a read that failed halfway come back.
    if (fresh) note_last_read_of(self, messages);
    co_return result;
}

}  // namespace

Task<object> read_messages(object self, Int count, Int block) {  // any ints: the server judges their range
    object client = require_client(self);
    auto read = co_await attempt(read_batch(self, client, count, block));
    if (read) {
        note_read_success(self, logger, kTag.text, [&] { return cat("'", getattr(self, "input_topic"_id), "'"); });
        note_write_taken(self, logger, kTag.text, Write::Group);
        co_return read.value();
    }
    if (read_cut(read.error())) {
        logger.debug(kTag, "Reading again: %s", read.error().python());
        co_return new_list();
    }
    mark_recovery(self);
    // A read is a write of the group: a server that takes no writes for now
    // refuses it, which is told with the node's other refused writes.
    const double pause = writes_refused_for_now(read.error())
                             ? note_write_refused(self, logger, kTag.text, read.error().text(), Write::Group)
                             : note_read_failure(self, logger, "", read.error().text());
    // The group is gone: the server restarted without its data, or the stream or group was deleted.
    if (group_missing(read.error())) {
        object group = getattr(self, "consumer_group"_id);
        object topic = getattr(self, "input_topic"_id);
        log_group_gone(logger, "", group, cat("'", topic, "'"));
        auto made = co_await attempt(create_group_again(self, client, topic, group));
        if (made) {
            co_await publish_kept_replies(self, client);
            co_return new_list();  // serve again at once
        }
        logger.error_text([&] { return cat("Could not create consumer group '", group, "': ", made.error().text()); });
    }
    // A failing server is not asked again at once.
    co_await call(getattr(global("asyncio"_id), "sleep"_id), pause);
    co_return new_list();
}

}  // namespace streamhub::ops
