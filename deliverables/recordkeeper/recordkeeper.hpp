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
#include <optional>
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

// The asyncio lock an attribute of the node holds, made there the first time
// it is needed (on the event loop, with no await between the test and the
// making, so two callers never make two).
object lock_of(handle self, PyObject* name);

// `function(*args)` on the running loop's default executor: the future.
object in_executor(handle function, std::initializer_list<handle> args);

// "<path> is written, but its directory could not be synced: <warning>" at
// warning, when there is a warning: the file counts as written all the same.
void warn_unsynced(handle path, std::string_view warning);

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

// An entry this historian handled and has not committed yet, with what its
// commit checks it by.
// Its stream is an index into the holder's `streams`, its fingerprint that of
// its data and timestamp (entry_fingerprint); `row`: its row (or cycle
// summary) is among the rows of its batch or part.
struct HeldEntry : PartEntry {
    double received = 0.0;  // monotonic seconds when it was read or claimed
};

// The entries of a batch or a part, of one or more streams, in the order
// they were handled; the rows of those with a row are the rows' last ones, in
// the same order.
struct HeldEntries {
    std::vector<std::string> streams;
    std::vector<HeldEntry> entries;
    std::unordered_set<std::string> keys;  // key() of every entry
    std::size_t entry_bytes = 0;           // what the entries take, roughly

    // An entry is told by its stream, its id and its fingerprint: another
    // entry under the same id (a stream written anew) is another entry.
    static std::string key(std::string_view stream, std::string_view id, std::string_view fingerprint) {
        std::string k(stream);
        k.push_back('\0');
        k.append(id);
        k.push_back('\0');
        k.append(fingerprint);
        return k;
    }
    bool empty() const { return entries.empty(); }
    bool holds(std::string_view stream, std::string_view id, std::string_view fingerprint) const {
        return keys.count(key(stream, id, fingerprint)) > 0;
    }
    std::uint32_t stream_index(std::string_view stream);
    void add(std::string_view stream, std::string_view id, std::string fingerprint, double received, bool row);
    // Takes the entries of `other` in front of its own.
    void prepend(HeldEntries&& other);
};

// The pending step rows (`_pending_rows`), column by column; Python reads it
// as a sequence of buffered-row dicts (made when read). A batch also holds the
// stream entries it stands for: every entry handled into it, committed once
// the batch is written to a part file (`part`, set by the flush).
struct RowBuffer {
    StepRows rows;
    HeldEntries held;
    double since = 0.0;        // monotonic time of its first row or entry; 0 while empty
    std::string part;          // the part file its rows were written to
    std::string sync_warning;  // the part is written, but its directory's sync failed

    bool empty() const { return rows.size() == 0 && held.empty(); }
    void add_entry(std::string_view stream, std::string_view id, std::string fingerprint, double received,
                   bool has_row);
    // Takes the rows and entries of `other` in front of its own.
    void prepend(RowBuffer&& other);
    // Rows and texts held, in bytes (roughly).
    std::size_t bytes() const;
};
// ------------------------------------------------------------- commits --

// A written part (or entries handled without rows) whose entries are not
// committed yet; `_uncommitted_parts` holds them in the order they were made.
struct Commit {
    std::string part;  // the part file; empty for entries without rows
    HeldEntries held;
    // A cycle part's summary row (its skill, average and cycle number), written
    // again should the part be removed before its commit.
    std::optional<CycleRow> summary;
};
object new_commit(std::string part, HeldEntries held, std::optional<CycleRow> summary = std::nullopt);
Commit* commit_of(handle o);  // nullptr when `o` is not one

// An entry's fingerprint: the CRC-32 (as zlib computes it) of its "data", a
// newline and its "timestamp" (each empty when absent), in 8 hex digits, as the
// server's scripts compute it; it tells an entry from another one written
// under the same id (a stream deleted and written again).
std::string entry_fingerprint(std::string_view data, std::string_view timestamp);
std::string fingerprint_of_fields(handle fields);

// The ledger a stream keeps for a group's historians: where the group last
// started, each consumer's newest committed entry ("m:<consumer>"), and the
// entries a claim found deleted while pending ("d:<id>").
std::string ledger_key(std::string_view stream, std::string_view group);
// A part's field in its historian's commit marks: "<parts dir name>/<part name>".
std::string mark_field(const std::string& part);
// The field of a historian's commit marks that tells where its parts
// directories are, and its value: "<host>\n<absolute output folder>" ("": not
// known). A successor tells by it which marks name directories that are gone.
inline constexpr const char* kMarksPlaceField = "folder";
std::string marks_place(handle self);

// The name a group's generation gives the consumer that marks it (one that
// reads nothing, and lives as long as the group does).
inline constexpr const char* kGenerationPrefix = "historian-generation-";
// The generation of the group each stream of `held` was read from, as far as
// this historian knows it ("": not known, or read before it came to know it).
std::vector<std::string> generation_labels(handle self, const HeldEntries& held);
// The header of a part file's footer (kPartKey): the group and the consumer
// that hold its entries, the key of the commit marks, its streams and the
// generation of the group each was read from.
std::string part_header(handle self, const HeldEntries& held);
// The entries of a part's footer (kEntriesKey).
std::string entries_text(const HeldEntries& held);

