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
std::string lock_path(const std::string& dir) { return join_path(dir, kLockName); }
[[noreturn]] void throw_errno(const char* what, const std::string& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}
// Whether `fd` is still the file at `path` (not one removed, or replaced, meanwhile).
bool same_file(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

void hold_parts_dir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(locks_mutex);
    const std::string key = key_of(dir);
    if (held_locks().count(key)) return;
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
        const std::string temp = cat(path, ".", ::getpid(), ".", held_locks().size());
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

void release_parts_dir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(locks_mutex);
    auto it = held_locks().find(key_of(dir));
    if (it == held_locks().end()) return;
    ::close(it->second);
    held_locks().erase(it);
}

bool holds_parts_dir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(locks_mutex);
    return held_locks().count(key_of(dir)) > 0;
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
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // mkdir is atomic: exactly one creator wins a name.
    if (::mkdir(dir.c_str(), 0777) == 0) {
        claim(dir);
        hold_parts_dir(dir);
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
// already holds (`held`, from an earlier init()) stays its own.
std::string choose_output(const std::string& dir, const std::string& stem, handle held) {
    auto try_name = [&](const std::string& name) -> bool {
        const std::string final_path = join_path(dir, name);
        if (is_nonempty_text(held) && fs_path(held) == final_path) return create_claimed_dir(final_path + ".parts");
        if (entry_exists(final_path)) return false;
        return create_new_claimed_dir(final_path + ".parts");
    };
    if (try_name(stem + ".parquet")) return join_path(dir, stem + ".parquet");
    const std::string timed = cat(stem, "_", whole_seconds());
    if (try_name(timed + ".parquet")) return join_path(dir, timed + ".parquet");
    for (int n = 2;; ++n) {
        const std::string name = cat(timed, "_", n, ".parquet");
        if (try_name(name)) return join_path(dir, name);
    }
}

}  // namespace

Task<object> initialize(object self) {
    object output_path = getattr(self, "output_path"_id);
    static const KwNames kw{"exist_ok"};
    call_kw(getattr(global("os"_id), "makedirs"_id), kw, output_path, true);
    object sanitize = global("_sanitize_filename"_id);
    std::string base = cat("v2_recordkeeper_", call(sanitize, getattr(self, "run_id"_id)));
    if (object skill = getattr(self, "skill_name"_id); is_nonempty_text(skill)) base += cat("_", call(sanitize, skill));
    const std::string dir = fs_path(output_path);

    const std::string step_file = choose_output(dir, base, getattr(self, "_output_file"_id));
    setattr(self, "_output_file"_id, py_path(step_file));
    setattr(self, "_parts_dir"_id, py_path(step_file + ".parts"));
    const std::string cycle_file = choose_output(dir, base + "_cycle_summary", getattr(self, "_cycle_output_file"_id));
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
    setattr(self, "_is_initialized"_id, true);
    logger.debug(kTag, "Initialized output: %s", getattr(self, "_output_file"_id));
    logger.debug(kTag, "Initialized cycle output: %s", getattr(self, "_cycle_output_file"_id));
    co_return none();
}

}  // namespace ops

}  // namespace recordkeeper
