// PolicyRelay: the message dispatcher, and the reset and step requests.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

// Control types, in the order they are tested, with their handlers.
struct Control {
    const char* type;
    PyObject* (*handler)();
};

template <fixed_string S>
PyObject* name_of() {
    return interned<S>();
}

const Control kControls[] = {
    {"skill_training_started", &name_of<"_handle_skill_training_started_request">},
    {"update_model", &name_of<"_handle_update_model_request">},
    {"set_action_space", &name_of<"_handle_set_action_space_request">},
    {"set_sensor_space", &name_of<"_handle_set_sensor_space_request">},
    {"set_sensors", &name_of<"_handle_set_sensors_request">},
    {"sensor_space_info_response", &name_of<"_handle_sensor_space_info_response">},
    {"training_observation_space_info", &name_of<"_handle_training_observation_space_info_request">},
    {"training_observation_space_broadcast", &name_of<"_handle_training_observation_space_broadcast">},
};

// Replies of the simulator relay that reach this relay on its input stream
// and need no answer: its answers to control requests sent to it by others.
const char* const kIgnoredResponses[] = {
    "action_space_info_response", "set_scenario_response", "get_scenario_response", "make_response",
    "action_space_sample_response", "get_render_response", "close_response",
};

bool is_type(handle request_type, const char* name) {
    if (PyUnicode_CheckExact(request_type.ptr())) return utf8(request_type) == name;
    return equal(request_type, py(name));
}

// What a handler hands back for publishing must be a reply dictionary or nothing.
object checked_reply(object reply) {
    if (!reply.is_none() && !PyDict_CheckExact(reply.ptr()))
        raise_type_error(cat("a handler returned a ", Py_TYPE(reply.ptr())->tp_name,
                             " where a reply dict or None was expected"));
    return reply;
}

object step_reply(handle self, handle data, handle message, handle result, handle uid, handle component) {
    object reply = new_dict();
    set_item(reply, "type"_id, py("step"));
    set_item(reply, "result"_id, result);
    set_item(reply, "sim_id"_id, get_or(data, "sim_id"_id, Py_None));
    set_item(reply, "episode_id"_id, get_or(data, "episode_id"_id, Py_None));
    set_item(reply, "connection_urls"_id, get_or(data, "connection_urls"_id, Py_None));
    set_item(reply, "message_id"_id, getattr(message, "message_id"_id));
    set_item(reply, "correlation_id"_id, getattr(message, "correlation_id"_id));
    object episode_step = contains(data, "episode_step"_id)
                              ? get_or(data, "episode_step"_id, Py_None)
                              : get_or(getattr(self, "_episode_step_by_unique"_id), uid.ptr(), py(0));
    set_item(reply, "episode_step"_id, episode_step);
    set_item(reply, "done"_id, call_method(component, "is_done"_id));
    return reply;
}

// An admitted episode message: its component, then its type's handling.
Task<object> handle_admitted(object self, object data, object message, object request_type, object uid) {
    logger.debug_text([&] { return cat("[PolicyRelay] Using unique_id: ", uid); });
    object component = co_await invoke_async(self, "_get_or_create_agent_processor"_id, uid);
    if (is_type(request_type, "reset")) {
        logger.debug_text([&] { return cat("[PolicyRelay] Handling reset request for unique_id=", uid); });
        co_return checked_reply(co_await invoke_async(self, "_handle_reset_request"_id, data, message, component, uid));
    }
    if (is_type(request_type, "step")) {
        logger.debug_text([&] { return cat("[PolicyRelay] Handling step request for unique_id=", uid); });
        object result = co_await invoke_async(self, "_handle_step_request"_id, data, message, component, uid);
        logger.debug_text([&] { return cat("[PolicyRelay] Step request processed for unique_id=", uid); });
        co_return step_reply(self, data, message, result, uid, component);
    }
    if (is_type(request_type, "error")) {
        object error = get_or(data, "error"_id, py("Unknown error"));
        logger.debug_text([&] { return cat("[PolicyRelay] Received error message: ", error); });
        co_return none();
    }
    for (const char* ignored : kIgnoredResponses) {
        if (is_type(request_type, ignored)) {
            logger.debug_text([&] { return cat("[PolicyRelay] Ignoring metadata response: ", request_type); });
            co_return none();
        }
    }
    std::string text = cat("Unknown request type: ", request_type);
    logger.warning_text([&] { return text; });
    co_return error_reply(py(text), getattr(message, "message_id"_id));
}

