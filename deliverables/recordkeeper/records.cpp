// RecordKeeper: the message handler, from an episode step record to a row.
// A record is read in one pass per part (payload, sim data, skill data and
// their results) and its row goes straight into the columns of the pending
// rows: no Python object is made per row.
#include "recordkeeper.hpp"

#include <optional>

namespace recordkeeper::ops {

namespace {

// ------------------------------------------------------- what is read --

// What is read of each part of a record, each part in one pass straight into
// its place in the record (no part is made elsewhere and moved, once per
// entry): a member per key, named as the key (null where absent).
struct Payload {
    object type, skill_name, total_cycles, training_result, sim_data, skill_data, agent_data, episode_id, step_number,
        episode_step, run_id, timestamp, scenario;
};
struct DataPart {  // sim_data and skill_data, each read for what it has a use for
    object result, observation, action, episode_id, step_number, episode_step, sim_id, run_id, teacher_reward,
        teacher_success, done;
};
struct SimResult {
    object sim_sensors, observation, sensor_names, sim_id, sim_terminated, terminated, sim_truncated, truncated,
        scenario, info;
};
struct SkillResult {
    object action, sensor_names, korva_obs, teacher_reward, teacher_success, teacher_terminated, truncated, scenario;
};

void read_payload(handle payload, Payload& into) {
    static const Keys keys{"type",       "skill_name", "total_cycles", "training_result", "sim_data",
                           "skill_data", "agent_data", "episode_id",   "step_number",     "episode_step",
                           "run_id",     "timestamp",  "scenario"};
    using P = Payload;
    static constexpr std::array members{&P::type,        &P::skill_name,   &P::total_cycles, &P::training_result,
                                        &P::sim_data,    &P::skill_data,   &P::agent_data,   &P::episode_id,
                                        &P::step_number, &P::episode_step, &P::run_id,       &P::timestamp,
                                        &P::scenario};
    keys.pick_into(payload, into, members);
}
void read_data(handle data, DataPart& into) {
    static const Keys keys{"result", "observation", "action",         "episode_id",      "step_number", "episode_step",
                           "sim_id", "run_id",      "teacher_reward", "teacher_success", "done"};
    using D = DataPart;
    static constexpr std::array members{&D::result,         &D::observation,     &D::action, &D::episode_id,
                                        &D::step_number,    &D::episode_step,    &D::sim_id, &D::run_id,
                                        &D::teacher_reward, &D::teacher_success, &D::done};
    keys.pick_into(data, into, members);
}
void read_sim_result(handle result, SimResult& into) {
    static const Keys keys{"sim_sensors", "observation",   "sensor_names", "sim_id",   "sim_terminated",
                           "terminated",  "sim_truncated", "truncated",    "scenario", "info"};
    using S = SimResult;
    static constexpr std::array members{&S::sim_sensors,    &S::observation, &S::sensor_names,  &S::sim_id,
                                        &S::sim_terminated, &S::terminated,  &S::sim_truncated, &S::truncated,
                                        &S::scenario,       &S::info};
    keys.pick_into(result, into, members);
}
void read_skill_result(handle result, SkillResult& into) {
    static const Keys keys{"action",          "sensor_names",       "korva_obs", "teacher_reward",
                           "teacher_success", "teacher_terminated", "truncated", "scenario"};
    using S = SkillResult;
    static constexpr std::array members{&S::action,          &S::sensor_names,       &S::korva_obs, &S::teacher_reward,
                                        &S::teacher_success, &S::teacher_terminated, &S::truncated, &S::scenario};
    keys.pick_into(result, into, members);
}

// A part of the record read as an object: {} when empty; a non-empty value
// of another kind fails the record.
object as_object(handle value, const char* what) {
    if (is_empty(value)) return new_dict();
    if (!is_dict(value)) raise_type_error(cat(kTag, what, " is not a JSON object (", type_name_of(value), ")"));
    return borrow(value);
}

// An episode step record's parts: the simulator's and the agent's data as
// taken, and what is read of them and of their results.
struct StepRecord {
    object sim_data, skill_data;
    DataPart sim, skill;
    SimResult sim_result;
    SkillResult skill_result;
};

StepRecord read_record(const Payload& payload) {
    StepRecord r;
    r.sim_data = as_object(payload.sim_data, "sim_data");
    r.skill_data = is_empty(payload.skill_data) ? as_object(payload.agent_data, "agent_data")
                                                : as_object(payload.skill_data, "skill_data");
    read_data(r.sim_data, r.sim);
    read_data(r.skill_data, r.skill);
    read_sim_result(is_empty(r.sim.result) ? r.sim_data : as_object(r.sim.result, "sim_data result"), r.sim_result);
    read_skill_result(is_empty(r.skill.result) ? r.skill_data : as_object(r.skill.result, "skill_data result"),
                      r.skill_result);
    return r;
}

// ----------------------------------------------------------- the rules --

// The first non-empty value of a chain, else its last value (None when absent).
object chain(std::initializer_list<handle> values) {
    handle last;
    for (handle v : values) {
        last = v;
        if (!is_empty(v)) return borrow(v);
    }
    return is_null(last) ? none() : borrow(last);
}

// `value` when its key was present, whatever it holds, else `otherwise`.
handle present_or(const object& value, const object& otherwise) { return value.is_valid() ? value : otherwise; }

object or_none(handle value) { return value.is_valid() ? borrow(value) : none(); }

// The observation value: the simulator data's when not empty, else its
// result's sensors, or its result's observation only when those are null.
object observation_value(const StepRecord& r) {
    if (!is_empty(r.sim.observation)) return r.sim.observation;
    return or_none(is_null(r.sim_result.sim_sensors) ? r.sim_result.observation : r.sim_result.sim_sensors);
}

// The action value: the agent data's when present, else its result's.
object action_value(const StepRecord& r) { return or_none(present_or(r.skill.action, r.skill_result.action)); }

// The declared sensor names: the agent result's, else the simulator result's.
object declared_sensor_names(const StepRecord& r) {
    return chain({r.skill_result.sensor_names, r.sim_result.sensor_names});
}

constexpr const char* kCountMismatch =
    "Sensor name count (%d) does not match observation length (%d); falling back to s_* columns.";

void warn_mismatch_once(handle self, long long names, long long length) {
    if (truthy(getattr(self, "_warned_obs_name_mismatch"_id))) return;
    logger.warning(kTag, kCountMismatch, names, length);
    setattr(self, "_warned_obs_name_mismatch"_id, true);
}

// Values as their cells: each element's double or null.
void add_values(std::vector<double>& cells, handle values) {
    for (const object& v : iterate(values)) cells.push_back(coerce_float(v));
}

// _normalize_vector(value) into cells: the module's own rules run here
// directly; a patched module function is called. Gives the vector's length.
std::size_t add_vector(std::vector<double>& cells, handle value) {
    const std::size_t start = cells.size();
    object fn = global("_normalize_vector"_id);
    if (!is_own_function(fn, "_normalize_vector"_id))
        add_values(cells, call(fn, value));
    else if (!value.is_none())
        add_values(cells, is_list(value) ? borrow(value) : normalize_vector(value));
    return cells.size() - start;
}

// The observation vector and the names that go with it.
struct Observation {
    std::size_t count = 0;  // values in the vector
    object names;           // a list, or null for none
    bool named() const { return names.is_valid() && length(names) > 0; }
};

// The names (declared ones, else an observation object's keys), the
// observation vector into cells, and the agent's observation when there is
// none.
Observation add_observation(std::vector<double>& cells, handle observation, handle declared_names, handle korva_obs) {
    Observation out;
    const std::size_t start = cells.size();
    if (is_list(declared_names) && length(declared_names) > 0) {
        out.names = new_list();
        for (const object& name : iterate(declared_names))
            if (!name.is_none()) append(out.names, is_str(name) ? name : py(str(name)));
    } else if (is_dict(observation) && length(observation) > 0) {
        out.names = list_of(observation);
    }
    if (!is_dict(observation))
        add_vector(cells, observation);
    else if (out.named())
        for (const object& name : iterate(out.names)) cells.push_back(coerce_float(get(observation, name)));
    else
        add_values(cells, call_method(observation, "values"_id));
    if (cells.size() == start && !is_null(korva_obs) && is_dict(korva_obs) && length(korva_obs) > 0) {
        out.names = list_of(korva_obs);
        add_values(cells, call_method(korva_obs, "values"_id));
    }
    out.count = cells.size() - start;
    return out;
}

// Names whose count differs from the observation's length are not used (the
// first time with a warning).
void check_name_count(handle self, Observation& obs) {
    if (!obs.named() || obs.count == 0) return;
    const long long n = length(obs.names);
    if (n == static_cast<long long>(obs.count)) return;
    warn_mismatch_once(self, n, static_cast<long long>(obs.count));
    obs.names = object();
}

// The observation and action widths, each fixed by the first record whose
// vector of that kind is not empty.
void fix_widths(handle self, std::size_t obs_length, std::size_t act_length) {
    if (obs_length > 0 && getattr(self, "_obs_dim"_id).is_none())
        setattr(self, "_obs_dim"_id, static_cast<long long>(obs_length));
    if (act_length > 0 && getattr(self, "_act_dim"_id).is_none())
        setattr(self, "_act_dim"_id, static_cast<long long>(act_length));
}

object normalized_sensor_names(handle names) {
    object fn = global("_normalize_sensor_names"_id);
    if (is_own_function(fn, "_normalize_sensor_names"_id)) return normalize_sensor_names_list(names);
    return call(fn, names);
}

// The sensor-name schema, fixed once: the first names that match the
// observation's length while no step writer is open; later names that differ
// are only told of.
void settle_sensor_names(handle self, const Observation& obs) {
    object normalized = normalized_sensor_names(obs.names);
    object stored = getattr(self, "_obs_names"_id);
    if (getattr(self, "_writer"_id).is_none() && stored.is_none()) {
        const long long n = length(normalized);
        if (obs.count > 0 && static_cast<long long>(obs.count) == n)
            setattr(self, "_obs_names"_id, normalized);
        else
            warn_mismatch_once(self, n, static_cast<long long>(obs.count));
    } else if (!is_empty(stored) && !equal(stored, normalized)) {
        if (truthy(getattr(self, "_warned_obs_name_mismatch"_id))) {
            logger.debug(kTag, "Sensor name schema mismatch detected; ignoring.");
        } else {
            logger.warning(kTag, "Sensor name schema mismatch detected; keeping initial schema to preserve historian "
                                 "columns.");
            setattr(self, "_warned_obs_name_mismatch"_id, true);
        }
    }
}

// The row's identity and time, converted to their column forms before any
// of the row is added, so a value without its form fails the record whole.
struct Identity {
    object run_id, sim_id, episode_id;
    std::optional<long long> step_number;
    double timestamp;  // null_cell() for null
};

Identity identity(handle self, handle message, const Payload& payload, const StepRecord& r) {
    Identity id;
    id.run_id = chain({payload.run_id, r.sim.run_id, r.skill.run_id});
    if (is_empty(id.run_id)) id.run_id = getattr(self, "run_id"_id);
    id.sim_id = chain({r.sim.sim_id, r.skill.sim_id, r.sim_result.sim_id});
    id.episode_id = chain({payload.episode_id, r.sim.episode_id, r.skill.episode_id});
    object step = chain({payload.step_number, r.sim.step_number, r.skill.step_number});
    if (step.is_none()) step = chain({payload.episode_step, r.sim.episode_step, r.skill.episode_step});
    if (!step.is_none()) id.step_number = integer_form(step);
    object time = is_empty(payload.timestamp) ? getattr(message, "timestamp"_id) : payload.timestamp;
    id.timestamp = time.is_none() ? null_cell() : double_form(time);
    return id;
}

// The teacher's reward: the agent data's when present, else its result's; 0.0 for null.
double teacher_reward(const StepRecord& r) {
    handle reward = present_or(r.skill.teacher_reward, r.skill_result.teacher_reward);
    return is_null(reward) ? 0.0 : double_form(reward);
}

// How the episode ended at this step and why (nullptr: null).
struct Ending {
    const char* episode_end;
    const char* reason;
};

Ending ending(const StepRecord& r) {
    const bool teacher_terminated = !is_empty(r.skill_result.teacher_terminated);
    const bool sim_terminated = !is_empty(r.sim_result.sim_terminated) || !is_empty(r.sim_result.terminated);
    const bool truncated = !is_empty(r.sim_result.sim_truncated) || !is_empty(r.sim_result.truncated) ||
                           !is_empty(r.skill_result.truncated);
    const bool agent_done = !is_empty(r.skill.done);
    const bool succeeded = !is_empty(present_or(r.skill.teacher_success, r.skill_result.teacher_success));
    Ending e{nullptr, nullptr};
    if (teacher_terminated || sim_terminated)
        e.episode_end = "terminated";
    else if (truncated || agent_done)
        e.episode_end = "truncated";
    // Success counts for the reason only, not for the end.
    if (teacher_terminated)
        e.reason = "agent_terminated";
    else if (succeeded)
        e.reason = "succeeded";
    else if (sim_terminated)
        e.reason = "sim_terminated";
    else if (truncated)
        e.reason = "sim_truncated";
    else if (agent_done)
        e.reason = "agent_done";
    return e;
}

// The scenario: the first non-empty of the payload's, the simulator result's,
// the agent result's, and that of the simulator result's "info".
object scenario(const Payload& payload, const StepRecord& r) {
    object scene = chain({payload.scenario, r.sim_result.scenario, r.skill_result.scenario});
    if (!is_empty(scene)) return scene;
    object info = as_object(r.sim_result.info, "sim result info");
    return get_or(info, "scenario"_id, none());
}

void add_label(TextColumn& column, const char* label) {
    if (label)
        column.add(label);
    else
        column.add_null();
}

// A row being added to the rows: unless it is kept, whatever of it was added
// goes again (a failure fails the record with no part of its row left).
class RowInProgress {
  public:
    explicit RowInProgress(StepRows& rows) : rows_(rows), before_(rows.size()) {}
    ~RowInProgress() {
        if (!kept_) rows_.truncate(before_);
    }
    void keep() { kept_ = true; }

