// RecordKeeper: the flush of the pending rows: the step part writer, the flush
// of a batch on a worker thread, and the drain of the pending rows, after
// which a written batch's entries wait for their commit (commit.cpp).
#include "recordkeeper.hpp"

#include <arrow/api.h>

#include <set>
#include <utility>

namespace recordkeeper {

namespace ops {

object ensure_writer(handle self) {
    if (!getattr(self, "_writer"_id).is_none()) return none();
    object obs_dim = getattr(self, "_obs_dim"_id);
    object act_dim = getattr(self, "_act_dim"_id);
    object parts_dir = getattr(self, "_parts_dir"_id);
    if (obs_dim.is_none() || act_dim.is_none() || is_empty(parts_dir))
        raise_runtime_error("Historian schema not initialized");
    std::shared_ptr<arrow::Schema> schema = schema_of(getattr(self, "_schema"_id));
    if (!schema) {
        StepLayout layout;
        const long long n = as_int(obs_dim);
        object names = getattr(self, "_obs_names"_id);
        layout.act_dim = as_int(act_dim);
        layout.raw_json = truthy(getattr(self, "include_raw_json"_id));
        if (is_list(names) && n > 0 && length(names) == n) {
            // A sensor named like another column ("reward", "a_0", ...) would
            // give the file two columns of one name, which readers refuse to
            // select: such a name takes its index after it, as a repeated
            // sensor name does.
            std::set<std::string> taken;
            for (const StepColumn& c : kFixedColumns) taken.insert(c.name.text);
            for (long long i = 0; i < layout.act_dim; ++i) taken.insert(action_column(i));
            if (layout.raw_json)
                for (const StepColumn& c : kRawJsonColumns) taken.insert(c.name.text);
            long long i = 0;
            for (const object& name : iterate(names)) {
                std::string field = utf8(name);
                while (taken.count(field)) field = cat(field, "_", i);
                taken.insert(field);
                layout.obs_fields.push_back(std::move(field));
                ++i;
            }
        } else {
            for (long long i = 0; i < n; ++i) layout.obs_fields.push_back(cat("s_", i));
        }
        schema = step_schema(layout);
        object fields = new_list();
        for (const std::string& f : layout.obs_fields) append(fields, py(f));
        setattr(self, "_obs_fields"_id, fields);
        setattr(self, "_schema"_id, new_schema_object(schema, std::move(layout)));
    }
    const std::string dir = fs_path(parts_dir);
    // Part files go only into a parts directory that this historian made.
    if (!create_claimed_dir(dir))
        raise_runtime_error(cat("parts directory ", parts_dir, " was not created by this historian"));
    const long long index = as_int(getattr(self, "_part_index"_id));
    const std::string path = join_path(dir, part_file_name(index));
    setattr(self, "_part_index"_id, index + 1);
    std::unique_ptr<PartFile> part;
    {
        nb::gil_scoped_release unlocked;
        part = std::make_unique<PartFile>(path, schema);
    }
    setattr(self, "_writer"_id, new_writer_object(std::move(part)));
    return none();
}

namespace {

// The width warning of _coerce_vector, for each row whose vector is longer
// than the schema's width. A width of 0 was fixed because rows had to go out
// before any record carried such a vector: the vectors that come later are
// dropped whole for the historian's life, which one warning says (the first
// time) and a count keeps (`_dropped_vectors`), not a line per row.
void warn_long_vectors(handle self, const VectorColumn& vectors, std::size_t width, const char* label,
                       const char* what) {
    long long dropped = 0;
    for (std::size_t r = 0; r < vectors.ends.size(); ++r) {
        if (const std::size_t n = vectors.length(r); n > width) {
            if (width == 0)
                ++dropped;
            else
                warn_vector_cut(py(label), static_cast<long long>(n), static_cast<long long>(width));
        }
    }
    if (dropped == 0) return;
    object counts = getattr(self, "_dropped_vectors"_id);
    object before = get(counts, py(label));
    const long long total = (is_null(before) ? 0 : as_int(before)) + dropped;
    set_item(counts, py(label), py(total));
    if (total == dropped)
        logger.warning(kTag,
                       "%d %s(s) dropped: no step record had carried one when the first rows were written, so the "
                       "dataset has no %s columns; later ones are dropped too (counted in _dropped_vectors)",
                       dropped, py(what), py(what));
    else
        logger.debug(kTag, "%d more %s(s) dropped (%d in all)", dropped, py(what), total);
}

// Writes `rows` into the open part file and closes it, without the GIL.
void write_part(PartFile& part, const std::shared_ptr<arrow::Schema>& schema, const StepLayout& layout,
                const StepRows& rows) {
    nb::gil_scoped_release unlocked;
    std::shared_ptr<arrow::Table> table = step_table(schema, layout, rows);
    part.write(*table);
    table.reset();
    part.close();
    // What the write took from Arrow's pool goes back now, so a long run stays flat.
    release_unused_memory();
}

}  // namespace

object flush_rows(handle self, object rows) {
    if (length(rows) == 0) return none();
    invoke(self, "_ensure_writer"_id);
    // Held here: the part file lives as long as this flush uses it, whatever
    // becomes of the node's attribute meanwhile.
    object writer = getattr(self, "_writer"_id);
    PartFile* part = writer_part(writer);
    if (!part) raise_type_error("the step writer is not a Parquet part writer of this historian");
    RowBuffer* buffer = row_buffer(rows);
    auto written = attempt_now([&] {
        const StepLayout layout = layout_of(self);
        const std::shared_ptr<arrow::Schema> schema = schema_of(getattr(self, "_schema"_id));
        // The part names the entries it stands for, so that its commit, or an
        // adopter's, knows which rows are whose.
        if (buffer && !buffer->held.empty()) {
            part->set_footer(kPartKey, part_header(self, buffer->held));
            part->set_footer(kEntriesKey, entries_text(buffer->held));
        }
        if (buffer && is_own_native(self, "_materialize_row"_id) && is_own_native(self, "_coerce_vector"_id)) {
            // The columns as they are; only the width warnings need Python.
            warn_long_vectors(self, buffer->rows.obs, layout.obs_fields.size(), "obs", "observation");
            warn_long_vectors(self, buffer->rows.act, static_cast<std::size_t>(layout.act_dim), "action", "action");
            write_part(*part, schema, layout, buffer->rows);
        } else {
            // Row maps through the (possibly overridden) materialiser.
            StepRows converted;
            for (const object& row : iterate(rows))
                append_row_map(converted, invoke(self, "_materialize_row"_id, row), layout);
            write_part(*part, schema, layout, converted);
        }
    });
    if (!written) {
        // A part that failed is closed and moved aside, never written into
        // again; the caller keeps the rows.
        {
            nb::gil_scoped_release unlocked;
            part->set_aside();
        }
        setattr(self, "_writer"_id, none());
        written.rethrow_error();
    }
    if (buffer) {
        buffer->part = part->path();
        buffer->sync_warning = part->sync_warning();
    }
    setattr(self, "_writer"_id, none());
    return none();
}

namespace {

// A failed flush is logged at error when the flush before it worked; the
// failures that follow it (a full disk, tried every flush interval; their
// texts differ by the part's name) only as a line with the latest text and
// their count at most every `read_error_report_interval` seconds. `_flush_failure_told` keeps [logged
// at, failures not logged yet].
void tell_flush_failure(handle self, long long count, handle why) {
    const double now = monotonic_seconds();
    object last = getattr(self, "_flush_failure"_id);
    object told = getattr(self, "_flush_failure_told"_id);
    if (last.is_none() || told.is_none()) {
        logger.error(kTag, "Parquet flush of %d rows failed; rows kept for the next flush: %s", count, why);
        setattr(self, "_flush_failure_told"_id, list_of(tuple(now, 0)));
        return;
    }
    const long long failures = as_int(item_at(told, 1)) + 1;
    const double since = now - as_double(item_at(told, 0));
    if (since < as_double(getattr(self, "read_error_report_interval"_id))) {
        set_item(told, py(1), py(failures));
        return;
    }
    logger.error(kTag,
                 "Parquet flush of %d rows failed; rows kept for the next flush: %s (%d more failure(s) in %.1fs)",
                 count, why, failures, since);
    setattr(self, "_flush_failure_told"_id, list_of(tuple(now, 0)));
}

// A batch whose flush failed goes back at the head of the pending rows, with
// the entries it stands for, and the failure is told with the number of rows
// kept.
void keep_rows(handle self, handle batch, long long count, std::string_view why) {
    object text = py(why);
    tell_flush_failure(self, count, text);
    setattr(self, "_flush_failure"_id, text);
    object current = getattr(self, "_pending_rows"_id);
    RowBuffer* into = row_buffer(current);
    RowBuffer* from = row_buffer(batch);
    if (into && from) {
        into->prepend(std::move(*from));
        return;
    }
    object merged = new_row_buffer();
    RowBuffer* out = row_buffer(merged);
    const bool raw_json = truthy(getattr(self, "include_raw_json"_id));
    for (handle source : {batch, handle(current)}) {
        if (RowBuffer* rb = row_buffer(source)) {
            out->rows.append(rb->rows);
            HeldEntries entries = std::move(rb->held);
            entries.prepend(std::move(out->held));
            out->held = std::move(entries);
        } else {
            // Rows that host code put there: buffered-row dicts.
            for (const object& row : iterate(source)) append_buffered_row(out->rows, row, raw_json);
        }
    }
    setattr(self, "_pending_rows"_id, merged);
}

// A batch that is written: its part (when it had rows) and its entries wait
// for their commit.
void written(handle self, RowBuffer& batch) {
    warn_unsynced(py_path(batch.part), batch.sync_warning);
    queue_commit(self, batch.part, std::move(batch.held));
}

// Done-callback of a flush that outlived its cancelled drain: keeps the rows
// if it failed, queues its commit if it worked, and only then lets the next
// drain in.
object flush_ended(handle self, object batch, object lock, Int count, object future) {
    Held held(lock);
    setattr(self, "_batch_in_flight"_id, none());
    if (!truthy(call_method(future, "cancelled"_id))) {
        object error = call_method(future, "exception"_id);
        if (!error.is_none())
            keep_rows(self, batch, count.value(), str(error));
        else if (RowBuffer* b = row_buffer(batch))
            written(self, *b);
    }
    return none();
}

PyObject* flush_ended_fn = nullptr;  // made once, kept for the process

bool widths_fixed(handle self) {
    return !getattr(self, "_obs_dim"_id).is_none() && !getattr(self, "_act_dim"_id).is_none();
}

// Writes the batch the pending rows hold now, under the flush lock. Gives
// false when there was nothing to write, or the flush failed (its rows kept).
Task<bool> flush_batch(object self) {
    // Rows wait until both widths are fixed, and the entries of the batch with them.
    auto nothing_to_do = [&](handle batch) {
        if (length(batch) > 0) return !widths_fixed(self);
        RowBuffer* b = row_buffer(batch);
        return !b || b->held.empty();
    };
    if (nothing_to_do(getattr(self, "_pending_rows"_id))) co_return false;
    object asyncio = global("asyncio"_id);
    object lock = lock_of(self, "_flush_lock"_id);
    co_await call_method(lock, "acquire"_id);
    Held held(lock);
    object batch = getattr(self, "_pending_rows"_id);
    if (nothing_to_do(batch)) co_return false;
    // A parts directory removed under the historian is said before a part goes into it again.
    if (length(batch) > 0) check_parts_dirs(self);
    const long long count = length(batch);
    setattr(self, "_pending_rows"_id, new_row_buffer());
    setattr(self, "_batch_in_flight"_id, batch);

    if (count > 0) {
        object loop = call(getattr(asyncio, "get_running_loop"_id));
        object future = call_method(loop, "run_in_executor"_id, none(), getattr(self, "_flush_rows"_id), batch);
        auto flushed = co_await settle(call(getattr(asyncio, "shield"_id), future));
        if (!flushed) {
            if (flushed.error().ordinary()) {
                setattr(self, "_batch_in_flight"_id, none());
                keep_rows(self, batch, count, flushed.error().text());
                co_return false;
            }
            // Cancelled while the flush goes on: it keeps the lock until it
            // ends, and its rows if it fails.
            if (!truthy(call_method(future, "done"_id))) {
                if (!flush_ended_fn)
                    flush_ended_fn = function<&flush_ended>(kModule, "_flush_ended", arg("batch"), arg("lock"),
                                                            arg("count"), arg("future"))
                                         .release()
                                         .ptr();
                object partial = import_attr("functools", "partial");
                call_method(future, "add_done_callback"_id,
                            call(partial, flush_ended_fn, self, batch, held.hand_over(), count));
            } else {
                setattr(self, "_batch_in_flight"_id, none());
                if (!truthy(call_method(future, "cancelled"_id))) {
                    if (object error = call_method(future, "exception"_id); !error.is_none())
                        keep_rows(self, batch, count, str(error));
                    else if (RowBuffer* b = row_buffer(batch))
                        written(self, *b);
                }
            }
            flushed.rethrow_error();
        }
        if (object told = getattr(self, "_flush_failure_told"_id); !told.is_none()) {
            if (const long long untold = as_int(item_at(told, 1)); untold > 0)
                logger.warning(kTag, "Parquet flush works again after %d more failure(s) not logged one by one",
                               untold);
            setattr(self, "_flush_failure_told"_id, none());
        }
        setattr(self, "_flush_failure"_id, none());
    }
    if (RowBuffer* b = row_buffer(batch)) written(self, *b);
    setattr(self, "_batch_in_flight"_id, none());
    co_return true;
}

}  // namespace

void fix_missing_widths(handle self) {
    if (length(getattr(self, "_pending_rows"_id)) == 0 || widths_fixed(self)) return;
    for (auto [name, what] : {std::pair{"_obs_dim"_id, "observation"}, std::pair{"_act_dim"_id, "action"}}) {
        if (!getattr(self, name).is_none()) continue;
        setattr(self, name, py(0));
        logger.warning(kTag, "No step record so far carried an %s: the rows are written without %s columns", py(what),
                       py(what));
    }
}

Task<object> drain_pending(object self) {
    // Cycle summaries that could not be written before go first, in their order.
    write_pending_cycles(self);
    co_await flush_batch(self);
    // Written or not, what waits for its commit is committed now; what cannot
    // be (the server away, the group lost) is tried again by the loop.
    if (length(getattr(self, "_uncommitted_parts"_id)) > 0) {
        auto committed = co_await attempt(commit_parts(self));
    }
    co_return none();
}

}  // namespace ops

}  // namespace recordkeeper
