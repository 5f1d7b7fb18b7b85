// RecordKeeper: the flush of the pending rows: the step part writer, the flush
// of a batch on a worker thread, the drain of the pending rows, and the
// acknowledgement of the entries of a batch once it is durable.
#include "recordkeeper.hpp"

#include <arrow/api.h>

#include <set>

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
    const std::string dir = utf8(parts_dir);
    // Part files go only into a parts directory that this historian made.
    if (!create_claimed_dir(dir))
        raise_runtime_error(cat("parts directory ", dir, " was not created by this historian"));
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
// than the schema's width.
void warn_long_vectors(const VectorColumn& vectors, std::size_t width, const char* label) {
    for (std::size_t r = 0; r < vectors.ends.size(); ++r)
        if (const std::size_t n = vectors.length(r); n > width)
            warn_vector_cut(py(label), static_cast<long long>(n), static_cast<long long>(width));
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
    PartFile* part = writer_part(getattr(self, "_writer"_id));
    if (!part) raise_type_error("the step writer is not a Parquet part writer of this historian");
    auto written = attempt_now([&] {
        const StepLayout layout = layout_of(self);
        const std::shared_ptr<arrow::Schema> schema = schema_of(getattr(self, "_schema"_id));
        RowBuffer* buffer = row_buffer(rows);
        // The part names the entries whose rows it holds, so that none is recorded twice.
        if (buffer && !buffer->recorded.empty())
            part->set_footer(kEntriesKey,
                             entries_footer(getattr(self, "consumer_group"_id), buffer->streams, buffer->recorded));
        if (buffer && is_own_native(self, "_materialize_row"_id) && is_own_native(self, "_coerce_vector"_id)) {
            // The columns as they are; only the width warnings need Python.
            warn_long_vectors(buffer->rows.obs, layout.obs_fields.size(), "obs");
            warn_long_vectors(buffer->rows.act, static_cast<std::size_t>(layout.act_dim), "action");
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
    setattr(self, "_writer"_id, none());
    return none();
}

namespace {

// A batch whose flush failed goes back at the head of the pending rows, with
// the entries it stands for, and the failure is logged with the number of
// rows kept.
void keep_rows(handle self, handle batch, long long count, std::string_view why) {
    logger.error(kTag, "Parquet flush of %d rows failed; rows kept for the next flush: %s", count, py(why));
    setattr(self, "_flush_failure"_id, py(why));
    object current = getattr(self, "_pending_rows"_id);
    RowBuffer* into = row_buffer(current);
    RowBuffer* from = row_buffer(batch);
    if (into && from) {
        into->prepend(std::move(*from));
        return;
    }
    object merged = new_row_buffer();
    StepRows& out = row_buffer(merged)->rows;
    const bool raw_json = truthy(getattr(self, "include_raw_json"_id));
    for (handle source : {batch, handle(current)}) {
        if (RowBuffer* rb = row_buffer(source)) {
            out.append(rb->rows);
        } else {
            // Rows that host code put there: buffered-row dicts.
            for (const object& row : iterate(source)) append_buffered_row(out, row, raw_json);
        }
    }
    setattr(self, "_pending_rows"_id, merged);
}

// The entries of a durable batch as (stream, id) keys in `_unacknowledged`,
// for the stream loop to acknowledge later (an acknowledgement failed, or
// could not be sent).
void keep_unacknowledged(handle self, const RowBuffer& batch) {
    object kept = getattr(self, "_unacknowledged"_id);
    std::vector<object> streams;
    for (const std::string& s : batch.streams) streams.push_back(py(s));
    for (const RowBuffer::Entry& e : batch.handled) set_item(kept, tuple(streams[e.stream], py(e.id)), none());
}

// Done-callback of a flush that outlived its cancelled drain: keeps the rows
// if it failed, its entries for a later acknowledgement if it worked, and
// only then lets the next drain in.
object flush_ended(handle self, object batch, object lock, Int count, object future) {
    Held held(lock);
    setattr(self, "_batch_in_flight"_id, none());
    if (!truthy(call_method(future, "cancelled"_id))) {
        object error = call_method(future, "exception"_id);
        if (!error.is_none())
            keep_rows(self, batch, count.value(), str(error));
        else if (RowBuffer* b = row_buffer(batch))
            keep_unacknowledged(self, *b);
    }
    return none();
}

PyObject* flush_ended_fn = nullptr;  // made once, kept for the process

// Acknowledges the entries of a batch that is now durable, stream by stream.
// What cannot be acknowledged now (no client, a failure, a cancellation) is
// kept in `_unacknowledged`, which the stream loop acknowledges later.
Task<void> acknowledge_batch(object self, object batch) {
    RowBuffer* b = row_buffer(batch);
    if (!b || b->handled.empty()) co_return;
    object client = getattr(self, "redis_client"_id);
    if (client.is_none()) {
        keep_unacknowledged(self, *b);
        co_return;
    }
    std::vector<std::vector<object>> ids(b->streams.size());
    for (const RowBuffer::Entry& e : b->handled) ids[e.stream].push_back(py(e.id));
    for (std::size_t s = 0; s < ids.size(); ++s) {
        object stream = py(b->streams[s]);
        const std::size_t count = ids[s].size();
        auto acked = co_await settle(acknowledge_ids(self, client, stream, std::move(ids[s])));
        if (acked) continue;
        if (!acked.error().ordinary()) {
            keep_unacknowledged(self, *b);
            acked.rethrow_error();
        }
        if (!connection_lost(acked.error())) {
            // Refused by the server (the group gone, say): another try would be refused too.
            log_refused(count, stream, acked.error());
            continue;
        }
        keep_unacknowledged(self, *b);
        logger.warning_text([&] {
            return cat(kTag, "Could not acknowledge ", b->handled.size(), " recorded entr",
                       b->handled.size() == 1 ? "y" : "ies", " on '", stream, "': ", acked.error().text(),
                       "; trying again");
        });
        co_return;
    }
}

}  // namespace

std::string entries_footer(handle group, const std::vector<std::string>& streams,
                           const std::vector<RowBuffer::Entry>& entries) {
    std::vector<object> lists;
    for (std::size_t i = 0; i < streams.size(); ++i) lists.push_back(new_list());
    for (const RowBuffer::Entry& e : entries) append(lists[e.stream], py(e.id));
    object by_stream = new_dict();
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (length(lists[i]) > 0) set_item(by_stream, py(streams[i]), lists[i]);
    object footer = DictBuilder().set("group"_id, group).set("entries"_id, by_stream).done();
    std::string out;
    json::write(out, footer, none());
    return out;
}

Task<void> acknowledge_ids(object self, object client, object stream, std::vector<object> ids) {
    constexpr std::size_t kChunk = 5000;  // ids per XACK: one command each, however large the part
    object group = getattr(self, "consumer_group"_id);
    for (std::size_t at = 0; at < ids.size(); at += kChunk) {
        std::vector<PyObject*> args = {client.ptr(), stream.ptr(), group.ptr()};
        for (std::size_t i = at; i < std::min(ids.size(), at + kChunk); ++i) args.push_back(ids[i].ptr());
        object pending = vectorcall_method("xack"_id, args.data(), args.size());
        co_await pending;
    }
}

Task<object> drain_pending(object self) {
    // Rows wait until both widths are fixed, and the entries of the batch with them.
    const bool widths = !getattr(self, "_obs_dim"_id).is_none() && !getattr(self, "_act_dim"_id).is_none();
    auto nothing_to_do = [&](handle batch) {
        const long long rows = length(batch);
        if (rows > 0) return !widths;
        RowBuffer* b = row_buffer(batch);
        return !b || b->handled.empty();
    };
    if (nothing_to_do(getattr(self, "_pending_rows"_id))) co_return none();
    object asyncio = global("asyncio"_id);
    object lock = getattr(self, "_flush_lock"_id);
    if (lock.is_none()) {
        lock = call(getattr(asyncio, "Lock"_id));
        setattr(self, "_flush_lock"_id, lock);
    }
    co_await call_method(lock, "acquire"_id);
    Held held(lock);
    object batch = getattr(self, "_pending_rows"_id);
    if (nothing_to_do(batch)) co_return none();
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
                co_return none();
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
                        keep_unacknowledged(self, *b);
                }
            }
            flushed.rethrow_error();
        }
        setattr(self, "_flush_failure"_id, none());
    }
    // Durable now: the entries it stands for can leave the group's pending list.
    auto acked = co_await settle(acknowledge_batch(self, batch));
    setattr(self, "_batch_in_flight"_id, none());
    acked.rethrow_error();
    co_return none();
}

}  // namespace ops

}  // namespace recordkeeper
