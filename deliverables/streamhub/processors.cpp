// StreamHub: the registry of per-unique-id processors, the idle clean-up
// thread, and the processors themselves (each a daemon thread with an event
// loop and a Redis client of its own).
#include "streamhub.hpp"

#include <algorithm>
#include <optional>

namespace streamhub {

void ask_processor_to_end(handle processor) { setattr(processor, "is_running"_id, false); }

}  // namespace streamhub

namespace streamhub::ops {

namespace {

// How long a stop waits for a processor's thread to end.
constexpr double kJoinBound = 5.0;
// What a stop of several processors at once allows beyond that bound for the
// threads that join them to start and finish.
constexpr double kJoinSlack = 0.5;
// How often a stop looks whether the thread it waits for has ended without
// telling (one that never ran the main loop).
constexpr double kEndingPoll = 0.05;
// Ids reported by _detect_new_unique_id whose processor is not created yet:
// the newest ones are kept with the entry they came with.
constexpr Py_ssize_t kMaxTriggersKept = 10000;

double monotonic() { return as_double(call_method(global("time"_id), "monotonic"_id)); }

bool thread_alive(handle thread) { return !thread.is_none() && truthy(call_method(thread, "is_alive"_id)); }

void join(handle thread, double timeout) {
    static const KwNames kw{"timeout"};
    call_method_kw(thread, "join"_id, kw, std::max(0.0, timeout));
}

// Joins each thread until `deadline` (monotonic seconds).
void join_until(handle threads, double deadline) {
    for (object thread : iterate(threads)) join(thread, deadline - monotonic());
}

// A stopper thread's body: the node's _stop_processor for one id; an ordinary
// error is kept in `errors` for whoever waits for the stoppers.
object stop_one(handle node, object unique_id, object errors) {
    auto stopped = attempt_now([&] { invoke(node, "_stop_processor"_id, unique_id); });
    if (!stopped) append(errors, stopped.error().python());
    return none();
}

// One started daemon thread per id, each stopping that processor: their
// joins overlap, so stopping any number of hung processors takes one bound.
object start_stoppers(handle self, handle ids, handle errors) {
    static PyObject* body = function<&stop_one>(kModule, "stop_one", arg("unique_id"), arg("errors")).release().ptr();
    static const KwNames kw{"target", "args", "daemon", "name"};
    object threads = new_list();
    for (object unique_id : iterate(ids)) {
        object thread = call_kw(getattr(global("threading"_id), "Thread"_id), kw, handle(body),
                                tuple(self, unique_id, errors), true, cat("stop-processor-", unique_id));
        call_method(thread, "start"_id);
        append(threads, thread);
    }
    return threads;
}

// Clears the run flag of every processor named in `ids` that is registered,
// under the lock, so that all of them start ending before any is joined.
void ask_to_end(handle self, handle ids) {
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object processors = getattr(self, "processors"_id);
    for (object unique_id : iterate(ids))
        if (object processor = get(processors, unique_id); processor.is_valid()) ask_processor_to_end(processor);
}

// Raises the first error a stopper kept.
void raise_first(handle errors) {
    if (length(errors) > 0) raise_again(item_at(errors, 0));
}

}  // namespace

// ------------------------------------------------------------ registry --

// The lock guards the registry only: the join runs without it, so creation,
// detection, the statistics and the sweep's selection (the node's own loop
// among their callers) never wait behind a thread that does not end.
object stop_processor(handle self, Text unique_id) {
    object lock = getattr(self, "processor_lock"_id);
    object processor;
    object thread;
    object ending;  // (its loop has ended, its id is let go) of a processor that runs the main loop
    {
        ThreadLockHold guard(lock);
        processor = get(getattr(self, "processors"_id), unique_id);
        if (!processor.is_valid()) return none();
        ask_processor_to_end(processor);
        thread = getattr(processor, "thread"_id);
        ending = get(getattr(self, "_processor_endings"_id), getattr(processor, "consumer_name"_id));
    }
    const double deadline = monotonic() + kJoinBound;
    if (ending.is_valid()) {
        // Its id is let go before its group goes (the processor removes the
        // group once told): a message of the id that comes meanwhile makes a
        // new processor, which creation lets take this one's place.
        while (thread_alive(thread) && !truthy(call_method(item_at(ending, 0), "wait"_id, kEndingPoll)) &&
               monotonic() < deadline) {
        }
        {
            ThreadLockHold guard(lock);
            call_method(getattr(self, "unique_ids"_id), "discard"_id, unique_id);
        }
        call_method(item_at(ending, 1), "set"_id);
        if (thread_alive(thread)) join(thread, deadline - monotonic());
    } else if (thread_alive(thread)) {
        join(thread, kJoinBound);
    }
    {
        ThreadLockHold guard(lock);
        object processors = getattr(self, "processors"_id);
        // Another stop of the same id may have removed it already, or a new
        // processor of the id taken its place.
        if (object registered = get(processors, unique_id);
            registered.is_valid() && registered.ptr() == processor.ptr())
            del_item(processors, unique_id);
        if (!contains(processors, unique_id)) call_method(getattr(self, "unique_ids"_id), "discard"_id, unique_id);
    }
    const bool alive = thread_alive(thread);
    // One left running keeps it: its group goes once its handler has returned.
    if (!alive)
        call_method(getattr(self, "_processor_endings"_id), "pop"_id, getattr(processor, "consumer_name"_id), none());
    if (alive) {
        // Remembered until it ends: no new processor of its id reads beside it.
        ThreadLockHold guard(lock);
        set_item(getattr(self, "_processors_left_running"_id), unique_id, processor);
    }
    logger.debug_text([&] { return cat("Stopped processor for unique ID: ", shown(unique_id)); });
    if (alive)
        logger.warning_text([&] {
            return cat("Processor for unique ID ", shown(unique_id), " did not end within ", float_repr(kJoinBound),
                       " s (its handler has not returned): left running with its thread, event loop and Redis "
                       "client, which close when the handler returns");
        });
    return none();
}

object cleanup_idle_processors(handle self) {
    object now = py(wall_clock());
    object idle = new_list();
    {
        // Only the selection holds the lock; the stops below join without it.
        ThreadLockHold guard(getattr(self, "processor_lock"_id));
        object processors = getattr(self, "processors"_id);
        object timeout = getattr(self, "processor_idle_timeout"_id);
        for (object unique_id : iterate(list_of(processors))) {
            object last = getattr(item(processors, unique_id), "last_activity"_id);
            // A processor that has handled no message yet is left to a stop.
            if (last.is_none()) continue;
            if (less(timeout, minus(now, last))) append(idle, unique_id);
        }
    }
    if (length(idle) == 0) return none();
    for (object unique_id : iterate(idle))
        logger.debug_text([&] { return cat("Cleaning up idle processor for unique ID: ", shown(unique_id)); });
    if (length(idle) == 1) {
        invoke(self, "_stop_processor"_id, item_at(idle, 0));
        return none();
    }
    ask_to_end(self, idle);
    object errors = new_list();
    join_until(start_stoppers(self, idle, errors), monotonic() + kJoinBound + kJoinSlack);
    raise_first(errors);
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

object start_cleanup_thread(handle self) {
    static PyObject* body = function<&cleanup_loop>(kModule, "cleanup_loop", arg("wakeup")).release().ptr();
    object wakeup = call(getattr(global("threading"_id), "Event"_id));
    setattr(self, "_cleanup_wakeup"_id, wakeup);
    static const KwNames kw{"target", "args", "daemon"};
    object thread = call_kw(getattr(global("threading"_id), "Thread"_id), kw, body, tuple(self, wakeup), true);
    setattr(self, "_cleanup_thread"_id, thread);
    call_method(thread, "start"_id);
    return none();
}

object get_processor_stats(handle self) {
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object processors = getattr(self, "processors"_id);
    object details = new_dict();
    object ids = list_of(processors);
    for (object unique_id : iterate(ids)) {
        object processor = item(processors, unique_id);
        DictBuilder entry;
        for (PyObject* name : {"is_running"_id, "message_count"_id, "last_activity"_id, "consumer_name"_id})
            entry.set(name, getattr(processor, name));
        set_item(details, unique_id, entry.done());
    }
    return DictBuilder()
        .set("total_processors"_id, static_cast<long long>(length(ids)))
        .set("unique_ids"_id, list_of(getattr(self, "unique_ids"_id)))
        .set("processor_details"_id, details)
        .done();
}

// ------------------------------------------------------- node's stop --

namespace {

object resolve_future(handle future) {
    if (!truthy(call_method(future, "done"_id))) call_method(future, "set_result"_id, none());
    return none();
}

// A thread's body: joins `threads` until `deadline`, then resolves `future`
// on `loop`, where a stop awaits it.
object wait_then_resolve(handle threads, object deadline, object loop, object future) {
    join_until(threads, as_double(deadline));
    static PyObject* resolve = function<&resolve_future>(kModule, "resolve_future").release().ptr();
    // A closed loop: nobody waits any more.
    auto sent = attempt_now([&] { call_method(loop, "call_soon_threadsafe"_id, handle(resolve), future); });
    (void)sent;
    return none();
}

}  // namespace

Task<void> stop_processors(object self) {
    object records = new_dict();
    {
        ThreadLockHold guard(getattr(self, "processor_lock"_id));
        object processors = getattr(self, "processors"_id);
        for (object unique_id : iterate(list_of(processors))) {
            object processor = item(processors, unique_id);
            ask_processor_to_end(processor);
            set_item(records, unique_id, processor);
        }
    }
    if (object wakeup = getattr(self, "_cleanup_wakeup"_id); !wakeup.is_none()) call_method(wakeup, "set"_id);
    // Every join runs on a thread of its own, all at once; the loop waits for
    // them without blocking.
    object errors = new_list();
    object waits = start_stoppers(self, list_of(records), errors);
    if (object cleanup = getattr(self, "_cleanup_thread"_id); thread_alive(cleanup)) append(waits, cleanup);
    if (length(waits) > 0) {
        static PyObject* wait = function<&wait_then_resolve>(kModule, "wait_then_resolve", arg("deadline"), arg("loop"),
                                                             arg("future"))
                                    .release()
                                    .ptr();
        object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
        object future = call_method(loop, "create_future"_id);
        static const KwNames kw{"target", "args", "daemon", "name"};
        object waiter = call_kw(getattr(global("threading"_id), "Thread"_id), kw, handle(wait),
                                tuple(waits, monotonic() + kJoinBound + kJoinSlack, loop, future), true,
                                "stop-processors");
        call_method(waiter, "start"_id);
        co_await future;
    }
    // Named, so that what stays behind with its client and loop is never silent.
    std::string names;
    long long count = 0;
    for (object unique_id : iterate(records)) {
        if (!thread_alive(getattr(item(records, unique_id), "thread"_id))) continue;
        // A few of them: the count says how many.
        if (++count > static_cast<long long>(kQuotedItems)) {
            if (count == static_cast<long long>(kQuotedItems) + 1) names += ", ...";
            continue;
        }
        if (count > 1) names += ", ";
        names += shown(unique_id);
    }
    if (count > 0)
        logger.warning_text([&] {
            return cat("Stopped with ", count, " processor(s) left running in a handler that has not returned: ", names,
                       " (each keeps its thread, event loop and Redis client until its handler returns)");
        });
    raise_first(errors);
}

// ------------------------------------------------------------ creation --

object detect_new_unique_id(handle self, object message) {
    object unique_id = getattr(message, "unique_id"_id);
    if (unique_id.is_none() || !truthy(unique_id)) return none();
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object ids = getattr(self, "unique_ids"_id);
    if (contains(ids, unique_id)) return none();
    add(ids, unique_id);
    // Its processor starts reading at this entry, not at the stream's start.
    if (object entry_id = getattr_opt(message, "message_id"_id); entry_id.is_valid() && is_str(entry_id))
        keep_latest(getattr(self, "_processor_triggers"_id), unique_id, entry_id, kMaxTriggersKept);
    return unique_id;
}

namespace {
// The id just before a stream id ("<ms>-<seq>"), or a null object for a text
// that is no id: a group created there delivers that entry first.
object id_before(handle entry_id) {
    const std::string id = utf8(entry_id);
    if (compare_stream_ids(id, "0-0") < 0) return object();  // not an id
    const auto dash = id.find('-');
    const unsigned long long ms = std::stoull(id.substr(0, dash));
    const unsigned long long seq = dash == std::string::npos ? 0 : std::stoull(id.substr(dash + 1));
    if (seq > 0) return py(cat(ms, "-", seq - 1));
    if (ms > 0) return py(cat(ms - 1, "-18446744073709551615"));
    return py("0");
}

// Where a new processor group of the node's input stream starts: before the
// entry its id was reported for, or after the newest entry the node's own
// loop read, whichever is older; the stream's start when neither is known.
// Either way its first read is at most the node's own backlog away, however
// long the stream's history.
object group_start_for(handle self, handle trigger) {
    object start;
    if (trigger.is_valid()) start = id_before(trigger);
    object mark = read_mark(self, getattr(self, "input_topic"_id));
    if (!mark.is_none()) {
        object read = item_at(mark, 0);
        if (!start.is_valid() || compare_stream_ids(utf8(read), utf8(start)) < 0) start = read;
    }
    return start.is_valid() ? start : py("0");
}

// A processor record and its started daemon thread, registered under the unique id.
void start_processor(handle self, handle unique_id) {
    object hex = getattr(call(getattr(global("uuid"_id), "uuid4"_id)), "hex"_id);
    std::string consumer = cat(getattr(self, "consumer_name"_id), "-", unique_id, "-", utf8(hex).substr(0, 8));
    object processor = call(global("ProcessorInstance"_id), unique_id, consumer);
    static const KwNames kw{"target", "args", "daemon", "name"};
    object thread = call_kw(getattr(global("threading"_id), "Thread"_id), kw, getattr(self, "_run_processor"_id),
                            tuple(processor), true, cat("processor-", unique_id));
    setattr(processor, "thread"_id, thread);
    setattr(processor, "is_running"_id, true);
    // Fixed now, not when the thread gets to it: an entry written once the
    // creation has returned comes after it.
    object starts = getattr(self, "_processor_group_starts"_id);
    object triggers = getattr(self, "_processor_triggers"_id);
    object trigger = get(triggers, unique_id);
    if (trigger.is_valid()) del_item(triggers, unique_id);
    object key = getattr(processor, "consumer_name"_id);
    set_item(starts, key, group_start_for(self, trigger));
    object endings = getattr(self, "_processor_endings"_id);
    object event = getattr(global("threading"_id), "Event"_id);
    set_item(endings, key, tuple(call(event), call(event)));
    auto started = attempt_now([&] { call_method(thread, "start"_id); });
    if (!started) {
        del_item(starts, key);
        del_item(endings, key);
        started.error().rethrow();
    }
    set_item(getattr(self, "processors"_id), unique_id, processor);
}
}  // namespace

namespace {
// Whether a stop has let the processor's id go: its loop has ended and it is
// only removing its group and closing.
bool let_go(handle self, handle processor) {
    object ending = get(getattr(self, "_processor_endings"_id), getattr(processor, "consumer_name"_id));
    return ending.is_valid() && truthy(call_method(item_at(ending, 1), "is_set"_id));
}

// Whether a processor of `unique_id` that a stop left running is still alive
// (one that has ended is forgotten). Under the lock.
bool earlier_one_running(handle self, handle unique_id) {
    object left = getattr(self, "_processors_left_running"_id);
    object earlier = get(left, unique_id);
    if (!earlier.is_valid()) return false;
    if (thread_alive(getattr(earlier, "thread"_id))) return true;
    del_item(left, unique_id);
    return false;
}
}  // namespace

Task<object> create_processor_for_unique_id(object self, Text unique_id) {
    // Never suspends: the lock is held across the registry test, the thread
    // start and the registration. Nothing under it waits for a thread.
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    if (object registered = get(getattr(self, "processors"_id), unique_id);
        registered.is_valid() && !let_go(self, registered)) {
        logger.debug_text([&] { return cat("Processor for ", shown(unique_id), " already exists"); });
        co_return py(true);
    }
    // Refused rather than waited for (the loop would wait on a handler that
    // may never return) or queued (the creation would then happen with no
    // caller to hear of it): two processors of one id would share its group.
    // The id is reported again by _detect_new_unique_id, so its next message
    // asks again.
    if (earlier_one_running(self, unique_id)) {
        call_method(getattr(self, "unique_ids"_id), "discard"_id, unique_id);
        logger.error_text([&] {
            return cat("Failed to create processor for ", shown(unique_id),
                       ": the processor stopped before it is still "
                       "running (its handler has not returned)");
        });
        co_return py(false);
    }
    auto started = attempt_now([&] { start_processor(self, unique_id); });
    if (!started) {
        logger.error_text(
            [&] { return cat("Failed to create processor for ", shown(unique_id), ": ", started.error().text()); });
        co_return py(false);
    }
    logger.debug_text([&] { return cat("Created processor for unique ID: ", shown(unique_id)); });
    co_return py(true);
}

namespace {
// The processor's own event loop runs its main loop; an ordinary error is logged.
void run_on_own_loop(handle self, handle processor, handle unique_id, object& loop) {
    loop = call(getattr(global("asyncio"_id), "new_event_loop"_id));
    call(getattr(global("asyncio"_id), "set_event_loop"_id), loop);
    setattr(call(getattr(global("threading"_id), "current_thread"_id)), "name"_id, cat("StreamHub-", unique_id));
    call_method(loop, "run_until_complete"_id, invoke(self, "_processor_main_loop"_id, processor));
}
}  // namespace

object run_processor(handle self, object processor) {
    object unique_id = getattr(processor, "unique_id"_id);
    logger.debug_text([&] { return cat("Starting processor for unique ID: ", shown(unique_id)); });
    object loop;
    std::optional<CaughtError> leaving;  // a cancellation, interrupt or exit request
    try {
        auto ran = attempt_now([&] { run_on_own_loop(self, processor, unique_id, loop); });
        if (!ran)
            logger.error_text(
                [&] { return cat("Error in processor ", shown(unique_id), ": ", error_text(ran.error())); });
    } catch (...) {
        leaving = caught();
    }
    if (loop.is_valid()) {
        try {
            auto closed = attempt_now([&] { call_method(loop, "close"_id); });
            if (!closed)
                logger.error_text([&] {
                    return cat("Error closing loop for processor ", shown(unique_id), ": ", closed.error().text());
                });
        } catch (...) {
            if (!leaving) leaving = caught();
        }
    }
    setattr(processor, "is_running"_id, false);
    logger.debug_text([&] { return cat("Processor for unique ID ", shown(unique_id), " stopped"); });
    // A processor that a stop left running: it has ended now, its client and loop closed.
    object left = getattr_opt(self, "_processors_left_running"_id);
    if (object earlier = left.is_valid() ? get(left, unique_id) : object();
        earlier.is_valid() && earlier.ptr() == processor.ptr()) {
        del_item(left, unique_id);
        logger.info_text([&] {
            return cat("Processor for unique ID ", shown(unique_id),
                       ", left running when it was stopped, has ended; its event loop and Redis client are closed");
        });
    }
    if (leaving) leaving->rethrow();
    return none();
}

// ------------------------------------------------------ processor loop --

namespace {

// Handles one entry of the processor stream: acknowledged when handled, or
// skipped as another unique id's.
Task<void> handle_processor_entry(object self, object processor, object client, object stream, object group,
                                  object entry_id, object fields) {
    object unique_id = getattr(processor, "unique_id"_id);
    // An empty routing id stays the empty text: it serves only the routing test.
    DecodedEntry e = decode_stream_entry(entry_id, fields, EmptyId::Kept);
    if (!equal(e.unique_id, unique_id)) {
        co_await call_method(client, "xack"_id, stream, group, entry_id);
        co_return;
    }
    e.unique_id = unique_id;
    object message = make_event_message(e);
    object result = co_await invoke_async(self, "_process_message_in_thread"_id, message, processor);
    if (!result.is_none()) {
        static const KwNames pkw{"correlation_id", "redis_client"};
        co_await invoke_async_kw(self, "_publish_message_in_thread"_id, pkw, result,
                                 getattr(message, "correlation_id"_id), client);
    }
    co_await call_method(client, "xack"_id, stream, group, entry_id);
    setattr(processor, "message_count"_id, plus(getattr(processor, "message_count"_id), 1));
    setattr(processor, "last_activity"_id, py(wall_clock()));
}

Task<void> processor_entry(object self, object processor, object client, object stream, object group, object entry_id,
                           object fields) {
    auto handled = co_await attempt(handle_processor_entry(self, processor, client, stream, group, entry_id, fields));
    if (handled) co_return;
    handled.error().print_traceback();
    // A failed entry is activity too: else a processor whose every entry fails is never idle, and ids sent only
    // such entries would each keep a thread for good.
    setattr(processor, "last_activity"_id, py(wall_clock()));
    object unique_id = getattr(processor, "unique_id"_id);
    logger.error_text([&] {
        return cat("Error processing message in processor ", shown(unique_id), ": ", error_text(handled.error()));
    });
    // A failed entry is acknowledged too; a failure of that goes to the cycle's guard.
    co_await call_method(client, "xack"_id, stream, group, entry_id);
}

// One read of the processor's group (one entry, blocking at most 1 ms, so a
// cleared run flag is seen at once), each entry handled in turn.
Task<void> processor_read(object self, object processor, object client, object stream, object group, object* mark) {
    static const KwNames rkw{"count", "block"};
    object streams = DictBuilder().set(stream.ptr(), ">").done();
    object read = co_await call_method_kw(client, "xreadgroup"_id, rkw, group, getattr(processor, "consumer_name"_id),
                                          streams, 1, 1);
    for (object pair : iterate(read)) {
        auto [stream_name, entries] = unpack<2>(pair);
        for (object entry : iterate(entries)) {
            auto [entry_id, fields] = unpack<2>(entry);
            *mark = tuple(field_text(entry_id), fields);
            co_await processor_entry(self, processor, client, stream, group, entry_id, fields);
        }
    }
}

// Where the processor's group starts: as its creation fixed it, else (a
// record made by the caller) where a creation now would start it.
object take_group_start(handle self, handle processor) {
    object starts = getattr(self, "_processor_group_starts"_id);
    object key = getattr(processor, "consumer_name"_id);
    object start = get(starts, key);
    if (!start.is_valid()) return group_start_for(self, object());
    del_item(starts, key);
    return start;
}

// Connects, makes the processor's own group, and reads until the processor
// or the node stops; a failed cycle is logged and followed by a pause.
Task<void> open_processor_client(object url, object* client) {
    *client = call(getattr(global("redis_util"_id), "async_client_from_url"_id), url);
    co_await call_method(*client, "ping"_id);
}

Task<void> processor_serve(object self, object processor, object* client) {
    object unique_id = getattr(processor, "unique_id"_id);
    object url = getattr(self, "redis_url"_id);
    auto opened = co_await attempt(open_processor_client(url, client));
    if (!opened) shown_connection_error(opened.error(), url).rethrow();
    logger.debug_text([&] { return cat("Processor ", shown(unique_id), " connected to Redis"); });
    object stream = getattr(self, "input_topic"_id);
    object group = py(cat(getattr(self, "consumer_group"_id), "-", unique_id));
    co_await create_group(*client, stream, group, take_group_start(self, processor));
    // The newest entry read (at first, the group's last delivered one): a lost group starts again after it.
    auto started = co_await attempt(group_start_mark(*client, stream, group));
    object mark = started ? started.value() : none();
    while (truthy(getattr(processor, "is_running"_id)) && truthy(getattr(self, "_is_running"_id))) {
        auto cycle = co_await attempt(processor_read(self, processor, *client, stream, group, &mark));
        if (cycle) continue;
        logger.error_text(
            [&] { return cat("Error in processor ", shown(unique_id), " main loop: ", error_text(cycle.error())); });
        if (group_missing(cycle.error())) {
            log_group_gone(logger, "", group, cat("'", stream, "'"));
            auto restart = co_await attempt(restart_id(*client, stream, mark));
            object start = restart ? restart.value() : py("0");
            auto again = co_await attempt(create_group(*client, stream, group, start));
            if (again) continue;
        }
        co_await call(getattr(global("asyncio"_id), "sleep"_id), 1);
    }
}

// Removes the processor's group when it holds nothing of the processor's id
// that is unanswered: no pending entry, and none of the id after the last
// one it delivered. Told and done by the server at once, so no entry comes in
// between; one that comes after finds the id let go, and its detection makes
// a new processor starting there. A group that holds more is kept for
// the next processor of the id, which reads on where it stands.
constexpr const char* kRetireGroup = R"lua(
local delivered = nil
for _, info in ipairs(redis.call('XINFO', 'GROUPS', KEYS[1])) do
  local fields = {}
  for i = 1, #info, 2 do fields[info[i]] = info[i + 1] end
  if fields['name'] == ARGV[1] then
    if tonumber(fields['pending']) ~= 0 then return 0 end
    delivered = fields['last-delivered-id']
  end
end
if not delivered then return -1 end
local most = tonumber(ARGV[3])
local after = redis.call('XRANGE', KEYS[1], delivered, '+', 'COUNT', most + 1)
if #after > most then return 0 end
for _, entry in ipairs(after) do
  if entry[1] ~= delivered then
    local routing = ''
    local fields = entry[2]
    for i = 1, #fields, 2 do
      if fields[i] == 'unique_id' then routing = fields[i + 1] end
    end
    if routing == ARGV[2] then return 0 end
  end
end
redis.call('XGROUP', 'DESTROY', KEYS[1], ARGV[1])
return 1
)lua";
// Entries after the group's last delivered one that retiring looks through;
// a group further behind is kept.
constexpr long long kRetireLookahead = 1000;
Task<void> retire_group(object self, object processor, object client) {
    object unique_id = getattr(processor, "unique_id"_id);
    object stream = getattr(self, "input_topic"_id);
    object group = py(cat(getattr(self, "consumer_group"_id), "-", unique_id));
    auto retired = co_await attempt(
        [&] { return call_method(client, "eval"_id, kRetireGroup, 1, stream, group, unique_id, kRetireLookahead); });
    if (!retired) {
        logger.debug_text([&] {
            return cat("Processor ", shown(unique_id), " kept its group '", group, "': ", retired.error().text());
        });
        co_return;
    }
    logger.debug_text([&] {
        if (equal(retired.value(), py(1)))
            return cat("Processor ", shown(unique_id), " removed its group '", group, "'");
        return cat("Processor ", shown(unique_id), " kept its group '", group, "': it holds unanswered entries");
    });
}

Task<object> close_processor_client(object client) {
    co_await call_method(client, "aclose"_id);
    co_return none();
}

}  // namespace

Task<object> processor_main_loop(object self, object processor) {
    object unique_id = getattr(processor, "unique_id"_id);
    object client;
    auto served = co_await settle(processor_serve(self, processor, &client));
    std::optional<CaughtError> leaving;  // what ended the loop other than a stop
    if (!served) leaving = served.error();
    // Stopped (on demand, by the idle clean-up, by the node's stop): once the
    // stop has let its id go, its group goes.
    object endings = getattr(self, "_processor_endings"_id);
    object ending = get(endings, getattr(processor, "consumer_name"_id));
    if (ending.is_valid()) call_method(item_at(ending, 0), "set"_id);
    const bool asked_to_end = !truthy(getattr(processor, "is_running"_id)) || !truthy(getattr(self, "_is_running"_id));
    if (served && client.is_valid() && asked_to_end && ending.is_valid() &&
        truthy(call_method(item_at(ending, 1), "wait"_id, kJoinBound))) {
        auto retired = co_await settle(retire_group(self, processor, client));
        if (!retired && !retired.error().ordinary()) leaving = retired.error();
        if (!retired && retired.error().ordinary())
            logger.debug_text(
                [&] { return cat("Processor ", shown(unique_id), " kept its group: ", retired.error().text()); });
    }
    if (ending.is_valid()) call_method(endings, "pop"_id, getattr(processor, "consumer_name"_id), none());
    if (client.is_valid() && truthy(client)) {
        auto closed = co_await settle(close_processor_client(client));
        if (!closed && !closed.error().ordinary() && !leaving) leaving = closed.error();
        if (!closed && closed.error().ordinary())
            logger.error_text([&] {
                return cat("Error closing Redis client for processor ", shown(unique_id), ": ", closed.error().text());
            });
    }
    if (leaving) leaving->rethrow();
    co_return none();
}

Task<object> process_message_in_thread(object, object event_msg, object processor) {
    co_return DictBuilder()
        .set("processed"_id, true)
        .set("message_id"_id, getattr(event_msg, "message_id"_id))
        .set("unique_id"_id, getattr(event_msg, "unique_id"_id))
        .set("original_data"_id, getattr(event_msg, "data"_id))
        .set("timestamp"_id, wall_clock())
        .set("processor"_id, getattr(processor, "consumer_name"_id))
        .done();
}

Task<object> publish_message_in_thread(object self, Dict data, OptText correlation_id, object redis_client) {
    if (redis_client.is_none() || !truthy(redis_client)) co_return py("");
    object fields = entry_fields(data, correlation_id, none());
    object entry_id = co_await call_method(redis_client, "xadd"_id, getattr(self, "output_topic"_id), fields);
    co_return field_text(entry_id);
}

}  // namespace streamhub::ops
