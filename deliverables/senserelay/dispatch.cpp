// SenseRelay: the single entry point for stream traffic: the request type,
// the session, the episode tracking that resets a session's perceptors, the
// routing and the step path.
#include "senserelay.hpp"

namespace senserelay::ops {

namespace {

bool is_json_number(handle v) { return !is_bool(v) && (is_int(v) || is_float(v)); }

// Episode ids are compared as the JSON values they are: a text is never equal
// to a number, nor a boolean to an integer, unlike Python's ==.
bool same_json_value(handle a, handle b) {
    if (is_bool(a) || is_bool(b)) return a.ptr() == b.ptr();
    if (is_json_number(a) || is_json_number(b)) return is_json_number(a) && is_json_number(b) && equal(a, b);
    if (is_str(a) || is_str(b)) return is_str(a) && is_str(b) && equal(a, b);
    if (is_list(a) || is_tuple(a)) {
        if (!(is_list(b) || is_tuple(b)) || length(a) != length(b)) return false;
        for (Py_ssize_t i = 0, n = length(a); i < n; ++i)
            if (!same_json_value(item_at(a, i), item_at(b, i))) return false;
        return true;
    }
    if (is_dict(a) && is_dict(b)) {
        if (length(a) != length(b)) return false;
        for (object key : iterate(a)) {
            object other = get(b, key);
            if (!other.is_valid() || !same_json_value(get(a, key), other)) return false;
        }
        return true;
    }
    return equal(a, b);
}

// Records the episode of an entry on its session; a change of episode resets
// the session's component first.
Task<void> track_episode(object self, object data, object session, object component) {
    object episode_id = get(data, "episode_id"_id);
    if (!episode_id.is_valid() || !truthy(episode_id)) co_return;
    object previous = get(getattr(self, "_current_episode_per_session"_id), session);
    if (previous.is_valid() && !previous.is_none() && !same_json_value(previous, episode_id)) {
        logger.debug_text([&] {
            return cat("New episode detected on session ", shown(session), ": ", shown(previous), " \u2192 ",
                       shown(episode_id), ", resetting perceptor");
        });
        co_await call_method(component, "reset"_id);
    }
    set_item(getattr(self, "_current_episode_per_session"_id), session, episode_id);
}

object type_name_or_none(handle value) {
    if (value.is_none()) return none();
    return getattr(type_of(value), "__name__"_id);
}

// The perceptor's step message around a step's result.
object step_message(handle data, handle message, object result) {
    object reply_step = get(data, "episode_step"_id);
    if (!reply_step.is_valid()) reply_step = get_or(data, "step_number"_id, py(0));
    return DictBuilder()
        .set("type"_id, "step")
        .set("result"_id, result)
        .set("sim_id"_id, get_or(data, "sim_id"_id, Py_None))
        .set("episode_id"_id, get_or(data, "episode_id"_id, Py_None))
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id))
        .set("episode_step"_id, reply_step)
        .done();
}

// A sim step message in, the perceived step message out.
Task<object> step_path(object self, object data, object message, object component) {
    object result = get(data, "result"_id);
    if (!result.is_valid()) result = new_dict();
    if (!is_mapping(result))
        raise_type_error(cat("the step message's \"result\" must be an object, not ", type_name_of(result)));
    object sensors = get_or(result, "sim_sensors"_id, Py_None);
    if (logger.enabled(Level::Debug)) {
        bool none = sensors.is_none();
        logger.debug(kPerceptorTag, "step request: result keys=%s, sim_sensors type=%s, sim_sensors keys=%s",
                     Shown{safe_keys(result)}, type_name_or_none(sensors),
                     Shown{none ? korva::none() : safe_keys(sensors)});
    }
    if (sensors.is_none()) {
        // A step the simulator could not take: passed on as it came, so that
        // the agent relay and the host learn of the failure now, not from a
        // reply that never comes.
        logger.warning("Step message missing sim_sensors, skipping perceptor processing");
        co_return step_message(data, message, result);
    }

    object episode_step = get(data, "episode_step"_id);
    if (!episode_step.is_valid()) episode_step = get_or(data, "step_number"_id, Py_None);
    object perceive_data =
        DictBuilder().set("type"_id, "perceive").set("obs"_id, sensors).set("episode_step"_id, episode_step).done();
    object perceived = co_await invoke_async(self, "_handle_perceive_request"_id, perceive_data, message, component);
    if (perceived.is_none() || !truthy(perceived)) co_return none();

    // A failed perception leaves the step without an observation: the step
    // goes on with its reward, end and info, and says why it has none, so the
    // next node computes nothing on it unawares and a last step still ends
    // its episode.
    const bool failed = is_text(get_or(perceived, "type"_id, Py_None), "error");
    object sim_sensors = failed ? none() : get(perceived, "result"_id);
    if (!sim_sensors.is_valid()) sim_sensors = new_dict();
    if (!failed && logger.enabled(Level::Debug))
        logger.debug(kPerceptorTag, "step output sim_sensors keys: %s", Shown{safe_keys(sim_sensors)});
    object info = get(result, "info"_id);
    DictBuilder observation;
    observation.set("sim_sensors"_id, sim_sensors)
        .set("sim_reward"_id, get_or(result, "sim_reward"_id, py(0.0)))
        .set("sim_terminated"_id, get_or(result, "sim_terminated"_id, Py_False))
        .set("truncated"_id, get_or(result, "truncated"_id, Py_False))
        .set("info"_id, info.is_valid() ? info : new_dict());
    if (failed) observation.set("perception_error"_id, get_or(perceived, "error"_id, Py_None));
    co_return step_message(data, message, observation.done());
}