// Steps 1 to 15 of the road of one message.
Task<object> dispatch(object self, object message) {
    object message_id = getattr(message, "message_id"_id);
    object message_uid = getattr(message, "unique_id"_id);
    logger.debug_text(
        [&] { return cat("[PolicyRelay] Processing message: id=", message_id, ", unique_id=", message_uid); });
    if (!truthy(getattr(self, "_is_initialized"_id))) {
        logger.warning_text([] { return std::string("PolicyRelay not initialized, skipping message"); });
        co_return none();
    }
    object data = getattr(message, "data"_id);
    object request_type = get_or(data, "type"_id, Py_None);
    if (request_type.is_none()) {
        logger.debug_text([&] { return cat("[PolicyRelay] Skipping message without type field: ", message_id); });
        co_return none();
    }
    logger.debug_text([&] { return cat("[PolicyRelay] Message type: ", request_type, ", unique_id=", message_uid); });

    for (const Control& control : kControls) {
        if (is_type(request_type, control.type))
            co_return checked_reply(co_await invoke_async(self, control.handler(), data, message));
    }

    if (truthy(getattr(self, "_is_updating_model"_id))) {
        logger.warning("[PolicyRelay] Model update in progress, waiting before handling message id=%s type=%s "
                       "unique_id=%s",
                       message_id, request_type, message_uid);
        co_await invoke_async(self, "_wait_for_model_update"_id);
    }

    object uid = (PyUnicode_Check(message_uid.ptr()) && PyUnicode_GET_LENGTH(message_uid.ptr()) > 0)
                     ? message_uid
                     : py("default");
    const bool is_step = is_type(request_type, "step");
    if (is_step && !truthy(call_method(getattr(self, "_schema_ready"_id), "is_set"_id))) {
        logger.error("[PolicyRelay] Received a step for unique_id=%s before the training observation schema was "
                     "ready — the pre-flight barrier was bypassed. Rejecting.",
                     uid);
        co_return error_reply(py("Step received before training observation schema was ready"), message_id);
    }
    // Checked before anything changes: a list would be merged as key-value
    // pairs (["ab"] gives {"a": "b"}) and a bad one part-way.
    object urls = get_or(data, "connection_urls"_id, Py_None);
    if (truthy(urls) && !PyDict_Check(urls.ptr()))
        raise_type_error(cat("connection_urls must be an object mapping names to URLs, not ",
                             Py_TYPE(urls.ptr())->tp_name));
    if (is_step) invoke(self, "_note_policy_less_step"_id, uid);
    if (truthy(urls)) call_method(getattr(getattr(self, "context"_id), "connection_urls"_id), "update"_id, urls);

    object lock = invoke(self, "_get_processing_lock"_id, uid);
    co_await acquire(lock);
    Held held(lock);

    if (!truthy(co_await invoke_async(self, "_try_begin_processing"_id))) {
        logger.warning("[PolicyRelay] Update barrier active, waiting before handling message id=%s type=%s "
                       "unique_id=%s",
                       message_id, request_type, uid);
        co_await invoke_async(self, "_wait_for_model_update"_id);
        if (!truthy(co_await invoke_async(self, "_try_begin_processing"_id))) {
            logger.error("[PolicyRelay] Update barrier still active after waiting; rejecting message id=%s type=%s "
                         "unique_id=%s",
                         message_id, request_type, uid);
            co_return error_reply(py("Model update barrier did not clear"), message_id);
        }
    }

    // In flight from here: the count comes down on every way out.
    std::exception_ptr pending;
    object reply;
    try {
        reply = co_await handle_admitted(self, data, message, request_type, uid);
    } catch (...) {
        pending = current_error();
    }
    co_await invoke_async(self, "_end_processing"_id);
    if (pending) std::rethrow_exception(pending);
    co_return reply;
}

}  // namespace

Task<object> process_message(object self, Args a) {
    object message = a.obj(0);
    try {
        co_return co_await dispatch(self, message);
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        object message_id = message_id_or_none(message);
        logger.error_text([&] { return cat("Error processing message ", message_id, ": ", err.text()); });
        co_return error_reply(err.text_object(), message_id);
    }
}

// ----------------------------------------------------- reset and step --

Task<object> handle_reset_request(object self, Args a) {
    object message = a.obj(1);
    object component = a.obj(2);
    object uid = a.obj(3);
    std::exception_ptr failure;
    try {
        co_await call_method(component, "reset"_id);
        set_item(getattr(self, "_episode_step_by_unique"_id), uid.ptr(), py(0));
        object correlation_id = getattr(message, "correlation_id"_id);
        object episode_id = truthy(correlation_id) ? correlation_id : new_episode_id(self);
        set_item(getattr(self, "_current_episode_by_unique"_id), uid.ptr(), episode_id);
        logger.debug("[PolicyRelay] Reset completed for unique_id=%s episode=%s", uid, episode_id);
        co_return none();
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        failure = err.ptr();
    }
    CaughtError err(failure);
    logger.error_text([&] { return cat("Error in reset request: ", err.text()); });
    co_return error_reply(err.text_object(), getattr(message, "message_id"_id));
}