// The entries whose handling failed (or whose acknowledgement the server
// refused) that are remembered: a claim hands them back while they stay
// pending, and they are not handled again.
inline constexpr Py_ssize_t kMostFailedKept = 10'000;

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
// Whether `path` is known to be gone; a test that cannot be made (no
// permission to look) tells nothing (removal.cpp).
bool path_gone(const std::string& path);

// A parts directory's owner holds an exclusive lock on the file ".lock" in it
// for as long as it lives (flock: the lock goes with the process however it
// ends). hold_parts_dir takes it for this process (a no-op when held; throws
// when another holds it), release_parts_dir lets it go. A held lock whose file
// is found gone (the directory removed under its owner, or its lock file) is
// taken again, on a new lock file, by hold_parts_dir or parts_dir_lock_lost.
inline constexpr const char* kLockName = ".lock";
void hold_parts_dir(const std::string& dir);
void release_parts_dir(const std::string& dir);
bool holds_parts_dir(const std::string& dir);
// Whether the lock of a directory this process holds was found gone since the
// last call (said once per loss), and whether the directory, and the folder it
// is in, went with it; a directory that is there is locked again at once
// (`relock_error`: why it could not be), one that is gone when it is made
// again.
struct PartsDirLoss {
    bool lost = false, dir_gone = false, folder_gone = false;
    std::string relock_error;
};
PartsDirLoss parts_dir_lock_lost(const std::string& dir);
// Undoes the making of a parts directory this process made and holds: its
// lock let go and removed, the directory removed (when empty) and unclaimed.
void forget_parts_dir(const std::string& dir);
// The lock of a parts directory whose owner is gone: a descriptor holding it,
// or kNoLockFile (no owner ever locked it: being made, or not a historian's),
// or kLockedByOwner (its owner lives).
inline constexpr int kNoLockFile = -2, kLockedByOwner = -1;
int lock_orphan_parts_dir(const std::string& dir);

// What merging a parts directory into its final file took, for the log.
struct MergeResult {
    long long parts = 0, rows = 0;
    std::string sync_warning;
};
// Merges the parts of a directory whose historian is gone into its final file
// (after what that holds) and removes the directory (shutdown.cpp).
MergeResult merge_parts_dir(const std::string& parts_dir, const std::string& final_path);
// The part files of a directory whose historian is gone, in the order its
// merge takes them; the parts that historian left unfinished are removed
// (shutdown.cpp).
std::vector<std::string> orphan_part_files(const std::string& parts_dir);

// Worker-thread callables (made once, kept for the process): drops the rows
// of lost entries from a part, (path, lost) -> rows dropped; the orphaned
// parts directories of an output folder, each locked, (output_dir, own_dirs)
// -> list of (dir, final file, lock, parts), each part (path, header, legacy
// entries); the commit of one such part, (path, streams) -> a Commit; and the
// merge of one such directory, (dir, final file) -> (parts, rows, sync warning).
object drop_rows_callable();
object scan_orphans_callable();
// The class of the lock a scan hands over (module.cpp defines it).
void define_orphan_lock(nb::module_& m);
object orphan_commit_callable();
object merge_orphan_callable();

// -------------------------------------------------------- the callback --

// The metrics POST: a callable (url, body bytes) -> (status, error, body
// start) that runs the request without the GIL, for a worker thread.
object post_json_callable();
// Opens libcurl; an error text, empty when it is ready.
std::string load_http_client();
// Percent-encoding of a URL path segment (RFC 3986 unreserved kept).
std::string percent_encode(std::string_view text);
// The metrics POST of the cycle just finished under `skill`, made from the
// node's figures now: (cycle, skill, url, body bytes).
object metrics_post(handle self, handle skill);
// A stop's waits for Redis end stop_redis_wait seconds after it began; a wait
// begun with less left gets this much, unless one of the stop's was cut
// already (the server does not answer): time enough for a server that answers.
inline constexpr double kLeastStopTry = 0.25;