enum class Kind { Ignored, PassedOn, SensorSpaceReply, Perceive, Step, Reset };

const Routes<Kind>& routes() {
    static const Routes<Kind> table{
        // Settled before any session work.
        {"action_space_info_response", Kind::Ignored},
        // The simulator's replies to control requests go on as they came: the
        // relay stands between the simulator and the agent, which sees them as
        // it would without this relay.
        {"make_response", Kind::PassedOn},
        {"action_space_sample_response", Kind::PassedOn},
        {"set_scenario_response", Kind::PassedOn},
        {"get_scenario_response", Kind::PassedOn},
        {"get_render_response", Kind::PassedOn},
        {"close_response", Kind::PassedOn},
        {"sensor_space_info_response", Kind::SensorSpaceReply, "_handle_sensor_space_info_response"},
        {"perceive", Kind::Perceive, "_handle_perceive_request"},
        {"step", Kind::Step},
        {"reset", Kind::Reset, "_handle_reset_request"},
    };
    return table;
}

Task<object> dispatch(object self, object message) {
    if (!truthy(getattr(self, "_is_initialized"_id))) {
        logger.warning("SenseRelay not initialized, skipping message");
        co_return none();
    }
    object data = getattr(message, "data"_id);
    object type = get_or(data, "type"_id, "perceive"_id);
    const Route<Kind>* route = routes().find(type);
    if (route && route->kind == Kind::Ignored) co_return none();
    if (route && route->kind == Kind::PassedOn) co_return data;
    if (route && route->kind == Kind::SensorSpaceReply)
        co_return co_await invoke_async(self, route->handler, data, message);

    object message_id = getattr(message, "message_id"_id);
    object session = session_key(message);
    logger.debug("Processing message %s (type=%s, session=%s, correlation_id=%s)", message_id, Shown{type},
                 Shown{session}, Shown{getattr(message, "correlation_id"_id)});
    object component = co_await invoke_async(self, "_get_or_create_perceptor_component"_id, session);
    co_await track_episode(self, data, session, component);

    if (route) {
        switch (route->kind) {
            case Kind::Perceive:
                logger.debug("Handling perceive request for session=%s message_id=%s", Shown{session}, message_id);
                co_return co_await invoke_async(self, route->handler, data, message, component);
            case Kind::Step: co_return co_await step_path(self, data, message, component);
            case Kind::Reset:
                logger.debug("Handling reset request for session=%s message_id=%s", Shown{session}, message_id);
                co_return co_await invoke_async(self, route->handler, data, message, component);
            case Kind::Ignored:
            case Kind::PassedOn:
            case Kind::SensorSpaceReply: break;
        }
    }
    object text = py(cat("Unknown request type: ", shown(type)));
    logger.warning_text([&] { return text; });
    co_return error_reply(text, message_id);
}

}  // namespace

object reply_name(handle, object data, object message_id) {
    if (!is_dict(data)) return message_id;
    object type = get(data, "type"_id);
    const Route<Kind>* route = type.is_valid() ? routes().find(type) : nullptr;
    if (!route || route->kind != Kind::PassedOn) return message_id;
    object passed_id = get(data, "message_id"_id);
    if (!passed_id.is_valid() || !is_str(passed_id)) return message_id;
    return tuple(type, passed_id);
}

Task<object> process_message(object self, object message) {
    auto handled = co_await attempt(dispatch(self, message));
    if (handled) co_return handled.value();
    const CaughtError& err = handled.error();
    object message_id = message_id_or_none(message);
    if (err.matches(PyExc_RecursionError)) {
        logger.error("RecursionError processing message %s: %s\n%s", message_id, shown_error(err),
                     py(err.traceback_text()));
    } else {
        logger.error("Error processing message %s (unique_id=%s, correlation_id=%s): %s", message_id,
                     Shown{getattr_or(message, "unique_id"_id, Py_None)},
                     Shown{getattr_or(message, "correlation_id"_id, Py_None)}, shown_error(err));
    }
    co_return error_reply(error_text(err), message_id);
}

}  // namespace senserelay::ops
