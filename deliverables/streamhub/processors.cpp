// StreamHub: the registry of per-unique-id processors, the idle clean-up
// thread, and the processors themselves (each a daemon thread with an event
// loop and a Redis client of its own).
//
// How one processor of an id hands over to the next, so that no entry of the
// id falls between them and none is answered by both:
// - A stop asks the processor to end. Once its loop has ended, the stop lets
//   its id go (a message of the id then makes a new processor), and then the
//   processor removes its group if the group holds nothing of its id that is
//   unanswered, in one step on the server. The node keeps where the removed
//   group stood: the next processor of the id starts after it.
// - A group that still holds entries of its id is kept: they came while the
//   processor was ending, before its id was let go, so no message reports the
//   id again. A processor the idle clean-up stopped then goes on reading them,
//   unless a new processor of its id came meanwhile, which reads on where the
//   group stands. One stopped on demand or by the node's stop leaves them to
//   the next processor of its id.
// - A processor reads its group only once the one before it has settled, and
//   begins by taking back the group's pending entries (those its predecessor
//   left included), answering those whose reply is not on the output stream.
#include "streamhub.hpp"

#include <algorithm>
#include <optional>

namespace streamhub {

void ask_processor_to_end(handle processor) { setattr(processor, "is_running"_id, false); }

object new_failure_counts() {
    object counts = call(import_attr("types", "SimpleNamespace"));
    for (const Attribute& row : {kReadFailures, kReadFailuresLogged, kReadFailureLoggedAt, kReadFailureText})
        setattr(counts, row.name.id(),
                row.start == Start::Zero        ? py(0)
                : row.start == Start::ZeroFloat ? py(0.0)
                                                : none());
    setattr(counts, "lock"_id, call(getattr(global("threading"_id), "Lock"_id)));
    setattr(counts, "told"_id, new_set());     // the texts told at once in this run of failures
    setattr(counts, "failing"_id, new_set());  // consumer names of the processors whose last cycle failed
    return counts;
}

}  // namespace streamhub

