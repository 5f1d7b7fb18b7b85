// RecordKeeper: shutdown, the merge of part files, and the adoption of the
// parts directories of historians that are gone.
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
void merge_parts(const Listing& listing, const std::string& parts_dir, const std::string& final_path, bool adopting) {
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
    if (!merged.empty()) {
        std::string footer;
        for (const std::string& name : names) footer += name + "\n";
        merge_files(inputs, final_path, {kMergedPartsKey, footer});
        claim(final_path);
        for (const std::string& path : merged) fs::remove(path);
    }
    clear_parts_dir(parts_dir);
    release_unused_memory();
}

// What adopting one orphaned parts directory gave.
struct Adoption {
    std::string dir, final_path, error;
    long long parts = 0, rows = 0;
    std::vector<std::string> footers;  // the entries each part names
};

// Adopts `dir`, whose lock `fd` this process now holds: reads the entries its
// parts name, drops the parts its dead writer left unfinished, and merges the
// rest into the directory's final file.
Adoption adopt(const std::string& dir, int fd) {
    Adoption a;
    a.dir = dir;
    a.final_path = dir.substr(0, dir.size() - std::string_view(".parts").size());
    try {
        Listing listing = list_parts(dir);
        for (const std::string& path : listing.in_progress) fs::remove(path);
        listing.in_progress.clear();
        for (const auto& [key, path] : listing.parts) {
            std::int64_t rows = 0;
            a.footers.push_back(footer_value(path, kEntriesKey, &rows));
            a.rows += rows;
            ++a.parts;
        }
        merge_parts(listing, dir, a.final_path, true);
    } catch (const std::exception& e) {
        a.error = e.what();
    }
    ::close(fd);
    return a;
}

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

// The adoption of every orphaned parts directory of `output_dir`, on a worker
// thread: a list of (dir, final file, parts, rows, footers, error or None).
object adopt_orphans_in(Text output_dir, List own_dirs) {
    std::set<std::string> own;
    for (const object& dir : iterate(own_dirs)) own.insert(utf8(dir));
    const std::string out = utf8(output_dir);
    std::vector<Adoption> adopted;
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
            adopted.push_back(adopt(dir, fd));
        }
    }
    for (const std::string& dir : unowned)
        logger.warning(kTag, "Parts directory %s has no owner's lock; it is left as it is", py(dir));
    object results = new_list();
    for (const Adoption& a : adopted) {
        object footers = new_list();
        for (const std::string& f : a.footers)
            if (!f.empty()) append(footers, py(f));
        append(results, tuple(py(a.dir), py(a.final_path), py(a.parts), py(a.rows), footers,
                              a.error.empty() ? none() : py(a.error)));
    }
    return results;
}

PyObject* adopt_fn = nullptr;  // made once, kept for the process

}  // namespace

object adopt_parts_callable() {
    if (!adopt_fn)
        adopt_fn = free_function<&adopt_orphans_in>(kModule, "_adopt_orphans", arg("output_dir"), arg("own_dirs"))
                       .release()
                       .ptr();
    return borrow(adopt_fn);
}

