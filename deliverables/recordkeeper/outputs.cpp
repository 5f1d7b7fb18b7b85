// RecordKeeper: the output files: their names, init() that settles them, and
// the claims and locks that keep each parts directory to the historian that
// made it.
#include "recordkeeper.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace recordkeeper {

// ---------------------------------------------------------- file claims --

namespace {
std::mutex claims_mutex;
std::set<std::string>& claims() {
    static auto* set = new std::set<std::string>();  // kept for the process
    return *set;
}
std::string key_of(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}
}  // namespace

bool claimed(const std::string& path) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    return claims().count(key_of(path)) > 0;
}

void claim(const std::string& path) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    claims().insert(key_of(path));
}

// ------------------------------------------------------- parts locks --

namespace {
std::mutex locks_mutex;
std::map<std::string, int>& held_locks() {
    static auto* map = new std::map<std::string, int>();  // kept for the process
    return *map;
}
// Directories whose held lock was found gone since the node last asked
// (parts_dir_lock_lost), with what is known of how it went.
struct Loss {
    bool dir_gone = false, folder_gone = false;
};
std::map<std::string, Loss>& lost_locks() {
    static auto* map = new std::map<std::string, Loss>();  // kept for the process
    return *map;
}
std::string lock_path(const std::string& dir) { return join_path(dir, kLockName); }
[[noreturn]] void throw_errno(const char* what, const std::string& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}
// Whether `fd` is still the file at `path` (not one removed, or replaced, meanwhile).
bool same_file(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// Whether the lock file held by `fd` is known to be gone from `path`: removed
// (with its directory, say), moved, or replaced. A test that cannot be made
// (no permission to look) tells nothing: the lock is kept.
bool lock_gone(int fd, const std::string& path) {
    struct stat held, found;
    if (::fstat(fd, &held) != 0) return false;
    if (held.st_nlink == 0) return true;
    if (::stat(path.c_str(), &found) != 0) return errno == ENOENT || errno == ENOTDIR;
    return held.st_dev != found.st_dev || held.st_ino != found.st_ino;
}
// Lets go of a lock found gone (under locks_mutex). One whose file still
// exists elsewhere (its directory moved) stays held while the process lives:
// no other historian takes up what this one may still have there.
std::vector<int>& retired_locks() {
    static auto* list = new std::vector<int>();  // kept for the process
    return *list;
}
void retire(std::map<std::string, int>::iterator it) {
    struct stat held;
    if (::fstat(it->second, &held) == 0 && held.st_nlink == 0)
        ::close(it->second);
    else
        retired_locks().push_back(it->second);
    lost_locks().try_emplace(it->first);
    held_locks().erase(it);
}
void take_lock(const std::string& dir, const std::string& key) {
    const std::string path = lock_path(dir);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        // Ours from before (a shutdown that left its parts): unless another historian took it since.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !same_file(fd, path)) {
            ::close(fd);
            throw std::runtime_error("parts directory " + dir + " is held by another historian");
        }
    } else {
        if (errno != ENOENT) throw_errno("cannot open", path, errno);
        // The lock file takes its name only once it is locked: whoever finds it
        // unlocked finds a directory without a live owner.
        static unsigned long long made = 0;  // under locks_mutex
        const std::string temp = cat(path, ".", ::getpid(), ".", ++made);
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) throw_errno("cannot create", temp, errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::link(temp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw_errno("cannot lock", path, err);
        }
        ::unlink(temp.c_str());
    }
    held_locks()[key] = fd;
}
}  // namespace

void hold_parts_dir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(locks_mutex);
    const std::string key = key_of(dir);
    if (auto it = held_locks().find(key); it != held_locks().end()) {
        if (!lock_gone(it->second, lock_path(dir))) return;
        // The directory (or its lock) was removed under this historian: made
        // again, a directory of its is locked again, so that a successor adopts
        // what it holds.
        retire(it);
    }
    take_lock(dir, key);
}

void release_parts_dir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(locks_mutex);
    const std::string key = key_of(dir);
    lost_locks().erase(key);
    auto it = held_locks().find(key);
    if (it == held_locks().end()) return;
    ::close(it->second);
    held_locks().erase(it);
}

bool holds_parts_dir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(locks_mutex);
    return held_locks().count(key_of(dir)) > 0;
}

