// WorldRelay: the single entry point for stream traffic.
#include "worldrelay.hpp"

namespace worldrelay::ops {

namespace {

// Reset and Step results are wrapped in a sim step message, Error is only logged, and Handler
// results are returned as they are after a type check.
enum class Kind { Handler, Reset, Step, Error };

// Returns null for a type with no entry. The error entry names no handler, since it is never
// invoked.
const Route<Kind>* route_of(handle type) {
    static const Routes<Kind> routes{
        {"make", Kind::Handler, "_handle_make_request"},
        {"reset", Kind::Reset, "_handle_reset_request"},
        {"step", Kind::Step, "_handle_step_request"},
        {"sensor_space_info", Kind::Handler, "_handle_sensor_space_info_request"},
        {"action_space_info", Kind::Handler, "_handle_action_space_info_request"},
        {"action_space_sample", Kind::Handler, "_handle_action_space_sample_request"},
        {"set_scenario", Kind::Handler, "_handle_set_scenario_request"},
        {"get_scenario", Kind::Handler, "_handle_get_scenario_request"},
        {"get_render", Kind::Handler, "_handle_get_render_request"},
        {"close", Kind::Handler, "_handle_close_request"},
        {"error", Kind::Error},
    };
    return routes.find(type);
}

// The sim step message around a reset or step handler's result.
object sim_step_message(handle self, handle result, handle sim_id, handle episode_id, handle data, handle message) {
    // episode_step is read from the relay-wide counter, which the reset or step handler has just
    // written for this sim: 0 after a reset, one more after each executed step. request_id is None
    // when the data has none.
    return DictBuilder()
        .set("type"_id, "step")
        .set("result"_id, result)
        .set("sim_id"_id, sim_id)
        .set("episode_id"_id, episode_id)
        .set("request_id"_id, get_or(data, "request_id"_id, Py_None))
        .set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id))
        .set("episode_step"_id, getattr(self, "_episode_step"_id))
        .done();
}

Task<object> dispatch(object self, object message) {
    // Until init() runs, every message is dropped without a reply rather than answered with an
    // error.
    if (!truthy(getattr(self, "_is_initialized"_id))) {
        logger.warning_text([] { return std::string("WorldRelay not initialized, skipping message"); });
        co_return none();
    }
    object data = getattr(message, "data"_id);
    object type = get_or(data, "type"_id, Py_None);
    object message_id = getattr(message, "message_id"_id);
    if (type.is_none()) {
        logger.debug_text([&] { return cat(kTag, "Skipping message without type field: ", message_id); });
        co_return none();
    }
    logger.debug_text(
        [&] { return cat(kTag, "Received message on sim_input: type=", shown(type), ", message_id=", message_id); });

    object sim_id = routing_sim_id(data, message);
    object assigned = getattr(self, "assigned_sim_id"_id);
    // A None or falsy assignment, such as an empty string, makes this relay answer every sim.
    if (!assigned.is_none() && truthy(assigned) && !equal(sim_id, assigned)) {
        // Every paired replica reads every entry: the others' are not ours to answer.
        logger.debug_text(
            [&] { return cat(kTag, "Ignoring message for sim_id=", shown(sim_id), " (assigned=", assigned, ")"); });
        co_return none();
    }

    // Only text sim ids are registered: another kind fails here with a type error.
    object component = co_await invoke_async(self, "_get_or_create_sim_component"_id, sim_id);

    // The component has already been fetched or created above, so even an unknown type creates one
    // for its sim id. The unknown type then gets an error reply rather than an exception.
    const Route<Kind>* route = route_of(type);
    if (!route) {
        object text = py(cat("Unknown request type: ", shown(type)));
        logger.warning_text([&] { return text; });
        co_return error_reply(text, message_id);
    }
    switch (route->kind) {
        case Kind::Reset: {
            logger.debug_text([&] { return cat(kTag, "Calling _handle_reset_request for sim_id: ", shown(sim_id)); });
            object result = co_await invoke_async(self, route->handler, data, message, component);
            logger.debug_text([&] { return cat(kTag, "Reset request processed for sim_id: ", shown(sim_id)); });
            // None from the handler, as for a duplicate reset, passes through as no reply.
            if (result.is_none()) co_return none();
            co_return sim_step_message(self, result, sim_id, getattr(self, "_current_episode_id"_id), data, message);
        }
        case Kind::Step: {
            object result = co_await invoke_async(self, route->handler, data, message, component);
            if (result.is_none()) co_return none();
            // A step's episode id is the one in the data when truthy, otherwise the relay's
            // current episode; an empty string, for example, falls back to the current one.
            object episode_id = get_truthy(data, "episode_id"_id);
            if (!episode_id.is_valid()) episode_id = getattr(self, "_current_episode_id"_id);
            co_return sim_step_message(self, result, sim_id, episode_id, data, message);
        }
        case Kind::Error: {
            // Error messages are logged at debug level and get no reply.
            object error = get_or(data, "error"_id, py("Unknown error"));
            logger.debug_text([&] { return cat(kTag, "Received error message: ", shown(error)); });
            co_return none();
        }
        case Kind::Handler: break;
    }
    object result = co_await invoke_async(self, route->handler, data, message, component);
    // The loop publishes only a plain dict; anything else is this message's error.
    if (!result.is_none() && !is_exact_dict(result))
        raise_type_error(cat(route->handler, " returned ", type_name_of(result), ", expected a dict or None"));
    co_return result;
}

}  // namespace

Task<object> process_message(object self, object message) {
    // Any exception from dispatch, including the type error for a non-dict handler result, is
    // caught here and turned into an error reply carrying the message id. The message id is read
    // with a None fallback, so a message without one still gets a reply.
    auto handled = co_await attempt(dispatch(self, message));
    if (handled) co_return handled.value();
    const CaughtError& err = handled.error();
    object text = error_text(err);
    object message_id = getattr_or(message, "message_id"_id, Py_None);
    logger.error_text([&] { return cat("Error processing message ", message_id, ": ", text); });
    err.print_traceback();
    co_return error_reply(text, message_id);
}

}  // namespace worldrelay::ops
