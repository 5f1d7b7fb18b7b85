// RecordKeeper: the message handler, from an episode step record to a row.
#include "recordkeeper.hpp"

namespace recordkeeper::ops {

namespace {

// mapping[key] when the mapping holds it, else a null object (None reads as None).
object lookup(handle mapping, PyObject* key) { return get(mapping, key); }

// The first non-empty of the lookups, else the last one's value (None when absent).
object chain(std::initializer_list<std::pair<handle, PyObject*>> lookups) {
    object last;
    for (const auto& [mapping, key] : lookups) {
        last = lookup(mapping, key);
        if (!is_empty(last)) return last;
    }
    return last.is_valid() ? last : object(nb::none());
}

// A part of the record read as an object: {} when empty; a non-empty value
// of another kind fails the record.
object as_object(handle value, const char* what) {
    if (is_empty(value)) return nb::steal(PyDict_New());
    if (!PyDict_Check(value.ptr()))
        raise_type_error(cat("[RecordKeeper] ", what, " is not a JSON object (", Py_TYPE(value.ptr())->tp_name, ")"));
    return nb::borrow(value);
}

TextCell text_cell(handle v) {
    TextCell c;
    if (!v.is_valid() || v.is_none()) return c;
    c.set(PyUnicode_Check(v.ptr()) ? std::string(utf8(v)) : text_form(v));
    return c;
}

void warn_mismatch_once(handle self, const char* line, long long a, long long b, bool with_numbers) {
    if (truthy(getattr(self, "_warned_obs_name_mismatch"_id))) return;
    if (with_numbers)
        logger.warning(line, a, b);
    else
        logger.warning(line);
    setattr(self, "_warned_obs_name_mismatch"_id, true);
}

constexpr const char* kCountMismatch =
    "[RecordKeeper] Sensor name count (%d) does not match observation length (%d); falling back to s_* columns.";

std::vector<double> cells_of(handle list) {
    std::vector<double> out;
    Py_ssize_t n = length(list);
    out.reserve(static_cast<std::size_t>(n));
    if (PyList_Check(list.ptr())) {
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(coerce_float(PyList_GET_ITEM(list.ptr(), i)));
        return out;
    }
    object it = nb::steal(PyObject_GetIter(list.ptr()));
    if (!it.is_valid()) throw_current();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object item = nb::steal(raw);
        out.push_back(coerce_float(item));
    }
    if (PyErr_Occurred()) throw_current();
    return out;
}

object normalized_vector(handle value) {
    object fn = global("_normalize_vector"_id);
    if (is_native_normalize_vector(fn)) return normalize_vector(value);
    return call(fn, value);
}

object normalized_sensor_names(handle names) {
    object fn = global("_normalize_sensor_names"_id);
    if (is_native_normalize_sensor_names(fn)) {
        std::vector<std::string> in;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) in.emplace_back(utf8(PyList_GET_ITEM(names.ptr(), i)));
        object out = new_list();
        for (const std::string& n : normalize_sensor_names(in)) append(out, py(n));
        return out;
    }
    return call(fn, names);
}

bool lists_equal(handle a, handle b) { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ) == 1; }

// A training-boundary notice: the named skill becomes the current one.
void handle_notice(handle self, handle payload) {
    object skill = lookup(payload, "skill_name"_id);
    if (is_empty(skill)) skill = getattr(self, "skill_name"_id);
    setattr(self, "_current_skill_name"_id, skill);
    object key = is_empty(skill) ? py("") : skill;
    object indices = getattr(self, "_cycle_indices"_id);
    if (!get(indices, key.ptr()).is_valid())
        if (PyObject_SetItem(indices.ptr(), key.ptr(), py(0).ptr()) != 0) throw_current();
    object total = lookup(payload, "total_cycles"_id);
    if (total.is_valid() && !total.is_none()) {
        object totals = getattr(self, "_skill_total_cycles"_id);
        if (PyObject_SetItem(totals.ptr(), key.ptr(), py(integer_form(total)).ptr()) != 0) throw_current();
    }
}