PartsDirLoss parts_dir_lock_lost(const std::string& dir) {
    std::lock_guard<std::mutex> guard(locks_mutex);
    const std::string key = key_of(dir);
    if (auto it = held_locks().find(key); it != held_locks().end() && lock_gone(it->second, lock_path(dir))) retire(it);
    auto found = lost_locks().find(key);
    if (found == lost_locks().end()) return {};
    PartsDirLoss loss{true, found->second.dir_gone, found->second.folder_gone, {}};
    lost_locks().erase(found);
    if (path_gone(dir)) {
        loss.dir_gone = true;
        if (const fs::path parent = fs::path(dir).parent_path(); !parent.empty() && path_gone(parent.string()))
            loss.folder_gone = true;
    }
    // A directory still (or again) there is locked at once: its parts are then a
    // successor's to adopt should this historian die. One that is gone is made
    // again, with its lock, by the next write into it.
    std::error_code ec;
    if (!held_locks().count(key) && fs::is_directory(dir, ec)) {
        try {
            take_lock(dir, key);
        } catch (const std::exception& e) {
            loss.relock_error = e.what();
        }
    }
    return loss;
}

void forget_parts_dir(const std::string& dir) {
    {
        std::lock_guard<std::mutex> guard(locks_mutex);
        const std::string key = key_of(dir);
        lost_locks().erase(key);
        if (auto it = held_locks().find(key); it != held_locks().end()) {
            if (same_file(it->second, lock_path(dir))) ::unlink(lock_path(dir).c_str());
            ::close(it->second);
            held_locks().erase(it);
        }
    }
    ::rmdir(dir.c_str());  // only when empty: what another put there stays
    std::lock_guard<std::mutex> lock(claims_mutex);
    claims().erase(key_of(dir));
}

int lock_orphan_parts_dir(const std::string& dir) {
    const std::string path = lock_path(dir);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kNoLockFile : kLockedByOwner;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !same_file(fd, path)) {
        ::close(fd);
        return kLockedByOwner;
    }
    return fd;
}

bool create_new_claimed_dir(const std::string& dir) {
    fs::path p(dir);
    const bool folder_made = p.has_parent_path() && fs::create_directories(p.parent_path());
    // mkdir is atomic: exactly one creator wins a name.
    if (::mkdir(dir.c_str(), 0777) == 0) {
        // Made before by this process: it was removed meanwhile (its lock found gone, which says so).
        const bool again = claimed(dir);
        claim(dir);
        try {
            hold_parts_dir(dir);
        } catch (...) {
            // Not ours without its lock: nothing of it stays (its lock's own path too long, say).
            if (!again) {
                ::rmdir(dir.c_str());
                std::lock_guard<std::mutex> lock(claims_mutex);
                claims().erase(key_of(dir));
            }
            throw;
        }
        if (again) {
            std::lock_guard<std::mutex> guard(locks_mutex);
            if (auto it = lost_locks().find(key_of(dir)); it != lost_locks().end()) {
                it->second.dir_gone = true;
                it->second.folder_gone = it->second.folder_gone || folder_made;
            }
        }
        return true;
    }
    if (errno != EEXIST)
        throw fs::filesystem_error("cannot create directory", p, std::error_code(errno, std::generic_category()));
    return false;
}

bool create_claimed_dir(const std::string& dir) {
    if (create_new_claimed_dir(dir)) return true;
    if (!claimed(dir)) return false;
    hold_parts_dir(dir);
    return true;
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// -------------------------------------------------------------- names --

std::string sanitize_filename(std::string_view value) {
    if (value.empty()) return "unknown";
    std::string out;
    out.reserve(value.size());
    bool in_run = false;
    for (unsigned char c : value) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (keep) {
            out.push_back(static_cast<char>(c));
            in_run = false;
        } else if (!in_run) {
            out.push_back('-');
            in_run = true;
        }
    }
    return out;
}

namespace functions {

object sanitize_filename(OptText value) {
    return py(recordkeeper::sanitize_filename(value.is_none() ? std::string() : utf8(value)));
}

}  // namespace functions

