// RecordKeeper: training cycles, the cycle-summary dataset with its metadata
// row, and the metrics callback.
#include "recordkeeper.hpp"

#include <arrow/api.h>

namespace recordkeeper {

namespace {

// The skill key of the running cycle: the current skill, or "" when empty.
object current_skill(handle self) {
    object skill = getattr(self, "_current_skill_name"_id);
    return is_empty(skill) ? py("") : skill;
}

object item_or_none(handle mapping, handle key) {
    object v = get(mapping, key.ptr());
    return v.is_valid() ? v : object(nb::none());
}

void set_key(handle mapping, handle key, handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw_current();
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// average_reward as the summary takes it: None or a number (an int or a
// bool as a float); anything else is a type error.
object average_reward_arg(handle v, const char* op) {
    if (v.is_none()) return nb::none();
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return py(double_form(v));
    raise_type_error(cat(op, "() argument 'average_reward' must be float or None, not ", Py_TYPE(v.ptr())->tp_name));
}

// Writes a one-row table into the open cycle writer.
void write_cycle_row(handle writer, const CycleRow& row) {
    PartFile* part = writer_part(writer);
    if (!part) raise_type_error("the cycle writer is not a Parquet part writer of this historian");
    std::shared_ptr<arrow::Table> table = cycle_table(row);
    part->write(*table);
}

// A cycle part that failed is closed and moved aside; if it held the
// metadata row, the next part writes it again at its head.
void set_aside_cycle_writer(handle self) {
    object writer = getattr(self, "_cycle_writer"_id);
    if (PartFile* part = writer_part(writer)) part->set_aside();
    if (holds_metadata(writer)) setattr(self, "_cycle_metadata_written"_id, false);
    setattr(self, "_cycle_writer"_id, nb::none());
}

// Background tasks are kept until they end (the event loop keeps only weak
// references to them).
PyObject* running_callbacks = nullptr;

}  // namespace

namespace ops {

object ensure_cycle_writer(handle self, Args&) {
    if (!getattr(self, "_cycle_writer"_id).is_none()) return nb::none();
    object parts_dir = getattr(self, "_cycle_parts_dir"_id);
    if (is_empty(parts_dir)) raise_runtime_error("Historian cycle schema not initialized");
    std::shared_ptr<arrow::Schema> schema = schema_of(getattr(self, "_cycle_schema"_id));
    if (!schema) {
        schema = cycle_schema();
        setattr(self, "_cycle_schema"_id, new_schema_object(schema, StepLayout{}));
    }
    std::string dir(utf8(parts_dir));
    if (!create_claimed_dir(dir)) raise_runtime_error(cat("parts directory ", dir, " was not created by this historian"));
    long long index = as_int(getattr(self, "_cycle_part_index"_id));
    setattr(self, "_cycle_part_index"_id, index + 1);
    setattr(self, "_cycle_writer"_id, new_writer_object(std::make_unique<PartFile>(join(dir, part_file_name(index)), schema)));
    try {
        invoke(self, "_write_cycle_metadata"_id);
    } catch (...) {
        // The metadata row stays first: this part goes aside, the next one
        // starts with it.
        set_aside_cycle_writer(self);
        throw;
    }
    return nb::none();
}

object write_cycle_metadata(handle self, Args&) {
    if (truthy(getattr(self, "_cycle_metadata_written"_id))) return nb::none();
    object writer = getattr(self, "_cycle_writer"_id);
    if (writer.is_none() || getattr(self, "_cycle_schema"_id).is_none())
        raise_runtime_error("Historian cycle schema not initialized");
    CycleRow row;
    row.cycle_index = 0;
    row.is_metadata = true;
    object skill = getattr(self, "skill_name"_id);
    if (!skill.is_none()) {
        row.skill_name = PyUnicode_Check(skill.ptr()) ? std::string(utf8(skill)) : text_form(skill);
        row.has_skill_name = true;
    }
    object total = getattr(self, "total_cycles"_id);
    if (!total.is_none()) {
        row.total_cycles = integer_form(total);
        row.has_total_cycles = true;
    }
    write_cycle_row(writer, row);
    mark_metadata(writer);
    setattr(self, "_cycle_metadata_written"_id, true);
    return nb::none();
}

object write_cycle_summary(handle self, Args& a) {
    object average = average_reward_arg(a[0], "_write_cycle_summary");
    object skill = a.obj(1);
    invoke(self, "_ensure_cycle_writer"_id);
    object writer = getattr(self, "_cycle_writer"_id);
    CycleRow row;
    object count = get(getattr(self, "_cycle_indices"_id), skill.ptr());
    row.cycle_index = count.is_valid() ? integer_form(count) : 0;
    if (!average.is_none()) {
        row.average_reward = PyFloat_AS_DOUBLE(average.ptr());
        row.has_average_reward = true;
    }
    if (PyUnicode_GET_LENGTH(skill.ptr()) > 0) {
        row.skill_name = utf8(skill);
        row.has_skill_name = true;
    }
    try {
        write_cycle_row(writer, row);
        if (PartFile* part = writer_part(writer)) part->close();
    } catch (...) {
        set_aside_cycle_writer(self);
        throw;
    }
    setattr(self, "_cycle_writer"_id, nb::none());
    return nb::none();
}

object finalize_cycle_summary(handle self, Args& a) {
    object average = average_reward_arg(a[0], "_finalize_cycle_summary");
    object skill = current_skill(self);
    if (!average.is_none()) set_key(getattr(self, "_last_cycle_average_reward"_id), skill, average);
    // The cycle counts as finished once its row is written: the count is
    // advanced for the write and taken back if the write fails, so a failed
    // write leaves no gap in the cycle numbers.
    object indices = getattr(self, "_cycle_indices"_id);
    object before = get(indices, skill.ptr());
    long long next = (before.is_valid() && !before.is_none() ? integer_form(before) : 0) + 1;
    set_key(indices, skill, py(next));
    try {
        invoke(self, "_write_cycle_summary"_id, average, skill);
    } catch (...) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (before.is_valid())
            PyObject_SetItem(indices.ptr(), skill.ptr(), before.ptr());
        else
            PyObject_DelItem(indices.ptr(), skill.ptr());
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
        throw;
    }
    return nb::none();
}

Task<object> handle_training_result(object self, Args a) {
    object payload = a.obj(0);
    object result = get(payload, "training_result"_id);
    if (result.is_valid() && PyDict_Check(result.ptr())) {
        object status = get(result, "status"_id);
        if (!is_empty(status) &&
            !(PyUnicode_Check(status.ptr()) && PyUnicode_CompareWithASCIIString(status.ptr(), "success") == 0))
            co_return nb::none();
    }
    object skill = current_skill(self);
    set_key(getattr(self, "_last_cycle_steps_per_sec"_id), skill, item_or_none(payload, py("steps_per_sec")));
    set_key(getattr(self, "_last_cycle_scenario_idx"_id), skill, item_or_none(payload, py("scenario_idx")));
    DictBuilder stats;
    for (const char* key : {"reward_max", "reward_min", "episode_count", "mean_length", "min_length", "max_length",
                            "success_rate"}) {
        object k = py(key);
        stats.set(k.ptr(), item_or_none(payload, k));
    }
    set_key(getattr(self, "_last_cycle_episode_stats"_id), skill, stats.done());
    invoke(self, "_finalize_cycle_summary"_id, item_or_none(payload, py("mean_reward")));
    co_await invoke_async(self, "_drain_pending"_id);
    if (!is_empty(getattr(self, "_callback_url"_id)) && !is_empty(getattr(self, "_job_id"_id))) {
        object coro = call_method(self, "_fire_cycle_callback"_id, skill);
        object task = call(getattr(global("asyncio"_id), "ensure_future"_id), coro);
        if (!running_callbacks) running_callbacks = PySet_New(nullptr);
        if (PySet_Add(running_callbacks, task.ptr()) != 0) throw_current();
        call_method(task, "add_done_callback"_id, getattr(running_callbacks, "discard"_id));
    }
    co_return nb::none();
}

Task<object> fire_cycle_callback(object self, Args a) {
    object skill = a.obj(0);
    object average = get(getattr(self, "_last_cycle_average_reward"_id), skill.ptr());
    if (!average.is_valid() || average.is_none()) average = py(0.0);
    object stats = get(getattr(self, "_last_cycle_episode_stats"_id), skill.ptr());
    if (!stats.is_valid()) stats = nb::steal(PyDict_New());
    object count = get(getattr(self, "_cycle_indices"_id), skill.ptr());
    long long cycle = (count.is_valid() && !count.is_none()) ? integer_form(count) : 1;
    object total = get(getattr(self, "_skill_total_cycles"_id), skill.ptr());
    if (!total.is_valid() || total.is_none()) total = getattr(self, "total_cycles"_id);
    DictBuilder body;
    body.set("iteration"_id, py(cycle - 1))
        .set("mean_reward"_id, average)
        .set("skill_name"_id, PyUnicode_GET_LENGTH(skill.ptr()) > 0 ? object(skill) : object(nb::none()))
        .set("total_iterations"_id, total)
        .set("steps_per_sec"_id, item_or_none(getattr(self, "_last_cycle_steps_per_sec"_id), skill))
        .set("scenario_idx"_id, item_or_none(getattr(self, "_last_cycle_scenario_idx"_id), skill));
    for (const char* key : {"reward_max", "reward_min", "episode_count", "mean_length", "min_length", "max_length",
                            "success_rate"}) {
        object k = py(key);
        body.set(k.ptr(), item_or_none(stats, k));
    }
    std::string text = encode_json(body.done());
    // The job id is one path segment: escaped, so "/" or "?" in it cannot
    // change the target.
    std::string url = cat(getattr(self, "_callback_url"_id), "/internal/jobs/",
                          percent_encode(utf8(getattr(self, "_job_id"_id))), "/cycle-metrics");
    object loop = call(getattr(global("asyncio"_id), "get_running_loop"_id));
    object body_bytes = nb::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    object reply;
    std::string failure;
    try {
        reply = co_await call_method(loop, "run_in_executor"_id, nb::none(), post_json_callable(), py(url), body_bytes);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        failure = err.text();
    }
    if (failure.empty()) {
        long long status = as_int(PyTuple_GET_ITEM(reply.ptr(), 0));
        std::string error(utf8(PyTuple_GET_ITEM(reply.ptr(), 1)));
        if (!error.empty()) {
            failure = error;
        } else if (status < 200 || status > 299) {
            logger.warning("[RecordKeeper] Cycle metrics callback for cycle %d of skill '%s' answered HTTP %d: %s",
                           cycle, skill, status, handle(PyTuple_GET_ITEM(reply.ptr(), 2)));
        }
    }
    if (!failure.empty())
        logger.warning("[RecordKeeper] Cycle metrics callback failed for cycle %d of skill '%s': %s", cycle, skill,
                       py(failure));
    co_return nb::none();
}

}  // namespace ops

}  // namespace recordkeeper