  private:
    StepRows& rows_;
    std::size_t before_;
    bool kept_ = false;
};

// A training-boundary notice: the named skill becomes the current one.
void handle_notice(handle self, handle skill_name, handle total_cycles) {
    object skill = is_empty(skill_name) ? getattr(self, "skill_name"_id) : borrow(skill_name);
    setattr(self, "_current_skill_name"_id, skill);
    object key = is_empty(skill) ? py("") : skill;
    object indices = getattr(self, "_cycle_indices"_id);
    if (!get(indices, key).is_valid()) set_item(indices, key, py(0));
    if (!is_null(total_cycles)) set_item(getattr(self, "_skill_total_cycles"_id), key, py(integer_form(total_cycles)));
}

// An episode step record becomes a row at the end of `rows`; gives the record's parts.
StepRecord record_step(handle self, handle message, const Payload& payload, StepRows& rows) {
    StepRecord record = read_record(payload);
    object observation = observation_value(record);
    object action = action_value(record);

    RowInProgress row(rows);
    Observation obs = add_observation(rows.obs.cells, observation, declared_sensor_names(record),
                                      record.skill_result.korva_obs);
    check_name_count(self, obs);
    const std::size_t act_length = add_vector(rows.act.cells, action);
    fix_widths(self, obs.count, act_length);
    if (obs.named()) settle_sensor_names(self, obs);

    const Identity id = identity(self, message, payload, record);
    const double reward = teacher_reward(record);
    const Ending end = ending(record);
    object scene = scenario(payload, record);

    rows.obs.close_row();
    rows.act.close_row();
    add_text(rows.run_id, id.run_id);
    add_text(rows.sim_id, id.sim_id);
    add_text(rows.episode_id, id.episode_id);
    if (id.step_number)
        rows.step_number.add(*id.step_number);
    else
        rows.step_number.add_null();
    if (is_null_cell(id.timestamp))
        rows.timestamp.add_null();
    else
        rows.timestamp.add(id.timestamp);
    add_text(rows.skill_name, getattr(self, "_current_skill_name"_id));
    add_text(rows.scenario, scene);
    rows.reward.add(reward);
    add_label(rows.episode_end, end.episode_end);
    add_label(rows.termination_reason, end.reason);
    if (truthy(getattr(self, "include_raw_json"_id))) {
        rows.sim_data_json.add(encode_json(record.sim_data));
        rows.skill_data_json.add(encode_json(record.skill_data));
    } else {
        rows.sim_data_json.add_null();
        rows.skill_data_json.add_null();
    }
    row.keep();
    return record;
}

// The record's row joins the pending rows. Not part of process_message's
// coroutine: what it holds would make every call's frame too big to be pooled.
void add_pending_row(handle self, handle message, const Payload& payload) {
    object pending = getattr(self, "_pending_rows"_id);
    if (RowBuffer* buffer = row_buffer(pending)) {
        record_step(self, message, payload, buffer->rows);
        return;
    }
    // Host code put a list of its own there: a buffered-row dict then.
    StepRows one;
    const StepRecord record = record_step(self, message, payload, one);
    object row = buffered_row_dict(one, 0);
    set_item(row, "_sim_data"_id, record.sim_data);
    set_item(row, "_skill_data"_id, record.skill_data);
    call_method(pending, "append"_id, row);
}

// _is_training_result_payload, from the payload's "type" and "training_result".
bool training_result_payload(handle type, handle training_result) {
    return is_text(type, "ppo_training_result") || (training_result.is_valid() && is_dict(training_result));
}

}  // namespace

object is_training_result_payload(handle, Dict payload) {
    static const Keys keys{"type", "training_result"};
    auto [type, training_result] = keys.pick(payload);
    return py(training_result_payload(type, training_result));
}

Task<object> process_message(object self, object message) {
    if (!truthy(getattr(self, "_is_initialized"_id))) {
        logger.warning(kTag, "Not initialized; skipping message");
        co_return none();
    }
    object data = getattr(message, "data"_id);
    if (is_empty(data)) data = new_dict();
    if (!is_dict(data)) {
        logger.warning(kTag, "Invalid step payload: %s", type_name_of(data));
        co_return none();
    }
    Payload payload;
    read_payload(data, payload);
    if (is_text(payload.type, "skill_training_started")) {
        handle_notice(self, payload.skill_name, payload.total_cycles);
        co_return none();
    }
    const bool is_result = is_own_native(self, "_is_training_result_payload"_id)
                               ? training_result_payload(payload.type, payload.training_result)
                               : truthy(invoke(self, "_is_training_result_payload"_id, data));
    if (is_result) {
        co_await invoke_async(self, "_handle_training_result"_id, data);
        co_return none();
    }
    add_pending_row(self, message, payload);
    co_return none();
}

}  // namespace recordkeeper::ops
