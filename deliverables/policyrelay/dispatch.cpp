// PolicyRelay: the message dispatcher, and the reset and step requests.
#include "policyrelay.hpp"

namespace policyrelay::ops {

namespace {

// Routes each incoming message by its "type" field. Control types go straight to their named
// handler. reset and step are episode messages: they wait out a model update, steps must pass the
// schema gate, and then each takes its unique id's lock and an admission count before its
// component handles it. Error and ignored types are logged and answered with nothing.
// process_message wraps dispatch so that any failure becomes an error reply. The step path checks
// the simulator result, calls the component's compute_step, turns its answer into a dict with
// fixed keys, and step_reply wraps that dict with the message's identifiers.
enum class Kind { Control, Reset, Step, Error, Ignored };

// Returns null for an unknown type. Callers treat null separately from every Kind.
const Route<Kind>* route_of(handle request_type) {
    static const Routes<Kind> routes{
        {"skill_training_started", Kind::Control, "_handle_skill_training_started_request"},
        {"update_model", Kind::Control, "_handle_update_model_request"},
        {"set_action_space", Kind::Control, "_handle_set_action_space_request"},
        {"set_sensor_space", Kind::Control, "_handle_set_sensor_space_request"},
        {"set_sensors", Kind::Control, "_handle_set_sensors_request"},
        {"sensor_space_info_response", Kind::Control, "_handle_sensor_space_info_response"},
        {"training_observation_space_info", Kind::Control, "_handle_training_observation_space_info_request"},
        {"training_observation_space_broadcast", Kind::Control, "_handle_training_observation_space_broadcast"},
        {"reset", Kind::Reset, "_handle_reset_request"},
        {"step", Kind::Step, "_handle_step_request"},
        {"error", Kind::Error},
        // Replies of the simulator relay that reach this relay on its input
        // stream and need no answer: its answers to control requests of others.
        {"action_space_info_response", Kind::Ignored},
        {"set_scenario_response", Kind::Ignored},
        {"get_scenario_response", Kind::Ignored},
        {"make_response", Kind::Ignored},
        {"action_space_sample_response", Kind::Ignored},
        {"get_render_response", Kind::Ignored},
        {"close_response", Kind::Ignored},
    };
    return routes.find(request_type);
}

// What a handler hands back for publishing must be a reply dictionary or nothing.
object checked_reply(object reply) {
    // None means no reply. A dict subclass is rejected, because the check is for an exact dict.
    if (!reply.is_none() && !is_exact_dict(reply))
        raise_type_error(cat("a handler returned a ", type_name_of(reply), " where a reply dict or None was expected"));
    return reply;
}

object step_reply(handle self, handle data, handle message, handle result, handle uid, handle component) {
    // An episode_step sent in the message wins, even when it is None. Otherwise the per-id counter
    // is used, which compute_step has already incremented: after a reset sets it to 0, the first
    // step reply says 1.
    object episode_step = contains(data, "episode_step"_id)
                              ? get_or(data, "episode_step"_id, Py_None)
                              : get_or(getattr(self, "_episode_step_by_unique"_id), uid, py(0));
    // done is read from the component after its step, so it reflects that step.
    return DictBuilder()
        .set("type"_id, "step")
        .set("result"_id, result)
        .set("sim_id"_id, get_or(data, "sim_id"_id, Py_None))
        .set("episode_id"_id, get_or(data, "episode_id"_id, Py_None))
        .set("connection_urls"_id, get_or(data, "connection_urls"_id, Py_None))
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id))
        .set("episode_step"_id, episode_step)
        .set("done"_id, call_method(component, "is_done"_id))
        .done();
}

