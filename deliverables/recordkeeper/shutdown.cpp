// RecordKeeper: shutdown and the merge of part files.
#include "recordkeeper.hpp"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace recordkeeper::ops {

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

// The part files of a parts directory in merge order; `in_progress` tells
// whether a part is still being written there.
std::vector<std::pair<PartKey, std::string>> list_parts(const std::string& parts_dir, bool* in_progress) {
    std::vector<std::pair<PartKey, std::string>> parts;
    for (const fs::directory_entry& entry : fs::directory_iterator(parts_dir)) {
        const std::string name = entry.path().filename().string();
        if (is_temporary_part_name(name))
            *in_progress = true;
        else if (name.ends_with(".parquet"))
            parts.emplace_back(key_of(name), entry.path().string());
    }
    std::sort(parts.begin(), parts.end());
    return parts;
}

// Merges the parts (after a final file this process wrote, which keeps its
// rows at the head) and removes each part once its rows are in place.
void merge_parts(const std::vector<std::pair<PartKey, std::string>>& parts, const std::string& parts_dir,
                 const std::string& final_path) {
    std::vector<std::string> inputs;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(final_path, ec))) {
        // Any other final file is not ours to replace.
        if (!claimed(final_path))
            throw std::runtime_error("a file not written by this historian stands at " + final_path);
        inputs.push_back(final_path);
    }
    for (const auto& [key, path] : parts) inputs.push_back(path);
    merge_files(inputs, final_path);
    claim(final_path);
    for (const auto& [key, path] : parts) fs::remove(path);
    for (const fs::directory_entry& entry : fs::directory_iterator(parts_dir)) {
        const std::string name = entry.path().filename().string();
        if (!is_temporary_part_name(name) && !name.ends_with(".parquet")) fs::remove_all(entry.path());
    }
    if (fs::is_empty(parts_dir)) fs::remove(parts_dir);
    release_unused_memory();
}

Task<void> run_compaction(object self, PyObject* dir_name, PyObject* file_name) {
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    co_await call_method(loop, "run_in_executor"_id, none(), getattr(self, "_compact_parts"_id),
                         getattr(self, dir_name), getattr(self, file_name));
}

}  // namespace

object compact_parts(OptText parts_dir_arg, OptText final_path_arg) {
    if (parts_dir_arg.empty() || final_path_arg.empty()) return none();
    const std::string parts_dir = utf8(parts_dir_arg), final_path = utf8(final_path_arg);
    std::vector<std::pair<PartKey, std::string>> parts;
    bool in_progress = false;
    {
        nb::gil_scoped_release unlocked;
        std::error_code ec;
        if (!fs::is_directory(parts_dir, ec)) return none();
        parts = list_parts(parts_dir, &in_progress);
        if (parts.empty()) {
            // Nothing to merge; a part still being written keeps the directory.
            if (!in_progress) fs::remove_all(parts_dir, ec);
            return none();
        }
    }
    std::string failure;
    {
        nb::gil_scoped_release unlocked;
        try {
            merge_parts(parts, parts_dir, final_path);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty())
        logger.error("[RecordKeeper] Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s",
                     static_cast<long long>(parts.size()), parts_dir_arg, final_path_arg, py(failure));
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
    if (const long long left = length(getattr(self, "_pending_rows"_id)); left > 0) {
        if (getattr(self, "_obs_dim"_id).is_none() || getattr(self, "_act_dim"_id).is_none())
            logger.warning("[RecordKeeper] %d buffered step row(s) not written: the observation or action width "
                           "was never fixed",
                           left);
        else
            logger.error("[RecordKeeper] %d step row(s) still buffered after the final flush failed; a later "
                         "disconnect() tries again",
                         left);
    }
    for (PyObject* name : {"_writer"_id, "_cycle_writer"_id}) {
        if (object writer = getattr(self, name); !writer.is_none()) {
            call_method(writer, "close"_id);
            setattr(self, name, none());
        }
    }
    co_await run_compaction(self, "_parts_dir"_id, "_output_file"_id);
    co_await run_compaction(self, "_cycle_parts_dir"_id, "_cycle_output_file"_id);
    co_await call(getattr(global("StreamHub"_id), "disconnect"_id), self);
    co_return none();
}

}  // namespace recordkeeper::ops
