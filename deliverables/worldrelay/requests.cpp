// WorldRelay: make, space-information, sample, scenario, render and close
// requests, and the space JSON of the two space replies.
#include "worldrelay.hpp"

namespace worldrelay {

namespace {

// The reply's ids: the entry being answered and its correlation id.
DictBuilder& answer_ids(DictBuilder& r, handle message) {
    // A message lacking either attribute raises inside the request coroutine, so answer turns it
    // into an error reply.
    return r.set("message_id"_id, getattr(message, "message_id"_id))
        .set("correlation_id"_id, getattr(message, "correlation_id"_id));
}

// The reply of a control request, or its error reply after one log line (no trace).
Task<object> answer(Task<object> request, const char* prefix, object message) {
    // A failure anywhere in the request coroutine is caught here; a successful reply passes
    // through unchanged.
    auto answered = co_await attempt(std::move(request));
    if (answered) co_return answered.value();
    // For example, a set_scenario request without a scenario logs "Error in set_scenario request:
    // " followed by the ValueError's text, then replies with that text and the message's id.
    object text = error_text(answered.error());
    logger.error_text([&] { return cat(prefix, text); });
    co_return error_reply(text, getattr(message, "message_id"_id));
}

// When run_id or env_id is absent, it falls back to "default". When env_init is absent, a new
// empty dict is made for each call. An env_init that is present but None stays None.
Task<object> make(object self, object data, object message, object component) {
    object run_id = get_or(data, "run_id"_id, py("default"));
    object env_id = get_or(data, "env_id"_id, py("default"));
    object env_init = get(data, "env_init"_id);
    if (!env_init.is_valid()) env_init = new_dict();
    object result = co_await call_method(component, "make"_id, run_id, env_id, env_init);
    DictBuilder r;
    answer_ids(r.set("type"_id, "make_response").set("result"_id, result), message);
    // The counter of the sim this request names; make neither resets nor advances it.
    co_return r.set("episode_step"_id, step_count_of(self, episode_key(self, data, message))).done();
}

// request_id is echoed back, or None when absent. The space is converted through _space_to_json,
// looked up on self by name, and that conversion's errors also become error replies.
Task<object> space_info(object self, object data, object message, object component, PyObject* operation,
                        const char* reply_type) {
    object request_id = get_or(data, "request_id"_id, Py_None);
    object space = co_await call_method(component, operation);
    object result = invoke(self, "_space_to_json"_id, space);
    DictBuilder r;
    r.set("type"_id, reply_type).set("result"_id, result).set("request_id"_id, request_id);
    co_return answer_ids(r, message).done();
}

// A request whose reply carries the operation's result ("with_result") or
// only answers that it is done.
Task<object> simple(object message, object component, PyObject* operation, const char* reply_type, bool with_result) {
    // The operation is always awaited; when with_result is false, its result is dropped.
    object result = co_await call_method(component, operation);
    DictBuilder r;
    r.set("type"_id, reply_type);
    if (with_result) r.set("result"_id, result);
    co_return answer_ids(r, message).done();
}

Task<object> set_scenario(object data, object message, object component) {
    object scenario = get(data, "scenario"_id);
    // An absent scenario and a None scenario are both refused before the component is called.
    if (!scenario.is_valid() || scenario.is_none()) raise_value_error("scenario is required for set_scenario request");
    co_await call_method(component, "set_scenario"_id, scenario);
    DictBuilder r;
    co_return answer_ids(r.set("type"_id, "set_scenario_response"), message).done();
}

}  // namespace

namespace ops {

// The handlers do not await; each returns answer's task wrapping a freshly made request coroutine,
// so a caller gets either the reply or an error reply.
Task<object> handle_make_request(object self, Dict data, object message, object component) {
    return answer(make(self, data, message, component), "Error in make request: ", message);
}

Task<object> handle_sensor_space_info_request(object self, Dict data, object message, object component) {
    return answer(space_info(self, data, message, component, "sensor_space_info"_id, "sensor_space_info_response"),
                  "Error in sensor_space_info request: ", message);
}

// A space's own to_json is preferred; any other space is first converted through
// korva_core.spaces.
object space_to_json(handle, object space) {
    // Imported at the call: a relay that never describes a space never loads the library.
    object result;
    if (object to_json = getattr_opt(space, "to_json"_id); to_json.is_valid()) {
        result = call(to_json);
    } else {
        object converted = call(import_attr("korva_core.spaces", "convert_to_korva_space"), space);
        result = call_method(converted, "to_json"_id);
    }
    // Called from space_info, so this TypeError becomes an error reply. For example, a to_json
    // returning a list yields "space to_json() must return a dict or None, not list".
    if (!result.is_none() && !is_dict(result))
        raise_type_error(cat("space to_json() must return a dict or None, not ", type_name_of(result)));
    return result;
}

Task<object> handle_action_space_info_request(object self, Dict data, object message, object component) {
    return answer(space_info(self, data, message, component, "action_space_info"_id, "action_space_info_response"),
                  "Error in action_space_info request: ", message);
}

// The request data is ignored; the reply carries the sampled action as its result.
Task<object> handle_action_space_sample_request(object, Dict, object message, object component) {
    return answer(simple(message, component, "action_space_sample"_id, "action_space_sample_response", true),
                  "Error in action_space_sample request: ", message);
}

Task<object> handle_set_scenario_request(object, Dict data, object message, object component) {
    return answer(set_scenario(data, message, component), "Error in set_scenario request: ", message);
}

Task<object> handle_get_scenario_request(object, Dict, object message, object component) {
    return answer(simple(message, component, "get_scenario"_id, "get_scenario_response", true),
                  "Error in get_scenario request: ", message);
}

Task<object> handle_get_render_request(object, Dict, object message, object component) {
    return answer(simple(message, component, "get_render"_id, "get_render_response", true),
                  "Error in get_render request: ", message);
}

// The reply holds only its type, message_id and correlation_id.
Task<object> handle_close_request(object, Dict, object message, object component) {
    return answer(simple(message, component, "close"_id, "close_response", false), "Error in close request: ", message);
}

}  // namespace ops

}  // namespace worldrelay