// An admitted episode message: its component, then its type's handling.
Task<object> handle_admitted(object self, object data, object message, object request_type, object uid) {
    logger.debug_text([&] { return cat(kTag, "Using unique_id: ", shown(uid)); });
    // The component is fetched or created before the type is examined, so error and ignored types
    // also get a component for their unique id.
    object component = co_await invoke_async(self, "_get_or_create_agent_processor"_id, uid);
    const Route<Kind>* route = route_of(request_type);
    // A null route is treated as Control. Since control routes never reach this function, both
    // cases fall through to the unknown-type reply.
    switch (route ? route->kind : Kind::Control) {
        case Kind::Reset:
            logger.debug_text([&] { return cat(kTag, "Handling reset request for unique_id=", shown(uid)); });
            // On success handle_reset_request returns None, so a successful reset produces no
            // reply.
            co_return checked_reply(co_await invoke_async(self, route->handler, data, message, component, uid));
        case Kind::Step: {
            logger.debug_text([&] { return cat(kTag, "Handling step request for unique_id=", shown(uid)); });
            object result = co_await invoke_async(self, route->handler, data, message, component, uid);
            logger.debug_text([&] { return cat(kTag, "Step request processed for unique_id=", shown(uid)); });
            // When the step handler fails, it returns an error reply. That reply becomes the
            // "result" of an otherwise ordinary step reply.
            co_return step_reply(self, data, message, result, uid, component);
        }
        case Kind::Error: {
            object error = get_or(data, "error"_id, py("Unknown error"));
            logger.debug_text([&] { return cat(kTag, "Received error message: ", shown(error)); });
            co_return none();
        }
        case Kind::Ignored:
            logger.debug_text([&] { return cat(kTag, "Ignoring metadata response: ", shown(request_type)); });
            co_return none();
        case Kind::Control: break;  // an unknown type here: controls were handled before admission
    }
    // Reached only for types that have no route.
    std::string text = cat("Unknown request type: ", shown(request_type));
    logger.warning_text([&] { return text; });
    co_return error_reply(py(text), getattr(message, "message_id"_id));
}

// One message from its arrival to its reply: the initialisation gate; a
// control message goes straight to its handler; an episode message waits out
// a model update, passes the step gate, takes its unique id's lock and the
// model-update barrier, and is then handled by its component.
Task<object> dispatch(object self, object message) {
    object message_id = getattr(message, "message_id"_id);
    object message_uid = getattr(message, "unique_id"_id);
    logger.debug_text(
        [&] { return cat(kTag, "Processing message: id=", message_id, ", unique_id=", shown(message_uid)); });
    // Before init(), messages are dropped without any reply.
    if (!truthy(getattr(self, "_is_initialized"_id))) {
        logger.warning_text([] { return std::string("PolicyRelay not initialized, skipping message"); });
        co_return none();
    }
    object data = getattr(message, "data"_id);
    object request_type = get_or(data, "type"_id, Py_None);
    // A message without a type is dropped silently, not answered with an error.
    if (request_type.is_none()) {
        logger.debug_text([&] { return cat(kTag, "Skipping message without type field: ", message_id); });
        co_return none();
    }
    logger.debug_text(
        [&] { return cat(kTag, "Message type: ", shown(request_type), ", unique_id=", shown(message_uid)); });

    const Route<Kind>* route = route_of(request_type);
    // Control messages bypass the barrier, the per-id lock and the count. This is what lets
    // update_model run while it holds the barrier up.
    if (route && route->kind == Kind::Control)
        co_return checked_reply(co_await invoke_async(self, route->handler, data, message));

    // This read of the flag takes no lock. Admission below checks it again under the condition.
    if (truthy(getattr(self, "_is_updating_model"_id))) {
        logger.warning(kTag,
                       "Model update in progress, waiting before handling message id=%s type=%s "
                       "unique_id=%s",
                       message_id, Shown{request_type}, Shown{message_uid});
        co_await invoke_async(self, "_wait_for_model_update"_id);
    }

    // An empty or non-text unique_id falls back to "default", so all such messages share one lock,
    // one component and one set of counters.
    object uid = is_nonempty_text(message_uid) ? message_uid : py("default");
    const bool is_step = route && route->kind == Kind::Step;
    // Only steps are gated on the schema. Resets pass through before the schema is locked.
    if (is_step && !truthy(call_method(getattr(self, "_schema_ready"_id), "is_set"_id))) {
        logger.error(kTag,
                     "Received a step for unique_id=%s before the training observation schema was "
                     "ready — the pre-flight barrier was bypassed. Rejecting.",
                     Shown{uid});
        co_return error_reply(py("Step received before training observation schema was ready"), message_id);
    }
    // Checked before anything changes: a list would be merged as key-value
    // pairs (["ab"] gives {"a": "b"}) and a bad one part-way.
    object urls = get_or(data, "connection_urls"_id, Py_None);
    if (truthy(urls) && !is_dict(urls))
        raise_type_error(cat("connection_urls must be an object mapping names to URLs, not ", type_name_of(urls)));
    // Noted before the lock is taken, and only after the URL check has passed.
    if (is_step) invoke(self, "_note_policy_less_step"_id, uid);
    // The URLs are merged into the context, which every unique id shares, so one message's URLs
    // are seen by all of them.
    if (truthy(urls)) call_method(getattr(getattr(self, "context"_id), "connection_urls"_id), "update"_id, urls);

    // The per-id lock serialises messages with the same unique id, while different ids proceed
    // concurrently.
    object lock = invoke(self, "_get_processing_lock"_id, uid);
    co_await acquire(lock);
    Held held(lock);

    // The per-id lock stays held through the wait below, so later messages for this unique id
    // queue behind this one and keep their order.
    object admitted = co_await invoke_async(self, "_try_begin_processing"_id);
    if (!truthy(admitted)) {
        logger.warning(kTag,
                       "Update barrier active, waiting before handling message id=%s type=%s "
                       "unique_id=%s",
                       message_id, Shown{request_type}, Shown{uid});
        co_await invoke_async(self, "_wait_for_model_update"_id);
        // Only one retry is made. It fails if the wait timed out, or if another update raised the
        // barrier again first.
        admitted = co_await invoke_async(self, "_try_begin_processing"_id);
        if (!truthy(admitted)) {
            logger.error(kTag,
                         "Update barrier still active after waiting; rejecting message id=%s type=%s "
                         "unique_id=%s",
                         message_id, Shown{request_type}, Shown{uid});
            co_return error_reply(py("Model update barrier did not clear"), message_id);
        }
    }

    // In flight from here: the count comes down on every way out.
    auto handled = co_await settle(handle_admitted(self, data, message, request_type, uid));
    co_await invoke_async(self, "_end_processing"_id);
    // value() rethrows any error from handle_admitted, but only after the count has come down.
    co_return handled.value();
}

}  // namespace

