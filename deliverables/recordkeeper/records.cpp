// RecordKeeper: the message handler, from an episode step record to a row.
// A record is read in one pass per part (payload, sim data, skill data and
// their results) and its row goes straight into the columns of the pending
// rows: no Python object is made per row.
#include "recordkeeper.hpp"

namespace recordkeeper::ops {

namespace {

// The keys each part of a record is read by (made once).
const Keys<13>& payload_keys() {
    static const Keys keys{"type",       "skill_name", "total_cycles", "training_result", "sim_data",
                           "skill_data", "agent_data", "episode_id",   "step_number",     "episode_step",
                           "run_id",     "timestamp",  "scenario"};
    return keys;
}
// sim_data and skill_data (each reads the ones it has a use for).
const Keys<11>& data_keys() {
    static const Keys keys{"result", "observation", "action",         "episode_id",      "step_number", "episode_step",
                           "sim_id", "run_id",      "teacher_reward", "teacher_success", "done"};
    return keys;
}
const Keys<10>& sim_result_keys() {
    static const Keys keys{"sim_sensors", "observation",   "sensor_names", "sim_id",   "sim_terminated",
                           "terminated",  "sim_truncated", "truncated",    "scenario", "info"};
    return keys;
}
const Keys<8>& skill_result_keys() {
    static const Keys keys{"action",          "sensor_names",       "korva_obs", "teacher_reward",
                           "teacher_success", "teacher_terminated", "truncated", "scenario"};
    return keys;
}

// The first non-empty value of a chain, else its last value (None when absent).
object chain(std::initializer_list<handle> values) {
    handle last;
    for (handle v : values) {
        last = v;
        if (!is_empty(v)) return borrow(v);
    }
    return is_null(last) ? none() : borrow(last);
}

// A part of the record read as an object: {} when empty; a non-empty value
// of another kind fails the record.
object as_object(handle value, const char* what) {
    if (is_empty(value)) return new_dict();
    if (!is_dict(value))
        raise_type_error(cat("[RecordKeeper] ", what, " is not a JSON object (", type_name_of(value), ")"));
    return borrow(value);
}

constexpr const char* kCountMismatch =
    "[RecordKeeper] Sensor name count (%d) does not match observation length (%d); falling back to s_* columns.";

void warn_mismatch_once(handle self, long long names, long long length) {
    if (truthy(getattr(self, "_warned_obs_name_mismatch"_id))) return;
    logger.warning(kCountMismatch, names, length);
    setattr(self, "_warned_obs_name_mismatch"_id, true);
}

// Values as their cells: each element's double or null. A decoded JSON
// array (an exact list) is read by index, its length read again at each step
// and each element held while it is converted, as a list iterator would.
void add_values(std::vector<double>& cells, handle values) {
    if (!PyList_CheckExact(values.ptr())) {
        for (object v : iterate(values)) cells.push_back(coerce_float(v));
        return;
    }
    const object list = borrow(values);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        const object item = borrow(PyList_GET_ITEM(list.ptr(), i));
        cells.push_back(coerce_float(item));
    }
}

// The observation vector of step 9 and the names that go with it.
struct Observation {
    std::size_t length = 0;
    object names;  // a list, or null for none
};

// _normalize_vector(value) into cells: the module's own rules run here
// directly; a patched module function is called.
void add_normalized(std::vector<double>& cells, handle value) {
    object fn = global("_normalize_vector"_id);
    if (!is_native_normalize_vector(fn)) return add_values(cells, call(fn, value));
    if (value.is_none()) return;
    add_values(cells, is_list(value) ? borrow(value) : normalize_vector(value));
}

Observation observation_cells(std::vector<double>& cells, handle observation, handle declared_names, handle korva_obs) {
    Observation out;
    const std::size_t start = cells.size();
    // Step 8: declared names, else an observation object's keys.
    if (is_list(declared_names) && length(declared_names) > 0) {
        out.names = new_list();
        for (object name : iterate(declared_names))
            if (!name.is_none()) append(out.names, is_str(name) ? name : py(str(name)));
    } else if (is_dict(observation) && length(observation) > 0) {
        out.names = list_of(observation);
    }
    const bool named = out.names.is_valid() && length(out.names) > 0;
    // Step 9.
    if (is_dict(observation)) {
        if (named) {
            for (object name : iterate(out.names)) cells.push_back(coerce_float(get(observation, name)));
        } else {
            add_values(cells, call_method(observation, "values"_id));
        }
    } else {
        add_normalized(cells, observation);
    }
    // Step 10: the agent's observation when there is none.
    if (cells.size() == start && !is_null(korva_obs) && is_dict(korva_obs) && length(korva_obs) > 0) {
        out.names = list_of(korva_obs);
        add_values(cells, call_method(korva_obs, "values"_id));
    }
    out.length = cells.size() - start;
    return out;
}

object normalized_sensor_names(handle names) {
    object fn = global("_normalize_sensor_names"_id);
    if (is_native_normalize_sensor_names(fn)) return normalize_sensor_names_list(names);
    return call(fn, names);
}

// Step 14: the sensor-name schema, fixed once.
void settle_sensor_names(handle self, handle names, std::size_t obs_len) {
    object normalized = normalized_sensor_names(names);
    object stored = getattr(self, "_obs_names"_id);
    if (getattr(self, "_writer"_id).is_none() && stored.is_none()) {
        const long long n = length(normalized);
        if (obs_len > 0 && static_cast<long long>(obs_len) == n)
            setattr(self, "_obs_names"_id, normalized);
        else
            warn_mismatch_once(self, n, static_cast<long long>(obs_len));
    } else if (!is_empty(stored) && !equal(stored, normalized)) {
        if (truthy(getattr(self, "_warned_obs_name_mismatch"_id))) {
            logger.debug("[RecordKeeper] Sensor name schema mismatch detected; ignoring.");
        } else {
            logger.warning(
                "[RecordKeeper] Sensor name schema mismatch detected; keeping initial schema to preserve historian "
                "columns.");
            setattr(self, "_warned_obs_name_mismatch"_id, true);
        }
    }
}

// A training-boundary notice: the named skill becomes the current one.
void handle_notice(handle self, handle skill_name, handle total_cycles) {
    object skill = is_empty(skill_name) ? getattr(self, "skill_name"_id) : borrow(skill_name);
    setattr(self, "_current_skill_name"_id, skill);
    object key = is_empty(skill) ? py("") : skill;
    object indices = getattr(self, "_cycle_indices"_id);
    if (!get(indices, key).is_valid()) set_item(indices, key, py(0));
    if (!is_null(total_cycles)) set_item(getattr(self, "_skill_total_cycles"_id), key, py(integer_form(total_cycles)));
}

void record_step(handle self, handle message, const std::array<object, 13>& payload, StepRows& rows,
                 object* sim_data_out, object* skill_data_out) {
    const auto& [type, skill_name, total_cycles, training_result, sim_data_value, skill_data_value, agent_data_value,
                 episode_id, step_number, episode_step, run_id, timestamp, scenario] = payload;
    object sim_data = as_object(sim_data_value, "sim_data");
    object skill_data = is_empty(skill_data_value) ? as_object(agent_data_value, "agent_data")
                                                   : as_object(skill_data_value, "skill_data");
    const auto [s_result, s_observation, s_action_unused, s_episode_id, s_step_number, s_episode_step, s_sim_id,
                s_run_id, s_reward_unused, s_success_unused, s_done_unused] = data_keys().pick(sim_data);
    const auto [k_result, k_observation_unused, k_action, k_episode_id, k_step_number, k_episode_step, k_sim_id,
                k_run_id, k_teacher_reward, k_teacher_success, k_done] = data_keys().pick(skill_data);
    object sim_result = is_empty(s_result) ? sim_data : as_object(s_result, "sim_data result");
    object skill_result = is_empty(k_result) ? skill_data : as_object(k_result, "skill_data result");
    const auto [r_sim_sensors, r_observation, r_sensor_names, r_sim_id, r_sim_terminated, r_terminated, r_sim_truncated,
                r_truncated, r_scenario, r_info] = sim_result_keys().pick(sim_result);
    const auto [a_action, a_sensor_names, a_korva_obs, a_teacher_reward, a_teacher_success, a_teacher_terminated,
                a_truncated, a_scenario] = skill_result_keys().pick(skill_result);

