// What the recordkeeper sources share: the module's names, its log tag, the
// attribute table, the row buffer, the Parquet objects the node's attributes
// hold, the shared helpers and the operations by source file.
#pragma once

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <korva/toolkit.hpp>

#include "parquet.hpp"

#include <array>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace recordkeeper {

using namespace korva;

inline constexpr const char* kModule = "korva_core.networking.remote_historian.v2.recordkeeper";
inline constexpr Tag kTag{"[RecordKeeper] "};

// Names bound when the module loads (looked up in its dictionary when used):
// asyncio, json, os, re, shutil, time, korva_logger, StreamHub, EventMessage,
// JsonEncoder, settings, the Redis library's errors (bind_redis_errors),
// logger, the module functions (_sanitize_filename, _normalize_vector,
// _normalize_field_name, _normalize_sensor_names, _coerce_float) and the
// classes RowBuffer, ParquetSchema, ParquetPartWriter and RecordKeeper.
extern Logger logger;

// The instance attributes of RecordKeeper (construction.cpp).
const Attributes& record_keeper_attributes();

// -------------------------------------------------------------- values --

// A value that is absent or None.
inline bool is_null(handle value) { return !value.is_valid() || value.is_none(); }
// True when a JSON value counts as empty: absent, None, False, zero, "", [], {}.
bool is_empty(handle value);

// The row value conversions: integer form (int(), 64 bits) and double form
// (float()); each raises for a value that has none. The text form is str().
long long integer_form(handle value);
double double_form(handle value);
// _coerce_float: a double, or null_cell() for a value without one (an absent
// value too).
double coerce_float(handle value);
// _normalize_field_name / _normalize_sensor_names on C++ strings, and the
// latter on a list of texts or Nones (a list of texts back).
std::string normalize_field_name(std::string_view value);
std::vector<std::string> normalize_sensor_names(const std::vector<std::string>& names);
object normalize_sensor_names_list(handle names);
// _normalize_vector.
object normalize_vector(handle value);
// The warning of _coerce_vector for a vector longer than its width.
void warn_vector_cut(handle label, long long length, long long width);
// "[^A-Za-z0-9._-]+" -> "-"; "unknown" for an empty text.
std::string sanitize_filename(std::string_view value);

// JSON text of a value as the module's JsonEncoder writes it.
std::string encode_json(handle value);

// Whether self.<name> is the class's own native operation (no override, no
// instance attribute): then its C++ body may run directly.
bool is_own_native(handle self, PyObject* name);

// Binds a module function and remembers it, so that a module global a host
// patched is told apart from it: is_own_function(global(name), name).
void bind_own(const char* name, object function);
bool is_own_function(handle function, PyObject* name);

// ---------------------------------------------------------- row buffer --

// The pending step rows (`_pending_rows`), column by column; Python reads it
// as a sequence of buffered-row dicts (made when read). A batch also knows the
// stream entries it stands for: every entry handled into it, which the stream
// loop acknowledges once the batch is durable, and among them those whose row
// it holds, which its part file names in its footer.
struct RowBuffer {
    struct Entry {
        std::uint32_t stream;  // index into `streams`
        std::string id;
    };
    StepRows rows;
    std::vector<std::string> streams;
    std::vector<Entry> handled;            // in the order they were handled
    std::vector<Entry> recorded;           // those whose row is in `rows`
    std::unordered_set<std::string> keys;  // key() of every handled entry
    std::size_t entry_bytes = 0;           // what the entries take, roughly
    double since = 0.0;                    // monotonic time of its first row or entry; 0 while empty

    static std::string key(std::string_view stream, std::string_view id) {
        std::string k(stream);
        k.push_back('\0');
        k.append(id);
        return k;
    }
    bool empty() const { return rows.size() == 0 && handled.empty(); }
    bool holds(std::string_view stream, std::string_view id) const { return keys.count(key(stream, id)) > 0; }
    void add_entry(std::string_view stream, std::string_view id, bool has_row);
    // Takes the rows and entries of `other` in front of its own.
    void prepend(RowBuffer&& other);
    // Rows and texts held, in bytes (roughly).
    std::size_t bytes() const;
};
object new_row_buffer();
RowBuffer* row_buffer(handle o);  // nullptr when `o` is not one
// The buffered-row dict of row `i`.
object buffered_row_dict(const StepRows& rows, std::size_t i);
// Adds a row from a buffered-row dict (vectors coerced, raw JSON encoded
// when `raw_json`) or from a row map (keys are column names, in the layout's
// columns). A failure adds nothing.
void append_buffered_row(StepRows& rows, handle row, bool raw_json);
void append_row_map(StepRows& rows, handle row_map, const StepLayout& layout);
// One cell of a text column: str(value), null for None; one row of a vector
// column: each element's double or null.
void add_text(TextColumn& column, handle value);
void add_cells(VectorColumn& column, handle vector);

// ---------------------------------------------------- Parquet objects --