Task<object> process_message(object self, object message) {
    // Every error from dispatch, including its type errors, becomes an error reply instead of
    // propagating.
    auto handled = co_await attempt(dispatch(self, message));
    if (handled) co_return handled.value();
    // message_id_or_none is used here, since reading the message itself may be what failed.
    object message_id = message_id_or_none(message);
    object text = error_text(handled.error());
    logger.error_text([&] { return cat("Error processing message ", message_id, ": ", text); });
    co_return error_reply(text, message_id);
}

// ----------------------------------------------------- reset and step --

namespace {
Task<object> reset_component(object self, object message, object component, object uid) {
    // The component is reset first. If that raises, the step counter and the episode id stay as
    // they were.
    co_await call_method(component, "reset"_id);
    set_item(getattr(self, "_episode_step_by_unique"_id), uid, py(0));
    object correlation_id = getattr(message, "correlation_id"_id);
    // A truthy correlation_id becomes the episode id. Otherwise a fresh one is generated.
    object episode_id = truthy(correlation_id) ? correlation_id : new_episode_id(self);
    set_item(getattr(self, "_current_episode_by_unique"_id), uid, episode_id);
    logger.debug(kTag, "Reset completed for unique_id=%s episode=%s", Shown{uid}, Shown{episode_id});
    co_return none();
}
}  // namespace

// The request data is not used. On success this returns None, so a successful reset sends no
// reply.
Task<object> handle_reset_request(object self, Dict, object message, object agent_processor, Text unique_id) {
    auto reset = co_await attempt(reset_component(self, message, agent_processor, unique_id));
    if (reset) co_return none();
    object text = error_text(reset.error());
    logger.error_text([&] { return cat("Error in reset request: ", text); });
    co_return error_reply(text, getattr(message, "message_id"_id));
}