void record_step(handle self, handle payload, handle message) {
    object sim_data = as_object(lookup(payload, "sim_data"_id), "sim_data");
    object skill_data;
    if (object v = lookup(payload, "skill_data"_id); !is_empty(v))
        skill_data = as_object(v, "skill_data");
    else
        skill_data = as_object(lookup(payload, "agent_data"_id), "agent_data");
    object sim_result = lookup(sim_data, "result"_id);
    sim_result = is_empty(sim_result) ? sim_data : as_object(sim_result, "sim_data result");
    object skill_result = lookup(skill_data, "result"_id);
    skill_result = is_empty(skill_result) ? skill_data : as_object(skill_result, "skill_data result");

    // Observation and action values.
    object observation = lookup(sim_data, "observation"_id);
    if (is_empty(observation)) {
        observation = lookup(sim_result, "sim_sensors"_id);
        if (!observation.is_valid() || observation.is_none()) observation = lookup(sim_result, "observation"_id);
    }
    if (!observation.is_valid()) observation = nb::none();
    object action = lookup(skill_data, "action"_id);
    if (!action.is_valid()) action = lookup(skill_result, "action"_id);
    if (!action.is_valid()) action = nb::none();

    // Sensor names.
    object names = new_list();
    object declared = chain({{skill_result, "sensor_names"_id}, {sim_result, "sensor_names"_id}});
    const bool obs_is_dict = PyDict_Check(observation.ptr());
    if (PyList_Check(declared.ptr()) && PyList_GET_SIZE(declared.ptr()) > 0) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(declared.ptr()); ++i) {
            PyObject* e = PyList_GET_ITEM(declared.ptr(), i);
            if (e == Py_None) continue;
            append(names, PyUnicode_Check(e) ? object(nb::borrow(e)) : py(text_form(e)));
        }
    } else if (obs_is_dict && PyDict_GET_SIZE(observation.ptr()) > 0) {
        names = nb::steal(PyDict_Keys(observation.ptr()));
    }

    // Observation vector.
    object obs_vec;
    if (obs_is_dict) {
        obs_vec = new_list();
        if (PyList_GET_SIZE(names.ptr()) > 0) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
                object v = get(observation, PyList_GET_ITEM(names.ptr(), i));
                append(obs_vec, v.is_valid() ? v : object(nb::none()));
            }
        } else {
            obs_vec = nb::steal(PyDict_Values(observation.ptr()));
        }
    } else {
        obs_vec = normalized_vector(observation);
    }
    if (length(obs_vec) == 0) {
        object korva_obs = lookup(skill_result, "korva_obs"_id);
        if (korva_obs.is_valid() && PyDict_Check(korva_obs.ptr()) && PyDict_GET_SIZE(korva_obs.ptr()) > 0) {
            names = nb::steal(PyDict_Keys(korva_obs.ptr()));
            obs_vec = nb::steal(PyDict_Values(korva_obs.ptr()));
        }
    }
    const Py_ssize_t obs_len = length(obs_vec);
    if (obs_len > 0 && PyList_GET_SIZE(names.ptr()) > 0 && PyList_GET_SIZE(names.ptr()) != obs_len) {
        warn_mismatch_once(self, kCountMismatch, PyList_GET_SIZE(names.ptr()), obs_len, true);
        names = new_list();
    }
    object act_vec = normalized_vector(action);
    const Py_ssize_t act_len = length(act_vec);

    // Widths, fixed once.
    if (obs_len > 0 && getattr(self, "_obs_dim"_id).is_none()) setattr(self, "_obs_dim"_id, static_cast<long long>(obs_len));
    if (act_len > 0 && getattr(self, "_act_dim"_id).is_none()) setattr(self, "_act_dim"_id, static_cast<long long>(act_len));

    // The sensor-name schema, fixed once.
    if (PyList_GET_SIZE(names.ptr()) > 0) {
        object normalized = normalized_sensor_names(names);
        object stored = getattr(self, "_obs_names"_id);
        if (getattr(self, "_writer"_id).is_none() && stored.is_none()) {
            if (obs_len > 0 && obs_len == length(normalized))
                setattr(self, "_obs_names"_id, normalized);
            else
                warn_mismatch_once(self, kCountMismatch, length(normalized), obs_len, true);
        } else if (!is_empty(stored) && !lists_equal(stored, normalized)) {
            if (truthy(getattr(self, "_warned_obs_name_mismatch"_id)))
                logger.debug("[RecordKeeper] Sensor name schema mismatch detected; ignoring.");
            else
                warn_mismatch_once(self,
                                   "[RecordKeeper] Sensor name schema mismatch detected; keeping initial schema to "
                                   "preserve historian columns.",
                                   0, 0, false);
        }
    }

    StepRow row;
    // Identity and time.
    object episode_id = chain({{payload, "episode_id"_id}, {sim_data, "episode_id"_id}, {skill_data, "episode_id"_id}});
    object step = chain({{payload, "step_number"_id}, {sim_data, "step_number"_id}, {skill_data, "step_number"_id}});
    if (step.is_none())
        step = chain({{payload, "episode_step"_id}, {sim_data, "episode_step"_id}, {skill_data, "episode_step"_id}});
    object sim_id = chain({{sim_data, "sim_id"_id}, {skill_data, "sim_id"_id}, {sim_result, "sim_id"_id}});
    object run_id = chain({{payload, "run_id"_id}, {sim_data, "run_id"_id}, {skill_data, "run_id"_id}});
    if (is_empty(run_id)) run_id = getattr(self, "run_id"_id);
    object timestamp = lookup(payload, "timestamp"_id);
    if (is_empty(timestamp)) timestamp = getattr(message, "timestamp"_id);
    row.run_id = text_cell(run_id);
    row.sim_id = text_cell(sim_id);
    row.episode_id = text_cell(episode_id);
    if (!step.is_none()) {
        row.step_number = integer_form(step);
        row.has_step_number = true;
    }
    if (!timestamp.is_none()) row.timestamp = double_form(timestamp);
    row.skill_name = text_cell(getattr(self, "_current_skill_name"_id));

    // Reward, episode end and reason.
    object reward = lookup(skill_data, "teacher_reward"_id);
    if (!reward.is_valid()) reward = lookup(skill_result, "teacher_reward"_id);
    row.reward = (!reward.is_valid() || reward.is_none()) ? 0.0 : double_form(reward);
    auto flag = [&](handle mapping, PyObject* key) { return !is_empty(lookup(mapping, key)); };
    const bool teacher_terminated = flag(skill_result, "teacher_terminated"_id);
    const bool sim_terminated = flag(sim_result, "sim_terminated"_id) || flag(sim_result, "terminated"_id);
    const bool truncated = flag(sim_result, "sim_truncated"_id) || flag(sim_result, "truncated"_id) ||
                           flag(skill_result, "truncated"_id);
    const bool agent_done = flag(skill_data, "done"_id);
    if (teacher_terminated || sim_terminated)
        row.episode_end.set("terminated");
    else if (truncated || agent_done)
        row.episode_end.set("truncated");
    object success = lookup(skill_data, "teacher_success"_id);
    if (!success.is_valid()) success = lookup(skill_result, "teacher_success"_id);
    if (teacher_terminated)
        row.termination_reason.set("agent_terminated");
    else if (!is_empty(success))
        row.termination_reason.set("succeeded");
    else if (sim_terminated)
        row.termination_reason.set("sim_terminated");
    else if (truncated)
        row.termination_reason.set("sim_truncated");
    else if (agent_done)
        row.termination_reason.set("agent_done");

    // Scenario.
    object scenario = chain({{payload, "scenario"_id}, {sim_result, "scenario"_id}, {skill_result, "scenario"_id}});
    if (is_empty(scenario)) {
        object info = as_object(lookup(sim_result, "info"_id), "sim result info");
        scenario = lookup(info, "scenario"_id);
        if (!scenario.is_valid()) scenario = nb::none();
    }
    row.scenario = text_cell(scenario);

    row.obs = cells_of(obs_vec);
    row.act = cells_of(act_vec);
    if (truthy(getattr(self, "include_raw_json"_id))) {
        row.sim_data_json.set(encode_json(sim_data));
        row.skill_data_json.set(encode_json(skill_data));
    }
    object pending = getattr(self, "_pending_rows"_id);
    if (RowBuffer* buffer = row_buffer(pending)) {
        buffer->rows.push_back(std::move(row));
    } else {
        // Host code put rows of its own there: a buffered-row dict then.
        object dict = buffered_row_dict(row);
        if (PyDict_SetItem(dict.ptr(), "_sim_data"_id, sim_data.ptr()) != 0 ||
            PyDict_SetItem(dict.ptr(), "_skill_data"_id, skill_data.ptr()) != 0)
            throw_current();
        call_method(pending, "append"_id, dict);
    }
}

}  // namespace