namespace {

const char* const kRequiredKeys[] = {"action", "sensors_filtered", "korva_obs", "teacher_reward",
                                     "teacher_success", "teacher_terminated", "truncated"};
const char* const kResultKeys[] = {"action", "top_orchestrator_action", "policy_action", "sensors_filtered",
                                   "korva_obs", "teacher_reward", "teacher_success", "teacher_terminated",
                                   "truncated", "policy_observation", "_agent_action_space_json",
                                   "_agent_action_space_resolved"};

bool is_required(const char* key) {
    for (const char* r : kRequiredKeys)
        if (std::string_view(r) == key) return true;
    return false;
}

// The component's answer as a mapping: a seven-value tuple is read in the
// order of the required keys.
object as_mapping(object result) {
    if (!PyTuple_Check(result.ptr())) return result;
    const Py_ssize_t n = PyTuple_GET_SIZE(result.ptr());
    if (n != 7)
        raise_value_error(cat("compute_step returned a tuple of ", static_cast<long long>(n),
                              " values; expected 7 (action, sensors_filtered, korva_obs, teacher_reward, "
                              "teacher_success, teacher_terminated, truncated)"));
    object mapping = new_dict();
    for (Py_ssize_t i = 0; i < 7; ++i)
        set_item(mapping, py(kRequiredKeys[i]).ptr(), borrow(PyTuple_GET_ITEM(result.ptr(), i)));
    return mapping;
}

object step_result(handle mapping) {
    object out = new_dict();
    for (const char* key : kResultKeys) {
        object name = py(key);
        object value;
        if (is_required(key)) {
            PyObject* v = PyObject_GetItem(mapping.ptr(), name.ptr());
            if (!v) throw_current();
            value = steal(v);
        } else {
            value = get_or(mapping, name.ptr(), Py_None);
        }
        set_item(out, name.ptr(), value);
    }
    return out;
}

Task<object> compute_step(object self, object data, object message, object component, object uid) {
    const double started = loop_time();
    if (truthy(getattr(self, "_awaiting_first_step_after_model_update"_id))) {
        object message_uid = getattr(message, "unique_id"_id);
        logger.info("[PolicyRelay] First step request received after model update (unique_id=%s, episode_id=%s, "
                    "model_uri=%s).",
                    truthy(message_uid) ? message_uid : py("default"), get_or(data, "episode_id"_id, Py_None),
                    getattr(self, "_last_model_update_uri"_id));
        setattr(self, "_awaiting_first_step_after_model_update"_id, false);
    }
    PyObject* raw = PyObject_GetItem(data.ptr(), "result"_id);
    if (!raw) throw_current();
    object sim_result = steal(raw);
    if (!PyDict_Check(sim_result.ptr()))
        raise_type_error(cat("the step request's 'result' must be an object, not ", Py_TYPE(sim_result.ptr())->tp_name));
    object sim_sensors = get_or(sim_result, "sim_sensors"_id, Py_None);
    if (sim_sensors.is_none()) raise_value_error("sim_sensors is required for step request");
    object sim_reward = get_or(sim_result, "sim_reward"_id, py(0.0));
    object sim_terminated = get_or(sim_result, "sim_terminated"_id, py(false));
    object truncated = get_or(sim_result, "truncated"_id, py(false));
    object info = contains(sim_result, "info"_id) ? get_or(sim_result, "info"_id, Py_None) : new_dict();
    object previous_action = get_or(sim_result, "action"_id, Py_None);
    object step_number = contains(data, "episode_step"_id) ? get_or(data, "episode_step"_id, Py_None) : get_or(data, "step_number"_id, Py_None);

    static const KwNames kw{"sim_sensors", "sim_reward", "sim_terminated", "truncated", "info", "previous_action",
                            "episode_step"};
    object result = co_await call_method_kw(component, "compute_step"_id, kw, sim_sensors, sim_reward, sim_terminated,
                                            truncated, info, previous_action, step_number);
    object mapping = as_mapping(std::move(result));

    object steps = getattr(self, "_episode_step_by_unique"_id);
    set_item(steps, uid.ptr(), py(as_int(get_or(steps, uid.ptr(), py(0))) + 1));
    logger.debug("[PolicyRelay] step compute done (unique_id=%s episode_id=%s step=%s elapsed=%.3fs)", uid,
                 get_or(data, "episode_id"_id, Py_None), step_number, loop_time() - started);
    co_return step_result(mapping);
}

}  // namespace

Task<object> handle_step_request(object self, Args a) {
    object data = a.obj(0);
    object message = a.obj(1);
    std::exception_ptr failure;
    try {
        co_return co_await compute_step(self, data, message, a.obj(2), a.obj(3));
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        failure = err.ptr();
    }
    CaughtError err(failure);
    logger.error_text([&] { return cat("Error in step request: ", err.text()); });
    err.print_traceback();
    co_return error_reply(err.text_object(), getattr(message, "message_id"_id));
}

}  // namespace policyrelay::ops