namespace {

// The order matters: as_mapping assigns a seven-value tuple's items to these keys by position.
const char* const kRequiredKeys[] = {"action",          "sensors_filtered",   "korva_obs", "teacher_reward",
                                     "teacher_success", "teacher_terminated", "truncated"};
// step_result fills every key in this list. Required keys must be present, and the rest default to
// None.
const char* const kResultKeys[] = {"action",
                                   "top_orchestrator_action",
                                   "policy_action",
                                   "sensors_filtered",
                                   "korva_obs",
                                   "teacher_reward",
                                   "teacher_success",
                                   "teacher_terminated",
                                   "truncated",
                                   "policy_observation",
                                   "_agent_action_space_json",
                                   "_agent_action_space_resolved"};

bool is_required(const char* key) {
    for (const char* r : kRequiredKeys)
        if (std::string_view(r) == key) return true;
    return false;
}

// The component's answer as a mapping: a seven-value tuple is read in the
// order of the required keys.
object as_mapping(object result) {
    // A non-tuple is passed on unchanged. If it lacks a required key, step_result raises on the
    // lookup.
    if (!is_tuple(result)) return result;
    const Py_ssize_t n = length(result);
    if (n != 7)
        raise_value_error(cat("compute_step returned a tuple of ", static_cast<long long>(n),
                              " values; expected 7 (action, sensors_filtered, korva_obs, teacher_reward, "
                              "teacher_success, teacher_terminated, truncated)"));
    object mapping = new_dict();
    Py_ssize_t i = 0;
    // Position decides the key: value 0 becomes action and value 6 becomes truncated.
    for (object value : iterate(result)) set_item(mapping, py(kRequiredKeys[i++]), value);
    return mapping;
}

object step_result(handle mapping) {
    object out = new_dict();
    for (const char* key : kResultKeys) {
        object name = py(key);
        set_item(out, name, is_required(key) ? item(mapping, name) : get_or(mapping, name, Py_None));
    }
    return out;
}

Task<object> compute_step(object self, object data, object message, object component, object uid) {
    const double started = loop_time();
    // The first step of any unique id clears the flag, so only one step per update is logged.
    if (truthy(getattr(self, "_awaiting_first_step_after_model_update"_id))) {
        object message_uid = getattr(message, "unique_id"_id);
        logger.info(kTag,
                    "First step request received after model update (unique_id=%s, episode_id=%s, "
                    "model_uri=%s).",
                    Shown{truthy(message_uid) ? message_uid : py("default")},
                    Shown{get_or(data, "episode_id"_id, Py_None)}, Shown{getattr(self, "_last_model_update_uri"_id)});
        setattr(self, "_awaiting_first_step_after_model_update"_id, false);
    }
    // A missing "result" raises a KeyError, which handle_step_request turns into an error reply.
    object sim_result = item(data, "result"_id);
    if (!is_dict(sim_result))
        raise_type_error(cat("the step request's 'result' must be an object, not ", type_name_of(sim_result)));
    object sim_sensors = get_or(sim_result, "sim_sensors"_id, Py_None);
    // A missing sim_sensors key and an explicit None are treated alike.
    if (sim_sensors.is_none()) {
        // A perceptor relay that could not perceive this step says why.
        if (object why = get(sim_result, "perception_error"_id); why.is_valid() && !why.is_none())
            // Half an error text: the reply says what failed and keeps room for the size of a huge one.
            raise_value_error(cat("perception failed: ", shown(why, kErrorTextChars / 2)));
        raise_value_error("sim_sensors is required for step request");
    }
    object sim_reward = get_or(sim_result, "sim_reward"_id, py(0.0));
    object sim_terminated = get_or(sim_result, "sim_terminated"_id, py(false));
    object truncated = get_or(sim_result, "truncated"_id, py(false));
    // When "info" is present its value is passed, even None. Only when it is absent is a new empty
    // dict passed.
    object info = contains(sim_result, "info"_id) ? get_or(sim_result, "info"_id, Py_None) : new_dict();
    object previous_action = get_or(sim_result, "action"_id, Py_None);
    // episode_step is preferred over step_number. Either one is passed to the component as
    // episode_step.
    object step_number = contains(data, "episode_step"_id) ? get_or(data, "episode_step"_id, Py_None)
                                                           : get_or(data, "step_number"_id, Py_None);

    // These names pair, in order, with the seven values passed to compute_step below.
    static const KwNames kw{"sim_sensors", "sim_reward",      "sim_terminated", "truncated",
                            "info",        "previous_action", "episode_step"};
    object result = co_await call_method_kw(component, "compute_step"_id, kw, sim_sensors, sim_reward, sim_terminated,
                                            truncated, info, previous_action, step_number);
    object mapping = as_mapping(std::move(result));

    object steps = getattr(self, "_episode_step_by_unique"_id);
    // The counter grows only after compute_step succeeds and its tuple is accepted. A unique id
    // with no entry starts from 0 and gets 1.
    set_item(steps, uid, plus(get_or(steps, uid, py(0)), 1));
    logger.debug(kTag, "step compute done (unique_id=%s episode_id=%s step=%s elapsed=%.3fs)", Shown{uid},
                 Shown{get_or(data, "episode_id"_id, Py_None)}, Shown{step_number}, loop_time() - started);
    // A missing required key raises here, after the counter has already been incremented.
    co_return step_result(mapping);
}

}  // namespace

Task<object> handle_step_request(object self, Dict request_data, object message, object agent_processor,
                                 Text unique_id) {
    // Any error in compute_step becomes an error reply returned as this handler's result, which
    // handle_admitted then wraps as the step reply's "result".
    auto step = co_await attempt(compute_step(self, request_data, message, agent_processor, unique_id));
    if (step) co_return step.value();
    const CaughtError& err = step.error();
    object text = error_text(err);
    logger.error_text([&] { return cat("Error in step request: ", text); });
    err.print_traceback();
    co_return error_reply(text, getattr(message, "message_id"_id));
}

}  // namespace policyrelay::ops