namespace streamhub::ops {

namespace {

// Ids a log line names: the first few, then "...", with how many there were.
struct NamedIds {
    std::string text;
    long long count = 0;
    void add(handle id) {
        ++count;
        if (count <= static_cast<long long>(kQuotedItems))
            text += cat(count > 1 ? ", " : "", shown(id));
        else if (count == static_cast<long long>(kQuotedItems) + 1)
            text += ", ...";
    }
};

// How long a stop waits for a processor's thread to end.
constexpr double kJoinBound = 5.0;
// What a stop of several processors at once allows beyond that bound for the
// threads that join them to start and finish.
constexpr double kJoinSlack = 0.5;
// How often a stop looks whether the thread it waits for has ended without
// telling (one that never ran the main loop).
constexpr double kEndingPoll = 0.05;
// Ids reported by _detect_new_unique_id whose processor is not created yet:
// the newest ones are kept with the entry they came with. As many ids are
// kept with where their removed group stood.
constexpr Py_ssize_t kMaxTriggersKept = 10000;
// How long a processor's read waits for a new entry on the server. A read of
// 1 ms made every idle processor poll: a hundred of them held the GIL for
// good, starving the node's loop and each other. A stop sees the cleared run
// flag after this long at most.
constexpr long long kProcessorBlockMs = 100;
// Entries a processor's read takes at most. Every processor reads the whole
// stream: with one entry a read, each entry cost every processor a read and
// an acknowledgement, and with many ids the processors fell behind for good.
// A processor that is behind now catches up in a few reads.
constexpr long long kProcessorReadCount = 100;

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

// ------------------------------------------------------------ hand-over --

// The hand-over between a stop and the processor it stops (a list, kept in
// `_processor_endings` under the processor's consumer name from its creation
// until a stop has removed it): the events its loop has ended, a stop let its
// id go, it has settled (removed or kept its group); whether it went on
// reading instead of ending; whether the idle clean-up stopped it.
enum HandOff : Py_ssize_t { kLoopEnded, kLetGo, kSettled, kWentOn, kIdleStop };

object new_hand_off() {
    object event = getattr(global("threading"_id), "Event"_id);
    return list_of(tuple(call(event), call(event), call(event), false, false));
}

object hand_off_of(handle self, handle processor) {
    return get(getattr(self, "_processor_endings"_id), getattr(processor, "consumer_name"_id));
}

bool told(handle hand_off, HandOff part) { return truthy(call_method(item_at(hand_off, part), "is_set"_id)); }
void tell(handle hand_off, HandOff part) { call_method(item_at(hand_off, part), "set"_id); }
bool wait_for(handle hand_off, HandOff part, double timeout) {
    return truthy(call_method(item_at(hand_off, part), "wait"_id, std::max(0.0, timeout)));
}
// Waits until `part` is told, the thread has ended or the deadline has passed.
void wait_until_told(handle hand_off, HandOff part, handle thread, double deadline) {
    while (thread_alive(thread) && !wait_for(hand_off, part, kEndingPoll) && monotonic() < deadline) {
    }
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

bool is_registered(handle self, handle unique_id, handle processor) {
    object registered = get(getattr(self, "processors"_id), unique_id);
    return registered.is_valid() && registered.ptr() == processor.ptr();
}

}  // namespace

// ------------------------------------------------------------ registry --

// The lock guards the registry only: the waits run without it, so creation,
// detection, the statistics and the sweep's selection (the node's own loop
// among their callers) never wait behind a thread that does not end.
object stop_processor(handle self, Text unique_id) {
    object lock = getattr(self, "processor_lock"_id);
    object processor;
    object thread;
    object hand_off;  // of a processor that runs the main loop
    {
        ThreadLockHold guard(lock);
        processor = get(getattr(self, "processors"_id), unique_id);
        if (!processor.is_valid()) return none();
        ask_processor_to_end(processor);
        thread = getattr(processor, "thread"_id);
        hand_off = hand_off_of(self, processor);
        if (hand_off.is_valid() && contains(getattr(self, "_sweeping"_id), unique_id))
            set_item(hand_off, py(kIdleStop), py(true));
    }
    const double deadline = monotonic() + kJoinBound;
    if (hand_off.is_valid()) {
        wait_until_told(hand_off, kLoopEnded, thread, deadline);
        {
            // Its id is let go once its loop has ended: a message of the id
            // that comes now makes a new processor, which reads once this one
            // has settled. One still in its handler is no longer registered,
            // so that no new processor of its id reads beside it.
            ThreadLockHold guard(lock);
            const bool current = is_registered(self, unique_id, processor);
            if (current) call_method(getattr(self, "unique_ids"_id), "discard"_id, unique_id);
            if (!told(hand_off, kLoopEnded) && thread_alive(thread)) {
                if (current) del_item(getattr(self, "processors"_id), unique_id);
                set_item(getattr(self, "_processors_left_running"_id), unique_id, processor);
            }
            tell(hand_off, kLetGo);
        }
        wait_until_told(hand_off, kSettled, thread, deadline);
        if (!truthy(item_at(hand_off, kWentOn)) && thread_alive(thread)) join(thread, deadline - monotonic());
    } else if (thread_alive(thread)) {
        join(thread, kJoinBound);
    }
    const bool alive = thread_alive(thread);
    {
        ThreadLockHold guard(lock);
        if (hand_off.is_valid() && truthy(item_at(hand_off, kWentOn))) {
            // Its group holds entries of its id that nobody else reads: it goes on.
            logger.debug_text([&] {
                return cat("Processor for unique ID ", shown(unique_id),
                           " goes on: its group holds entries of its id that it has not answered");
            });
            return none();
        }
        object processors = getattr(self, "processors"_id);
        // Another stop of the same id may have removed it already, or a new
        // processor of the id taken its place.
        if (is_registered(self, unique_id, processor)) del_item(processors, unique_id);
        if (!hand_off.is_valid() && !contains(processors, unique_id))
            call_method(getattr(self, "unique_ids"_id), "discard"_id, unique_id);
        // One left running keeps its hand-over: it settles once its handler has returned.
        if (!alive)
            call_method(getattr(self, "_processor_endings"_id), "pop"_id, getattr(processor, "consumer_name"_id),
                        none());
        else  // remembered until it ends: no new processor of its id reads beside it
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

namespace {
// The stops of the sweep; the ids are marked as stopped for being idle
// meanwhile.
void stop_idle(handle self, handle idle) {
    if (length(idle) == 1) {
        invoke(self, "_stop_processor"_id, item_at(idle, 0));
        return;
    }
    ask_to_end(self, idle);
    object errors = new_list();
    join_until(start_stoppers(self, idle, errors), monotonic() + kJoinBound + kJoinSlack);
    raise_first(errors);
}
}  // namespace

object cleanup_idle_processors(handle self) {
    object now = py(wall_clock());
    object idle = new_list();
    object lock = getattr(self, "processor_lock"_id);
    object sweeping = getattr(self, "_sweeping"_id);
    {
        // Only the selection holds the lock; the stops below join without it.
        ThreadLockHold guard(lock);
        object processors = getattr(self, "processors"_id);
        object timeout = getattr(self, "processor_idle_timeout"_id);
        for (object unique_id : iterate(list_of(processors))) {
            object last = getattr(item(processors, unique_id), "last_activity"_id);
            // A processor that has handled no message yet is left to a stop.
            if (last.is_none()) continue;
            if (less(timeout, minus(now, last))) {
                append(idle, unique_id);
                add(sweeping, unique_id);
            }
        }
    }
    if (length(idle) == 0) return none();
    for (object unique_id : iterate(idle))
        logger.debug_text([&] { return cat("Cleaning up idle processor for unique ID: ", shown(unique_id)); });
    auto stopped = attempt_now([&] { stop_idle(self, idle); });
    {
        ThreadLockHold guard(lock);
        for (object unique_id : iterate(idle)) call_method(sweeping, "discard"_id, unique_id);
    }
    stopped.rethrow_error();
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

// The registered processors not in `records` yet, each asked to end and added to it.
object ask_all_to_end(handle self, handle records) {
    object ids = new_list();
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object processors = getattr(self, "processors"_id);
    for (object unique_id : iterate(list_of(processors))) {
        object processor = item(processors, unique_id);
        if (object known = get(records, unique_id); known.is_valid() && known.ptr() == processor.ptr()) continue;
        ask_processor_to_end(processor);
        set_item(records, unique_id, processor);
        append(ids, unique_id);
    }
    return ids;
}

// Every join runs on a thread of its own, all at once; the loop waits for
// them without blocking, until `deadline`.
Task<void> await_threads(object waits, double deadline) {
    if (length(waits) == 0) co_return;
    static PyObject* wait = function<&wait_then_resolve>(kModule, "wait_then_resolve", arg("deadline"), arg("loop"),
                                                         arg("future"))
                                .release()
                                .ptr();
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    object future = call_method(loop, "create_future"_id);
    static const KwNames kw{"target", "args", "daemon", "name"};
    object waiter = call_kw(getattr(global("threading"_id), "Thread"_id), kw, handle(wait),
                            tuple(waits, deadline, loop, future), true, "stop-processors");
    call_method(waiter, "start"_id);
    co_await future;
}

}  // namespace

Task<void> stop_processors(object self) {
    object records = new_dict();
    object ids = ask_all_to_end(self, records);
    if (object wakeup = getattr(self, "_cleanup_wakeup"_id); !wakeup.is_none()) call_method(wakeup, "set"_id);
    object errors = new_list();
    object waits = start_stoppers(self, ids, errors);
    if (object cleanup = getattr(self, "_cleanup_thread"_id); thread_alive(cleanup)) append(waits, cleanup);
    const double deadline = monotonic() + kJoinBound + kJoinSlack;
    co_await await_threads(waits, deadline);
    // Processors made meanwhile (the loop's last batch, a message of an id
    // whose processor was ending) are stopped too, within the same bound.
    if (object later = ask_all_to_end(self, records); length(later) > 0)
        co_await await_threads(start_stoppers(self, later, errors), std::max(deadline, monotonic() + kJoinSlack));
    // Named, so that what stays behind with its client and loop is never silent.
    NamedIds left;
    for (object unique_id : iterate(records))
        if (thread_alive(getattr(item(records, unique_id), "thread"_id))) left.add(unique_id);
    if (left.count > 0)
        logger.warning_text([&] {
            return cat("Stopped with ", left.count,
                       " processor(s) left running in a handler that has not returned: ", left.text,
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
// long the stream's history. (Not before where the id's last group stood
// when it was removed: see take_group_start.)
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

// The server's records, by unique id, of the processor groups of the node's
// input stream: those that are there (a node that starts makes their
// processors again, so what they hold unanswered is answered after a stop or
// a kill), and where removed ones stood (a processor of the id in another
// process starts after it too).
object live_groups_key(handle self) {
    return py(cat(getattr(self, "input_topic"_id), ":", getattr(self, "consumer_group"_id), ":processor-groups"));
}
object retired_key(handle self) {
    return py(
        cat(getattr(self, "input_topic"_id), ":", getattr(self, "consumer_group"_id), ":retired-processor-groups"));
}

// A processor record and its started daemon thread, registered under the
// unique id; `before` is the hand-over of the processor of the id that it
// follows (one whose id a stop has let go), or a null object.
void start_processor(handle self, handle unique_id, handle before) {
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
    // The node's loop leaves that entry pending in its own group (not to be
    // claimed back either) until this processor's group holds it: a process
    // that ends or is killed before then leaves it for the next one.
    if (trigger.is_valid()) add(getattr(self, "_answering"_id), trigger);
    object key = getattr(processor, "consumer_name"_id);
    set_item(starts, key,
             tuple(group_start_for(self, trigger), trigger.is_valid() ? trigger : none(),
                   before.is_valid() ? before : none()));
    object endings = getattr(self, "_processor_endings"_id);
    set_item(endings, key, new_hand_off());
    auto started = attempt_now([&] { call_method(thread, "start"_id); });
    if (!started) {
        del_item(starts, key);
        del_item(endings, key);
        if (trigger.is_valid()) call_method(getattr(self, "_answering"_id), "discard"_id, trigger);
        started.error().rethrow();
    }
    set_item(getattr(self, "processors"_id), unique_id, processor);
}

// Whether a stop has let the processor's id go: its loop has ended and it is
// only removing its group and closing.
bool let_go(handle self, handle processor) {
    object hand_off = hand_off_of(self, processor);
    return hand_off.is_valid() && told(hand_off, kLetGo);
}

// Whether a processor of `unique_id` that a stop left running is still alive
// (one that has ended is forgotten). Under the lock.
bool earlier_one_running(handle self, handle unique_id) {
    object left = getattr(self, "_processors_left_running"_id);
    object earlier = get(left, unique_id);
    if (!earlier.is_valid()) return false;
    if (thread_alive(getattr(earlier, "thread"_id))) return true;
    del_item(left, unique_id);
    call_method(getattr(self, "_processor_endings"_id), "pop"_id, getattr(earlier, "consumer_name"_id), none());
    return false;
}
}  // namespace

Task<object> create_processor_for_unique_id(object self, Text unique_id) {
    // Never suspends: the lock is held across the registry test, the thread
    // start and the registration. Nothing under it waits for a thread.
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object registered = get(getattr(self, "processors"_id), unique_id);
    if (registered.is_valid() && !let_go(self, registered)) {
        // It reads the entry the id was reported for (or has read it).
        call_method(getattr(self, "_processor_triggers"_id), "pop"_id, unique_id, none());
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
    object before = registered.is_valid() ? hand_off_of(self, registered) : object();
    auto started = attempt_now([&] { start_processor(self, unique_id, before); });
    if (!started) {
        logger.error_text(
            [&] { return cat("Failed to create processor for ", shown(unique_id), ": ", started.error().text()); });
        co_return py(false);
    }
    logger.debug_text([&] { return cat("Created processor for unique ID: ", shown(unique_id)); });
    co_return py(true);
}

Task<void> resume_processors(object self) {
    object client = getattr(self, "redis_client"_id);
    object key = live_groups_key(self);
    object stream = getattr(self, "input_topic"_id);
    auto recorded = co_await attempt([&] { return call_method(client, "hkeys"_id, key); });
    object groups = new_set();
    std::optional<CaughtError> failed;
    if (!recorded) {
        failed = recorded.error();
    } else if (length(recorded.value()) > 0) {
        auto infos = co_await attempt([&] { return call_method(client, "xinfo_groups"_id, stream); });
        if (!infos)
            failed = infos.error();
        else
            for (object info : iterate(infos.value())) add(groups, field_text(get(info, py("name"))));
    }
    if (failed) {
        // Told when the server failed it; a stand-in client without the
        // commands (a test's) has no processors to resume.
        const bool told = connection_lost(*failed) || failed->matches(global("ResponseError"_id));
        logger.text(told ? Level::Warning : Level::Debug, [&] {
            return cat("Could not look for the processor groups a node before this one left on '", stream,
                       "': ", failed->text(), " (their ids' entries are answered once a message of the id comes)");
        });
        co_return;
    }
    NamedIds resumed, gone;
    object forget = new_list();
    for (object field : iterate(recorded.value())) {
        object unique_id = field_text(field);
        if (!contains(groups, py(cat(getattr(self, "consumer_group"_id), "-", unique_id)))) {
            // Removed by hand, or lost with a server that lost its data: what
            // it held of its id unanswered is not answered.
            append(forget, field);
            if (is_str(unique_id)) gone.add(unique_id);  // else not a name this node writes
            continue;
        }
        if (!truthy(getattr(self, "_is_running"_id))) break;  // stopped meanwhile: left to the next node
        {
            ThreadLockHold guard(getattr(self, "processor_lock"_id));
            add(getattr(self, "unique_ids"_id), unique_id);  // reported: its messages make no second one
        }
        auto made = co_await attempt(invoke_async(self, "_create_processor_for_unique_id"_id, unique_id));
        if (!made || !truthy(made.value())) continue;  // told by the creation
        {
            // Idle from now on: one with nothing of its id to answer is stopped as any other.
            ThreadLockHold guard(getattr(self, "processor_lock"_id));
            object processor = get(getattr(self, "processors"_id), unique_id);
            if (processor.is_valid() && getattr(processor, "last_activity"_id).is_none())
                setattr(processor, "last_activity"_id, py(wall_clock()));
        }
        resumed.add(unique_id);
    }
    if (resumed.count > 0)
        logger.info_text([&] {
            return cat("Resumed the processors of ", resumed.count,
                       " unique id(s) whose groups a node before this one left: ", resumed.text);
        });
    if (gone.count > 0)
        logger.warning_text([&] {
            return cat("The processor groups of ", gone.count, " unique id(s) that a node before this one left on '",
                       stream,
                       "' are gone (removed by hand, or lost by the server): entries of those ids that they held "
                       "unanswered, read or not, are not answered: ",
                       gone.text);
        });
    // A thousand at a time, so a record grown huge costs a few requests, not one each.
    object slice = new_list();
    Py_ssize_t left = length(forget);
    for (object field : iterate(forget)) {
        append(slice, field);
        if (--left > 0 && length(slice) < 1000) continue;
        co_await attempt(
            [&] { return call_with(getattr(client, "hdel"_id), plus(tuple(key), tuple_of(slice)), handle()); });
        slice = new_list();
    }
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
        call_method(getattr(self, "_processor_endings"_id), "pop"_id, getattr(processor, "consumer_name"_id), none());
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

// Claimed entries per page while a processor takes back its pending entries.
constexpr long long kClaimPage = 10;

// What one run of a processor's loop keeps (on its own thread).
struct ProcessorRun {
    object unique_id, stream, group, consumer;
    // Entry id -> (reply, correlation id) whose publish met a lost connection
    // or a refusal: published when the entry comes back, unless the output
    // holds it by then.
    object kept = new_dict();
    // Ids of entries handled (answered, or failed and told) whose
    // acknowledgement did not go through: only acknowledged when they come back.
    object done = new_dict();
    // Ids of handled entries whose acknowledgement this user may not send: left alone.
    object refused = new_dict();
    // Taking back the group's pending entries, in one round through them:
    // when the loop starts (what the processor before it left), and after
    // every failure (what a lost answer left).
    bool recovering = true;
    object cursor = none();  // where the round goes on; None before its first page
    object scan = none();    // what the round read of the output
    object mark = none();    // (id, fields) of the newest entry read: a lost group starts again after it
    // The entry the processor was made for, which the node's loop leaves
    // pending in the node's group until the processor's group holds it: the
    // processor acknowledges it there once its group is set up.
    object handed = none();
};

void recover_again(ProcessorRun& run) {
    run.recovering = true;
    run.cursor = none();
}

bool still_running(handle self, handle processor) {
    return truthy(getattr(processor, "is_running"_id)) && truthy(getattr(self, "_is_running"_id));
}

Task<void> pause() { co_await call(getattr(global("asyncio"_id), "sleep"_id), 1); }

// The failures of all processors' loops are told as one run: each text the
// first time at once, the repeats in a summary every few seconds, and a line
// once none of them fails any more.
void note_processor_failure(handle self, const ProcessorRun& run, const std::string& text) {
    object counts = getattr(self, "_processor_failures"_id);
    ThreadLockHold guard(getattr(counts, "lock"_id));
    add(getattr(counts, "failing"_id), run.consumer);
    note_failure(counts, self, logger, cat("Error in processor ", shown(run.unique_id), " main loop"), text,
                 getattr(counts, "told"_id));
}

// A cycle that worked; `ended`: the processor's loop has ended (the run of
// failures ends with the last failing one, without a line when none read again).
void note_processor_success(handle self, const ProcessorRun& run, bool ended = false) {
    object counts = getattr(self, "_processor_failures"_id);
    object failing = getattr(counts, "failing"_id);
    if (!contains(failing, run.consumer)) return;
    ThreadLockHold guard(getattr(counts, "lock"_id));
    call_method(failing, "discard"_id, run.consumer);
    if (length(failing) > 0) return;
    if (ended) {
        setattr(counts, kReadFailures.name.id(), 0);
        setattr(counts, kReadFailureText.name.id(), none());
        call_method(getattr(counts, "told"_id), "clear"_id);
        return;
    }
    end_failures(counts, logger, cat("Processors reading '", getattr(self, "input_topic"_id), "'"),
                 getattr(counts, "told"_id));
}

// The node's recovery lines, summarised as its own are.
void tell_taken_back(handle self, RecoveryLine line, long long count) {
    ThreadLockHold guard(getattr(getattr(self, "_processor_failures"_id), "lock"_id));
    if (count > 0)
        tell_recovery(self, line, count);
    else
        tell_recovery_untold(self);
}

Task<void> acknowledge(object client, ProcessorRun* run, object ids) {
    object args = tuple_of(plus(tuple(run->stream, run->group), tuple_of(ids)));  // xack(stream, group, *ids)
    co_await call_with(getattr(client, "xack"_id), args, handle());
}

// An acknowledgement that did not go through: the entry is only acknowledged
// when it comes back (never, for one this user may not acknowledge).
void left_unacknowledged(ProcessorRun& run, handle id, const CaughtError& error) {
    keep_through_outage(error.matches(global("RedisNoPermissionError"_id)) ? run.refused : run.done, id, none());
    recover_again(run);
}

// An entry that gets no answer (it does not decode, its handler or its
// publish failed): told, and acknowledged.
Task<void> fail_entry(object processor, object client, ProcessorRun* run, object entry_id, object id,
                      CaughtError error) {
    error.print_traceback();
    // A failed entry is activity too: else a processor whose every entry fails is never idle, and ids sent only
    // such entries would each keep a thread for good.
    setattr(processor, "last_activity"_id, py(wall_clock()));
    logger.error_text(
        [&] { return cat("Error processing message in processor ", shown(run->unique_id), ": ", error_text(error)); });
    auto acked = co_await attempt(acknowledge(client, run, list_of(tuple(entry_id))));
    if (!acked) {
        left_unacknowledged(*run, id, acked.error());
        acked.error().rethrow();
    }
}

// Whether an entry decodes and is another id's: it is only acknowledged. One
// that does not decode is failed by answer_entry, whichever id it names.
bool of_other_id(const ProcessorRun& run, handle entry_id, handle fields) {
    // An empty routing id stays the empty text: it serves only the routing test.
    auto routing = attempt_now([&] { return decode_stream_entry(entry_id, fields, EmptyId::Kept).unique_id; });
    return routing && !equal(routing.value(), run.unique_id);
}

// Answers one entry of the processor's group (none of another id: the callers
// acknowledge those in one go) and acknowledges it. A lost connection or a
// refusal on its way out leaves it pending, its reply kept, and fails the
// cycle: the round that follows brings it back, and it is answered once.
Task<void> answer_entry(object self, object processor, object client, ProcessorRun* run, object entry_id,
                        object fields) {
    object id = field_text(entry_id);
    if (length(run->done) > 0 && contains(run->done, id)) {  // handled already: only its acknowledgement is left
        auto acked = co_await attempt(acknowledge(client, run, list_of(tuple(entry_id))));
        if (!acked) {
            left_unacknowledged(*run, id, acked.error());
            acked.error().rethrow();
        }
        del_item(run->done, id);
        co_return;
    }
    auto decoded = attempt_now([&] { return decode_stream_entry(entry_id, fields, EmptyId::Kept); });
    if (!decoded) co_return co_await fail_entry(processor, client, run, entry_id, id, decoded.error());
    DecodedEntry e = decoded.value();
    e.unique_id = run->unique_id;
    object one = list_of(tuple(entry_id));
    auto made = attempt_now([&] { return make_event_message(e); });
    if (!made) co_return co_await fail_entry(processor, client, run, entry_id, id, made.error());
    object message = made.value();
    object correlation_id = getattr(message, "correlation_id"_id);
    object reply;
    if (object kept = get(run->kept, id); kept.is_valid()) {
        reply = item_at(kept, 0);
        del_item(run->kept, id);
    } else {
        auto handled = co_await attempt(invoke_async(self, "_process_message_in_thread"_id, message, processor));
        if (!handled) co_return co_await fail_entry(processor, client, run, entry_id, id, handled.error());
        reply = handled.value();
    }
    if (!reply.is_none()) {
        static const KwNames pkw{"correlation_id", "redis_client"};
        auto published = co_await attempt(
            invoke_async_kw(self, "_publish_message_in_thread"_id, pkw, reply, correlation_id, client));
        if (!published) {
            const CaughtError& error = published.error();
            if (!connection_lost(error) && !write_refused(error))
                co_return co_await fail_entry(processor, client, run, entry_id, id, error);
            // It may have reached the server with only its answer lost: the round looks first.
            keep_through_outage(run->kept, id, tuple(reply, correlation_id));
            recover_again(*run);
            error.rethrow();
        }
    }
    auto acked = co_await attempt(acknowledge(client, run, one));
    if (!acked && !connection_lost(acked.error()) && !write_refused(acked.error()))
        co_return co_await fail_entry(processor, client, run, entry_id, id, acked.error());
    setattr(processor, "message_count"_id, plus(getattr(processor, "message_count"_id), 1));
    setattr(processor, "last_activity"_id, py(wall_clock()));
    if (!acked) {
        left_unacknowledged(*run, id, acked.error());
        acked.error().rethrow();
    }
}

// One page of the round through the group's pending entries, each claim
// after the last: an entry is answered unless its reply is on the output
// stream already (then it is only acknowledged); one of another id, or
// deleted from the stream, is acknowledged. The round ends after its last
// page; the next read reads new entries.
Task<void> take_back(object self, object processor, object client, ProcessorRun* run) {
    if (run->cursor.is_none()) run->scan = new_reply_scan();
    object start = run->cursor.is_none() ? py("0-0") : run->cursor;
    auto claimed = co_await attempt(
        [&] { return autoclaim(client, run->stream, run->group, run->consumer, start, py(kClaimPage)); });
    if (!claimed) {
        // A lost connection or group: tried again after the failure's pause.
        if (recovery_goes_on_after(claimed.error(), logger, "", run->stream)) claimed.error().rethrow();
        run->recovering = false;
        run->cursor = none();
        co_return;
    }
    object reply = claimed.value();
    object next = py("");
    object page = new_list();
    if ((is_list(reply) || is_tuple(reply)) && length(reply) > 1) {
        if (object entries = item_at(reply, 1); !entries.is_none() && truthy(entries)) page = list_of(entries);
        object after = lenient_text(item_at(reply, 0));
        if (!after.is_none() && truthy(after) && !is_text(after, "0-0")) next = after;
    }
    object settled = new_list();  // ids acknowledged without an answer
    object usable = new_list();   // entries for answer_entry, in order
    object to_check = new_list();
    for (object entry : iterate(page)) {
        if (!truthy(entry) || !is_sequence(entry) || length(entry) != 2) continue;
        object entry_id = item_at(entry, 0), fields = item_at(entry, 1);
        object id = field_text(entry_id);
        if (contains(run->refused, id)) continue;
        if (fields.is_none() || !truthy(fields)) {  // deleted from the stream: nothing to answer
            append(settled, entry_id);
            continue;
        }
        if (!contains(run->done, id)) {
            if (of_other_id(*run, entry_id, fields)) {
                append(settled, entry_id);
                continue;
            }
            append(to_check, id);
        }
        append(usable, entry);
    }
    object answered = new_set();
    if (length(to_check) > 0) {
        auto looked = co_await attempt(
            look_for_replies(self, client, run->scan, to_check, 0, reply_names(self, usable)));
        if (!looked) {
            if (connection_lost(looked.error())) looked.error().rethrow();
            logger.debug_text([&] {
                return cat("Processor ", shown(run->unique_id), " could not look for the replies on '",
                           getattr(self, "output_topic"_id), "': ", looked.error().text());
            });
        } else {
            answered = set_of(looked.value().answered);
        }
    }
    for (object entry : iterate(usable))
        if (contains(answered, field_text(item_at(entry, 0)))) append(settled, item_at(entry, 0));
    if (length(settled) > 0) co_await acknowledge(client, run, settled);
    if (length(answered) > 0) {
        for (object id : iterate(answered)) call_method(run->kept, "pop"_id, id, none());
        tell_taken_back(self, RecoveryLine::Answered, static_cast<long long>(length(answered)));
    }
    const long long recovered = static_cast<long long>(length(to_check) - length(answered));
    if (recovered > 0) tell_taken_back(self, RecoveryLine::Recovered, recovered);
    for (object entry : iterate(usable)) {
        if (contains(answered, field_text(item_at(entry, 0)))) continue;
        co_await answer_entry(self, processor, client, run, item_at(entry, 0), item_at(entry, 1));
    }
    run->cursor = next;
    if (length(next) == 0) {
        run->recovering = false;
        run->cursor = none();
        tell_taken_back(self, RecoveryLine::Recovered, 0);
    }
}

// One read of new entries (up to kProcessorReadCount, blocking at most
// kProcessorBlockMs). Those of other ids are acknowledged at once, in one go;
// the processor's own are answered in turn, until it is asked to stop: what
// is left stays pending in its group, for the round of whichever processor
// reads the group next.
Task<void> read_new(object self, object processor, object client, ProcessorRun* run) {
    static const KwNames rkw{"count", "block"};
    object streams = DictBuilder().set(run->stream.ptr(), ">").done();
    object read = co_await call_method_kw(client, "xreadgroup"_id, rkw, run->group, run->consumer, streams,
                                          kProcessorReadCount, kProcessorBlockMs);
    // Taken apart first: a reply that does not unpack fails the cycle with all it gave still pending.
    object entries = new_list();
    for (object pair : iterate(read)) {
        auto [stream_name, got] = unpack<2>(pair);
        for (object entry : iterate(got)) {
            auto [entry_id, fields] = unpack<2>(entry);
            append(entries, tuple(entry_id, fields));
        }
    }
    if (length(entries) == 0) co_return;
    object last = item_at(entries, length(entries) - 1);
    run->mark = tuple(field_text(item_at(last, 0)), item_at(last, 1));
    object others = new_list();
    object own = new_list();
    for (object entry : iterate(entries)) {
        object entry_id = item_at(entry, 0);
        const bool handled = length(run->done) > 0 && contains(run->done, field_text(entry_id));
        if (!handled && of_other_id(*run, entry_id, item_at(entry, 1)))
            append(others, entry_id);
        else
            append(own, entry);
    }
    // A failure goes to the cycle; the round that follows acknowledges them.
    if (length(others) > 0) co_await acknowledge(client, run, others);
    bool first = true;
    for (object entry : iterate(own)) {
        if (!first && !still_running(self, processor)) {
            recover_again(*run);  // a processor that goes on reading takes them back first
            break;
        }
        first = false;
        co_await answer_entry(self, processor, client, run, item_at(entry, 0), item_at(entry, 1));
    }
}

Task<void> processor_cycle(object self, object processor, object client, ProcessorRun* run) {
    if (run->recovering)
        co_await take_back(self, processor, client, run);
    else
        co_await read_new(self, processor, client, run);
}

// The replies kept when the group went with the server's data: their entries
// do not come back, so they are published now, but for those the output
// holds already.
Task<void> publish_kept(object self, object processor, object client, ProcessorRun* run) {
    if (length(run->kept) == 0) co_return;
    object kept = dict_of(run->kept);
    call_method(run->kept, "clear"_id);
    auto looked = co_await attempt(look_for_replies(self, client, new_reply_scan(), list_of(kept), 0));
    if (looked)
        for (const object& id : iterate(looked.value().answered)) del_item(kept, id);
    static const KwNames pkw{"correlation_id", "redis_client"};
    for (object id : iterate(list_of(kept))) {
        auto [reply, correlation_id] = unpack<2>(item(kept, id));
        auto published = co_await attempt(
            invoke_async_kw(self, "_publish_message_in_thread"_id, pkw, reply, correlation_id, client));
        if (!published) {
            logger.error_text([&] {
                return cat("Error processing message in processor ", shown(run->unique_id), ": ",
                           error_text(published.error()));
            });
            continue;
        }
        setattr(processor, "message_count"_id, plus(getattr(processor, "message_count"_id), 1));
        setattr(processor, "last_activity"_id, py(wall_clock()));
    }
}

// Creates the lost group again after the newest entry the processor read.
Task<void> group_again(object self, object processor, object client, ProcessorRun* run) {
    log_group_gone(logger, "", run->group, cat("'", run->stream, "'"));
    auto restart = co_await attempt(restart_id(client, run->stream, run->mark));
    // Named, not a temporary of the await's expression: g++ 12 destroys such a temporary twice in a coroutine.
    object start = restart ? restart.value() : py("0");
    co_await create_group(client, run->stream, run->group, start);
    // What was pending went with it.
    call_method(run->done, "clear"_id);
    call_method(run->refused, "clear"_id);
    co_await publish_kept(self, processor, client, run);
}

// A failure's text as the log tells it; a server that takes no writes for now
// is waited out, and the line says so.
std::string told_text(const CaughtError& error) {
    std::string text = utf8(error_text(error));
    if (writes_refused_for_now(error))
        text += " (Redis takes no writes for now: the processors' entries stay pending and are answered once it "
                "takes them again)";
    return text;
}

// Reads until the processor or the node stops; a failed cycle is told (as
// one with every processor's) and followed by a pause, and the round through
// the pending entries starts again.
Task<void> serve_processor(object self, object processor, object client, ProcessorRun* run) {
    while (still_running(self, processor)) {
        auto cycle = co_await attempt(processor_cycle(self, processor, client, run));
        if (cycle) {
            note_processor_success(self, *run);
            continue;
        }
        // A blocking read the server cut (it turned replica) read nothing: the next one meets it as it is now.
        if (read_cut(cycle.error())) continue;
        recover_again(*run);
        note_processor_failure(self, *run, told_text(cycle.error()));
        if (group_missing(cycle.error())) {
            auto again = co_await attempt(group_again(self, processor, client, run));
            if (again) continue;
        }
        co_await pause();
    }
}

// Connects. Once the node has read its stream, the server is known to be
// there: a lost connection is an outage, tried again after a pause while the
// processor runs. Else (or for any other error) the error ends the loop.
Task<void> connect_processor(object self, object processor, object* client, ProcessorRun* run) {
    object url = getattr(self, "redis_url"_id);
    auto made = attempt_now([&] { return call(getattr(global("redis_util"_id), "async_client_from_url"_id), url); });
    if (!made) shown_connection_error(made.error(), url).rethrow();
    *client = made.value();
    const bool served_before = !read_mark(self, run->stream).is_none();
    while (true) {
        auto pinged = co_await attempt([&] { return call_method(*client, "ping"_id); });
        if (pinged) break;
        // A server refusing writes for now refuses PING too (MISCONF): it is there, and is waited for.
        const bool refused = writes_refused_for_now(pinged.error());
        CaughtError shown = shown_connection_error(pinged.error(), url);
        if (!(refused || (served_before && connection_lost(pinged.error()))) || !still_running(self, processor))
            shown.rethrow();
        note_processor_failure(self, *run, refused ? told_text(pinged.error()) : shown.text());
        co_await pause();
    }
    note_processor_success(self, *run);
}

// Where the processor's group starts, as its creation fixed it: (start, the
// entry it was made for or None, the hand-over of the processor it follows
// or None); for a record made by the caller, where a creation now would
// start it.
object take_group_start(handle self, handle processor) {
    object starts = getattr(self, "_processor_group_starts"_id);
    object key = getattr(processor, "consumer_name"_id);
    object start = get(starts, key);
    if (!start.is_valid()) return tuple(group_start_for(self, object()), none(), none());
    del_item(starts, key);
    return start;
}

// The processor's own group, made where it starts, or found as the processor
// before it left it; a lost connection is tried again.
Task<void> set_up_group(object self, object processor, object client, ProcessorRun* run, object start, object trigger) {
    bool created = false;
    while (true) {
        auto made = co_await attempt(create_group(client, run->stream, run->group, start));
        if (made) {
            created = made.value();
            break;
        }
        if (!(connection_lost(made.error()) || writes_refused_for_now(made.error())) || !still_running(self, processor))
            made.error().rethrow();
        note_processor_failure(self, *run, told_text(made.error()));
        co_await pause();
    }
    // The newest entry read (at first, the group's last delivered one): a lost group starts again after it.
    auto started = co_await attempt(group_start_mark(client, run->stream, run->group));
    run->mark = started ? started.value() : none();
    // Made for an entry its group had delivered already (the processor before
    // it answered it): it is idle from now on, not only once it has handled
    // a message.
    if (trigger.is_none() || !getattr(processor, "last_activity"_id).is_none()) co_return;
    object position = created ? start : run->mark.is_none() ? py("0") : item_at(run->mark, 0);
    if (compare_stream_ids(utf8(position), utf8(trigger)) >= 0)
        setattr(processor, "last_activity"_id, py(wall_clock()));
}

// A request of the processor's set-up, tried again every second while the
// connection is lost or the server refuses writes for now and the processor
// runs; None when it failed otherwise (or the processor was stopped).
template <typename Request>
Task<object> set_up_request(object self, object processor, ProcessorRun* run, Request request) {
    while (true) {
        auto done = co_await attempt(request);
        if (done) co_return done.value();
        if (!(connection_lost(done.error()) || writes_refused_for_now(done.error())) ||
            !still_running(self, processor)) {
            logger.debug_text(
                [&] { return cat("Processor ", shown(run->unique_id), " set-up: ", done.error().text()); });
            co_return none();
        }
        note_processor_failure(self, *run, told_text(done.error()));
        co_await pause();
    }
}

// Where the id's removed group stood, as the server recorded it, or None
// (also when the server cannot tell).
Task<object> recorded_retirement(object self, object processor, object client, ProcessorRun* run) {
    object stood = co_await set_up_request(self, processor, run, [&] {
        return call_method(client, "hget"_id, retired_key(self), run->unique_id);
    });
    if (stood.is_none()) co_return none();
    stood = field_text(stood);
    // A group stands at an entry the stream has had: a record past its
    // newest id is not one this node wrote, and would silence the id.
    auto info = co_await attempt([&] { return call_method(client, "xinfo_stream"_id, run->stream); });
    if (info) {
        object newest = get(info.value(), py("last-generated-id"));
        if (newest.is_valid() && !newest.is_none() && compare_stream_ids(utf8(stood), utf8(field_text(newest))) > 0) {
            logger.warning_text([&] {
                return cat("Processor ", shown(run->unique_id),
                           " ignores the record of where its removed group stood (", shown(stood),
                           "): it lies past the newest entry of '", run->stream, "'");
            });
            co_return none();
        }
    }
    co_return stood;
}

// The entry the processor was made for is in its group's reach now: the
// node's group lets it go. Should that fail, the node's loop claims it back
// and acknowledges it (or makes the id's processor again, which finds this
// group or where it stood).
Task<void> take_over_trigger(object self, object client, ProcessorRun* run) {
    object handed = run->handed;
    run->handed = none();
    auto acked = co_await attempt(
        [&] { return call_method(client, "xack"_id, run->stream, getattr(self, "consumer_group"_id), handed); });
    call_method(getattr(self, "_answering"_id), "discard"_id, handed);
    if (!acked) mark_recovery(self);
}

Task<void> start_processor_loop(object self, object processor, object* client, ProcessorRun* run, object where) {
    auto [start, trigger, before] = unpack<3>(where);
    run->handed = trigger;
    // The processor before it reads no more; it is removing or keeping its group.
    if (!before.is_none()) wait_for(before, kSettled, kJoinBound);
    object retired = call_method(getattr(self, "_retired_groups"_id), "pop"_id, run->unique_id, none());
    co_await connect_processor(self, processor, client, run);
    logger.debug_text([&] { return cat("Processor ", shown(run->unique_id), " connected to Redis"); });
    // Not before where the id's removed group stood: what it delivered was answered.
    object recorded = co_await recorded_retirement(self, processor, *client, run);
    for (const object& stood : {retired, recorded})
        if (!stood.is_none() && compare_stream_ids(utf8(start), utf8(stood)) < 0) start = stood;
    co_await set_up_group(self, processor, *client, run, start, trigger);
    // Recorded before the node's group lets the entry go: a node started
    // after this one ends (or is killed) makes this processor again.
    object recorded_live = co_await set_up_request(self, processor, run, [&] {
        return call_method(*client, "hset"_id, live_groups_key(self), run->unique_id, run->group);
    });
    if (recorded_live.is_none() && !run->handed.is_none()) {
        // Left pending in the node's group: a node that starts claims it back.
        call_method(getattr(self, "_answering"_id), "discard"_id, run->handed);
        run->handed = none();
    }
    // The group holds the id from here on: the record is done with (one left
    // behind only ever lifts a start to where a group of the id had read).
    if (!recorded.is_none()) {
        auto forgotten = co_await attempt(
            [&] { return call_method(*client, "hdel"_id, retired_key(self), run->unique_id); });
        if (!forgotten)
            logger.debug_text([&] {
                return cat("Processor ", shown(run->unique_id),
                           " left the record of its removed group: ", forgotten.error().text());
            });
    }
    if (!run->handed.is_none()) co_await take_over_trigger(self, *client, run);
}

// Removes the processor's group when it holds nothing of the processor's id
// that is unanswered: no pending entry, and none of the id after the last
// one it delivered. Told and done by the server at once, so no entry comes in
// between; one that comes after finds the id let go, and its detection makes
// a new processor starting there. Where the group stood is recorded with it
// (KEYS[2], by unique id) for a processor of the id in another process, and
// its record as a group that is there (KEYS[3]) goes. Once there are more
// than ARGV[4] records, each removal drops those of 64 drawn at random that
// stood before the stream's first entry (they lift no start) or name no
// entry, so the records stay about as many as the ids the stream holds.
// Gives {1, the last delivered id} when it removed the group, 0 when it
// kept it, -1 when there is no such group.
constexpr const char* kRetireGroup = R"lua(
local function older(a, b)
  local am, as = string.match(a, '^(%d+)-(%d+)$')
  local bm, bs = string.match(b, '^(%d+)-(%d+)$')
  if not am then return true end
  if not bm then return false end
  if #am ~= #bm then return #am < #bm end
  if am ~= bm then return am < bm end
  if #as ~= #bs then return #as < #bs end
  return as < bs
end
local delivered = nil
for _, info in ipairs(redis.call('XINFO', 'GROUPS', KEYS[1])) do
  local fields = {}
  for i = 1, #info, 2 do fields[info[i]] = info[i + 1] end
  if fields['name'] == ARGV[1] then
    if tonumber(fields['pending']) ~= 0 then return 0 end
    delivered = fields['last-delivered-id']
  end
end
if not delivered then
  redis.call('HDEL', KEYS[3], ARGV[2])
  return -1
end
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
redis.call('HDEL', KEYS[3], ARGV[2])
redis.call('HSET', KEYS[2], ARGV[2], delivered)
if redis.call('HLEN', KEYS[2]) > tonumber(ARGV[4]) then
  local first = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', 1)[1]
  local some = redis.call('HRANDFIELD', KEYS[2], 64, 'WITHVALUES')
  for i = 1, #some, 2 do
    if not first or older(some[i + 1], first[1]) then redis.call('HDEL', KEYS[2], some[i]) end
  end
end
return {1, delivered}
)lua";
// Entries after the group's last delivered one that retiring looks through;
// a group further behind is kept.
constexpr long long kRetireLookahead = 1000;

// What became of a stopped processor's group.
enum class Retired {
    Removed,  // the next processor of the id starts after where it stood (kept in `_retired_groups`)
    Kept,     // it holds entries of the id that are unanswered, or the server could not tell (a lost connection)
    Refused,  // the server refuses the script: kept, as it is every time
};

Task<Retired> retire_group(object self, object client, ProcessorRun* run) {
    object unique_id = run->unique_id;
    object group = run->group;
    auto retired = co_await attempt([&] {
        return call_method(client, "eval"_id, kRetireGroup, 3, run->stream, retired_key(self), live_groups_key(self),
                           group, unique_id, kRetireLookahead, kMaxTriggersKept);
    });
    if (!retired) {
        logger.debug_text([&] {
            return cat("Processor ", shown(unique_id), " kept its group '", group, "': ", retired.error().text());
        });
        co_return connection_lost(retired.error()) ? Retired::Kept : Retired::Refused;
    }
    object outcome = retired.value();
    const bool removed = is_list(outcome) || is_tuple(outcome);
    object stood;  // where the group stood
    if (removed && length(outcome) == 2)
        stood = field_text(item_at(outcome, 1));
    else if (equal(outcome, py(-1)) && !run->mark.is_none())
        stood = item_at(run->mark, 0);  // gone already (the server lost it): it had read up to its mark
    if (stood.is_valid()) keep_latest(getattr(self, "_retired_groups"_id), unique_id, stood, kMaxTriggersKept);
    logger.debug_text([&] {
        if (removed) return cat("Processor ", shown(unique_id), " removed its group '", group, "'");
        if (equal(outcome, py(-1))) return cat("Processor ", shown(unique_id), " found its group '", group, "' gone");
        return cat("Processor ", shown(unique_id), " kept its group '", group, "': it holds unanswered entries");
    });
    co_return removed ? Retired::Removed : Retired::Kept;
}

// Whether a processor that the idle clean-up stopped goes on: its group holds
// entries of its id that nobody else would read (or the server could not
// tell), no new processor of its id has come, and the node runs. It is its
// id's processor again, with a new hand-over for its next stop.
bool goes_on(handle self, handle processor, handle hand_off) {
    if (!truthy(item_at(hand_off, kIdleStop))) return false;
    ThreadLockHold guard(getattr(self, "processor_lock"_id));
    object unique_id = getattr(processor, "unique_id"_id);
    if (!truthy(getattr(self, "_is_running"_id)) || !is_registered(self, unique_id, processor)) return false;
    add(getattr(self, "unique_ids"_id), unique_id);
    setattr(processor, "is_running"_id, true);
    set_item(getattr(self, "_processor_endings"_id), getattr(processor, "consumer_name"_id), new_hand_off());
    set_item(hand_off, py(kWentOn), py(true));
    tell(hand_off, kSettled);
    return true;
}

Task<object> close_processor_client(object client) {
    co_await call_method(client, "aclose"_id);
    co_return none();
}

}  // namespace

Task<object> processor_main_loop(object self, object processor) {
    ProcessorRun run;
    run.unique_id = getattr(processor, "unique_id"_id);
    run.stream = getattr(self, "input_topic"_id);
    run.group = py(cat(getattr(self, "consumer_group"_id), "-", run.unique_id));
    run.consumer = getattr(processor, "consumer_name"_id);
    object client;
    std::optional<CaughtError> leaving;  // what ended the loop other than a stop
    auto started = co_await settle(
        start_processor_loop(self, processor, &client, &run, take_group_start(self, processor)));
    if (!started) leaving = started.error();
    while (true) {
        bool served = started.ok();
        if (served) {
            auto ran = co_await settle(serve_processor(self, processor, client, &run));
            if (!ran) {
                leaving = ran.error();
                served = false;
            }
        }
        // Stopped (on demand, by the idle clean-up, by the node's stop): once
        // the stop has let its id go, its group goes, or is kept.
        object hand_off = hand_off_of(self, processor);
        if (!hand_off.is_valid()) break;  // a record made by the caller
        tell(hand_off, kLoopEnded);
        const bool asked_to_end = !still_running(self, processor);
        bool went_on = false;
        if (served && client.is_valid() && asked_to_end && wait_for(hand_off, kLetGo, kJoinBound)) {
            auto retired = co_await settle(retire_group(self, client, &run));
            if (!retired)
                leaving = retired.error();
            else if (retired.value() == Retired::Kept)
                went_on = goes_on(self, processor, hand_off);
        }
        if (!went_on) {
            tell(hand_off, kSettled);
            break;
        }
    }
    note_processor_success(self, run, true);
    // Ended before its group held the entry it was made for: the entry stays
    // pending in the node's group, for the node's loop to claim back (or the
    // next node's, when this one stops).
    if (!run.handed.is_none()) {
        call_method(getattr(self, "_answering"_id), "discard"_id, run.handed);
        if (truthy(getattr(self, "_is_running"_id))) mark_recovery(self);
    }
    if (client.is_valid() && truthy(client)) {
        auto closed = co_await settle(close_processor_client(client));
        if (!closed && !closed.error().ordinary() && !leaving) leaving = closed.error();
        if (!closed && closed.error().ordinary())
            logger.error_text([&] {
                return cat("Error closing Redis client for processor ", shown(run.unique_id), ": ",
                           closed.error().text());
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
