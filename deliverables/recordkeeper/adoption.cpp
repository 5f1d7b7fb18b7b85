// RecordKeeper: the adoption of the parts directories of historians that are
// gone. A directory is taken under its lock and each part stays where it is,
// its footer intact, until it is committed: a part its writer committed keeps
// its rows but those of entries its commit found taken; one it did not commit
// is committed now, for its writer, by the same script as a live historian's
// commits. Only then is the directory merged into its final file and its
// commit marks removed, so a kill at any moment leaves every row in exactly
// one place.
#include "recordkeeper.hpp"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;

namespace recordkeeper {

namespace {

// The lock of an orphaned parts directory while it is adopted; let go when
// the adoption ends, however it ends.
struct OrphanLock {
    int fd = -1;
    OrphanLock() = default;
    explicit OrphanLock(int fd) : fd(fd) {}
    OrphanLock(const OrphanLock&) = delete;
    OrphanLock& operator=(const OrphanLock&) = delete;
    OrphanLock(OrphanLock&& o) noexcept : fd(o.fd) { o.fd = -1; }
    OrphanLock& operator=(OrphanLock&& o) noexcept {
        if (this != &o) {
            release();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~OrphanLock() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The parts directories (names ending in ".parts") of `output_dir` other than
// `own`, in name order.
std::vector<std::string> parts_dirs(const std::string& output_dir, const std::set<std::string>& own) {
    std::vector<std::string> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(output_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".parts") || name.size() == std::string_view(".parts").size()) continue;
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || own.count(it->path().string())) continue;
        dirs.push_back(it->path().string());
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

// Directories without an owner's lock already reported, so that a periodic
// round reports each once; kept for the process.
std::set<std::string>& reported_unowned() {
    static auto* set = new std::set<std::string>();
    return *set;
}

bool holds_parquet(const std::string& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(".parquet")) return true;
    return false;
}

// One part of an orphaned directory as the scan read it.
struct OrphanPart {
    std::string path;
    PartFooter footer;  // the entries only for a part of an earlier historian
    std::string error;  // its footer could not be read
};

struct Orphan {
    std::string dir, final_path;
    OrphanLock lock;
    std::vector<OrphanPart> parts;
};

// The orphaned parts directories of `output_dir`, each locked for this
// process, with their parts' footers: a list of (dir, final file, lock,
// parts), each part (path, header, legacy entries, error).
object scan_orphans(Text output_dir, List own_dirs) {
    std::set<std::string> own;
    for (const object& dir : iterate(own_dirs)) own.insert(fs_path(dir));
    const std::string out = fs_path(output_dir);
    std::vector<Orphan> found;
    std::vector<std::string> unowned;
    {
        nb::gil_scoped_release unlocked;
        for (const std::string& dir : parts_dirs(out, own)) {
            const int fd = lock_orphan_parts_dir(dir);
            if (fd == kLockedByOwner) continue;
            if (fd == kNoLockFile) {
                // Being made this moment, or left by a writer that took no lock: not ours to merge.
                if (holds_parquet(dir) && reported_unowned().insert(dir).second) unowned.push_back(dir);
                continue;
            }
            Orphan o;
            o.lock = OrphanLock(fd);
            o.dir = dir;
            o.final_path = dir.substr(0, dir.size() - std::string_view(".parts").size());
            try {
                for (const std::string& path : orphan_part_files(dir)) {
                    OrphanPart part;
                    part.path = path;
                    try {
                        part.footer = read_part_footer(path);
                        if (!part.footer.header.empty()) part.footer.entries.clear();  // read again when needed
                    } catch (const std::exception& e) {
                        part.error = e.what();
                    }
                    o.parts.push_back(std::move(part));
                }
            } catch (const std::exception&) {
                continue;  // a directory that cannot be listed, or cleared of unfinished parts, now: the next round
            }
            found.push_back(std::move(o));
        }
    }
    for (const std::string& dir : unowned)
        logger.warning(kTag, "Parts directory %s has no owner's lock; it is left as it is", py_path(dir));
    object results = new_list();
    for (Orphan& o : found) {
        object parts = new_list();
        for (const OrphanPart& p : o.parts)
            append(parts,
                   tuple(py_path(p.path), py(p.footer.header), py(p.footer.entries), py(surrogate_escaped(p.error))));
        append(results, tuple(py_path(o.dir), py_path(o.final_path), nb::cast(std::move(o.lock)), parts));
    }
    return results;
}

// A part's entries as a Commit of that part, read from its footer.
object orphan_commit(Text path_arg, List streams) {
    const std::string path = fs_path(path_arg);
    PartFooter footer;
    {
        nb::gil_scoped_release unlocked;
        footer = read_part_footer(path);
    }
    HeldEntries held;
    for (const object& stream : iterate(streams)) held.stream_index(utf8(stream));
    for (PartEntry& e : parse_entry_lines(footer.entries)) {
        if (e.stream >= held.streams.size()) raise_value_error(cat("part file ", path_arg, " names an unknown stream"));
        const std::string stream = held.streams[e.stream];
        held.add(stream, e.id, std::move(e.fingerprint), 0.0, e.row);
    }
    return new_commit(path, std::move(held));
}

object merge_orphan(Text dir, Text final_path) {
    MergeResult merged;
    const std::string dir_path = fs_path(dir), file_path = fs_path(final_path);  // with the GIL
    {
        nb::gil_scoped_release unlocked;
        merged = merge_parts_dir(dir_path, file_path);
    }
    return tuple(py(merged.parts), py(merged.rows), py(surrogate_escaped(merged.sync_warning)));
}

PyObject* scan_fn = nullptr;  // each made once, kept for the process
PyObject* commit_fn = nullptr;
PyObject* merge_fn = nullptr;

}  // namespace

void define_orphan_lock(nb::module_& m) {
    nb::class_<OrphanLock>(m, "_OrphanLock", "The lock of a parts directory being adopted.")
        .def("release", &OrphanLock::release);
}

object scan_orphans_callable() {
    if (!scan_fn)
        scan_fn =
            free_function<&scan_orphans>(kModule, "_scan_orphans", arg("output_dir"), arg("own_dirs")).release().ptr();
    return borrow(scan_fn);
}

object orphan_commit_callable() {
    if (!commit_fn)
        commit_fn =
            free_function<&orphan_commit>(kModule, "_orphan_commit", arg("path"), arg("streams")).release().ptr();
    return borrow(commit_fn);
}

object merge_orphan_callable() {
    if (!merge_fn)
        merge_fn =
            free_function<&merge_orphan>(kModule, "_merge_orphan", arg("dir"), arg("final_path")).release().ptr();
    return borrow(merge_fn);
}

namespace ops {

namespace {

// A part of an earlier historian names its entries as JSON and was never
// committed as these are: its rows stay, and its entries still pending are
// acknowledged, as that historian's adopter did.
Task<void> acknowledge_legacy(object self, object client, object entries_json) {
    auto parsed = attempt_now([&] { return json::loads(entries_json); });
    object group = getattr(self, "consumer_group"_id);
    if (!parsed || !is_dict(parsed.value()) || !equal(get_or(parsed.value(), "group"_id, none()), group)) co_return;
    object entries = get(parsed.value(), "entries"_id);
    if (!entries.is_valid() || !is_dict(entries)) co_return;
    std::vector<std::pair<object, std::vector<object>>> by_stream;
    for (const object& stream : iterate(entries)) {
        object ids = item(entries, stream);
        if (!is_str(stream) || !is_list(ids)) continue;
        std::vector<object> list;
        for (const object& id : iterate(ids))
            if (is_str(id)) list.push_back(id);
        by_stream.emplace_back(stream, std::move(list));
    }
    for (std::size_t s = 0; s < by_stream.size(); ++s) {
        const object& stream = by_stream[s].first;
        const std::vector<object>& ids = by_stream[s].second;
        for (std::size_t at = 0; at < ids.size(); at += 1000) {
            std::vector<PyObject*> raw = {client.ptr(), stream.ptr(), group.ptr()};
            for (std::size_t i = at; i < std::min(ids.size(), at + 1000); ++i) raw.push_back(ids[i].ptr());
            object acking = vectorcall_method("xack"_id, raw.data(), raw.size());
            co_await acking;
        }
    }
}

// Before a part of a historian that is gone is committed for it: each entry
// still pending for its writer whose entry in the stream is the one the part
// names (by fingerprint) gets as its age the time it has been idle, so the
// commit takes it for the writer's unless it is touched meanwhile; the
// others have no age, and their fingerprints tell on the server (which costs
// it more, entry by entry).
Task<void> observe_ages(object client, object group, object owner, object commit) {
    Commit* c = commit_of(commit);
    for (HeldEntry& e : c->held.entries) e.received = std::nan("");
    for (std::size_t s = 0; s < c->held.streams.size(); ++s) {
        std::string lo, hi;
        for (const HeldEntry& e : c->held.entries) {
            if (e.stream != s) continue;
            if (lo.empty() || compare_stream_ids(e.id, lo) < 0) lo = e.id;
            if (hi.empty() || compare_stream_ids(hi, e.id) < 0) hi = e.id;
        }
        if (lo.empty()) continue;
        object stream = py(c->held.streams[s]);
        static const KwNames pending_kw{"consumername"};
        object asking = call_method_kw(client, "xpending_range"_id, pending_kw, stream, group, py(lo), py(hi),
                                       py(1'000'000'000LL), owner);
        auto pending = co_await attempt(std::move(asking));
        // A lost group: the commit meets it too, and waits for it.
        if (!pending && group_missing(pending.error())) co_return;
        if (!pending) pending.error().rethrow();
        const double now = monotonic_seconds();
        object idle_of = new_dict();
        for (const object& p : iterate(pending.value()))
            set_item(idle_of, field_text(item(p, "message_id"_id)), item(p, "time_since_delivered"_id));
        // The entries of the range, a page at a time, each told by its fingerprint.
        std::unordered_map<std::string, std::string> fingerprint_of;
        std::string from = lo;
        static const KwNames kw{"min", "max", "count"};
        while (true) {
            object reading = call_method_kw(client, "xrange"_id, kw, stream, py(from), py(hi), 10'000);
            object page = co_await reading;
            for (const object& entry : iterate(page))
                fingerprint_of[utf8(field_text(item_at(entry, 0)))] = fingerprint_of_fields(item_at(entry, 1));
            if (length(page) < 10'000) break;
            from = cat("(", utf8(field_text(item_at(item_at(page, length(page) - 1), 0))));
        }
        for (HeldEntry& e : c->held.entries) {
            if (e.stream != s) continue;
            object idle = get(idle_of, py(e.id));
            auto found = fingerprint_of.find(e.id);
            if (!idle.is_valid() || found == fingerprint_of.end() || found->second != e.fingerprint) continue;
            // A little younger than it is: the server's idle time and this clock round apart.
            e.received = now - std::max(0.0, static_cast<double>(as_int(idle)) - 2.0) / 1000.0;
        }
    }
}

// Adopts one orphaned directory: commits its parts that are not, drops the
// rows of lost entries, merges it, removes its marks. Raises what stops it:
// the directory is then left for the next round.
Task<void> adopt_one(object self, object orphan) {
    object dir = item_at(orphan, 0), final_path = item_at(orphan, 1), parts = item_at(orphan, 3);
    object client = require_client(self);
    object group = getattr(self, "consumer_group"_id);
    object marks_fields = new_dict();  // marks key -> the fields of its parts here
    // By index: a range-for's temporary may not live across a co_await (GCC 12).
    for (Py_ssize_t i = 0; i < length(parts); ++i) {
        object part = item_at(parts, i);
        object path = item_at(part, 0), header_text = item_at(part, 1), legacy = item_at(part, 2),
               error = item_at(part, 3);
        if (is_nonempty_text(error)) raise_runtime_error(cat("cannot read ", path, ": ", error));
        if (!is_nonempty_text(header_text)) {
            if (is_nonempty_text(legacy)) co_await acknowledge_legacy(self, client, legacy);
            continue;
        }
        object header = json::loads(header_text);
        // A part of another group's historian is not this one's to commit: its rows stay.
        if (!is_dict(header) || !equal(get_or(header, "group"_id, none()), group)) continue;
        object marks = get_or(header, "marks"_id, none());
        object owner = get_or(header, "consumer"_id, none());
        object streams = get_or(header, "streams"_id, none());
        if (!is_str(marks) || !is_str(owner) || !is_list(streams))
            raise_runtime_error(cat("part file ", path, " has a malformed header"));
        object field = py_path(mark_field(fs_path(path)));
        object asking = call_method(client, "hget"_id, marks, field);
        object done = co_await asking;
        std::string lost;
        if (done.is_none()) {
            // Not committed by its writer: committed now, for it.
            object reading = in_executor(orphan_commit_callable(), {path, streams});
            object commit = co_await reading;
            co_await observe_ages(client, group, owner, commit);
            // The generation of the group each stream was read from, as its writer knew it (a part of
            // an earlier historian names none: its entries are judged as read from a group made again).
            std::vector<std::string> generations;
            object named = get_or(header, "generations"_id, none());
            if (is_list(named))
                for (const object& g : iterate(named)) generations.push_back(is_str(g) ? utf8(g) : std::string());
            CommitOutcome outcome = co_await commit_on_server(client, marks, field, group, owner, commit,
                                                              std::move(generations), marks_place(self));
            if (!outcome.refused.empty())
                logger.warning(kTag, "The server refused to acknowledge the entries of %s: %s", path,
                               py(outcome.refused));
            lost = std::move(outcome.lost);
        } else {
            lost = utf8(field_text(done));
        }
        if (!lost.empty()) {
            object dropping = in_executor(drop_rows_callable(), {path, py(lost)});
            object dropped = co_await dropping;
            if (as_int(dropped) > 0)
                logger.warning(kTag,
                               "Dropped %d row(s) from %s of a historian that is gone: another consumer "
                               "took their entries over",
                               dropped, path);
        }
        object fields = get(marks_fields, marks);
        if (!fields.is_valid()) {
            fields = new_list();
            set_item(marks_fields, marks, fields);
        }
        append(fields, field);
    }
    object merging = in_executor(merge_orphan_callable(), {dir, final_path});
    object merged = co_await merging;
    object count = item_at(merged, 0), rows = item_at(merged, 1), sync_warning = item_at(merged, 2);
    warn_unsynced(final_path, utf8(sync_warning));
    if (as_int(count) == 0)
        logger.info(kTag, "Removed %s, a parts directory without parts of a historian that is gone", dir);
    else
        logger.warning(kTag, "Adopted %s of a historian that is gone: %d part file(s), %d row(s), merged into %s", dir,
                       count, rows, final_path);
    // The marks of merged parts are needed no more (those of a directory
    // still left, the writer's other one, stay).
    object marks_keys = list_of(marks_fields);
    for (Py_ssize_t i = 0; i < length(marks_keys); ++i) {
        object marks = item_at(marks_keys, i);
        auto removed = co_await attempt(remove_marks(client, marks, item(marks_fields, marks)));
        (void)removed;  // a field left behind is only a few bytes
    }
}

// A glob pattern's special characters escaped, for SCAN's MATCH.
std::string glob_escaped(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

// The bytes a Redis reply (bytes or str) names.
std::string reply_bytes(handle value) { return fs_path(value); }

}  // namespace

Task<void> forget_lost_marks(object self) {
    // Only another historian's marks on this host and in this folder: a
    // directory is known gone only where this historian looks.
    const std::string place = marks_place(self);
    object own = getattr(self, "_commit_marks"_id);
    if (place.empty() || own.is_none()) co_return;
    const std::string folder = place.substr(place.find('\n') + 1);
    object client = require_client(self);
    const std::string prefix = reply_bytes(
        py(cat(getattr(self, "input_topic"_id), ".historian.", getattr(self, "consumer_group"_id), ".")));
    const std::string own_key = reply_bytes(own);
    object pattern = py_bytes(glob_escaped(prefix) + "*");
    object cursor = py(0);
    std::vector<object> keys;
    static const KwNames kw{"match", "count"};
    do {
        object scanning = call_method_kw(client, "scan"_id, kw, cursor, pattern, 1000);
        object page = co_await scanning;
        cursor = item_at(page, 0);
        for (const object& key : iterate(item_at(page, 1))) keys.push_back(key);
    } while (as_int(cursor) != 0);
    for (const object& key : keys) {
        const std::string name = reply_bytes(key);
        // Another historian's key ("<prefix><16 hex digits>"), not a longer group's name.
        const std::string token = name.substr(std::min(name.size(), prefix.size()));
        if (name == own_key || token.size() != 16 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        object reading = call_method(client, "hgetall"_id, key);
        auto marks = co_await attempt(std::move(reading));
        if (!marks) {
            if (connection_lost(marks.error())) marks.error().rethrow();
            continue;  // not a hash: not marks
        }
        object at = get(marks.value(), py(kMarksPlaceField));
        if (!at.is_valid()) at = get(marks.value(), py_bytes(kMarksPlaceField));
        if (!at.is_valid() || reply_bytes(at) != place) continue;
        // Its parts' fields ("<parts dir name>/<part name>") by directory, those of directories gone only:
        // a directory merged leaves its final file before it goes, and one of a live historian is made
        // again before its next part is written (which has a field of its own).
        std::map<std::string, object> gone;
        for (const object& field : iterate(marks.value())) {
            const std::string text = reply_bytes(field);
            const std::size_t slash = text.find('/');
            if (slash == std::string::npos || slash == 0) continue;
            const std::string dir = (fs::path(folder) / text.substr(0, slash)).string();
            if (!dir.ends_with(".parts")) continue;
            if (!gone.count(dir)) {
                if (!path_gone(dir) || !path_gone(dir.substr(0, dir.size() - std::string_view(".parts").size())))
                    continue;
                gone[dir] = new_list();
            }
            append(gone[dir], field);
        }
        for (auto& [dir, fields] : gone) {
            co_await remove_marks(client, key, fields);
            logger.error(kTag,
                         "Parts directory %s of a historian that is gone was removed before it was merged: %d "
                         "committed part file(s) went with it, their acknowledged rows in no final file",
                         py_path(dir), length(fields));
        }
    }
}

Task<void> adopt_orphans(object self) {
    if (!truthy(getattr(self, "_is_initialized"_id))) co_return;
    object own = new_list();
    for (PyObject* name : {"_parts_dir"_id, "_cycle_parts_dir"_id})
        if (object dir = getattr(self, name); is_nonempty_text(dir)) append(own, dir);
    object scanning = in_executor(scan_orphans_callable(), {getattr(self, "output_path"_id), own});
    object orphans = co_await scanning;
    for (Py_ssize_t i = 0; i < length(orphans); ++i) {
        object orphan = item_at(orphans, i);
        auto adopted = co_await attempt(adopt_one(self, orphan));
        call_method(item_at(orphan, 2), "release"_id);
        if (adopted) continue;
        if (connection_lost(adopted.error())) adopted.error().rethrow();
        logger.error(kTag, "Could not adopt %s of a historian that is gone; it is left for the next round: %s",
                     item_at(orphan, 0), adopted.error().python());
    }
    // Once a process, when its start-up adopts: marks of directories gone name no parts to adopt.
    if (!truthy(getattr(self, "_lost_marks_checked"_id))) {
        co_await forget_lost_marks(self);
        setattr(self, "_lost_marks_checked"_id, true);
    }
}

}  // namespace ops

}  // namespace recordkeeper
