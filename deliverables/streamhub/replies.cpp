// StreamHub: which entries are answered already (a reply on the node's
// output stream names the entry it answers as its "message_id", or as the
// node's `_reply_name` says), and the lines that tell what recovery did.
#include "streamhub.hpp"

namespace streamhub {

namespace {

// The replies are read forward, a page at a time.
constexpr long long kRepliesPage = 500;

// The parts of a reply scan (a list, so that the node keeps it between reads).
enum ScanPart : Py_ssize_t {
    kFloor,        // where reading began: the first id of the oldest asked-about id's millisecond
    kPosition,     // the id of the last reply read, or None
    kNamed,        // the names of the replies read (set)
    kOrder,        // (reply id, name) in the order read (a deque), to forget the oldest
    kForgotBelow,  // the ids below it may have been forgotten: asking about one starts reading anew
    kScanParts
};

// "<ms>-0" of an id "<ms>-<seq>".
object first_of_millisecond(handle id) {
    const std::string text = utf8(id);
    return py(cat(std::string_view(text).substr(0, text.find('-')), "-0"));
}

bool id_below(handle a, handle b) { return compare_stream_ids(utf8(a), utf8(b)) < 0; }

void start_reading_at(handle scan, handle lowest) {
    set_item(scan, py(kFloor), first_of_millisecond(lowest));
    set_item(scan, py(kPosition), none());
    set_item(scan, py(kNamed), new_set());
    set_item(scan, py(kOrder), call(import_attr("collections", "deque")));
    set_item(scan, py(kForgotBelow), lowest);
}

// Requests below `lowest` are not asked about again in this scan (a claim
// round asks in the pending list's order), and the reply of one at or above
// it follows it, at or above its millisecond: the names of the replies below
// that are forgotten, oldest first, so what is kept follows the round. (A
// name need not be an input id: a reply passed on names another stream's.)
void forget_below(handle scan, handle lowest) {
    if (!id_below(item_at(scan, kForgotBelow), lowest)) return;
    set_item(scan, py(kForgotBelow), lowest);
    object named = item_at(scan, kNamed), order = item_at(scan, kOrder);
    object floor = first_of_millisecond(lowest);
    while (length(order) > 0) {
        auto [reply_id, name] = unpack<2>(item_at(order, 0));
        if (!id_below(reply_id, floor)) break;
        call_method(named, "discard"_id, name);
        call_method(order, "popleft"_id);
    }
}

// The node's `_reply_name(data, message_id)`, or a null object: the name the
// reply to an entry (its data and id) stands under on the output, which is
// also what it gives for a reply (its data and "message_id"). Without it a
// reply is named by its "message_id", an entry by its id.
object reply_namer(handle self) { return getattr_opt(self, "_reply_name"_id); }

// The name of a reply entry: its top-level "message_id", or what the namer
// makes of it; a null object for an entry that names nothing.
object reply_name_of(handle namer, handle entry_id, handle fields) {
    auto reply = attempt_now([&] { return decode_stream_entry(entry_id, fields).data; });
    if (!reply || !is_dict(reply.value())) return object();
    object id = get(reply.value(), "message_id"_id);
    if (!id.is_valid() || !is_str(id)) return object();
    if (!namer.is_valid()) return id;
    auto named = attempt_now([&] { return call(namer, reply.value(), id); });
    return named ? named.value() : object();
}

}  // namespace

namespace {

// Notes in `names` the name the namer gives the reply to `id` (its data),
// when that is not the id itself.
void note_name(handle names, handle namer, handle data, handle id) {
    auto named = attempt_now([&] { return call(namer, data, id); });
    if (named && !equal(named.value(), id)) set_item(names, id, named.value());
}

}  // namespace

object reply_names(handle self, handle entries) {
    object namer = reply_namer(self);
    if (!namer.is_valid()) return none();
    object names = new_dict();
    for (const object& entry : iterate(entries)) {
        auto [entry_id, fields] = unpack<2>(entry);
        auto data = attempt_now([&] { return decode_stream_entry(entry_id, fields).data; });
        if (data) note_name(names, namer, data.value(), field_text(entry_id));  // else the read tells of it
    }
    return names;
}

object kept_reply_names(handle self, handle kept) {
    object namer = reply_namer(self);
    if (!namer.is_valid()) return none();
    object names = new_dict();
    for (const object& id : iterate(kept))
        if (object reply = item_at(item(kept, id), 0); is_dict(reply)) note_name(names, namer, reply, id);
    return names;
}

object new_reply_scan() {
    object scan = new_list();
    for (Py_ssize_t i = 0; i < kScanParts; ++i) append(scan, none());
    return scan;
}

Task<RepliesFound> look_for_replies(object self, object client, object scan, object ids, long long max_pages,
                                    object names) {
    object lowest;
    for (const object& id : iterate(ids))
        if (!lowest.is_valid() || id_below(id, lowest)) lowest = id;
    // A reply follows its request, but on another stream: within the request's
    // millisecond its id may be the lower one.
    object floor = item_at(scan, kFloor);
    if (floor.is_none() || id_below(lowest, item_at(scan, kForgotBelow)))
        start_reading_at(scan, lowest);
    else
        forget_below(scan, lowest);
    object named = item_at(scan, kNamed), order = item_at(scan, kOrder);
    object output = getattr(self, "output_topic"_id);
    object namer = reply_namer(self);
    const bool renamed = names.is_valid() && !names.is_none() && length(names) > 0;
    auto name_of = [&](const object& id) { return renamed ? get_or(names, id, id) : id; };
    static const KwNames kw{"min", "max", "count"};
    RepliesFound found{new_list(), new_list(), new_list()};
    long long pages = 0;
    bool at_end = false;
    while (true) {
        object missing = new_list();
        for (const object& id : iterate(ids)) append(contains(named, name_of(id)) ? found.answered : missing, id);
        if (length(missing) == 0) co_return found;
        if (at_end) {
            found.unanswered = missing;
            co_return found;
        }
        if (max_pages > 0 && pages == max_pages) {
            found.undecided = missing;
            co_return found;
        }
        found.answered = new_list();
        object position = item_at(scan, kPosition);
        object from = position.is_none() ? item_at(scan, kFloor) : py(cat("(", position));
        object reading = call_method_kw(client, "xrange"_id, kw, output, from, "+", kRepliesPage);
        object page = co_await reading;
        ++pages;
        for (const object& entry : iterate(page)) {
            auto [entry_id, fields] = unpack<2>(entry);
            object name = reply_name_of(namer, entry_id, fields);
            if (name.is_valid() && !contains(named, name)) {
                add(named, name);
                append(order, tuple(field_text(entry_id), name));
            }
        }
        if (length(page) > 0) set_item(scan, py(kPosition), field_text(item_at(item_at(page, length(page) - 1), 0)));
        at_end = length(page) < kRepliesPage;  // the output's end as it stands now
    }
}

// ------------------------------------------------------ recovery lines --

namespace {

// `_recovery_told`: per line, [count not told yet, when one was last told].
object recovery_told(handle self) {
    object told = getattr(self, "_recovery_told"_id);
    if (told.is_none()) {
        told = list_of(tuple(0, none(), 0, none()));
        setattr(self, "_recovery_told"_id, told);
    }
    return told;
}

void say(handle self, RecoveryLine line, long long count) {
    object topic = getattr(self, "input_topic"_id);
    if (line == RecoveryLine::Recovered)
        logger.warning(kTag, "Recovered %d message(s) on '%s' that were delivered but never processed.", count, topic);
    else
        logger.warning(kTag,
                       "Acknowledging %d recovered message(s) on '%s' whose replies are on '%s' already: "
                       "not handled again.",
                       count, topic, getattr(self, "output_topic"_id));
}

}  // namespace

void tell_recovery(handle self, RecoveryLine line, long long count) {
    object told = recovery_told(self);
    const Py_ssize_t at = 2 * static_cast<Py_ssize_t>(line);
    const long long untold = as_int(item_at(told, at)) + count;
    const double now = monotonic_seconds();
    object last = item_at(told, at + 1);
    if (!last.is_none() && now - as_double(last) < as_double(getattr(self, "read_error_report_interval"_id))) {
        set_item(told, py(at), py(untold));
        return;
    }
    say(self, line, untold);
    set_item(told, py(at), py(0));
    set_item(told, py(at + 1), py(now));
}

void tell_recovery_untold(handle self) {
    object told = getattr(self, "_recovery_told"_id);
    if (told.is_none()) return;
    for (RecoveryLine line : {RecoveryLine::Recovered, RecoveryLine::Answered}) {
        const Py_ssize_t at = 2 * static_cast<Py_ssize_t>(line);
        const long long untold = as_int(item_at(told, at));
        if (untold == 0) continue;
        say(self, line, untold);
        set_item(told, py(at), py(0));
        set_item(told, py(at + 1), py(monotonic_seconds()));
    }
}

}  // namespace streamhub
