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

// The episode statistics of a training result, in the order they are kept and posted.
const char* const kEpisodeStats[] = {"reward_max", "reward_min", "episode_count", "mean_length",
                                     "min_length", "max_length", "success_rate"};

// average_reward as the summary takes it: None or a number (an int or a
// bool as a float); anything else is a type error.
object average_reward_arg(handle v, const char* op) {
    if (v.is_none()) return none();
    if (is_float(v) || is_int(v)) return py(double_form(v));
    raise_type_error(cat(op, "() argument 'average_reward' must be float or None, not ", type_name_of(v)));
}

// Writes a one-row table into the open cycle writer.
void write_cycle_row(handle writer, const CycleRow& row) {
    PartFile* part = writer_part(writer);
    if (!part) raise_type_error("the cycle writer is not a Parquet part writer of this historian");
    part->write(*cycle_table(row));
}

// A cycle part that failed is closed and moved aside; if it held the
// metadata row, the next part writes it again at its head.
void set_aside_cycle_writer(handle self) {
    object writer = getattr(self, "_cycle_writer"_id);
    if (PartFile* part = writer_part(writer)) part->set_aside();
    if (holds_metadata(writer)) setattr(self, "_cycle_metadata_written"_id, false);
    setattr(self, "_cycle_writer"_id, none());
}

// Background callback tasks, kept until they end (the event loop keeps only
// weak references to tasks); made once, kept for the process.
PyObject* running_callbacks = nullptr;

}  // namespace

object metrics_post(handle self, handle skill) {
    object average = get(getattr(self, "_last_cycle_average_reward"_id), skill);
    if (is_null(average)) average = py(0.0);
    object stats = get(getattr(self, "_last_cycle_episode_stats"_id), skill);
    if (!stats.is_valid()) stats = new_dict();
    object count = get(getattr(self, "_cycle_indices"_id), skill);
    const long long cycle = is_null(count) ? 1 : integer_form(count);
    object total = get(getattr(self, "_skill_total_cycles"_id), skill);
    if (is_null(total)) total = getattr(self, "total_cycles"_id);
    DictBuilder body;
    body.set("iteration"_id, py(cycle - 1))
        .set("mean_reward"_id, average)
        .set("skill_name"_id, is_nonempty_text(skill) ? object(borrow(skill)) : none())
        .set("total_iterations"_id, total)
        .set("steps_per_sec"_id, get_or(getattr(self, "_last_cycle_steps_per_sec"_id), skill, none()))
        .set("scenario_idx"_id, get_or(getattr(self, "_last_cycle_scenario_idx"_id), skill, none()));
    for (const char* key : kEpisodeStats) body.set(intern(key), get_or(stats, intern(key), none()));
    object text = json::encode(body.done(), global("JsonEncoder"_id));
    // The job id is one path segment: escaped, so "/" or "?" in it cannot
    // change the target.
    const std::string url = cat(getattr(self, "_callback_url"_id), "/internal/jobs/",
                                percent_encode(utf8(getattr(self, "_job_id"_id))), "/cycle-metrics");
    return tuple(py(cycle), borrow(skill), py(url), text);
}