// The schema of a dataset as `_schema` and `_cycle_schema` hold it (the
// Python class ParquetSchema), with the step layout it was built from.
struct SchemaObject {
    std::shared_ptr<arrow::Schema> schema;
    StepLayout layout;
};
// An open part file as `_writer` and `_cycle_writer` hold it (the Python class
// ParquetPartWriter).
struct WriterObject {
    std::unique_ptr<PartFile> part;
    bool metadata = false;  // the cycle part that holds the metadata row
};
object new_writer_object(std::unique_ptr<PartFile> part);
PartFile* writer_part(handle o);  // nullptr when `o` is not one
// Whether a writer object's part file holds the metadata row.
void mark_metadata(handle writer);
bool holds_metadata(handle writer);
object new_schema_object(std::shared_ptr<arrow::Schema> schema, StepLayout layout);
std::shared_ptr<arrow::Schema> schema_of(handle o);  // nullptr when `o` is not one
// The node's step layout when its schema exists.
StepLayout layout_of(handle self);

// ---------------------------------------------------------- file claims --

// Parts directories this process's historians created, and final files they
// wrote: a historian writes into no other parts directory and replaces no
// other final file.
bool claimed(const std::string& path);
void claim(const std::string& path);
// Creates `dir` (with its parents) and claims it; true when it is now ours
// (it was created here, or earlier by this process).
bool create_claimed_dir(const std::string& dir);
// The same, true only when `dir` was created by this call.
bool create_new_claimed_dir(const std::string& dir);
// dir joined with name.
std::string join_path(const std::string& dir, const std::string& name);

// A parts directory's owner holds an exclusive lock on the file ".lock" in it
// for as long as it lives (flock: the lock goes with the process however it
// ends). hold_parts_dir takes it for this process (a no-op when held;
// throws when another holds it), release_parts_dir lets it go.
inline constexpr const char* kLockName = ".lock";
void hold_parts_dir(const std::string& dir);
void release_parts_dir(const std::string& dir);
bool holds_parts_dir(const std::string& dir);
// The lock of a parts directory whose owner is gone: a descriptor holding it,
// or kNoLockFile (no owner ever locked it: being made, or not a historian's),
// or kLockedByOwner (its owner lives).
inline constexpr int kNoLockFile = -2, kLockedByOwner = -1;
int lock_orphan_parts_dir(const std::string& dir);

// The adoption of orphaned parts directories, for a worker thread: a callable
// (output_dir, own_dirs) -> list of (dir, final file, parts, rows, footers,
// error or None), each footer the entries one part names.
object adopt_parts_callable();

// -------------------------------------------------------- the callback --

// The metrics POST: a callable (url, body bytes) -> (status, error, body
// start) that runs the request without the GIL, for a worker thread.
object post_json_callable();
// Opens libcurl; an error text, empty when it is ready.
std::string load_http_client();
// Percent-encoding of a URL path segment (RFC 3986 unreserved kept).
std::string percent_encode(std::string_view text);

namespace ops {
// construction.cpp
object construct(handle self, Text redis_url, Text input_topic, Text output_topic, Text consumer_group,
                 Text output_path, OptText skill_name, object include_raw_json, OptText training_results_topic,
                 object total_cycles, OptText callback_url, OptText job_id);
// outputs.cpp
Task<object> initialize(object self);
// loop.cpp
Task<object> create_consumer_group_for_topic(object self, Text topic, Text start_id);
Task<object> start(object self);
// Acknowledges (stream, id) keys; those acknowledged leave `_unacknowledged`,
// those that could not be go into it (and the failure is raised).
Task<void> acknowledge_keys(object self, std::vector<object> keys);
// The same for everything `_unacknowledged` holds.
Task<void> acknowledge_kept(object self);
// "The server refused to acknowledge ..." at warning.
void log_refused(std::size_t count, handle stream, const CaughtError& error);
// shutdown.cpp
Task<object> disconnect(object self);
object compact_parts(OptText parts_dir, OptText final_path);
// flush.cpp
object ensure_writer(handle self);
object flush_rows(handle self, object rows);
Task<object> drain_pending(object self);
// The footer value naming `entries` (indices into `streams`) of the node's `group`.
std::string entries_footer(handle group, const std::vector<std::string>& streams,
                           const std::vector<RowBuffer::Entry>& entries);
// XACK of `ids` of `stream` in the node's group, a few thousand ids per command.
Task<void> acknowledge_ids(object self, object client, object stream, std::vector<object> ids);
// records.cpp
Task<object> process_message(object self, object message);
object is_training_result_payload(handle self, Dict payload);
// normalise.cpp
object coerce_vector(handle self, List vector, Int target_len, Text label);
object materialize_row(handle self, Dict row);
// cycles.cpp
object ensure_cycle_writer(handle self);
object write_cycle_metadata(handle self);
object write_cycle_summary(handle self, object average_reward, Text skill_name);
object finalize_cycle_summary(handle self, object average_reward);
Task<object> handle_training_result(object self, Dict payload);
Task<object> fire_cycle_callback(object self, Text skill_name);
}  // namespace ops

// The module's functions, by source file.
namespace functions {
// outputs.cpp
object sanitize_filename(OptText value);
// normalise.cpp
object normalize_vector(object value);
object normalize_field_name(OptText value);
object normalize_sensor_names(List names);
object coerce_float(object value);
}  // namespace functions

}  // namespace recordkeeper