    // Steps 6 and 7: observation and action values.
    object observation = borrow(s_observation);
    if (is_empty(observation)) observation = is_null(r_sim_sensors) ? r_observation : r_sim_sensors;
    if (!observation.is_valid()) observation = none();
    object action = k_action.is_valid() ? k_action : a_action;
    if (!action.is_valid()) action = none();

    const std::size_t before = rows.size();
    const std::size_t obs_start = rows.obs.cells.size(), act_start = rows.act.cells.size();
    try {
        // Steps 8 to 10: names and the observation vector; step 11: the count check.
        Observation obs = observation_cells(rows.obs.cells, observation, chain({a_sensor_names, r_sensor_names}),
                                            a_korva_obs);
        if (obs.names.is_valid() && obs.length > 0) {
            const long long n = length(obs.names);
            if (n > 0 && n != static_cast<long long>(obs.length)) {
                warn_mismatch_once(self, n, static_cast<long long>(obs.length));
                obs.names = object();
            }
        }
        // Step 12.
        add_normalized(rows.act.cells, action);
        const std::size_t act_len = rows.act.cells.size() - act_start;
        // Step 13: the widths, fixed once.
        if (obs.length > 0 && getattr(self, "_obs_dim"_id).is_none())
            setattr(self, "_obs_dim"_id, static_cast<long long>(obs.length));
        if (act_len > 0 && getattr(self, "_act_dim"_id).is_none())
            setattr(self, "_act_dim"_id, static_cast<long long>(act_len));
        // Step 14.
        if (obs.names.is_valid() && length(obs.names) > 0) settle_sensor_names(self, obs.names, obs.length);

        // Steps 15 to 20, converted before anything else is added, so a value
        // without its form fails the record with no part of the row written.
        object step = chain({step_number, s_step_number, k_step_number});
        if (step.is_none()) step = chain({episode_step, s_episode_step, k_episode_step});
        const bool has_step = !step.is_none();
        const long long step_value = has_step ? integer_form(step) : 0;
        object time = is_empty(timestamp) ? getattr(message, "timestamp"_id) : borrow(timestamp);
        const double time_value = time.is_none() ? null_cell() : double_form(time);
        object reward = k_teacher_reward.is_valid() ? k_teacher_reward : a_teacher_reward;
        const double reward_value = is_null(reward) ? 0.0 : double_form(reward);
        object run = chain({run_id, s_run_id, k_run_id});
        if (is_empty(run)) run = getattr(self, "run_id"_id);

        const bool teacher_terminated = !is_empty(a_teacher_terminated);
        const bool sim_terminated = !is_empty(r_sim_terminated) || !is_empty(r_terminated);
        const bool truncated = !is_empty(r_sim_truncated) || !is_empty(r_truncated) || !is_empty(a_truncated);
        const bool agent_done = !is_empty(k_done);
        const bool succeeded = !is_empty(k_teacher_success.is_valid() ? k_teacher_success : a_teacher_success);
        object scene = chain({scenario, r_scenario, a_scenario});
        if (is_empty(scene)) {
            object info = as_object(r_info, "sim result info");
            scene = get_or(info, "scenario"_id, none());
        }

        // Step 21: the row.
        rows.obs.close_row();
        rows.act.close_row();
        add_text(rows.run_id, run);
        add_text(rows.sim_id, chain({s_sim_id, k_sim_id, r_sim_id}));
        add_text(rows.episode_id, chain({episode_id, s_episode_id, k_episode_id}));
        if (has_step)
            rows.step_number.add(step_value);
        else
            rows.step_number.add_null();
        if (is_null_cell(time_value))
            rows.timestamp.add_null();
        else
            rows.timestamp.add(time_value);
        add_text(rows.skill_name, getattr(self, "_current_skill_name"_id));
        add_text(rows.scenario, scene);
        rows.reward.add(reward_value);
        if (teacher_terminated || sim_terminated)
            rows.episode_end.add("terminated");
        else if (truncated || agent_done)
            rows.episode_end.add("truncated");
        else
            rows.episode_end.add_null();
        if (teacher_terminated)
            rows.termination_reason.add("agent_terminated");
        else if (succeeded)
            rows.termination_reason.add("succeeded");
        else if (sim_terminated)
            rows.termination_reason.add("sim_terminated");
        else if (truncated)
            rows.termination_reason.add("sim_truncated");
        else if (agent_done)
            rows.termination_reason.add("agent_done");
        else
            rows.termination_reason.add_null();
        if (truthy(getattr(self, "include_raw_json"_id))) {
            rows.sim_data_json.add(encode_json(sim_data));
            rows.skill_data_json.add(encode_json(skill_data));
        } else {
            rows.sim_data_json.add_null();
            rows.skill_data_json.add_null();
        }
    } catch (...) {
        rows.obs.cells.resize(obs_start);
        rows.act.cells.resize(act_start);
        rows.truncate(before);
        throw;
    }
    if (sim_data_out) *sim_data_out = sim_data;
    if (skill_data_out) *skill_data_out = skill_data;
}

// _is_training_result_payload, from the payload's picked "type" and "training_result".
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
        logger.warning("[RecordKeeper] Not initialized; skipping message");
        co_return none();
    }
    object payload = getattr(message, "data"_id);
    if (is_empty(payload)) payload = new_dict();
    if (!is_dict(payload)) {
        logger.warning("[RecordKeeper] Invalid step payload: %s", type_name_of(payload));
        co_return none();
    }
    std::array<object, 13> picked = payload_keys().pick(payload);
    const object& type = picked[0];
    if (is_text(type, "skill_training_started")) {
        handle_notice(self, picked[1], picked[2]);
        co_return none();
    }
    const bool is_result = is_own_native(self, "_is_training_result_payload"_id)
                               ? training_result_payload(type, picked[3])
                               : truthy(invoke(self, "_is_training_result_payload"_id, payload));
    if (is_result) {
        co_await invoke_async(self, "_handle_training_result"_id, payload);
        co_return none();
    }
    object pending = getattr(self, "_pending_rows"_id);
    if (RowBuffer* buffer = row_buffer(pending)) {
        record_step(self, message, picked, buffer->rows, nullptr, nullptr);
    } else {
        // Host code put a list of its own there: a buffered-row dict then.
        StepRows one;
        object sim_data, skill_data;
        record_step(self, message, picked, one, &sim_data, &skill_data);
        object row = buffered_row_dict(one, 0);
        set_item(row, "_sim_data"_id, sim_data);
        set_item(row, "_skill_data"_id, skill_data);
        call_method(pending, "append"_id, row);
    }
    co_return none();
}

}  // namespace recordkeeper::ops
