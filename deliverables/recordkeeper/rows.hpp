// Typed step rows and the Parquet side of the historian: schemas, part files
// written under a temporary name, the step table built column by column, and
// the streaming merge of part files. Nothing here touches Python, so all of it
// runs with the GIL released.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace arrow {
class Schema;
class Table;
class Status;
}  // namespace arrow

namespace recordkeeper {

// A float64 cell: a NaN with this payload stands for null, so a vector of
// cells is plain doubles (a NaN read from a record keeps its own payload).
inline constexpr std::uint64_t kNullBits = 0x7ff4deadbeef0001ULL;
inline double null_cell() {
    double d;
    std::memcpy(&d, &kNullBits, sizeof d);
    return d;
}
inline bool is_null_cell(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b == kNullBits;
}

// A string cell that may be null.
struct TextCell {
    std::string text;
    bool valid = false;
    void set(std::string s) {
        text = std::move(s);
        valid = true;
    }
};

// One step row as it will be written: the ten fixed columns, the observation
// and action values (each already a double or null; the vectors keep their own
// length and are fitted to the schema's widths when written) and the two raw
// JSON texts.
struct StepRow {
    TextCell run_id, sim_id, episode_id;
    std::int64_t step_number = 0;
    bool has_step_number = false;
    double timestamp = null_cell();
    TextCell skill_name, scenario;
    double reward = null_cell();
    TextCell episode_end, termination_reason;
    std::vector<double> obs, act;
    TextCell sim_data_json, skill_data_json;
};

// The step dataset's variable columns, fixed when its schema is built.
struct StepLayout {
    std::vector<std::string> obs_fields;
    std::int64_t act_dim = 0;
    bool raw_json = false;
};

// Arrow errors surface as this exception, with Arrow's text.
struct ArrowError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::shared_ptr<arrow::Schema> step_schema(const StepLayout& layout);
std::shared_ptr<arrow::Schema> cycle_schema();
// The fixed columns, in order.
const std::vector<std::string>& fixed_step_columns();

// The step table of `rows` in the layout's columns: vectors longer than a
// width are cut, shorter ones filled with nulls.
std::shared_ptr<arrow::Table> step_table(const std::shared_ptr<arrow::Schema>& schema, const StepLayout& layout,
                                         const std::vector<const StepRow*>& rows);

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
    // Completes the file and gives it its name.
    void close();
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
    bool open_ = false;
};

// True for a name that a part file in progress carries.
bool is_temporary_part_name(const std::string& name);

// Writes the rows of `inputs` (complete Parquet files of one schema, in this
// order) into one Parquet file at `final_path`: written under a temporary
// name, then renamed over `final_path`. Reads one row group at a time, so
// memory stays bounded by a row group. Throws ArrowError or
// std::filesystem::filesystem_error.
void merge_files(const std::vector<std::string>& inputs, const std::string& final_path);

// The number of rows of a Parquet file (from its footer).
std::int64_t parquet_row_count(const std::string& path);

// "part-" + index zero-padded to at least five digits + ".parquet".
std::string part_file_name(std::int64_t index);

// Checks that the Arrow library loaded at run time is the one built against;
// returns an error text, empty when it is.
std::string arrow_runtime_mismatch();

}  // namespace recordkeeper
