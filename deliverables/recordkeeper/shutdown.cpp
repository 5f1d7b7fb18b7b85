// RecordKeeper: shutdown and the merge of part files (an adopter merges a
// parts directory of a historian that is gone the same way).
#include "recordkeeper.hpp"

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace recordkeeper {

namespace {

// Sort key of a file in a parts directory: part files by their number (so
// part-100000 follows part-99999), any other Parquet file after them by name.
struct PartKey {
    bool numbered;
    unsigned long long number;
    std::string name;
    bool operator<(const PartKey& o) const {
        if (numbered != o.numbered) return numbered;
        if (numbered && number != o.number) return number < o.number;
        return name < o.name;
    }
};

PartKey key_of(const std::string& name) {
    constexpr std::string_view prefix = "part-", suffix = ".parquet";
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
        std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.size() <= 19 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {true, std::stoull(std::string(digits)), name};
    }
    return {false, 0, name};
}

// What a parts directory holds: its part files in merge order, and the parts
// still being written (or whose writer died).
struct Listing {
    std::vector<std::pair<PartKey, std::string>> parts;
    std::vector<std::string> in_progress;
};

Listing list_parts(const std::string& parts_dir) {
    Listing l;
    for (const fs::directory_entry& entry : fs::directory_iterator(parts_dir)) {
        const std::string name = entry.path().filename().string();
        if (is_temporary_part_name(name))
            l.in_progress.push_back(entry.path().string());
        else if (name.ends_with(".parquet"))
            l.parts.emplace_back(key_of(name), entry.path().string());
    }
    std::sort(l.parts.begin(), l.parts.end());
    return l;
}

// The names of the parts a final file says it holds.
std::set<std::string> merged_names(const std::string& final_path) {
    std::set<std::string> names;
    const std::string value = footer_value(final_path, kMergedPartsKey, nullptr);
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t end = std::min(value.find('\n', at), value.size());
        if (end > at) names.insert(value.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Removes what is left of a parts directory once its parts are merged; a part
// still being written keeps it.
void clear_parts_dir(const std::string& parts_dir) {
    bool in_progress = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(parts_dir)) {
        const std::string name = entry.path().filename().string();
        if (is_temporary_part_name(name))
            in_progress = true;
        else
            fs::remove_all(entry.path());
    }
    if (!in_progress) fs::remove(parts_dir);
}

// Merges the parts of a listing after the final file, when one stands there
// (this historian's, or, `adopting`, the one of the directory's owner), and
// removes each part once its rows are in place. The final file names the
// parts it holds: a part that a merge cut short (a kill, a failed removal)
// left behind after its rows reached the final file is removed, not taken in
// again.
std::string merge_listed(const Listing& listing, const std::string& parts_dir, const std::string& final_path,
                         bool adopting) {
    std::error_code ec;
    const bool has_final = fs::exists(fs::symlink_status(final_path, ec));
    std::set<std::string> names;
    if (has_final) {
        // Any other final file is not ours to replace.
        if (!adopting && !claimed(final_path))
            throw std::runtime_error("a file not written by this historian stands at " + final_path);
        names = merged_names(final_path);
    }
    std::vector<std::string> inputs, merged;
    if (has_final) inputs.push_back(final_path);
    for (const auto& [key, path] : listing.parts) {
        if (names.count(key.name)) {
            fs::remove(path);
            continue;
        }
        inputs.push_back(path);
        merged.push_back(path);
        names.insert(key.name);
    }
    std::string sync_warning;
    if (!merged.empty()) {
        std::string footer;
        for (const std::string& name : names) footer += name + "\n";
        sync_warning = merge_files(inputs, final_path, {kMergedPartsKey, footer});
        claim(final_path);
        for (const std::string& path : merged) fs::remove(path);
    }
    clear_parts_dir(parts_dir);
    release_unused_memory();
    return sync_warning;
}

}  // namespace

namespace {

// A listing of an orphaned directory, without the parts its writer left unfinished.
Listing orphan_listing(const std::string& parts_dir) {
    Listing listing = list_parts(parts_dir);
    for (const std::string& path : listing.in_progress) fs::remove(path);  // its writer is gone
    listing.in_progress.clear();
    return listing;
}

}  // namespace

std::vector<std::string> orphan_part_files(const std::string& parts_dir) {
    std::vector<std::string> paths;
    for (const auto& [key, path] : orphan_listing(parts_dir).parts) paths.push_back(path);
    return paths;
}

MergeResult merge_parts_dir(const std::string& parts_dir, const std::string& final_path) {
    MergeResult result;
    Listing listing = orphan_listing(parts_dir);
    for (const auto& [key, path] : listing.parts) {
        std::int64_t rows = 0;
        (void)footer_value(path, kPartKey, &rows);
        result.rows += rows;
        ++result.parts;
    }
    result.sync_warning = merge_listed(listing, parts_dir, final_path, true);
    return result;
}

namespace ops {

namespace {

// The merge's failure (text), or None.
Task<object> run_compaction(object self, PyObject* dir_name, PyObject* file_name) {
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    // The awaitable made first: few temporaries in a co_await (see the toolkit's README).
    object merging = call_method(loop, "run_in_executor"_id, none(), getattr(self, "_compact_parts"_id),
                                 getattr(self, dir_name), getattr(self, file_name));
    co_return co_await merging;
}

// Lets go of the node's parts directories: one that is still there (its
// merge failed or was held back) is then free for the next historian to adopt.
void release_own_dirs(handle self) {
    for (PyObject* name : {"_parts_dir"_id, "_cycle_parts_dir"_id})
        if (object dir = getattr(self, name); is_nonempty_text(dir)) release_parts_dir(fs_path(dir));
}

}  // namespace

object compact_parts(OptText parts_dir_arg, OptText final_path_arg) {
    if (parts_dir_arg.empty() || final_path_arg.empty()) return none();
    const std::string parts_dir = fs_path(parts_dir_arg), final_path = fs_path(final_path_arg);
    // A directory of this historian's that the merge removed is no longer its
    // own: its lock goes, so that one made again later is locked anew rather
    // than taken for one removed under it.
    auto let_go_if_removed = [&] {
        if (path_gone(parts_dir)) release_parts_dir(parts_dir);
    };
    Listing listing;
    bool nothing_to_merge = false;
    {
        nb::gil_scoped_release unlocked;
        std::error_code ec;
        if (!fs::is_directory(parts_dir, ec)) {
            nothing_to_merge = true;
        } else {
            listing = list_parts(parts_dir);
            if (listing.parts.empty()) {
                // Nothing to merge; a part still being written keeps the directory.
                if (listing.in_progress.empty()) fs::remove_all(parts_dir, ec);
                nothing_to_merge = true;
            }
        }
        if (nothing_to_merge) let_go_if_removed();
    }
    if (nothing_to_merge) return none();
    std::string failure, sync_warning;
    {
        nb::gil_scoped_release unlocked;
        try {
            sync_warning = merge_listed(listing, parts_dir, final_path, false);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        let_go_if_removed();
    }
    warn_unsynced(final_path_arg, sync_warning);
    if (failure.empty()) return none();
    logger.error(kTag, "Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s",
                 static_cast<long long>(listing.parts.size()), parts_dir_arg, final_path_arg,
                 py(surrogate_escaped(failure)));
    return py(surrogate_escaped(failure));
}

namespace {

object asyncio_call(PyObject* name, handle arg) { return call(getattr(global("asyncio"_id), name), arg); }

bool done(handle future) { return truthy(call_method(future, "done"_id)); }

// The lines saying what a stop leaves out of the final files.
using LeftOut = std::vector<std::string>;

// ----------------------------------------------------- the stop's bound --

double stop_wait(handle self) { return std::max(0.0, as_double(getattr(self, "stop_redis_wait"_id))); }

void note_stop_began(handle self) {
    if (getattr(self, "_stop_began"_id).is_none()) setattr(self, "_stop_began"_id, py(monotonic_seconds()));
}

// When a loop that a stop waits for is ended at the latest: the stop's bound
// (a quarter second at least, which a server that answers never needs).
double loop_cut_at(handle self) {
    return as_double(getattr(self, "_stop_began"_id)) + std::max(stop_wait(self), kLeastStopTry);
}

// Ends the loop of the start() whose end is `ended`, should it still wait:
// its task is cancelled (a command under way is dropped, as when the
// connection is lost), and start() ends as after a stop.
object cut_loop(handle self, object ended) {
    if (getattr(self, "_loop_ended"_id).ptr() != ended.ptr() || done(ended)) return none();
    object task = getattr(self, "_loop_task"_id);
    if (task.is_none() || done(task)) return none();
    setattr(self, "_stop_wait_cut"_id, true);
    logger.warning(kTag, "The stop's wait for Redis ended (stop_redis_wait, %s s): the loop is ended where it waits",
                   getattr(self, "stop_redis_wait"_id));
    call_method(task, "cancel"_id);
    return none();
}

PyObject* cut_loop_fn = nullptr;  // made once, kept for the process

// A stop asked while a start() runs: its loop is ended at the stop's bound
// if it has not ended by then.
void schedule_loop_cut(handle self) {
    object ended = getattr(self, "_loop_ended"_id);
    if (ended.is_none() || done(ended) || !getattr(self, "_loop_cutter"_id).is_none()) return;
    if (!cut_loop_fn) cut_loop_fn = function<&cut_loop>(kModule, "_cut_loop", arg("ended")).release().ptr();
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    object callback = call(import_attr("functools", "partial"), cut_loop_fn, self, ended);
    setattr(self, "_loop_cutter"_id,
            call_method(loop, "call_later"_id, py(std::max(0.0, loop_cut_at(self) - monotonic_seconds())), callback));
}

// How long a wait for Redis that begins now may take: what the stop has left
// of its bound, and a quarter second at least unless a wait of this stop was
// cut already (the server does not answer).
double wait_timeout(handle self) {
    const double left = as_double(getattr(self, "_stop_wait_left"_id));
    if (left < kLeastStopTry && !truthy(getattr(self, "_stop_wait_cut"_id))) return kLeastStopTry;
    return std::max(0.0, left);
}

void spend_wait(handle self, double seconds) {
    setattr(self, "_stop_wait_left"_id, py(as_double(getattr(self, "_stop_wait_left"_id)) - seconds));
}

Task<object> as_object(Task<void> step) {
    co_await std::move(step);
    co_return none();
}

// The last commit of a stop: an outage (the connection lost) is waited out
// while the stop's bound lasts, so that a server back within it gets every
// part committed and merged; the stop still ends. Gives the last failure's
// text ("": all committed).
Task<std::string> commit_at_stop(object self) {
    double pause = 0.05;
    while (true) {
        auto committed = co_await attempt(commit_parts(self));  // what fails stays queued
        if (committed) co_return std::string();
        const double left = as_double(getattr(self, "_stop_wait_left"_id));
        if (!connection_lost(committed.error()) || left <= 0 || truthy(getattr(self, "_stop_wait_cut"_id)))
            co_return committed.error().text();
        const double nap = std::min(pause, left);
        co_await call(getattr(global("asyncio"_id), "sleep"_id), nap);
        spend_wait(self, nap);
        pause = std::min(pause * 2, 1.0);
    }
}

// What went with parts removed under the historian, for the stop's failure:
// the acknowledged rows of removed parts (said when found), and the entries
// of parts removed before their commit that were not read again.
void tell_removed(handle self, LeftOut* left_out) {
    object removed = getattr(self, "_removed_rows"_id);
    for (Py_ssize_t i = 0; i < length(removed); ++i) {
        auto [dir, rows, parts] = unpack<3>(item_at(removed, i));
        left_out->push_back(cat(rows, " acknowledged row(s) went with ", parts, " part file(s) removed from ", dir,
                                " while the historian ran; they are in no final file"));
    }
    setattr(self, "_removed_rows"_id, new_list());  // told once
    if (const long long left = as_int(getattr(self, "_reread_entries"_id)); left > 0)
        left_out->push_back(cat(left,
                                " recorded entr(ies) whose part file was removed before their commit stay "
                                "unacknowledged in group '",
                                getattr(self, "consumer_group"_id), "' for the next historian to record"));
}

// One round of writing out: the pending rows (and summary rows that wait) as
// a last part, once any flush under way has ended; then, with no flush let
// in, the parts committed and merged into the final files. What it cannot
// write or commit goes to `left_out`.
Task<void> write_out(object self, LeftOut* left_out) {
    // Rows that still wait for a width go out without its columns.
    fix_missing_widths(self);
    co_await invoke_async(self, "_drain_pending"_id);
    // A flush whose drain was cancelled may still run on a worker thread: it
    // ends (its rows kept if it failed) before a file is closed or merged, and
    // no other flush starts until the merge is done.
    object flush_lock = getattr(self, "_flush_lock"_id);
    if (!flush_lock.is_none()) co_await call_method(flush_lock, "acquire"_id);
    Held flush_held(flush_lock.is_none() ? object() : flush_lock);
    object group = getattr(self, "consumer_group"_id);
    if (const long long left = length(getattr(self, "_pending_rows"_id)); left > 0) {
        if (object failure = getattr(self, "_flush_failure"_id); !failure.is_none())
            left_out->push_back(cat(left, " step row(s) could not be written at shutdown (", failure,
                                    "); their entries stay unacknowledged in group '", group,
                                    "' for the next historian to record"));
    }
    for (PyObject* name : {"_writer"_id, "_cycle_writer"_id}) {
        if (object writer = getattr(self, name); !writer.is_none()) {
            call_method(writer, "close"_id);
            setattr(self, name, none());
        }
    }
    // Parts whose entries are not committed yet: one more try. Should some
    // stay so, the parts stay as they are, for the next historian to adopt: a
    // merge would lose the entries they name.
    std::string why;
    if (length(getattr(self, "_uncommitted_parts"_id)) > 0) {
        if (getattr(self, "redis_client"_id).is_none()) {
            why = "not connected to Redis";
        } else {
            why = co_await commit_at_stop(self);
        }
    }
    const bool filtered = co_await drop_left_rows(self);
    // Summary rows still unwritten: their write failed, or their part was removed before its commit.
    if (const long long left = length(getattr(self, "_pending_cycles"_id)); left > 0)
        left_out->push_back(cat(left,
                                " cycle summary row(s) could not be written at shutdown; their training results stay "
                                "unacknowledged in group '",
                                group, "' for the next historian to record"));
    // A parts directory removed under the historian is said before the merge.
    check_parts_dirs(self);
    if (const long long uncommitted = length(getattr(self, "_uncommitted_parts"_id)); uncommitted > 0 || !filtered) {
        left_out->push_back(cat(uncommitted, " part(s) or batch(es) of recorded entries could not be committed",
                                why.empty() ? std::string() : cat(" (", why, ")"), "; the part files in ",
                                getattr(self, "_parts_dir"_id), " and ", getattr(self, "_cycle_parts_dir"_id),
                                " are left for the next historian to adopt"));
    } else {
        // Committed rows a merge could not take in are safe in their parts, but not in the final file: the stop
        // says so (their commit marks stay with them).
        for (auto [dir, file] : {std::pair{"_parts_dir"_id, "_output_file"_id},
                                 std::pair{"_cycle_parts_dir"_id, "_cycle_output_file"_id}}) {
            object failure = co_await run_compaction(self, dir, file);
            if (!failure.is_none())
                left_out->push_back(cat("the part files in ", getattr(self, dir), " could not be merged into ",
                                        getattr(self, file), " (", failure,
                                        "); their rows are recorded there, for the next historian writing to that "
                                        "file to merge"));
            else
                forget_committed(self, getattr(self, dir));
        }
        auto forgotten = co_await attempt(within_stop_wait(self, forget_marks(self)));  // a key left is a few bytes
    }
    tell_removed(self, left_out);
}

// Whether rows came in while a round wrote out (host code handing the node
// records during its stop), which another round writes: no flush failed, and
// they are not the rows the round began with (`before`: a drain that writes
// nothing is not asked again).
bool more_to_write(handle self, handle before, long long rows_before) {
    object buffer = getattr(self, "_pending_rows"_id);
    return length(buffer) > 0 && getattr(self, "_flush_failure"_id).is_none() &&
           (buffer.ptr() != before.ptr() || rows_before == 0);
}

Task<void> shut_down(object self) {
    // The metrics POSTs queued before the stop get until then to go out.
    const double posts_deadline = monotonic_seconds() + kStopWaitForPosts;
    note_stop_began(self);
    setattr(self, "_is_running"_id, false);
    setattr(self, "_stop_asked"_id, true);
    // A start() under way ends its loop first (its reply in hand handled, its
    // flush written): nothing of the loop's runs beside what follows. A loop
    // that a silent Redis server holds up is ended at the stop's bound.
    if (object ended = getattr(self, "_loop_ended"_id); !ended.is_none() && !done(ended)) {
        static const KwNames kw{"timeout"};
        object waiting = call_kw(getattr(global("asyncio"_id), "wait"_id), kw, list_of(tuple(ended)),
                                 py(std::max(0.0, loop_cut_at(self) - monotonic_seconds())));
        co_await waiting;
        if (!done(ended)) {
            cut_loop(self, ended);
            object ending = asyncio_call("shield"_id, ended);
            co_await ending;
        }
    }
    // What is left of the bound for the waits that follow: the loop's took its share.
    setattr(self, "_stop_wait_left"_id,
            py(stop_wait(self) - (monotonic_seconds() - as_double(getattr(self, "_stop_began"_id)))));
    // The clean-up thread ends now rather than at its next wake-up: it holds
    // the node while it lives.
    co_await call(getattr(global("StreamHub"_id), "stop"_id), self);
    LeftOut left_out;
    object before;
    long long rows_before = 0;
    do {
        left_out.clear();
        before = getattr(self, "_pending_rows"_id);
        rows_before = length(before);
        co_await write_out(self, &left_out);
    } while (left_out.empty() && more_to_write(self, before, rows_before));
    release_own_dirs(self);
    co_await finish_metrics_posts(self, posts_deadline);
    co_await call(getattr(global("StreamHub"_id), "disconnect"_id), self);
    if (!left_out.empty()) {
        std::string text;
        for (const std::string& line : left_out) text += (text.empty() ? "" : "; ") + line;
        logger.error_text([&] { return cat(kTag, text); });
        raise_runtime_error(cat("RecordKeeper: ", text));
    }
}

Task<object> shutdown_task_body(object self) {
    auto stopped = co_await settle(shut_down(self));
    setattr(self, "_shutdown"_id, none());  // a later disconnect() runs a shutdown of its own
    for (PyObject* name : {"_stop_began"_id, "_stop_wait_left"_id}) setattr(self, name, none());
    setattr(self, "_stop_wait_cut"_id, false);
    stopped.rethrow_error();
    co_return none();
}

}  // namespace

Task<void> within_stop_wait(object self, Task<void> step) {
    if (getattr(self, "_stop_wait_left"_id).is_none()) {
        co_await std::move(step);
        co_return;
    }
    object asyncio = global("asyncio"_id);
    static PyObject* qualname = intern("RecordKeeper._wait_for_redis");
    object task = call(getattr(asyncio, "ensure_future"_id), wrap(as_object(std::move(step)), qualname, qualname));
    const double began = monotonic_seconds();
    static const KwNames kw{"timeout"};
    object waiting = call_kw(getattr(asyncio, "wait"_id), kw, list_of(tuple(task)), py(wait_timeout(self)));
    auto waited = co_await settle(std::move(waiting));
    spend_wait(self, monotonic_seconds() - began);
    if (!waited) call_method(task, "cancel"_id);  // our own caller's cancellation goes on
    waited.rethrow_error();
    if (!done(task)) {
        // Not answered within the bound: dropped as a command whose connection was lost.
        setattr(self, "_stop_wait_cut"_id, true);
        call_method(task, "cancel"_id);
        object ending = call(getattr(asyncio, "wait"_id), list_of(tuple(task)));
        co_await ending;
        raise_runtime_error(cat("Redis did not answer within the stop's wait for it (stop_redis_wait, ",
                                getattr(self, "stop_redis_wait"_id), " s)"));
    }
    co_await task;
}

void end_loop_cutter(handle self) {
    object cutter = getattr(self, "_loop_cutter"_id);
    if (cutter.is_none()) return;
    call_method(cutter, "cancel"_id);
    setattr(self, "_loop_cutter"_id, none());
}

Task<object> stop(object self) {
    // With a start() under way, the stop's bound runs from now: a loop still
    // held up by Redis then is ended there (without one, a later disconnect()
    // begins the stop).
    if (object ended = getattr(self, "_loop_ended"_id); !ended.is_none() && !done(ended)) {
        note_stop_began(self);
        setattr(self, "_stop_asked"_id, true);  // also when it comes during the start-up
        schedule_loop_cut(self);
    }
    co_await call(getattr(global("StreamHub"_id), "stop"_id), self);
    co_return none();
}

Task<object> disconnect(object self) {
    object asyncio = global("asyncio"_id);
    // From the loop's own task while its loop runs (a handler's call): the
    // loop is only asked to stop, and its closing steps do the rest; waiting
    // here for the loop to end would wait for ever.
    if (object task = getattr(self, "_loop_task"_id); !task.is_none()) {
        object ended = getattr(self, "_loop_ended"_id);
        if (!ended.is_none() && !done(ended) && call(getattr(asyncio, "current_task"_id)).ptr() == task.ptr()) {
            note_stop_began(self);
            setattr(self, "_is_running"_id, false);
            setattr(self, "_stop_asked"_id, true);
            schedule_loop_cut(self);
            co_return none();
        }
    }
    // One shutdown however many callers, from whatever task: each awaits the
    // same end, and a caller that is cancelled leaves it running.
    object shutdown = getattr(self, "_shutdown"_id);
    if (shutdown.is_none() || done(shutdown)) {  // done: one that never ran (its loop closed first)
        static PyObject* qualname = intern("RecordKeeper._shut_down");
        shutdown = call(getattr(asyncio, "ensure_future"_id), wrap(shutdown_task_body(self), qualname, qualname));
        setattr(self, "_shutdown"_id, shutdown);
    }
    co_await call(getattr(asyncio, "shield"_id), shutdown);
    co_return none();
}

}  // namespace ops

}  // namespace recordkeeper
