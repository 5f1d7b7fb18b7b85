// RecordKeeper: its parts directories removed under it (the output folder
// removed by a clean-up job or a user while the historian runs). Before it
// writes or commits a part, the historian looks whether a directory of its (or
// its lock) went: the loss is said once, with the acknowledged rows that went
// with it, and the stop reports it again; a directory still there is locked
// again at once, one that is gone is made again, with its lock, by the next
// write, so that a successor adopts what comes after. A part removed before
// its commit is not committed: its entries stay pending and are read again,
// and a summary row is written again.
#include "recordkeeper.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <tuple>

namespace recordkeeper {

bool path_gone(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

namespace ops {

namespace {

// The committed rows (and parts) of a parts directory: [rows, parts].
object committed_of(handle self, handle dir) {
    object counts = getattr(self, "_committed_rows"_id);
    object found = get(counts, dir);
    if (found.is_valid()) return found;
    object made = list_of(tuple(py(0), py(0)));
    set_item(counts, dir, made);
    return made;
}

// The committed rows and parts still in a parts directory whose lock went
// (the directory itself stayed): its part files but those waiting for their
// commit, each counted by the entries its footer gives a row.
std::pair<long long, long long> committed_still_there(handle self, const std::string& dir) {
    std::set<std::string> waiting;
    for (const object& c : iterate(getattr(self, "_uncommitted_parts"_id)))
        if (const Commit* commit = commit_of(c); commit && !commit->part.empty()) waiting.insert(commit->part);
    long long rows = 0, parts = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("part-") || !name.ends_with(".parquet") || waiting.count(it->path().string())) continue;
        try {
            for (const PartEntry& e : parse_entry_lines(read_part_footer(it->path().string()).entries)) rows += e.row;
            ++parts;
        } catch (const std::exception&) {
            // Unreadable: its rows are not counted as there.
        }
    }
    return {rows, parts};
}

}  // namespace

void check_parts_dirs(handle self) {
    for (PyObject* name : {"_parts_dir"_id, "_cycle_parts_dir"_id}) {
        object dir = getattr(self, name);
        if (!is_nonempty_text(dir)) continue;
        const std::string path = fs_path(dir);
        const PartsDirLoss loss = parts_dir_lock_lost(path);
        if (!loss.lost) continue;
        // The committed rows that went with it: all of them with the directory, else those whose parts are gone.
        object committed = committed_of(self, dir);
        long long rows = as_int(item_at(committed, 0)), count = as_int(item_at(committed, 1));
        long long rows_left = 0, parts_left = 0;
        if (!loss.dir_gone) std::tie(rows_left, parts_left) = committed_still_there(self, path);
        rows = std::max(0LL, rows - rows_left);
        count = std::max(0LL, count - parts_left);
        set_item(committed, py(0), py(rows_left));
        set_item(committed, py(1), py(parts_left));
        // The metadata row went with the first cycle part: the next one starts with it again.
        if (loss.dir_gone && name == "_cycle_parts_dir"_id) setattr(self, "_cycle_metadata_written"_id, false);
        if (rows > 0) append(getattr(self, "_removed_rows"_id), tuple(dir, py(rows), py(count)));
        auto text = [&] {
            std::string out = loss.dir_gone
                                  ? cat(kTag, "Parts directory ", dir, " was removed while the historian ran",
                                        loss.folder_gone
                                            ? cat(" (its output folder ", getattr(self, "output_path"_id), " with it)")
                                            : std::string())
                                  : cat(kTag, "The lock of parts directory ", dir,
                                        " was removed while the historian ran");
            out += cat(": ", rows, " acknowledged row(s) in ", count, " part file(s) went with it; ");
            if (!loss.relock_error.empty())
                out += cat("it could not be locked again (", loss.relock_error, ")");
            else
                out += loss.dir_gone ? "it is made again, with its lock, for the rows to come" : "it is locked again";
            return out;
        };
        if (rows > 0 || !loss.relock_error.empty())
            logger.error_text(text);
        else
            logger.warning_text(text);
    }
}

void note_committed(handle self, const std::string& part, long long rows) {
    if (part.empty() || rows <= 0) return;
    object committed = committed_of(self, py_path(std::filesystem::path(part).parent_path().string()));
    set_item(committed, py(0), py(as_int(item_at(committed, 0)) + rows));
    set_item(committed, py(1), py(as_int(item_at(committed, 1)) + 1));
}

void forget_committed(handle self, handle dir) {
    if (!is_nonempty_text(dir)) return;
    if (object counts = getattr(self, "_committed_rows"_id); contains(counts, dir)) del_item(counts, dir);
}

bool take_back_removed_part(handle self, Commit& commit) {
    if (commit.part.empty() || !path_gone(commit.part)) return false;
    HeldEntries rowless;
    long long with_rows = 0;
    const HeldEntry* first = nullptr;
    for (const HeldEntry& e : commit.held.entries) {
        if (!e.row) {
            rowless.add(commit.held.streams[e.stream], e.id, e.fingerprint, e.received, false);
        } else {
            ++with_rows;
            if (!first) first = &e;
        }
    }
    if (first && commit.summary) {
        // Written again, in its turn, with the training result it summarises.
        const CycleRow& row = *commit.summary;
        object entry = tuple(py(commit.held.streams[first->stream]), py(first->id), py(first->fingerprint),
                             py(first->received));
        append(getattr(self, "_pending_cycles"_id),
               tuple(py(row.has_skill_name ? row.skill_name : std::string()),
                     row.has_average_reward ? py(row.average_reward) : none(), py(row.cycle_index), entry));
        logger.warning(kTag, "Part file %s was removed before its commit: the summary row of cycle %d is written again",
                       py_path(commit.part), static_cast<long long>(row.cycle_index));
    } else if (with_rows > 0) {
        // Still pending for this consumer: the loop reads them again (a stop leaves them to the next historian).
        setattr(self, "_reread_entries"_id, as_int(getattr(self, "_reread_entries"_id)) + with_rows);
        setattr(self, "_own_pending_lost"_id, true);
        setattr(self, "_recover_pending"_id, true);
        logger.warning(kTag,
                       "Part file %s was removed before its commit: its %d recorded entr(ies) stay unacknowledged and "
                       "are read again",
                       py_path(commit.part), with_rows);
    }
    // What is left to commit: the entries that gave no row.
    commit.part.clear();
    commit.summary.reset();
    commit.held = std::move(rowless);
    return true;
}

}  // namespace ops

}  // namespace recordkeeper
