// RecordKeeper: the stream loop over the episodes and training-results
// streams, and consumer-group creation. An entry is acknowledged only once
// what it changed is durable and committed: with the batch of pending rows it
// joined, when that batch is written to a part file and its commit finds the
// entry still this historian's (commit.cpp). The pending rows go out by size
// and by age as well as at training results. The loop rides out an outage:
// failed reads pause and are summarised, a lost group is created again, and
// what an outage, a stopped or a killed historian left pending is taken back
// and recorded once (the part files name the entries whose rows they hold).
#include "recordkeeper.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace recordkeeper::ops {

namespace {

// An entry as an EventMessage, decoded by the reading rule every node shares.
object event_message(handle entry_id, handle fields) {
    DecodedEntry entry = decode_stream_entry(entry_id, fields);
    static const KwNames kw{"message_id", "timestamp", "data", "correlation_id", "unique_id"};
    return call_kw(global("EventMessage"_id), kw, entry.message_id, entry.timestamp, entry.data, entry.correlation_id,
                   entry.unique_id);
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

// An entry's key in `_failed_entries`: (stream, id) as texts.
object entry_key(handle stream, handle entry_id) { return tuple(field_text(stream), field_text(entry_id)); }

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A setting of the node (a class attribute that a subclass, an instance or a test may change).
double setting(handle self, PyObject* name) { return as_double(getattr(self, name)); }

// Claims of other consumers' entries come round this often: twice within the idle time they wait for.
double claim_period(handle self) { return std::max(setting(self, "claim_min_idle"_id) / 2.0, 0.05); }

struct Entry {
    object stream, id, fields;
    double received;  // when the read or claim that handed it over came back
    std::string fingerprint;
};

// Entries handled without a batch to carry them (the pending rows are a list
// of the host's), or deleted from the stream meanwhile: committed at the end
// of the read cycle, without rows.
using Rowless = HeldEntries;

// Whether an entry handed (back) to this historian is one it holds already,
// uncommitted: a claim or a read of its own pending list may hand it back, and
// so may a read of a group made again before it (an entry another under its id
// is not the same). Gives its fingerprint to the entry.
bool held_already(handle self, Entry& e) {
    if (e.fingerprint.empty()) e.fingerprint = fingerprint_of_fields(e.fields);
    return held_here(self, utf8(field_text(e.stream)), utf8(field_text(e.id)), e.fingerprint);
}

// After the handler: the entry joins the batch of pending rows, with its row
// if it made one, and is committed with it.
void note_handled(handle self, const Entry& e, std::string_view stream, std::string_view id, handle buffer_before,
                  std::size_t rows_before, Rowless& rowless) {
    object buffer = getattr(self, "_pending_rows"_id);
    RowBuffer* b = row_buffer(buffer);
    if (!b) {
        rowless.add(stream, id, e.fingerprint, e.received, false);
        return;
    }
    const bool row = buffer.ptr() == buffer_before.ptr() && b->rows.size() > rows_before;
    b->add_entry(stream, id, e.fingerprint, e.received, row);
}

// Decodes one entry, hands it to the handler and publishes its reply; the
// entry is committed with its batch, or with the cycle part that took it.
Task<void> handle_entry(object self, Entry e, Rowless* rowless) {
    object message = event_message(e.id, e.fields);
    object buffer_before = getattr(self, "_pending_rows"_id);
    RowBuffer* b = row_buffer(buffer_before);
    const std::size_t rows_before = b ? b->rows.size() : 0;
    if (e.fingerprint.empty()) e.fingerprint = fingerprint_of_fields(e.fields);
    object stream = field_text(e.stream), id = field_text(e.id);
    setattr(self, "_entry_in_hand"_id, tuple(stream, id, py(e.fingerprint), py(e.received)));
    auto handled = co_await settle(invoke_async(self, "process_message"_id, message));
    // A training result whose summary went to a cycle part was taken by it.
    const bool taken = getattr(self, "_entry_in_hand"_id).is_none();
    setattr(self, "_entry_in_hand"_id, none());
    handled.rethrow_error();
    if (!taken) note_handled(self, e, utf8(stream), utf8(id), buffer_before, rows_before, *rowless);
    if (object reply = handled.value(); !reply.is_none()) {
        static const KwNames kw{"correlation_id", "unique_id"};
        object routing = reply_routing_id(getattr(message, "unique_id"_id), reply);
        co_await invoke_async_kw(self, "publish_message"_id, kw, reply, getattr(message, "correlation_id"_id), routing);
    }
}

// Entries one at a time: each is handled, or has failed, before the next is
// decoded. One this historian holds already is not handled again.
Task<void> handle_entries(object self, std::vector<Entry> entries, Rowless* rowless) {
    for (Entry& e : entries) {
        if (held_already(self, e)) continue;
        auto handled = co_await attempt(handle_entry(self, e, rowless));
        if (handled) continue;
        logger.error(kTag, "Error processing message %s: %s", field_text(e.id), shown_error(handled.error()));
        keep_latest(getattr(self, "_failed_entries"_id), entry_key(e.stream, e.id), none(), kMostFailedKept);
    }
}

// An entry handed back to this historian whose handling failed here before
// (or whose acknowledgement the server refused): it stays pending and is not
// handled again.
bool failed_before(handle self, const Entry& e) {
    object failed = getattr(self, "_failed_entries"_id);
    return length(failed) > 0 && contains(failed, entry_key(e.stream, e.id));
}

// Commits entries handled without rows (queued behind the parts before them).
Task<void> commit_rowless(object self, Rowless rowless) {
    if (rowless.empty()) co_return;
    queue_commit(self, std::string(), std::move(rowless));
    co_await commit_parts(self);
}

}  // namespace

void log_refused(std::size_t count, handle stream, std::string_view refusal) {
    logger.warning_text([&] {
        return cat(kTag, "The server refused to acknowledge ", count, " recorded entr", count == 1 ? "y" : "ies",
                   " on '", stream, "': ", refusal, "; they are not tried again");
    });
}

namespace {

// Which entries a read asks for: those never delivered (">"), after whose
// last one a lost group starts again, or those delivered to this consumer.
enum class Read { New, OwnPending };

// One read: the entries of the reply, stream by stream in reply order.
Task<std::vector<Entry>> read_entries(object self, object streams, long long count, object block, Read what) {
    object client = require_client(self);
    static const KwNames kw{"count", "block"};
    object reply = co_await call_method_kw(client, "xreadgroup"_id, kw, getattr(self, "consumer_group"_id),
                                           getattr(self, "consumer_name"_id), streams, count, block);
    const double received = monotonic();
    std::vector<Entry> entries;
    if (reply.is_none()) co_return entries;
    for (const object& stream_reply : iterate(reply)) {
        auto [stream, stream_entries] = unpack<2>(stream_reply);
        const std::size_t first = entries.size();
        for (const object& entry : iterate(stream_entries)) {
            auto [entry_id, fields] = unpack<2>(entry);
            entries.push_back({stream, entry_id, fields, received, std::string()});
        }
        if (what == Read::New && entries.size() > first)
            note_last_read(self, stream, entries.back().id, entries.back().fields);
    }
    co_return entries;
}

// The streams read: the episodes stream and, when set and another, the training-results stream.
std::vector<object> topics(handle self) {
    object input = getattr(self, "input_topic"_id);
    std::vector<object> out{input};
    if (object results = getattr(self, "training_results_topic"_id); !is_empty(results) && !equal(results, input))
        out.push_back(results);
    return out;
}

// The streams map of a read of new entries: ">" on each stream read.
object new_entries_request(handle self) {
    object streams = new_dict();
    for (object& topic : topics(self)) set_item(streams, topic, py(">"));
    return streams;
}

// Whether a claim cursor is back at the start (a client that keeps bytes gives bytes).
bool is_first_id(handle cursor) { return cursor.is_none() || utf8(field_text(cursor)) == "0-0"; }

bool running(handle self) { return truthy(getattr(self, "_is_running"_id)); }

// The entries delivered to this consumer that it never saw (a read whose reply
// was lost), read again from its own pending list, page by page. What it
// holds already in its pending rows it skips.
Task<void> read_own_pending(object self, Rowless* rowless) {
    // A named vector: GCC 12 may not keep a range-for's temporary alive across a co_await.
    std::vector<object> streams_read = topics(self);
    for (object& topic : streams_read) {
        object start = py("0");
        while (running(self)) {
            object streams = new_dict();
            set_item(streams, topic, start);
            std::vector<Entry> entries = co_await read_entries(self, streams, 100, none(), Read::OwnPending);
            if (entries.empty()) break;
            start = field_text(entries.back().id);
            std::vector<Entry> present;
            for (Entry& e : entries) {
                // An entry deleted from the stream comes back without fields: nothing to record.
                if (e.fields.is_none() || !truthy(e.fields))
                    rowless->add(utf8(field_text(e.stream)), utf8(field_text(e.id)), std::string(), e.received, false);
                else if (!failed_before(self, e))
                    present.push_back(std::move(e));
            }
            co_await handle_entries(self, std::move(present), rowless);
        }
    }
}

// Claims what other consumers of the group were delivered and left pending
// for longer than `claim_min_idle` (a historian that stopped or was killed;
// a live one acknowledges its entries well within it) and records it; its
// own entries that failed come back too, and stay pending unhandled. The ids
// a claim finds deleted while pending, which it drops unacknowledged, are
// recorded with it (claim_entries), so that a holder's copy keeps its row. A
// claim the server refuses (no such command, or not for this user) ends
// claiming for good; one lost with the connection fails the recovery, which
// the next cycle tries again.
Task<void> claim_idle(object self, Rowless* rowless) {
    if (truthy(getattr(self, "_claims_refused"_id))) co_return;
    object client = require_client(self);
    const long long min_idle_ms = static_cast<long long>(setting(self, "claim_min_idle"_id) * 1000.0);
    std::vector<object> streams_read = topics(self);  // named: see read_own_pending
    for (object& topic : streams_read) {
        object start = py("0-0");
        long long recovered = 0;
        while (running(self)) {
            Task<object> claiming = claim_entries(self, client, topic, start, min_idle_ms);
            auto claimed = co_await attempt(std::move(claiming));
            if (!claimed) {
                if (recovery_goes_on_after(claimed.error(), logger, kTag.text, topic)) claimed.error().rethrow();
                setattr(self, "_claims_refused"_id, true);
                co_return;
            }
            object reply = claimed.value();
            const double received = monotonic();
            object cursor = item_at(reply, 0);  // [cursor, entries] (and on newer servers the ids deleted)
            object claimed_entries = item_at(reply, 1);
            std::vector<Entry> entries;
            if (!claimed_entries.is_none())
                for (const object& entry : iterate(claimed_entries)) {
                    auto [entry_id, fields] = unpack<2>(entry);
                    if (entry_id.is_none() || fields.is_none() || !truthy(fields)) continue;
                    Entry e{topic, entry_id, fields, received, std::string()};
                    if (!failed_before(self, e) && !held_already(self, e)) entries.push_back(std::move(e));
                }
            recovered += static_cast<long long>(entries.size());
            co_await handle_entries(self, std::move(entries), rowless);
            if (is_first_id(cursor)) break;
            start = cursor;
        }
        if (recovered > 0)
            logger.warning(kTag, "Recovered %d message(s) on '%s' that were delivered but never acknowledged",
                           recovered, topic);
    }
}

// What start-up, a failure and the periodic round take back: orphaned parts
// directories, entries lost on the way to this consumer, and other consumers'
// entries idle long enough. Raises when a command fails, so recovery lasts
// until it works.
Task<void> recover(object self, Rowless* rowless) {
    const double now = monotonic();
    if (now >= as_double(getattr(self, "_next_adoption_at"_id))) {
        co_await adopt_orphans(self);
        setattr(self, "_next_adoption_at"_id, now + claim_period(self));
    }
    co_await commit_parts(self);
    if (truthy(getattr(self, "_own_pending_lost"_id))) {
        // What is buffered goes out first, so that the pending list holds little beside what was lost.
        co_await invoke_async(self, "_drain_pending"_id);
        // Cleared before the read: entries lost while it reads (a part removed before its
        // commit) are read by the next one. A read that fails marks it again (read_failed).
        setattr(self, "_own_pending_lost"_id, false);
        const long long reread = as_int(getattr(self, "_reread_entries"_id));
        setattr(self, "_reread_entries"_id, 0);
        auto read = co_await attempt(read_own_pending(self, rowless));
        if (!read || !running(self))
            setattr(self, "_reread_entries"_id, as_int(getattr(self, "_reread_entries"_id)) + reread);
        read.rethrow_error();
    }
    co_await claim_idle(self, rowless);
    if (!running(self)) co_return;
    setattr(self, "_recover_pending"_id, false);
    setattr(self, "_next_claim_at"_id, monotonic() + claim_period(self));
}

// The groups as start-up creates them, then recovery. Created `again` after
// the group was lost, each starts after the newest entry read on its stream
// (or its group's last delivered one at start-up) and after every historian's
// newest committed one, so nothing recorded is read twice when only the group
// went; at the stream's start when the stream went too (create_group_again).
// A group gone before start-up is made the same way when the stream's ledger
// shows what historians recorded from it (create_group_from_ledger).
Task<void> create_groups(object self, bool again) {
    object client = require_client(self);
    std::vector<object> streams_read = topics(self);  // named: see read_own_pending
    for (object& topic : streams_read) {
        // The start ids are made before each await (see the co_await rule in the toolkit's README).
        const bool input = equal(topic, getattr(self, "input_topic"_id));
        if (again) {
            co_await create_group_again(self, client, topic);
            continue;
        }
        const bool made = co_await create_group_from_ledger(self, client, topic);
        if (!made && input) {
            co_await invoke_async(self, "_create_consumer_group_for_topic"_id, topic);
        } else if (!made) {
            object latest = py("$");  // training results from now on
            co_await invoke_async(self, "_create_consumer_group_for_topic"_id, topic, latest);
        }
        object group = getattr(self, "consumer_group"_id);
        co_await note_group_start(self, client, topic, group, logger, kTag.text);
        co_await learn_generation(self, client, topic);
    }
    setattr(self, "_recover_pending"_id, true);
}

// A failed read or claim: logged (a repeat only summarised), recovery marked,
// a lost group created again. Gives the pause before the next cycle.
Task<double> read_failed(object self, CaughtError error) {
    setattr(self, "_recover_pending"_id, true);
    setattr(self, "_own_pending_lost"_id, true);
    const double pause = note_read_failure(self, logger, kTag.text, error.text());
    if (!group_missing(error)) co_return pause;
    object group = getattr(self, "consumer_group"_id);
    log_group_gone(logger, kTag.text, group, sources(self));
    auto made = co_await attempt(create_groups(self, true));
    if (made) co_return 0.0;  // read again at once
    logger.error_text(
        [&] { return cat(kTag, "Could not create consumer group '", group, "': ", made.error().text()); });
    co_return pause;
}

// The pending rows go out as a part file when they reach `flush_rows` rows
// or `flush_bytes` bytes, or when the first of them has waited
// `flush_interval` seconds; after a failed flush, not before that interval.
Task<void> flush_if_due(object self) {
    RowBuffer* b = row_buffer(getattr(self, "_pending_rows"_id));
    if (!b || b->empty()) co_return;
    const double now = monotonic();
    const bool full = static_cast<double>(b->rows.size()) >= setting(self, "flush_rows"_id) ||
                      static_cast<double>(b->bytes()) >= setting(self, "flush_bytes"_id);
    // Rows never wait for a width without bound.
    if (full) fix_missing_widths(self);
    const double interval = setting(self, "flush_interval"_id);
    if (!full && now - b->since < interval) co_return;
    if (!getattr(self, "_flush_failure"_id).is_none() && now < as_double(getattr(self, "_flush_retry_at"_id)))
        co_return;
    co_await invoke_async(self, "_drain_pending"_id);
    if (!getattr(self, "_flush_failure"_id).is_none()) setattr(self, "_flush_retry_at"_id, now + interval);
}

// While flushes fail and the pending rows are full, nothing more is read: the
// entries wait in the stream, and memory stays bounded. Gives the pause until
// the next try, 0 when reading may go on.
double held_back(handle self) {
    if (getattr(self, "_flush_failure"_id).is_none()) return 0.0;
    RowBuffer* b = row_buffer(getattr(self, "_pending_rows"_id));
    if (!b || (static_cast<double>(b->rows.size()) < setting(self, "flush_rows"_id) &&
               static_cast<double>(b->bytes()) < setting(self, "flush_bytes"_id)))
        return 0.0;
    return std::clamp(as_double(getattr(self, "_flush_retry_at"_id)) - monotonic(), 0.01, 1.0);
}

// One read cycle: recovery when due, a read of new entries, their handling,
// and the acknowledgements and flushes that are due. Gives the pause before
// the next cycle: none after a read that worked.
Task<double> read_cycle(object self) {
    const double now = monotonic();
    if (now >= as_double(getattr(self, "_next_claim_at"_id))) setattr(self, "_recover_pending"_id, true);
    Rowless rowless;
    if (truthy(getattr(self, "_recover_pending"_id))) {
        auto recovered = co_await attempt(recover(self, &rowless));
        if (!recovered) {
            auto committed = co_await attempt(commit_rowless(self, std::move(rowless)));  // what fails waits
            if (!running(self)) co_return 0.0;                                            // see below
            co_return co_await read_failed(self, recovered.error());
        }
    } else if (length(getattr(self, "_uncommitted_parts"_id)) > 0 &&
               now >= as_double(getattr(self, "_commit_retry_at"_id))) {
        auto committed = co_await attempt(commit_parts(self));  // what fails waits for the next try
    }
    if (const double pause = held_back(self); pause > 0) {
        co_await flush_if_due(self);
        co_return pause;
    }
    object request = new_entries_request(self);
    auto read = co_await attempt(read_entries(self, std::move(request), 10, py(1), Read::New));
    if (!read) {
        // Stopped while the read was on its way: the shutdown closes the
        // client under it, which is no read error.
        if (!running(self)) co_return 0.0;
        co_return co_await read_failed(self, read.error());
    }
    note_read_success(self, logger, kTag.text, [&] { return sources(self); });
    std::vector<Entry>& entries = read.value();
    if (!entries.empty()) co_await handle_entries(self, std::move(entries), &rowless);
    if (!rowless.empty()) {
        auto committed = co_await attempt(commit_rowless(self, std::move(rowless)));  // what fails waits
    }
    co_await flush_if_due(self);
    co_return 0.0;
}

// Read cycles while the run flag is set, with the pause each one asks for.
Task<void> run_loop(object self) {
    while (running(self)) {
        const double pause = co_await read_cycle(self);
        if (pause > 0) co_await call(getattr(global("asyncio"_id), "sleep"_id), pause);
    }
}

}  // namespace

Task<object> create_consumer_group_for_topic(object self, Text topic, Text start_id) {
    object client = require_client(self);
    object group = getattr(self, "consumer_group"_id);
    const bool created = co_await create_group(client, topic, group, start_id);
    if (created)
        logger.debug(kTag, "Created consumer group '%s' for topic '%s'", group, topic);
    else
        logger.debug(kTag, "Consumer group '%s' already exists for topic '%s'", group, topic);
    co_return none();
}

namespace {

// The end of a start(): its future done, so that a shutdown waiting for it goes on.
void loop_ended(handle self, handle ended) {
    end_loop_cutter(self);
    if (getattr(self, "_loop_ended"_id).ptr() == ended.ptr()) {
        setattr(self, "_loop_ended"_id, none());
        setattr(self, "_loop_task"_id, none());
    }
    if (!truthy(call_method(ended, "done"_id))) call_method(ended, "set_result"_id, none());
}

Task<void> start_up(object self) {
    co_await invoke_async(self, "connect"_id);
    co_await create_groups(self, false);
}

}  // namespace

Task<object> start(object self) {
    object asyncio = global("asyncio"_id);
    // A start after a stop begins once that stop has ended.
    if (object shutdown = getattr(self, "_shutdown"_id); !shutdown.is_none()) {
        object waiting = call(getattr(asyncio, "wait"_id), tuple(shutdown));
        co_await waiting;
    }
    // A shutdown that begins while this start() is under way waits for its
    // loop to end (ended), and one that began during the start-up (stop
    // asked) leaves no loop to run.
    object ended = call_method(call(getattr(asyncio, "get_running_loop"_id)), "create_future"_id);
    setattr(self, "_loop_task"_id, call(getattr(asyncio, "current_task"_id)));
    setattr(self, "_loop_ended"_id, ended);
    setattr(self, "_stop_asked"_id, false);
    setattr(self, "_stop_began"_id, none());
    auto started = co_await settle(start_up(self));
    // A stop that ended the start-up at its bound (Redis does not answer) ends start() as a stop does.
    auto cut = [&](const Outcome<void>& outcome) {
        return !outcome && truthy(getattr(self, "_stop_wait_cut"_id)) &&
               outcome.error().matches(getattr(asyncio, "CancelledError"_id));
    };
    if (!started) {
        const bool stopped = cut(started);
        loop_ended(self, ended);
        if (!stopped) started.rethrow_error();
    }
    Outcome<void> run;
    if (started && !truthy(getattr(self, "_stop_asked"_id))) {
        setattr(self, "_is_running"_id, true);
        logger.debug(kTag, "Started event processing for consumer '%s'", getattr(self, "consumer_name"_id));
        invoke(self, "_start_cleanup_thread"_id);
        // Whatever ends the loop (its flag, a cancellation), the closing steps run.
        run = co_await settle(run_loop(self));
    }
    const bool stopped = cut(run);
    setattr(self, "_is_running"_id, false);
    loop_ended(self, ended);
    co_await invoke_async(self, "disconnect"_id);
    if (!stopped) run.rethrow_error();
    co_return none();
}

}  // namespace recordkeeper::ops
