// The Parquet side of the historian: schemas, the step table built straight
// from the columns of the pending rows, part files written under a temporary
// name, and the merge of part files. Nothing here touches Python, so all of it
// runs with the GIL released.
#pragma once

#include "columns.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arrow {
class Schema;
class Table;
}  // namespace arrow

namespace recordkeeper {

// Arrow errors surface as this exception, with Arrow's text.
struct ArrowError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::shared_ptr<arrow::Schema> step_schema(const StepLayout& layout);
std::shared_ptr<arrow::Schema> cycle_schema();

// The step table of `rows` in the layout's columns: vectors longer than a
// width are cut, shorter ones filled with nulls. The table reads the texts and
// numbers of `rows` in place, so it must not outlive them.
std::shared_ptr<arrow::Table> step_table(const std::shared_ptr<arrow::Schema>& schema, const StepLayout& layout,
                                         const StepRows& rows);

// One row of the cycle-summary dataset (null where `has_*` is false).
struct CycleRow {
    std::int64_t cycle_index = 0;
    bool has_cycle_index = true;
    double average_reward = 0.0;
    bool has_average_reward = false;
    std::string skill_name;
    bool has_skill_name = false;
    std::int64_t total_cycles = 0;
    bool has_total_cycles = false;
    bool is_metadata = false;
};
std::shared_ptr<arrow::Table> cycle_table(const CycleRow& row);

// A part file being written. It is written under a hidden temporary name in
// the same directory and takes its own name only when closed complete, so a
// listing of the directory never sees a partial part.
class PartFile {
  public:
    PartFile(std::string path, std::shared_ptr<arrow::Schema> schema);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const arrow::Table& table);
    // A key-value pair of the file's footer, written when it is closed.
    void set_footer(std::string key, std::string value);
    // Completes the file, makes it durable (the file and its directory are
    // synced) and gives it its name. Once it has its name it counts as
    // written: a failed sync of the directory after that is only told
    // (sync_warning()), for the name stands.
    void close();
    const std::string& sync_warning() const { return sync_warning_; }
    // After a failure: closes what can be closed and moves the file aside
    // (its name gets ".failed"), out of the merge's way. Never throws.
    void set_aside() noexcept;
    bool is_open() const { return open_; }
    const std::string& path() const { return path_; }

    static std::string temporary_name(const std::string& path);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::string sync_warning_;
    bool open_ = false;
};

// True for a name that a part file in progress carries.
bool is_temporary_part_name(const std::string& name);

// Writes the rows of `inputs` (complete Parquet files of one schema, in this
// order) into one Parquet file at `final_path`: written under a temporary
// name, synced, then renamed over `final_path` (its directory synced too). Row groups written as this historian
// writes them are copied as they are stored (their pages are not decoded);
// others are read one row group at a time and written again, so memory stays
// bounded by a row group either way. Throws ArrowError, parquet's errors or
// std::filesystem::filesystem_error.
// `footer` is a key-value pair the result's footer gets (none when the key is
// empty); the entries key of the inputs is left out.
// Gives the text of a failed sync of the directory after the rename ("" when
// none): the final file is in place then all the same.
std::string merge_files(const std::vector<std::string>& inputs, const std::string& final_path,
                        const std::pair<std::string, std::string>& footer = {});

// "part-" + index zero-padded to at least five digits + ".parquet".
std::string part_file_name(std::int64_t index);

// The footer keys under which a part file names the stream entries it stands
// for: a header (the group, the consumer holding them, where its commit is
// marked, the streams: JSON) and the entries, a line "<stream index> <id>
// <fingerprint> <1: its row is in the part, 0: none>" each, the rows of those
// with a row being the part's last rows in the same order. Merged final
// files leave both out. A part of an earlier historian names its entries as
// JSON ({"group": ..., "entries": {stream: [ids]}}) and has no header.
inline constexpr const char* kPartKey = "korva.recordkeeper.part";
inline constexpr const char* kEntriesKey = "korva.recordkeeper.entries";

// An entry as a part's footer names it.
struct PartEntry {
    std::uint32_t stream = 0;
    std::string id;
    std::string fingerprint;
    bool row = false;
};
void append_entry_line(std::string& out, const PartEntry& entry);
std::vector<PartEntry> parse_entry_lines(std::string_view text);

// Rewrites the part file at `path` without the rows of the entries `lost`
// names ("<stream index> <id>" lines), and its footer without them; gives the
// number of rows dropped (0: the file is left as it is). A failed sync of the
// directory after the rename goes to `sync_warning`.
std::int64_t drop_entry_rows(const std::string& path, std::string_view lost, std::string* sync_warning);
// The footer key under which a final file names the part files merged into it
// (a JSON list), so that a merge cut short after it wrote the final file
// takes none of them in twice.
inline constexpr const char* kMergedPartsKey = "korva.recordkeeper.merged_parts";

// The value of a footer key of a Parquet file ("" when it has none), and the
// number of rows the file holds.
std::string footer_value(const std::string& path, const std::string& key, std::int64_t* rows);

// A part file's footer as the historian reads it back: its header and
// entries (kPartKey, kEntriesKey; "" when absent) and its number of rows.
struct PartFooter {
    std::string header, entries;
    std::int64_t rows = 0;
};
PartFooter read_part_footer(const std::string& path);

// Makes a directory's entries (names created, renamed or removed in it) durable.
void sync_directory(const std::string& dir);

// Checks that the Arrow library loaded at run time is the one built against;
// returns an error text, empty when it is.
std::string arrow_runtime_mismatch();

// Gives memory that Arrow's pool keeps for reuse back to the system (after a
// flush or a merge, so a long run stays flat).
void release_unused_memory();

}  // namespace recordkeeper