object is_training_result_payload(handle, Args& a) {
    object payload = a.obj(0);
    object type = lookup(payload, "type"_id);
    if (type.is_valid() && PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), "ppo_training_result") == 0)
        return py(true);
    object result = lookup(payload, "training_result"_id);
    return py(result.is_valid() && PyDict_Check(result.ptr()));
}

Task<object> process_message(object self, Args a) {
    object message = a.obj(0);
    if (!truthy(getattr(self, "_is_initialized"_id))) {
        logger.warning("[RecordKeeper] Not initialized; skipping message");
        co_return nb::none();
    }
    object payload = getattr(message, "data"_id);
    if (is_empty(payload)) payload = nb::steal(PyDict_New());
    if (!PyDict_Check(payload.ptr())) {
        logger.warning("[RecordKeeper] Invalid step payload: %s", Py_TYPE(payload.ptr())->tp_name);
        co_return nb::none();
    }
    object type = lookup(payload, "type"_id);
    if (type.is_valid() && PyUnicode_Check(type.ptr()) &&
        PyUnicode_CompareWithASCIIString(type.ptr(), "skill_training_started") == 0) {
        handle_notice(self, payload);
        co_return nb::none();
    }
    if (truthy(invoke(self, "_is_training_result_payload"_id, payload))) {
        co_await invoke_async(self, "_handle_training_result"_id, payload);
        co_return nb::none();
    }
    record_step(self, payload, message);
    co_return nb::none();
}

}  // namespace recordkeeper::ops
