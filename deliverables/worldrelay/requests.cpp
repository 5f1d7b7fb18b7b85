// WorldRelay: make, space-information, sample, scenario, render and close
// requests, and the space JSON of the two space replies.
#include "worldrelay.hpp"

namespace worldrelay {

namespace {

object new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw_current();
    return steal(d);
}

// The reply's ids: the entry being answered and its correlation id.
void answer_ids(DictBuilder& r, handle message) {
    r.set("message_id"_id, getattr(message, "message_id"_id));
    r.set("correlation_id"_id, getattr(message, "correlation_id"_id));
}

// The error reply of a control request, after its one log line (no trace).
object failed(const char* prefix, const CaughtError& err, handle message) {
    object text = err.text_object();
    logger.error_text([&] { return cat(prefix, text); });
    return error_reply(text, getattr(message, "message_id"_id));
}

}  // namespace

namespace ops {

Task<object> handle_make_request(object self, Args a) {
    object data = a.obj(0), message = a.obj(1), component = a.obj(2);
    object reply;
    try {
        object run_id = get_or(data, "run_id"_id, py("default"));
        object env_id = get_or(data, "env_id"_id, py("default"));
        object env_init = get(data, "env_init"_id);
        if (!env_init.is_valid()) env_init = new_dict();
        object result = co_await call_method(component, "make"_id, run_id, env_id, env_init);
        DictBuilder r;
        r.set("type"_id, "make_response").set("result"_id, result);
        answer_ids(r, message);
        // The counter of the sim this request names; make neither resets nor advances it.
        r.set("episode_step"_id, step_count_of(self, episode_key(self, data, message)));
        reply = r.done();
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        reply = failed("Error in make request: ", err, message);
    }
    co_return reply;
}

namespace {

Task<object> space_info(object self, Args a, PyObject* operation, const char* reply_type, const char* prefix) {
    object data = a.obj(0), message = a.obj(1), component = a.obj(2);
    object reply;
    try {
        object request_id = get_or(data, "request_id"_id, Py_None);
        object space = co_await call_method(component, operation);
        object result = invoke(self, "_space_to_json"_id, space);
        DictBuilder r;
        r.set("type"_id, reply_type).set("result"_id, result).set("request_id"_id, request_id);
        answer_ids(r, message);
        reply = r.done();
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        reply = failed(prefix, err, message);
    }
    co_return reply;
}

// A request whose reply carries the operation's result ("with_result") or
// only answers that it is done.
Task<object> simple(object self, Args a, PyObject* operation, const char* reply_type, const char* prefix,
                    bool with_result) {
    (void)self;
    object message = a.obj(1), component = a.obj(2);
    object reply;
    try {
        object result = co_await call_method(component, operation);
        DictBuilder r;
        r.set("type"_id, reply_type);
        if (with_result) r.set("result"_id, result);
        answer_ids(r, message);
        reply = r.done();
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        reply = failed(prefix, err, message);
    }
    co_return reply;
}

}  // namespace

Task<object> handle_sensor_space_info_request(object self, Args a) {
    return space_info(std::move(self), std::move(a), "sensor_space_info"_id, "sensor_space_info_response",
                      "Error in sensor_space_info request: ");
}

object space_to_json(handle, Args& a) {
    handle space = a[0];
    // Imported at the call: a relay that never describes a space never loads the library.
    object spaces = import("korva_core.spaces");
    object result;
    if (object to_json = getattr_opt(space, "to_json"_id); to_json.is_valid()) {
        result = call(to_json);
    } else {
        object converted = call(getattr(spaces, "convert_to_korva_space"_id), space);
        result = call_method(converted, "to_json"_id);
    }
    if (!result.is_none() && !PyDict_Check(result.ptr()))
        raise_type_error(cat("space to_json() must return a dict or None, not ", Py_TYPE(result.ptr())->tp_name));
    return result;
}

Task<object> handle_action_space_info_request(object self, Args a) {
    return space_info(std::move(self), std::move(a), "action_space_info"_id, "action_space_info_response",
                      "Error in action_space_info request: ");
}

Task<object> handle_action_space_sample_request(object self, Args a) {
    return simple(std::move(self), std::move(a), "action_space_sample"_id, "action_space_sample_response",
                  "Error in action_space_sample request: ", true);
}

Task<object> handle_set_scenario_request(object self, Args a) {
    (void)self;
    object data = a.obj(0), message = a.obj(1), component = a.obj(2);
    object reply;
    try {
        object scenario = get(data, "scenario"_id);
        if (!scenario.is_valid() || scenario.is_none())
            raise_value_error("scenario is required for set_scenario request");
        co_await call_method(component, "set_scenario"_id, scenario);
        DictBuilder r;
        r.set("type"_id, "set_scenario_response");
        answer_ids(r, message);
        reply = r.done();
    } catch (...) {
        CaughtError err = caught();
        if (!err.ordinary()) throw;
        reply = failed("Error in set_scenario request: ", err, message);
    }
    co_return reply;
}

Task<object> handle_get_scenario_request(object self, Args a) {
    return simple(std::move(self), std::move(a), "get_scenario"_id, "get_scenario_response",
                  "Error in get_scenario request: ", true);
}

Task<object> handle_get_render_request(object self, Args a) {
    return simple(std::move(self), std::move(a), "get_render"_id, "get_render_response",
                  "Error in get_render request: ", true);
}

Task<object> handle_close_request(object self, Args a) {
    return simple(std::move(self), std::move(a), "close"_id, "close_response", "Error in close request: ", false);
}

}  // namespace ops

}  // namespace worldrelay
