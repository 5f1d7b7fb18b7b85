// RecordKeeper: the step dataset's schema, part writers, the flush of a batch
// on a worker thread and the drain of the pending rows.
#include "recordkeeper.hpp"

#include <arrow/api.h>

#include <filesystem>

namespace recordkeeper {

namespace {

// The step schema as the `_schema` attribute holds it, with the layout it
// was built from.
struct SchemaObject {
    std::shared_ptr<arrow::Schema> schema;
    StepLayout layout;
};

struct WriterObject {
    std::unique_ptr<PartFile> part;
    bool metadata = false;  // the cycle part that holds the metadata row
};

// Yields null both for None and for any object that is not a ParquetSchema, so callers test the
// pointer instead of catching a cast error.
SchemaObject* schema_object(handle o) {
    SchemaObject* out = nullptr;
    if (!o.is_none() && nb::try_cast<SchemaObject*>(o, out)) return out;
    return nullptr;
}

// Joins with exactly one slash between the parts: ("parts", "p.parquet") and ("parts/",
// "p.parquet") both give "parts/p.parquet", and an empty dir gives the name alone.
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

object new_writer_object(std::unique_ptr<PartFile> part) {
    return nb::cast(WriterObject{std::move(part)});
}

// Null for None or for any object that is not a ParquetPartWriter; flush_rows turns that null into
// a TypeError.
PartFile* writer_part(handle o) {
    WriterObject* w = nullptr;
    if (!o.is_none() && nb::try_cast<WriterObject*>(o, w)) return w->part.get();
    return nullptr;
}

void mark_metadata(handle o) {
    WriterObject* w = nullptr;
    if (!o.is_none() && nb::try_cast<WriterObject*>(o, w)) w->metadata = true;
}

bool holds_metadata(handle o) {
    WriterObject* w = nullptr;
    return !o.is_none() && nb::try_cast<WriterObject*>(o, w) && w->metadata;
}

object new_schema_object(std::shared_ptr<arrow::Schema> schema, StepLayout layout) {
    return nb::cast(SchemaObject{std::move(schema), std::move(layout)});
}

std::shared_ptr<arrow::Schema> schema_of(handle o) {
    SchemaObject* s = schema_object(o);
    return s ? s->schema : nullptr;
}

// Returns a copy of the layout stored beside the schema; it fails until ensure_writer has built
// and stored `_schema`.
StepLayout layout_of(handle self) {
    SchemaObject* s = schema_object(getattr(self, "_schema"_id));
    if (!s) raise_runtime_error("Historian schema not initialized");
    return s->layout;
}

void define_types(nb::module_& m) {
    nb::class_<SchemaObject>(m, "ParquetSchema", "The Arrow schema of one of the historian's datasets.")
        .def_prop_ro("names",
                     [](const SchemaObject& s) {
                         std::vector<std::string> names;
                         for (const auto& f : s.schema->fields()) names.push_back(f->name());
                         return names;
                     })
        .def_prop_ro("types",
                     [](const SchemaObject& s) {
                         std::vector<std::string> types;
                         for (const auto& f : s.schema->fields()) types.push_back(f->type()->ToString());
                         return types;
                     })
        .def("__len__", [](const SchemaObject& s) { return s.schema->num_fields(); })
        .def("__eq__", [](const SchemaObject& s, const SchemaObject& o) { return s.schema->Equals(*o.schema); })
        .def("__repr__", [](const SchemaObject& s) { return s.schema->ToString(); });
    // close is a no-op when there is no part, and it drops the GIL so other Python threads can run
    // while the part closes.
    nb::class_<WriterObject>(m, "ParquetPartWriter", "An open part file of one of the historian's datasets.")
        .def_prop_ro("path", [](const WriterObject& w) { return w.part ? w.part->path() : std::string(); })
        .def("close", [](WriterObject& w) {
            if (!w.part) return;
            nb::gil_scoped_release unlocked;
            w.part->close();
        });
    define_row_buffer_type(m);
}

namespace ops {

// A no-op while a writer is open. Otherwise it builds the schema once, on the first call that
// finds none in `_schema`, and then opens a fresh part file named by `_part_index` and stores it
// in `_writer`.
object ensure_writer(handle self, Args&) {
    if (!getattr(self, "_writer"_id).is_none()) return nb::none();
    object obs_dim = getattr(self, "_obs_dim"_id);
    object act_dim = getattr(self, "_act_dim"_id);
    object parts_dir = getattr(self, "_parts_dir"_id);
    if (obs_dim.is_none() || act_dim.is_none() || is_empty(parts_dir))
        raise_runtime_error("Historian schema not initialized");
    object schema_attr = getattr(self, "_schema"_id);
    std::shared_ptr<arrow::Schema> schema = schema_of(schema_attr);
    if (!schema) {
        StepLayout layout;
        const long long n = as_int(obs_dim);
        object names = getattr(self, "_obs_names"_id);
        // Given names are used only when they form a list of exactly obs_dim entries; with obs_dim
        // 3 and a two-name list, the fields become s_0, s_1 and s_2.
        if (!names.is_none() && PyList_Check(names.ptr()) && PyList_GET_SIZE(names.ptr()) == n && n > 0) {
            for (Py_ssize_t i = 0; i < n; ++i) layout.obs_fields.emplace_back(utf8(PyList_GET_ITEM(names.ptr(), i)));
        } else {
            for (long long i = 0; i < n; ++i) layout.obs_fields.push_back("s_" + std::to_string(i));
        }
        layout.act_dim = as_int(act_dim);
        layout.raw_json = truthy(getattr(self, "include_raw_json"_id));
        schema = step_schema(layout);
        object fields = new_list();
        for (const std::string& f : layout.obs_fields) append(fields, py(f));
        // `_obs_fields` exposes to Python the field names chosen here, whether given or generated.
        setattr(self, "_obs_fields"_id, fields);
        setattr(self, "_schema"_id, new_schema_object(schema, std::move(layout)));
    }
    std::string dir(utf8(parts_dir));
    // Part files go only into a parts directory that this historian made.
    if (!create_claimed_dir(dir)) raise_runtime_error(cat("parts directory ", dir, " was not created by this historian"));
    // The index is bumped before the file is opened, so a failed open still leaves the next
    // attempt a new file name.
    long long index = as_int(getattr(self, "_part_index"_id));
    std::string path = join(dir, part_file_name(index));
    setattr(self, "_part_index"_id, index + 1);
    std::unique_ptr<PartFile> part;
    {
        nb::gil_scoped_release unlocked;
        part = std::make_unique<PartFile>(path, schema);
    }
    setattr(self, "_writer"_id, new_writer_object(std::move(part)));
    return nb::none();
}

namespace {

// True only when the method the instance resolves for `name` is the built-in one with this
// implementation; a Python override makes it false and sends rows down the slower path.
bool uses_native(handle self, PyObject* name, PlainImpl impl) {
    const FuncDef* def = native_method(self, name);
    return def && def->plain == impl;
}

// Only a vector longer than the schema width is reported: an obs of 5 values against 3 fields
// warns, while a shorter one passes silently.
void warn_if_long(std::size_t size, std::size_t width, const char* label) {
    if (size > width)
        logger.warning("[RecordKeeper] %s vector length %d exceeds schema %d; truncating", label,
                       static_cast<long long>(size), static_cast<long long>(width));
}

}  // namespace

// Writes the whole batch as one table into the current part, closes it and clears `_writer`, so
// each flush yields one part file and the next flush opens a new one. An empty batch opens no
// writer at all.
object flush_rows(handle self, Args& a) {
    object rows = a.obj(0);
    if (length(rows) == 0) return nb::none();
    invoke(self, "_ensure_writer"_id);
    object writer = getattr(self, "_writer"_id);
    PartFile* part = writer_part(writer);
    if (!part) raise_type_error("the step writer is not a Parquet part writer of this historian");
    try {
        StepLayout layout = layout_of(self);
        std::shared_ptr<arrow::Schema> schema = schema_of(getattr(self, "_schema"_id));
        std::vector<StepRow> converted;
        std::vector<const StepRow*> pointers;
        RowBuffer* buffer = row_buffer(rows);
        // The fast path needs typed rows and both per-row hooks left unoverridden, because it
        // bypasses them.
        if (buffer && uses_native(self, "_materialize_row"_id, &materialize_row) &&
            uses_native(self, "_coerce_vector"_id, &coerce_vector)) {
            // Typed rows as they are; only the width warnings need Python.
            pointers.reserve(buffer->rows.size());
            // These pointers refer into the buffer's own vector, which `rows` keeps alive until
            // the table is built.
            for (const StepRow& r : buffer->rows) {
                warn_if_long(r.obs.size(), layout.obs_fields.size(), "obs");
                warn_if_long(r.act.size(), static_cast<std::size_t>(layout.act_dim), "action");
                pointers.push_back(&r);
            }
        } else {
            // Row maps through the (possibly overridden) materialiser.
            object it = nb::steal(PyObject_GetIter(rows.ptr()));
            if (!it.is_valid()) throw_current();
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                object row = nb::steal(raw);
                object row_map = invoke(self, "_materialize_row"_id, row);
                converted.push_back(row_from_row_map(row_map, layout));
            }
            if (PyErr_Occurred()) throw_current();
            // The pointers are taken only after `converted` is complete, because earlier
            // push_backs may reallocate it and leave the addresses dangling.
            for (const StepRow& r : converted) pointers.push_back(&r);
        }
        {
            // No Python objects are touched here, so the GIL can be dropped while Arrow builds and
            // writes the table.
            nb::gil_scoped_release unlocked;
            std::shared_ptr<arrow::Table> table = step_table(schema, layout, pointers);
            part->write(*table);
            part->close();
        }
        setattr(self, "_writer"_id, nb::none());
    } catch (...) {
        // A part that failed is closed and moved aside, never written into
        // again; the caller keeps the rows.
        {
            nb::gil_scoped_release unlocked;
            // The failed part is moved aside with the GIL released, and `_writer` is then cleared
            // so the next flush opens a fresh part.
            part->set_aside();
        }
        setattr(self, "_writer"_id, nb::none());
        throw;
    }
    return nb::none();
}

namespace {

// Puts a batch whose flush failed back at the head of the pending rows.
void keep_rows(handle self, handle batch) {
    // Batch rows go ahead of the rows queued since: a batch [a, b] and pending [c] become [a, b,
    // c]. The batch buffer is left empty.
    object current = getattr(self, "_pending_rows"_id);
    RowBuffer* into = row_buffer(current);
    RowBuffer* from = row_buffer(batch);
    if (into && from) {
        into->rows.insert(into->rows.begin(), std::make_move_iterator(from->rows.begin()),
                          std::make_move_iterator(from->rows.end()));
        from->rows.clear();
        return;
    }
    // Rows of other kinds: one new buffer holding both, batch first.
    object merged = new_row_buffer();
    RowBuffer* out = row_buffer(merged);
    bool raw_json = truthy(getattr(self, "include_raw_json"_id));
    // The batch is read first, so the earlier rows stay ahead in the merged buffer.
    for (handle source : {batch, handle(current)}) {
        if (RowBuffer* rb = row_buffer(source)) {
            for (StepRow& r : rb->rows) out->rows.push_back(std::move(r));
            rb->rows.clear();
            continue;
        }
        // Anything that is not a row buffer is iterated and each row converted, with the raw-JSON
        // setting read from the instance.
        object it = nb::steal(PyObject_GetIter(source.ptr()));
        if (!it.is_valid()) throw_current();
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            object row = nb::steal(raw);
            out->rows.push_back(row_from_buffered(row, raw_json));
        }
        if (PyErr_Occurred()) throw_current();
    }
    setattr(self, "_pending_rows"_id, merged);
}

// Releases an asyncio lock when the scope ends, unless disarmed.
struct LockRelease {
    object lock;
    bool armed = true;
    // A pending Python error is fetched before the release and restored after it, so the exception
    // already unwinding is not lost. A failure of the release itself is swallowed.
    ~LockRelease() {
        if (!armed || !lock.is_valid()) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            call_method(lock, "release"_id);
        } catch (...) {
        }
        PyErr_Restore(t, v, tb);
    }
};

void log_kept(Py_ssize_t count, const std::string& why) {
    logger.error("[RecordKeeper] Parquet flush of %d rows failed; rows kept for the next flush: %s",
                 static_cast<long long>(count), py(why));
}

}  // namespace

