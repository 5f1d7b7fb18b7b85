// SenseRelay: the sensor-space reply augmentation and the perceive and reset
// requests.
#include "senserelay.hpp"

namespace senserelay::ops {

namespace {

// ------------------------------------------------- sensor-space reply --

struct Augmented {
    // The sensor space after get_korva_space_info has added the perceptors' outputs to it; its
    // to_json form becomes the reply's result.
    object space;      // the augmented sensor space
    // Kept so that the reply lists the names of the perceptors of the same component that computed
    // the space.
    object component;  // the session's component
};

// Loads the space library, reads the simulator's space and computes it with
// the session's perceptors.
Task<Augmented> augment(object self, object data, object message, object result) {
    object spaces = import("korva_core.spaces");
    object space_utils = import("korva_core.utils.space_utils");
    // A dict reply is first turned into a space object by the library's from_json; any other value
    // is passed on unchanged.
    object sensor_space = is_dict(result) ? call(getattr(spaces, "from_json"_id), result) : result;
    // The session key here is the message's unique_id when truthy, else the data's sim_id when
    // truthy, else "default". For example, unique_id "" and sim_id "sim-3" give "sim-3".
    // reset_session instead uses session_key, which falls back to the correlation id, so the two
    // can key the same message differently.
    object session = getattr(message, "unique_id"_id);
    if (!truthy(session)) {
        session = get_or(data, "sim_id"_id, Py_None);
        if (!truthy(session)) session = py("default");
    }
    // Awaits the session's component; registry.cpp creates and initialises one, under the
    // relay-wide lock, the first time a session is seen.
    object component = co_await invoke_async(self, "_get_or_create_perceptor_component"_id, session);
    // The awaitable made first: few temporaries in a co_await (see the toolkit's README).
    object computing = call(getattr(space_utils, "get_korva_space_info"_id), sensor_space,
                            getattr(component, "sensors"_id), getattr(component, "perceptors"_id), new_list());
    object space = co_await computing;
    co_return Augmented{std::move(space), std::move(component)};
}

// ------------------------------------------------------------ perceive --

// The keys a perceptor added: the output keys not among the input keys, each
// once, in code-point order; "?" when the result is not a mapping.
object added_keys(handle input_keys, handle output_keys, handle perceived) {
    // A result that is not a mapping has no keys to compare, so the log shows "?" instead.
    if (!is_mapping(perceived)) return py("?");
    object added = new_set();
    for (object key : iterate(output_keys))
        if (!contains(input_keys, key)) add(added, key);
    // The set order is not stable, so the keys are sorted. For example, input keys ["rgb"] and
    // output keys ["seg", "rgb", "depth"] give ["depth", "seg"].
    return call(import_attr("builtins", "sorted"), added);
}

// Any exception raised here, including the missing-obs ValueError, reaches
// handle_perceive_request, which turns it into an error reply.
Task<object> perceive(object data, object message, object component) {
    object obs = get_or(data, "obs"_id, Py_None);
    // An absent obs and an obs of None both stop here.
    if (obs.is_none()) raise_value_error("obs is required for perceive request");
    // The key lists are built only when debug logging is on, so an ordinary step does no key walk.
    // The input keys are taken before perceive runs, so they show what the perceptors were given.
    const bool debug = logger.enabled(Level::Debug);
    object input_keys = debug ? safe_keys(obs) : none();
    if (debug) logger.debug(kPerceptorTag, "perceive input keys: %s", Shown{input_keys});
    object perceived = co_await call_method(component, "perceive"_id, obs);
    if (debug) {
        object output_keys = safe_keys(perceived);
        logger.debug(kPerceptorTag, "perceive output keys: %s (perceptor-added: %s)", Shown{output_keys},
                     Shown{added_keys(input_keys, output_keys, perceived)});
    }
    object episode_step = get(data, "episode_step"_id);
    // The code falls back to step_number only when episode_step is absent. A present episode_step
    // of None stays None.
    if (!episode_step.is_valid()) episode_step = get_or(data, "step_number"_id, Py_None);
    object message_id = getattr(message, "message_id"_id);
    object correlation_id = getattr(message, "correlation_id"_id);
    object reply = DictBuilder()
                       .set("type"_id, "perceive_response")
                       .set("result"_id, perceived)
                       .set("message_id"_id, message_id)
                       .set("correlation_id"_id, correlation_id)
                       .set("episode_step"_id, episode_step)
                       .done();
    if (debug) {
        // For a mapping the log shows its keys; for anything else it shows the result's type.
        object keys = is_mapping(perceived) ? list_of(perceived) : type_of(perceived);
        logger.debug("Perceive request completed for message_id=%s correlation_id=%s keys=%s", message_id,
                     Shown{correlation_id}, Shown{keys});
    }
    co_return reply;
}

// The failure's trace goes to standard output, where the node's operator
// reads its console; a console that cannot take it changes nothing else.
void print_trace_to_stdout(const CaughtError& err) {
    // attempt_now catches any error raised while printing, so a broken console does not replace
    // the failure being reported.
    attempt_now([&] {
        object exc = err.python();
        static const KwNames kw{"file"};
        call_kw(import_attr("traceback", "print_exception"), kw, type_of(exc), exc, getattr(exc, "__traceback__"_id),
                import_attr("sys", "stdout"));
    });
}

// ---------------------------------------------------------------- reset --

Task<object> reset_session(object self, object data, object message, object component) {
    object message_id = getattr(message, "message_id"_id);
    object correlation_id = getattr(message, "correlation_id"_id);
    logger.debug("Resetting perceptor component for message_id=%s correlation_id=%s", message_id,
                 Shown{correlation_id});
    // The component is reset first. If its reset raises, neither _episode_step nor the session's
    // episode is changed.
    co_await call_method(component, "reset"_id);
    // _episode_step is one counter on the relay, so a reset for any session sets it back to 0.
    setattr(self, "_episode_step"_id, 0);
    object episode_id = get(data, "episode_id"_id);
    // Made up from the loop's clock as the other relays make them: "episode_<s>", then "_2", ... within a second.
    if (!episode_id.is_valid() || !truthy(episode_id)) episode_id = new_episode_id(self);
    object session = session_key(message);
    set_item(getattr(self, "_current_episode_per_session"_id), session, episode_id);
    object reply = DictBuilder()
                       .set("type"_id, "reset")
                       .set("sim_id"_id, get_or(data, "sim_id"_id, Py_None))
                       .set("episode_id"_id, episode_id)
                       .set("message_id"_id, message_id)
                       .set("correlation_id"_id, correlation_id)
                       .done();
    logger.debug("Reset request completed for message_id=%s session=%s episode_id=%s", message_id, Shown{session},
                 Shown{episode_id});
    co_return reply;
}

}  // namespace

// The handler returns None, so nothing is passed on, both when the reply has no result and when
// augmentation fails. Otherwise it builds a new sensor_space_info_response that carries the
// augmented space's JSON and the perceptor names.
Task<object> handle_sensor_space_info_response(object self, Dict request_data, object message) {
    object result = get_or(request_data, "result"_id, Py_None);
    if (result.is_none()) {
        // Without this line the agent relay's schema would wait for a reply
        // that was dropped without a trace.
        logger.warning(kTag,
                       "Dropping sensor_space_info_response without result (message_id=%s): no "
                       "augmented sensor space goes on to the next node",
                       message_id_or_none(message));
        co_return none();
    }
    // attempt catches any failure in augment, whether in the library imports, the component's
    // creation or the space computation.
    auto prepared = co_await attempt(augment(self, request_data, message, result));
    if (!prepared) {
        const CaughtError& err = prepared.error();
        logger.log_exc(Level::Error, err.python(), kTag,
                       "Failed to augment sensor_space_info_response with perceptor output space: %s",
                       shown_error(err));
        co_return none();
    }
    Augmented& augmented = prepared.value();
    object space_json = call_method(augmented.space, "to_json"_id);
    object names = new_list();
    // A perceptor without a name attribute contributes None, so the list keeps the perceptors'
    // length and order.
    for (object perceptor : iterate(getattr(augmented.component, "perceptors"_id)))
        append(names, getattr_or(perceptor, "name"_id, Py_None));
    co_return DictBuilder()
        .set("type"_id, "sensor_space_info_response")
        .set("result"_id, space_json)
        .set("perceptor_names"_id, names)
        .set("sim_id"_id, get_or(request_data, "sim_id"_id, Py_None))
        .set("request_id"_id, get_or(request_data, "request_id"_id, Py_None))
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id))
        .done();
}