namespace ops {

namespace {

Task<void> run_compaction(object self, PyObject* dir_name, PyObject* file_name) {
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    // The awaitable made first: few temporaries in a co_await (see the toolkit's README).
    object merging = call_method(loop, "run_in_executor"_id, none(), getattr(self, "_compact_parts"_id),
                                 getattr(self, dir_name), getattr(self, file_name));
    co_await merging;
}

// Lets go of the node's parts directories: one that is still there (its
// merge failed or was held back) is then free for the next historian to adopt.
void release_own_dirs(handle self) {
    for (PyObject* name : {"_parts_dir"_id, "_cycle_parts_dir"_id})
        if (object dir = getattr(self, name); is_nonempty_text(dir)) release_parts_dir(utf8(dir));
}

}  // namespace

object compact_parts(OptText parts_dir_arg, OptText final_path_arg) {
    if (parts_dir_arg.empty() || final_path_arg.empty()) return none();
    const std::string parts_dir = utf8(parts_dir_arg), final_path = utf8(final_path_arg);
    Listing listing;
    {
        nb::gil_scoped_release unlocked;
        std::error_code ec;
        if (!fs::is_directory(parts_dir, ec)) return none();
        listing = list_parts(parts_dir);
        if (listing.parts.empty()) {
            // Nothing to merge; a part still being written keeps the directory.
            if (listing.in_progress.empty()) fs::remove_all(parts_dir, ec);
            return none();
        }
    }
    std::string failure;
    {
        nb::gil_scoped_release unlocked;
        try {
            merge_parts(listing, parts_dir, final_path, false);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty())
        logger.error(kTag, "Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s",
                     static_cast<long long>(listing.parts.size()), parts_dir_arg, final_path_arg, py(failure));
    return none();
}

Task<object> disconnect(object self) {
    // One shutdown at a time: a second one (the loop's own after the host's,
    // or a repeated call) waits, then writes what arrived since and merges it
    // with the final file the first one wrote.
    object lock = getattr(self, "_shutdown_lock"_id);
    if (lock.is_none()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        setattr(self, "_shutdown_lock"_id, lock);
    }
    co_await call_method(lock, "acquire"_id);
    Held held(lock);

    setattr(self, "_is_running"_id, false);
    co_await invoke_async(self, "_drain_pending"_id);
    // Rows the loop buffered after this drain took its batch are no failure:
    // the loop's own closing disconnect() writes them. Rows whose flush failed are.
    std::string unwritten;
    if (const long long left = length(getattr(self, "_pending_rows"_id)); left > 0) {
        object failure = getattr(self, "_flush_failure"_id);
        if (getattr(self, "_obs_dim"_id).is_none() || getattr(self, "_act_dim"_id).is_none())
            logger.warning(kTag,
                           "%d buffered step row(s) not written: the observation or action width "
                           "was never fixed",
                           left);
        else if (!failure.is_none())
            unwritten = cat(left, " step row(s) could not be written at shutdown (", failure,
                            "); their entries stay unacknowledged in group '", getattr(self, "consumer_group"_id),
                            "' for the next historian to record");
    }
    for (PyObject* name : {"_writer"_id, "_cycle_writer"_id}) {
        if (object writer = getattr(self, name); !writer.is_none()) {
            call_method(writer, "close"_id);
            setattr(self, name, none());
        }
    }
    // Rows written whose entries could not be acknowledged yet: one more try.
    // Should some stay unacknowledged, the parts that name them stay as they
    // are, for the next historian to adopt: a merge would lose their names,
    // and the entries would be recorded twice.
    if (length(getattr(self, "_unacknowledged"_id)) > 0 && !getattr(self, "redis_client"_id).is_none()) {
        auto acked = co_await attempt(acknowledge_kept(self));  // what fails stays kept
    }
    if (const long long unacknowledged = length(getattr(self, "_unacknowledged"_id)); unacknowledged > 0) {
        logger.error(kTag,
                     "%d recorded entr%s could not be acknowledged; the part files in %s and %s "
                     "are left for the next historian to adopt",
                     unacknowledged, unacknowledged == 1 ? "y" : "ies", getattr(self, "_parts_dir"_id),
                     getattr(self, "_cycle_parts_dir"_id));
    } else {
        co_await run_compaction(self, "_parts_dir"_id, "_output_file"_id);
        co_await run_compaction(self, "_cycle_parts_dir"_id, "_cycle_output_file"_id);
    }
    release_own_dirs(self);
    co_await call(getattr(global("StreamHub"_id), "disconnect"_id), self);
    if (!unwritten.empty()) {
        logger.error_text([&] { return cat(kTag, unwritten); });
        raise_runtime_error(cat("RecordKeeper: ", unwritten));
    }
    co_return none();
}

}  // namespace ops

}  // namespace recordkeeper