// The POSTs go out one at a time, in the order they were queued, on a thread
// of the node's own (`_metrics_executor`), sent by a task of the event loop
// (`_metrics_poster`) from `_metrics_posts`: a job service that is slow or
// silent never holds up a part write or an acknowledgement. Queues a POST
// (`waiter`: a future done once it is sent or dropped, or None); past
// kMostQueuedPosts the oldest waiting one is dropped, with a line.
inline constexpr Py_ssize_t kMostQueuedPosts = 100;
void queue_metrics_post(handle self, handle post, handle waiter);
// At a stop: the POSTs queued get until `deadline` (monotonic seconds; the
// stop's start plus kStopWaitForPosts) to go out; then those still queued are
// dropped with one line, and one under way ends by its own time-out.
inline constexpr int kStopWaitForPosts = 5;
Task<void> finish_metrics_posts(object self, double deadline);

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
// "The server refused to acknowledge ..." at warning.
void log_refused(std::size_t count, handle stream, std::string_view refusal);
// shutdown.cpp
Task<object> disconnect(object self);
// Clears the run flag, as the base's stop() does; the stop's bound on its
// waits for Redis (stop_redis_wait) runs from here, and a loop still held up
// by Redis at that bound is ended there.
Task<object> stop(object self);
// During a shutdown: `step` (which waits for Redis) as a task of its own, cut
// at the stop's bound, which then fails it ("Redis did not answer within the
// stop's wait"); outside one, `step` as it is.
Task<void> within_stop_wait(object self, Task<void> step);
// Lets go of the timer that would end the loop at a stop's bound (the loop has ended).
void end_loop_cutter(handle self);
// adoption.cpp
// Adopts the parts directories of historians that are gone: each part is
// committed for its writer unless it was, the rows of entries another
// consumer took leave it, and the directory is merged into its final file.
Task<void> adopt_orphans(object self);
object compact_parts(OptText parts_dir, OptText final_path);
// flush.cpp
object ensure_writer(handle self);
object flush_rows(handle self, object rows);
Task<object> drain_pending(object self);
// Fixes a width that no record fixed at 0, with one warning, so that the
// rows waiting for it go out (the buffer is full, or the node stops).
void fix_missing_widths(handle self);
// commit.cpp
// What a commit found: the entries another consumer holds, or whose row
// another copy keeps ("<stream index> <id>" lines), the server's refusal of the
// acknowledgement ("": none), and the streams whose group was made again since
// the entries were read (their indices, space-separated).
struct CommitOutcome {
    std::string lost, refused, made_again;
};
// One commit on the server of the entries (and the part) of `commit`, held by
// `owner`; each entry's age is the time since it was `received` (none: NaN,
// its fingerprint tells); `generations`: the generation of the group each
// stream's entries were read from ("": not known).
Task<CommitOutcome> commit_on_server(object client, object marks, object field, object group, object owner,
                                     object commit, std::vector<std::string> generations, std::string place);
// Commits one Commit of this historian (checked, or unchecked where the
// server refuses scripts), then drops the rows of lost entries from its part.
Task<void> commit_held(object self, object commit);
// Commits what `_uncommitted_parts` holds, in order; raises (and leaves the
// rest for later) when one cannot be committed now.
Task<void> commit_parts(object self);
// Queues the entries (and the part) of a batch for its commit; a cycle part
// with its summary row.
void queue_commit(handle self, std::string part, HeldEntries&& held, std::optional<CycleRow> summary = std::nullopt);
// Whether this historian holds the entry uncommitted (the same entry: the
// same fingerprint under that id).
bool held_here(handle self, std::string_view stream, std::string_view id, std::string_view fingerprint);
// Makes a lost group of `topic` again: after this historian's restart point
// and every consumer's newest committed entry.
Task<void> create_group_again(object self, object client, object topic);
// At start-up: a group missing from `topic` whose ledger says historians
// recorded from it (and the stream not written anew since) is made as a lost
// one is, after every consumer's newest committed entry; true when so.
Task<bool> create_group_from_ledger(object self, object client, object topic);
// One claim (XAUTOCLAIM, ten entries) of what waited `min_idle_ms` on
// `topic`, from `start`, for this historian; the ids the server found deleted
// while pending are recorded in the stream's ledger ("d:<id>") in the same
// step. Gives the reply as the client's xautoclaim does.
Task<object> claim_entries(object self, object client, object topic, object start, long long min_idle_ms);
// Learns the generation of the group on `topic` (naming it, when the group was
// made by something else); what this historian reads from then on is labelled
// with it. A failure is logged at debug: its reads are then judged as read
// from a group made again since.
Task<void> learn_generation(object self, object client, object topic);
// Drops the rows that `_parts_to_filter` names from their parts; false when
// some could not be dropped (they stay named).
Task<bool> drop_left_rows(object self);
// Removes this historian's commit marks once its parts are merged.
Task<void> forget_marks(object self);
// Removes `fields` (a list) of the commit marks `marks`, and the key with its
// last part's mark.
Task<void> remove_marks(object client, object marks, object fields);
// Says the loss of the committed parts of other historians of the group whose
// parts directories are gone, and removes their marks; once a process.
Task<void> forget_lost_marks(object self);
// removal.cpp
// Looks whether the node's parts directories (or their locks) were removed
// under it since it last looked: each loss is said once, with the
// acknowledged rows that went with it (kept in `_removed_rows` for the stop);
// a directory still there is locked again. On the event loop, before a part
// is written or committed.
void check_parts_dirs(handle self);
// A part committed with `rows` acknowledged rows: a removal of its directory
// would take them (`_committed_rows`, until the directory is merged).
void note_committed(handle self, const std::string& part, long long rows);
// The committed parts of `dir` are merged: no removal takes them any more.
void forget_committed(handle self, handle dir);
// A part removed before its commit: its entries with rows are not committed
// (they stay pending and are read again; a summary row is written again) and
// `commit` keeps only its entries without rows. False when the part is there.
bool take_back_removed_part(handle self, Commit& commit);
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
// Writes the summary rows whose write failed before, in order, up to the first
// that fails again (logged); written, each one's part waits for its commit.
void write_pending_cycles(handle self);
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