Task<object> handle_perceive_request(object, object request_data, object message, object component) {
    auto perceived = co_await attempt(perceive(request_data, message, component));
    if (perceived) co_return perceived.value();
    const CaughtError& err = perceived.error();
    object message_id = message_id_or_none(message);
    // Only the perceive path prints the full traceback to standard output before logging; the
    // reset path only logs.
    print_trace_to_stdout(err);
    logger.error("Error in perceive request message_id=%s correlation_id=%s: %s", message_id,
                 Shown{getattr_or(message, "correlation_id"_id, Py_None)}, shown_error(err));
    // The failure becomes an error reply carrying the error's text and the message id, so the step
    // is answered instead of being left waiting.
    co_return error_reply(error_text(err), message_id);
}

Task<object> handle_reset_request(object self, Dict request_data, object message, object component) {
    auto reset = co_await attempt(reset_session(self, request_data, message, component));
    if (reset) co_return reset.value();
    const CaughtError& err = reset.error();
    object message_id = message_id_or_none(message);
    logger.error("Error in reset request message_id=%s correlation_id=%s: %s", message_id,
                 Shown{getattr_or(message, "correlation_id"_id, Py_None)}, error_text(err));
    co_return error_reply(error_text(err), message_id);
}

}  // namespace senserelay::ops