namespace ops {

object ensure_cycle_writer(handle self) {
    if (!getattr(self, "_cycle_writer"_id).is_none()) return none();
    object parts_dir = getattr(self, "_cycle_parts_dir"_id);
    if (is_empty(parts_dir)) raise_runtime_error("Historian cycle schema not initialized");
    std::shared_ptr<arrow::Schema> schema = schema_of(getattr(self, "_cycle_schema"_id));
    if (!schema) {
        schema = cycle_schema();
        setattr(self, "_cycle_schema"_id, new_schema_object(schema, StepLayout{}));
    }
    const std::string dir = fs_path(parts_dir);
    if (!create_claimed_dir(dir))
        raise_runtime_error(cat("parts directory ", parts_dir, " was not created by this historian"));
    const long long index = as_int(getattr(self, "_cycle_part_index"_id));
    setattr(self, "_cycle_part_index"_id, index + 1);
    setattr(self, "_cycle_writer"_id,
            new_writer_object(std::make_unique<PartFile>(join_path(dir, part_file_name(index)), schema)));
    if (auto metadata = attempt_now([&] { invoke(self, "_write_cycle_metadata"_id); }); !metadata) {
        // The metadata row stays first: this part goes aside, the next one starts with it.
        set_aside_cycle_writer(self);
        metadata.rethrow_error();
    }
    return none();
}

object write_cycle_metadata(handle self) {
    if (truthy(getattr(self, "_cycle_metadata_written"_id))) return none();
    object writer = getattr(self, "_cycle_writer"_id);
    if (writer.is_none() || getattr(self, "_cycle_schema"_id).is_none())
        raise_runtime_error("Historian cycle schema not initialized");
    CycleRow row;
    row.cycle_index = 0;
    row.is_metadata = true;
    if (object skill = getattr(self, "skill_name"_id); !skill.is_none()) {
        row.skill_name = str(skill);
        row.has_skill_name = true;
    }
    if (object total = getattr(self, "total_cycles"_id); !total.is_none()) {
        row.total_cycles = integer_form(total);
        row.has_total_cycles = true;
    }
    write_cycle_row(writer, row);
    mark_metadata(writer);
    setattr(self, "_cycle_metadata_written"_id, true);
    return none();
}

namespace {

// Writes a summary row with its cycle number into a new cycle part, which
// names the training result it summarises (`entry`: (stream, id, fingerprint,
// time read), or None), and queues the part's commit. A part that fails goes
// aside; the error goes on.
void write_summary_row(handle self, handle average, handle skill_name, long long index, handle entry) {
    // A parts directory removed under the historian is said before a part goes into it again.
    check_parts_dirs(self);
    invoke(self, "_ensure_cycle_writer"_id);
    object writer = getattr(self, "_cycle_writer"_id);
    CycleRow row;
    row.cycle_index = index;
    if (!average.is_none()) {
        row.average_reward = as_double(average);
        row.has_average_reward = true;
    }
    if (is_nonempty_text(skill_name)) {
        row.skill_name = utf8(skill_name);
        row.has_skill_name = true;
    }
    HeldEntries held;
    auto written = attempt_now([&] {
        write_cycle_row(writer, row);
        PartFile* part = writer_part(writer);
        if (!part) return;
        if (!entry.is_none()) {
            auto [stream, id, fingerprint, received] = unpack<4>(entry);
            held.add(utf8(stream), utf8(id), utf8(fingerprint), as_double(received), true);
            part->set_footer(kPartKey, part_header(self, held));
            part->set_footer(kEntriesKey, entries_text(held));
        }
        {
            nb::gil_scoped_release unlocked;
            part->close();
        }
        warn_unsynced(py_path(part->path()), part->sync_warning());
    });
    if (!written) {
        set_aside_cycle_writer(self);
        written.rethrow_error();
    }
    PartFile* part = writer_part(writer);
    queue_commit(self, part ? part->path() : std::string(), std::move(held), row);
    setattr(self, "_cycle_writer"_id, none());
}

// The training result being handled, taken for its summary's part (the
// stream loop then leaves it to that part's commit); None when none is.
object take_entry_in_hand(handle self) {
    object entry = getattr(self, "_entry_in_hand"_id);
    setattr(self, "_entry_in_hand"_id, none());
    return entry;
}

void keep_pending(handle self, handle skill, handle average, long long index, handle entry, const CaughtError& why) {
    logger.error_text([&] {
        return cat(kTag, "The summary row of cycle ", index, " of skill '", shown(skill), "' could not be written (",
                   error_text(why), "); it is kept for the next flush");
    });
    append(getattr(self, "_pending_cycles"_id), tuple(skill, average, py(index), entry));
}

}  // namespace

void write_pending_cycles(handle self) {
    object pending = getattr(self, "_pending_cycles"_id);
    while (length(pending) > 0) {
        auto [skill, average, index, entry] = unpack<4>(item_at(pending, 0));
        auto written = attempt_now([&] { write_summary_row(self, average, skill, as_int(index), entry); });
        if (!written) {
            if (!written.error().ordinary()) written.rethrow_error();
            logger.error_text([&] {
                return cat(kTag, length(pending),
                           " cycle summary row(s) still cannot be written: ", written.error().text());
            });
            return;
        }
        del_item(pending, py(0));
    }
}

object write_cycle_summary(handle self, object average_reward, Text skill_name) {
    object average = average_reward_arg(average_reward, "_write_cycle_summary");
    object count = get(getattr(self, "_cycle_indices"_id), skill_name);
    write_summary_row(self, average, skill_name, count.is_valid() ? integer_form(count) : 0,
                      getattr(self, "_entry_in_hand"_id));
    // Written: the training result is the part's to commit.
    setattr(self, "_entry_in_hand"_id, none());
    return none();
}

object finalize_cycle_summary(handle self, object average_reward) {
    object average = average_reward_arg(average_reward, "_finalize_cycle_summary");
    object skill = current_skill(self);
    if (!average.is_none()) set_item(getattr(self, "_last_cycle_average_reward"_id), skill, average);
    object indices = getattr(self, "_cycle_indices"_id);
    object before = get(indices, skill);
    const long long index = (is_null(before) ? 0 : integer_form(before)) + 1;
    set_item(indices, skill, py(index));
    // Rows that wait go first: this one joins them, in order.
    if (length(getattr(self, "_pending_cycles"_id)) > 0) {
        append(getattr(self, "_pending_cycles"_id), tuple(skill, average, py(index), take_entry_in_hand(self)));
        write_pending_cycles(self);
        return none();
    }
    auto written = attempt_now([&] { invoke(self, "_write_cycle_summary"_id, average, skill); });
    if (written) return none();
    // A value the row cannot take fails the result (the cycle not counted);
    // a write that fails keeps the row for the next flush.
    if (!written.error().ordinary() || written.error().matches(PyExc_TypeError)) {
        if (before.is_valid())
            set_item(indices, skill, before);
        else
            del_item(indices, skill);
        written.rethrow_error();
    }
    keep_pending(self, skill, average, index, take_entry_in_hand(self), written.error());
    return none();
}

Task<object> handle_training_result(object self, Dict payload) {
    static const Keys keys{"training_result", "mean_reward", "steps_per_sec", "scenario_idx",
                           "reward_max",      "reward_min",  "episode_count", "mean_length",
                           "min_length",      "max_length",  "success_rate"};
    const auto picked = keys.pick(payload);
    auto value = [&](std::size_t i) { return picked[i].is_valid() ? picked[i] : none(); };
    if (const object& result = picked[0]; result.is_valid() && is_dict(result)) {
        object status = get(result, "status"_id);
        if (!is_empty(status) && !is_text(status, "success")) co_return none();
    }
    object skill = current_skill(self);
    set_item(getattr(self, "_last_cycle_steps_per_sec"_id), skill, value(2));
    set_item(getattr(self, "_last_cycle_scenario_idx"_id), skill, value(3));
    DictBuilder stats;
    for (std::size_t i = 0; i < std::size(kEpisodeStats); ++i) stats.set(intern(kEpisodeStats[i]), value(4 + i));
    set_item(getattr(self, "_last_cycle_episode_stats"_id), skill, stats.done());
    invoke(self, "_finalize_cycle_summary"_id, value(1));
    // The POST carries this cycle's own figures: its body is made now, before
    // a later result can change them, and it is queued behind the cycles
    // before it. An override of the callback is started as a task of its own.
    object post;
    if (!is_empty(getattr(self, "_callback_url"_id)) && !is_empty(getattr(self, "_job_id"_id)) &&
        is_own_native(self, "_fire_cycle_callback"_id))
        post = metrics_post(self, skill);
    co_await invoke_async(self, "_drain_pending"_id);
    if (post.is_valid()) {
        queue_metrics_post(self, post, none());
    } else if (!is_empty(getattr(self, "_callback_url"_id)) && !is_empty(getattr(self, "_job_id"_id))) {
        object task = call(getattr(global("asyncio"_id), "ensure_future"_id),
                           call_method(self, "_fire_cycle_callback"_id, skill));
        if (!running_callbacks) running_callbacks = new_set().release().ptr();
        add(running_callbacks, task);
        call_method(task, "add_done_callback"_id, getattr(running_callbacks, "discard"_id));
    }
    co_return none();
}

Task<object> fire_cycle_callback(object self, Text skill) {
    object done = call_method(call(getattr(global("asyncio"_id), "get_running_loop"_id)), "create_future"_id);
    queue_metrics_post(self, metrics_post(self, skill), done);
    co_await done;
    co_return none();
}

}  // namespace ops

}  // namespace recordkeeper