// Does nothing until both dimensions are known. Draining is serialised by one asyncio lock, made
// lazily and stored in `_flush_lock`.
Task<object> drain_pending(object self, Args) {
    if (getattr(self, "_obs_dim"_id).is_none() || getattr(self, "_act_dim"_id).is_none()) co_return nb::none();
    object asyncio = global("asyncio"_id);
    object lock = getattr(self, "_flush_lock"_id);
    if (lock.is_none()) {
        lock = call(getattr(asyncio, "Lock"_id));
        setattr(self, "_flush_lock"_id, lock);
    }
    co_await call_method(lock, "acquire"_id);
    // Released on every way out, except when a cancelled drain leaves its
    // flush running: then the flush's end releases it (below).
    LockRelease held{lock};
    object batch = getattr(self, "_pending_rows"_id);
    Py_ssize_t count = length(batch);
    if (count == 0) co_return nb::none();
    // The pending rows are swapped for an empty buffer before the flush starts, so rows added
    // during the flush queue up separately and are not written twice.
    setattr(self, "_pending_rows"_id, new_row_buffer());

    object loop = call(getattr(asyncio, "get_running_loop"_id));
    object flush = getattr(self, "_flush_rows"_id);
    // With None as the executor, the loop's default executor runs the blocking `_flush_rows` off
    // the event loop.
    object future = call_method(loop, "run_in_executor"_id, nb::none(), flush, batch);
    std::exception_ptr error;
    bool cancelled = false;
    try {
        // Wrapped in shield, so cancelling this drain does not cancel the executor future; the
        // flush may still be running afterwards.
        co_await call(getattr(asyncio, "shield"_id), future);
    } catch (...) {
        CaughtError err = caught();
        // An ordinary failure is logged and its rows are put back. Any other kind is treated as
        // cancellation and rethrown after the cleanup below.
        if (err.ordinary()) {
            log_kept(count, err.text());
            keep_rows(self, batch);
        } else {
            cancelled = true;
            error = err.ptr();
        }
    }
    // While the flush is still running, this drain must not free the lock. The done-callback
    // releases it, so no new drain starts before the running flush ends.
    if (cancelled && !truthy(call_method(future, "done"_id))) {
        // The flush goes on: it keeps the lock until it ends, and its rows
        // are kept if it fails.
        held.armed = false;
        // The callback holds its own references to the instance, batch and lock, because it runs
        // after this coroutine has returned.
        object self_ref = self, batch_ref = batch, lock_ref = lock;
        auto finish = [self_ref, batch_ref, lock_ref, count](nb::handle fut) {
            try {
                // A future that was itself cancelled keeps no rows; only a real exception from the
                // flush puts the batch back.
                if (!truthy(call_method(fut, "cancelled"_id))) {
                    object exc = call_method(fut, "exception"_id);
                    if (!exc.is_none()) {
                        log_kept(count, str(exc));
                        keep_rows(self_ref, batch_ref);
                    }
                }
            } catch (...) {
            }
            // The release runs whether or not the bookkeeping above threw, so the lock cannot stay
            // held.
            call_method(lock_ref, "release"_id);
        };
        call_method(future, "add_done_callback"_id, nb::cpp_function(finish));
    } else if (cancelled) {
        object exc = call_method(future, "exception"_id);
        if (!exc.is_none()) {
            log_kept(count, str(exc));
            keep_rows(self, batch);
        }
    }
    // The cancellation is re-raised only after the rows are saved; the armed guard then releases
    // the lock on the way out.
    if (error) std::rethrow_exception(error);
    co_return nb::none();
}

}  // namespace ops

}  // namespace recordkeeper