namespace ops {

namespace {

bool entry_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;  // a test that fails counts as free
}

long long whole_seconds() {
    return static_cast<long long>(std::floor(as_double(call(getattr(global("time"_id), "time"_id)))));
}

// The final file for `stem` ("<base>" or "<base>_cycle_summary"): the plain
// name when free, else the name with the time, else with a count after it.
// A name is free when no entry stands at the final path and its parts
// directory is created here and now, so that no other writer, another
// historian of this process included, can take it. A name this historian
// already holds (`held`, from an earlier init()) stays its own. `made`: its
// parts directory was created by this call.
std::string choose_output(const std::string& dir, const std::string& stem, handle held, bool* made) {
    auto try_name = [&](const std::string& name) -> bool {
        const std::string final_path = join_path(dir, name);
        if (is_nonempty_text(held) && fs_path(held) == final_path) {
            const std::string parts = final_path + ".parts";
            *made = create_new_claimed_dir(parts);
            return *made || create_claimed_dir(parts);
        }
        if (entry_exists(final_path)) return false;
        return *made = create_new_claimed_dir(final_path + ".parts");
    };
    if (try_name(stem + ".parquet")) return join_path(dir, stem + ".parquet");
    const std::string timed = cat(stem, "_", whole_seconds());
    if (try_name(timed + ".parquet")) return join_path(dir, timed + ".parquet");
    for (int n = 2;; ++n) {
        const std::string name = cat(timed, "_", n, ".parquet");
        if (try_name(name)) return join_path(dir, name);
    }
}

// The folders on the way to `path` (it included) that do not exist yet,
// deepest first: what creating it makes.
std::vector<std::string> missing_folders(const std::string& path) {
    std::vector<std::string> missing;
    std::error_code ec;
    fs::path p = fs::path(path).lexically_normal();
    if (!p.empty() && !p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
    while (!p.empty() && !fs::exists(fs::symlink_status(p, ec))) {
        if (ec && ec != std::errc::no_such_file_or_directory) break;  // cannot tell: not ours to remove
        missing.push_back(p.string());
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
    }
    return missing;
}

// What an init() made, taken back when it fails: it leaves nothing behind.
struct Made {
    std::vector<std::string> parts_dirs, folders;
    bool done = false;
    ~Made() {
        if (done) return;
        for (const std::string& dir : parts_dirs) forget_parts_dir(dir);
        for (const std::string& folder : folders) ::rmdir(folder.c_str());  // only when still empty
    }
};

}  // namespace

Task<object> initialize(object self) {
    object output_path = getattr(self, "output_path"_id);
    Made made;
    // A path that is no text is refused by makedirs, as always.
    if (is_str(output_path)) made.folders = missing_folders(fs_path(output_path));
    static const KwNames kw{"exist_ok"};
    call_kw(getattr(global("os"_id), "makedirs"_id), kw, output_path, true);
    object sanitize = global("_sanitize_filename"_id);
    std::string base = cat("v2_recordkeeper_", call(sanitize, getattr(self, "run_id"_id)));
    if (object skill = getattr(self, "skill_name"_id); is_nonempty_text(skill)) base += cat("_", call(sanitize, skill));
    const std::string dir = fs_path(output_path);

    bool new_dir = false;
    const std::string step_file = choose_output(dir, base, getattr(self, "_output_file"_id), &new_dir);
    if (new_dir) made.parts_dirs.push_back(step_file + ".parts");
    setattr(self, "_output_file"_id, py_path(step_file));
    setattr(self, "_parts_dir"_id, py_path(step_file + ".parts"));
    new_dir = false;
    const std::string cycle_file = choose_output(dir, base + "_cycle_summary", getattr(self, "_cycle_output_file"_id),
                                                 &new_dir);
    if (new_dir) made.parts_dirs.push_back(cycle_file + ".parts");
    setattr(self, "_cycle_output_file"_id, py_path(cycle_file));
    setattr(self, "_cycle_parts_dir"_id, py_path(cycle_file + ".parts"));
    // Where this historian marks its committed parts: its own key, which its
    // parts name, so that their adopter finds it.
    if (getattr(self, "_commit_marks"_id).is_none()) {
        object token = call_method(call(getattr(global("os"_id), "urandom"_id), 8), "hex"_id);
        setattr(self, "_commit_marks"_id,
                py(cat(getattr(self, "input_topic"_id), ".historian.", getattr(self, "consumer_group"_id), ".",
                       token)));
    }
    made.done = true;
    setattr(self, "_is_initialized"_id, true);
    logger.debug(kTag, "Initialized output: %s", getattr(self, "_output_file"_id));
    logger.debug(kTag, "Initialized cycle output: %s", getattr(self, "_cycle_output_file"_id));
    co_return none();
}

}  // namespace ops

}  // namespace recordkeeper
