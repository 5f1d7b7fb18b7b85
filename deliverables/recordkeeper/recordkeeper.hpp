// Shared state of the recordkeeper module: the names bound at load, the
// native row buffer and the helpers its source files share.
#pragma once

#include <korva/toolkit.hpp>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "rows.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace recordkeeper {

using namespace korva;

inline constexpr const char* kModule = "korva_core.networking.remote_historian.v2.recordkeeper";

extern Logger logger;

// -------------------------------------------------------------- values --

// True when a JSON value counts as empty: absent, None, False, zero, "", [], {}.
bool is_empty(handle value);

// The row value conversions: text form (str()), integer form (int(), 64
// bits) and double form (float()); each raises for a value that has none.
std::string text_form(handle value);
long long integer_form(handle value);
double double_form(handle value);
// _coerce_float: a double, or null_cell() for a value without one.
double coerce_float(handle value);
// _normalize_field_name / _normalize_sensor_names on C++ strings.
std::string normalize_field_name(std::string_view value);
std::vector<std::string> normalize_sensor_names(const std::vector<std::string>& names);
// _normalize_vector, and whether a module global is still the native one.
object normalize_vector(handle value);
bool is_native_normalize_vector(handle f);
bool is_native_normalize_sensor_names(handle f);
// "[^A-Za-z0-9._-]+" -> "-"; "unknown" for an empty text.
std::string sanitize_filename(std::string_view value);

// JSON text of a value as the module's JsonEncoder writes it.
std::string encode_json(handle value);

// ---------------------------------------------------------- row buffer --

// The pending step rows: typed rows in C++, shown to Python as a sequence
// of buffered-row dicts (made when read).
struct RowBuffer {
    std::vector<StepRow> rows;
};
object new_row_buffer();
RowBuffer* row_buffer(handle o);  // nullptr when `o` is not one
// A buffered-row dict (Part of the record handler's shape) for a typed row.
object buffered_row_dict(const StepRow& row);
// A typed row from a buffered-row dict (vectors coerced, raw JSON encoded
// when `raw_json`).
StepRow row_from_buffered(handle row, bool raw_json);
// A typed row from a row map (keys are column names), in the layout's columns.
StepRow row_from_row_map(handle row_map, const StepLayout& layout);

// An open Parquet writer, as the `_writer` and `_cycle_writer` attributes hold it.
object new_writer_object(std::unique_ptr<PartFile> part);
PartFile* writer_part(handle o);  // nullptr when `o` is not one

// ---------------------------------------------------------- file claims --

// Parts directories this process's historians created, and final files they
// wrote: a historian writes into no other parts directory and replaces no
// other final file.
bool claimed(const std::string& path);
void claim(const std::string& path);
// Creates `dir` (with its parents) and claims it; true when it is now ours
// (it was created here, or earlier by this process).
bool create_claimed_dir(const std::string& dir);

// The node's step layout when its schema exists (from `_obs_fields`, the
// action width and the schema's raw-JSON columns).
StepLayout layout_of(handle self);

// The metrics POST: a callable (url, body bytes) -> (status, error, body
// start) that runs the request without the GIL, for a worker thread.
object post_json_callable();
// Opens libcurl; an error text, empty when it is ready.
std::string load_http_client();
// Percent-encoding of a URL path segment (RFC 3986 unreserved kept).
std::string percent_encode(std::string_view text);
// Whether a writer object's part file holds the metadata row.
void mark_metadata(handle writer);
bool holds_metadata(handle writer);
// The schema object as `_schema` / `_cycle_schema` hold it.
object new_schema_object(std::shared_ptr<arrow::Schema> schema, StepLayout layout);
std::shared_ptr<arrow::Schema> schema_of(handle o);

// Module-level functions.
void define_functions(nb::module_& m);
void define_types(nb::module_& m);
void define_row_buffer_type(nb::module_& m);

namespace ops {
// construction.cpp
object init(handle self, Args& a);
Task<object> initialize(object self, Args a);
// loop.cpp
Task<object> create_consumer_group_for_topic(object self, Args a);
Task<object> start(object self, Args a);
// shutdown.cpp
Task<object> disconnect(object self, Args a);
void compact_parts(const std::string& parts_dir, const std::string& final_path);
// steps.cpp
object ensure_writer(handle self, Args& a);
object flush_rows(handle self, Args& a);
Task<object> drain_pending(object self, Args a);
// records.cpp
Task<object> process_message(object self, Args a);
object is_training_result_payload(handle self, Args& a);
// normalise.cpp
object coerce_vector(handle self, Args& a);
object materialize_row(handle self, Args& a);
// cycles.cpp
object ensure_cycle_writer(handle self, Args& a);
object write_cycle_metadata(handle self, Args& a);
object write_cycle_summary(handle self, Args& a);
object finalize_cycle_summary(handle self, Args& a);
Task<object> handle_training_result(object self, Args a);
Task<object> fire_cycle_callback(object self, Args a);
}  // namespace ops

// The base class's disconnect (the last step of the historian's).
extern PyObject* stream_hub_class;

}  // namespace recordkeeper
